/*
 * Turns calls from outside threads into messages for one looper thread and runs their handlers
 * there. The posting half copies what it needs and, for a start or a cancel, blocks for a bounded
 * time; the handling half enters at Dispatch and is alone in touching the request, which therefore
 * has no lock. The halves share the configuration, context and waits under one mutex, the abort of
 * a connection set-up under a second, and a few atomics. StartThread comes before the other
 * operations, since without a running thread a post is only logged and dropped. Neither mutex is
 * held across a wait or a connect, because the looper thread takes both while it handles a start.
 */
#include "cloud/kiv_looper_wrapper.h"

#include <json/value.h>

#include <pthread.h>

#include <atomic>
#include <utility>

#include "core/json_writer.h"
#include "core/log.h"
#include "core/secrets.h"
#include "core/thread_safety.h"

namespace {

// The codes a waiting caller gets when no answer comes; the handler answers 0.
constexpr orv::ThreadOwner::WaitCodes kWaitCodes{-2, -3};
// AwaitQueued's message: answered, nothing else. Negative, so that no
// service's own message has its number.
constexpr int32_t kQueuedOutMessage = -2;

// Atomic because it may be set on one thread while a cancelling or releasing thread reads it.
std::atomic<KivSetupAbortHook> g_setup_abort_hook{nullptr};

// Frees the payload of a message that was not handled. Holds only the tag,
// so a thread draining late touches nothing of the wrapper.
orv::ThreadOwner::FreeFn FreePayload(const char* tag) {
  // The tag is captured as a bare pointer, so its text must outlive any thread that still drains.
  // The payload travels through a void pointer, so payload types should derive from
  // KivLooperPayload alone, which keeps both at one address.
  return [tag](orv::EasyMessage& message) {
    auto* payload = static_cast<KivLooperPayload*>(message.obj);
    message.obj = nullptr;
    if (payload == nullptr) return;
    if (const char* line = payload->ReleaseLine()) LogI(tag, "%s", line);
    delete payload;
  };
}

// Frees a handled message's payload, unless the handler took it.
struct PayloadGuard {
  explicit PayloadGuard(orv::EasyMessage& m) : message(m) {}
  // A handler that keeps the payload must set the message's obj to null before it returns, or the
  // payload is freed under its new owner. Deleting null does nothing, so messages without a
  // payload need no check.
  ~PayloadGuard() {
    delete static_cast<KivLooperPayload*>(message.obj);
    message.obj = nullptr;
  }
  // A reference, not a copy, so the destructor sees a handler's change to obj.
  orv::EasyMessage& message;
};

}  // namespace

KivLooperPayload::~KivLooperPayload() = default;

long KivThreadNumber() { return static_cast<long>(pthread_self()); }

const std::string& KivEventText(const KivEvent* event) {
  // Allocated once and never destroyed, so the returned reference stays valid even for a thread
  // still running while the process exits.
  static const std::string* const kEmpty = new std::string();
  return event != nullptr ? event->getResponse() : *kEmpty;
}

// The thread's receiver: holds the core, so a thread that outlives a
// bounded release keeps what it touches alive.
class KivLooperWrapper::Handler : public orv::EasyHandler {
 public:
  explicit Handler(std::shared_ptr<KivLooperWrapper> core) : core_(std::move(core)) {}
  void HandleMessage(orv::EasyMessage& message) override { core_->Dispatch(message); }

 private:
  const std::shared_ptr<KivLooperWrapper> core_;
};

KivLooperWrapper::KivLooperWrapper(const char* tag, const char* thread_name, Messages messages)
    : tag_(tag), messages_(messages), owner_(thread_name, FreePayload(tag)) {}

KivLooperWrapper::~KivLooperWrapper() = default;

// The wrapper must already be owned by a shared pointer, because shared_from_this is used for the
// handler. The configuration is stored before the thread starts, so the first start message finds
// it. If the thread already runs, it is kept and only the stored values change. On failure the
// state is left as it was.
bool KivLooperWrapper::StartThread(const KivConfig& config) {
  {
    orv::MutexLock lock(mutex_);
    config_ = config;
  }
  running_.store(false);
  listener_live_.store(true);
  LogI(tag_, "init with url %s appkey %s", orv::LoggableUrl(config.GetUrl()).c_str(), orv::kHiddenValue);
  if (owner_.IsRunning()) {
    LogW(tag_, "%s already running", owner_.name().c_str());
  } else if (owner_.Start(std::make_shared<Handler>(shared_from_this())) != orv::ThreadOwner::kStartOk) {
    LogE(tag_, "cannot start %s", owner_.name().c_str());
    return false;
  }
  state_.store(kStateInitialised);
  return true;
}

void KivLooperWrapper::UpdateConfig(const KivConfig& config) {
  orv::MutexLock lock(mutex_);
  config_ = config;
}

void KivLooperWrapper::SetWaits(const KivWrapperWaits& waits) {
  orv::MutexLock lock(mutex_);
  waits_ = waits;
}

void KivLooperWrapper::SetContext(const orv::Context* context) {
  if (context == nullptr) return;
  orv::MutexLock lock(mutex_);
  context_ = *context;
}

// Returns a copy, so a request is built from one consistent configuration even if UpdateConfig
// runs meanwhile.
KivConfig KivLooperWrapper::ConfigCopy() {
  orv::MutexLock lock(mutex_);
  return config_;
}

std::string KivLooperWrapper::ContextJson() {
  orv::MutexLock lock(mutex_);
  return context_.ToJson();
}

bool KivLooperWrapper::Post(const orv::EasyMessage& message, const char* operation) {
  if (owner_.Post(message)) return true;
  LogE(tag_, "%s does not run: %s dropped", owner_.name().c_str(), operation);
  return false;
}

// Without a running thread even a waiting start goes through the plain post, which logs the drop
// and returns at once. A timeout is only logged, so the caller learns of it from the log alone.
void KivLooperWrapper::PostStart(orv::EasyMessage message, bool wait) {
  message.what = messages_.start;
  if (!wait || !owner_.IsRunning()) {
    Post(message, "start");
    return;
  }
  std::chrono::milliseconds limit;
  {
    // The limit is copied and the lock released before the wait: HandleStart needs this mutex, so
    // holding it here would stall the very start being waited for.
    orv::MutexLock lock(mutex_);
    limit = waits_.start;
  }
  const int32_t answer = owner_.PostAndWait(std::move(message), static_cast<int>(limit.count()), kWaitCodes);
  if (answer == kWaitCodes.timeout) {
    LogE(tag_, "wait start timeout");
  } else if (answer == kWaitCodes.refused) {
    LogI(tag_, "start removed before it ran");
  }
}

// True means that the arguments were valid, not that the thread took the frame. Length 0 with a
// non-null pointer passes and posts an empty frame. The payload belongs to the message once posted
// and must not be touched afterwards.
bool KivLooperWrapper::PostVoice(const uint8_t* bytes, int length) {
  if (bytes == nullptr || length < 0) {
    LogE(tag_, "refuse audio %p len %d", static_cast<const void*>(bytes), length);
    return false;
  }
  auto* payload = new KivVoicePayload();
  payload->bytes.assign(bytes, bytes + length);
  orv::EasyMessage message;
  message.what = messages_.push_voice;
  message.obj = payload;
  message.size = length;
  Post(message, "voice");
  return true;
}

bool KivLooperWrapper::SetCancelOnce() {
  bool expected = false;
  // The exchange lets exactly one of several racing callers win. The flag then stays set until the
  // next HandleStart clears it, so a second cancel before that start gets false.
  if (cancel_.compare_exchange_strong(expected, true)) {
    RemoveQueued();
    AbortSetup();
    return true;
  }
  LogE(tag_, "cancel flag already set");
  return false;
}

void KivLooperWrapper::AbortSetup() {
  {
    orv::MutexLock lock(setup_mutex_);
    if (setup_abort_ == nullptr) return;
    LogI(tag_, "cancel the connection being set up");
    setup_abort_->Abort();
  }
  // Called after the setup lock is released: the hook may wait for the looper thread, which needs
  // that lock to leave RunCancellable. With no set-up in progress the early return skips the hook
  // too.
  if (KivSetupAbortHook hook = g_setup_abort_hook.load()) hook(*this);
}

void SetKivSetupAbortHook(KivSetupAbortHook hook) { g_setup_abort_hook.store(hook); }

bool KivLooperWrapper::AwaitQueued(int wait_ms) {
  if (!owner_.IsRunning()) return false;
  orv::EasyMessage message;
  message.what = kQueuedOutMessage;
  return owner_.PostAndWait(std::move(message), wait_ms, kWaitCodes) == 0;
}

// The -1 selects messages of every kind, so a waiting start is removed as well and its caller
// wakes with the refused code.
void KivLooperWrapper::RemoveQueued() { owner_.Remove(-1); }

// Only a passed deadline gives false. A message that was dropped, or removed before it ran, still
// counts as true, so PostCancel reports kDone when the thread does not run.
bool KivLooperWrapper::PostMessage(orv::EasyMessage message, bool wait, const char* operation) {
  if (!wait || !owner_.IsRunning()) {
    Post(message, operation);
    return true;
  }
  std::chrono::milliseconds limit;
  {
    orv::MutexLock lock(mutex_);
    limit = waits_.end;
  }
  return owner_.PostAndWait(std::move(message), static_cast<int>(limit.count()), kWaitCodes) != kWaitCodes.timeout;
}

KivLooperWrapper::CancelResult KivLooperWrapper::PostCancel() {
  // The queue is emptied before the end message is posted; the other way round, the removal would
  // take the end with it.
  if (!SetCancelOnce()) return CancelResult::kAlreadySet;
  orv::EasyMessage message;
  message.what = messages_.end;
  message.param1 = 1;
  return PostEnd(message, true) ? CancelResult::kDone : CancelResult::kTimedOut;
}

// Leaves the cancel flag alone, so results that arrive while the request stops still reach the
// listener.
void KivLooperWrapper::PostStop() {
  orv::EasyMessage message;
  message.what = messages_.end;
  message.param1 = 0;
  PostEnd(message, false);
}

void KivLooperWrapper::StartVoice(const orv::Context* context) {
  running_.store(true);
  // The context is stored before the post because MakeRequest may read it on the looper thread as
  // soon as the message is queued.
  SetContext(context);
  PostStart(orv::EasyMessage(), true);
}

void KivLooperWrapper::EndVoice(bool cancel, const orv::Context* context) {
  running_.store(false);
  SetContext(context);
  LogI(tag_, "end with cancel=%d", cancel ? 1 : 0);
  if (!cancel) {
    PostStop();
  } else if (PostCancel() == CancelResult::kTimedOut) {
    LogE(tag_, "wait end with cancel[%d] timeout", 1);
  }
}

void KivLooperWrapper::Release() {
  if (!owner_.IsRunning()) {
    // Nothing runs; a thread that ended by itself is collected.
    owner_.Stop();
    return;
  }
  std::chrono::milliseconds limit;
  {
    orv::MutexLock lock(mutex_);
    limit = waits_.release;
  }
  AbortSetup();
  orv::EasyMessage message;
  message.what = messages_.release;
  Post(message, "release");
  LogI(tag_, "wait kiv worker exit");
  const int result = owner_.StopAfterQueued(static_cast<int>(limit.count()));
  if (result == orv::ThreadOwner::kStopJoinTimedOut) LogE(tag_, "kiv worker did not exit in time");
  // Cleared only after the thread has ended or timed out, so events caused by the final stop still
  // reach the listener, while those of a thread that outlives the limit are dropped by
  // KivEvents::Of.
  listener_live_.store(false);
  running_.store(false);
  LogI(tag_, "kiv worker exit");
}

// ---- the looper thread --------------------------------------------------------

void KivLooperWrapper::Dispatch(orv::EasyMessage& message) {
  // Declared first, so the payload is freed whichever branch runs, including for an unknown
  // message.
  PayloadGuard guard(message);
  if (message.what == kQueuedOutMessage) {
    Answer(message);
  } else if (message.what == messages_.start) {
    HandleStart(message);
  } else if (message.what == messages_.push_voice) {
    HandleVoice(message);
  } else if (message.what == messages_.end) {
    HandleEnd(message);
  } else if (message.what == messages_.release) {
    HandleRelease(message);
  } else if (!HandleOther(message)) {
    LogW(tag_, "nothing to do with msg[%d]", message.what);
  }
}

void KivLooperWrapper::HandleStart(orv::EasyMessage& message) {
  if (request_ != nullptr) {
    LogE(tag_, "start with non null request");
    // The flag is raised before the old request is cancelled, so its late events are dropped, and
    // cleared only once that request is destroyed. Clearing it earlier would let old results pass
    // as new ones.
    cancel_.store(true);
    CancelRequest();
  }
  const KivConfig config = ConfigCopy();
  KivWrapperWaits waits;
  {
    orv::MutexLock lock(mutex_);
    waits = waits_;
  }
  cancel_.store(false);
  null_voice_logged_ = false;
  request_ = MakeRequest(message, config);
  if (request_ != nullptr) {
    // A receive wait of zero or less leaves the request's own timeout in place, whereas the
    // session waits are passed on regardless.
    if (waits.receive.count() > 0) request_->setRecvTimeout(static_cast<int>(waits.receive.count()));
    request_->kiv().setSessionWaits(waits.session);
    if (RunCancellable([](KivRequest& request) { return request.start(); }) < 0) {
      LogW(tag_, "start failed!");
      // Dropped before the hook runs, so OnStartFailed finds no request. The state is not changed:
      // after an earlier session it stays kStateEnded.
      request_.reset();
      OnStartFailed();
    } else {
      state_.store(kStateStarted);
      OnRequestStarted();
    }
  }
  // Reached also when no request was made or its start failed, so the waiter wakes early; the
  // answer does not tell success from failure.
  Answer(message);
}

void KivLooperWrapper::HandleVoice(orv::EasyMessage& message) {
  auto* voice = static_cast<KivVoicePayload*>(message.obj);
  if (request_ == nullptr) {
    if (!null_voice_logged_) LogE(tag_, "send voice with null sdk request");
    null_voice_logged_ = true;
    return;
  }
  if (voice == nullptr) return;
  // The bytes need to last only for this call's use here, as the guard in Dispatch frees them when
  // the handler returns.
  if (request_->sendAudio(voice->bytes.data(), voice->bytes.size()) < 0) {
    LogW(tag_, "send audio failed");
  } else {
    LogD(tag_, "send audio len = %d", static_cast<int>(voice->bytes.size()));
  }
}

// A missing request still sets the state and answers, otherwise the caller would sit out the whole
// end wait. The state is stored before the answer, so a woken caller already reads kStateEnded.
void KivLooperWrapper::HandleEnd(orv::EasyMessage& message) {
  if (request_ == nullptr) {
    LogE(tag_, "end voice with null sdk request");
  } else if (message.param1 == 1) {
    cancel_.store(true);
    CancelRequest();
    LogI(tag_, "cancel done");
  } else {
    StopRequest();
  }
  state_.store(kStateEnded);
  Answer(message);
}

void KivLooperWrapper::ReleaseRequest() {
  // A request in any state but started is destroyed without a stop.
  if (request_ != nullptr && state_.load() == kStateStarted) StopRequest();
  request_.reset();
}

void KivLooperWrapper::HandleRelease(orv::EasyMessage& /*message*/) {
  LogI(tag_, "start release");
  ReleaseRequest();
  // Exit is asked for only after the request is gone, since the request must be destroyed on this
  // thread. No answer is sent, because Release waits for the thread itself.
  owner_.RequestExit();
  LogI(tag_, "end release");
}

// Gives -1 without a request. The abort is placed in the request before run, so the set-up can
// find it, and run executes without the setup lock, so AbortSetup can get in. The function passed
// in must not drop the held request, which is used again afterwards.
int KivLooperWrapper::RunCancellable(const std::function<int(KivRequest&)>& run) {
  if (request_ == nullptr) return -1;
  auto abort = std::make_shared<transport::ConnectAbort>();
  request_->kiv().params()->connectLimits().abort = abort;
  {
    orv::MutexLock lock(setup_mutex_);
    setup_abort_ = abort;
  }
  const int result = run(*request_);
  {
    orv::MutexLock lock(setup_mutex_);
    setup_abort_.reset();
  }
  // The set-up is over either way; its cancel (a descriptor) goes now.
  request_->kiv().params()->connectLimits().abort.reset();
  return result;
}

void KivLooperWrapper::CancelRequest() {
  if (request_ == nullptr) return;
  request_->cancel();
  request_.reset();
}

void KivLooperWrapper::StopRequest() {
  if (request_ == nullptr) return;
  request_->stop();
  request_.reset();
}

// An empty setting still reaches the request, as null, unlike in SetParamIfSet, which leaves the
// parameter untouched.
void KivLooperWrapper::SetParam(KivRequest* request, const char* key, const std::string& value) {
  request->setParam(key, value.empty() ? nullptr : value.c_str());
}

void KivLooperWrapper::SetParamIfSet(KivRequest* request, const char* key, const std::string& value) {
  if (value.empty()) return;
  LogI(tag_, "set param %s: %s", key, orv::LoggableParam(key, value.c_str()).c_str());
  request->setParam(key, value.c_str());
}

void KivLooperWrapper::LogConnect(const KivConfig& config) {
  LogW(tag_, "connect to %s with appkey %s format %s samplerate %s", orv::LoggableUrl(config.GetUrl()).c_str(),
       orv::kHiddenValue, config.GetSrFormat().c_str(), config.GetSampleRate().c_str());
}

void KivLooperWrapper::SetVoiceParams(KivRequest* request, const KivConfig& config) {
  SetParam(request, "Url", config.GetUrl());
  SetParam(request, "appkey", config.GetKey());
  SetParam(request, "format", config.GetSrFormat());
  SetParam(request, "sample_rate", config.GetSampleRate());
}

void KivLooperWrapper::SetHostParam(KivRequest* request, const KivConfig& config) {
  if (!config.GetHost().empty()) {
    LogI(tag_, "set direct ip to %s", config.GetHost().c_str());
    SetParam(request, "Host", config.GetHost());
  } else {
    LogI(tag_, "no direct host set");
  }
}

// For example, {"a":"x","b":5} sets a to x and logs one warning for b; a skipped member does not
// undo or stop the others. The object check comes first because member names can be asked only of
// an object or null.
void KivLooperWrapper::SetExtendConfig(KivRequest* request, const std::string& extend_config) {
  if (extend_config.empty()) return;
  Json::Value members;
  if (!orv::ParseJson(extend_config, orv::JsonParseMode::kLenient, &members) || !members.isObject()) {
    LogW(tag_, "extend config is no JSON object, ignored");
    return;
  }
  for (const std::string& name : members.getMemberNames()) {
    const Json::Value& value = members[name];
    if (value.isString()) {
      request->setParam(name.c_str(), value.asCString());
    } else {
      LogW(tag_, "extend config for kiv only support string type now");
    }
  }
}
