// The speech engine's commands on "asr_thread" (see asr_command_handlers.h).
#include "engine/asr_command_handlers.h"

#include <atomic>
#include <exception>
#include <memory>

#include "cloud/va_param.h"
#include "core/json_writer.h"
#include "core/log.h"
#include "core/orv_codes.h"
#include "core/orv_config.h"
#include "core/text_utils.h"
#include "engine/asr_engine_states.h"
#include "engine/dialog_event_callback_if.h"

namespace orv {
namespace {

// Carries out the messages queued for "asr_thread" as calls on the local engine, the recorder, the
// audio process and the cloud request, and reports time-outs and the outcome of initialisation to
// the event callback. HandleCommand is the entry: it refuses, narrows or drops certain messages of
// a session that has passed and hands the rest to a handler. The handlers share the switches, the
// settings and the session record with the engine's other parts, and let the state lock go before
// they call the cloud. Grammar compilation is the one job moved to a thread of its own, which is
// joined before the local engine is uninitialised.
constexpr const char* kTag = "AsrEngine";
constexpr const char* kHandlerTag = "AsrEngineHandler";
constexpr int32_t kKeyBytes = LocalEngineKeys::kKeyBytes;
constexpr int32_t kPathBytes = LocalEngineKeys::kPathBytes;
// The awake tail: the local engine's tail time-out and look-ahead are the
// back time-out and this much more, so that a pause after the wake word
// does not end the speech.
constexpr int32_t kAwakeTailExtraMs = 1500;

// A grammar compilation has been started in this process (never cleared).
std::atomic<bool> g_grammar_compiled{false};

}  // namespace

AsrCommandHandlers::AsrCommandHandlers(const AsrEngineParts& parts) : AsrEnginePiece(parts) {}

// Covers an object destroyed without ASR_DESTROY having run: a std::thread that is still joinable
// when destroyed ends the process, and the compilation reads switches_ through a pointer.
AsrCommandHandlers::~AsrCommandHandlers() {
  if (grammar_thread_.joinable()) grammar_thread_.join();
}

// --- commands ----------------------------------------------------------------

int32_t AsrCommandHandlers::HandleCommand(EasyMessage& message) {
  // Runs on "asr_thread" under the command lock (the command thread's
  // handler calls it).
  commands_.AssertOnThread();
  // A command whose handler returns nothing, a dropped time-out and an unknown message all give 0,
  // so 0 does not prove that something was done.
  const int32_t what = message.what;
  int32_t result = 0;
  switch (what) {
    case MSG_ASR_CMD_INIT: result = HandleInit(message.size); break;
    case ASR_DESTROY: HandleDestroy(); break;
    case MSG_ASR_CMD_START:
      // A cancel or a stop that came after the start, while this command
      // waited, has ended its session: nothing is started for it.
      if (message.param1 != record_.VoiceSession()) {
        // Example: a START carrying 7 that is taken from the queue when the voice session is
        // already 8 gives kOrvErrIllegalState, and neither the local engine nor the recorder is
        // touched.
        LogW(kHandlerTag, "start of voice session %d refused, the session has ended", message.param1);
        result = kOrvErrIllegalState;
      } else {
        // Noted before HandleStart, so a start that fails still counts as run when a late cancel
        // of an older session compares the numbers.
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
        // Example: session 5 failed and its cancel carries 5, while session 6 is current. If START
        // 6 has run, started_session_ is 6 and the cancel is skipped. If START 6 is still queued,
        // started_session_ is at most 5, so the inputs are stopped and the cloud request, which
        // may already be that of session 6, is kept. A param3 of 0 names no session and cancels
        // everything.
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
      // The sample rate is read again only after a successful switch; a refused one leaves the
      // rate of the recorder in use.
      if (Recorder().SelectRecorder(message.param1)) {
        switches_.recorder_rate.store(Recorder().GetCurrentConfig().GetSampleRate());
      }
      LogI(kHandlerTag, "select recorder to %d done", message.param1);
      break;
    case MSG_ASR_CMD_SET_PARAMETER: {
      // Both strings are borrowed from the message and not freed here. If either pointer is null
      // the command does nothing and returns 0.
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
      // The message carries the session it was armed for, so a context time-out that was queued
      // before its session ended does not stop the next one.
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

// Tears down in the order of use: first the recorder and the audio process that bring in audio,
// then the local engine, last the cloud wrappers. It also has to cope with an initialisation that
// stopped half-way, since a failed init is undone by this command.
void AsrCommandHandlers::HandleDestroy() {
  if (switches_.asr_start.exchange(false)) {
    LogE(kHandlerTag, "destroy since asr_start is true, this is impossible since before call release first call cancel");
  }
  LogI(kHandlerTag, "release recorder manager");
  Recorder().Release();
  control_.ReleaseAudioProcess();
  LogI(kHandlerTag, "force cancel cei");
  // Cancelled before the join below, and uninitialised only after it: the grammar thread calls
  // CompileGrammar on this same local engine, which must not be uninitialised under it.
  AsrCeiIf::GetInstance().Cancel();
  if (grammar_thread_.joinable()) {
    LogI(kHandlerTag, "wait compile grammar thread before cei Uninitialize");
    grammar_thread_.join();
  }
  LogI(kHandlerTag, "cei Uninitialize");
  AsrCeiIf::GetInstance().UninitCei();
  LogI(kHandlerTag, "stop current thread");
  // This only asks the thread to exit. The command itself still runs to its end, so the cloud
  // wrappers are released on "asr_thread", as their interface requires.
  commands_.RequestExit();
  cloud_->Release();
}

// With cancel_request false everything local is stopped but the cloud request is left running, for
// the case where it belongs to a newer session. The session record is ended before the recorder
// and the local engine are stopped.
void AsrCommandHandlers::HandleCancel(bool cancel_request) {
  switches_.asr_start.store(false);
  record_.EndSession();
  if (choreographer_ != nullptr) choreographer_->OnCancel();
  if (cancel_request) cloud_->Cancel();
  Recorder().Stop();
  PauseAudioProcess();
  AsrCeiIf::GetInstance().Cancel();
  debug_.CloseSrDebugFile();
}

// The cloud has decided that the speech is over, so only the inputs end. The local engine gets
// Stop rather than Cancel, and asr_start, the session record and the cloud request stay as they
// are, because the results are still to come.
void AsrCommandHandlers::HandleCloudVadEnd() {
  Recorder().Stop();
  PauseAudioProcess();
  AsrCeiIf::GetInstance().Stop();
}

// Works with the state the message brought along, not with the one that holds when the command
// finally runs. The choreographer hears of a cancel only if the stop met the engine in
// kAsrStateWuw.
void AsrCommandHandlers::HandleStop(int32_t state_before) {
  switches_.asr_start.store(false);
  record_.EndSession();
  Recorder().Stop();
  PauseAudioProcess();
  LogI(kHandlerTag, "cmd stop with state %d", state_before);
  if (state_before == kAsrStateWuw && choreographer_ != nullptr) choreographer_->OnCancel();
  // In continual mode a running request is cancelled here. In the other modes this handler leaves
  // the request alone.
  if (cloud_->IsRunning() && switches_.vad_mode.load() == kVadModeContinual) cloud_->Cancel();
  AsrCeiIf::GetInstance().Stop();
}

// Takes back the connection and recognition time-outs before ending the session, so that none of
// them is left to fire for a session that is already being stopped.
void AsrCommandHandlers::StopSession() {
  commands_.RemoveConnectionTimeout();
  commands_.RemoveRecognitionTimeouts();
  StopSessionInput();
}

// Ends a session from inside the engine: unlike HandleCancel it also sets the state to idle, and
// it always cancels the cloud request.
void AsrCommandHandlers::StopSessionInput() {
  {
    // The lock covers the state change alone. The cloud's receive threads take the same lock to
    // report, so holding it across cloud_->Cancel(), which may wait for such a thread, could
    // deadlock.
    orv::MutexLock state(record_.StateMutex());
    record_.SetStateLocked(kAsrStateIdle);
  }
  switches_.asr_start.store(false);
  record_.EndSession();
  if (choreographer_ != nullptr) choreographer_->OnCancel();
  cloud_->Cancel();
  Recorder().Stop();
  PauseAudioProcess();
  AsrCeiIf::GetInstance().Cancel();
}

// Ends the session and reports first the error, then the trace. It must be called with one of the
// four time-out messages that HandleCommand lists, since the message number picks the table row
// without a range check.
void AsrCommandHandlers::HandleTimeout(int32_t what) {
  struct Kind {
    int32_t type;
    int32_t code;
    const char* name;
  };
  // The rows must keep the order of the message numbers, which must be consecutive from
  // CONNECTION_TIMEOUT. Example: CONNECTION_TIMEOUT + 2 picks the third row, ASR_TIMEOUT with type
  // 1. The type is not the row index and is used just for the log line.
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
    // The failure is marked before StopSession ends the session, so the record already holds it
    // while the cloud request is being cancelled.
    record_.MarkFailedLocked();
  }
  StopSession();
  tracer_.SetNetworkFailReason(kind.name);
  if (event_callback_ != nullptr) event_callback_->SendAsrError(kind.code, "{\"type\":\"timeout\"}");
  const std::string trace = tracer_.ToJson();
  // The reason is set just long enough to be written into this trace. Left in place, it would show
  // up in the trace of a later session that did not fail this way.
  tracer_.SetNetworkFailReason("");
  if (event_callback_ != nullptr) event_callback_->SendException(trace);
}

void AsrCommandHandlers::HandleUpdateContextTimeout() {
  LogE(kHandlerTag, "Update Context Timeout!");
  StopSessionInput();
  if (event_callback_ != nullptr) event_callback_->SendAsrError(kAsrErrUpdateContextTimeout, "update context timeout");
  tracer_.SetNetworkFailReason("update context timeout");
  const std::string trace = tracer_.ToJson();
  tracer_.SetNetworkFailReason("");
  if (event_callback_ != nullptr) event_callback_->SendException(trace);
}

// The stop may wait for the service's answer, and other commands wait on this thread meanwhile;
// cloud_->EndAssistantStop() cuts that wait short. The record's method of the same name is a
// different thing: it closes the bracket that BeginAssistantStop opened, and has to follow on
// every path.
void AsrCommandHandlers::HandleReleaseTask() {
  VAParam param;
  param.context = settings_.GetContext();
  // The request has given its session's outcome: what it reports while it
  // stops (a failure, a closed channel) ends no session.
  record_.BeginAssistantStop();
  cloud_->StopAssistant(param);
  record_.EndAssistantStop();
}

void AsrCommandHandlers::NotifyOnAsrInit(bool success) {
  LogI(kTag, "on asr init with %d", success ? 1 : 0);
  if (event_callback_ != nullptr) event_callback_->SendAsrInitDone(success);
}

// --- initialisation and the local engine's keys ------------------------------

int32_t AsrCommandHandlers::HandleInit(int32_t language) {
  // Brings the engine up step by step and reports the outcome once: each failing step goes through
  // fail, and success is reported only after the last one. The language arrives in the message's
  // size field. A failed step returns its own code and leaves the earlier steps in place for
  // ASR_DESTROY.
  AsrCeiIf& cei = AsrCeiIf::GetInstance();
  LogI(kHandlerTag, "cei init with file path %s save path %s", switches_.workspace.c_str(),
       switches_.save_path.c_str());
  const char* upgrade = Config().GetUpgradeFile();
  const int32_t rc = cei.InitCei(switches_.workspace, switches_.save_path, upgrade != nullptr ? upgrade : "", language);
  LogI(kHandlerTag, "cei init with ret=%d", rc);
  // A step that fails reports the failed init; the initialisation's
  // tear-down (ASR_DESTROY) undoes the steps before it.
  auto fail = [this](int32_t code) {
    switches_.init_ok.store(false);
    NotifyOnAsrInit(false);
    return code;
  };
  if (rc != 0) {
    LogW(kHandlerTag, "init cei ret %d", rc);
    return fail(rc);
  }
  LogI(kHandlerTag, "cei init done");
  // A delivery the removal gives up on holds the engine's owner until it returns.
  cei.AddAsrEventListener(control_.LocalEngineListener(),
                          control_.Owner() != nullptr ? control_.Owner()->Life() : std::weak_ptr<const void>());
  // Raised before the remaining steps have run; fail lowers it again if one of them does not
  // succeed.
  switches_.init_ok.store(true);
  if (switches_.enable_local_sr.load() && !StartGrammarThread()) return fail(kOrvErrThreadCreate);

  // The local engine of this system keeps no VAD values of its own: a read
  // that gives no number keeps the engine's defaults.
  int32_t value = 0;
  if (keys_.ReadIntKey("vad_param_tail_timeout_interval", &value)) switches_.cfg_vad_back_timeout.store(value);
  if (keys_.ReadIntKey("vad_param_front_timeout_interval", &value)) switches_.cfg_vad_front_timeout.store(value);
  // The result of GetParam is not looked at. The zeroed buffer makes the version an empty string
  // if nothing is written.
  char model[kPathBytes] = {};
  cei.GetParam("kws_param_model_version", model, sizeof(model));
  LogI(kHandlerTag, "get kws_model_ver %s", model);
  settings_.EditContext([&](Context& context) {
    context.kws_model_ver = model;
    LogI(kHandlerTag, "context kws_model_ver %s", context.kws_model_ver.c_str());
  });
  wake_words_.SaveInitialList();
  const bool enable_wwv = Config().IsEnableWwv();
  LogI(kHandlerTag, "do_wwv %d from config", enable_wwv ? 1 : 0);
  settings_.EditWwvSettings([this, enable_wwv](std::vector<WwvSetting>& settings) {
    // Emptied first, so a repeated initialisation replaces the two entries instead of adding two
    // more.
    settings.clear();
    settings.push_back(WwvSetting{0, "kWuwTypeMain", Config().GetWwvTimeoutMain(), enable_wwv});
    settings.push_back(WwvSetting{4, "kWuwTypeOneshot", Config().GetWwvTimeoutOneshot(), enable_wwv});
  });
  const int32_t cloud = cloud_->SetUp(GetKivConfig(), enable_wwv);
  if (cloud != 0) {
    LogE(kHandlerTag, "cloud wrappers not set up %d", cloud);
    return fail(cloud);
  }
  keys_.WriteInitKeys(GetKivConfig().GetKey(), GetContext(), Config(), switches_.save_path, debug_.Enabled());
  // A waiter left by a bounded join keeps the engine's owner (and so the
  // engine) alive until its hand-on has returned.
  AsrEngineOwner* owner = control_.Owner();
  arbitration_.setListener(control_.ArbitrationListener(),
                           owner != nullptr ? owner->Life() : std::weak_ptr<const void>());
  // Pushed before Initialize, so the engine's callbacks are in place for whatever the recorder
  // reports from its first moment on.
  Recorder().PushNewListener(control_.RecorderCallbacks());
  RecorderDebugSave save;
  save.enabled = Config().IsDebugMic();
  // No audio save path: the recorder's dump joins the debug files (not "/audio").
  const char* audio_save_path = Config().GetAudioSavePath();
  save.audio_save_path = audio_save_path != nullptr && *audio_save_path != '\0' ? audio_save_path : switches_.save_path;
  const int32_t recorder = Recorder().Initialize(control_.Owner(), switches_.enable_recorder_by_user, false,
                                                 switches_.enable_callback_recording, save);
  if (recorder != 0) {
    LogW(kHandlerTag, "recorder initialize ret %d", recorder);
    return fail(recorder);
  }
  // The recognizer works only in work mode 1.
  keys_.WriteKey("cei_param_work_mode", "1", kKeyBytes);
  // The cloud request announces the configured format: the encoder follows it.
  const std::string format = GetKivConfig().GetSrFormat();
  // With another format the key is not written and the local engine keeps the encoder type it has.
  if (format == "opus" || format == "opu" || format == "pcm") {
    keys_.WriteKey("sr_param_encoder_type_str", format, kKeyBytes);
  }
  NotifyOnAsrInit(true);
  return 0;
}

// Writes the keys for this dialog first, then starts the local engine, the recorder and the audio
// process in that order, so that recorded audio finds the engine started. The first step that
// fails gives its code and the later ones are not tried.
int32_t AsrCommandHandlers::HandleStart() {
  switches_.asr_start.store(true);
  switches_.hint_duration.store(0);
  record_.EndSession();
  AsrCeiIf& cei = AsrCeiIf::GetInstance();
  const DialogConfig dialog = settings_.GetDialogConfig();
  // With cloud VAD the start has just given the local engine its longer
  // front time-out (the cloud decides when speech ends): it is kept.
  if (!switches_.cloud_vad.load()) {
    keys_.WriteKey("vad_param_front_timeout_interval", IntToString(switches_.vad_front_timeout.load()), kKeyBytes);
  }
  if (dialog.IsEnableAwakeTail() && switches_.vad_mode.load() == kVadModeAuto) {
    // Example: a back time-out of 800 ms gives 800 + 1500 = 2300, and both keys get "2300". The
    // stored vad_back_timeout stays at 800, so the extra does not add up from one start to the
    // next.
    const std::string tail = IntToString(switches_.vad_back_timeout.load() + kAwakeTailExtraMs);
    keys_.WriteKey("vad_param_tail_timeout_interval", tail, kKeyBytes);
    keys_.WriteKey("vad_param_awake_tail_lookahead_time", tail, kKeyBytes);
  }
  LogD(kHandlerTag, "GetWuwSuspThres %d", dialog.GetWuwSuspThres());
  // Zero or a negative threshold means none was configured for the dialog, and the local engine
  // keeps its own.
  if (dialog.GetWuwSuspThres() > 0) cei.SetKeywordSuspThres(dialog.GetWuwSuspThres());
  keys_.WriteUploadKeys(dialog, Config());
  const int32_t started = cei.Start(switches_.grammar_tag, switches_.enable_local_sr.load());
  if (started != 0) {
    LogE(kHandlerTag, "cei start fail %d", started);
    switches_.asr_start.store(false);
    return started;
  }
  const int32_t recording = Recorder().Start();
  if (recording != 0) {
    LogE(kHandlerTag, "recorder start fail %d", recording);
    return recording;
  }
  return control_.StartAudioProcess();
}

// The mode is only logged here. What is written is the fixed work mode, and the result of that
// write is the command's result.
int32_t AsrCommandHandlers::HandleSetVad(int32_t mode) {
  LogI(kHandlerTag, "set vad mode %d, work mode 1", mode);
  // Work mode 1 is the only one that feeds the recognizer, whatever the
  // voice-activity mode.
  const int32_t rc = keys_.WriteKey("cei_param_work_mode", "1", kKeyBytes);
  if (rc != 0) LogW(kHandlerTag, "set work mode ret %d", rc);
  return rc;
}

// Writes the back time-out (back not 0) or the front one. A refused write is logged and still
// returns 0, so a caller that needs the value in force has to ask for read_back, which stores it
// in the switches; without read_back the switches are not changed.
int32_t AsrCommandHandlers::HandleSetVadTimeout(int32_t back, int32_t ms, bool read_back) {
  int32_t rc = 0;
  if (back != 0) {
    LogI(kHandlerTag, "set vad back timeout with %d", ms);
    rc = keys_.WriteKey("vad_param_tail_timeout_interval", IntToString(ms), kKeyBytes);
    // The look-ahead follows the tail time-out, as in HandleStart. This also replaces the longer
    // awake tail that a start may have written.
    keys_.WriteKey("vad_param_awake_tail_lookahead_time", IntToString(ms), kKeyBytes);
  } else {
    LogI(kHandlerTag, "set vad front timeout with %d", ms);
    rc = keys_.WriteKey("vad_param_front_timeout_interval", IntToString(ms), kKeyBytes);
  }
  if (rc != 0) LogW(kHandlerTag, "vad timeout write refused %d, the engine keeps its value", rc);
  if (read_back) {
    // Example: 900 is asked for and the engine reports 800, so 800 is stored. If it reports 0, or
    // no number at all, 900 is stored.
    int32_t value = ms;
    // A read-back that gives no number keeps the value written.
    if (!keys_.ReadIntKey(back != 0 ? "vad_param_tail_timeout_interval" : "vad_param_front_timeout_interval", &value) ||
        value <= 0) {
      value = ms;
    }
    (back != 0 ? switches_.vad_back_timeout : switches_.vad_front_timeout).store(value);
  }
  return 0;
}

// Refreshes one stored time-out from the local engine. A missing, zero or negative value leaves
// the stored one as it is, since there is no requested value to fall back on.
void AsrCommandHandlers::ReadVadTimeout(int32_t back) {
  int32_t value = 0;
  if (keys_.ReadIntKey(back != 0 ? "vad_param_tail_timeout_interval" : "vad_param_front_timeout_interval", &value) &&
      value > 0) {
    (back != 0 ? switches_.vad_back_timeout : switches_.vad_front_timeout).store(value);
  }
}

// Returns 0 in every case, also for a name it does not know or a key the local engine refuses.
int32_t AsrCommandHandlers::HandleSetParameter(const std::string& name, const std::string& value) {
  struct Pair {
    const char* name;
    const char* kws_key;
    const char* sr_key;
  };
  // One public name sets two keys, so the wake-word encoder and the recognition encoder get the
  // same value.
  static const Pair kPairs[] = {
      {"ParamOpusCmplx", "cei_param_kws_encoder_complexity", "cei_param_sr_encoder_complexity"},
      {"ParamOpusPeriod", "cei_param_kws_callback_period_ms", "cei_param_sr_callback_period_ms"},
      {"ParamOpusBitrate", "cei_param_kws_encoder_bitrate", "cei_param_sr_encoder_bitrate"},
  };
  for (const Pair& pair : kPairs) {
    if (name == pair.name) {
      keys_.WriteKey(pair.kws_key, value, kPathBytes);
      keys_.WriteKey(pair.sr_key, value, kPathBytes);
      return 0;
    }
  }
  if (name == "speech_customization_id") {
    settings_.SetSpeechCustomizationId(value);
  } else if (name == "appkey" || name == "token") {
    // An empty appkey or token does not overwrite the stored one, but the cloud configuration is
    // still updated below. That update comes after the edit so that it carries the new credential.
    if (!value.empty()) {
      settings_.EditKivConfig([&name, &value](KivConfig& kiv) {
        if (name == "appkey") {
          kiv.SetKey(value.c_str());
        } else {
          kiv.SetToken(value.c_str());
        }
      });
    }
    UpdateCloudConfig();
  }
  return 0;
}

// --- grammar -----------------------------------------------------------------

bool AsrCommandHandlers::StartGrammarThread() {
  // Claimed here, so two engines initialised together compile once.
  if (g_grammar_compiled.exchange(true)) return true;
  // Assigning to a std::thread that is still joinable would end the process, so an earlier thread
  // is joined first. An engine that finds the claim taken returns true above without a thread of
  // its own, and the compilation may still be running for the other engine.
  if (grammar_thread_.joinable()) grammar_thread_.join();
  try {
    grammar_thread_ = std::thread(&AsrCommandHandlers::CompileGrammarThread, &switches_);
  } catch (const std::exception& e) {
    LogE(kHandlerTag, "grammar thread not started: %s", e.what());
    // The claim is given back because nothing was compiled, so a later initialisation can try
    // again. HandleInit turns the false into kOrvErrThreadCreate.
    g_grammar_compiled.store(false);
    return false;
  }
  return true;
}

// Runs on the grammar thread, outside the command lock, and reads the switches through the
// pointer, so they must outlive the thread; the joins in HandleDestroy and the destructor see to
// that. Language 3 selects the Cantonese files and any other value the Mandarin ones. Example:
// workspace "/data/orv" with language 3 gives "/data/orv/cantonese//grammar/ASRGrammar.jsgf",
// where the doubled slash counts as one.
void AsrCommandHandlers::CompileGrammarThread(const AsrSwitches* switches) {
  const std::string directory =
      switches->workspace + (switches->language == 3 ? "/cantonese/" : "/mandarin/") + "/grammar/";
  const std::string jsgf = directory + "ASRGrammar.jsgf";
  const std::string vocab = directory + "DefaultASRModel.vocab";
  LogE(kHandlerTag, "start compile grammar jsgf_path %s vocab_path %s", jsgf.c_str(), vocab.c_str());
  std::string grammar;
  std::string vocabulary;
  ReadTextFile(jsgf, &grammar);
  ReadTextFile(vocab, &vocabulary);
  const int32_t rc = AsrCeiIf::GetInstance().CompileGrammar(switches->grammar_tag, grammar, vocabulary, false, false,
                                                            switches->language);
  // The outcome is only logged. A failed compilation does not fail the initialisation, which does
  // not wait for it, and the process-wide claim stays taken.
  if (rc == 0) {
    LogE(kHandlerTag, "compile grammar success jsgf_path %s vocab_path %s", jsgf.c_str(), vocab.c_str());
  } else {
    LogE(kHandlerTag, "compile grammar failed jsgf_path %s vocab_path %s", jsgf.c_str(), vocab.c_str());
  }
}

}  // namespace orv
