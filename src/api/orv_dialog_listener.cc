// The dialog listener: maps the dialog engine's internal events to the
// public events with their result texts, and carries the audio callbacks.
//
// Runs on the engine's threads (events on "dialog_event_callback", audio
// and levels on the audio manager's callback thread). It reads the stored
// callbacks and the engine handle registered at initialisation, never the
// facade (whose release holds its lock while joining the event thread).
#include <atomic>
#include <cstring>
#include <string>

#include <json/value.h>

#include "api/orv_abs_layer.h"
#include "api/orv_binding.h"
#include "api/orv_dialog_ops.h"
#include "core/json_writer.h"
#include "core/log.h"
#include "core/secrets.h"
#include "dialog/dialog_events.h"

namespace orvsdk {

namespace {

constexpr const char* kTag = "OrvAbsLayer";

// Says which of the application's two text arguments receives the event's text: kKws fills
// kws_result, kAsr fills asr_result, and the other one is passed as null. With kNone both are
// null. A chosen slot with no text gives an empty string, so the application can tell "no text for
// this event" from "text was empty".
enum class Slot { kNone, kKws, kAsr };

// Application event callbacks running on this thread (one inside another
// when a start from a callback delivers its first event), and application
// callbacks of any kind.
thread_local int t_event_callbacks = 0;
// Raised by every InCallback, event callbacks included, so on one thread this count is at least as
// high as t_event_callbacks.
thread_local int t_app_callbacks = 0;

// Counts one application callback on this thread for its lifetime.
class InCallback {
 public:
  // With no argument the general count alone is raised; the event path passes its own counter as
  // well. The object has to be destroyed on the thread that made it, because both counters are
  // thread-local.
  explicit InCallback(int* kind = nullptr) : kind_(kind) {
    ++t_app_callbacks;
    if (kind_ != nullptr) ++*kind_;
  }
  ~InCallback() {
    --t_app_callbacks;
    if (kind_ != nullptr) --*kind_;
  }
  InCallback(const InCallback&) = delete;
  InCallback& operator=(const InCallback&) = delete;

 private:
  int* const kind_;
};

// A member read as text: a string unchanged, a number or boolean as JSON
// writes it, anything else empty.
std::string MemberText(const Json::Value& value) {
  if (value.isObject() || value.isArray() || value.isNull()) return std::string();
  std::string out;
  orv::JsonAsString(value, &out);
  return out;
}

// kNoBuffer means that no buffer could be obtained, kFailed that the engine did not fill the one
// it was given. kText can still come with an empty text.
enum class FetchResult { kText, kNoBuffer, kFailed };

// Copies one kind of result out of the engine: ask for the length, obtain a buffer of that size,
// let the engine fill it, copy the text. The output is cleared first, so each failure leaves it
// empty and never holding an older result.
FetchResult FetchInfo(DialogEngine& engine, int32_t kind, std::string* text) {
  text->clear();
  const int32_t length = engine.GetInfoLength(kind);
  orv::InfoBuffer* buffer = DialogEngine::ObtainBuffer(length);
  if (buffer == nullptr) return FetchResult::kNoBuffer;
  FetchResult result = FetchResult::kFailed;
  if (engine.GetInfo(kind, buffer)) {
    const char* data = reinterpret_cast<const char*>(buffer->GetData());
    // The copy ends at the first zero byte or at the buffer's length, whichever comes first, so
    // the engine's data needs no terminator.
    text->assign(data, strnlen(data, static_cast<size_t>(buffer->GetLength())));
    result = FetchResult::kText;
  }
  // Reached after success and failure alike, and after the copy, since the data pointer belongs to
  // the buffer. An early return added above this line would keep the buffer from going back.
  DialogEngine::ReleaseBuffer(buffer);
  return result;
}

// The common fetch of results, dialog texts and errors: an empty text when
// none is available.
std::string FetchResultText(DialogEngine* engine, int32_t kind) {
  std::string text;
  if (engine == nullptr) return text;
  switch (FetchInfo(*engine, kind, &text)) {
    case FetchResult::kNoBuffer:
      LogI(kTag, "obtain buffer fail");
      break;
    case FetchResult::kFailed:
      LogI(kTag, "result empty");
      break;
    case FetchResult::kText:
      break;
  }
  return text;
}

// Takes the member "result" out of "payload": {"payload":{"result":"hi"}} gives "hi" and true. A
// missing member, an object or an array is logged and answers false with an empty text.
bool ExtractResultText(const std::string& input, std::string* out) {
  out->clear();
  if (input.empty()) {
    // The level is asked before the text is prepared for the log, which spares that work when the
    // line would not be written.
    if (IsLogWritten(kLogLevelError)) {
      LogE(kTag, "cannot parse result=%s", orv::LoggablePeerText(input, kLogLevelError).c_str());
    }
    return false;
  }
  Json::Value root;
  if (!orv::ParseJson(input, orv::JsonParseMode::kLenient, &root)) {
    if (IsLogWritten(kLogLevelError)) {
      LogE(kTag, "asr result not json %s", orv::LoggablePeerText(input, kLogLevelError).c_str());
    }
    return false;
  }
  const Json::Value* payload = orv::JsonMember(root, "payload");
  if (payload == nullptr) {
    if (IsLogWritten(kLogLevelError)) {
      LogE(kTag, "session message not have payload %s", orv::LoggablePeerText(input, kLogLevelError).c_str());
    }
    return false;
  }
  const Json::Value* result = orv::JsonMember(*payload, "result");
  if (result == nullptr || result->isObject() || result->isArray()) {
    if (IsLogWritten(kLogLevelError)) {
      LogE(kTag, "payload not have text result %s", orv::LoggablePeerText(input, kLogLevelError).c_str());
    }
    return false;
  }
  *out = MemberText(*result);
  if (IsLogWritten(kLogLevelInfo)) LogI(kTag, "text=%s", orv::LoggablePeerText(*out).c_str());
  // A result that is null or "" is no parse error: it answers false with no error line, and the
  // output is empty.
  return !out->empty();
}

// Hands on the whole "payload" member as JSON text, where ExtractResultText takes one value out of
// it. For {"payload":{"a":1},"b":2} the application sees the object holding "a" and nothing of
// "b".
bool ExtractPayloadText(const std::string& input, std::string* out) {
  out->clear();
  if (input.empty()) {
    if (IsLogWritten(kLogLevelError)) {
      LogE(kTag, "cannot parse result=%s", orv::LoggablePeerText(input, kLogLevelError).c_str());
    }
    return false;
  }
  Json::Value root;
  if (!orv::ParseJson(input, orv::JsonParseMode::kLenient, &root)) return false;
  const Json::Value* payload = orv::JsonMember(root, "payload");
  if (payload == nullptr) {
    LogE(kTag, "session message not have payload");
    return false;
  }
  *out = orv::WriteJson(*payload);
  return true;
}

// Without want_text the engine's full JSON is returned as fetched. With it the application gets
// just the recognised text, or an empty string when none can be extracted; the event is delivered
// either way.
std::string AsrResultText(DialogEngine* engine, bool want_text) {
  std::string text = FetchResultText(engine, orv::kInfoAsr);
  if (!want_text) return text;
  std::string result;
  if (ExtractResultText(text, &result) && IsLogWritten(kLogLevelInfo)) {
    LogI(kTag, "kEventAsrResult %s", orv::LoggablePeerText(result).c_str());
  }
  return result;
}

// The error text is for applications that asked for original results. In text mode the string is
// empty and the status code passed beside it tells what failed. The fetch is made in both modes.
std::string ErrorText(DialogEngine* engine, bool want_text) {
  std::string text = FetchResultText(engine, orv::kInfoError);
  return want_text ? std::string() : text;
}

// The keyword text of the trusted, confirmed and rejected events.
std::string WuwKeywordText(DialogEngine* engine) {
  std::string text;
  if (engine != nullptr && FetchInfo(*engine, orv::kInfoWuw, &text) == FetchResult::kFailed) {
    LogE(kTag, "get wuw info failed");
  }
  return text;
}

}  // namespace

namespace {
// Atomic because the binding may set it on a different thread from the one that makes the
// listener.
std::atomic<bool> g_binding_callbacks{false};
}  // namespace

void SetBindingCallbacks() { g_binding_callbacks.store(true); }
bool BindingCallbacks() { return g_binding_callbacks.load(); }

// Builds the table of functions the engine calls. Apart from the audio-state target, which binds
// its callback early, these functions look up the application's callback in OrvDialogOps at each
// call, so clearing the stored pointers there silences them without touching the engine's
// listener.
orv::DialogListener MakeDialogListener(void* user_data) {
  orv::DialogListener listener;
  listener.on_event_callback = &dialogListenerOnEvent;
  listener.on_need_audio_data = &dialogListenerOnNeedAudio;
  listener.on_audio_state_changed = &dialogListenerOnAudioState;
  listener.audio_state_target = &dialogListenerAudioStateTarget;
  // Read once, when the listener is made. A SetBindingCallbacks call that comes later takes effect
  // with the next initialisation.
  listener.audio_states_in_release = BindingCallbacks();
  listener.on_request_update_dialog = nullptr;
  listener.on_rms_changed = &dialogListenerOnRms;
  listener.user_data = static_cast<int64_t>(reinterpret_cast<intptr_t>(user_data));
  return listener;
}

// Works in three steps: the switch picks the public number, the text and its slot; then the status
// code is read; then the application is called. In text mode, kEventAsrResult with
// {"payload":{"result":"hi"}} arrives as event 9 with asr_result "hi", kws_result null and code 0.
void dialogListenerOnEvent(int64_t, const char* dialog_uuid, int32_t event, bool finish) {
  LogI(kTag, "dialogListenerOnEvent %d [%s]", event, orv::GetDialogEventName(event));
  OrvDialogOps& ops = OrvDialogOps::Instance();
  // This reference keeps the engine alive until the function returns, even if a release drops the
  // stored handle while the application's callback is running.
  std::shared_ptr<DialogEngine> handle = ops.Handle();
  DialogEngine* engine = handle.get();
  const bool want_text = ops.WantText();

  int32_t public_event = -1;
  Slot slot = Slot::kNone;
  std::string text;
  // Cases that do not set this pass the engine's own finish flag through. Timeouts, errors and
  // warnings force it to true; the plain speech start and end and the keyword result force it to
  // false.
  bool deliver_finish = finish;
  bool with_status = false;
  std::string fetched;
  switch (event) {
    case orv::kEventVadStart: public_event = 0, deliver_finish = false; break;
    case orv::kEventVadTimeout: public_event = 1, deliver_finish = true; break;
    case orv::kEventVadEnd: public_event = 2, deliver_finish = false; break;
    case orv::kEventOneshotTimeout: public_event = 12, deliver_finish = true; break;
    case orv::kEventWuw: {
      if (engine == nullptr) return;
      FetchResult got = FetchInfo(*engine, orv::kInfoWuw, &fetched);
      // A keyword result without its text is of no use to the application, so event 3 is not
      // delivered at all when the fetch fails. Compare kEventWuwEnd below, which is delivered
      // regardless.
      if (got == FetchResult::kNoBuffer) return;
      if (got == FetchResult::kFailed) {
        LogE(kTag, "get wuw result failed");
        return;
      }
      public_event = 3, slot = Slot::kKws, text = fetched, deliver_finish = false;
      break;
    }
    case orv::kEventWuwEnd: {
      // Event 7 reports the end of the keyword even when its text cannot be fetched or parsed;
      // asr_result is then an empty string. From the JSON only the member "word" is passed on.
      public_event = 7, slot = Slot::kAsr;
      FetchResult got = engine != nullptr ? FetchInfo(*engine, orv::kInfoWuw, &fetched) : FetchResult::kNoBuffer;
      if (got == FetchResult::kNoBuffer) {
        LogE(kTag, "obtain buffer failed");
      } else if (got == FetchResult::kFailed) {
        LogE(kTag, "get wuw info failed");
      }
      if (fetched.empty()) {
        if (IsLogWritten(kLogLevelError)) {
          LogE(kTag, "cannot parse result=%s", orv::LoggablePeerText(fetched, kLogLevelError).c_str());
        }
      } else {
        Json::Value root;
        const Json::Value* word = nullptr;
        if (orv::ParseJson(fetched, orv::JsonParseMode::kLenient, &root) &&
            (word = orv::JsonMember(root, "word")) != nullptr) {
          text = MemberText(*word);
          if (IsLogWritten(kLogLevelInfo)) LogI(kTag, "wuw text %s", orv::LoggablePeerText(text).c_str());
        }
      }
      break;
    }
    case orv::kEventWuwLocalTrusted:
      public_event = 4, slot = Slot::kKws, text = WuwKeywordText(engine);
      if (IsLogWritten(kLogLevelInfo)) LogI(kTag, "kEventKwsResult ===> %s", orv::LoggablePeerText(text).c_str());
      break;
    case orv::kEventWuwConfirm: public_event = 5, slot = Slot::kKws, text = WuwKeywordText(engine); break;
    case orv::kEventWuwReject: public_event = 6, slot = Slot::kKws, text = WuwKeywordText(engine); break;
    // This result travels through the general event callback as event 15, in the asr slot. The
    // JSON is passed whole whatever want_text says.
    case orv::kEventVprResult: {
      if (engine == nullptr) return;
      FetchResult got = FetchInfo(*engine, orv::kInfoVpr, &fetched);
      if (got == FetchResult::kNoBuffer) return;
      if (got == FetchResult::kFailed) {
        LogE(kTag, "get vpr result failed");
        return;
      }
      LogI(kTag, "kEventVprResult ===> %s", fetched.c_str());
      public_event = 15, slot = Slot::kAsr, text = fetched, deliver_finish = false;
      break;
    }
    case orv::kEventAttrResult: {
      if (engine == nullptr) return;
      FetchResult got = FetchInfo(*engine, orv::kInfoGender, &fetched);
      if (got == FetchResult::kNoBuffer) return;
      if (got == FetchResult::kFailed) {
        LogE(kTag, "get attr result failed");
        return;
      }
      LogI(kTag, "kEventAttrResult ===> %s", fetched.c_str());
      public_event = 18, slot = Slot::kAsr;
      // Original mode passes the fetched JSON, text mode only payload.gender. If that member
      // cannot be reached, event 18 still goes out with an empty text.
      if (!want_text) {
        text = fetched;
      } else if (fetched.empty()) {
        LogE(kTag, "attr result empty");
      } else {
        Json::Value root;
        const Json::Value* payload = nullptr;
        if (!orv::ParseJson(fetched, orv::JsonParseMode::kLenient, &root)) {
          if (IsLogWritten(kLogLevelError)) {
            LogE(kTag, "cannot parse result=%s", orv::LoggablePeerText(fetched, kLogLevelError).c_str());
          }
        } else if ((payload = orv::JsonMember(root, "payload")) == nullptr) {
          LogE(kTag, "session message not have payload");
        } else if (const Json::Value* gender = orv::JsonMember(*payload, "gender")) {
          text = MemberText(*gender);
        }
      }
      break;
    }
    case orv::kEventAsrPartialResult:
      public_event = 8, slot = Slot::kAsr, text = AsrResultText(engine, want_text);
      break;
    case orv::kEventAsrResult: public_event = 9, slot = Slot::kAsr, text = AsrResultText(engine, want_text); break;
    // The three error events share the last block, and the tests for a negative number keep the
    // first choice. kEventAsrError sets 10 and skips both tests, kEventDialogError arrives with -1
    // and takes 11, kEventText2ActionError takes 17. Putting a case between them would change
    // these numbers.
    case orv::kEventAsrError: public_event = 10; [[fallthrough]];
    case orv::kEventDialogError:
      if (public_event < 0) public_event = 11;
      [[fallthrough]];
    case orv::kEventText2ActionError:
      if (public_event < 0) public_event = 17;
      slot = Slot::kAsr, text = ErrorText(engine, want_text), deliver_finish = true, with_status = true;
      break;
    case orv::kEventDialogResult:
    case orv::kEventText2ActionDialogResult: {
      // Voice and text dialogs differ here in the public number (13 or 16) and in the kind of info
      // fetched; the extraction is the same.
      const bool dialog = event == orv::kEventDialogResult;
      public_event = dialog ? 13 : 16, slot = Slot::kAsr;
      fetched = FetchResultText(engine, dialog ? orv::kInfoDialog : orv::kInfoTextDialog);
      if (!want_text) {
        text = fetched;
      } else if (ExtractPayloadText(fetched, &text)) {
        if (IsLogWritten(kLogLevelInfo)) {
          LogI(kTag, dialog ? "kEventDialogResult %s" : "kEventText2ActionDialogResult %s",
               orv::LoggablePeerText(text).c_str());
        }
      }
      break;
    }
    case orv::kEventWuwHint: public_event = 14; break;
    case orv::kEventWarnning: {
      const int32_t status = engine != nullptr ? engine->GetStatus() : 0;
      // A warning is split by the engine's status: a microphone failure becomes 19, everything
      // else 21. Without an engine the status counts as 0, which gives 21.
      public_event = status == orv::kOrvErrMicrophone ? 19 : 21, deliver_finish = true, with_status = true;
      break;
    }
    case orv::kEventWuwError:
      public_event = 21, slot = Slot::kAsr, text = ErrorText(engine, want_text), deliver_finish = true;
      with_status = true;
      break;
    case orv::kEventDialogEx:
      // This event carries the dialog's id in the asr slot in place of a result. A null id becomes
      // "", because a std::string must not be built from a null pointer.
      public_event = 20, slot = Slot::kAsr, text = dialog_uuid != nullptr ? dialog_uuid : "";
      break;
    case orv::kEventBeforeConnection: public_event = 22; break;
    case orv::kEventSentenceStart: public_event = 23; break;
    case orv::kEventSentenceEnd:
      public_event = 24, slot = Slot::kAsr;
      fetched = FetchResultText(engine, orv::kInfoTranscriber);
      if (!want_text) {
        text = fetched;
      } else if (ExtractResultText(fetched, &text) || !text.empty()) {
        if (IsLogWritten(kLogLevelInfo)) LogI(kTag, "GetTranscriberResult %s", orv::LoggablePeerText(text).c_str());
      }
      break;
    case orv::kEventSentenceSemantics: public_event = 25; break;
    case orv::kEventTranscriberComplete: public_event = 26; break;
    default:
      return;  // not a public event
  }
  // Events that are neither errors nor warnings report code 0, whatever status the engine holds at
  // that moment.
  const int32_t code = with_status && engine != nullptr ? engine->GetStatus() : 0;
  OrvDialogEventFn callback = ops.EventCallback();
  if (callback != nullptr) {
    const InCallback in_callback(&t_event_callbacks);
    // Both texts point into a local string, so the application has to copy what it wants to keep
    // before its callback returns.
    callback(ops.CallbacksUserData(), public_event, 0, slot == Slot::kKws ? text.c_str() : nullptr,
             slot == Slot::kAsr ? text.c_str() : nullptr, deliver_finish, code);
  }
  // Done after the callback has returned and its counters are lowered, so the restart does not
  // count as a call from inside the application. It also happens when no event callback is set.
  if (event == orv::kEventWuwReject) ops.RestartLastDialog(*OrvAbsLayer::GetInstance());
}

// Answers for the calling thread alone: a callback running on another thread does not make this
// true.
bool InEventCallback() { return t_event_callbacks > 0; }

bool InApplicationCallback() { return t_app_callbacks > 0; }

// The pointer passed in is ignored in favour of the stored user data. With no callback set the
// answer is 0 bytes, which leaves the buffer untouched.
int32_t dialogListenerOnNeedAudio(void*, void* buffer, int32_t length) {
  OrvDialogOps& ops = OrvDialogOps::Instance();
  OrvNeedAudioFn callback = ops.NeedAudioCallback();
  if (callback == nullptr) return 0;
  const InCallback in_callback;
  return callback(ops.CallbacksUserData(), static_cast<char*>(buffer), length);
}

void dialogListenerOnAudioState(void*, int32_t state) {
  OrvDialogOps& ops = OrvDialogOps::Instance();
  OrvAudioStateFn callback = ops.AudioStateCallback();
  if (callback == nullptr) return;
  const InCallback in_callback;
  callback(ops.CallbacksUserData(), state);
}

// Looks the callback and its user data up now and returns a function that holds both. Unlike
// dialogListenerOnAudioState it no longer depends on OrvDialogOps, so a state can still be
// delivered after ForgetCallbacks has cleared the stored pointers. An empty function is returned
// when there is no callback, so test it before calling.
std::function<void(int32_t)> dialogListenerAudioStateTarget(void*) {
  OrvDialogOps& ops = OrvDialogOps::Instance();
  const OrvAudioStateFn callback = ops.AudioStateCallback();
  if (callback == nullptr) return nullptr;
  void* const user_data = ops.CallbacksUserData();
  return [callback, user_data](int32_t state) {
    // Counted when the returned function runs, on whichever thread runs it, not on the thread that
    // asked for the target.
    const InCallback in_callback;
    callback(user_data, state);
  };
}

void dialogListenerOnRms(void*, float* level, int32_t value) {
  OrvDialogOps& ops = OrvDialogOps::Instance();
  OrvRmsFn callback = ops.RmsCallback();
  if (callback == nullptr) return;
  const InCallback in_callback;
  callback(ops.CallbacksUserData(), level, value);
}

}  // namespace orvsdk
