// The product configuration: how the SDK runs on this device (which
// services, which debug output, which time-outs, which device and user it
// reports).
//
// Built in three layers: the defaults of the constructor, then the
// "orv_config" object (and "audio_config"."debug") of the workspace's JSON
// configuration file through LoadJson, then the initialisation parameters
// through the setters. The engines read it through the getters.
//
// Descriptive texts are fixed-size fields that keep at most their size - 1
// bytes. The endpoint, application key, access token and direct host are
// held whole: a cut URL or token would be corrupted data.
//
// A value in the file of a kind that cannot be read as the key's kind (a
// text where a switch or number is expected, an object or array anywhere) is
// reported and treated like an absent key. Nothing in a file makes the loader
// throw.
//
// Thread-safety: a plain value. Concurrent reads are safe; a writer needs the
// owner's exclusion.
#ifndef ORV_CORE_ORV_CONFIG_H_
#define ORV_CORE_ORV_CONFIG_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/log.h"
#include "core/text_utils.h"

enum ServiceMode {
  kModeFullMix = 0,
  kModeFullCloud = 1,
  kModeFullLocal = 2,
  kModeAsrMix = 3,
  kModeAsrCloud = 4,
  kModeAsrLocal = 5,
};

// The dialog's service type (`service_type` of the dialog parameters, 0 to
// 4): which cloud request a voice dialog of the cloud modes opens. 1 to 3
// are the assistant's (recognition, then its dialog).
enum ServiceType {
  kServiceTypeAsr = 0,            // recognition only
  kServiceTypeDefault = 3,        // the speech engine's until a dialog names one
  kServiceTypeTranscription = 4,  // transcription, sentence by sentence
};

enum TtsMode {
  kModeTtsLocal = 0,
  kModeTtsMix = 1,
  kModeTtsCloud = 2,
};

// An atomic 32-bit value that copies as its value.
class CopyableAtomicInt {
 public:
  explicit CopyableAtomicInt(int32_t value) : value_(value) {}
  CopyableAtomicInt(const CopyableAtomicInt& other) : value_(other.Load()) {}
  CopyableAtomicInt& operator=(const CopyableAtomicInt& other) {
    Store(other.Load());
    return *this;
  }
  int32_t Load() const { return value_.load(); }
  void Store(int32_t value) { value_.store(value); }

 private:
  std::atomic<int32_t> value_;
};

class OrvConfig {
 public:
  static constexpr size_t kDeviceIdSize = 64;
  static constexpr size_t kShortTextSize = 32;
  static constexpr size_t kPathSize = 256;

  // Time-out types of GetTimeout.
  static constexpr int kTimeoutPartialResult = 0;
  static constexpr int kTimeoutRecognition = 1;
  static constexpr int kTimeoutDialog = 2;
  static constexpr int kTimeoutConnection = 3;

  OrvConfig();
  // Defaults, then LoadJson(json_path, workspace).
  OrvConfig(const char* json_path, const char* workspace);

  // Fills fields from the configuration file. A null path does nothing; an
  // unreadable file changes nothing; a file that is not JSON leaves the
  // defaults and the given workspace. Each missing or unusable key keeps or
  // sets its default with a warning.
  void LoadJson(const char* json_path, const char* workspace);
  // The last LoadJson found its file readable but could not open it (no
  // descriptor free, say).
  bool IsJsonOpenFailed() const { return json_open_failed_; }

  // True when the workspace and its configuration file can be read and the
  // service mode is one of the six.
  bool IsValid() const;

  bool IsSaveWaves() const { return enable_save_waves_; }
  bool IsSaveLogs() const { return enable_save_logs_; }
  bool IsDebugWwv() const { return debug_wwv_; }
  bool IsEnableWwv() const { return enable_wwv_; }
  bool IsDebugSr() const { return debug_sr_; }
  bool IsEnableOrvBp() const { return enable_orv_bp_; }
  bool IsEnableProfile() const { return enable_profile_; }
  bool IsEnableRecorderByUser() const { return enable_recorder_by_user_; }
  bool IsDebugMic() const { return recorder_save_; }
  bool IsDebugSpeaker() const { return player_save_; }
  bool IsEnableRecorderToUser() const { return enable_recorder_to_user_; }
  bool IsEnableCallbackRecording() const { return enable_callback_recording_; }
  bool IsEnableUpdateAudio() const { return enable_update_audio_; }
  bool IsEnablePlayerToUser() const { return enable_player_to_user_; }
  bool IsEnableAec() const { return enable_aec_; }
  bool IsEnableDialog() const { return enable_dialog_; }
  bool IsEnableUpdateContext() const { return enable_update_context_; }
  bool IsForceCloudVad() const { return force_cloud_vad_; }
  bool GetEnableDirectHost() const { return enable_direct_host_; }
  bool IsKwsZubUpload() const { return kws_zub_upload_; }
  bool IsAecZubUpload() const { return aec_zub_upload_; }
  bool IsVadZubUpload() const { return vad_zub_upload_; }

  const char* GetDeviceId() const { return device_id_; }
  const char* GetDeviceModel() const { return device_model_; }
  const char* GetDeviceBrand() const { return device_brand_; }
  const char* GetDeviceType() const { return device_type_; }
  const char* GetDeviceImei() const { return device_imei_; }
  const char* GetSysName() const { return sys_name_; }
  const char* GetSysVersion() const { return sys_version_; }
  const char* GetUser() const { return user_; }
  const char* GetUserVersion() const { return user_version_; }
  const char* GetWorkspace() const { return workspace_; }
  const char* GetAudioSavePath() const { return audio_save_path_; }
  const char* GetToken() const { return token_.c_str(); }
  const char* GetUrl() const { return url_.c_str(); }
  const char* GetKey() const { return key_.c_str(); }
  const char* GetDirectHost() const { return direct_host_.c_str(); }
  const char* GetUpgradeFile() const { return upgrade_file_; }
  // The configuration file that was parsed; empty before one was.
  const char* GetJsonPath() const { return json_path_.c_str(); }

  // Type 0 partial-result, 1 recognition, 2 dialog, 3 connection time-out in
  // ms; 0 for any other type.
  int32_t GetTimeout(int type) const;
  int32_t GetWwvTimeoutMain() const { return wwv_timeout_main_; }
  int32_t GetWwvTimeoutOneshot() const { return wwv_timeout_oneshot_; }
  int32_t GetServiceMode() const { return service_mode_; }
  int32_t GetServiceType() const { return service_type_.Load(); }
  int32_t GetTtsMode() const { return tts_mode_; }
  int32_t GetLogLevel() const { return log_level_; }
  int32_t GetInitTimeout() const { return init_timeout_; }  // seconds
  int32_t GetUpdateContextTimeout() const { return update_context_timeout_; }
  int32_t GetMicRingbufSize() const { return mic_ringbuf_size_; }
  int32_t GetRefRingbufSize() const { return ref_ringbuf_size_; }
  // Selects "orv_<n>.json" instead of "orv.json" for IsValid when above 0.
  int32_t GetEnvNumber() const { return env_number_; }

  // A null or empty text changes nothing and logs "set empty ...".
  void SetUrl(const char* url);
  void SetToken(const char* token);
  void SetKey(const char* key);
  void SetDeviceId(const char* device_id);
  void SetUpgradeFile(const char* upgrade_file);
  void SetWorkspace(const char* workspace);

  void SetSaveWaves(bool on) { enable_save_waves_ = on; }
  void SetSaveLogs(bool on) { enable_save_logs_ = on; }
  void SetDebugWwv(bool on) { debug_wwv_ = on; }
  void SetEnableWwv(bool on) { enable_wwv_ = on; }
  void SetEnableRecorderByUser(bool on) { enable_recorder_by_user_ = on; }
  void SetEnableCallbackRecording(bool on) { enable_callback_recording_ = on; }
  void SetEnableDialog(bool on) { enable_dialog_ = on; }

  // Stored without a range check (IsValid checks the mode).
  void SetServiceMode(int32_t mode) { service_mode_ = mode; }
  // The service type is read by the speech engine while the API layer may
  // set it: it is atomic.
  void SetServiceType(int32_t type) { service_type_.Store(type); }
  void SetForceCloudVad(bool on) { force_cloud_vad_ = on; }
  void SetEnableUpdateContext(bool on) { enable_update_context_ = on; }
  // One of the session time-outs of GetTimeout (ms); an unknown type is
  // ignored.
  void SetTimeout(int type, int32_t ms);
  void SetLogLevel(int32_t level) { log_level_ = level; }
  void SetEnvNumber(int32_t number) { env_number_ = number; }

 private:
  bool enable_save_waves_ = false;
  bool enable_save_logs_ = false;
  bool debug_wwv_ = false;
  bool enable_wwv_ = true;
  bool debug_sr_ = false;
  bool enable_orv_bp_ = false;
  bool enable_profile_ = false;
  bool enable_recorder_by_user_ = true;
  bool recorder_save_ = false;
  bool enable_recorder_to_user_ = false;
  bool enable_callback_recording_ = true;
  bool enable_update_audio_ = true;
  bool enable_player_to_user_ = true;
  bool player_save_ = false;
  bool enable_aec_ = false;
  bool enable_dialog_ = true;
  bool enable_update_context_ = false;
  bool force_cloud_vad_ = false;
  bool enable_direct_host_ = false;
  bool kws_zub_upload_ = false;
  bool aec_zub_upload_ = false;
  bool vad_zub_upload_ = false;
  char device_id_[kDeviceIdSize] = {};
  char device_model_[kShortTextSize] = {};
  char device_brand_[kShortTextSize] = {};
  char device_type_[kShortTextSize] = {};
  char device_imei_[kShortTextSize] = {};
  char sys_name_[kShortTextSize] = {};
  char sys_version_[kShortTextSize] = {};
  char user_[kShortTextSize] = {};
  char user_version_[kShortTextSize] = {};
  char workspace_[kPathSize] = {};
  char audio_save_path_[kPathSize] = {};
  std::string token_;
  std::string url_;
  std::string key_;
  std::string direct_host_;
  char upgrade_file_[kPathSize] = {};
  int32_t env_number_ = 0;
  int32_t connection_timeout_ = 3000;
  int32_t partial_result_timeout_ = 0;
  int32_t recognition_timeout_ = 5000;
  int32_t dialog_timeout_ = 5000;
  int32_t wwv_timeout_main_ = 400;
  int32_t wwv_timeout_oneshot_ = 500;
  int32_t service_mode_ = kModeAsrCloud;
  CopyableAtomicInt service_type_{-1};
  int32_t tts_mode_ = kModeTtsCloud;
  int32_t log_level_ = kLogLevelVerbose;
  int32_t init_timeout_ = 20;
  int32_t update_context_timeout_ = 5000;
  RefString json_path_;
  bool json_open_failed_ = false;
  int32_t mic_ringbuf_size_ = 96000;
  int32_t ref_ringbuf_size_ = 96000;
};

#endif  // ORV_CORE_ORV_CONFIG_H_
