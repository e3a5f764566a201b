// The speech engine's sessions: Prepare, Start, Stop and Cancel of a voice
// dialog, the text dialogs, and what the cloud-wrapper selection reads of the
// engine.
//
// Start holds the state lock only for its check, its fills and the fire; its
// command waits and, in vad mode 0, the cloud request's start run after it
// has released the lock (a cloud failure reported on the starting thread
// takes that lock). Voice data that the local engine delivers while that
// start runs waits, in order, and goes to the request once it has started.
//
// Each Start opens a voice session with a number of its own; a cancel, a
// stop that ends the session and a reported cloud failure move the number
// on. What of a start comes after its session has ended (its START command,
// the arbitration session, the vad-mode-0 cloud request) is not done; the
// start answers 0 only when the end was its own request's reported failure.
#include <json/value.h>

#include <atomic>
#include <sstream>
#include <utility>

#include "core/json_writer.h"
#include "core/log.h"
#include "core/orv_codes.h"
#include "core/orv_config.h"
#include "core/secrets.h"
#include "core/thread_safety.h"
#include "core/time_utils.h"
#include "engine/asr_engine.h"
#include "engine/asr_engine_states.h"
#include "engine/dialog_event_callback_if.h"
#include "tts/ttssdk_itf.h"

namespace orv {
namespace {

constexpr const char* kTag = "AsrEngine";
constexpr const char* kStateTag = "AsrEngineState";
constexpr int32_t kCloudVadFrontTimeoutMs = 10000;
// Only to tell a START that was not answered in time from its own codes.
constexpr int32_t kStartWaitTimedOut = -240080;

std::atomic<StartAnsweredHook> g_start_answered_hook{nullptr};

// States in which the session finishes on its own, waiting for the cloud:
// a stop there has nothing left to stop. Speech output (Tts) is not one of
// them: a stop there is refused, and the dialog layer cancels the answer.
bool IsFinishingState(int32_t state) {
  return state == kAsrStateLocalVadEnd || state == kAsrStateRemoteVadEnd || state == kAsrStateUpdateContext ||
         state == kAsrStateDialog;
}

}  // namespace

// --- helpers -----------------------------------------------------------------

void SendTraceException(Tracer& tracer, DialogEventCallbackIf* event_callback) {
  const std::string trace = tracer.ToJson();
  tracer.Reset();
  if (event_callback != nullptr) event_callback->SendException(trace);
}

// --- Prepare, Start, Stop, Cancel --------------------------------------------

int32_t AsrEngine::Prepare() {
  LogI(kTag, "prepare");
  {
    orv::MutexLock state(record_.StateMutex());
    if (!CanFireOrLog(record_.Machine(), "Prepare", kTag)) return kOrvErrIllegalState;
  }
  // The last dialog's release (RELEASE_TASK) may still wait on "asr_thread"
  // for the service's answer to its stop: its results are in, and the new
  // dialog does not wait for it (nor do the commands its start posts).
  cloud_->EndAssistantStop();
  orv::MutexLock lock(commands_.CommandMutex());
  wake_words_.ResetInfo();
  switches_.wwv_accepted.store(false);
  switches_.wwv_double_check.store(false);
  orv::MutexLock state(record_.StateMutex());
  record_.ClearResultLocked();
  return 0;
}

int32_t AsrEngine::Start(const DialogConfig& config, const char* context_text) {
  // Read before any lock: the synthesis side takes its own.
  const char* font = ttssdk_get_param("font_name");
  const std::string font_name = font != nullptr ? font : "unkown";
  const std::string uuid = config.GetUuid();
  bool config_changed = false;
  int32_t vad_mode = 0;
  int32_t session = 0;
  {
    orv::MutexLock state(record_.StateMutex());
    if (!CanFireOrLog(record_.Machine(), "Start", kTag)) return kOrvErrIllegalState;
    commands_.RemoveSessionTimeouts();
    settings_.EditContext([&](Context& context) {
      context.wakeup_word.clear();
      context.wakeup_decision.clear();
      context.tts_interrupted.clear();
      if (context_text == nullptr) {
        LogW(kTag, "context is null on start");
      } else if (!context.UpdateContext(context_text)) {
        LogW(kTag, "update context failed on start");
      }
      context.tts_package_name = font_name;
    });
    const int32_t type = Config().GetServiceType();
    if (type != -1) switches_.service_type.store(type);
    LogI(kTag, "service_type is %d", switches_.service_type.load());
    config_changed = ApplyKivConfigByKey(config);
    const int32_t mode = switches_.service_mode.load();
    const KivConfig kiv = settings_.StartVoiceDialog(config, mode == kModeFullMix || mode == kModeFullCloud);
    const bool enable_dialog = config.IsEnableDialog() || Config().IsEnableDialog();
    switches_.enable_dialog.store(enable_dialog);
    switches_.do_si_out.store(config.IsDoSiOut());
    switches_.gender_detect.store(config.IsEnableGenderDetection());
    KeywordDialogValues values;
    values.enable_dialog = enable_dialog;
    values.service_mode = switches_.service_mode.load();
    values.service_type = switches_.service_type.load();
    values.vad_mode = switches_.vad_mode.load();
    wake_words_.FillForDialog(config, kiv, values);
    tracer_.Reset();
    tracer_.SetTaskId(config.GetTaskId());
    tracer_.SetDialogId(config.GetUuid());
    tracer_.AddEvent(Tracer::kDialogStart, nullptr, nullptr);
    // The local engine's last turn is over: a voice start or keyword of it
    // that comes before this session's START has begun the next turn would
    // be taken for this session's (and start a cloud request that no voice
    // end of this session's turn would end).
    AsrCeiIf::GetInstance().EndTurn();
    record_.FireLocked("Start");
    session = record_.StartVoiceSessionLocked();
    vad_mode = switches_.vad_mode.load();
  }
  if (vad_mode == kVadModeAuto) {
    // The local engine's first data may come before the request has
    // started: it waits (it holds the stream's headers). Set outside
    // the state lock: the local engine starts only with the START command
    // below.
    start_buffer_.Begin();
  }
  // As in Prepare: a release still waiting for the service does not hold up
  // this start's commands.
  cloud_->EndAssistantStop();
  if (config_changed) {
    LogI(kTag, "update kiv config as key changed.");
    UpdateCloudConfig();
  }
  auto abandon_start = [this] { start_buffer_.Abandon(); };
  if (switches_.cloud_vad.load()) {
    EasyMessage command;
    command.what = MSG_ASR_CMD_SET_VAD_TIMEOUT;
    command.param1 = 0;
    command.param2 = kCloudVadFrontTimeoutMs;
    command.param3 = 0;
    const int32_t rc = PostCommand(command, waits_.command_ms, kOrvErrSyncTimeout);
    if (rc == kOrvErrSyncTimeout) {
      LogW(kTag, "set front vad sil timeout failed");
      abandon_start();
      return kOrvErrSyncTimeout;
    }
    if (rc != 0) {
      LogW(kTag, "handle MSG_ASR_CMD_SET_VAD_TIMEOUT error %d", rc);
      abandon_start();
      return rc;
    }
  }
  EasyMessage start;
  start.what = MSG_ASR_CMD_START;
  start.param1 = session;
  const int32_t rc = PostCommand(start, waits_.start_ms, kStartWaitTimedOut);
  if (rc == kStartWaitTimedOut) {
    LogW(kTag, "wait MSG_ASR_CMD_START timeout");
  } else if (rc != 0) {
    LogW(kTag, "handle MSG_ASR_CMD_START error %d", rc);
    abandon_start();
    return rc;
  }
  if (StartAnsweredHook hook = g_start_answered_hook.load()) hook(*this);
  {
    // A cancel or stop that came while the commands waited wins: the
    // session it ended gets no arbitration session and no cloud request.
    orv::MutexLock state(record_.StateMutex());
    if (record_.VoiceSession() != session) {
      LogW(kTag, "start of voice session %d overtaken by its end", session);
      abandon_start();
      // An end that the failure of the session's own request brought (its
      // voice start came while START ran) is another matter: the dialog has
      // started and ends with that failure's report, which may have reached
      // it already; refused, the dialog layer would cancel it and drop the
      // report. Such a failure moved the number on from this very session.
      return record_.FailedSession() == session + 1 ? 0 : kOrvErrIllegalState;
    }
    if (vad_mode == kVadModeAuto) record_.SetCloudSessionLocked(session);
  }
  arbitration_.SetSessionId(uuid);
  arbitration_.NewSession();
  switches_.voice_end_time.store(0.0);
  if (vad_mode == kVadModeAuto) {
    cloud_->Start();
    bool ended = false;
    {
      orv::MutexLock state(record_.StateMutex());
      ended = record_.VoiceSession() != session && record_.CloudSession() == session;
    }
    if (ended) {
      // The session ended while its request started (a cancel, or the
      // request's own failure): the request does not outlive it.
      LogW(kTag, "voice session %d ended while its cloud request started", session);
      abandon_start();
      cloud_->Cancel();
      // A cancelled start has not started; a failure the request reported
      // has ended the dialog with its own event.
      return record_.CancelledSession() == session ? kOrvErrIllegalState : 0;
    }
    FlushPendingVoice();
  }
  return 0;
}

void SetStartAnsweredHook(StartAnsweredHook hook) { g_start_answered_hook.store(hook); }

void AsrEngine::FlushPendingVoice() {
  if (!start_buffer_.Flush(*cloud_)) return;
  if (cloud_->IsRunning()) {
    cloud_->End(GetContext());
  } else {
    LogW(kTag, "voice end with session not ready");
  }
}

int32_t AsrEngine::Stop() {
  int32_t before = 0;
  bool in_asr = false;
  {
    orv::MutexLock state(record_.StateMutex());
    before = record_.Machine().GetState();
    if (IsFinishingState(before)) {
      // The voice has ended: the session goes on to its final result, which
      // the caller's stop waits for.
      LogI(kTag, "stop in state %d: the session is already finishing", before);
      record_.MarkStoppedLocked();
      return 0;
    }
    if (before == kAsrStateIdle && record_.FailedSession() == record_.VoiceSession()) {
      // A failure ended the session and its report is on the way to the
      // dialog: that report is what the caller's stop waits for.
      LogI(kTag, "stop after the session's failure: its report ends the dialog");
      return 0;
    }
    if (before == kAsrStateIdle && record_.SelfEndedSession() == record_.VoiceSession()) {
      // The session has just ended by itself and its last report is on the
      // way to the dialog: refused, the dialog would be cancelled and that
      // report, its end, dropped.
      LogI(kTag, "stop after the session's own end: its report ends the dialog");
      return 0;
    }
    if (!CanFireOrLog(record_.Machine(), "Stop", kTag)) return kOrvErrStopRefused;
    record_.FireLocked("Stop");
    record_.MarkStoppedLocked();
    in_asr = record_.Machine().GetState() == kAsrStateAsr;
    // From Asr the session goes on to its results; elsewhere it has ended.
    if (!in_asr) record_.EndVoiceSessionLocked();
    commands_.RemoveSessionTimeouts();
  }
  EasyMessage stop;
  stop.what = MSG_ASR_CMD_STOP;
  stop.param1 = before;
  int32_t result = PostCommand(stop, waits_.command_ms, kAsrErrStopTimeout);
  if (result == kAsrErrStopTimeout) {
    LogW(kTag, "wait MSG_ASR_CMD_STOP timeout");
  } else {
    LogI(kTag, "stop done");
    result = in_asr ? 0 : kOrvErrStopRefused;
  }
  // A session stopped in Asr goes on to its final results; the local
  // engine's final comes only after this stop, and ending the arbitration's
  // wait here would throw the cloud's result away.
  if (!in_asr || result == kAsrErrStopTimeout) arbitration_.Stop();
  return result;
}

int32_t AsrEngine::Cancel() {
  int32_t before = 0;
  {
    orv::MutexLock state(record_.StateMutex());
    before = record_.Machine().GetState();
    record_.FireLocked("Cancel");
    LogI(kStateTag, "STATE SET IDLE[Cancel]");
    record_.MarkCancelledLocked();
    record_.EndVoiceSessionLocked();
    commands_.RemoveSessionTimeouts();
  }
  switches_.wuw_hint_issued.store(false);
  // A release waiting for the service's answer on "asr_thread" would hold
  // up the cancel command: it ends now.
  cloud_->EndAssistantStop();
  {
    orv::MutexLock cancel(cancel_mutex_);
    EasyMessage command;
    command.what = MSG_ASR_CMD_CANCEL;
    command.param1 = before;
    command.param2 = switches_.cloud_vad.load() ? 1 : 0;
    LogV(kTag, "cancel begin");
    if (PostCommand(command, waits_.command_ms, kOrvErrSyncTimeout) == kOrvErrSyncTimeout) {
      LogW(kTag, "wait MSG_ASR_CMD_CANCEL timeout");
    }
    LogV(kTag, "cancel done");
  }
  // A keyword report that is filling the keyword record has finished.
  wake_words_.SyncInfo();
  return 0;
}

// --- text dialogs ------------------------------------------------------------

int32_t AsrEngine::StartTextDialog(const DialogConfig& config, const char* query, const char* context_text,
                                   uint32_t text_dialog) {
  return text_dialogs_.Start(*cloud_, settings_, config, query, context_text, text_dialog);
}

int32_t AsrEngine::StopTextDialog() { return text_dialogs_.Stop(*cloud_); }

// --- the arbitrated results ---------------------------------------------------

void AsrEngine::OnArbitrationAsrResult(std::string& result, bool is_partial, bool is_local) {
  LogI(kTag, "OnArbitrationAsrResult: %s, %s", is_partial ? "partial" : "final", is_local ? "local" : "cloud");
  cloud_events_.NotifyOnAsrResult(result, is_partial, is_local);
}

void AsrEngine::OnArbitrationDialogResult(std::string& result, bool is_local) {
  LogI(kTag, "OnArbitrationDialogResult: %s", is_local ? "local" : "cloud");
  cloud_events_.NotifyOnDialogResult(result, is_local);
}

// --- what the cloud-wrapper selection reads -----------------------------------


KivDialogParams AsrEngine::CopyDialogParams() {
  return wake_words_.DialogParams(settings_.GetSpeechCustomizationId());
}

void AsrEngine::SetDialogUserData(const std::string& user_data) {
  wake_words_.EditInfo([&user_data](KwsInfo& info) { info.user_data = user_data; });
}

bool AsrEngine::RequestUpdateDialog(std::string* user_data) {
  if (owner_ == nullptr || user_data == nullptr) return false;
  return owner_->RequestUpdateDialog(*user_data);
}

void AsrEngine::AddTraceEvent(int event) { tracer_.AddEvent(event, nullptr, nullptr); }

}  // namespace orv
