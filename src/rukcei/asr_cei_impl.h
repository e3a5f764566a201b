// The one local engine object behind the facade: configuration record, state
// table, path resolution, the recognizer and its adapter, the input dump,
// statistics and tracking information.
//
// States: 0 uninitialised -Initialize-> 1 initialised -Start-> 2 started;
// 1 -Uninitialize-> 0; 2 -Stop/Cancel-> 1; 2 -UpdateAudioData-> 2.
//
// Thread-safety: one mutex serialises Initialize, Uninitialize, Start,
// Stop/Cancel and UpdateAudioData for their whole length, including the
// recognizer calls and OnCancelled. SetListener, SetParam and GetParam take
// no engine lock (the record and the recognizer guard themselves). The
// recognizer's threads call the adapter without this mutex; nothing on them
// waits for it.
#ifndef ORV_RUKCEI_ASR_CEI_IMPL_H_
#define ORV_RUKCEI_ASR_CEI_IMPL_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <json/value.h>

#include "core/private_file.h"
#include "core/thread_safety.h"
#include "pemb/debug_dump.h"
#include "pemb/rtf_stat.h"
#include "rukcei/asr_cei_listener.h"
#include "rukcei/audio_format.h"
#include "rukcei/cei_impl_cfg.h"
#include "ruksdk/sr.h"

namespace rukcei {

class AsrCeiImpl {
 public:
  static constexpr const char* kVersion = "0.824-V20201209230311";

  AsrCeiImpl();
  // Releases a recognizer that was not uninitialised (its threads included).
  ~AsrCeiImpl();
  AsrCeiImpl(const AsrCeiImpl&) = delete;
  AsrCeiImpl& operator=(const AsrCeiImpl&) = delete;

  void SetListener(AsrCeiListener* listener) { listener_.store(listener); }
  int32_t Initialize(const char* sys_path, const char* save_path, int32_t language);
  int32_t Uninitialize();
  int32_t Start(const char* grammar_tag, int32_t need_result);
  int32_t Stop(bool cancel);
  int32_t UpdateAudioData(const int16_t* samples, int32_t count);
  int32_t SetParam(const char* name, const char* value, int32_t length);
  int32_t GetParam(const char* name, char* buffer, int32_t length);

  int32_t state() const { return state_.load(); }

 private:
  bool Allowed(const std::string& operation) const;
  void Advance(const std::string& operation);
  int32_t CheckPath(const char* sys_path, const char* save_path, int32_t language);
  void SetUpDebugOutput();
  bool StartRecognizer(const char* grammar_tag, int32_t need_result);
  int32_t StopLocked(bool cancel);
  void GenModuleDetails();
  void DeriveFormat(int32_t index);
  // Sets one member of the tracking information (a JSON object text).
  void AddBpInfo(const char* key, const Json::Value& value);
  bool NoRecognizerInRecoMode() const;
  void ReleaseRecognizer();

  CeiImplCfg cfg_;
  std::atomic<AsrCeiListener*> listener_{nullptr};
  std::unique_ptr<SdkSrListener> adapter_;
  ruksdk::Sr* sr_ = nullptr;
  std::unique_ptr<pemb::WaveDebug> input_dump_;
  pemb::RtfStat rtf_;
  int32_t prior_channel_ = 0;
  int32_t asp_output_channels_ = 1;
  int32_t channels_ = 1;
  int32_t language_ = 0;
  std::string resolved_sys_path_;
  std::string cache_path_;
  std::string lang_sys_path_;
  std::string lang_cache_path_;
  std::string grammar_cache_path_;
  std::string dump_name_;
  // The turn's dump folder, held while its files are written.
  orv::FolderHandle dump_folder_;
  std::map<int32_t, std::vector<std::pair<std::string, int32_t>>> state_table_;
  std::atomic<int32_t> state_{0};
  orv::Mutex mutex_;
};

}  // namespace rukcei

#endif  // ORV_RUKCEI_ASR_CEI_IMPL_H_
