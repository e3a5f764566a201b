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
constexpr const char* kStateTag = "AsrEngineState";

bool IsModuleInternal(int32_t type) { return type == kAMModuleTypeDefault || type == kAMModuleTypeInternal; }

}  // namespace

// Collaborators missing from the options fall back to the process-wide instances, to no actors, or
// to no choreographer, which is why choreographer_ is tested for null before each use. handlers_
// and commands_ refer to each other, so one of them is given a member that is not yet constructed:
// the pieces may keep what Parts() hands them but must not use it in their constructors.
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
      handlers_(Parts()),
      commands_(&handlers_) {
  kiv_.SetWaits(options.kiv_waits);
  // Made in the body because it needs this engine and cloud_events_, which must be constructed
  // first. Until here cloud_ can be empty; afterwards it is used without a null test.
  if (cloud_ == nullptr) {
    cloud_ = std::make_unique<KivCloud>(this, &kiv_.uds, this, cloud_events_.CloudRecords());
  }
}

AsrEngine::~AsrEngine() {
  LogI(kTag, "AsrEngine destructor");
  // A thread still running (Uninitialize was not called) ends before the
  // fields it touches go.
  commands_.Stop(waits_.join_ms);
  // A result the arbitration is handing on goes through the pieces below
  // (the cloud events, the session record, the tracer), which go before the
  // arbitration itself: its waiters end here, while those are still there.
  arbitration_.Close();
  debug_.Close();
  debug_.CloseSrDebugFile();
}

AsrEngineParts AsrEngine::Parts() {
  return AsrEngineParts{*this,           event_callback_, switches_,     record_,        commands_,
                        settings_,       wake_words_,     debug_,        start_buffer_,  keys_,
                        text_dialogs_,   cloud_,          choreographer_, arbitration_,  transcriber_,
                        tracer_,         cancel_mutex_};
}

// A missing owner or a missing configuration gives the defaults instead of a failure. They are
// static, so the returned reference stays valid after the call.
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
  // Held until the return, through the wait for the INIT command too, so Initialize and
  // Uninitialize never overlap.
  orv::MutexLock lifecycle(lifecycle_mutex_);
  {
    orv::MutexLock state(record_.StateMutex());
    // Only asks whether the transition is allowed; it is fired at the very end, so a failed
    // initialisation never makes it. The state lock is released before the waits below, since a
    // command may need it.
    if (!CanFireOrLog(record_.Machine(), "Initialize", kTag)) return kOrvErrStopRefused;
  }
  // On "asr_thread" itself the wait for INIT would block the one thread that can run it. The test
  // comes before any switch is changed.
  if (commands_.IsOnThread()) return kOrvErrCallRefused;
  const OrvConfig& config = Config();
  switches_.do_wwv.store(config.IsEnableWwv());
  switches_.do_bp = config.IsEnableOrvBp();
  switches_.enable_dialog.store(config.IsEnableDialog());
  switches_.use_reference = false;
  LogI(kTag, "do_wwv=%d do_bp=%d mode=%d enable_dialog=%d", switches_.do_wwv.load() ? 1 : 0, switches_.do_bp ? 1 : 0,
       service_mode, switches_.enable_dialog.load() ? 1 : 0);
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
  // Cleared before INIT is posted and read after its answer: an answer of 0 with the flag still
  // false counts as a failed initialisation.
  switches_.init_ok.store(false);
  transcriber_.Init(&cloud_events_);

  // A command left running by a bounded join (the release's, behind a
  // recorder held in the application's callback) keeps the engine that owns
  // this one alive until it returns.
  std::weak_ptr<const void> owner_life = owner_ != nullptr ? owner_->Life() : std::weak_ptr<const void>();
  // The callback captures the weak pointer and locks it only on call. A strong one stored in the
  // thread would let the engine keep alive the owner that holds it, and neither would ever be
  // freed.
  if (commands_.Start([owner_life] { return owner_life.lock(); }) != ThreadOwner::kStartOk) {
    LogE(kTag, "start asr_thread failed");
    return kOrvErrThreadCreate;
  }
  debug_.Open(switches_.save_path, Config().IsSaveLogs());
  switches_.update_audio_to_cei.store(config.IsEnableUpdateAudio());
  LogI(kTag, switches_.update_audio_to_cei.load() ? "update audio data to cei." : "isolate audio data from cei.");

  for (const AudioConfig& audio : audio_configs) Recorder().RegisterConfig(audio);
  // Picks the first configuration of the default or internal type. For the types looper, internal,
  // default the index is 1; with no match it stays 0 and the first configuration is used, whatever
  // its type.
  size_t internal = 0;
  bool found = false;
  for (size_t i = 0; i < audio_configs.size() && !found; ++i) {
    if (IsModuleInternal(audio_configs[i].GetModuleType())) {
      internal = i;
      found = true;
    }
  }
  if (found) LogD(kTag, "select recorder config index %d for internal.", static_cast<int>(internal));
  // The empty test must come first, as it guards the index into audio_configs.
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
  // A missing looper is only logged, whereas a missing main recorder above ends the
  // initialisation.
  if (!looper_found) LogW(kTag, "audio looper is inexisted.");

  const int32_t init_timeout = config.GetInitTimeout();
  LogD(kTag, "orv init timeout:%d secs", init_timeout);
  // An init_ms of 0 or more replaces the configured time. With init_ms -1 and a configured 5
  // seconds the wait is 5000 ms.
  const int init_wait = waits_.init_ms >= 0 ? waits_.init_ms : init_timeout * 1000;
  EasyMessage init;
  init.what = MSG_ASR_CMD_INIT;
  init.size = language;
  const int32_t rc = PostCommand(init, init_wait, kAsrErrInitTimeout);
  // INIT may still be running when its deadline passes. TearDown then queues ASR_DESTROY behind it
  // and waits a bounded time for the thread.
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
  // The exchange uses the flag up, so a later initialisation cannot take this success for its own.
  // The actors are set up before the state changes, so whoever sees the new state finds them in
  // place.
  if (switches_.init_ok.exchange(false)) {
    SetupKwsActors();
    switches_.debug_sr = config.IsDebugSr();
    orv::MutexLock state(record_.StateMutex());
    record_.FireLocked("Initialize");
    return 0;
  }
  LogI(kTag, "wait asr thread exit");
  TearDown();
  LogI(kTag, "asr thread exit");
  return kOrvErrInitFailed;
}

// Undoes a partly finished Initialize once the thread has started. Unlike Uninitialize it leaves
// the session state alone and sends no destroy event. The queue is emptied first so that
// ASR_DESTROY is the next command to run; emptying it after the post would remove ASR_DESTROY as
// well.
void AsrEngine::TearDown() {
  commands_.Remove(-1);
  // A finished request's release that waits for the service's answer holds
  // "asr_thread": it ends now (its results are in).
  cloud_->EndAssistantStop();
  EasyMessage destroy;
  destroy.what = ASR_DESTROY;
  commands_.Post(destroy);
  // Gives the queued ASR_DESTROY its turn but waits no longer than join_ms, so the thread may
  // still be busy afterwards.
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
    // Sets the state directly, without the check Initialize makes, so the release goes ahead from
    // whatever state the engine is in.
    record_.SetStateLocked(kAsrStateIdle);
    LogI(kStateTag, "STATE SET IDLE[Uninitialize]");
  }
  commands_.RemoveSessionTimeouts();
  record_.EndSession();
  // Has to come before ASR_DESTROY is posted, since -1 removes everything queued.
  commands_.Remove(-1);
  // A finished request's release that waits for the service's answer holds
  // "asr_thread": it ends now (its results are in).
  cloud_->EndAssistantStop();
  EasyMessage destroy;
  destroy.what = ASR_DESTROY;
  commands_.Post(destroy);
  // Closed before the thread has ended: a callback that still has a line to write finds the log
  // pointer null and skips it.
  debug_.Close();
  LogI(kTag, "wait asr_thread exit");
  commands_.StopAfterQueued(waits_.join_ms);
  LogI(kTag, "asr_thread exit");
  ReleaseAudioProcess();
  // No local-engine event reaches this engine once it returns.
  AsrCeiIf::GetInstance().RemoveAsrEventListener(this);
  if (choreographer_ != nullptr) choreographer_->Release();
  LogI(kTag, "on asr destroy");
  // Sent last, after the thread wait and the releases, and with lifecycle_mutex_ still held.
  if (event_callback_ != nullptr) event_callback_->SendAsrDestroy();
  return 0;
}

// --- audio process -----------------------------------------------------------

int32_t AsrEngine::InitAudioProcess() {
  LogI(kTag, "InitAudioProcess");
  // With callback recording no audio process is ever created. audio_process_ stays null, and
  // pause, start and release answer 0 as if they had succeeded.
  if (switches_.enable_callback_recording) return 0;
  AudioProcessSettings settings;
  settings.use_reference = switches_.use_reference;
  // Reads the flag that debug_.Open sets, so the logs must be opened before the audio process is
  // initialised.
  settings.log_enabled = debug_.Enabled();
  settings.save_waves = switches_.save_waves;
  settings.save_path = switches_.save_path;
  settings.mic_ringbuf_size = Config().GetMicRingbufSize();
  settings.ref_ringbuf_size = Config().GetRefRingbufSize();
  audio_process_ = std::make_unique<AudioProcessThread>(this, settings);
  // Set ahead of Init, so that Init already runs with the configured wait.
  audio_process_->SetCommandWaitMs(waits_.audio_process_ms);
  // On failure the object stays in audio_process_; the TearDown that Initialize then calls
  // releases it.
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
  // The name is empty unless both the debug logs and wave saving are on.
  const std::string name = debug_.Enabled() && switches_.save_waves ? TextUtils::GetTimeString() : std::string();
  // Only a time-out reaches the caller; every other result of Start comes back as 0.
  if (audio_process_->Start(name) == kAudioProcessErrTimeout) {
    LogW(kTag, "release audio process timeout");
    return kAudioProcessErrTimeout;
  }
  return 0;
}

void AsrEngine::ResetRingBuffers() {
  if (switches_.enable_callback_recording || audio_process_ == nullptr) return;
  // One lock covers both resets, so nobody holding it sees the microphone buffer emptied and the
  // reference buffer still full.
  orv::MutexLock lock(audio_process_->GetRingBufferMutex());
  if (switches_.use_reference) audio_process_->GetRefRingBuffer().Reset();
  audio_process_->GetMicRingBuffer().Reset();
}

int32_t AsrEngine::ReleaseAudioProcess() {
  LogI(kTag, "ReleaseAudioProcess");
  if (switches_.enable_callback_recording || audio_process_ == nullptr) return 0;
  if (audio_process_->Release() == kAudioProcessErrTimeout) LogW(kTag, "release audio process timeout");
  // Dropped even after a time-out. The null pointer makes a repeated call return 0 at once, so the
  // release paths may each call this.
  audio_process_.reset();
  return 0;
}

// --- keyword actors ----------------------------------------------------------

void AsrEngine::AddActor(KwsActorKind kind) {
  std::shared_ptr<IKwsActor> actor = actors_(kind);
  if (actor != nullptr && choreographer_ != nullptr) choreographer_->AddActor(actor);
}

// Initialises the choreographer, adds the actors in a fixed order (debug if enabled, main or
// common, action, prefix) and resets it last, once the set is complete.
void AsrEngine::SetupKwsActors() {
  if (choreographer_ != nullptr) choreographer_->Initialize(event_callback_, this);
  if (Config().IsDebugWwv()) {
    LogI(kTag, "enable debug wwv");
    AddActor(KwsActorKind::kDebug);
  } else {
    LogI(kTag, "disable debug wwv");
  }
  LogI(kTag, "do_wwv=%d mode=%d", switches_.do_wwv.load() ? 1 : 0, switches_.service_mode.load());
  AddActor(switches_.service_type.load() == kServiceTypeDefault ? KwsActorKind::kMainVa : KwsActorKind::kCommonWwv);
  // Both conditions are needed: with do_wwv on but a mode of kModeFullLocal or above, the plain
  // action actor is added.
  if (switches_.do_wwv.load() && switches_.service_mode.load() < kModeFullLocal) {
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
  // -1 means no type is configured, and the current one stays.
  if (type != -1) switches_.service_type.store(type);
  // SetupKwsActors adds a whole set of actors each time, so the choreographer is released before
  // it is filled again.
  if (choreographer_ != nullptr) choreographer_->Release();
  SetupKwsActors();
}

// --- commands ----------------------------------------------------------------

RecorderListener* AsrEngine::RecorderCallbacks() {
  // The callbacks are plain function pointers and get the engine back through user_data. The
  // returned pointer refers to a member, so it must not be used after the engine is gone.
  recorder_listener_.on_audio_data = &AsrEngine::OnRecorderFrame;
  recorder_listener_.on_error = &AsrEngine::OnRecorderError;
  recorder_listener_.on_packet_data = &AsrEngine::OnRecorderPacket;
  recorder_listener_.user_data = this;
  return &recorder_listener_;
}


std::string AsrEngine::GetSavePath() const { return switches_.save_path; }

AsrEngineFactory MakeAsrEngineFactory(AsrEngineOptions options) {
  // The SDK's engines dispatch keyword events to the choreographer and its
  // actors; no local spotter produces such events, so in operation they stay
  // idle.
  if (!options.make_choreographer) options.make_choreographer = [] { return MakeKwsChoreographer(); };
  if (!options.actors) options.actors = MakeKwsActorFactory();
  // The lambda keeps its own copy of the options, defaults filled in, so the factory can be called
  // repeatedly and each engine gets a choreographer of its own from make_choreographer.
  return [options](AsrEngineOwner* owner, DialogEventCallbackIf* event_callback) -> std::unique_ptr<AsrEngineIf> {
    return std::make_unique<AsrEngine>(owner, event_callback, options);
  };
}

}  // namespace orv
