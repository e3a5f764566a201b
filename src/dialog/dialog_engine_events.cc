// The dialog engine's event handlers: each report of the speech engine,
// handled on "dialog_event_callback", is offered to the foreground dialog,
// stored in the result buffers and delivered to the application's listener.
#include "core/thread_safety.h"
#include "dialog/dialog_engine_impl.h"

#include <string>

#include "core/json_writer.h"
#include "core/log.h"
#include "core/secrets.h"
#include "core/shipped_text.h"
#include "dialog/dialog_events.h"

namespace orv {

namespace {

constexpr const char* kTag = "DialogEngineImpl";

// The recorder cache is emptied once it holds more than this many packages.
constexpr size_t kRecorderCachePackages = 20;

// The label (the `what` logged with a delivery) of the status reports; the
// other deliveries carry the number of the report they answer.
constexpr int32_t kWhatStatus = 23;

// The number SetParam gives a wake word of type "action"; HandleWwvResult compares a keyword's
// type with it.
constexpr int32_t kKeywordTypeAction = 1;

// The string "header"."task_id" of a result text; empty (with a log line)
// when there is none.
std::string TaskIdOf(const std::string& text) {
  // Each level is checked before it is entered, because jsoncpp fails on a keyed access to a value
  // that is neither an object nor null. An empty answer does not stop the callers: they still
  // offer the record, with an empty task id.
  Json::Value root;
  if (!ParseJson(text, JsonParseMode::kLenient, &root)) {
    // Asked first, so that the loggable copy of the text is built only when the line will be
    // written.
    if (IsLogWritten(kLogLevelError)) {
      LogE(kTag, "cannot parse result=%s", orv::LoggablePeerText(text, kLogLevelError).c_str());
    }
    return "";
  }
  if (!root.isObject() || !root.isMember("header")) {
    LogE(kTag, "session message not have header");
    return "";
  }
  const Json::Value& header = root["header"];
  if (!header.isObject() || !header.isMember("task_id") || !header["task_id"].isString()) {
    LogE(kTag, "header not have task_id");
    return "";
  }
  std::string task_id = header["task_id"].asString();
  LogD(kTag, "task_id=%s", task_id.c_str());
  return task_id;
}

// The "dialog_id" of a voice dialog's trace; empty when it has none.
std::string TraceDialogIdOf(const std::string& text) {
  // Stays silent on failure, because a trace without an id is still delivered: HandleException
  // then lets CallListener use the current dialog's uuid.
  Json::Value root;
  if (!ParseJson(text, JsonParseMode::kLenient, &root) || !root.isObject()) return "";
  const Json::Value* id = JsonMember(root, "dialog_id");
  return id != nullptr && id->isString() ? id->asString() : "";
}

// The recognised user of a voiceprint result, "unknown" when none.
std::string VprUserOf(const std::string& text) {
  Json::Value root;
  if (!ParseJson(text, JsonParseMode::kLenient, &root)) {
    if (IsLogWritten(kLogLevelError)) {
      LogE(kTag, "cannot parse result=%s", orv::LoggablePeerText(text, kLogLevelError).c_str());
    }
    return "unknown";
  }
  if (!root.isObject() || !root.isMember("payload") || !root["payload"].isObject()) {
    LogE(kTag, "session message not have payload");
    return "unknown";
  }
  const Json::Value& payload = root["payload"];
  // The name counts only when "known" is the boolean true. {"known":false,"userId":"u1"} gives
  // "unknown", and so does "known":"true" written as a string. A missing key reads as null and
  // fails its type check.
  if (payload["known"].isBool() && payload["known"].asBool() && payload["userId"].isString()) {
    return payload["userId"].asString();
  }
  return "unknown";
}

const char* GenderName(int32_t gender) {
  switch (gender) {
    case 0:
      return "female";
    case 1:
      return "male";
    default:
      return "unknown";
  }
}

}  // namespace
// ---- Event thread ----

bool DialogEngineImpl::Offer(DialogEventRecord& record, std::string* uuid, bool* finished) {
  *finished = false;
  // The flag is cleared first because handlers such as HandleAttrResult pass an uninitialised one
  // and read it afterwards. ResumeDialog leaves out the last argument, as it is about the dialog
  // current at the call and not about a posted report.
  return scheduler_.ProcessEvent(record, uuid, finished, report_posted_with_);
}

// The last gate before the application. The cancel flag holds back late events of a cancelled
// voice dialog; a text dialog's outcome and trace pass it, because their cancel is tracked by
// live_text_dialog_ and StartTextDialog does not itself lower the flag. The null check lets
// CallListener use the callback unchecked.
bool DialogEngineImpl::MayDeliver(int32_t event, bool text_dialog) {
  if (listener_.on_event_callback == nullptr) {
    LogE(kTag, "recv event %d but listener on_event_callback is nullptr", event);
    return false;
  }
  if (cancel_flag_.load() && !text_dialog && event != kEventText2ActionError &&
      event != kEventText2ActionDialogResult) {
    LogW(kTag, "cancel flag setted event %d ignore", event);
    return false;
  }
  return true;
}

// Callers ask MayDeliver first; nothing is checked again here. The uuid the listener gets is
// `uuid` when given, else the one in `record`, else the current dialog's.
void DialogEngineImpl::Notify(int32_t what, int32_t event, bool finish, const std::string* uuid,
                              const HandedOver* record) {
  LogD(kTag, "event callback %d", event);
  // The text is copied and the lock dropped before the performance test and the listener run, so
  // neither runs with result_mutex_ held.
  if (performance_flag_.load()) {
    std::string asr_text;
    if (event == kEventAsrPartialResult) {
      orv::MutexLock lock(result_mutex_);
      asr_text = asr_result_;
    }
    performance_.OnEvent(event, finish, asr_text);
  }
  CallListener(event, finish, uuid, record);
  LogW(kTag, "HandleMessage what %d finish", what);
}

// Hands over no record, so the listener gets dialog_uuid_ as it stands at the moment of the call.
// Events that end a dialog go through DeliverFinish instead.
void DialogEngineImpl::Deliver(int32_t what, int32_t event, bool finish) {
  LogD(kTag, "HandleMessage what %d", what);
  if (MayDeliver(event)) Notify(what, event, finish);
}

void DialogEngineImpl::DeliverFinish(int32_t what, int32_t event, int32_t code) {
  LogD(kTag, "HandleMessage what %d", what);
  // What the listener reads is taken first; then the stop's waiter wakes,
  // before the application's callback runs: a next start made from that
  // callback, or as soon as the stop returns, waits for neither.
  // A finishing event that a cancel or a release drops does not count as
  // the dialog's end: that call has woken the stop's waiter itself, which
  // then answers 240013, never 0 for a dialog whose end never came.
  if (!MayDeliver(event)) return;
  // StartDialog clears the result texts and replaces dialog_uuid_, and may do so as soon as the
  // waiter wakes; the record keeps what belonged to the ended dialog.
  TakeHandedOver(&handed_over_, code);
  WakeStopWaiter();
  Notify(what, event, true, nullptr, &handed_over_);
}

// Leaves the stop's waiter asleep even when `finish` is true: a text dialog's outcome or a warning
// is not the end of the voice dialog a stop may be waiting for.
void DialogEngineImpl::DeliverWithCode(int32_t what, int32_t event, bool finish, int32_t code) {
  LogD(kTag, "HandleMessage what %d", what);
  if (!MayDeliver(event)) return;
  // The code travels with the event: a voice start on another thread resets
  // the engine's status, and may do so while this event is handed over.
  TakeHandedOver(&handed_over_, code);
  Notify(what, event, finish, nullptr, &handed_over_);
}

// The shared path of reports that store no result text and go out with finish false, whatever the
// scheduler says of the dialog's end. `occur_format` is used as a printf format and must hold
// exactly one %s, for the uuid; `drop_line` is printed as plain text.
void DialogEngineImpl::OfferAndNotify(int32_t event, const std::string& text, int32_t what, const char* drop_line,
                                      const char* occur_format) {
  DialogEventRecord record;
  record.event = event;
  record.text = text;
  std::string uuid;
  bool finished;
  if (!Offer(record, &uuid, &finished)) {
    LogE(kTag, "%s", drop_line);
    return;
  }
  LogI(kTag, occur_format, uuid.c_str());
  Deliver(what, event, false);
}

// The count changes under stop_mutex_, so a waiter that checks it while holding that lock cannot
// miss the change and sleep through the notification.
void DialogEngineImpl::WakeStopWaiter() {
  orv::MutexLock lock(stop_mutex_);
  ++finish_marks_;
  stop_cond_.notify_all();
}

// A timeout that a dialog takes is delivered as its finishing event without looking at `finished`.
void DialogEngineImpl::HandleVadTimeout() {
  LogI(kTag, "dialog engine rcv vad timeout");
  DialogEventRecord record;
  record.event = kEventVadTimeout;
  std::string uuid;
  bool finished;
  if (!Offer(record, &uuid, &finished)) {
    LogE(kTag, "cannot find dialog for vad timeout drop it");
    return;
  }
  LogI(kTag, "dialog[%s] occurs vad timeout", uuid.c_str());
  DeliverFinish(kWhatStatus, kEventVadTimeout);
}

void DialogEngineImpl::HandleRecognitionResult(const std::string& text, bool partial, bool local) {
  if (IsLogWritten(kLogLevelInfo)) {
    LogI(kTag, "dialog engine receive %s recognition result %s", local ? "local" : "remote",
         orv::LoggablePeerText(text).c_str());
  }
  DialogEventRecord record;
  record.event = partial ? kEventAsrPartialResult : kEventAsrResult;
  // A local result is not searched for a task id, so the record's stays empty.
  if (!local) record.task_id = TaskIdOf(text);
  record.text = text;
  std::string uuid;
  bool finished;
  if (!Offer(record, &uuid, &finished)) {
    LogE(kTag, "cannot find dialog for such asr result, drop it");
    return;
  }
  LogI(kTag, "dialog[%s] occurs asr result", uuid.c_str());
  // A sentence start the dialog held back must reach the listener before the result that follows
  // it.
  DeliverKeptSentenceStart(record, uuid);
  // Stored after the offer, so that a dropped result does not replace the current dialog's text,
  // and before the delivery, so that the callback can already fetch it.
  StoreText(kInfoAsr, text);
  // Only the finishing path may wake the stop's waiter; doing so for a partial result would end a
  // stop's wait too early.
  if (finished) {
    DeliverFinish(MSG_ASR_EVENT_RECOGNITION_RESULT, record.event);
  } else {
    Deliver(MSG_ASR_EVENT_RECOGNITION_RESULT, record.event, false);
  }
}

void DialogEngineImpl::HandleVadStart() {
  OfferAndNotify(kEventVadStart, std::string(), kWhatStatus,
                 "cannot find dialog for vad start drop it", "dialog[%s] occur vad start");
}

void DialogEngineImpl::HandleVadEnd() {
  OfferAndNotify(kEventVadEnd, std::string(), kWhatStatus,
                 "cannot find dialog for vad end drop it", "dialog[%s] occur vad end");
}

void DialogEngineImpl::HandleKwsSpotted(int32_t type, int32_t credibility, const std::string& word) {
  // The keyword record reaching this handler carries no gender.
  constexpr int32_t kNoGender = -1;
  // The same JSON text goes to the dialog and into the result buffer. With kNoGender, GenderName
  // takes its default branch, so "gender_type" is present and reads "unknown".
  Json::Value keyword(Json::objectValue);
  keyword["type"] = type;
  keyword["credibility"] = credibility;
  keyword["word"] = word;
  keyword["gender_type"] = GenderName(kNoGender);
  const std::string json = WriteJson(keyword);
  if (IsLogWritten(kLogLevelInfo)) LogI(kTag, "dialog engine recv kws=%s", orv::LoggablePeerText(json).c_str());
  DialogEventRecord record;
  record.event = kEventWuw;
  record.text = json;
  std::string uuid;
  bool finished;
  if (!Offer(record, &uuid, &finished)) {
    LogE(kTag, "cannot find dialog for kws spotted, drop it");
    return;
  }
  LogI(kTag, "dialog[%s] occurs kws spotted", uuid.c_str());
  StoreText(kInfoWuw, json);
  Deliver(MSG_ASR_EVENT_KWS_SPOTTED, kEventWuw, false);
  LogI(kTag, "dialog[%s] occurs kws spotted finished", uuid.c_str());
}

void DialogEngineImpl::HandleKwsStart() {
  OfferAndNotify(kEventWuwStart, std::string(), kWhatStatus,
                 "cannot find dialog for kws start drop it", "dialog[%s] occurs kws start");
}

// The text reaches the dialog through the record but is not stored in a result buffer.
void DialogEngineImpl::HandleKwsEnd(const std::string& text) {
  OfferAndNotify(kEventWuwEnd, text, MSG_ASR_EVENT_KWS_END,
                 "cannot find dialog for kws end, drop it", "dialog[%s] occurs kws end");
}

void DialogEngineImpl::HandleKwsTrusted() {
  OfferAndNotify(kEventWuwLocalTrusted, std::string(), MSG_ASR_EVENT_KWS_TRUSTED,
                 "cannot find dialog for kws start drop it", "dialog[%s] occurs kws start");
}

// Nothing is delivered here: the application gets kEventAsrInitialized from StartDialog, once the
// start has succeeded.
void DialogEngineImpl::HandleAsrInitDone(bool success) { LogI(kTag, "asr init done with %d", success ? 1 : 0); }

void DialogEngineImpl::HandleAsrError(int32_t code, const std::string& text) {
  if (IsLogWritten(kLogLevelInfo)) LogI(kTag, "asr server error=%s", orv::LoggablePeerText(text).c_str());
  DialogEventRecord record;
  record.event = kEventAsrError;
  std::string uuid;
  bool finished;
  if (!Offer(record, &uuid, &finished)) {
    LogE(kTag, "cannot find dialog for asr error, drop it");
    return;
  }
  LogI(kTag, "dialog[%s] occurs asr error[%d]", uuid.c_str(), record.event);
  // The next StartDialog sets status_ back to 0, so the code is also passed to DeliverFinish and
  // travels with the event.
  status_.store(code);
  StoreText(kInfoError, text);
  DeliverFinish(kWhatStatus, record.event, code);
}

// The offer is the whole effect: the dialog learns the session's task id, and the application is
// told nothing.
void DialogEngineImpl::HandleSessionUpdate(const std::string& text) {
  DialogEventRecord record;
  record.event = kEventSessionStart;
  record.task_id = TaskIdOf(text);
  std::string uuid;
  bool finished;
  if (!Offer(record, &uuid, &finished)) {
    LogE(kTag, "cannot find dialog for session update, drop it");
    return;
  }
  LogI(kTag, "dialog[%s] update session", uuid.c_str());
}

void DialogEngineImpl::HandleDialogResult(const std::string& text, bool /*flag*/) {
  LogI(kTag, "dialog engine rcv dialog result");
  DialogEventRecord record;
  record.event = kEventDialogResult;
  record.task_id = TaskIdOf(text);
  record.text = text;
  std::string uuid;
  bool finished;
  if (!Offer(record, &uuid, &finished)) {
    LogE(kTag, "HandleDialogResult cannot find dialog for such dialog result, drop it");
    return;
  }
  LogI(kTag, "dialog[%s] occurs dialog result", uuid.c_str());
  StoreText(kInfoDialog, text);
  // The configuration taken at the start decides here, not `finished`. When the flag is set, the
  // result goes out with finish false and the finish is left to a later event, such as
  // kEventTtsComplete.
  if (!dialog_do_si_out_.load()) {
    DeliverFinish(MSG_ASR_EVENT_DIALOG_RESULT, kEventDialogResult);
  } else {
    Deliver(MSG_ASR_EVENT_DIALOG_RESULT, kEventDialogResult, false);
  }
}

// Text dialogs bypass the scheduler and are matched by number. With 3 live, a result for 2 is
// dropped; the one for 3 is taken and sets the live number to 0, so a second result for 3 is
// dropped as well.
void DialogEngineImpl::HandleText2ActionResult(int32_t code, const std::string& text, uint32_t text_dialog) {
  {
    // StartTextDialog holds this lock from the engine's start until live_text_dialog_ is set, so
    // an answer that comes before the start returns waits here instead of being taken for an ended
    // dialog's. The block ends before the delivery, because a callback may start or cancel a text
    // dialog, and both take this lock.
    orv::MutexLock lock(text_dialog_mutex_);
    if (text_dialog != live_text_dialog_) {
      LogW(kTag, "text dialog %u has ended, drop its result", text_dialog);
      return;
    }
    live_text_dialog_ = 0;
  }
  // Lets HandleException pass this dialog's trace. The set needs no lock: it is used on the event
  // thread, and by Initialize while that thread is not running.
  text_traces_due_.insert(text_dialog);
  StoreText(code == 0 ? kInfoTextDialog : kInfoError, text);
  status_.store(code);
  // Code 0 goes out as the result and any other code as the error, matching the buffer chosen
  // above. Both events pass MayDeliver while the cancel flag is up.
  DeliverWithCode(MSG_ASR_EVENT_DIALOG_RESULT, code == 0 ? kEventText2ActionDialogResult : kEventText2ActionError,
                  true, code);
}

void DialogEngineImpl::HandleWwvResult(int32_t keyword_type, bool accepted) {
  DialogEventRecord record;
  record.event = accepted ? kEventWuwConfirm : kEventWuwReject;
  std::string uuid;
  bool finished = false;
  // Unlike the other handlers, this one does not return when no dialog takes the record: the
  // application still hears the verdict.
  bool taken = Offer(record, &uuid, &finished);
  const bool answered = taken && !finished;
  // Finish 0 while the dialog goes on; 1 when no dialog took it or it ended,
  // except for an action keyword ending its dialog.
  const bool finish = answered ? false : !(finished && keyword_type == kKeywordTypeAction);
  // With the dialog ended, keyword type 0 gives finish true and type 1 gives false. With no dialog
  // taking the record and `finished` still false, type 1 gives true as well.
  Deliver(MSG_ASR_EVENT_WWV_RESULT, record.event, finish);
}

void DialogEngineImpl::HandleVprResult(const std::string& text) {
  if (IsLogWritten(kLogLevelInfo)) LogI(kTag, "dialog engine rcv vpr result %s", orv::LoggablePeerText(text).c_str());
  DialogEventRecord record;
  record.event = kEventVprResult;
  // The dialog gets the user's name alone, while the result buffer below keeps the whole text.
  record.text = VprUserOf(text);
  std::string uuid;
  bool finished;
  if (!Offer(record, &uuid, &finished)) {
    LogE(kTag, "cannot find dialog for such vpr result, drop it");
    return;
  }
  StoreText(kInfoVpr, text);
  Deliver(MSG_ASR_EVENT_VPR_RESULT, kEventVprResult, false);
}

void DialogEngineImpl::HandleAttrResult(const std::string& text) {
  DialogEventRecord record;
  record.event = kEventAttrResult;
  record.text = text;
  std::string uuid;
  bool finished;
  if (!Offer(record, &uuid, &finished)) {
    LogE(kTag, "cannot find dialog for such attr result, drop it");
    return;
  }
  StoreText(kInfoGender, text);
  // Passes `finished` on as it is but does not wake the stop's waiter, which DeliverFinish would
  // do.
  Deliver(MSG_ASR_EVENT_ATTR_RESULT, kEventAttrResult, finished);
}

void DialogEngineImpl::HandleTtsData(const uint8_t* bytes, size_t count) {
  DialogEventRecord record;
  record.event = kEventTtsBinaryData;
  std::string uuid;
  bool finished;
  if (!Offer(record, &uuid, &finished)) {
    LogE(kTag, "HandleTtsData cannot find dialog for such dialog result, drop it");
    return;
  }
  {
    // The bytes are copied, so the caller's buffer is not needed after this call. The lock must be
    // released before Deliver, because CallListener takes result_mutex_ again to read the uuid.
    orv::MutexLock lock(result_mutex_);
    tts_cache_.insert(tts_cache_.end(), bytes, bytes + count);
  }
  Deliver(MSG_ASR_EVENT_TTS_DATA, kEventTtsBinaryData, false);
}

void DialogEngineImpl::HandleTtsComplete(const std::string& text) {
  DialogEventRecord record;
  record.event = kEventTtsComplete;
  // The text is the task id itself, not JSON, so TaskIdOf is not used.
  record.task_id = text;
  std::string uuid;
  bool finished;
  if (!Offer(record, &uuid, &finished)) {
    LogE(kTag, "HandleTtsComplete cannot find dialog for such dialog result, drop it");
    return;
  }
  DeliverFinish(MSG_ASR_EVENT_TTS_COMPLETE, kEventTtsComplete);
}

void DialogEngineImpl::HandleWuwHint() {
  OfferAndNotify(kEventWuwHint, std::string(), MSG_ASR_EVENT_WUW_HINT,
                 "cannot find dialog for resume", "dialog[%s] occur wuw hint");
}

void DialogEngineImpl::HandleBeforeConnection() {
  OfferAndNotify(kEventBeforeConnection, std::string(), MSG_ASR_EVENT_BEFORE_CONNECTION,
                 "cannot find dialog for resume", "dialog[%s] occur wuw hint");
}

// A warning is not offered to a dialog and ends none. Its text is only logged; the application
// receives the code.
void DialogEngineImpl::HandleWarning(int32_t code, const std::string& text) {
  if (IsLogWritten(kLogLevelWarning)) {
    LogW(kTag, "warnning with %d[%s]", code, orv::ShippedFailureText(text).c_str());
  }
  status_.store(code);
  DeliverWithCode(kWhatStatus, kEventWarnning, false, code);
}

void DialogEngineImpl::HandleException(const std::string& text, bool text_dialog, uint32_t text_dialog_number) {
  if (IsLogWritten(kLogLevelInfo)) LogI(kTag, "ex with %s", orv::LoggablePeerText(text).c_str());
  // A text dialog's trace goes with its outcome: a cancelled one's late
  // trace is dropped as its outcome was.
  if (text_dialog && text_traces_due_.erase(text_dialog_number) == 0) {
    LogW(kTag, "text dialog %u has ended, drop its trace", text_dialog_number);
    return;
  }
  // The trace names its own voice dialog: it may come after a next dialog
  // has started. A text dialog's trace carries no uuid.
  std::string uuid;
  if (!text_dialog) uuid = TraceDialogIdOf(text);
  LogD(kTag, "HandleMessage what %d", kWhatStatus);
  if (MayDeliver(kEventDialogEx, text_dialog)) {
    // A voice trace with an id goes out under that id. One without passes null, so CallListener
    // fills in the current dialog's uuid. A text dialog's trace passes the empty string itself, so
    // that it is not credited to the voice dialog.
    Notify(kWhatStatus, kEventDialogEx, false, uuid.empty() && !text_dialog ? nullptr : &uuid);
  }
}

// Serves the whole run of sentence events, from kEventSentenceStart upwards. An event one past it
// gets the message id one past MSG_ASR_EVENT_SENTENCE_START, so a new event needs the same offset
// in both lists.
void DialogEngineImpl::HandleSentenceEvent(int32_t event, const std::string& text) {
  DialogEventRecord record;
  record.event = event;
  record.task_id = TaskIdOf(text);
  record.text = text;
  std::string uuid;
  bool finished;
  if (!Offer(record, &uuid, &finished)) {
    LogE(kTag, "cannot find dialog, drop it");
    return;
  }
  DeliverKeptSentenceStart(record, uuid);
  LogI(kTag, "dialog[%s] occurs sentence event %d", uuid.c_str(), event);
  StoreText(kInfoTranscriber, text);
  // The message ids of the sentence events run parallel to their events.
  const int32_t what = MSG_ASR_EVENT_SENTENCE_START + (event - kEventSentenceStart);
  if (finished) {
    DeliverFinish(what, event);
  } else {
    Deliver(what, event, false);
  }
}

void DialogEngineImpl::DeliverKeptSentenceStart(const DialogEventRecord& record, const std::string& uuid) {
  // The handlers never set these fields; they are filled in while the record is offered, which is
  // why Offer takes it by non-const reference. The kept start goes out with finish false even when
  // the event after it ends the dialog.
  if (!record.sentence_start_first) return;
  LogI(kTag, "dialog[%s] occurs sentence event %d", uuid.c_str(), kEventSentenceStart);
  StoreText(kInfoTranscriber, record.sentence_start_text);
  Deliver(MSG_ASR_EVENT_SENTENCE_START, kEventSentenceStart, false);
}

void DialogEngineImpl::HandleRecorderData(const int16_t* samples, size_t count, int32_t package_size) {
  DialogEventRecord record;
  record.event = kEventRecorderData;
  std::string uuid;
  bool finished;
  if (!Offer(record, &uuid, &finished)) {
    LogE(kTag, "HandleRecorderData cannot find dialog for such dialog result, drop it");
    return;
  }
  // A size of 0 or less becomes 0, so that the conversion to size_t cannot turn a negative size
  // into a huge one.
  const size_t package = package_size > 0 ? static_cast<size_t>(package_size) : 0;
  bool deliver;
  {
    orv::MutexLock lock(result_mutex_);
    // The size is checked before the new samples go in. With packages of 160 the limit is 3200: a
    // cache of exactly 3200 still takes 160 more, and the next call finds 3360 and clears it. The
    // samples of that clearing call are dropped too.
    if (recorder_cache_.size() > kRecorderCachePackages * package) {
      LogE(kTag, "recorder cache(%d) overflow, clear it.", static_cast<int32_t>(recorder_cache_.size()));
      recorder_cache_.clear();
    } else {
      recorder_cache_.insert(recorder_cache_.end(), samples, samples + count);
    }
    // The event waits for a whole package: with 160 to a package, 100 cached samples stay silent
    // and 200 are announced. The second test matters for a package of 0, where an empty cache
    // would otherwise count as full.
    deliver = recorder_cache_.size() >= package && !recorder_cache_.empty();
  }
  // Called outside the lock, because CallListener takes result_mutex_ itself.
  if (deliver) Deliver(MSG_ASR_EVENT_RECORDER_DATA, kEventRecorderData, false);
}

}  // namespace orv
