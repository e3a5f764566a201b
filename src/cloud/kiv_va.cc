#include "cloud/kiv_va.h"

#include <json/value.h>

#include <exception>
#include <thread>
#include <utility>
#include <vector>

#include "cloud/kiv_request_param.h"
#include "core/json_writer.h"
#include "core/log.h"
#include "core/secrets.h"
#include "core/thread_safety.h"

namespace {

constexpr const char* kTag = "KivVA";
constexpr int kMaskBits = 32;

// The wrapper whose event the calling thread is delivering, if any.
thread_local const KivVA* t_delivering = nullptr;

// Marks the calling thread as delivering an event of `va`.
class DeliveryScope {
 public:
  explicit DeliveryScope(const KivVA* va) : previous_(t_delivering) { t_delivering = va; }
  ~DeliveryScope() { t_delivering = previous_; }
  DeliveryScope(const DeliveryScope&) = delete;
  DeliveryScope& operator=(const DeliveryScope&) = delete;

 private:
  const KivVA* const previous_;
};

// The events a start's own thread reports while the start holds the
// wrapper's mutex (a refused connection's failure): kept until the start has
// let the mutex go, then handed to the listener on the same thread.
struct StartHold {
  const KivVA* va;
  std::vector<KivVA::HeldEvent> events;
};
thread_local StartHold* t_start_hold = nullptr;

// Marks the calling thread as running a start of `hold.va` under its mutex.
class StartHoldScope {
 public:
  explicit StartHoldScope(StartHold* hold) : previous_(t_start_hold) { t_start_hold = hold; }
  ~StartHoldScope() { t_start_hold = previous_; }
  StartHoldScope(const StartHoldScope&) = delete;
  StartHoldScope& operator=(const StartHoldScope&) = delete;

 private:
  StartHold* const previous_;
};

bool Bit(int32_t mask, int bit) { return ((static_cast<uint32_t>(mask) >> bit) & 1u) != 0; }

void SetText(KivRequest* request, const char* key, const std::string& value) {
  request->setParam(key, value.empty() ? nullptr : value.c_str());
}

void SetIfSet(KivRequest* request, const char* key, const std::string& value) {
  if (value.empty()) return;
  LogI(kTag, "set param %s: %s", key, orv::LoggableParam(key, value.c_str()).c_str());
  request->setParam(key, value.c_str());
}

void SetIfNotEmpty(KivRequest* request, const char* key, const std::string& value) {
  if (!value.empty()) request->setParam(key, value.c_str());
}

}  // namespace

KivVA::KivVA() = default;

KivVA::~KivVA() { ResetListener(); }

bool KivVA::InOwnDelivery(const char* operation) const {
  if (t_delivering != this) return false;
  LogE(kTag, "%s inside an event of its own request refused", operation);
  return true;
}

void KivVA::Init(const KivConfig& config, orv::KivVAListener* listener) {
  orv::MutexLock lock(mutex_);
  config_ = config;
  listener_.store(listener);
  running_.store(false);
}

void KivVA::ResetListener() {
  listener_.store(nullptr);
  running_.store(false);
  if (InOwnDelivery("ResetListener")) return;
  {
    // A start waiting for the server does not hold the release up.
    orv::UniqueLock pending(start_mutex_);
    if (start_abort_ != nullptr) {
      LogI(kTag, "end the start in progress of a released listener");
      start_abort_->Abort();
    }
    // A start's failure on its way to the listener (taken before the
    // listener was forgotten) has reached it once this returns.
    const auto delivered = [this]() REQUIRES(start_mutex_) { return held_deliveries_ == 0; };
    if (!held_done_.wait_for(pending, held_wait_, delivered)) {
      LogE(kTag, "a start's failure still reaches the released listener");
    }
  }
  // Nor does a stop waiting for the service's answer.
  EndStop();
  orv::MutexLock lock(mutex_);
  if (request_ != nullptr) {
    LogI(kTag, "cancel the request of a released listener");
    cancel_.store(true);
    request_->cancel();
    DropRequest();
  }
}

void KivVA::DropRequest() {
  request_.reset();
  orv::MutexLock lock(start_mutex_);
  stop_abort_.reset();
}

bool KivVA::EndStop() {
  orv::MutexLock lock(start_mutex_);
  if (stop_abort_ == nullptr) return false;
  if (!stop_abort_->aborted()) {
    if (stopping_) LogI(kTag, "end the stop's wait for the service");
    stop_abort_->Abort();
  }
  return true;
}

bool KivVA::UpdateConfig(const KivConfig& config) {
  orv::MutexLock lock(mutex_);
  config_ = config;
  return true;
}

void KivVA::SetWaits(const KivWrapperWaits& waits) {
  orv::MutexLock lock(mutex_);
  waits_ = waits;
  orv::MutexLock pending(start_mutex_);
  held_wait_ = waits.session.receiveJoin;
}

std::string KivVA::StartJobs(int32_t mask) {
  Json::Value jobs(Json::arrayValue);
  if (Bit(mask, 0)) jobs.append(VATaskName(0));
  if (Bit(mask, 3)) jobs.append(VATaskName(3));
  const char* recognition = nullptr;
  for (int bit : {6, 7, 1}) {
    if (Bit(mask, bit)) {
      recognition = VATaskName(bit);
      break;
    }
  }
  if (Bit(mask, 4)) {
    std::string element = VATaskName(4);
    if (recognition != nullptr) element += std::string(",") + recognition;
    jobs.append(element);
  } else if (recognition != nullptr) {
    jobs.append(recognition);
  }
  if (Bit(mask, 2)) jobs.append(VATaskName(2));
  return orv::WriteJson(jobs);
}

std::string KivVA::ControlJobs(int32_t mask) {
  Json::Value jobs(Json::arrayValue);
  for (int bit = 0; bit < kMaskBits; ++bit) {
    if (Bit(mask, bit)) jobs.append(VATaskName(bit));
  }
  return orv::WriteJson(jobs);
}

bool KivVA::ExpireStart() {
  orv::MutexLock lock(start_mutex_);
  if (start_abort_ == nullptr) return false;
  LogI(kTag, "end the start's wait for the service");
  start_abort_->Expire();
  return true;
}

bool KivVA::EndStart() {
  orv::MutexLock lock(start_mutex_);
  --starts_;
  const bool cancelled = cancel_during_start_;
  cancel_during_start_ = false;
  return cancelled;
}

bool KivVA::Start(VAParam& param) {
  if (InOwnDelivery("Start")) return false;
  // Counted before the wrapper's mutex is taken: a cancel from now on does
  // not wait for this start but is left to it (see Cancel).
  {
    orv::MutexLock lock(start_mutex_);
    ++starts_;
  }
  // The request held now goes with this start: a stop of it that waits for
  // the service does not hold the start up.
  EndStop();
  StartHold hold{this, {}};
  bool started = false;
  uint64_t serial = 0;
  {
    orv::MutexLock lock(mutex_);
    {
      orv::MutexLock pending(start_mutex_);
      serial = ++start_serial_;
    }
    {
      // What the start's own thread reports meanwhile waits for the mutex
      // to be let go (the listener takes the engine's locks).
      StartHoldScope scope(&hold);
      started = StartLocked(param);
    }
    // Taken in one step with the count, so that no cancel is left behind.
    if (EndStart()) {
      LogI(kTag, "cancelled while starting");
      if (request_ != nullptr) {
        // The cancel came while the start waited for the server: the request
        // ends now, and its events are dropped.
        cancel_.store(true);
        request_->cancel();
        DropRequest();
      }
      running_.store(false);
      for (const HeldEvent& event : hold.events) LogE(kTag, "already cancel ignore it in %s", event.name);
      return false;
    }
    if (started) running_.store(true);
  }
  DeliverHeld(hold.events, serial);
  return started;
}

void KivVA::DeliverHeld(const std::vector<HeldEvent>& events, uint64_t serial) {
  for (const HeldEvent& event : events) {
    {
      // A start or a cancel that came since has overtaken this start: its
      // failure is not news.
      orv::MutexLock lock(start_mutex_);
      if (serial != start_serial_ || (event.drop_after_cancel && cancel_.load())) {
        LogE(kTag, "already cancel ignore it in %s", event.name);
        continue;
      }
      ++held_deliveries_;
    }
    // Read once counted: a release that forgets the listener meanwhile
    // waits for this call (see ResetListener).
    if (orv::KivVAListener* listener = listener_.load()) {
      DeliveryScope scope(this);
      try {
        (listener->*event.operation)(event.response);
      } catch (const std::exception& e) {
        LogE(kTag, "listener failed in %s: %s", event.name, e.what());
      } catch (...) {
        LogE(kTag, "listener failed in %s", event.name);
      }
    }
    orv::MutexLock lock(start_mutex_);
    --held_deliveries_;
    held_done_.notify_all();
  }
}

bool KivVA::StartLocked(VAParam& param) {
  if (request_ != nullptr) {
    LogI(kTag, "release request first");
    // What its cancel makes the connection report is not news: it would
    // reach the listener as a failure of the dialog that starts now. The
    // flag is cleared below, once its receive thread has been joined.
    cancel_.store(true);
    request_->cancel();
    DropRequest();
  }
  {
    orv::MutexLock pending(start_mutex_);
    // A cancel that came before the start began is its cancel.
    if (cancel_during_start_) return false;
    cancel_.store(false);
  }
  LogI(kTag, "start VA with param=>%s", param.Describe().c_str());
  // A table of its own for each request: a receive thread an earlier
  // request's end left may still read that one's.
  callbacks_ = std::make_shared<KivSpeechCallback>();
  callbacks_->setOnRecognitionStarted(&VAOnTaskStart, this);
  callbacks_->setOnTaskCompleted(&VAOnTaskStop, this);
  callbacks_->setOnTaskFailed(&VAOnTaskFailed, this);
  callbacks_->setOnChannelClosed(&VAOnChannelClosed, this);
  callbacks_->setOnRecognitionResultChanged(&VAOnRecognitionResultChange, this);
  callbacks_->setOnRecognitionCompleted(&VAOnRecognitionComplete, this);
  callbacks_->setOnWakeWordVerificationCompleted(&VAOnWakeWordVerificationCompleted, this);
  callbacks_->setOnDialogResultGenerated(&VAOnDialogResult, this);
  callbacks_->setOnAttrCompleted(&VAOnAttrComplete, this);
  callbacks_->setOnVprCompleted(&VAOnVprCompleted, this);
  callbacks_->setOnBinaryDataReceived(&VAOnBinaryDataReceived, this);
  callbacks_->setOnSynthesisCompleted(&VAOnSynthesisCompleted, this);
  if (param.start_tasks == 0) {
    LogE(kTag, "no task specific");
    return false;
  }
  std::unique_ptr<KivRequest> request(client_.createVirtualAssistantRequest(callbacks_));
  if (request == nullptr) {
    LogE(kTag, "createVirtualAssistantRequest failed");
    return false;
  }
  KivRequest* r = request.get();
  const KivConfig& c = config_;
  SetText(r, "Url", c.GetUrl());
  SetText(r, "appkey", c.GetKey());
  r->setToken(c.GetToken().empty() ? nullptr : c.GetToken().c_str());
  SetText(r, "format", c.GetSrFormat());
  SetText(r, "sample_rate", c.GetSampleRate());
  SetIfSet(r, "enable_intermediate_result", c.GetEnableIntermediateResult());
  SetIfSet(r, "enable_sentence_detection", c.GetEnableSentenceDetection());
  SetIfSet(r, "enable_punctuation_prediction", c.GetEnablePunctuationPrediction());
  SetIfSet(r, "enable_inverse_text_normalization", c.GetEnableInverseTextNormalization());
  SetIfSet(r, "enable_voice_detection", c.GetEnableVoiceDetection());
  SetIfSet(r, "enable_decoder_vad", c.GetEnableDecoderVad());
  SetIfSet(r, "enable_word_level_result", c.GetEnableWordLevelResult());
  SetIfSet(r, "max_start_silence", c.GetMaxStartSilence());
  SetIfSet(r, "max_end_silence", c.GetMaxEndSilence());
  SetIfSet(r, "customization_id", c.GetCustomizationId());
  SetIfSet(r, "vocabulary_id", c.GetVocabularyId());
  if (!param.wuw.empty()) {
    r->setParam("wake_word", param.wuw.c_str());
    r->setParam("enable_wake_word_verification", "true");
  }
  SetIfNotEmpty(r, "wake_word_model", param.wuw_model);
  SetIfNotEmpty(r, "voiceprint_group_id", param.vpr_group_id);
  SetIfNotEmpty(r, "voiceprint_service_id", param.vpr_service_id);
  if (param.enable_cloud_vad) {
    r->setParam("enable_voice_detection", "true");
    r->setParam("max_start_silence", std::to_string(param.cloud_vad_front_sil).c_str());
    r->setParam("max_end_silence", std::to_string(param.cloud_vad_end_sil).c_str());
  }
  SetIfNotEmpty(r, "speech_model", param.speech_model);
  // The dialog's speech customisation id is only logged (in the description
  // above); the service takes the configuration's customization_id.
  if (param.enable_direct_host) {
    SetText(r, "Host", param.host);
    r->setParam("DirectHost", "true");
  } else {
    r->setParam("DirectHost", "false");
  }
  r->setSendTimeoutOnHttpDns(ParamTextToInt(c.GetSendTimeoutOnHttpdns().c_str()));
  r->setSendTimeoutOnLocalDns(ParamTextToInt(c.GetSendTimeoutOnLocaldns().c_str()));
  Json::Value vocabulary(Json::objectValue);
  for (const auto& [word, weight] : param.vocabulary) vocabulary[word] = weight;
  r->setParam("vocabulary", orv::WriteJson(vocabulary).c_str());
  SetIfNotEmpty(r, "dialog_id", param.dialog_id);
  SetIfNotEmpty(r, "dialog_context", param.dialog_context);
  Json::Value dialog_params(Json::arrayValue);
  for (const VAParam::NamedValues& group : param.dialog_params) {
    Json::Value object(Json::objectValue);
    for (const auto& [name, value] : group) object[name] = value;
    dialog_params.append(object);
  }
  r->setParam("dialog_params", orv::WriteJson(dialog_params).c_str());
  SetIfNotEmpty(r, "tts_format", param.tts_format);
  SetIfNotEmpty(r, "voice", param.voice);
  SetIfNotEmpty(r, "domain", param.domain);
  r->setParam("tts_sample_rate", std::to_string(param.tts_sample_rate).c_str());
  r->setParam("volume", std::to_string(param.volume).c_str());
  r->setParam("speech_rate", std::to_string(param.speech_rate).c_str());
  r->setParam("pitch_rate", std::to_string(param.pitch_rate).c_str());
  r->setParam("method", std::to_string(param.method).c_str());
  const std::string jobs = StartJobs(param.start_tasks);
  LogI(kTag, "set param start_jobs =%s", jobs.c_str());
  r->setParam("start_jobs", jobs.c_str());
  const std::string context = param.context.ToJson();
  r->setContext(context.c_str());
  if (waits_.receive.count() > 0) r->setRecvTimeout(static_cast<int>(waits_.receive.count()));
  r->kiv().setSessionWaits(waits_.session);
  // Held before the start, so that events of the start find their request's
  // wrapper complete; a failed start leaves none.
  request_ = std::move(request);
  // A cancel or a release from another thread ends the start's waits (the
  // connection's set-up, the server's first event) through this.
  auto abort = std::make_shared<transport::ConnectAbort>();
  request_->kiv().params()->connectLimits().abort = abort;
  {
    orv::MutexLock pending(start_mutex_);
    start_abort_ = abort;
    stop_abort_ = std::make_shared<transport::ConnectAbort>();
    if (cancel_during_start_) abort->Abort();
  }
  const int rc = request_->start();
  {
    orv::MutexLock pending(start_mutex_);
    start_abort_.reset();
  }
  request_->kiv().params()->connectLimits().abort.reset();
  if (rc < 0) {
    LogW(kTag, "start failed");
    DropRequest();
    return false;
  }
  LogI(kTag, "start done");
  return true;
}

bool KivVA::Control(VAParam& param) {
  LogI(kTag, "control with param=%s", param.Describe().c_str());
  if (InOwnDelivery("Control")) return false;
  orv::MutexLock lock(mutex_);
  if (request_ == nullptr) {
    LogE(kTag, "Control with empty request");
    return false;
  }
  if (cancel_.load()) {
    LogE(kTag, "cancel flag set, reject");
    return false;
  }
  if (param.start_tasks == 0 && param.stop_tasks == 0) {
    LogE(kTag, "both start or stop is empty");
    return false;
  }
  LogI(kTag, param.start_tasks != 0 ? "start task not empty" : "start task empty");
  request_->setParam("start_jobs", param.start_tasks != 0 ? ControlJobs(param.start_tasks).c_str() : "[]");
  LogI(kTag, param.stop_tasks != 0 ? "stop task not empty" : "stop task empty");
  request_->setParam("stop_jobs", param.stop_tasks != 0 ? ControlJobs(param.stop_tasks).c_str() : "[]");
  const std::string context = param.context.ToJson();
  request_->setContext(context.c_str());
  request_->controlJob();
  return true;
}

bool KivVA::Stop(VAParam param) {
  LogI(kTag, "stop");
  running_.store(false);
  if (InOwnDelivery("Stop")) return false;
  orv::MutexLock lock(mutex_);
  if (request_ == nullptr) {
    LogE(kTag, "Stop with empty request");
    return false;
  }
  if (cancel_.load()) {
    LogE(kTag, "cancel flag set, reject");
    return false;
  }
  const std::string context = param.context.ToJson();
  request_->setContext(context.c_str());
  {
    // EndStop (a next start, a cancel, a release) ends the stop's wait for
    // the service's answer through this, also when it came before the stop.
    orv::MutexLock pending(start_mutex_);
    request_->kiv().params()->connectLimits().abort = stop_abort_;
    stopping_ = true;
  }
  request_->stop();
  {
    orv::MutexLock pending(start_mutex_);
    stopping_ = false;
  }
  DropRequest();
  return true;
}

bool KivVA::UpdateAudio(const uint8_t* bytes, uint32_t length) {
  if (bytes == nullptr) {
    LogE(kTag, "refuse null audio");
    return false;
  }
  if (InOwnDelivery("UpdateAudio")) return false;
  orv::MutexLock lock(mutex_);
  if (request_ == nullptr) {
    LogE(kTag, "update audio with empty request");
    return false;
  }
  if (cancel_.load()) {
    LogE(kTag, "cancel flag set, reject");
    return false;
  }
  LogD(kTag, "update audio with len=%u", length);
  request_->sendAudio(bytes, length);
  return true;
}

void KivVA::Cancel() {
  LogI(kTag, "cancel");
  running_.store(false);
  if (InOwnDelivery("Cancel")) return;
  // A stop waiting for the service's answer holds the wrapper's mutex: it
  // ends at once, and the cancel finds its request gone.
  EndStop();
  {
    // A start waits for the server's first event under the wrapper's mutex;
    // the cancel does not wait behind it: it ends that wait, the start ends
    // its request, and every event of that request is dropped.
    orv::MutexLock lock(start_mutex_);
    if (starts_ > 0) {
      LogI(kTag, "cancel left to the start in progress");
      cancel_during_start_ = true;
      cancel_.store(true);
      if (start_abort_ != nullptr) start_abort_->Abort();
      return;
    }
  }
  orv::MutexLock lock(mutex_);
  CancelLocked();
}

void KivVA::CancelLocked() {
  if (request_ == nullptr) {
    LogE(kTag, "Cancel with empty request");
    return;
  }
  bool expected = false;
  if (!cancel_.compare_exchange_strong(expected, true)) {
    LogE(kTag, "cancel flag already set");
    return;
  }
  running_.store(false);
  request_->cancel();
  DropRequest();
}

// ---- events (the request's receive thread) ----------------------------------------

void KivVA::Forward(KivEvent* event, void* user_data, const char* name, bool drop_after_cancel,
                    void (orv::KivVAListener::*operation)(const std::string&)) {
  LogI(kTag, "%s", name);
  auto* self = static_cast<KivVA*>(user_data);
  if (event == nullptr || self == nullptr) {
    LogE(kTag, "va or response is null");
    return;
  }
  if (drop_after_cancel && self->cancel_.load()) {
    LogE(kTag, "already cancel ignore it in %s", name);
    return;
  }
  if (t_start_hold != nullptr && t_start_hold->va == self) {
    // Reported by the start itself: delivered once it has let its mutex go.
    t_start_hold->events.push_back(HeldEvent{name, drop_after_cancel, operation, event->getResponse()});
    return;
  }
  orv::KivVAListener* listener = self->listener_.load();
  if (listener == nullptr) return;
  DeliveryScope scope(self);
  (listener->*operation)(event->getResponse());
}

void KivVA::VAOnTaskStart(KivEvent* event, void* user_data) {
  auto* self = static_cast<KivVA*>(user_data);
  if (self != nullptr) {
    orv::MutexLock lock(self->start_mutex_);
    if (self->cancel_during_start_) {
      LogE(kTag, "already cancel ignore it in VAOnTaskStart");
      return;
    }
  }
  Forward(event, user_data, "VAOnTaskStart", false, &orv::KivVAListener::VAOnTaskStart);
}

void KivVA::VAOnTaskStop(KivEvent* event, void* user_data) {
  Forward(event, user_data, "VAOnTaskStop", true, &orv::KivVAListener::VAOnTaskStop);
}

void KivVA::VAOnTaskFailed(KivEvent* event, void* user_data) {
  auto* self = static_cast<KivVA*>(user_data);
  if (event != nullptr && self != nullptr && !self->cancel_.load()) LogI(kTag, "call onTaskFailed");
  Forward(event, user_data, "VAOnTaskFailed", true, &orv::KivVAListener::VAOnTaskFailed);
}

void KivVA::VAOnChannelClosed(KivEvent* event, void* user_data) {
  Forward(event, user_data, "VAOnChannelClosed", true, &orv::KivVAListener::VAOnChannelClosed);
}

void KivVA::VAOnRecognitionResultChange(KivEvent* event, void* user_data) {
  Forward(event, user_data, "VAOnRecognitionResultChange", true, &orv::KivVAListener::VAOnRecognitionResultChange);
}

void KivVA::VAOnRecognitionComplete(KivEvent* event, void* user_data) {
  Forward(event, user_data, "VAOnRecognitionComplete", true, &orv::KivVAListener::VAOnRecognitionComplete);
}

void KivVA::VAOnWakeWordVerificationCompleted(KivEvent* event, void* user_data) {
  Forward(event, user_data, "VAOnWakeWordVerificationCompleted", true,
          &orv::KivVAListener::VAOnWakeWordVerificationCompleted);
}

void KivVA::VAOnDialogResult(KivEvent* event, void* user_data) {
  Forward(event, user_data, "VAOnDialogResult", true, &orv::KivVAListener::VAOnDialogResult);
}

void KivVA::VAOnAttrComplete(KivEvent* event, void* user_data) {
  Forward(event, user_data, "VAOnAttrComplete", true, &orv::KivVAListener::VAOnAttrComplete);
}

void KivVA::VAOnVprCompleted(KivEvent* event, void* user_data) {
  Forward(event, user_data, "VAOnVprCompleted", true, &orv::KivVAListener::VAOnVprCompleted);
}

void KivVA::VAOnSynthesisCompleted(KivEvent* event, void* user_data) {
  Forward(event, user_data, "VAOnSynthesisCompleted", true, &orv::KivVAListener::VAOnSynthesisCompleted);
}

void KivVA::VAOnBinaryDataReceived(KivEvent* event, void* user_data) {
  LogI(kTag, "VAOnBinaryDataReceived");
  auto* self = static_cast<KivVA*>(user_data);
  if (event == nullptr || self == nullptr) {
    LogE(kTag, "va or response is null");
    return;
  }
  if (self->cancel_.load()) {
    LogE(kTag, "already cancel ignore it in VAOnBinaryDataReceived");
    return;
  }
  orv::KivVAListener* listener = self->listener_.load();
  if (listener == nullptr) return;
  DeliveryScope scope(self);
  listener->VAOnTtsDataRecevied(event->bytes());
}
