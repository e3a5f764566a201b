/*
 * Carries dialog reports from the threads that make them to a single event thread, where the
 * engine's handlers run one at a time. Each Send method packs its arguments into an EasyMessage,
 * and Post stamps it with the number of dialogs made and queues it with the thread owner. On the
 * event thread HandleMessage calls Dispatch, which gives the stamp to the engine, unpacks the
 * fields for the matching handler, and then the payload is freed. A sender and its case in
 * Dispatch must agree on what each field means. Starting and ending the thread are serialized by
 * lifecycle_mutex_, and the end travels through the queue as a message too.
 */
#include "dialog/dialog_event_callback.h"

#include <cstdint>
#include <exception>
#include <vector>

#include "core/log.h"
#include "core/thread_safety.h"
#include "dialog/dialog_engine_impl.h"
#include "dialog/dialog_events.h"

namespace orv {

namespace {
constexpr const char* kTag = "DialogEventCallback";

using TtsBytes = std::vector<uint8_t>;
using RecorderSamples = std::vector<int16_t>;

// Shared by all instances and atomic, because it can be replaced while other threads post. Null
// means no hook.
std::atomic<DialogEventCallback::PostedHook> g_posted_hook{nullptr};
}  // namespace

void DialogEventCallback::SetPostedHook(PostedHook hook) { g_posted_hook.store(hook); }

// The owner gets FreePayload so that it can free the payloads of messages that never reach a
// handler: the refused ones and those still queued at the end.
DialogEventCallback::DialogEventCallback(DialogEngineImpl* engine)
    : engine_(engine), owner_(kThreadName, &DialogEventCallback::FreePayload) {}

DialogEventCallback::~DialogEventCallback() { Stop(); }

// Returns 0 when the thread runs, also when it was running already, and 1 when it could not be
// started.
int DialogEventCallback::Start() {
  orv::MutexLock lifecycle(lifecycle_mutex_);
  if (owner_.IsRunning()) return 0;
  // A thread ended from one of its own handlers (a release inside a listener
  // callback) is collected by the owner's Start.
  // An event left running by a bounded join (inside the application's
  // callback) keeps the engine alive until it has returned.
  std::weak_ptr<const void> engine_life = engine_ != nullptr ? engine_->Life() : std::weak_ptr<const void>();
  // The engine is held weakly and locked only when the owner asks for it. A strong reference kept
  // here would let the engine, which holds this object, keep itself alive for good.
  if (owner_.Start(std::make_shared<DialogEventHandler>(&owner_, engine_),
                   [engine_life] { return engine_life.lock(); }) != ThreadOwner::kStartOk) {
    LogE(kTag, "start %s failed", kThreadName);
    started_ = false;
    return 1;
  }
  started_ = true;
  return 0;
}

// Tells whether a start has not yet been matched by a completed stop, not whether the thread is
// alive. After a stop made on the event thread itself it stays true until a stop from another
// thread has collected that thread.
bool DialogEventCallback::IsRunning() { return started_.load(); }

void DialogEventCallback::Stop() { EndThread(MSG_ASR_EVENT_EXIT, "event callback thread exit done"); }

void DialogEventCallback::SendAsrDestroy() { EndThread(MSG_ASR_EVENT_DESTROY, "event callback thread exit"); }

// Ends the thread for both Stop and SendAsrDestroy, which differ only in the exit message and the
// log lines. A second call returns at once, as started_ is already false. The lifecycle lock is
// held through the wait, so a Start made meanwhile begins only after this end is done.
void DialogEventCallback::EndThread(int32_t exit_what, const char* done_text) {
  orv::MutexLock lifecycle(lifecycle_mutex_);
  if (!started_.load()) return;
  // A thread that has already ended takes no exit message; it only has to be collected below.
  if (owner_.IsRunning()) Post(exit_what);
  LogI(kTag, "wait event callback thread exit");
  // The thread handles what was queued before the exit message, which ends it.
  if (owner_.StopAfterQueued() == ThreadOwner::kStopOnOwnThread) {
    // Called from an event handler: the thread ends after the exit message.
    // The next Start (or the destructor's Stop) joins it and frees what is left.
    return;
  }
  LogI(kTag, "%s", done_text);
  // Cleared only once the thread is gone. Until then a post refused during the shutdown is dropped
  // without the warning in Post.
  started_ = false;
}

// The object pointer has no type of its own, so the message kind decides which vector is deleted.
// A new kind that carries an object needs its own branch here, or its payload leaks. The pointer
// is set to null at the end, so a second call on the same message does nothing.
void DialogEventCallback::FreePayload(EasyMessage& message) {
  if (message.obj == nullptr) return;
  if (message.what == MSG_ASR_EVENT_TTS_DATA) {
    delete static_cast<TtsBytes*>(message.obj);
  } else if (message.what == MSG_ASR_EVENT_RECORDER_DATA) {
    delete static_cast<RecorderSamples*>(message.obj);
  }
  message.obj = nullptr;
}

// The one way into the queue for all senders. It overwrites param3 with the stamp, so a sender
// cannot use that field for its own data.
void DialogEventCallback::Post(EasyMessage& message) {
  // Stamped with the dialogs made so far: a report that waits here while
  // the next dialog is made (behind an application callback that starts
  // it) is not that dialog's (DialogEngineImpl::BeginReport).
  if (engine_ != nullptr) message.param3 = static_cast<int32_t>(engine_->DialogsMade());
  // A refused post has had its payload freed by the owner.
  const int32_t what = message.what;
  if (owner_.Post(message)) {
    // Runs on the posting thread, and only for an accepted message. The event thread may have
    // handled the message by then.
    if (PostedHook hook = g_posted_hook.load()) hook(what);
  } else if (!started_.load()) {
    LogW(kTag, "event thread not running, drop message %d", what);
  }
}

void DialogEventCallback::Post(int32_t what) {
  EasyMessage message;
  message.what = what;
  Post(message);
}

void DialogEventCallback::PostText(int32_t what, const std::string& text) {
  EasyMessage message;
  message.what = what;
  message.text = text;
  Post(message);
}

void DialogEventCallback::SendAsrEventVadTimeout() { Post(MSG_ASR_EVENT_VAD_TIMEOUT); }

// The two flags travel as 0 or 1 in param1 (partial) and param2 (local), and Dispatch turns them
// back into bools in the same order.
void DialogEventCallback::SendAsrEventRecognitionResult(const std::string& text, bool partial, bool local) {
  LogD(kTag, "SendAsrEventRecognitionResult : Get result.");
  EasyMessage message;
  message.what = MSG_ASR_EVENT_RECOGNITION_RESULT;
  message.param1 = partial ? 1 : 0;
  message.param2 = local ? 1 : 0;
  message.text = text;
  Post(message);
}

void DialogEventCallback::SendAsrEventVadStart() { Post(MSG_ASR_EVENT_VAD_START); }

void DialogEventCallback::SendAsrEventVadEnd() { Post(MSG_ASR_EVENT_VAD_END); }

void DialogEventCallback::SendAsrKwsSpotted(int32_t type, int32_t credibility, int32_t extra,
                                            const std::string& word) {
  LogD(kTag, "SendAsrKwsSpotted");
  EasyMessage message;
  message.what = MSG_ASR_EVENT_KWS_SPOTTED;
  message.param1 = type;
  message.param2 = credibility;
  message.size = extra;
  message.text = word;
  Post(message);
}

void DialogEventCallback::SendAsrKwsStart() { Post(MSG_ASR_EVENT_KWS_START); }

void DialogEventCallback::SendAsrKwsEnd(const std::string& text) { PostText(MSG_ASR_EVENT_KWS_END, text); }

void DialogEventCallback::SendAsrKwsTrusted(int32_t type, int32_t credibility, int32_t extra,
                                            const std::string& word) {
  EasyMessage message;
  message.what = MSG_ASR_EVENT_KWS_TRUSTED;
  message.param1 = type;
  message.param2 = credibility;
  message.size = extra;
  message.text = word;
  Post(message);
}

void DialogEventCallback::SendAsrInitDone(bool success) {
  EasyMessage message;
  message.what = MSG_ASR_EVENT_INIT_DONE;
  message.param1 = success ? 1 : 0;
  Post(message);
}

void DialogEventCallback::SendAsrError(int32_t code, const std::string& text) {
  EasyMessage message;
  message.what = MSG_ASR_EVENT_ERROR;
  message.param1 = code;
  message.text = text;
  Post(message);
}

void DialogEventCallback::SendSessionUpdate(const std::string& text) {
  PostText(MSG_ASR_EVENT_SESSION_UPDATE, text);
}

void DialogEventCallback::SendDialogResult(const std::string& text, bool flag) {
  EasyMessage message;
  message.what = MSG_ASR_EVENT_DIALOG_RESULT;
  message.param1 = flag ? 1 : 0;
  message.text = text;
  Post(message);
}

// The unsigned text dialog number goes through the signed param2 and is cast back in Dispatch with
// its value intact: 4294967295 travels as -1.
void DialogEventCallback::SendText2ActionResult(int32_t code, const std::string& text, uint32_t text_dialog) {
  EasyMessage message;
  message.what = MSG_ASR_EVENT_TEXT2ACTION_RESULT;
  message.param1 = code;
  message.param2 = static_cast<int32_t>(text_dialog);
  message.text = text;
  Post(message);
}

// The verdict is in param1 and the keyword type in param2, the reverse of the argument order here.
// Dispatch swaps them back for HandleWwvResult.
void DialogEventCallback::SendWwvResult(int32_t keyword_type, bool accepted) {
  EasyMessage message;
  message.what = MSG_ASR_EVENT_WWV_RESULT;
  message.param1 = accepted ? 1 : 0;
  message.param2 = keyword_type;
  Post(message);
}

void DialogEventCallback::SendVprResult(const std::string& text) { PostText(MSG_ASR_EVENT_VPR_RESULT, text); }

void DialogEventCallback::SendAttrResult(const std::string& text) { PostText(MSG_ASR_EVENT_ATTR_RESULT, text); }

// The bytes are copied, so the caller may reuse its buffer as soon as this returns. Null bytes
// give an empty vector whatever the count, and the handler goes by the vector's size.
void DialogEventCallback::SendTtsData(const uint8_t* bytes, size_t count) {
  LogE(kTag, "SendTtsData MSG_ASR_EVENT_TTS_DATA");
  EasyMessage message;
  message.what = MSG_ASR_EVENT_TTS_DATA;
  // Freed by the event thread after handling, or by EndThread when still queued.
  message.obj = new TtsBytes(bytes, bytes + (bytes != nullptr ? count : 0));
  message.size = static_cast<int32_t>(count);
  Post(message);
}

void DialogEventCallback::SendTtsComplete(const std::string& text) { PostText(MSG_ASR_EVENT_TTS_COMPLETE, text); }

void DialogEventCallback::SendWuwHint() { Post(MSG_ASR_EVENT_WUW_HINT); }

void DialogEventCallback::SendWarning(int32_t code, const std::string& text) {
  EasyMessage message;
  message.what = MSG_ASR_EVENT_WARNING;
  message.param1 = code;
  message.text = text;
  Post(message);
}

void DialogEventCallback::SendException(const std::string& text) { PostText(MSG_ASR_EVENT_EXCEPTION, text); }

// Shares its message kind with SendException. The 1 in param1 is what tells HandleException that
// param2 names a text dialog.
void DialogEventCallback::SendTextDialogException(const std::string& text, uint32_t text_dialog) {
  EasyMessage message;
  message.what = MSG_ASR_EVENT_EXCEPTION;
  message.param1 = 1;  // a text dialog's
  message.param2 = static_cast<int32_t>(text_dialog);
  message.text = text;
  Post(message);
}

void DialogEventCallback::SendSentenceStart(const std::string& text) {
  PostText(MSG_ASR_EVENT_SENTENCE_START, text);
}

void DialogEventCallback::SendSentenceEnd(const std::string& text) { PostText(MSG_ASR_EVENT_SENTENCE_END, text); }

void DialogEventCallback::SendSentenceSemantics(const std::string& text) {
  PostText(MSG_ASR_EVENT_SENTENCE_SEMANTICS, text);
}

void DialogEventCallback::SendTranscriberComplete(const std::string& text) {
  PostText(MSG_ASR_EVENT_TRANSCRIBER_COMPLETE, text);
}

// Copies the samples as SendTtsData does its bytes. The package size goes separately in param1,
// because the handler needs it beside the sample count, which it takes from the vector.
void DialogEventCallback::SendRecorderData(const int16_t* samples, size_t count, int32_t package_size) {
  EasyMessage message;
  message.what = MSG_ASR_EVENT_RECORDER_DATA;
  // Freed by the event thread after handling, or by EndThread when still queued.
  message.obj = new RecorderSamples(samples, samples + (samples != nullptr ? count : 0));
  message.param1 = package_size;
  message.size = static_cast<int32_t>(count);
  Post(message);
}

void DialogEventCallback::DialogEventHandler::HandleMessage(EasyMessage& message) {
  LogD(kTag, "[DialogEventCallback::DialogEventHandler::HandleMessage] Get Message %d", message.what);
  // An exception that left the thread's function would end the whole process through
  // std::terminate. Caught here, it costs only the rest of this message's handling, and the thread
  // goes on with the next one.
  try {
    Dispatch(message);
  } catch (const std::exception& e) {
    LogE(kTag, "handle message %d failed: %s", message.what, e.what());
  } catch (...) {
    LogE(kTag, "handle message %d failed", message.what);
  }
  // Outside the try block, so the payload is freed both after a normal return and after a caught
  // exception.
  FreePayload(message);
}

void DialogEventCallback::DialogEventHandler::Dispatch(EasyMessage& message) {
  engine_->AssertOnEventThread();
  // Runs before the switch, so the engine knows which dialog the report belongs to by the time a
  // handler acts on it. The cast restores the unsigned count that Post stored in a signed field.
  engine_->BeginReport(static_cast<uint32_t>(message.param3));
  switch (message.what) {
    case MSG_ASR_EVENT_VAD_TIMEOUT:
      engine_->HandleVadTimeout();
      break;
    case MSG_ASR_EVENT_RECOGNITION_RESULT:
      engine_->HandleRecognitionResult(message.text, message.param1 != 0, message.param2 != 0);
      break;
    case MSG_ASR_EVENT_VAD_START:
      engine_->HandleVadStart();
      break;
    case MSG_ASR_EVENT_VAD_END:
      engine_->HandleVadEnd();
      break;
    case MSG_ASR_EVENT_KWS_SPOTTED:
      engine_->HandleKwsSpotted(message.param1, message.param2, message.text);
      break;
    case MSG_ASR_EVENT_KWS_START:
      engine_->HandleKwsStart();
      break;
    case MSG_ASR_EVENT_KWS_END:
      engine_->HandleKwsEnd(message.text);
      break;
    case MSG_ASR_EVENT_KWS_TRUSTED:
      engine_->HandleKwsTrusted();
      break;
    case MSG_ASR_EVENT_INIT_DONE:
      engine_->HandleAsrInitDone(message.param1 != 0);
      break;
    // Ends the thread just as the exit message does. Being queued like any report, it is reached
    // only after the reports posted before it have been handled.
    case MSG_ASR_EVENT_DESTROY:
      LogI(kTag, "event asr destroy");
      LogI(kTag, "asr destroy done");
      LogI(kTag, "event callback thread requestExit");
      owner_->RequestExit();
      break;
    case MSG_ASR_EVENT_ERROR:
      engine_->HandleAsrError(message.param1, message.text);
      break;
    case MSG_ASR_EVENT_SESSION_UPDATE:
      engine_->HandleSessionUpdate(message.text);
      break;
    case MSG_ASR_EVENT_DIALOG_RESULT:
      engine_->HandleDialogResult(message.text, message.param1 != 0);
      break;
    case MSG_ASR_EVENT_TEXT2ACTION_RESULT:
      engine_->HandleText2ActionResult(message.param1, message.text, static_cast<uint32_t>(message.param2));
      break;
    case MSG_ASR_EVENT_WWV_RESULT:
      engine_->HandleWwvResult(message.param2, message.param1 != 0);
      break;
    case MSG_ASR_EVENT_VPR_RESULT:
      engine_->HandleVprResult(message.text);
      break;
    case MSG_ASR_EVENT_ATTR_RESULT:
      engine_->HandleAttrResult(message.text);
      break;
    case MSG_ASR_EVENT_TTS_DATA: {
      auto* bytes = static_cast<TtsBytes*>(message.obj);
      // The vector still belongs to the message. The handler gets a plain pointer into it, valid
      // only during the call, since HandleMessage frees the vector right afterwards; whatever must
      // last has to be copied.
      if (bytes != nullptr) engine_->HandleTtsData(bytes->data(), bytes->size());
      break;
    }
    case MSG_ASR_EVENT_TTS_COMPLETE:
      engine_->HandleTtsComplete(message.text);
      break;
    case MSG_ASR_EVENT_WUW_HINT:
      engine_->HandleWuwHint();
      break;
    case MSG_ASR_EVENT_BEFORE_CONNECTION:
      engine_->HandleBeforeConnection();
      break;
    case MSG_ASR_EVENT_WARNING:
      engine_->HandleWarning(message.param1, message.text);
      break;
    case MSG_ASR_EVENT_EXCEPTION:
      // For a plain exception the flag is false; only a text dialog's has a number set in param2.
      engine_->HandleException(message.text, message.param1 != 0, static_cast<uint32_t>(message.param2));
      break;
    // This and the next two sentence kinds, and the transcriber's completion, share one engine
    // handler. The event constant passed along tells it which of them came.
    case MSG_ASR_EVENT_SENTENCE_START:
      engine_->HandleSentenceEvent(kEventSentenceStart, message.text);
      break;
    case MSG_ASR_EVENT_SENTENCE_END:
      engine_->HandleSentenceEvent(kEventSentenceEnd, message.text);
      break;
    case MSG_ASR_EVENT_SENTENCE_SEMANTICS:
      engine_->HandleSentenceEvent(kEventSentenceSemantics, message.text);
      break;
    case MSG_ASR_EVENT_TRANSCRIBER_COMPLETE:
      engine_->HandleSentenceEvent(kEventTranscriberComplete, message.text);
      break;
    case MSG_ASR_EVENT_EXIT:
      owner_->RequestExit();
      break;
    case MSG_ASR_EVENT_RECORDER_DATA: {
      auto* samples = static_cast<RecorderSamples*>(message.obj);
      // Size and package size are independent here: the first counts the samples in this message,
      // the second is passed through as the sender gave it.
      if (samples != nullptr) engine_->HandleRecorderData(samples->data(), samples->size(), message.param1);
      break;
    }
    // An unknown kind is logged and skipped, and the thread keeps running.
    default:
      LogW(kTag, "unknown event %d", message.what);
      break;
  }
}

}  // namespace orv
