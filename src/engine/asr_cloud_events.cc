// The cloud's reports (see asr_cloud_events.h).
#include "engine/asr_cloud_events.h"

#include <json/value.h>

#include "cloud/kiv_wrapper_codes.h"
#include "core/json_writer.h"
#include "core/log.h"
#include "core/orv_codes.h"
#include "core/orv_config.h"
#include "core/secrets.h"
#include "core/shipped_text.h"
#include "core/text_utils.h"
#include "core/thread_safety.h"
#include "core/time_utils.h"
#include "engine/asr_engine_states.h"
#include "engine/asr_engine_texts.h"
#include "engine/dialog_event_callback_if.h"

namespace orv {
namespace {

// Turns what the cloud services report into steps of the speech session: timers, state events,
// commands for "asr_thread" and notices to the dialog. Reports arrive through the plain functions
// that CloudRecords hands out with this object as their user data, or through the VAOn methods,
// and both routes share the NotifyOn methods. Recognition and dialog results from the cloud first
// go to arbitration_; NotifyOnAsrResult and NotifyOnDialogResult carry out the step for a result,
// cloud or local. State events are fired under record_'s state mutex. A request is stopped by a
// posted command, because the stop can wait for the very thread that brought the report.
constexpr const char* kTag = "AsrEngine";
constexpr const char* kStateTag = "AsrEngineState";
// These numbers tell NotifyOnRemoteSessionStart which service opened the session. Only kSourceWwv
// is routed differently there; the other three differ just in the logged stage.
constexpr int32_t kSourceWwv = 0;
constexpr int32_t kSourceAsr = 1;
constexpr int32_t kSourceVa = 2;
constexpr int32_t kSourceSt = 3;
// The assistant's failure and a closed channel (the assistant passes no code).
constexpr int32_t kErrTaskFailed = kNoFailureEvent;
constexpr int32_t kErrChannelClosed = kChannelClosed;

// Recovers the object from the untyped pointer that CloudRecords stored. The cast is only valid
// because `this` was stored there as an AsrCloudEvents*; storing a pointer to a base class instead
// could shift the address. A null pointer is logged and returned as null, so each caller has to
// test the result before using it.
AsrCloudEvents* EngineOf(void* user_data, bool error_level, const char* text) {
  if (user_data == nullptr) {
    if (error_level) {
      LogE(kTag, "%s", text);
    } else {
      LogW(kTag, "%s", text);
    }
  }
  return static_cast<AsrCloudEvents*>(user_data);
}

AsrCloudEvents* Engine(void* user_data) { return EngineOf(user_data, false, "user data is null"); }

// --- the recognizer's record -----------------------------------------------------

void AsrOnStarted(const std::string& text, void* user_data) {
  AsrCloudEvents* engine = Engine(user_data);
  if (engine == nullptr) return;
  // The level is tested first so that the loggable copy of the text is not built when the line
  // would not be written. The same guard stands before the other log lines that carry the peer's
  // text.
  if (IsLogWritten(kLogLevelInfo)) LogI(kTag, "asr on session started:%s", orv::LoggablePeerText(text).c_str());
  engine->NotifyOnRemoteSessionStart(text, kSourceAsr);
}

void AsrOnResult(int is_partial, const std::string& text, void* user_data) {
  AsrCloudEvents* engine = Engine(user_data);
  if (engine != nullptr) engine->NotifyOnRemoteRecognitionResult(text, is_partial != 0);
}

void AsrOnFailed(int32_t code, const std::string& text, void* user_data) {
  AsrCloudEvents* engine = Engine(user_data);
  if (engine == nullptr) return;
  if (IsLogWritten(kLogLevelError)) {
    // The log gets the text as ShippedFailureText renders it, while the engine below receives the
    // text unchanged.
    LogE(kTag, "operation failed with = %s[%d]", orv::ShippedFailureText(text).c_str(), code);
  }
  engine->NotifyOnRemoteErr(code, text, kSourceAsr);
}

// A closed channel is handled as a failure with a fixed code. When the session has already ended,
// the state check in NotifyOnRemoteErr finds it idle and drops the report, so a close that follows
// a normal end does not reach the dialog as an error.
void AsrOnClosed(const std::string& text, void* user_data) {
  AsrCloudEvents* engine = Engine(user_data);
  if (engine != nullptr) engine->NotifyOnRemoteErr(kErrChannelClosed, text, kSourceAsr);
}

// --- the wake-word verifier's record ------------------------------------------------

void WwvOnStarted(const std::string& text, void* user_data) {
  AsrCloudEvents* engine = Engine(user_data);
  if (engine == nullptr) return;
  if (IsLogWritten(kLogLevelInfo)) LogI(kTag, "wwv on session started:%s", orv::LoggablePeerText(text).c_str());
  engine->NotifyOnRemoteSessionStart(text, kSourceWwv);
}

void WwvOnCompleted(bool accepted, void* user_data) {
  AsrCloudEvents* engine = EngineOf(user_data, true, "user data is nullptr");
  if (engine == nullptr) return;
  LogI(kTag, "wwv wwv result accept = %d", accepted ? 1 : 0);
  engine->NotifyOnWwvResult(accepted);
}

void WwvOnFailed(int32_t code, const std::string& text, void* user_data) {
  AsrCloudEvents* engine = EngineOf(user_data, true, "user data is nullptr");
  if (engine == nullptr) return;
  if (IsLogWritten(kLogLevelInfo)) {
    LogI(kTag, "wwv operation failed [%s][%d]", orv::LoggablePeerText(text).c_str(), code);
  }
  // A verification that fails counts as accepted, the same choice
  // VAOnWakeWordVerificationCompleted makes for an unreadable answer: trouble in the cloud does
  // not reject a keyword that was spotted.
  engine->NotifyOnWwvResult(true);
}

void WwvOnClosed(const std::string& text, void* user_data) {
  AsrCloudEvents* engine = Engine(user_data);
  if (engine != nullptr) engine->NotifyOnRemoteErr(kErrChannelClosed, text, 2);
}

// --- the transcriber's record ---------------------------------------------------------

void StOnStarted(const std::string& text, void* user_data) {
  AsrCloudEvents* engine = Engine(user_data);
  if (engine == nullptr) return;
  if (IsLogWritten(kLogLevelInfo)) LogI(kTag, "st on session started:%s", orv::LoggablePeerText(text).c_str());
  engine->NotifyOnRemoteSessionStart(text, kSourceSt);
}

void StOnSentenceBegin(const std::string& text, void* user_data) {
  AsrCloudEvents* engine = Engine(user_data);
  if (engine == nullptr) return;
  if (IsLogWritten(kLogLevelInfo)) LogI(kTag, "StOnSentenceStarted:%s", orv::LoggablePeerText(text).c_str());
  engine->NotifyOnSentenceStarted(text);
}

void StOnSentenceEnd(const std::string& text, void* user_data) {
  AsrCloudEvents* engine = Engine(user_data);
  if (engine == nullptr) return;
  if (IsLogWritten(kLogLevelInfo)) LogI(kTag, "StOnSentenceEned:%s", orv::LoggablePeerText(text).c_str());
  engine->NotifyOnSentenceEnded(text);
}

// Partial texts join the common recognition path and pass through arbitration. The final one does
// not: it completes the transcription directly by firing TransComplete, so it starts neither a
// dialog step nor the update-context wait.
void StOnResult(int is_partial, const std::string& text, void* user_data) {
  AsrCloudEvents* engine = Engine(user_data);
  if (engine == nullptr) return;
  if (is_partial != 0) {
    engine->NotifyOnRemoteRecognitionResult(text, true);
  } else {
    engine->NotifyOnTranscriberCompleted(text);
  }
}

void StOnSentenceSemantics(const std::string& text, void* user_data) {
  AsrCloudEvents* engine = Engine(user_data);
  if (engine == nullptr) return;
  if (IsLogWritten(kLogLevelInfo)) LogI(kTag, "StOnSentenceSemantics:%s", orv::LoggablePeerText(text).c_str());
  engine->NotifyOnSentenceSemantics(text);
}

void StOnFailed(int32_t code, const std::string& text, void* user_data) {
  AsrCloudEvents* engine = Engine(user_data);
  if (engine != nullptr) engine->NotifyOnRemoteErr(code, text, kSourceSt);
}

void StOnClosed(const std::string& text, void* user_data) {
  AsrCloudEvents* engine = Engine(user_data);
  if (engine == nullptr) return;
  if (IsLogWritten(kLogLevelInfo)) LogI(kTag, "StOnChannelClosed result %s", orv::LoggablePeerText(text).c_str());
  engine->NotifyOnRemoteErr(kErrChannelClosed, text, kSourceSt);
}

// --- the text dialogs' record ------------------------------------------------------

AsrCloudEvents* DaEngine(void* user_data) { return EngineOf(user_data, true, "user_data is empty"); }

void OnDADialogResult(const std::string& text, void* user_data) {
  AsrCloudEvents* engine = DaEngine(user_data);
  if (engine == nullptr) return;
  LogI(kTag, "OnDADialogResult");
  engine->NotifyOnDADialogResult(text);
}

void OnDAOperationFailed(int32_t code, const std::string& text, void* user_data) {
  AsrCloudEvents* engine = DaEngine(user_data);
  if (engine == nullptr) return;
  LogI(kTag, "OnDAOperationFailed");
  engine->NotifyOnDAError(code, text);
}

void OnDAOperationWarning(int32_t code, const std::string& text, void* user_data) {
  AsrCloudEvents* engine = DaEngine(user_data);
  if (engine == nullptr) return;
  LogI(kTag, "OnDAOperationWarnning");
  engine->NotifyOnDAWarning(code, text);
}

}  // namespace

AsrCloudEvents::AsrCloudEvents(const AsrEngineParts& parts) : AsrEnginePiece(parts) {}

// Fills one table of callbacks per service, each with this object as user data. The tables hold a
// raw pointer, so the object must outlive every use of the returned records, copies included.
KivCloudRecords AsrCloudEvents::CloudRecords() {
  KivCloudRecords records;
  records.asr.on_started = &AsrOnStarted;
  records.asr.on_result = &AsrOnResult;
  records.asr.on_failed = &AsrOnFailed;
  records.asr.on_closed = &AsrOnClosed;
  records.asr.user_data = this;
  records.wwv.on_started = &WwvOnStarted;
  records.wwv.on_completed = &WwvOnCompleted;
  records.wwv.on_failed = &WwvOnFailed;
  records.wwv.on_closed = &WwvOnClosed;
  records.wwv.user_data = this;
  records.st.on_started = &StOnStarted;
  records.st.on_sentence_begin = &StOnSentenceBegin;
  records.st.on_sentence_end = &StOnSentenceEnd;
  records.st.on_result = &StOnResult;
  records.st.on_sentence_semantics = &StOnSentenceSemantics;
  records.st.on_failed = &StOnFailed;
  records.st.on_closed = &StOnClosed;
  records.st.user_data = this;
  records.da.on_dialog_result = &OnDADialogResult;
  records.da.on_operation_failed = &OnDAOperationFailed;
  records.da.on_operation_warning = &OnDAOperationWarning;
  records.da.user_data = this;
  return records;
}

// --- the virtual assistant -----------------------------------------------------------

void AsrCloudEvents::VAOnTaskStart(const std::string& text) {
  LogI(kTag, "VAOnTaskStart");
  NotifyOnRemoteSessionStart(text, kSourceVa);
}

// A stopped task changes nothing here: the session is ended by results, failures or time-outs, not
// by this report.
void AsrCloudEvents::VAOnTaskStop(const std::string&) { LogI(kTag, "VAOnTaskStop"); }

// The assistant reports a failure without a code, so a fixed one is filled in; from there on the
// failure is treated like one of the recognizer or the transcriber.
void AsrCloudEvents::VAOnTaskFailed(const std::string& text) {
  LogI(kTag, "VAOnTaskFailed in ASREngine");
  NotifyOnRemoteErr(kErrTaskFailed, text, 0);
}

void AsrCloudEvents::VAOnChannelClosed(const std::string& text) {
  LogI(kTag, "VAOnChannelClosed");
  NotifyOnRemoteErr(kErrChannelClosed, text, 0);
}

void AsrCloudEvents::VAOnRecognitionResultChange(const std::string& text) {
  LogI(kTag, "VAOnRecognitionResultChange");
  NotifyOnRemoteRecognitionResult(text, true);
}

void AsrCloudEvents::VAOnRecognitionComplete(const std::string& text) {
  LogI(kTag, "VAOnRecognitionComplete");
  NotifyOnRemoteRecognitionResult(text, false);
}

void AsrCloudEvents::VAOnDialogResult(const std::string& text) {
  LogI(kTag, "VAOnDialogResult");
  NotifyOnRemoteDialogResult(text);
}

void AsrCloudEvents::VAOnWakeWordVerificationCompleted(const std::string& text) {
  LogI(kTag, "VAOnWakeWordVerificationCompleted");
  // A verification answer that cannot be read accepts the keyword.
  bool accepted = true;
  // The answer is read as payload.accepted, and only a real JSON boolean counts.
  // {"payload":{"accepted":false}} rejects the keyword, whereas {"payload":{"accepted":0}} is
  // logged as missing and leaves it accepted.
  Json::Value root;
  if (!ParseJson(text, JsonParseMode::kLenient, &root) || !root.isObject()) {
    LogE(kTag, "parse resp failed");
  } else {
    const Json::Value* payload = JsonMember(root, "payload");
    if (payload == nullptr || !payload->isObject()) {
      LogE(kTag, "payload is null");
    } else {
      const Json::Value* value = JsonMember(*payload, "accepted");
      if (value == nullptr || !value->isBool()) {
        LogE(kTag, "accepted is null");
      } else {
        accepted = value->asBool();
      }
    }
  }
  NotifyOnWwvResult(accepted);
}

// Attribute and voiceprint results go straight to the dialog. They are not checked against the
// session's state and do not move it, so they may also arrive after the session has ended.
void AsrCloudEvents::VAOnAttrComplete(const std::string& text) {
  if (IsLogWritten(kLogLevelInfo)) LogI(kTag, "VAOnAttrCompletei => %s", orv::LoggablePeerText(text).c_str());
  if (event_callback_ != nullptr) event_callback_->SendAttrResult(text);
}

void AsrCloudEvents::VAOnVprCompleted(const std::string& text) {
  LogI(kTag, "VAOnVprCompleted");
  if (IsLogWritten(kLogLevelInfo)) {
    LogI(kTag, "occur voiceprint recognition result[%s]", orv::LoggablePeerText(text).c_str());
  }
  if (event_callback_ != nullptr) event_callback_->SendVprResult(text);
}

void AsrCloudEvents::VAOnTtsDataRecevied(const std::vector<uint8_t>& bytes) {
  LogI(kTag, "VAOnTtsDataRecevied with len %d", static_cast<int>(bytes.size()));
  NotifyOnTtsDataRecived(bytes);
}

void AsrCloudEvents::VAOnSynthesisCompleted(const std::string& text) {
  if (IsLogWritten(kLogLevelInfo)) LogI(kTag, "VAOnSynthesisCompleted with %s", orv::LoggablePeerText(text).c_str());
  // Stays empty when the text is not a JSON object or has no string at header.task_id. The
  // completion is still passed on then, since it is what ends the session and releases the
  // request.
  std::string task_id;
  Json::Value root;
  if (ParseJson(text, JsonParseMode::kLenient, &root) && root.isObject()) {
    const Json::Value* header = JsonMember(root, "header");
    const Json::Value* id = header != nullptr && header->isObject() ? JsonMember(*header, "task_id") : nullptr;
    if (id != nullptr && id->isString()) task_id = id->asString();
  }
  NotifyOnTtsCompleted(task_id);
}

// --- the engine's cloud operations --------------------------------------------------

void AsrCloudEvents::NotifyOnRemoteSessionStart(const std::string& text, int32_t source) {
  if (IsLogWritten(kLogLevelInfo)) {
    LogI(kTag, "remote session start[%s] stage=%d", orv::LoggablePeerText(text).c_str(), source);
  }
  // The cloud has answered, so the connection time-out must no longer fire. From here the
  // partial-result timer watches the session instead, but only when its delay reaches
  // kMinTimeoutDelayMs; a smaller value switches that watch off.
  commands_.RemoveConnectionTimeout();
  const int32_t partial_timeout = switches_.partial_asr_timeout.load();
  if (partial_timeout >= kMinTimeoutDelayMs) ArmTimeout(PARTIAL_ASR_TIMEOUT, partial_timeout);
  // The task id is put on the tracer before the start event is added, so that the event is
  // recorded with this request's id already in place.
  const std::string task_id = asr_texts::ReadTaskId(text);
  tracer_.SetTaskId(task_id.c_str());
  tracer_.AddEvent(Tracer::kRecognitionStart, nullptr, nullptr);
  // The verifier's session concerns only the choreographer, so the dialog is not told of it. A
  // start from any other source goes to the dialog as a session update.
  if (source == kSourceWwv) {
    if (choreographer_ != nullptr) {
      std::string copy = text;
      choreographer_->OnSessionStarted(copy);
    }
  } else if (event_callback_ != nullptr) {
    event_callback_->SendSessionUpdate(text);
  }
}

// Handles a failure from any source; the source argument is ignored. In kModeFullCloud and
// kModeAsrCloud it ends the session at once, posts the cancel and reports the error. In other
// modes the state stays as it is and the dialog gets only the trace through SendException.
void AsrCloudEvents::NotifyOnRemoteErr(int32_t code, const std::string& text, int32_t) {
  if (IsLogWritten(kLogLevelInfo)) LogI(kTag, "occur remote asr err=%s[%d]", orv::LoggablePeerText(text).c_str(), code);
  // Only the cloud-only modes tell the dialog; in the others the local
  // result may still win, and the session's time-outs stay armed to end it
  // when none comes.
  const int32_t mode = switches_.service_mode.load();
  const bool reported = mode == kModeFullCloud || mode == kModeAsrCloud;
  // Both values are filled under the lock and used after it. `before` keeps the state the failure
  // found, because the machine already stands at idle when the posted cancel is handled on
  // "asr_thread".
  int32_t before = kAsrStateIdle;
  int32_t ended = 0;
  {
    orv::MutexLock state(record_.StateMutex());
    const int32_t current = record_.Machine().GetState();
    // The early return also skips the trace and the dialog's notice, so an error in these two
    // states leaves just a log line. The test and the reset below share one hold of the lock: when
    // two failures of one session arrive together in a cloud-only mode, the first sets idle and
    // the second is rejected here.
    if (current == kAsrStateIdle || current == kAsrStateParallel) {
      LogE(kStateTag, "STATE REJECT, CURRENT STATE[%d] REJECT ", current);
      return;
    }
    // The failure of a request that an ended session started (its late
    // answer to the assistant's stop, or one that came before this
    // session started a request of its own) does not end this one.
    if (record_.AssistantStopping() || record_.CloudSession() != record_.VoiceSession()) {
      LogW(kStateTag, "remote err of an ended session's request, state %d, dropped", current);
      return;
    }
    if (reported) {
      // The dialog hears of the failure and ends; so does the session, as
      // after a cancel, so that the next start finds the engine idle.
      before = current;
      // Idle is set directly rather than by firing an event, so the failure ends the session from
      // whichever state passed the checks above. The session number is read after
      // EndVoiceSessionLocked, and that value travels with the cancel command.
      record_.SetStateLocked(kAsrStateIdle);
      LogI(kStateTag, "STATE SET IDLE[RemoteErr]");
      record_.EndVoiceSessionLocked();
      ended = record_.VoiceSession();
      record_.MarkFailedLocked();
      switches_.asr_start.store(false);
      commands_.RemoveSessionTimeouts();
    }
  }
  if (reported) {
    switches_.wuw_hint_issued.store(false);
    // The recorder, the local engine and the request stop on "asr_thread"
    // (the request's cancel waits for the thread this may run on); a start
    // that follows queues behind it.
    commands_.PostAsync(MSG_ASR_CMD_CANCEL, before, switches_.cloud_vad.load() ? 1 : 0, ended);
  }
  if (IsLogWritten(kLogLevelInfo)) {
    LogI(kTag, "NotifyOnRemoteErr err code %d result %s", code, orv::LoggablePeerText(text).c_str());
  }
  // The fail reason is set only while this trace is built and cleared right after, so that a later
  // trace of the same tracer does not carry an old failure.
  tracer_.SetNetworkFailReason(text.c_str());
  const std::string trace = tracer_.ToJson();
  tracer_.SetNetworkFailReason("");
  // The dialog is called after the state lock has been released. The error goes out before the
  // trace, and the session is marked not ready in between, whether or not the error was reported.
  if (reported && event_callback_ != nullptr) event_callback_->SendAsrError(code, text);
  arbitration_.SetSessionReady(false);
  if (IsLogWritten(kLogLevelInfo)) LogI(kTag, "NotifyOnRemoteErr tracer %s", LoggablePeerText(trace).c_str());
  if (event_callback_ != nullptr) event_callback_->SendException(trace);
}

// Prepares a cloud recognition result for arbitration. What follows a final result (the debug
// record, the release of the request when no dialog is enabled, the kAsrResult event) depends on
// the adjusted flag, not on the one the cloud sent.
void AsrCloudEvents::NotifyOnRemoteRecognitionResult(const std::string& text, bool is_partial) {
  if (IsLogWritten(kLogLevelInfo)) {
    LogI(kTag, "occur remote recognition result[%s], is partial=%d", orv::LoggablePeerText(text).c_str(),
         is_partial ? 1 : 0);
  }
  if (!is_partial) LogI(kTag, "remote asr latency: %fms", GetCurrentTimeMs() - switches_.voice_end_time.load());
  // In continual mode a sentence's final result does not end the session, so it is passed on as
  // partial while the session runs. This keeps the request from being released between two
  // sentences. Once the machine is idle a final result stays final.
  if (switches_.vad_mode.load() == kVadModeContinual && record_.Machine().GetState() != kAsrStateIdle) {
    is_partial = true;
  }
  if (!is_partial && debug_.Enabled()) debug_.WriteAsrResult(text);
  // No dialog result follows: the task is stopped.
  if (!is_partial && !switches_.enable_dialog.load()) commands_.PostAsync(RELEASE_TASK);
  if (!is_partial) {
    tracer_.AddEvent(Tracer::kAsrResult, nullptr, nullptr);
  } else if (switches_.service_type.load() != kServiceTypeTranscription) {
    tracer_.AddEvent(Tracer::kAsrPartialResult, text.c_str(), nullptr);
  }
  LogI(kTag, "[NotifyOnRemoteRecognitionResult] : Send Result to Dialog.");
  arbitration_.CacheAsrResult(text, is_partial, false);
}

// With do_si_out set the request is kept open after the dialog result, because the synthesized
// audio still has to arrive on it; NotifyOnTtsCompleted then releases it. Without it, nothing more
// is expected and the release is posted here.
void AsrCloudEvents::NotifyOnRemoteDialogResult(const std::string& text) {
  if (IsLogWritten(kLogLevelInfo)) LogI(kTag, "occur remote dialog result: %s", orv::LoggablePeerText(text).c_str());
  LogI(kTag, "remote dialog latency: %fms", GetCurrentTimeMs() - switches_.voice_end_time.load());
  // The request is released before its result is handed on: a next dialog,
  // started as soon as this result ends the dialog, queues its start behind
  // the release and opens a request of its own.
  if (!switches_.do_si_out.load()) commands_.PostAsync(RELEASE_TASK);
  arbitration_.CacheDialogResult(text, false);
}

// The verdict is stored before the choreographer is told, so whatever runs from that call already
// reads the new value. Without a choreographer the stored flag is the only effect.
void AsrCloudEvents::NotifyOnWwvResult(bool accepted) {
  LogI(kTag, "NotifyOnWwvResult");
  switches_.wwv_accepted.store(accepted);
  if (choreographer_ != nullptr) choreographer_->OnKwsCheckResult(accepted);
}

void AsrCloudEvents::NotifyOnTtsDataRecived(const std::vector<uint8_t>& bytes) {
  LogI(kTag, "NotifyOnTtsDataRecived");
  if (!switches_.do_si_out.load()) {
    LogE(kTag, "reject without si sout feature");
    return;
  }
  // This only asks whether audio is allowed in the present state and fires nothing, so any number
  // of chunks can follow one another. The state moves on when NotifyOnTtsCompleted fires
  // TtsCompleted.
  if (!CanFireOrLog(record_.Machine(), "TtsDataReceived", kTag)) return;
  if (event_callback_ != nullptr) event_callback_->SendTtsData(bytes.data(), bytes.size());
}

void AsrCloudEvents::NotifyOnTtsCompleted(const std::string& task_id) {
  LogI(kTag, "NotifyOnTtsCompleted");
  if (!switches_.do_si_out.load()) {
    LogE(kTag, "reject without si sout feature");
    return;
  }
  {
    // The event and the end of the session are settled under one hold of the lock. If the machine
    // refuses TtsCompleted, for example because the session was cancelled meanwhile, neither the
    // release nor the completion notice below is sent.
    orv::MutexLock state(record_.StateMutex());
    if (!record_.CheckAndFireLocked("TtsCompleted")) return;
    EndedByItselfLocked();
  }
  // This runs on the request's receive thread: the stop, which waits for
  // that thread, is done on "asr_thread", queued before the completion ends
  // the dialog (a next dialog's start queues behind it).
  LogI(kTag, "stop task");
  commands_.PostAsync(RELEASE_TASK);
  if (event_callback_ != nullptr) event_callback_->SendTtsComplete(task_id);
}

void AsrCloudEvents::NotifyOnAsrResult(const std::string& text, bool is_partial, bool is_local) {
  // Results are handled one after the other; the state lock is held for the
  // decisions and the posts, never across a wait.
  orv::MutexLock order(result_order_mutex_);
  // The switches are read once here, so one result is judged by one set of values even if a
  // setting changes while it is handled. The order mutex is already held and the state mutex is
  // taken after it; taking them the other way round elsewhere could deadlock.
  const bool update_context = Config().IsEnableUpdateContext();
  const int32_t mode = switches_.service_mode.load();
  const int32_t type = switches_.service_type.load();
  const bool cloud_vad = switches_.cloud_vad.load();
  const bool dialog_on = switches_.enable_dialog.load();
  const bool remote_voice_end = cloud_vad && update_context;
  bool partial = is_partial;
  {
    orv::MutexLock state(record_.StateMutex());
    const int32_t current = record_.Machine().GetState();
    // While a continual session runs, every result counts as partial, so none of the closing
    // events below is fired and the session stays open for the next sentence.
    if (switches_.vad_mode.load() == kVadModeContinual && current != kAsrStateIdle) partial = true;
    if (partial) {
      if (!CanFireOrLog(record_.Machine(), "RemotePartialResult", kTag)) return;
    } else {
      const char* check = remote_voice_end ? "RemoteVoiceEnd" : (mode <= kModeFullLocal && dialog_on ? "AsrEnd" : "DialogEnd");
      if (!record_.Machine().CanFire(check)) {
        LogI(kTag, "invalid method %s in state %d", "RemoteVoiceEnd", current);
        return;
      }
    }
    bool send = true;
    // With update-context on, a final result is stored in the record and not sent, unless the
    // machine is already in kAsrStateUpdateContext; a final result that arrives in that state is
    // sent on as usual.
    if (!partial && current != kAsrStateUpdateContext) {
      if (update_context) {
        record_.SetResultLocked(text);
        send = false;
      }
      if (current == kAsrStateAsr) {
        // The cloud ended the speech before the local engine did.
        tracer_.AddEvent(Tracer::kCloudVadEnd, nullptr, nullptr);
        switches_.asr_start.store(false);
        if (switches_.debug_sr) debug_.CloseSrDebugFile();
        commands_.PostAsync(MSG_ASR_CMD_CLOUD_VAD_END);
        if (update_context) {
          // Limits the wait for the context update while the final result is held back. A
          // configured time below kMinUpdateContextTimeoutMs is raised to it; a longer one is used
          // as it is.
          int32_t timeout = Config().GetUpdateContextTimeout();
          if (timeout < kMinUpdateContextTimeoutMs) timeout = kMinUpdateContextTimeoutMs;
          LogI(kTag, "set update context timeout to %d", timeout);
          ArmTimeout(MSG_EVENT_UPDATE_CONTEXT_TIMEOUT, timeout);
        }
        if (event_callback_ != nullptr) event_callback_->SendAsrEventVadEnd();
      }
    }
    // Each accepted result stops the partial-result timer and a partial one starts it again below,
    // so the timer measures the gap between results and not the length of the speech. In a
    // transcription it is not restarted, so the first accepted result ends that watch.
    commands_.Remove(PARTIAL_ASR_TIMEOUT);
    const bool awake_tail = settings_.IsAwakeTailEnabled();
    if (awake_tail && switches_.vad_mode.load() == kVadModeAuto) {
      LogI(kTag, "RestoreVadBackTimeout");
      commands_.PostAsync(MSG_ASR_CMD_SET_VAD_TIMEOUT, 1, switches_.cfg_vad_back_timeout.load(), 1);
    }
    if (partial) {
      if (type != kServiceTypeTranscription && switches_.partial_asr_timeout.load() >= kMinTimeoutDelayMs) {
        ArmTimeout(PARTIAL_ASR_TIMEOUT, switches_.partial_asr_timeout.load());
      }
    } else {
      commands_.Remove(ASR_TIMEOUT);
      // `current` is the state from before this result. With cloud_vad off the dialog timer is
      // armed in any state; with it on, only when the local engine had already ended the speech. A
      // final result that finds kAsrStateAsr with cloud_vad on therefore does not arm it here.
      // NotifyOnDialogResult removes the timer.
      if ((current == kAsrStateLocalVadEnd || !cloud_vad) && type != kServiceTypeAsr &&
          switches_.dialog_timeout.load() >= kMinTimeoutDelayMs) {
        ArmTimeout(DIALOG_TIMEOUT, switches_.dialog_timeout.load());
      }
    }
    const bool dialog_follows = mode <= kModeFullLocal && dialog_on && type != kServiceTypeAsr;
    // DialogEnd ends the session.
    if (!partial && !remote_voice_end && !dialog_follows) EndedByItselfLocked();
    // The result goes out before the closing event is fired and with the state lock still held, so
    // the receiver must not wait for anything that needs that lock. When the session ends by
    // itself, its time-out notice has already been sent.
    if (send && event_callback_ != nullptr) event_callback_->SendAsrEventRecognitionResult(text, partial, is_local);
    if (!partial) {
      // Exactly one closing event is fired for a final result. With cloud_vad and update-context
      // both on it is RemoteVoiceEnd, whatever the mode; with either off, AsrEnd if a dialog step
      // follows and DialogEnd if not.
      if (remote_voice_end) {
        record_.FireLocked("RemoteVoiceEnd");
      } else if (dialog_follows) {
        record_.FireLocked("AsrEnd");
      } else {
        record_.FireLocked("DialogEnd");
      }
    }
  }
  // Its notifications take the state lock themselves.
  transcriber_.OnResult(text, is_partial, is_local);
}

// Carries out the step for a dialog result. The dialog timer is removed even when the machine then
// refuses the result; a refused one is neither sent to the dialog nor traced.
void AsrCloudEvents::NotifyOnDialogResult(const std::string& text, bool is_local) {
  {
    orv::MutexLock state(record_.StateMutex());
    commands_.Remove(DIALOG_TIMEOUT);
    if (!record_.CheckAndFireLocked(switches_.do_si_out.load() ? "DialogResultSiSout" : "DialogResult")) return;
    // DialogResultSiSout can lead to a state other than idle, as synthesized audio is still to
    // come. The session is treated as ended only if the event really brought the machine to idle.
    if (record_.Machine().GetState() == kAsrStateIdle) EndedByItselfLocked();
  }
  if (event_callback_ != nullptr) event_callback_->SendDialogResult(text, is_local);
  tracer_.AddEvent(Tracer::kDialogResult, nullptr, nullptr);
  // The dialog event and the latency must be on the tracer before SendTraceException runs, or the
  // trace would go out without them.
  const int32_t latency = cloud_->GetMaxLatency();
  LogI(kTag, "AsrEngine::NotifyOnDialogResult max_latency %d", latency);
  tracer_.SetAckMaxTime(latency);
  SendTraceException();
}

// The caller must hold the state lock, as all four callers here do. The record decides, from the
// vad mode, whether this end has to be announced; if so, the dialog gets a vad time-out notice,
// otherwise nothing happens.
void AsrCloudEvents::EndedByItselfLocked() {
  if (!record_.EndedByItselfLocked(switches_.vad_mode.load())) return;
  LogI(kTag, "session ended without a wake word");
  if (event_callback_ != nullptr) event_callback_->SendAsrEventVadTimeout();
}

// Sentence starts, ends and semantics are passed on in the order they arrive, without a state
// check and without moving the machine. Only NotifyOnTranscriberCompleted ends a transcription.
void AsrCloudEvents::NotifyOnSentenceStarted(const std::string& text) {
  LogI(kTag, "NotifyOnSentenceStarted");
  if (event_callback_ != nullptr) event_callback_->SendSentenceStart(text);
}

void AsrCloudEvents::NotifyOnSentenceEnded(const std::string& text) {
  LogI(kTag, "NotifyOnSentenceEnded");
  if (event_callback_ != nullptr) event_callback_->SendSentenceEnd(text);
}

void AsrCloudEvents::NotifyOnSentenceSemantics(const std::string& text) {
  LogI(kTag, "NotifyOnSentenceSemantics");
  if (event_callback_ != nullptr) event_callback_->SendSentenceSemantics(text);
}

void AsrCloudEvents::NotifyOnTranscriberCompleted(const std::string& text) {
  LogI(kTag, "NotifyOnTranscriberCompleted");
  {
    // The check, the event and the end of the session share one hold of the lock, so no other
    // thread can move the machine between them. The dialog is told after the lock is released, and
    // not at all when TransComplete is refused.
    orv::MutexLock state(record_.StateMutex());
    if (!record_.Machine().CanFire("TransComplete")) {
      LogE(kTag, "invalid method %s in state %d", "TransComplete", record_.Machine().GetState());
      return;
    }
    record_.FireLocked("TransComplete");
    EndedByItselfLocked();
  }
  if (event_callback_ != nullptr) event_callback_->SendTranscriberComplete(text);
}

}  // namespace orv
