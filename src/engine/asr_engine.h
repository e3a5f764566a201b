// AsrEngine: the speech engine under the dialog engine.
//
// It initialises and feeds the local engine through the process-wide bridge
// AsrCeiIf, drives the recorder (the dialog engine is the recorder's audio
// host) and, when the application does not hand audio over by callback, the
// audio-process thread; it writes the local engine's parameters, keeps the
// cloud configuration and the request context, and reports everything to
// the dialog engine's event thread ("dialog_event_callback"). Its cloud side
// (AsrCloudIf) and its keyword choreographer (KwsChoreographerIf) are given
// to it by its factory.
//
// Threads:
// - "asr_thread" (a ThreadOwner): started by Initialize, ended by
//   ASR_DESTROY and joined by Uninitialize (or by the teardown of a failed
//   Initialize). It runs the commands of AsrCommand one at a time under
//   cmd_mutex. A poster waits for its own command's answer (each command
//   carries its own sequence number) at most its own deadline and gets its
//   own time-out code otherwise; a late answer is dropped; a command removed
//   unhandled (Uninitialize) is answered at once with that code and its
//   payload freed. Session time-outs (19, 21 to 23) carry the session they
//   were armed for and are dropped when that session has ended.
// - One grammar compile thread per process (the first engine with local
//   recognition starts it during MSG_ASR_CMD_INIT; ASR_DESTROY joins it).
// - "audio_process_thread" when callback recording is off
//   (AudioProcessThread), started by Initialize, joined by ASR_DESTROY.
//
// Locks, in this order: cmd_mutex, state_mutex, the state machine's own
// lock, kws_info_mutex. The field locks (context, kiv_config, wwv settings,
// keyword texts) are taken alone. While holding state_mutex nothing waits
// for "asr_thread", the recorder or the local engine.
//
// Thread-safety: the AsrEngineIf operations may be called from any thread
// but "asr_thread"; Initialize and Uninitialize are serialised. The
// recorder callbacks run on "recorder_thread", the local engine's events on
// "cei_callback_thread".
#ifndef ORV_ENGINE_ASR_ENGINE_H_
#define ORV_ENGINE_ASR_ENGINE_H_

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_process_handler.h"
#include "audio/recorder_manager.h"
#include "cloud/kiv_config.h"
#include "core/context.h"
#include "core/looper.h"
#include "core/thread_owner.h"
#include "engine/asr_arbitration.h"
#include "engine/asr_cei_if.h"
#include "engine/asr_cloud_if.h"
#include "engine/asr_engine_if.h"
#include "engine/asr_event_listener.h"
#include "engine/dialog_config.h"
#include "engine/kws_actor.h"
#include "engine/state_machine.h"
#include "engine/tracer.h"

namespace orv {

class DialogEventCallbackIf;

// Commands of "asr_thread" (the `what` of their messages).
enum AsrCommand : int32_t {
  MSG_ASR_CMD_INIT = 0,
  ASR_DESTROY = 1,
  MSG_ASR_CMD_START = 2,
  MSG_ASR_CMD_CANCEL = 3,        // param1 state before, param2 cloud vad
  MSG_ASR_CMD_STOP = 4,          // param1 state before
  MSG_ASR_CMD_SET_VAD = 5,       // param1 vad mode
  MSG_ASR_CMD_SET_VAD_TIMEOUT = 6,  // param1 0 front / 1 back, param2 ms, param3 1 to read back
  GET_VAD_TIMEOUT = 7,           // param1 0 front / 1 back
  SET_ASR_CMD_SELECT_RECORDER = 8,  // param1 configuration id
  MSG_ASR_CMD_SET_PARAMETER = 9,    // obj name, data value (std::string)
  MSG_ASR_CMD_CHECK_ASSET = 10,     // obj path (std::string)
  GET_WUW = 14,
  SET_WUW_ACTIVATION = 15,       // param1 activation, text wake word
  ADD_DYNAMIC_WUW = 16,          // obj List<Wuw>
  UNLOAD_DYNAMIC_WUW = 17,
  WUW_RESTORE = 18,
  MSG_EVENT_UPDATE_CONTEXT_TIMEOUT = 19,  // param1 session
  CONNECTION_TIMEOUT = 20,
  PARTIAL_ASR_TIMEOUT = 21,      // param1 session
  ASR_TIMEOUT = 22,              // param1 session
  DIALOG_TIMEOUT = 23,           // param1 session
  RELEASE_TASK = 24,
};

// The engine's waits, the defaults those of the product.
struct AsrEngineWaits {
  int init_ms = -1;             // MSG_ASR_CMD_INIT; -1: the product's init_timeout seconds
  int start_ms = 3000;          // MSG_ASR_CMD_START
  int command_ms = 8000;        // stop, cancel, VAD, recorder and wake-word commands
  int set_parameter_ms = 3000;  // MSG_ASR_CMD_SET_PARAMETER
  int audio_process_ms = AudioProcessThread::kDefaultCommandWaitMs;
  int join_ms = ThreadOwner::kJoinWaitMs;
};

struct AsrEngineOptions {
  AsrEngineWaits waits;
  // The cloud side; null builds a NullAsrCloud.
  std::function<std::unique_ptr<AsrCloudIf>()> make_cloud;
  // The keyword choreographer; null: none (keyword events are not fed).
  std::function<std::unique_ptr<KwsChoreographerIf>()> make_choreographer;
  KwsActorFactory actors;  // null: NoKwsActors
  // The local engine's wake-word list; null: AsrCeiIf.
  CeiKeywordsIf* keywords = nullptr;
  // The recorder; null: the process-wide one.
  RecorderManager* recorder = nullptr;
};

// One wake-word verification setting of a keyword type.
struct WwvSetting {
  int32_t type = 0;
  std::string name;
  int32_t timeout_ms = 0;
  bool enabled = false;
};

class AsrEngine : public AsrEventListener, public AsrArbitrationListener, public AsrEngineIf, public AudioProcessHost {
 public:
  static constexpr const char* kThreadName = "asr_thread";

  AsrEngine(AsrEngineOwner* owner, DialogEventCallbackIf* event_callback, AsrEngineOptions options = {});
  // Uninitialize must have run; the destructor joins nothing of its own
  // beyond what its members end.
  ~AsrEngine() override;
  AsrEngine(const AsrEngine&) = delete;
  AsrEngine& operator=(const AsrEngine&) = delete;

  // AsrEngineIf.
  int32_t Initialize(const std::vector<AudioConfig>& audio_configs, bool enable_recorder_by_user,
                     bool enable_callback_recording, bool enable_local_sr, const std::string& grammar_tag,
                     const std::string& workspace, const std::string& save_path, int32_t language,
                     int32_t service_mode, const KivConfig& kiv_config, const Context& context) override;
  int32_t Uninitialize() override;
  void EditContext(const std::function<void(Context&)>& edit) override;
  int32_t Prepare() override;
  int32_t Start(const DialogConfig& config, const char* context_text) override;
  int32_t Stop() override;
  int32_t Cancel() override;
  int32_t ResumeAsr() override;
  void SetVadMode(int32_t mode, bool cloud_vad) override;
  void PushVadFrontTimeout(int32_t ms) override;
  void PushVadBackTimeout(int32_t ms) override;
  void RestoreVadFrontTimeout() override;
  void RestoreVadBackTimeout() override;
  int32_t AddDynamicWuw(const List<Wuw>& wuws) override;
  int32_t UnloadDynamicWuw() override;
  int32_t StartTextDialog(const DialogConfig& config, const char* query, const char* context_text) override;
  int32_t StopTextDialog() override;
  int32_t SetParam(const std::string& json) override;
  int32_t UpdateContext(const char* context_text, bool flag) override;
  int32_t UpdateHotwords(const List<Hotword>& hotwords) override;
  int32_t SetParameter(const char* name, const char* value) override;
  std::string GetKwsVersion(const std::string& name) override;
  void ResetKwsActors() override;
  int32_t UpdateKivAsrParams(const Json::Value& params) override;
  int32_t SetEnableVoiceDetection(bool enable) override;
  int32_t SetDirectIp(const char* ip) override;
  int32_t SetHttpDnsTimeout(int32_t ms) override;
  int32_t SetLocalDnsTimeout(int32_t ms) override;
  int32_t SelectRecorder(int32_t id) override;
  int32_t SetAudioFormat(int32_t format) override;

  // Posts one command to "asr_thread" and waits at most `wait_ms` for its
  // answer: the command's result, or `timeout_code` when the deadline passed
  // first, the thread does not run, or the command was removed unhandled.
  // The engine owns the payload from the call on.
  int32_t PostCommand(const EasyMessage& command, int wait_ms, int32_t timeout_code);
  // Arms a session time-out (19, 21, 22, 23) for the current session after
  // `delay_ms`; only delays of at least 1000 ms are armed, and the
  // connection time-out never. True when armed.
  bool ArmTimeout(int32_t what, int32_t delay_ms);
  // The current session; a time-out armed for another one is dropped.
  int32_t GetSession() const { return session_.load(); }
  void RemoveConnectionTimeout();

  // Switches of the engine and the dialog side.
  void UpdateKivConfigByKey(const DialogConfig& config);
  bool IsWwvEnabled(const KwsEventInfo& info);
  bool IsCloudRunning();
  std::string GetSavePath() const;
  void NotifyOnAsrInit(bool success);

  // Read-outs for the engine's users and tests.
  int32_t GetState() const { return state_machine_.GetState(); }
  // The state machine, for the session operations built on this engine.
  StateMachine& GetStateMachine() { return state_machine_; }
  int32_t GetVadMode() const { return vad_mode_.load(); }
  bool IsCloudVad() const { return cloud_vad_.load(); }
  bool IsDialogEnabled() const { return enable_dialog_.load(); }
  int32_t GetVadFrontTimeout() const { return vad_front_timeout_.load(); }
  int32_t GetVadBackTimeout() const { return vad_back_timeout_.load(); }
  int32_t GetCfgVadFrontTimeout() const { return cfg_vad_front_timeout_.load(); }
  int32_t GetCfgVadBackTimeout() const { return cfg_vad_back_timeout_.load(); }
  int32_t GetHintDuration() const { return hint_duration_.load(); }
  bool IsAsrStart() const { return asr_start_.load(); }
  void SetWuwHintIssued(bool issued) { wuw_hint_issued_.store(issued); }
  KivConfig GetKivConfig() const;
  Context GetContext() const;
  std::vector<WwvSetting> GetWwvSettings() const;
  KwsInfo GetKwsInfo() const;
  void EditKwsInfo(const std::function<void(KwsInfo&)>& edit);
  std::string GetKeywordParams() const;
  std::string GetSavedKeywordParams() const;
  size_t GetDynamicWuwCount() const;
  std::string GetSpeechCustomizationId() const;

  // AsrEventListener: the local engine's events. Their handling belongs to
  // the session work; until then they are taken and dropped.
  void OnTextNote(const char* text) override;
  void OnVoiceStart() override {}
  void NotifyOnVoiceData(const uint8_t* data, int32_t length) override;
  void OnVoiceEnd() override {}
  void OnVoiceTimeout() override {}
  void NotifyOnLocalRecognitionResult(const std::string&, bool) override {}
  void OnKwsStart(const std::string&) override {}
  void OnKwsData(const uint8_t*, int32_t) override {}
  void OnKwsEnd(const std::string&) override {}
  void OnKwsSpotted(const KwsEventInfo&) override {}
  void OnKwsTrusted(const KwsEventInfo&) override {}
  void OnCeiCancelled() override {}
  void OnDebugWavPath(int32_t, const std::string&) override {}
  void NotifyOnZubUpload(int64_t, const char*, int64_t, char*, int32_t, int32_t) override {}

  // AsrArbitrationListener: arbitrated results, handled by the session work.
  void OnArbitrationAsrResult(std::string&, bool, bool) override {}
  void OnArbitrationDialogResult(std::string&, bool) override {}

  // AudioProcessHost.
  AudioConfig GetRecorderConfig() override;
  bool IsAsrStarted() override { return asr_start_.load(); }
  bool IsAecState() override { return aec_state_.load(); }
  void ExitAecState() override;
  bool IsAecAligned() override { return aec_aligned_.load(); }
  void SetAecAligned(bool aligned) override { aec_aligned_.store(aligned); }
  bool IsRefDataEnd() override { return ref_data_end_.load(); }
  int32_t UpdateAudioData(const int16_t* samples, int32_t count) override;

  // The recorder's callbacks (user = the engine), on "recorder_thread".
  static void OnRecorderFrame(void* user, const int16_t* samples, int32_t sample_count, int32_t byte_count);
  static void OnRecorderPacket(void* user, const uint8_t* data, int32_t length);
  static void OnRecorderError(void* user, int32_t code);

  // Frees the payload of a command that was not handled.
  static void FreeCommandPayload(EasyMessage& message);

 private:
  class AsrEngineHandler : public EasyHandler {
   public:
    explicit AsrEngineHandler(AsrEngine* engine) : engine_(engine) {}
    void HandleMessage(EasyMessage& message) override;

   private:
    AsrEngine* const engine_;
  };

  const OrvConfig& Config() const;
  RecorderManager& Recorder() { return *recorder_; }
  CeiKeywordsIf& Keywords() { return *keywords_; }

  // Lifecycle.
  void TearDown();
  int32_t InitAudioProcess();
  int32_t PauseAudioProcess();
  int32_t ReleaseAudioProcess();
  void SetupKwsActors();
  void AddActor(KwsActorKind kind);
  void OpenDebugLogs();
  void CloseDebugLogs();

  // Commands, on "asr_thread".
  void HandleCommand(EasyMessage& message);
  int32_t HandleInit(int32_t language);
  void HandleDestroy();
  int32_t HandleStart();
  void HandleCancel();
  void HandleStop(int32_t state_before);
  int32_t HandleSetVad(int32_t mode);
  int32_t HandleSetVadTimeout(int32_t back, int32_t ms, bool read_back);
  void ReadVadTimeout(int32_t back);
  int32_t HandleSetParameter(const std::string& name, const std::string& value);
  int32_t HandleGetWuw();
  int32_t HandleSetWuwActivation(bool activation, const std::string& word);
  int32_t HandleAddDynamicWuw(List<Wuw>* wuws);
  int32_t HandleUnloadDynamicWuw();
  int32_t HandleWuwRestore();
  void HandleTimeout(int32_t what);
  void HandleUpdateContextTimeout();
  void HandleReleaseTask();
  // Stops everything of a session: its queued time-outs, then its input.
  void StopSession();
  // State Idle, recorder, audio process, local engine, cloud and keyword
  // handling stopped.
  void StopSessionInput();
  // Posts MSG_ASR_CMD_SET_VAD_TIMEOUT with read-back and waits; logs
  // `failure` when it is not answered in time. False then.
  bool PostVadTimeout(int32_t back, int32_t ms, const char* failure);
  void RemoveSessionTimeouts();
  void EndSession() { session_.fetch_add(1); }
  void StartGrammarThread();
  static void CompileGrammarThread(AsrEngine* engine);

  // Local-engine keys.
  int32_t WriteKey(const char* name, const std::string& value, int32_t length);
  // The decimal value of `name`; false when the engine gives no number.
  bool ReadIntKey(const char* name, int32_t* value);
  void WriteInitKeys();
  void WriteUploadKeys();
  std::string DeviceText();
  void UpdateCloudConfig();

  AsrEngineOwner* const owner_;
  DialogEventCallbackIf* const event_callback_;
  const AsrEngineWaits waits_;
  RecorderManager* const recorder_;
  CeiKeywordsIf* const keywords_;
  KwsActorFactory actors_;

  // Configuration copied in by Initialize (written before "asr_thread"
  // starts and read by it afterwards).
  int32_t language_ = 0;
  std::string workspace_;
  std::string grammar_tag_;
  std::string save_path_;
  bool enable_recorder_by_user_ = false;
  bool enable_callback_recording_ = true;
  std::atomic<bool> enable_local_sr_{false};
  std::atomic<bool> enable_recorder_to_user_{false};
  std::atomic<int32_t> package_bytes_{6400};
  std::atomic<bool> do_wwv_{false};
  bool do_bp_ = false;
  std::atomic<bool> enable_dialog_{false};
  std::atomic<bool> do_si_out_{false};
  bool use_reference_ = false;
  std::atomic<bool> update_audio_to_cei_{true};
  bool save_waves_ = false;
  bool debug_sr_ = false;
  bool log_enabled_ = false;
  std::atomic<int32_t> service_mode_{4};
  std::atomic<int32_t> vad_mode_{2};
  std::atomic<int32_t> service_type_{3};
  int32_t connection_timeout_ = 5000;
  std::atomic<int32_t> partial_asr_timeout_{0};
  std::atomic<int32_t> asr_timeout_{5000};
  std::atomic<int32_t> dialog_timeout_{5000};

  mutable std::mutex kiv_mutex_;
  KivConfig kiv_config_;  // guarded by kiv_mutex_
  mutable std::mutex context_mutex_;
  Context context_;  // guarded by context_mutex_
  DialogConfig dialog_config_;  // the last voice dialog's configuration; guarded by kiv_mutex_

  // Voice-activity and session values.
  std::atomic<bool> asr_start_{false};
  std::atomic<bool> cloud_vad_{false};
  std::atomic<int32_t> session_{0};
  std::atomic<int32_t> vad_front_timeout_{3000};
  std::atomic<int32_t> vad_back_timeout_{800};
  std::atomic<int32_t> cfg_vad_front_timeout_{3000};
  std::atomic<int32_t> cfg_vad_back_timeout_{800};
  std::atomic<int32_t> hint_duration_{0};
  std::atomic<int32_t> recorder_rate_{16000};
  std::atomic<bool> wuw_hint_issued_{false};
  std::atomic<bool> wwv_accepted_{false};
  std::atomic<bool> wwv_double_check_{false};
  std::atomic<bool> aec_state_{false};
  std::atomic<bool> aec_aligned_{false};
  std::atomic<bool> ref_data_end_{false};
  std::atomic<bool> init_ok_{false};
  std::string last_keyword_;
  int32_t last_keyword_type_ = -1;
  std::string asr_result_;  // guarded by state_mutex_
  mutable std::mutex wwv_mutex_;
  std::vector<WwvSetting> wwv_settings_;  // guarded by wwv_mutex_
  mutable std::mutex kws_info_mutex_;
  KwsInfo kws_info_;  // guarded by kws_info_mutex_
  mutable std::mutex keyword_mutex_;
  List<Wuw> dynamic_wuws_;             // guarded by keyword_mutex_
  std::string saved_keyword_params_;   // guarded by keyword_mutex_
  std::string keyword_params_;         // guarded by keyword_mutex_
  bool dynamic_kws_loaded_ = false;    // guarded by keyword_mutex_
  std::string speech_customization_id_;  // guarded by kiv_mutex_
  int32_t kws_upload_count_ = 0;
  int32_t vad_upload_count_ = 0;
  int32_t aec_upload_count_ = 0;
  std::vector<int16_t> zero_samples_;  // recorder thread only
  std::vector<uint8_t> zero_bytes_;    // recorder thread only

  // Owned objects.
  StateMachine state_machine_;
  AsrArbitration arbitration_;
  std::unique_ptr<AsrCloudIf> cloud_;
  std::unique_ptr<KwsChoreographerIf> choreographer_;
  Tracer tracer_;
  Tracer t2a_tracer_;
  RecorderListener recorder_listener_;
  std::FILE* kws_log_ = nullptr;
  std::FILE* asr_log_ = nullptr;
  std::unique_ptr<AudioProcessThread> audio_process_;
  std::thread grammar_thread_;  // "asr_thread" only

  std::mutex lifecycle_mutex_;  // serialises Initialize and Uninitialize
  std::mutex cmd_mutex_;        // held by each command while it runs
  mutable std::mutex state_mutex_;
  std::shared_ptr<AsrEngineHandler> handler_;
  // Last: destroyed first, so a thread still running ends before the fields
  // it uses go.
  ThreadOwner asr_thread_;
};

// The factory the SDK gives the dialog engine.
AsrEngineFactory MakeAsrEngineFactory(AsrEngineOptions options = {});

}  // namespace orv

#endif  // ORV_ENGINE_ASR_ENGINE_H_
