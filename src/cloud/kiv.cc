/*
 * Runs one cloud request: it creates a session from the url and parameters, starts it, and
 * forwards audio, stop, cancel and control calls to it. A failed direct address is retried once by
 * host name. Events from the session and failures raised here take the same path to the callback
 * table, which is held weakly and may disappear at any time. Parameters and url have to be set
 * before the start, because the session is created from them, and an object that has a session
 * refuses a second start.
 */
#include "cloud/kiv.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <exception>
#include <utility>

#include "cloud/cloud_codes.h"
#include "core/log.h"
#include "core/secrets.h"
#include "core/shipped_text.h"
#include "transport/kiv_codes.h"

namespace {

constexpr const char* kTag = "KIV";
// The warning text of a failed direct address holds at most this many
// characters.
constexpr size_t kWarningTextLimit = 127;
// One retry by host name after a failed direct address.
constexpr int kMaxAttempts = 2;

// Shared by all requests of the process. The release store and acquire load make what the setter
// wrote before installing the hook visible to the thread that calls it.
std::atomic<KivTableHook> g_table_hook{nullptr};

const char* OrEmpty(const char* text) { return text != nullptr ? text : ""; }

// Hands an event to the callback table; an exception out of a callback is
// logged and, unless the event was a failure, followed by a failure event.
void DispatchToTable(const std::weak_ptr<const KivSpeechCallback>& table, KivEvent& event) {
  // Held for the call: whoever owns the table may let it go meanwhile.
  const KivCallbackTable callback = table.lock();
  // With the table gone the event is dropped without a log line, and the hook does not see it.
  if (callback == nullptr) return;
  if (KivTableHook hook = g_table_hook.load(std::memory_order_acquire)) hook(event);
  try {
    callback->Dispatch(&event);
  } catch (const std::exception& e) {
    LogE(kTag, "callback failed on event type %d: %s", event.getMsgType(), e.what());
    // A failure event that itself made the callback throw is not followed by another, so the
    // requester is not told twice.
    if (event.getMsgType() == kKivEventTaskFailed) return;
    // The requester still learns that its event was lost.
    KivEvent failure(std::string("event handling failed: ") + e.what(), kKivErrInvalidResponse,
                     kKivEventTaskFailed);
    // Dispatched straight to the table and not through this function again, so a callback that
    // keeps throwing cannot cause recursion. The hook does not see this event.
    try {
      callback->Dispatch(&failure);
    } catch (...) {
      LogE(kTag, "callback failed on the failure event");
    }
  } catch (...) {
    LogE(kTag, "callback failed on event type %d", event.getMsgType());
  }
}

// The session's owner: a weak reference to the table alone, so that a
// receive thread left holding it holds nothing of the request.
class TableReceiver final : public KivEventReceiver {
 public:
  explicit TableReceiver(std::weak_ptr<const KivSpeechCallback> callback) : callback_(std::move(callback)) {}
  void Handle(KivEvent& event) override { DispatchToTable(callback_, event); }

 private:
  const std::weak_ptr<const KivSpeechCallback> callback_;
};

}  // namespace

void SetKivTableHook(KivTableHook hook) { g_table_hook.store(hook, std::memory_order_release); }

// The table is passed on twice, to callback_ for events raised by this object and to the receiver
// for those of the session, so `callback` is copied and not moved.
Kiv::Kiv(std::string url, std::unique_ptr<IKivRequestParam> params, KivCallbackTable callback)
    : url_(std::move(url)),
      params_(std::move(params)),
      callback_(callback),
      receiver_(std::make_shared<TableReceiver>(callback)) {}

Kiv::~Kiv() {
  LogI(kTag, "Kiv::~Kiv session=%p", static_cast<void*>(session_.get()));
  if (session_ != nullptr) {
    // The owner is cleared before Release, so that events raised while the session shuts down no
    // longer reach the table. The parameters are freed last because the session was created with a
    // plain pointer to them.
    session_->setOwner(nullptr);
    session_->Release();
    session_.reset();
  }
  if (params_ != nullptr) {
    LogI(kTag, "free _kivRequest");
    params_.reset();
  }
  LogI(kTag, "Kiv::~Kiv session [done]");
}

// `execute` changes nothing but the log text; both kinds of start create the session in the same
// way.
std::unique_ptr<kivSessionBase> Kiv::CreateSession(bool execute) {
  if (params_->mode() != kKivModeTranscriber) return CreateKivSession(url_, params_.get());
  LogI(kTag, execute ? "new exe kivSessionSpeechTranscriber enter" : "new kivSessionSpeechTranscriber enter");
  auto session = CreateKivSession(url_, params_.get());
  LogI(kTag, execute ? "new exe kivSessionSpeechTranscriber exit" : "new kivSessionSpeechTranscriber exit");
  return session;
}

void Kiv::DeliverFailure(const std::string& text, int32_t code, int32_t type) {
  KivEvent event(text, code, type);
  onEvent(event);
}

bool Kiv::StartSession(bool execute) {
  LogI(kTag, "startKiv with mode %d", params_->mode());
  // The session stays in place after a stop, a cancel or a start command that answers false, so
  // each object serves one request.
  if (session_ != nullptr) {
    LogE(kTag, "request already started");
    return false;
  }
  // With a direct address there are at most two rounds: the first fails, the address is cleared,
  // and the second connects by name. Without one, the first failure is final.
  for (int attempt = 1;; ++attempt) {
    std::string text;
    int32_t code = 0;
    try {
      session_ = CreateSession(execute);
      break;
    } catch (const util::ExceptionWithString& e) {
      // Caught ahead of the general handlers, which would replace its own code by kKivErrConnect.
      text = e.what();
      code = e.code();
    } catch (const std::exception& e) {
      // Nothing may leave a start: any other failure is a failed connect.
      text = e.what();
      code = transport::kKivErrConnect;
    } catch (...) {
      text = "session creation failed";
      code = transport::kKivErrConnect;
    }
    if (!execute) LogE(kTag, "_session set nil");
    session_.reset();
    const auto& abort = params_->connectLimits().abort;
    if (abort != nullptr && abort->aborted()) {
      // The owner cancelled the start while it connected: no retry, and no
      // failure to report for a request that was called off.
      LogI(kTag, "start cancelled while connecting: %s", orv::LoggablePeerText(text).c_str());
      return false;
    }
    LogE(kTag, "%s, begining retry...", orv::ShippedFailureText(text).c_str());
    if (!params_->directAddress().empty() && attempt < kMaxAttempts) {
      LogI(kTag, "httpdns failed");
      char warning[kWarningTextLimit + 1];
      // snprintf cuts the text to fit. The fixed words take 16 of the 127 characters, so an
      // address of up to 111 is shown whole.
      std::snprintf(warning, sizeof(warning), "httpdns[%s] failed", params_->directAddress().c_str());
      DeliverFailure(warning, kKivErrDirectHostFailed, kKivEventOperationWarning);
      // Cleared after the warning has quoted it. An address left in place would be used again by
      // the second attempt.
      params_->clearDirectAddress();
      continue;
    }
    LogE(kTag, "err: %s", orv::ShippedFailureText(text).c_str());
    DeliverFailure(text, code, kKivEventTaskFailed);
    return false;
  }
  // Waits and receiver are set before the command below, so that events raised by the start
  // already reach the table.
  session_->setWaits(waits_);
  session_->setOwner(receiver_);
  return execute ? session_->executeCommand() : session_->start();
}

bool Kiv::startKiv() { return StartSession(false); }

bool Kiv::startExecute() { return StartSession(true); }

int Kiv::sendAudio(const uint8_t* bytes, size_t length) {
  // Without a session the answer is -1, which a caller can tell from a result of 0.
  return session_ != nullptr ? session_->sendAudio(bytes, length) : -1;
}

// With no session there is nothing to end, so stop, cancel and closeSocket answer true, while
// controlJob answers false because its command could not be sent.
bool Kiv::stop() { return session_ != nullptr ? session_->shutdown() : true; }

bool Kiv::cancel() { return session_ != nullptr ? session_->cancel() : true; }

bool Kiv::closeSocket() {
  LogV(kTag, "close socket");
  return session_ != nullptr ? session_->closeSocket() : true;
}

bool Kiv::controlJob() {
  LogI(kTag, "controlJob in KIV");
  if (session_ == nullptr) return false;
  LogI(kTag, "session->controlJob() in KIV");
  return session_->controlJob();
}

int Kiv::stopWakeWordVerification() {
  return session_ != nullptr ? session_->stopWakeWordVerification() : -1;
}

int Kiv::setParam(const char* key, const char* value) {
  // The name is a non-null copy for the comparisons below; a null key becomes empty and matches
  // none of them.
  const std::string name = OrEmpty(key);
  LogI(kTag, "set %s with %s", name.c_str(), orv::LoggableParam(name, OrEmpty(value)).c_str());
  if (name == "Url") {
    // Read when a session is created, so a change after the start has no effect on the running
    // request.
    url_ = OrEmpty(value);
    return 0;
  }
  if (name == "sdkver") {
    sdk_version_ = OrEmpty(value);
    return 0;
  }
  if (name == "pelk_keep_alive" || name == "pelk_dip") {
    (name == "pelk_dip" ? pelk_dip_ : pelk_keep_alive_) = ParamTextToInt(value);
    return 0;
  }
  if (name == "pelk_div" || name == "pelk_tid") {
    (name == "pelk_div" ? pelk_div_ : pelk_tid_) = OrEmpty(value);
    return 0;
  }
  // These three keys are kept here and also passed on below, unlike the ones above, which return
  // before reaching params_.
  if (name == "pelk_diu") pelk_diu_ = OrEmpty(value);
  if (name == "pelk_adiu") pelk_adiu_ = OrEmpty(value);
  if (name == "appkey") app_key_ = OrEmpty(value);
  // Receives the caller's own pointers, null included, not the copies made above.
  return params_->setParam(key, value);
}

bool Kiv::setToken(const char* token) {
  // A null token is stored as an empty one, while setContext below hands its pointer on unchanged.
  params_->setToken(OrEmpty(token));
  return true;
}

void Kiv::setContext(const char* text) { params_->setContext(text); }
void Kiv::setDnsTimeout(int ms) { params_->setDnsTimeout(ms); }
void Kiv::setSendTimeoutOnHttpDns(int ms) { params_->setSendTimeoutOnHttpDns(ms); }
void Kiv::setSendTimeoutOnLocalDns(int ms) { params_->setSendTimeoutOnLocalDns(ms); }
void Kiv::setRecvTimeout(int ms) { params_->setRecvTimeout(ms); }

std::string Kiv::getFormat() const { return params_->format(); }

// Events raised by this object get the same hook and exception handling as those of the session.
void Kiv::onEvent(KivEvent& event) { DispatchToTable(callback_, event); }
