/*
 * Turns queued control of a continuous transcription into calls on a cloud request, and the
 * request's events into listener calls. KivSt itself only stores the listener, starts the thread
 * and posts messages; its Core builds the request from the configuration when a start is handled
 * and receives the events through static callbacks that carry the Core as user data. Init has to
 * come first, as it supplies both the listener and the thread. Sentence ends take an extra path:
 * their JSON may hold a stashed text, which is passed on as a further partial result.
 */
#include "cloud/kiv_st.h"

#include <json/value.h>

#include <string>
#include <utility>

#include "cloud/kiv_looper_wrapper.h"
#include "core/json_writer.h"
#include "core/log.h"
#include "core/secrets.h"

namespace {
constexpr const char* kTag = "KivSt";
// Handled in HandleOther; the value is the gap left in the code list that Core hands to its base,
// so the two must be changed together.
constexpr int32_t kMsgControl = 3;

// The sentence-end message with payload "result" replaced by the stashed
// text, or an empty text when the message stashed nothing.
std::string StashedResult(const std::string& text) {
  // Example: {"payload":{"result":"a","stash_result":{"text":"b"}}} comes back with "result" set
  // to "b" and all else unchanged, stash_result included. Text that does not parse gives an empty
  // string, which the caller takes as nothing to report.
  Json::Value message;
  if (!orv::ParseJson(text, orv::JsonParseMode::kLenient, &message)) {
    if (IsLogWritten(kLogLevelError)) {
      LogE(kTag, "cannot parse result=%s", orv::LoggablePeerText(text, kLogLevelError).c_str());
    }
    return std::string();
  }
  // Each step tests the pointer before it, so a message without payload, stash_result or text
  // falls through to the empty return instead of dereferencing null.
  const Json::Value* payload = orv::JsonMember(message, "payload");
  const Json::Value* stash = payload != nullptr ? orv::JsonMember(*payload, "stash_result") : nullptr;
  const Json::Value* stash_text = stash != nullptr ? orv::JsonMember(*stash, "text") : nullptr;
  if (stash_text == nullptr || !stash_text->isString() || stash_text->asString().empty()) return std::string();
  // Copied out first, because stash_text points into the same message that the next line modifies.
  const std::string stashed = stash_text->asString();
  message["payload"]["result"] = stashed;
  if (IsLogWritten(kLogLevelInfo)) LogI(kTag, "stash result txt is %s", orv::LoggablePeerText(stashed).c_str());
  return orv::WriteJson(message);
}
}  // namespace

class KivSt::Core : public KivLooperWrapper {
 public:
  Core() : KivLooperWrapper(kTag, "kiv_st_thread", Messages{0, 1, 2, 4}) {}

  KivStListener listener;  // written by Init while no request runs

 protected:
  // Builds and configures one request. The callbacks are registered before the request is created
  // and hold a raw pointer to this Core, so the Core has to outlive the events. A null return
  // means that no request was created; in that case current_customization_id keeps its former
  // value.
  std::unique_ptr<KivRequest> MakeRequest(orv::EasyMessage& /*start*/, const KivConfig& config) override {
    LogConnect(config);
    callbacks().setOnRecognitionStarted(&StOnStarted, this);
    callbacks().setOnSentenceBegin(&StOnSentenceBegin, this);
    callbacks().setOnRecognitionResultChanged(&StOnResultChanged, this);
    callbacks().setOnSentenceEnd(&StOnSentenceEnd, this);
    callbacks().setOnSentenceSemantics(&StOnSentenceSemantics, this);
    callbacks().setOnRecognitionCompleted(&StOnCompleted, this);
    callbacks().setOnTaskFailed(&StOnOperationFailed, this);
    callbacks().setOnChannelClosed(&StOnChannelClosed, this);
    std::unique_ptr<KivRequest> request(client().createTranscriberRequest(table(), nullptr));
    if (request == nullptr) return nullptr;
    current_customization_id = config.GetCustomizationId();
    // Borrowed pointer for the setters below; ownership stays with the unique_ptr that is
    // returned.
    KivRequest* r = request.get();
    SetVoiceParams(r, config);
    if (!config.GetSrModel().empty()) SetParam(r, "model", config.GetSrModel());
    SetParamIfSet(r, "customization_id", config.GetCustomizationId());
    SetParamIfSet(r, "vocabulary_id", config.GetVocabularyId());
    SetParamIfSet(r, "enable_intermediate_result", config.GetEnableIntermediateResult());
    SetParamIfSet(r, "enable_punctuation_prediction", config.GetEnablePunctuationPrediction());
    SetParamIfSet(r, "enable_words", config.GetEnableWords());
    SetParamIfSet(r, "enable_inverse_text_normalization", config.GetEnableInverseTextNormalization());
    if (!config.GetMaxSentenceSilence().empty()) SetParam(r, "max_sentence_silence", config.GetMaxSentenceSilence());
    SetParamIfSet(r, "enable_ignore_sentence_timeout", config.GetEnableIgnoreSentenceTimeout());
    SetParamIfSet(r, "disfluency", config.GetDisfluency());
    SetParamIfSet(r, "vad_model", config.GetVadModel());
    if (!config.GetSpeechNoiseThreshold().empty()) {
      SetParam(r, "speech_noise_threshold", config.GetSpeechNoiseThreshold());
    }
    // Only the exact text "true" switches this on; "1" or "True" leaves the parameter unset.
    if (config.GetEnableDirectHost() == "true") SetParam(r, "DirectHost", "true");
    SetHostParam(r, config);
    if (!config.GetToken().empty()) r->setToken(config.GetToken().c_str());
    // Held in a local so that the buffer behind c_str() lives through the setContext call.
    const std::string context = ContextJson();
    r->setContext(context.c_str());
    SetExtendConfig(r, config.GetExtendConfig());
    return request;
  }

  // Returns true for a control message even when nothing could be sent, since the message has
  // still been dealt with; false means that the code is not one of this class.
  bool HandleOther(orv::EasyMessage& message) override {
    if (message.what != kMsgControl) return false;
    if (request() == nullptr) {
      LogE(kTag, "control with null sdk request");
    } else {
      // The configuration of the running request: the copy of its start.
      const std::string id = current_customization_id;
      if (id.empty()) {
        LogE(kTag, "want control but not param available");
      } else {
        // The parameter has to be set before controlJob, which takes no arguments of its own.
        SetParam(request(), "customization_id", id);
        request()->controlJob();
      }
    }
    // Reached on the failing paths too: Control posts with waiting on, and would otherwise sit out
    // its whole wait when there is no request or no id.
    Answer(message);
    return true;
  }

  // Set by MakeRequest and read by HandleOther, so a configuration update between the two does not
  // change which id a control sends.
  std::string current_customization_id;  // looper thread only

 private:
  using Events = KivEvents<Core>;

  static void StOnStarted(KivEvent* event, void* user_data) {
    LogD(kTag, "callback StOnStarted in thread=%ld", KivThreadNumber());
    Events::Started(event, user_data, kTag);
  }

  static void StOnSentenceBegin(KivEvent* event, void* user_data) {
    LogD(kTag, "callback StOnSentenceBegin in thread=%ld", KivThreadNumber());
    Events::Text(event, user_data, kTag, "already cancel ignore it in StOnSentenceBegin",
                 &KivStListener::on_sentence_begin);
  }

  static void StOnSentenceSemantics(KivEvent* event, void* user_data) {
    LogD(kTag, "callback StOnSentenceSemantics in thread=%ld", KivThreadNumber());
    Events::Text(event, user_data, kTag, "already cancel ignore it in StOnSentenceSemantics",
                 &KivStListener::on_sentence_semantics);
  }

  static void StOnChannelClosed(KivEvent* event, void* user_data) {
    LogD(kTag, "callback OnChannelClosed in thread=%ld", KivThreadNumber());
    Events::Text(event, user_data, kTag, "already cancel ignore it in StOnChannelClosed", &KivStListener::on_closed);
  }

  // The listener gets the untouched sentence end first, then, if a text was stashed, on_result
  // with 1, the same value StOnResultChanged uses for partial results. Both listener pointers are
  // optional and tested separately.
  static void StOnSentenceEnd(KivEvent* event, void* user_data) {
    LogD(kTag, "callback StOnSentenceEnd in thread=%ld", KivThreadNumber());
    Core* self = Events::Live(user_data, kTag, "already cancel ignore it in StOnSentenceEnd");
    if (self == nullptr) return;
    const std::string& text = KivEventText(event);
    if (self->listener.on_sentence_end != nullptr) self->listener.on_sentence_end(text, self->listener.user_data);
    const std::string stashed = StashedResult(text);
    if (!stashed.empty() && self->listener.on_result != nullptr) {
      self->listener.on_result(1, stashed, self->listener.user_data);
    }
  }

  static void StOnResultChanged(KivEvent* event, void* user_data) {
    LogD(kTag, "callback StOnResultChanged in thread=%ld", KivThreadNumber());
    Events::Result(event, user_data, kTag, 1, "already cancel ignore it in StOnResultChanged");
  }

  // Passes 0 where the partial results pass 1; that number is how on_result tells the final
  // transcription from the others.
  static void StOnCompleted(KivEvent* event, void* user_data) {
    LogD(kTag, "callback StOnCompleted in thread=%ld", KivThreadNumber());
    Events::Result(event, user_data, kTag, 0, "already cancel ignore it in StOnCompleted");
  }

  static void StOnOperationFailed(KivEvent* event, void* user_data) {
    LogD(kTag, "callback OnOperationFailed in thread=%ld", KivThreadNumber());
    Events::Failed(event, user_data, kTag, "already cancel ignore it in StOnOperationFailed");
  }
};

KivSt::KivSt() : KivVoiceService(std::make_shared<Core>()) {}

// The downcast holds because the constructor hands the base a Core and nothing else.
KivSt::Core& KivSt::core() const { return static_cast<Core&>(wrapper()); }

bool KivSt::Init(const KivStListener& listener, const KivConfig& config) {
  // Stored before the thread starts, so that no event can meet an unset listener.
  core().listener = listener;
  return core().StartThread(config);
}

bool KivSt::UpdateConfig(const KivConfig& config) {
  LogI(kTag, "update config");
  core().UpdateConfig(config);
  return true;
}

bool KivSt::Control() {
  LogI(kTag, "control");
  orv::EasyMessage message;
  message.what = kMsgControl;
  // True says that the looper answered in time, not that a command went out: a control without a
  // request is answered as well.
  return core().PostMessage(std::move(message), true, "control");
}
