/*
 * Runs cloud wake-word verification on a looper thread. Init stores the listener and starts the
 * thread; Start, SendAudio and End then post work to it, and only a cancelling End waits. On the
 * looper thread Core turns a start message into a configured request and an end message into a
 * stop or a cancel. The request's events arrive in Core's static handlers, which get the Core back
 * through the user data pointer and, unless the request was cancelled, pass failures, closes and
 * the verdict on to the listener.
 */
#include "cloud/kiv_wwv.h"

#include <json/value.h>

#include <utility>

#include "cloud/kiv_looper_wrapper.h"
#include "core/json_writer.h"
#include "core/log.h"
#include "core/secrets.h"

namespace {
constexpr const char* kTag = "KivWwv";

// The model id a start message carries.
struct ModelIdPayload : KivLooperPayload {
  std::string model_id;
};
}  // namespace

// Each failure gives false, so only the log tells a refused wake word from an unreadable message.
// A text such as {"payload":{"accepted":true}} gives true.
bool KivWwv::ParseVerdict(const std::string& text, const char* tag) {
  Json::Value message;
  if (!orv::ParseJson(text, orv::JsonParseMode::kLenient, &message)) {
    LogE(tag, "parse resp failed");
    return false;
  }
  const Json::Value* payload = orv::JsonMember(message, "payload");
  if (payload == nullptr || !payload->isObject()) {
    LogE(tag, "payload is null");
    return false;
  }
  const Json::Value* accepted = orv::JsonMember(*payload, "accepted");
  // The member must be a real JSON boolean: asBool would also convert numbers, so without this
  // test "accepted": 1 would count as a yes.
  if (accepted == nullptr || !accepted->isBool()) {
    LogE(tag, "accepted is null");
    return false;
  }
  return accepted->asBool();
}

class KivWwv::Core : public KivLooperWrapper {
 public:
  Core() : KivLooperWrapper(kTag, "kiv_wwv_thread", Messages{}) {}

  KivWwvListener listener;  // written by Init while no request runs

 protected:
  std::unique_ptr<KivRequest> MakeRequest(orv::EasyMessage& start, const KivConfig& config) override {
    // The cast is unchecked, so a start message may carry no payload type but this one. The
    // pointer is null when Start was given an empty model id.
    auto* payload = static_cast<ModelIdPayload*>(start.obj);
    const std::string model_id = payload != nullptr ? payload->model_id : std::string();
    const std::string& sample_rate = config.GetSampleRate();
    LogW(kTag, "connect to %s with appkey %s format %s samplerate %s wakeup_word %s model_id %s",
         orv::LoggableUrl(config.GetUrl()).c_str(), orv::kHiddenValue, config.GetKwsFormat().c_str(),
         sample_rate.c_str(), start.text.c_str(), model_id.c_str());
    // The setting is a text, and only the exact "true" switches it on; with "True" or "1" the host
    // parameters below are not set.
    const bool direct = config.GetEnableDirectHost() == "true";
    if (direct) LogI(kTag, "use direct host %s", config.GetHost().c_str());
    callbacks().setOnVerificationStarted(&WwvOnStarted, this);
    callbacks().setOnTaskFailed(&WwvOnOperationFailed, this);
    callbacks().setOnChannelClosed(&WwvOnChannelClosed, this);
    callbacks().setOnRecognitionResultChanged(&WwvOnResultChanged, this);
    callbacks().setOnVerificationCompleted(&WwvOnCompleted, this);
    std::unique_ptr<KivRequest> request(client().createWakeWordVerifierRequest(table(), nullptr));
    if (request == nullptr) return nullptr;
    KivRequest* r = request.get();
    SetParam(r, "Url", config.GetUrl());
    if (direct) {
      SetParam(r, "Host", config.GetHost());
      SetParam(r, "DirectHost", "true");
    }
    SetParam(r, "appkey", config.GetKey());
    SetParam(r, "format", config.GetKwsFormat());
    SetParam(r, "sample_rate", config.GetSampleRate());
    r->setParam("model_id", model_id.c_str());
    r->setParam("wake_word", start.text.c_str());
    const std::string& token = config.GetToken();
    r->setToken(token.empty() ? nullptr : token.c_str());
    const std::string context = ContextJson();
    r->setContext(context.c_str());
    return request;
  }

  // Runs without waking a stopper; only a cancel's waiter is answered.
  void HandleEnd(orv::EasyMessage& message) override {
    // Without a request the message still sets the ended state and answers a cancel, so End(true)
    // does not sit out its time-out.
    if (request() == nullptr) {
      LogE(kTag, "end voice with null sdk request");
    } else if (message.param1 == 1) {
      // The flag goes up before the cancel, so that events the cancel itself raises are already
      // dropped by the handlers.
      set_cancelled(true);
      CancelRequest();
    } else {
      StopRequest();
    }
    set_state(kStateEnded);
    if (message.param1 == 1) Answer(message);
  }

 private:
  using Events = KivEvents<Core>;

  static void WwvOnStarted(KivEvent* event, void* user_data) {
    LogD(kTag, "callback OnStarted in thread=%ld", KivThreadNumber());
    Events::Started(event, user_data, kTag);
  }

  static void WwvOnOperationFailed(KivEvent* event, void* user_data) {
    LogD(kTag, "callback OnOperationFailed in thread=%ld", KivThreadNumber());
    Events::Failed(event, user_data, kTag, "cancel flag set in WwvOnOperationFailed ignore");
  }

  static void WwvOnChannelClosed(KivEvent* event, void* user_data) {
    LogD(kTag, "callback OnChannelClosed in thread=%ld", KivThreadNumber());
    Events::Text(event, user_data, kTag, "cancel flag set in WwvOnChannelClosed ignore", &KivWwvListener::on_closed);
  }

  static void WwvOnResultChanged(KivEvent* /*event*/, void* user_data) {
    LogD(kTag, "callback OnResultChanged in thread=%ld", KivThreadNumber());
    if (user_data == nullptr) LogE(kTag, "sdk is null");
  }

  static void WwvOnCompleted(KivEvent* event, void* user_data) {
    LogD(kTag, "callback OnCompleted in thread=%ld", KivThreadNumber());
    Core* self = Events::Live(user_data, kTag, "cancel flag set in WwvOnCompleted ignore");
    if (self == nullptr) return;
    // This is the value reported when the event is null: the listener is still told, with a
    // refusal.
    bool accepted = false;
    if (event != nullptr) {
      if (IsLogWritten(kLogLevelInfo)) {
        LogI(kTag, "OnCompleted resp=%s", orv::LoggablePeerText(event->getResponse()).c_str());
      }
      accepted = ParseVerdict(event->getResponse(), kTag);
    }
    if (self->listener.on_completed != nullptr) self->listener.on_completed(accepted, self->listener.user_data);
  }
};

KivWwv::KivWwv() : KivService(std::make_shared<Core>()) {}

KivWwv::Core& KivWwv::core() const { return static_cast<Core&>(wrapper()); }

bool KivWwv::Init(const KivWwvListener& listener, const KivConfig& config) {
  // Stored first, so that the listener is in place before the thread can make a request.
  core().listener = listener;
  if (config.GetEnableDirectHost() == "true") LogI(kTag, "use direct host %s", config.GetHost().c_str());
  return core().StartThread(config);
}

bool KivWwv::Start(const std::string& wake_word, const std::string& model_id, const orv::Context* context) {
  core().SetContext(context);
  orv::EasyMessage message;
  message.text = wake_word;
  if (!model_id.empty()) {
    auto* payload = new ModelIdPayload();
    payload->model_id = model_id;
    message.obj = payload;
    // The size counts a closing zero as well: a model id of 4 characters gives 5.
    message.size = static_cast<int32_t>(model_id.size() + 1);
  }
  core().PostStart(std::move(message), false);
  return true;
}

bool KivWwv::SendAudio(const uint8_t* bytes, int length) { return core().PostVoice(bytes, length); }

bool KivWwv::End(bool cancel) {
  if (!cancel) {
    core().PostStop();
  } else if (core().PostCancel() == KivLooperWrapper::CancelResult::kTimedOut) {
    LogW(kTag, "end timeout");
  }
  // A cancel that timed out also gives true and shows only in the log.
  return true;
}

bool KivWwv::IsInitialised() const { return core().thread_running(); }
