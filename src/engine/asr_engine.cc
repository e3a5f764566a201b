// The speech engine's lifecycle, its command thread and the session
// time-outs.
#include "engine/asr_engine.h"

#include <utility>

#include "cloud/va_param.h"
#include "core/log.h"
#include "core/orv_codes.h"
#include "core/orv_config.h"
#include "core/private_file.h"
#include "core/text_utils.h"
#include "core/thread_safety.h"
#include "engine/asr_engine_states.h"
#include "engine/dialog_event_callback_if.h"
#include "engine/kws_actors.h"
#include "engine/kws_choreographer.h"

namespace orv {
namespace {

constexpr const char* kTag = "AsrEngine";
constexpr const char* kHandlerTag = "AsrEngineHandler";
constexpr const char* kStateTag = "AsrEngineState";

bool IsModuleInternal(int32_t type) { return type == kAMModuleTypeDefault || type == kAMModuleTypeInternal; }

}  // namespace

AsrEngine::AsrEngine(AsrEngineOwner* owner, DialogEventCallbackIf* event_callback, AsrEngineOptions options)
    : owner_(owner),
      event_callback_(event_callback),
      waits_(options.waits),
      recorder_(options.recorder != nullptr ? options.recorder : &RecorderManager::GetInstance()),
      wake_words_(options.keywords != nullptr ? options.keywords : &AsrCeiIf::GetInstance()),
      actors_(options.actors ? options.actors : NoKwsActors()),
      text_dialogs_(event_callback),
      cloud_(options.make_cloud ? options.make_cloud() : nullptr),
      choreographer_(options.make_choreographer ? options.make_choreographer() : nullptr),
      local_events_(Parts()),
      cloud_events_(Parts()),
      commands_(this) {
  kiv_.SetWaits(options.kiv_waits);
  if (cloud_ == nullptr) {
    cloud_ = std::make_unique<KivCloud>(this, &kiv_.uds, this, cloud_events_.CloudRecords());
  }
}

AsrEngine::~AsrEngine() {
  LogI(kTag, "AsrEngine destructor");
  // A thread still running (Uninitialize was not called) ends before the
  // fields it touches go.
  commands_.Stop(waits_.join_ms);
  if (grammar_thread_.joinable()) grammar_thread_.join();
  debug_.Close();
  debug_.CloseSrDebugFile();
}

AsrEngineParts AsrEngine::Parts() {
  return AsrEngineParts{*this,           event_callback_, switches_,     record_,        commands_,
                        settings_,       wake_words_,     debug_,        start_buffer_,  keys_,
                        text_dialogs_,   cloud_,          choreographer_, arbitration_,  transcriber_,
                        tracer_,         cancel_mutex_};
}

const OrvConfig& AsrEngine::Config() const {
  static const OrvConfig kDefaults;
  OrvConfig* config = owner_ != nullptr ? owner_->GetConfig() : nullptr;
  return config != nullptr ? *config : kDefaults;
}

// --- lifecycle ---------------------------------------------------------------

int32_t AsrEngine::Initialize(const std::vector<AudioConfig>& audio_configs, bool enable_recorder_by_user,
                              bool enable_callback_recording, bool enable_local_sr, const std::string& grammar_tag,
                              const std::string& workspace, const std::string& save_path, int32_t language,
                              int32_t service_mode, const KivConfig& kiv_config, const Context& context) {
  orv::MutexLock lifecycle(lifecycle_mutex_);
  {
    orv::MutexLock state(record_.StateMutex());
    if (!CanFireOrLog(record_.Machine(), "Initialize", kTag)) return kOrvErrStopRefused;
  }
  if (commands_.IsOnThread()) return kOrvErrCallRefused;
  const OrvConfig& config = Config();
  switches_.do_wwv.store(config.IsEnableWwv());
  switches_.do_bp = config.IsEnableOrvBp();
  switches_.enable_dialog.store(config.IsEnableDialog());
  switches_.use_reference = false;
  LogI(kTag, "do_wwv=%d do_bp=%d mode=%d enable_dialog=%d", switches_.do_wwv.load() ? 1 : 0, switches_.do_bp ? 1 : 0, service_mode,
       switches_.enable_dialog.load() ? 1 : 0);
  switches_.service_mode.store(service_mode);
  arbitration_.SetMode(service_mode);
  switches_.grammar_tag = grammar_tag;
  switches_.enable_recorder_by_user = enable_recorder_by_user;
  switches_.enable_callback_recording = enable_callback_recording;
  switches_.enable_local_sr.store(enable_local_sr);
  switches_.workspace = workspace;
  switches_.save_path = save_path;
  settings_.SetKivConfig(kiv_config);
  settings_.SetContext(context);
  switches_.language = language;
  switches_.connection_timeout = config.GetTimeout(OrvConfig::kTimeoutConnection);
  switches_.partial_asr_timeout.store(config.GetTimeout(OrvConfig::kTimeoutPartialResult));
  switches_.asr_timeout.store(config.GetTimeout(OrvConfig::kTimeoutRecognition));
  switches_.dialog_timeout.store(config.GetTimeout(OrvConfig::kTimeoutDialog));
  switches_.service_type.store(3);
  switches_.save_waves = config.IsSaveWaves();
  switches_.init_ok.store(false);
  transcriber_.Init(&cloud_events_);

  if (commands_.Start() != ThreadOwner::kStartOk) {
    LogE(kTag, "start asr_thread failed");
    return kOrvErrThreadCreate;
  }
  debug_.Open(switches_.save_path, Config().IsSaveLogs());
  switches_.update_audio_to_cei.store(config.IsEnableUpdateAudio());
  LogI(kTag, switches_.update_audio_to_cei.load() ? "update audio data to cei." : "isolate audio data from cei.");

  for (const AudioConfig& audio : audio_configs) Recorder().RegisterConfig(audio);
  size_t internal = 0;
  bool found = false;
  for (size_t i = 0; i < audio_configs.size() && !found; ++i) {
    if (IsModuleInternal(audio_configs[i].GetModuleType())) {
      internal = i;
      found = true;
    }
  }
  if (found) LogD(kTag, "select recorder config index %d for internal.", static_cast<int>(internal));
  if (audio_configs.empty() || !Recorder().SelectRecorder(audio_configs[internal].GetId())) {
    LogD(kTag, "select recorder error");
    TearDown();
    return kOrvErrNoAudio;
  }
  switches_.recorder_rate.store(audio_configs[internal].GetSampleRate());
  bool looper_found = false;
  for (size_t i = 0; i < audio_configs.size(); ++i) {
    if (audio_configs[i].GetModuleType() == kAMModuleTypeLooper) {
      LogD(kTag, "select recorder config index %d for looper.", static_cast<int>(i));
      Recorder().SelectLooperConfig(audio_configs[i].GetId());
      looper_found = true;
      break;
    }
  }
  if (!looper_found) LogW(kTag, "audio looper is inexisted.");

  const int32_t init_timeout = config.GetInitTimeout();
  LogD(kTag, "orv init timeout:%d secs", init_timeout);
  const int init_wait = waits_.init_ms >= 0 ? waits_.init_ms : init_timeout * 1000;
  EasyMessage init;
  init.what = MSG_ASR_CMD_INIT;
  init.size = language;
  const int32_t rc = PostCommand(init, init_wait, kAsrErrInitTimeout);
  if (rc == kAsrErrInitTimeout) {
    LogE(kTag, "wait MSG_ASR_CMD_INIT timeout");
    TearDown();
    return kAsrErrInitTimeout;
  }
  if (rc != 0) {
    LogW(kTag, "handle MSG_ASR_CMD_INIT error %d", rc);
    TearDown();
    return rc;
  }

  switches_.enable_recorder_to_user.store(config.IsEnableRecorderToUser());
  switches_.package_bytes.store(Recorder().GetCurrentConfig().GetPackageSize());
  if (switches_.enable_recorder_to_user.load()) {
    LogI(kTag, "will push audio data to user, %dbytes a package.", switches_.package_bytes.load());
  } else {
    LogI(kTag, "will not push audio data to user.");
  }
  const int32_t audio = InitAudioProcess();
  if (audio != 0) {
    LogE(kTag, "init audio process failed %d", audio);
    TearDown();
    return audio;
  }
  if (switches_.init_ok.exchange(false)) {
    SetupKwsActors();
    switches_.debug_sr = config.IsDebugSr();
    orv::MutexLock state(record_.StateMutex());
    record_.Machine().Fire("Initialize");
    return 0;
  }
  LogI(kTag, "wait asr thread exit");
  TearDown();
  LogI(kTag, "asr thread exit");
  return kOrvErrInitFailed;
}

void AsrEngine::TearDown() {
  commands_.Remove(-1);
  // A finished request's release that waits for the service's answer holds
  // "asr_thread": it ends now (its results are in).
  cloud_->EndAssistantStop();
  EasyMessage destroy;
  destroy.what = ASR_DESTROY;
  commands_.Post(destroy);
  commands_.StopAfterQueued(waits_.join_ms);
  // The thread may not have reached ASR_DESTROY (it was not running).
  ReleaseAudioProcess();
  AsrCeiIf::GetInstance().RemoveAsrEventListener(this);
  debug_.Close();
  if (choreographer_ != nullptr) choreographer_->Release();
}

int32_t AsrEngine::Uninitialize() {
  orv::MutexLock lifecycle(lifecycle_mutex_);
  {
    orv::MutexLock state(record_.StateMutex());
    record_.Machine().SetState(kAsrStateIdle);
    LogI(kStateTag, "STATE SET IDLE[Uninitialize]");
  }
  commands_.RemoveSessionTimeouts();
  record_.EndSession();
  commands_.Remove(-1);
  // A finished request's release that waits for the service's answer holds
  // "asr_thread": it ends now (its results are in).
  cloud_->EndAssistantStop();
  EasyMessage destroy;
  destroy.what = ASR_DESTROY;
  commands_.Post(destroy);
  debug_.Close();
  LogI(kTag, "wait asr_thread exit");
  commands_.StopAfterQueued(waits_.join_ms);
  LogI(kTag, "asr_thread exit");
  ReleaseAudioProcess();
  // No local-engine event reaches this engine once it returns.
  AsrCeiIf::GetInstance().RemoveAsrEventListener(this);
  if (choreographer_ != nullptr) choreographer_->Release();
  LogI(kTag, "on asr destroy");
  if (event_callback_ != nullptr) event_callback_->SendAsrDestroy();
  return 0;
}

// --- audio process -----------------------------------------------------------

int32_t AsrEngine::InitAudioProcess() {
  LogI(kTag, "InitAudioProcess");
  if (switches_.enable_callback_recording) return 0;
  AudioProcessSettings settings;
  settings.use_reference = switches_.use_reference;
  settings.log_enabled = debug_.Enabled();
  settings.save_waves = switches_.save_waves;
  settings.save_path = switches_.save_path;
  settings.mic_ringbuf_size = Config().GetMicRingbufSize();
  settings.ref_ringbuf_size = Config().GetRefRingbufSize();
  audio_process_ = std::make_unique<AudioProcessThread>(this, settings);
  audio_process_->SetCommandWaitMs(waits_.audio_process_ms);
  const int32_t rc = audio_process_->Init();
  if (rc == kAudioProcessErrTimeout) LogW(kTag, "init audio process timeout");
  return rc;
}

int32_t AsrEngine::PauseAudioProcess() {
  if (switches_.enable_callback_recording || audio_process_ == nullptr) return 0;
  const int32_t rc = audio_process_->Pause();
  if (rc == kAudioProcessErrTimeout) LogW(kTag, "pause audio process timeout");
  return rc;
}

int32_t AsrEngine::StartAudioProcess() {
  if (switches_.enable_callback_recording || audio_process_ == nullptr) return 0;
  const std::string name = debug_.Enabled() && switches_.save_waves ? TextUtils::GetTimeString() : std::string();
  if (audio_process_->Start(name) == kAudioProcessErrTimeout) {
    LogW(kTag, "release audio process timeout");
    return kAudioProcessErrTimeout;
  }
  return 0;
}

void AsrEngine::ResetRingBuffers() {
  if (switches_.enable_callback_recording || audio_process_ == nullptr) return;
  orv::MutexLock lock(audio_process_->GetRingBufferMutex());
  if (switches_.use_reference) audio_process_->GetRefRingBuffer().Reset();
  audio_process_->GetMicRingBuffer().Reset();
}

int32_t AsrEngine::ReleaseAudioProcess() {
  LogI(kTag, "ReleaseAudioProcess");
  if (switches_.enable_callback_recording || audio_process_ == nullptr) return 0;
  if (audio_process_->Release() == kAudioProcessErrTimeout) LogW(kTag, "release audio process timeout");
  audio_process_.reset();
  return 0;
}

// --- keyword actors ----------------------------------------------------------

void AsrEngine::AddActor(KwsActorKind kind) {
  std::shared_ptr<IKwsActor> actor = actors_(kind);
  if (actor != nullptr && choreographer_ != nullptr) choreographer_->AddActor(actor);
}

void AsrEngine::SetupKwsActors() {
  if (choreographer_ != nullptr) choreographer_->Initialize(event_callback_, this);
  if (Config().IsDebugWwv()) {
    LogI(kTag, "enable debug wwv");
    AddActor(KwsActorKind::kDebug);
  } else {
    LogI(kTag, "disable debug wwv");
  }
  LogI(kTag, "do_wwv=%d mode=%d", switches_.do_wwv.load() ? 1 : 0, switches_.service_mode.load());
  AddActor(switches_.service_type.load() == 3 ? KwsActorKind::kMainVa : KwsActorKind::kCommonWwv);
  if (switches_.do_wwv.load() && switches_.service_mode.load() < 2) {
    LogI(kTag, "do wwv");
    AddActor(KwsActorKind::kActionWwv);
  } else {
    LogI(kTag, "disable wwv");
    AddActor(KwsActorKind::kAction);
  }
  AddActor(KwsActorKind::kPrefix);
  if (choreographer_ != nullptr) choreographer_->Reset();
}

void AsrEngine::ResetKwsActors() {
  const int32_t type = Config().GetServiceType();
  if (type != -1) switches_.service_type.store(type);
  if (choreographer_ != nullptr) choreographer_->Release();
  SetupKwsActors();
}

// --- commands ----------------------------------------------------------------

int32_t AsrEngine::HandleCommand(EasyMessage& message) {
  // Runs on "asr_thread" under the command lock (the command thread's
  // handler calls it).
  commands_.AssertOnThread();
  const int32_t what = message.what;
  int32_t result = 0;
  switch (what) {
    case MSG_ASR_CMD_INIT: result = HandleInit(message.size); break;
    case ASR_DESTROY: HandleDestroy(); break;
    case MSG_ASR_CMD_START:
      // A cancel or a stop that came after the start, while this command
      // waited, has ended its session: nothing is started for it.
      if (message.param1 != record_.VoiceSession()) {
        LogW(kHandlerTag, "start of voice session %d refused, the session has ended", message.param1);
        result = kOrvErrIllegalState;
      } else {
        started_session_ = message.param1;
        result = HandleStart();
      }
      break;
    case MSG_ASR_CMD_CANCEL:
      // The end of a session that a failure ended: a session started since
      // (its start may have given up waiting and started its request)
      // keeps its request; its START, queued behind this, finds the
      // recorder and the local engine stopped. One whose START has run
      // stays as it is.
      if (message.param3 != 0 && message.param3 != record_.VoiceSession()) {
        if (started_session_ > message.param3) {
          LogI(kHandlerTag, "stop of an ended session skipped, a new one has started");
        } else {
          LogI(kHandlerTag, "stop of an ended session, its request left to the one started since");
          HandleCancel(false);
        }
      } else {
        HandleCancel();
      }
      LogI(kHandlerTag, "cancel return");
      break;
    case MSG_ASR_CMD_STOP: HandleStop(message.param1); break;
    case MSG_ASR_CMD_SET_VAD: result = HandleSetVad(message.param1); break;
    case MSG_ASR_CMD_SET_VAD_TIMEOUT:
      result = HandleSetVadTimeout(message.param1, message.param2, message.param3 == 1);
      LogI(kHandlerTag, "HandleAsrCmdSetVadTimeout done");
      break;
    case GET_VAD_TIMEOUT: ReadVadTimeout(message.param1); break;
    case SET_ASR_CMD_SELECT_RECORDER:
      LogI(kHandlerTag, "select recorder to %d", message.param1);
      if (Recorder().SelectRecorder(message.param1)) {
        switches_.recorder_rate.store(Recorder().GetCurrentConfig().GetSampleRate());
      }
      LogI(kHandlerTag, "select recorder to %d done", message.param1);
      break;
    case MSG_ASR_CMD_SET_PARAMETER: {
      auto* name = static_cast<std::string*>(message.obj);
      auto* value = static_cast<std::string*>(message.data);
      if (name != nullptr && value != nullptr) result = HandleSetParameter(*name, *value);
      break;
    }
    case MSG_ASR_CMD_CHECK_ASSET: {
      auto* path = static_cast<std::string*>(message.obj);
      result = AsrCeiIf::GetInstance().CheckPackedFile(path != nullptr ? *path : std::string());
      break;
    }
    case GET_WUW: result = wake_words_.HandleGetWuw(); break;
    case SET_WUW_ACTIVATION: result = wake_words_.HandleSetWuwActivation(message.param1 == 1, message.text); break;
    case ADD_DYNAMIC_WUW: result = wake_words_.HandleAddDynamicWuw(static_cast<List<Wuw>*>(message.obj)); break;
    case UNLOAD_DYNAMIC_WUW: result = wake_words_.HandleUnloadDynamicWuw(); break;
    case WUW_RESTORE: result = wake_words_.HandleWuwRestore(); break;
    case MSG_EVENT_UPDATE_CONTEXT_TIMEOUT:
      if (message.param1 == record_.Session()) HandleUpdateContextTimeout();
      break;
    case CONNECTION_TIMEOUT:
    case PARTIAL_ASR_TIMEOUT:
    case ASR_TIMEOUT:
    case DIALOG_TIMEOUT:
      // A time-out of a session that has ended is dropped.
      if (message.param1 == record_.Session()) HandleTimeout(what);
      break;
    case RELEASE_TASK: HandleReleaseTask(); break;
    case MSG_ASR_CMD_CLOUD_VAD_END: HandleCloudVadEnd(); break;
    default: LogW(kHandlerTag, "occur unknown msg[%d]", what); break;
  }
  return result;
}

void AsrEngine::HandleDestroy() {
  if (switches_.asr_start.exchange(false)) {
    LogE(kHandlerTag, "destroy since asr_start is true, this is impossible since before call release first call cancel");
  }
  LogI(kHandlerTag, "release recorder manager");
  Recorder().Release();
  ReleaseAudioProcess();
  LogI(kHandlerTag, "force cancel cei");
  AsrCeiIf::GetInstance().Cancel();
  if (grammar_thread_.joinable()) {
    LogI(kHandlerTag, "wait compile grammar thread before cei Uninitialize");
    grammar_thread_.join();
  }
  LogI(kHandlerTag, "cei Uninitialize");
  AsrCeiIf::GetInstance().UninitCei();
  LogI(kHandlerTag, "stop current thread");
  commands_.RequestExit();
  cloud_->Release();
}

void AsrEngine::HandleCancel(bool cancel_request) {
  switches_.asr_start.store(false);
  record_.EndSession();
  if (choreographer_ != nullptr) choreographer_->OnCancel();
  if (cancel_request) cloud_->Cancel();
  Recorder().Stop();
  PauseAudioProcess();
  AsrCeiIf::GetInstance().Cancel();
  debug_.CloseSrDebugFile();
}

void AsrEngine::HandleCloudVadEnd() {
  Recorder().Stop();
  PauseAudioProcess();
  AsrCeiIf::GetInstance().Stop();
}

void AsrEngine::HandleStop(int32_t state_before) {
  switches_.asr_start.store(false);
  record_.EndSession();
  Recorder().Stop();
  PauseAudioProcess();
  LogI(kHandlerTag, "cmd stop with state %d", state_before);
  if (state_before == kAsrStateWuw && choreographer_ != nullptr) choreographer_->OnCancel();
  if (cloud_->IsRunning() && switches_.vad_mode.load() == kVadModeContinual) cloud_->Cancel();
  AsrCeiIf::GetInstance().Stop();
}

void AsrEngine::StopSession() {
  commands_.RemoveConnectionTimeout();
  commands_.RemoveRecognitionTimeouts();
  StopSessionInput();
}

void AsrEngine::StopSessionInput() {
  {
    orv::MutexLock state(record_.StateMutex());
    record_.Machine().SetState(kAsrStateIdle);
  }
  switches_.asr_start.store(false);
  record_.EndSession();
  if (choreographer_ != nullptr) choreographer_->OnCancel();
  cloud_->Cancel();
  Recorder().Stop();
  PauseAudioProcess();
  AsrCeiIf::GetInstance().Cancel();
}

void AsrEngine::HandleTimeout(int32_t what) {
  struct Kind {
    int32_t type;
    int32_t code;
    const char* name;
  };
  static const Kind kKinds[] = {
      {3, kAsrErrConnectionTimeout, "CONNECTION_TIMEOUT"},
      {0, kAsrErrPartialAsrTimeout, "PARTIAL_ASR_TIMEOUT"},
      {1, kAsrErrAsrTimeout, "ASR_TIMEOUT"},
      {2, kAsrErrDialogTimeout, "DIALOG_TIMEOUT"},
  };
  const Kind& kind = kKinds[what - CONNECTION_TIMEOUT];
  LogI(kHandlerTag, "Handle %d timeout", kind.type);
  {
    orv::MutexLock state(record_.StateMutex());
    record_.MarkFailedLocked();
  }
  StopSession();
  tracer_.SetNetworkFailReason(kind.name);
  if (event_callback_ != nullptr) event_callback_->SendAsrError(kind.code, "{\"type\":\"timeout\"}");
  const std::string trace = tracer_.ToJson();
  tracer_.SetNetworkFailReason("");
  if (event_callback_ != nullptr) event_callback_->SendException(trace);
}

void AsrEngine::HandleUpdateContextTimeout() {
  LogE(kHandlerTag, "Update Context Timeout!");
  StopSessionInput();
  if (event_callback_ != nullptr) event_callback_->SendAsrError(kAsrErrUpdateContextTimeout, "update context timeout");
  tracer_.SetNetworkFailReason("update context timeout");
  const std::string trace = tracer_.ToJson();
  tracer_.SetNetworkFailReason("");
  if (event_callback_ != nullptr) event_callback_->SendException(trace);
}

void AsrEngine::HandleReleaseTask() {
  VAParam param;
  param.context = settings_.GetContext();
  // The request has given its session's outcome: what it reports while it
  // stops (a failure, a closed channel) ends no session.
  record_.BeginAssistantStop();
  cloud_->StopAssistant(param);
  record_.EndAssistantStop();
}

void AsrEngine::NotifyOnAsrInit(bool success) {
  LogI(kTag, "on asr init with %d", success ? 1 : 0);
  if (event_callback_ != nullptr) event_callback_->SendAsrInitDone(success);
}

bool AsrEngine::IsCloudRunning() { return cloud_->IsRunning(); }

std::string AsrEngine::GetSavePath() const { return switches_.save_path; }

AsrEngineFactory MakeAsrEngineFactory(AsrEngineOptions options) {
  // The SDK's engines dispatch keyword events to the choreographer and its
  // actors; no local spotter produces such events, so in operation they stay
  // idle.
  if (!options.make_choreographer) options.make_choreographer = [] { return MakeKwsChoreographer(); };
  if (!options.actors) options.actors = MakeKwsActorFactory();
  return [options](AsrEngineOwner* owner, DialogEventCallbackIf* event_callback) -> std::unique_ptr<AsrEngineIf> {
    return std::make_unique<AsrEngine>(owner, event_callback, options);
  };
}

}  // namespace orv
