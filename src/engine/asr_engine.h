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
// The engine is made of pieces that each own their state and their lock:
// the command thread (AsrCommandThread) and the commands it runs
// (AsrCommandHandlers), the session record (AsrSessionRecord: the state
// machine, the state lock, the session numbers), the settings (AsrSettings),
// the local engine's keys and upload bookkeeping (LocalEngineKeys), the
// wake-word lists and keyword record (WakeWords), the debug output
// (AsrDebugOutput), the vad-mode-0 start buffer (VoiceStartBuffer), the text
// dialogs (TextDialogs) and the switches (AsrSwitches); the local engine's
// and the cloud's reports are handled by AsrLocalEvents and AsrCloudEvents,
// which work on those pieces (AsrEngineParts). The engine keeps its
// interfaces and read-outs as forwards to them.
//
// Threads:
// - "asr_thread" (AsrCommandThread): started by Initialize, ended by
//   ASR_DESTROY and joined by Uninitialize (or by the teardown of a failed
//   Initialize). It runs the commands of AsrCommand one at a time under
//   its command lock. A poster waits for its own command's answer (each command
//   carries its own sequence number) at most its own deadline and gets its
//   own time-out code otherwise; a late answer is dropped; a command removed
//   unhandled (Uninitialize) is answered at once with that code and its
//   payload freed. Session time-outs (19, 21 to 23) carry the session they
//   were armed for and are dropped when that session has ended. The release
//   of a finished assistant request (RELEASE_TASK) waits for the service's
//   answer to its stop only so long (the session's stop-answer wait);
//   Prepare, Start, Cancel and Uninitialize end that wait on their caller's
//   thread before they post, so that none of them waits behind it.
// - One grammar compile thread per process (the first engine with local
//   recognition starts it during MSG_ASR_CMD_INIT; ASR_DESTROY joins it).
// - "audio_process_thread" when callback recording is off
//   (AudioProcessThread), started by Initialize, joined by ASR_DESTROY.
//
// Locks, in this order: the command lock (AsrCommandThread, held by each
// command), the state lock (AsrSessionRecord), then the locks taken under
// the state lock, each within one call of its piece: the state machine's own
// lock (every check and move); in the voice start the context's, the
// configuration's and the context's under the configuration's (AsrSettings)
// and the keyword record's (WakeWords); in a recognition result the
// configuration's; in the keyword reports the keyword record's; and leaf
// locks that take no other (the tracer's, the debug output's, the command
// and event queues', the log's). The arbitrated results' order lock
// (AsrCloudEvents) comes before the state lock; the vad-mode-0 start
// buffer's lock comes after it and before the assistant's lock (see
// VoiceStartBuffer): no cloud wrapper reports to the engine under a lock of
// its own, also not the failure of a start on the starting thread. The verification settings'
// lock and the wake-word lists' are never taken under the state lock; the
// lists' comes before the keyword record's. While holding the state lock
// nothing waits for "asr_thread", the recorder or the local engine.
// The analysis checks these orders where one function takes both locks:
// the command lock before the state lock and the state lock before the
// state machine's (ACQUIRED_BEFORE on the command and state locks), the
// order lock before the state lock, the lists' before the keyword record's,
// the configuration's before the context's. The settings' and the keyword
// record's locks are taken inside their pieces' calls, where the state lock
// is not in view: that order is kept by the engine and written here.
//
// Thread-safety: the AsrEngineIf operations may be called from any thread
// but "asr_thread"; Initialize and Uninitialize are serialised. The
// recorder callbacks run on "recorder_thread", the local engine's events on
// "cei_callback_thread".
#ifndef ORV_ENGINE_ASR_ENGINE_H_
#define ORV_ENGINE_ASR_ENGINE_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_process_handler.h"
#include "audio/recorder_manager.h"
#include "cloud/kiv_config.h"
#include "cloud/kiv_va_listener.h"
#include "cloud/kiv_wrapper_host.h"
#include "cloud/kiv_wrapper_waits.h"
#include "core/context.h"
#include "core/looper.h"
#include "core/thread_owner.h"
#include "core/thread_safety.h"
#include "engine/asr_arbitration.h"
#include "engine/asr_cei_if.h"
#include "engine/asr_cloud_events.h"
#include "engine/asr_cloud_if.h"
#include "engine/asr_command_handlers.h"
#include "engine/asr_command_thread.h"
#include "engine/asr_debug_output.h"
#include "engine/asr_engine_if.h"
#include "engine/asr_session_record.h"
#include "engine/asr_settings.h"
#include "engine/asr_switches.h"
#include "engine/asr_event_listener.h"
#include "engine/asr_local_events.h"
#include "engine/dialog_config.h"
#include "engine/kiv_cloud.h"
#include "engine/kws_engine_if.h"
#include "engine/kws_actor.h"
#include "engine/local_engine_keys.h"
#include "engine/speech_transcriber.h"
#include "engine/state_machine.h"
#include "engine/text_dialogs.h"
#include "engine/tracer.h"
#include "engine/vad_modes.h"
#include "engine/wake_words.h"
#include "engine/voice_start_buffer.h"
#include "transport/connect_setup.h"

namespace orv {

class DialogEventCallbackIf;

struct AsrEngineOptions {
  AsrEngineWaits waits;
  // The cloud side; null: the engine's own wrappers (KivCloud).
  std::function<std::unique_ptr<AsrCloudIf>()> make_cloud;
  // The waits of the engine's cloud wrappers.
  KivWrapperWaits kiv_waits;
  // The keyword choreographer; null: none (keyword events are not fed).
  std::function<std::unique_ptr<KwsChoreographerIf>()> make_choreographer;
  KwsActorFactory actors;  // null: NoKwsActors
  // The local engine's wake-word list; null: AsrCeiIf.
  CeiKeywordsIf* keywords = nullptr;
  // The recorder; null: the process-wide one.
  RecorderManager* recorder = nullptr;
};

class AsrEngine : public AsrEventListener,
                  public AsrArbitrationListener,
                  public AsrEngineIf,
                  public AudioProcessHost,
                  public KivWrapperHost,
                  public KivVAListener,
                  public KwsEngineIf,
                  private AsrEngineControl {
 public:
  AsrEngine(AsrEngineOwner* owner, DialogEventCallbackIf* event_callback, AsrEngineOptions options = {});
  ~AsrEngine() override;  // Uninitialize must have run
  AsrEngine(const AsrEngine&) = delete;
  AsrEngine& operator=(const AsrEngine&) = delete;

  // AsrEngineIf.
  int32_t Initialize(const std::vector<AudioConfig>& audio_configs, bool enable_recorder_by_user,
                     bool enable_callback_recording, bool enable_local_sr, const std::string& grammar_tag,
                     const std::string& workspace, const std::string& save_path, int32_t language,
                     int32_t service_mode, const KivConfig& kiv_config, const Context& context) override;
  int32_t Uninitialize() override;
  void EditContext(const std::function<void(Context&)>& edit) override { settings_.EditContext(edit); }
  int32_t Prepare() override;
  int32_t Start(const DialogConfig& config, const char* context_text) override;
  int32_t Stop() override;
  int32_t Cancel() override;
  bool ExpireCloudStart() override { return cloud_->ExpireStart(); }
  void CallOffAudio() override { recorder_->GetAudioSource().CallOff(); }
  int32_t ResumeAsr() override;
  void SetVadMode(int32_t mode, bool cloud_vad) override;
  void PushVadFrontTimeout(int32_t ms) override;
  void PushVadBackTimeout(int32_t ms) override;
  void RestoreVadFrontTimeout() override;
  void RestoreVadBackTimeout() override;
  int32_t AddDynamicWuw(const List<Wuw>& wuws) override;
  int32_t UnloadDynamicWuw() override;
  int32_t StartTextDialog(const DialogConfig& config, const char* query, const char* context_text,
                          uint32_t text_dialog) override;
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

  // The command thread's post, and a session time-out for the current session.
  int32_t PostCommand(const EasyMessage& command, int wait_ms, int32_t timeout_code) {
    return commands_.PostCommand(command, wait_ms, timeout_code);
  }
  bool ArmTimeout(int32_t what, int32_t delay_ms) { return commands_.ArmTimeout(what, delay_ms, record_.Session()); }
  // The current session; a time-out armed for another one is dropped.
  int32_t GetSession() const { return record_.Session(); }
  void RemoveConnectionTimeout() override { commands_.RemoveConnectionTimeout(); }

  void UpdateKivConfigByKey(const DialogConfig& config);
  std::string GetSavePath() const override;
  // Read-outs for the engine's users and tests.
  int32_t GetState() const { return record_.Machine().GetState(); }
  // The state machine, for the session operations built on this engine.
  StateMachine& GetStateMachine() { return record_.MutableMachine(); }
  int32_t GetVadMode() const { return switches_.vad_mode.load(); }
  bool IsCloudVad() const { return switches_.cloud_vad.load(); }
  bool IsDialogEnabled() const { return switches_.enable_dialog.load(); }
  int32_t GetVadFrontTimeout() const { return switches_.vad_front_timeout.load(); }
  int32_t GetVadBackTimeout() const { return switches_.vad_back_timeout.load(); }
  int32_t GetCfgVadFrontTimeout() const { return switches_.cfg_vad_front_timeout.load(); }
  int32_t GetCfgVadBackTimeout() const { return switches_.cfg_vad_back_timeout.load(); }
  int32_t GetHintDuration() const { return switches_.hint_duration.load(); }
  bool IsAsrStart() const { return switches_.asr_start.load(); }
  bool IsWwvAccepted() const { return switches_.wwv_accepted.load(); }
  void SetWuwHintIssued(bool issued) { switches_.wuw_hint_issued.store(issued); }
  KivConfig GetKivConfig() const { return settings_.GetKivConfig(); }
  Context GetContext() const { return settings_.GetContext(); }
  std::vector<WwvSetting> GetWwvSettings() const { return settings_.GetWwvSettings(); }
  KwsInfo GetKwsInfo() const { return wake_words_.GetInfo(); }
  void EditKwsInfo(const std::function<void(KwsInfo&)>& edit) { wake_words_.EditInfo(edit); }
  std::string GetKeywordParams() const { return wake_words_.GetKeywordParams(); }
  std::string GetSavedKeywordParams() const { return wake_words_.GetSavedKeywordParams(); }
  size_t GetDynamicWuwCount() const { return wake_words_.GetDynamicWuwCount(); }
  std::string GetSpeechCustomizationId() const { return settings_.GetSpeechCustomizationId(); }
  int32_t GetServiceType() const { return switches_.service_type.load(); }
  int32_t GetServiceMode() const { return switches_.service_mode.load(); }
  SpeechTranscriber& GetTranscriber() { return transcriber_; }
  // The context text a keyword upload notice carries (state 1).
  std::string UploadInfoText() { return keys_.UploadInfoText(GetContext()); }

  // AsrEventListener: the local engine's events (AsrLocalEvents).
  void OnTextNote(const char*) override {}
  void OnVoiceStart() override { local_events_.OnVoiceStart(); }
  void NotifyOnVoiceData(const uint8_t* data, int32_t len) override { local_events_.NotifyOnVoiceData(data, len); }
  void OnVoiceEnd() override { local_events_.OnVoiceEnd(); }
  void OnVoiceTimeout() override { local_events_.OnVoiceTimeout(); }
  void NotifyOnLocalRecognitionResult(const std::string& text, bool is_partial) override {
    local_events_.NotifyOnLocalRecognitionResult(text, is_partial);
  }
  void OnKwsStart(const std::string& text) override { local_events_.OnKwsStart(text); }
  void OnKwsData(const uint8_t* data, int32_t length) override { local_events_.OnKwsData(data, length); }
  void OnKwsEnd(const std::string& text) override { local_events_.OnKwsEnd(text); }
  void OnKwsSpotted(const KwsEventInfo& event) override { local_events_.OnKwsSpotted(event); }
  void OnKwsTrusted(const KwsEventInfo& event) override { local_events_.OnKwsTrusted(event); }
  void OnCeiCancelled() override { local_events_.OnCeiCancelled(); }
  void OnDebugWavPath(int32_t type, const std::string& path) override { local_events_.OnDebugWavPath(type, path); }
  void NotifyOnZubUpload(int64_t, const char* tag, int64_t, char* buffer, int32_t length, int32_t state) override {
    local_events_.NotifyOnZubUpload(tag, buffer, length, state);
  }
  // KwsEngineIf: the keyword actors' decisions (on their threads).
  void NotifyOnKwsReuslt(const KwsEventInfo& event, int32_t decision, const KwsReport& report) override {
    local_events_.NotifyOnKwsReuslt(event, decision, report);
  }

  // AsrArbitrationListener.
  void OnArbitrationAsrResult(std::string& result, bool is_partial, bool is_local) override;
  void OnArbitrationDialogResult(std::string& result, bool is_local) override;

  // The cloud's reports (AsrCloudEvents), on the cloud requests' threads.
  void NotifyOnRemoteSessionStart(const std::string& text, int32_t source) {
    cloud_events_.NotifyOnRemoteSessionStart(text, source);
  }
  void NotifyOnRemoteErr(int32_t code, const std::string& text, int32_t source) {
    cloud_events_.NotifyOnRemoteErr(code, text, source);
  }

  // KivVAListener.
  void VAOnTaskStart(const std::string& text) override { cloud_events_.VAOnTaskStart(text); }
  void VAOnTaskStop(const std::string& text) override { cloud_events_.VAOnTaskStop(text); }
  void VAOnTaskFailed(const std::string& text) override { cloud_events_.VAOnTaskFailed(text); }
  void VAOnChannelClosed(const std::string& text) override { cloud_events_.VAOnChannelClosed(text); }
  void VAOnRecognitionResultChange(const std::string& t) override { cloud_events_.VAOnRecognitionResultChange(t); }
  void VAOnRecognitionComplete(const std::string& text) override { cloud_events_.VAOnRecognitionComplete(text); }
  void VAOnDialogResult(const std::string& text) override { cloud_events_.VAOnDialogResult(text); }
  void VAOnWakeWordVerificationCompleted(const std::string& text) override {
    cloud_events_.VAOnWakeWordVerificationCompleted(text);
  }
  void VAOnAttrComplete(const std::string& text) override { cloud_events_.VAOnAttrComplete(text); }
  void VAOnVprCompleted(const std::string& text) override { cloud_events_.VAOnVprCompleted(text); }
  void VAOnTtsDataRecevied(const std::vector<uint8_t>& bytes) override { cloud_events_.VAOnTtsDataRecevied(bytes); }
  void VAOnSynthesisCompleted(const std::string& text) override { cloud_events_.VAOnSynthesisCompleted(text); }

  // KivWrapperHost.
  int ServiceMode() override { return switches_.service_mode.load(); }
  int ServiceType() override { return switches_.service_type.load(); }
  KivAsr& GetKivAsr() override { return kiv_.asr; }
  KivWwv& GetKivWwv() override { return kiv_.wwv; }
  KivVA& GetKivVA() override { return kiv_.va; }
  KivSt& GetKivSt() override { return kiv_.st; }
  KivDAManager& GetKivDAManager() override { return kiv_.da; }
  KivUds& GetKivUds() override { return kiv_.uds; }
  KivConfig GetKivConfig() override { return settings_.GetKivConfig(); }
  Context GetContext() override { return settings_.GetContext(); }
  bool DoSiOut() override { return switches_.do_si_out.load(); }
  bool EnableDialog() override { return switches_.enable_dialog.load(); }
  bool AttrDetection() override { return switches_.gender_detect.load(); }
  bool CloudVad() override { return switches_.cloud_vad.load(); }
  int VadFrontTimeout() override { return switches_.vad_front_timeout.load(); }
  int VadBackTimeout() override { return switches_.vad_back_timeout.load(); }
  KivDialogParams CopyDialogParams() override;
  void SetDialogUserData(const std::string& user_data) override;
  bool RequestUpdateDialog(std::string* user_data) override;
  void AddTraceEvent(int event) override;

  // AudioProcessHost.
  AudioConfig GetRecorderConfig() override;
  bool IsAsrStarted() override { return switches_.asr_start.load(); }
  bool IsAecState() override { return switches_.aec_state.load(); }
  void ExitAecState() override;
  bool IsAecAligned() override { return switches_.aec_aligned.load(); }
  void SetAecAligned(bool aligned) override { switches_.aec_aligned.store(aligned); }
  bool IsRefDataEnd() override { return switches_.ref_data_end.load(); }
  int32_t UpdateAudioData(const int16_t* samples, int32_t count) override;

  // The recorder's callbacks (user = the engine), on "recorder_thread".
  static void OnRecorderFrame(void* user, const int16_t* samples, int32_t sample_count, int32_t byte_count);
  static void OnRecorderPacket(void* user, const uint8_t* data, int32_t length);
  static void OnRecorderError(void* user, int32_t code);

 private:
  // AsrEngineControl.
  const OrvConfig& Config() const override;
  RecorderManager& Recorder() override { return *recorder_; }
  int32_t PauseAudioProcess() override;
  void ResetRingBuffers() override;
  int32_t StartAudioProcess() override;
  int32_t ReleaseAudioProcess() override;
  AsrEventListener* LocalEngineListener() override { return this; }
  AsrArbitrationListener* ArbitrationListener() override { return this; }
  RecorderListener* RecorderCallbacks() override;
  AsrEngineOwner* Owner() override { return owner_; }
  AsrEngineParts Parts();  // the pieces the event handlers work on
  void TearDown();
  int32_t InitAudioProcess();
  void SetupKwsActors();
  void AddActor(KwsActorKind kind);

  // Sends what waited for the cloud request's start, then ends the request
  // when a voice end waited too.
  void FlushPendingVoice();
  // True when a credential or the model changed (the wrappers must follow).
  bool ApplyKivConfigByKey(const DialogConfig& config);
  // MSG_ASR_CMD_SET_VAD_TIMEOUT with read-back; false (`failure` logged)
  // when it is not answered in time.
  bool PostVadTimeout(int32_t back, int32_t ms, const char* failure);
  void UpdateCloudConfig();

  AsrEngineOwner* const owner_;
  DialogEventCallbackIf* const event_callback_;
  const AsrEngineWaits waits_;
  RecorderManager* const recorder_;
  WakeWords wake_words_;  // the wake-word lists and the keyword record
  KwsActorFactory actors_;
  AsrSwitches switches_;
  AsrSettings settings_;  // cloud configuration, dialog's, context, verification
  AsrSessionRecord record_;  // state machine, state lock, session numbers
  TextDialogs text_dialogs_;
  VoiceStartBuffer start_buffer_;  // vad mode 0: the voice while the request starts
  AsrDebugOutput debug_;
  orv::Mutex cancel_mutex_;  // held by a cancel while it runs
  LocalEngineKeys keys_;  // the local engine's keys and the upload bookkeeping
  // The recorder's callbacks ("recorder_thread").
  ThreadRole on_recorder_thread_;
  std::vector<int16_t> zero_samples_ GUARDED_BY(on_recorder_thread_);
  std::vector<uint8_t> zero_bytes_ GUARDED_BY(on_recorder_thread_);
  AsrArbitration arbitration_;
  std::unique_ptr<AsrCloudIf> cloud_;
  std::unique_ptr<KwsChoreographerIf> choreographer_;
  SpeechTranscriber transcriber_;
  Tracer tracer_;
  RecorderListener recorder_listener_;
  std::unique_ptr<AudioProcessThread> audio_process_;
  orv::Mutex lifecycle_mutex_;  // serialises Initialize and Uninitialize
  // The event handlers and the commands "asr_thread" runs, on the pieces
  // above.
  AsrLocalEvents local_events_;
  AsrCloudEvents cloud_events_;
  AsrCommandHandlers handlers_;
  // The cloud wrappers; their threads and requests call back into the
  // fields above, so they go before those.
  KivWrappers kiv_;
  // Last: destroyed first, so "asr_thread", still running, ends before the
  // fields it uses go.
  AsrCommandThread commands_;
};

// A seam for tests that need something to happen between a Start's START
// command and its look at whether its session is still the current one:
// called on the starting thread once START has answered (or its wait has run
// out), with the engine. It may wait; the start goes on once it returns.
// Without a hook (the default) nothing is called. Set and read atomically.
using StartAnsweredHook = void (*)(AsrEngine& engine);
void SetStartAnsweredHook(StartAnsweredHook hook);

// The factory the SDK gives the dialog engine. Without a choreographer or
// actors in `options` it uses the keyword choreographer and actors of
// MakeKwsChoreographer and MakeKwsActorFactory.
AsrEngineFactory MakeAsrEngineFactory(AsrEngineOptions options = {});

}  // namespace orv

#endif  // ORV_ENGINE_ASR_ENGINE_H_
