/*
 * Carries a text query from the manager to the cloud service and its outcome back to the listener.
 * StartRequest copies the configuration and lets Start spawn a detached thread; Run there drives a
 * KivDA worker, whose static callbacks record code and text under the worker's own mutex and wake
 * the waiting thread. The flag started_ then decides whether the query thread or a cancel owns the
 * ending. Manager and threads meet in KivDAShared, held by shared pointers, so a thread may
 * outlast the manager. Init has to come before the first StartRequest.
 */
#include "cloud/kiv_da.h"

#include <json/value.h>

#include <exception>
#include <thread>
#include <utility>

#include "cloud/kiv_request_param.h"
#include "cloud/kiv_wrapper_codes.h"
#include "core/json_writer.h"
#include "core/log.h"
#include "core/secrets.h"
#include "core/shipped_text.h"
#include "core/text_utils.h"
#include "core/thread_safety.h"

namespace {

constexpr const char* kManagerTag = "KivDAManager";
constexpr const char* kTag = "KivDA";

// True on a query thread while it calls the listener.
thread_local bool t_in_listener = false;

// Counts one listener call, so that MarkListenerInvalid can wait for it; the
// call happens only when the listener is still valid.
class ListenerCall {
 public:
  // Testing valid and counting the call happen under one lock, the same under which
  // MarkListenerInvalid clears valid. So either that method sees this call in listener_calls and
  // waits for it, or this call sees valid as false and is not made.
  explicit ListenerCall(KivDAShared& shared) : shared_(shared) {
    orv::MutexLock lock(shared_.mutex);
    allowed_ = shared_.valid.load();
    if (allowed_) ++shared_.listener_calls;
  }
  ~ListenerCall() {
    if (!allowed_) return;
    t_in_listener = false;
    orv::MutexLock lock(shared_.mutex);
    --shared_.listener_calls;
    shared_.changed.notify_all();
  }
  ListenerCall(const ListenerCall&) = delete;
  ListenerCall& operator=(const ListenerCall&) = delete;
  // Has to be asked before the listener is called: it also marks this thread as inside the
  // listener, so that MarkListenerInvalid and the manager's destructor do not wait for their own
  // caller.
  bool allowed() {
    if (allowed_) t_in_listener = true;
    return allowed_;
  }

 private:
  KivDAShared& shared_;
  bool allowed_ = false;
};

const char* OrNull(const std::string& text) { return text.empty() ? nullptr : text.c_str(); }

// The status of the session's receive-failure event.
constexpr int32_t kReceiveFailed = -1;

}  // namespace

// ---- KivDAManager -----------------------------------------------------------------

KivDAManager::KivDAManager() : shared_(std::make_shared<KivDAShared>()) {}

// First new listener calls are shut out and the current query is cancelled, then the query threads
// are awaited. When the listener itself destroys the manager, its own thread is still counted in
// live_threads, so waiting could only use up the release wait; hence the early return.
KivDAManager::~KivDAManager() {
  MarkListenerInvalid();
  if (t_in_listener) return;
  orv::UniqueLock lock(shared_->mutex);
  const auto ended = [&]() REQUIRES(shared_->mutex) { return shared_->live_threads == 0; };
  if (!shared_->changed.wait_for(lock, shared_->waits.release, ended)) {
    LogE(kManagerTag, "a text query still runs; it ends by itself");
  }
}

// The listener is stored before valid turns true, so a call that finds valid set finds the
// listener too. Query threads read the listener without the lock while calling it, so no query may
// be running here.
void KivDAManager::Init(const KivDAListener& listener, const KivConfig& config) {
  LogI(kManagerTag, "KivDaManager init");
  {
    orv::MutexLock lock(shared_->mutex);
    shared_->listener = listener;
  }
  shared_->valid.store(true);
  orv::MutexLock lock(config_mutex_);
  config_ = config;
}

bool KivDAManager::UpdateConfig(const KivConfig& config) {
  orv::MutexLock lock(config_mutex_);
  config_ = config;
  return true;
}

void KivDAManager::SetWaits(const KivWrapperWaits& waits) {
  orv::MutexLock lock(shared_->mutex);
  shared_->waits = waits;
}

bool KivDAManager::HasRequest() {
  orv::MutexLock lock(shared_->mutex);
  return shared_->current != nullptr;
}

bool KivDAManager::StartRequest(const std::string& query, const std::string& query_context,
                                const std::string& dialog_id, const std::vector<std::string>& query_params,
                                const orv::Context& context, const std::string& task_id) {
  KivConfig config;
  {
    orv::MutexLock lock(config_mutex_);
    config = config_;
  }
  orv::MutexLock lock(shared_->mutex);
  if (shared_->current != nullptr) {
    LogE(kManagerTag, "already has a request reject");
    return false;
  }
  auto request = std::make_shared<KivDARequest>(shared_);
  shared_->current = request;
  // The query thread takes the manager's lock only after Start has returned.
  if (!request->Start(query, query_context, dialog_id, query_params, config, context, task_id)) {
    // Without this the failed request would stay current and the next StartRequest would be
    // refused as a second one.
    shared_->current.reset();
    return false;
  }
  return true;
}

// False when there is no current query or when its thread has already claimed the outcome; current
// then stays set until Finish or the end of Run. A successful cancel frees the place at once,
// though the old thread may still be winding down, so a new query can bring live_threads to 2.
bool KivDAManager::Cancel() {
  orv::MutexLock lock(shared_->mutex);
  if (shared_->current == nullptr) {
    LogW(kManagerTag, "cancel empty da request");
    return false;
  }
  if (!shared_->current->Cancel()) return false;
  shared_->current.reset();
  return true;
}

// The lock is released before Cancel, which takes it again. The return value is Cancel's, so false
// can simply mean that no query was running.
bool KivDAManager::MarkListenerInvalid() {
  LogI(kManagerTag, "mark listener invalid");
  {
    orv::UniqueLock lock(shared_->mutex);
    shared_->valid.store(false);
    // From inside a listener call it would wait for itself.
    const auto returned = [&]() REQUIRES(shared_->mutex) { return shared_->listener_calls == 0; };
    if (!t_in_listener && !shared_->changed.wait_for(lock, shared_->waits.release, returned)) {
      LogE(kManagerTag, "a listener call still runs");
    }
  }
  return Cancel();
}

// Frees the place for the next query, so the listener can start one from inside its callback. The
// finished request lives on through the reference its thread holds.
void KivDAManager::Finish() {
  orv::MutexLock lock(shared_->mutex);
  shared_->current.reset();
}

// ---- KivDARequest -----------------------------------------------------------------

bool KivDARequest::Start(const std::string& query, const std::string& query_context, const std::string& dialog_id,
                         const std::vector<std::string>& query_params, const KivConfig& config,
                         const orv::Context& context, const std::string& task_id) {
  bool expected = false;
  if (!started_.compare_exchange_strong(expected, true)) {
    LogE(kManagerTag, "request is started");
    return false;
  }
  // The caller (the manager, whose shared state this is) holds shared_->mutex.
  shared_->mutex.AssertHeld();
  // Counted by the starter, not by the new thread: a destructor running before the thread gets its
  // first turn would otherwise read 0 and not wait.
  ++shared_->live_threads;
  try {
    // std::thread copies the arguments, so the caller's references may end after Start. The
    // pointer from shared_from_this keeps the request and the shared state alive while the
    // detached thread runs; live_threads takes the place of a join.
    std::thread(&KivDARequest::Run, shared_from_this(), query, query_context, dialog_id, query_params, config,
                context, task_id)
        .detach();
  } catch (const std::exception& e) {
    LogE(kManagerTag, "cannot start the query thread: %s", e.what());
    --shared_->live_threads;
    started_.store(false);
    return false;
  }
  return true;
}

bool KivDARequest::Cancel() {
  LogI(kManagerTag, "da cancel");
  // The exchange lets just one side read true. If Run was first, this returns false and the
  // outcome still goes to the listener.
  if (started_.exchange(false)) {
    abort_->Abort();  // the query ends without calling back
    return true;
  }
  LogW(kManagerTag, "already cancel..");
  return false;
}

void KivDARequest::Run(std::string query, std::string query_context, std::string dialog_id,
                       std::vector<std::string> params, KivConfig config, orv::Context context, std::string task_id) {
  KivWrapperWaits waits;
  {
    orv::MutexLock lock(shared_->mutex);
    waits = shared_->waits;
  }
  std::string result;
  int32_t code = 0;
  {
    KivDA worker;
    worker.Configure(config);
    worker.SetWarningSink([this](int32_t warning, const std::string& text) {
      // Only reads the flag: a warning does not use up the one outcome, and a cancelled query
      // passes none on.
      if (!started_.load()) return;
      ListenerCall call(*shared_);
      if (call.allowed() && shared_->listener.on_operation_warning != nullptr) {
        shared_->listener.on_operation_warning(warning, text, shared_->listener.user_data);
      }
    });
    code = worker.Run(query, query_context, dialog_id, params, &result, context, task_id, waits, abort_);
  }
  LogI(kManagerTag, "valid = %d", started_.load() ? 1 : 0);
  bool called = false;
  // Claims the outcome; from here a cancel comes too late. Code 0 goes to on_dialog_result,
  // anything else, such as orv::kDaExecuteFailed, to on_operation_failed. If valid has been
  // cleared meanwhile, the call is not allowed and the result is dropped.
  if (started_.exchange(false)) {
    ListenerCall call(*shared_);
    if (call.allowed()) {
      called = true;
      if (code != 0) {
        if (shared_->listener.on_operation_failed != nullptr) {
          shared_->listener.on_operation_failed(code, result, shared_->listener.user_data);
        }
      } else {
        LogW(kManagerTag, "call back result");
        if (shared_->listener.on_dialog_result != nullptr) {
          shared_->listener.on_dialog_result(result, shared_->listener.user_data);
        }
      }
    }
  }
  if (!called) LogW(kManagerTag, "valid is false or listener is released");
  LogI(kManagerTag, "finish da");
  // By now Finish or Cancel may have emptied current and a newer query may have taken it, so it is
  // cleared only when it still points to this request.
  orv::MutexLock lock(shared_->mutex);
  // A query that ended without a callback (or whose listener did not
  // finish it) is forgotten here.
  if (shared_->current.get() == this) shared_->current.reset();
  --shared_->live_threads;
  shared_->changed.notify_all();
}

// ---- KivDA ------------------------------------------------------------------------

KivDA::KivDA() = default;
KivDA::~KivDA() = default;

void KivDA::Configure(const KivConfig& config) {
  config_ = config;
  LogI(kTag, "url %s", orv::LoggableUrl(config_.GetUrl()).c_str());
  if (config_.GetEnableDirectHost() == "true") LogI(kTag, "use direct host %s", config_.GetHost().c_str());
}

// A single item is returned without being parsed, so it may be any text. Several are parsed and
// joined: {"a":1} and {"b":2} become an array of two objects; if the second is not JSON, the array
// holds just the first. An empty list would give an empty array, but Run does not ask for one.
std::string KivDA::QueryParams(const std::vector<std::string>& items) {
  if (items.size() == 1) return items.front();
  Json::Value all(Json::arrayValue);
  for (const std::string& item : items) {
    Json::Value value;
    if (!orv::ParseJson(item, orv::JsonParseMode::kLenient, &value)) {
      LogE(kTag, "query param is no JSON, left out: %s", item.c_str());
      continue;
    }
    all.append(value);
  }
  return orv::WriteJson(all);
}

// This thread and the callbacks meet in code_, result_ and ended_, all under mutex_. The order
// matters: clear ended_, register the callbacks, fill in and execute the request, wait until a
// callback sets ended_, destroy the request, and only then collect code and text. Configure has to
// come first, since address, key and send time-outs are read from config_.
int32_t KivDA::Run(const std::string& query, const std::string& query_context, const std::string& dialog_id,
                   const std::vector<std::string>& query_params, std::string* result, orv::Context& context,
                   const std::string& task_id, const KivWrapperWaits& waits,
                   std::shared_ptr<transport::ConnectAbort> abort) {
  LogI(kTag, "start dialog assistant with text=%s, dialog_uuid=%s", query.c_str(), dialog_id.c_str());
  const bool direct = config_.GetEnableDirectHost() == "true";
  if (direct) LogI(kTag, "use direct host %s", config_.GetHost().c_str());
  {
    orv::MutexLock lock(mutex_);
    ended_ = false;
  }
  callbacks_->setOnRecognitionStarted(&OnStarted, this);
  callbacks_->setOnTaskFailed(&OnTaskFailed, this);
  callbacks_->setOnChannelClosed(&OnChannelClosed, this);
  callbacks_->setOnDialogResultGenerated(&OnDialogResult, this);
  callbacks_->setOnOperationWarning(&OnWarning, this);
  std::unique_ptr<KivRequest> request(client_.createDialogAssistant(callbacks_));
  if (request == nullptr) {
    LogW(kTag, "createDialogAssistant failed");
    return orv::kDaRequestNotCreated;
  }
  KivRequest* r = request.get();
  r->setParam("Url", OrNull(config_.GetUrl()));
  const std::string& host = config_.GetHost();
  if (direct) {
    if (!host.empty()) {
      LogI(kTag, "set direct ip to %s", host.c_str());
      r->setParam("Host", host.c_str());
      r->setParam("DirectHost", "true");
    } else {
      LogI(kTag, "no direct host set");
    }
  }
  r->setParam("appkey", OrNull(config_.GetKey()));
  r->setParam("sdkver", TextUtils::GetVersion().c_str());
  r->setToken(OrNull(config_.GetToken()));
  if (!task_id.empty()) r->setParam("TaskId", task_id.c_str());
  r->setParam("session_id", OrNull(dialog_id));
  r->setParam("query", OrNull(query));
  const std::string context_text = context.ToJson();
  r->setContext(context_text.c_str());
  if (!query_context.empty()) r->setParam("query_context", query_context.c_str());
  if (IsLogWritten(kLogLevelInfo)) {
    for (const std::string& item : query_params) LogI(kTag, "query_param %s", orv::LoggableJson(item).c_str());
  }
  // Every item reaches the server: the key takes one value.
  if (!query_params.empty()) r->setParam("query_params", QueryParams(query_params).c_str());
  if (!host.empty()) {
    LogI(kTag, "set direct ip to %s", host.c_str());
    r->setParam("Host", host.c_str());
  } else {
    LogI(kTag, "no direct host set");
  }
  r->setSendTimeoutOnHttpDns(ParamTextToInt(config_.GetSendTimeoutOnHttpdns().c_str()));
  r->setSendTimeoutOnLocalDns(ParamTextToInt(config_.GetSendTimeoutOnLocaldns().c_str()));
  if (waits.receive.count() > 0) r->setRecvTimeout(static_cast<int>(waits.receive.count()));
  r->kiv().setSessionWaits(waits.session);
  // Must be in place before execute, because a cancel can arrive while the connection is being set
  // up. KivDARequest keeps its own reference, through which its Cancel aborts.
  r->kiv().params()->connectLimits().abort = std::move(abort);

  if (r->execute() < 0) {
    LogW(kTag, "start failed!");
    request.reset();  // joins the receive thread, which takes mutex_
    orv::MutexLock lock(mutex_);
    *result = std::move(result_);
    if (IsLogWritten(kLogLevelInfo)) LogI(kTag, "result is %s", orv::LoggablePeerText(*result).c_str());
    code_ = orv::kDaExecuteFailed;
    return code_;
  }
  LogI(kTag, "before wait for result");
  orv::UniqueLock lock(mutex_);
  // The session has ended, so its final event has been recorded; the bound
  // only guards against a session that ended without one.
  if (!cond_.wait_for(lock, waits.session.serverBackstop, [&]() REQUIRES(mutex_) { return ended_; })) {
    LogE(kTag, "no outcome recorded");
    code_ = orv::kDaExecuteFailed;
  }
  LogI(kTag, "after wait for result");
  // Released around the reset, which joins the receive thread: a late channel-closed callback may
  // be waiting for this lock, and holding it would block both threads for good.
  lock.unlock();
  request.reset();
  lock.lock();
  *result = std::move(result_);
  if (IsLogWritten(kLogLevelInfo)) LogI(kTag, "result is %s", orv::LoggablePeerText(*result).c_str());
  return code_;
}

void KivDA::OnStarted(KivEvent* event, void* /*user_data*/) {
  if (IsLogWritten(kLogLevelDebug)) {
    LogD(kTag, "callback OnStarted with %s",
         event != nullptr ? orv::LoggablePeerText(event->getResponse()).c_str() : "null");
  }
}

void KivDA::OnTaskFailed(KivEvent* event, void* user_data) {
  if (IsLogWritten(kLogLevelWarning)) {
    LogW(kTag, "dialog assistant occur operation failed %s",
         event != nullptr ? orv::ShippedFailureText(event->getResponse()).c_str() : "");
  }
  auto* self = static_cast<KivDA*>(user_data);
  if (self == nullptr) {
    LogE(kTag, "sdk is null");
    return;
  }
  // Unlike the other two outcome callbacks, this one does not test ended_: a failure that arrives
  // before Run collects the outcome replaces a recorded result.
  orv::MutexLock lock(self->mutex_);
  self->code_ = kiv_wrapper::TranslateFailure(event);
  // The connection broke or was shut down before the answer (the service
  // left the query, or its answer wait ran out): the query could not be
  // executed.
  if (event != nullptr && event->getStatusCode() == kReceiveFailed) self->code_ = orv::kDaExecuteFailed;
  self->result_ = event != nullptr ? event->getResponse() : std::string();
  self->ended_ = true;
  self->cond_.notify_all();
}

void KivDA::OnChannelClosed(KivEvent* event, void* user_data) {
  LogI(kTag, "dialog assistant occur channel closed");
  auto* self = static_cast<KivDA*>(user_data);
  if (self == nullptr) {
    LogE(kTag, "sdk is null");
    return;
  }
  orv::MutexLock lock(self->mutex_);
  // A close after an outcome is the ordinary end and must not overwrite it. A close with none
  // recorded becomes the outcome itself, so that Run does not wait for an answer that cannot come.
  if (self->ended_) {
    LogI(kTag, "conversation end ignore");
    return;
  }
  self->code_ = orv::kChannelClosed;
  self->result_ = event != nullptr ? event->getResponse() : std::string();
  self->ended_ = true;
  self->cond_.notify_all();
}

// A result that follows a recorded failure or close is dropped. A null event records nothing and
// leaves Run waiting.
void KivDA::OnDialogResult(KivEvent* event, void* user_data) {
  LogI(kTag, "dialog assistant occur dialog result");
  auto* self = static_cast<KivDA*>(user_data);
  if (event == nullptr || self == nullptr) {
    LogE(kTag, "sdk or kiv event is nullptr");
    return;
  }
  orv::MutexLock lock(self->mutex_);
  if (self->ended_) {
    LogI(kTag, "conversation end ignore");
    return;
  }
  self->code_ = 0;
  self->result_ = event->getResponse();
  self->ended_ = true;
  self->cond_.notify_all();
}

// Leaves code_, result_ and ended_ alone, so the query goes on. The sink is read without a lock
// and therefore has to be set before Run.
void KivDA::OnWarning(KivEvent* event, void* user_data) {
  auto* self = static_cast<KivDA*>(user_data);
  if (event == nullptr || self == nullptr || !self->warning_sink_) return;
  if (IsLogWritten(kLogLevelWarning)) {
    LogW(kTag, "dialog assistant occur warning %s",
         orv::ShippedFailureText(event->getErrorMessage()).c_str());
  }
  self->warning_sink_(kiv_wrapper::TranslateFailure(event), event->getErrorMessage());
}
