// LocalEngineKeys: the keys the speech engine writes into the local engine
// (at initialisation, at each session start and on command) and the upload
// bookkeeping: which of the local engine's recordings (keyword input, voice
// input, keyword input with echo cancellation on) were uploaded, so that a
// later session start does not ask for that upload again, and the text a
// keyword upload notice carries.
//
// Thread-safety: the keys go through the process-wide bridge AsrCeiIf,
// which serialises them. The upload counters are counted on the local
// engine's thread (its upload notices) and read by the session start on
// "asr_thread": they are atomic.
#ifndef ORV_ENGINE_LOCAL_ENGINE_KEYS_H_
#define ORV_ENGINE_LOCAL_ENGINE_KEYS_H_

#include <atomic>
#include <cstdint>
#include <string>

class OrvConfig;

namespace orv {

class DialogConfig;
class Context;

class LocalEngineKeys {
 public:
  // The sizes of the buffers the keys travel in.
  static constexpr int32_t kKeyBytes = 32;
  static constexpr int32_t kUploadKeyBytes = 16;
  static constexpr int32_t kReqIdBytes = 64;
  static constexpr int32_t kDeviceInfoBytes = 128;
  static constexpr int32_t kPathBytes = 256;

  // The uploads counted.
  enum class Upload { kKws, kVad, kAec };

  LocalEngineKeys() = default;
  LocalEngineKeys(const LocalEngineKeys&) = delete;
  LocalEngineKeys& operator=(const LocalEngineKeys&) = delete;

  // Writes `value` in a zeroed buffer of `length` bytes (at least its own
  // length and terminator); the bridge's code.
  int32_t WriteKey(const char* name, const std::string& value, int32_t length);
  // The decimal value of `name`; false when the engine gives no number.
  bool ReadIntKey(const char* name, int32_t* value);

  // The keys of the initialisation: the upload identity (the cloud key,
  // model, version, device and user), the log level and debug path, and the
  // debug switches when the debug logs are on.
  void WriteInitKeys(const std::string& cloud_key, const Context& context, const OrvConfig& config,
                     const std::string& save_path, bool log_enabled);
  // The upload keys of a session start: each upload not done yet is asked
  // for or turned off, as the product and the dialog configure it.
  void WriteUploadKeys(const DialogConfig& dialog, const OrvConfig& config);

  // The local engine's upload notice: state 1 asks for the text of a keyword
  // upload with echo cancellation on ("rawkws_in_aec_on"), copied into
  // `buffer` (at most `length` bytes, no terminator); state 2 reports an
  // upload done, which is counted and its key turned off.
  void OnUpload(const char* tag, char* buffer, int32_t length, int32_t state, const Context& context);
  // The text a keyword upload notice carries (state 1).
  std::string UploadInfoText(const Context& context) const;
  int32_t UploadCount(Upload upload) const;

  // The device fields of the context as the upload's device text.
  static std::string DeviceText(const Context& context);
  // A whole decimal number, nothing else.
  static bool ParseDecimal(const char* text, int32_t* value);

 private:
  // Counted on the local engine's thread, read by the start on "asr_thread".
  std::atomic<int32_t> kws_upload_count_{0};
  std::atomic<int32_t> vad_upload_count_{0};
  std::atomic<int32_t> aec_upload_count_{0};
  // The echo canceller's delay in the upload text (0: not given).
  std::atomic<int32_t> aec_delay_{0};
};

}  // namespace orv

#endif  // ORV_ENGINE_LOCAL_ENGINE_KEYS_H_
