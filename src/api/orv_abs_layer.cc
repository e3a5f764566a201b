#include "api/orv_abs_layer.h"

#include <chrono>
#include <exception>
#include <utility>
#include <vector>

#include "core/log.h"

namespace orvsdk {

namespace {

constexpr const char* kTag = "OrvAbsLayer";

using RequestHolder = std::shared_ptr<OrvApiRequest>;

// The result line of each request message, indexed by `what`.
const char* ResultFormat(int32_t what) {
  switch (what) {
    case OrvAbsLayer::MSG_API_INIT: return "api init ret %d";
    case OrvAbsLayer::MSG_API_RELEASE: return "api release ret %d";
    case OrvAbsLayer::MSG_API_START_DIALOG: return "api start ret %d";
    case OrvAbsLayer::MSG_API_CANCEL_DIALOG: return "api cancel ret %d";
    case OrvAbsLayer::MSG_API_RESUME_DIALOG: return "api resume ret %d";
    case OrvAbsLayer::MSG_API_STOP_DIALOG: return "api stop ret %d";
    case OrvAbsLayer::MSG_API_SET_PARAM: return "api set param ret %d";
    case OrvAbsLayer::MSG_API_SET_PARAMS: return "api set params ret %d";
    case OrvAbsLayer::MSG_API_VPR_OP: return "api vpr op ret %d";
    case OrvAbsLayer::MSG_API_TEXT2ACTION: return "api text2action ret %d";
    case OrvAbsLayer::MSG_API_TEXT2ACTION_CANCEL: return "api text2action cancel ret %d";
    default: return nullptr;
  }
}

// Calls the application's completion of request `what`; an exception it
// throws stays here, on the handler thread as on a caller's thread.
void Complete(int32_t what, OrvApiRequest& request, int32_t code) {
  try {
    request.on_completion(request.completion_user_data, code, nullptr);
  } catch (...) {
    LogE(kTag, "api msg %d completion callback threw", what);
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// The layer

OrvAbsLayer* OrvAbsLayer::GetInstance() {
  static OrvAbsLayer instance;
  return &instance;
}

OrvAbsLayer::OrvAbsLayer() : OrvAbsLayer(Options()) {}

OrvAbsLayer::OrvAbsLayer(Options options) : sync_timeout_ms_(options.sync_timeout_ms) {
  handler_ = options.make_handler ? options.make_handler(this) : std::make_shared<OrvAbsLayerHandler>(this);
  handler_thread_ = std::make_shared<orv::HandlerThread>(kThreadName);
  if (handler_thread_->Start(handler_thread_) == orv::NThread::kRunOk) {
    looper_ = handler_thread_->GetLooper();
  }
  if (!looper_) LogE(kTag, "abs thread not running, every call will be refused");
  orv::EasyMessage init;
  init.what = MSG_API_THREAD_INIT;
  Enqueue(init);
}

OrvAbsLayer::~OrvAbsLayer() {
  {
    std::lock_guard<std::mutex> lock(post_mutex_);
    exited_.store(true);  // every later post is refused
  }
  if (looper_) {
    orv::EasyMessage exit;
    exit.what = MSG_API_EXIT;
    looper_->SendMessage(handler_, exit);
    LogI(kTag, "wait abs thread exit");
    handler_thread_->Join();
    LogI(kTag, "wait abs thread exit done");
    // Requests still queued behind the exit will never run: answer them, so
    // no caller waits out its time-out and no request is left behind.
    std::vector<std::pair<int32_t, RequestHolder>> stranded;
    looper_->RemoveMessages(handler_, -1, [&](orv::EasyMessage& message) {
      std::unique_ptr<RequestHolder> holder(static_cast<RequestHolder*>(message.obj));
      if (holder && *holder) stranded.emplace_back(message.what, std::move(*holder));
    });
    for (const auto& request : stranded) Refuse(request.first, request.second);
  }
  looper_.reset();
  handler_->HandleLayerExit();
  handler_.reset();
  handler_thread_.reset();
}

int32_t OrvAbsLayer::Initialize(std::shared_ptr<OrvApiRequest> request) {
  return Post(MSG_API_INIT, std::move(request));
}
int32_t OrvAbsLayer::Release(std::shared_ptr<OrvApiRequest> request) {
  return Post(MSG_API_RELEASE, std::move(request));
}
int32_t OrvAbsLayer::StartDialog(std::shared_ptr<OrvApiRequest> request) {
  return Post(MSG_API_START_DIALOG, std::move(request));
}
int32_t OrvAbsLayer::SetParam(std::shared_ptr<OrvApiRequest> request) {
  return Post(MSG_API_SET_PARAM, std::move(request));
}
int32_t OrvAbsLayer::SetParams(std::shared_ptr<OrvApiRequest> request) {
  return Post(MSG_API_SET_PARAMS, std::move(request));
}
int32_t OrvAbsLayer::CancelDialog(std::shared_ptr<OrvApiRequest> request) {
  return Post(MSG_API_CANCEL_DIALOG, std::move(request));
}
int32_t OrvAbsLayer::ResumeDialog(std::shared_ptr<OrvApiRequest> request) {
  return Post(MSG_API_RESUME_DIALOG, std::move(request));
}
int32_t OrvAbsLayer::StartTextDialog(std::shared_ptr<OrvApiRequest> request) {
  return Post(MSG_API_TEXT2ACTION, std::move(request));
}
int32_t OrvAbsLayer::StopDialog(std::shared_ptr<OrvApiRequest> request) {
  return Post(MSG_API_STOP_DIALOG, std::move(request));
}

bool OrvAbsLayer::testIllegalReentrant(const OrvApiRequest& request) {
  if (exited_.load()) {
    LogE(kTag, "abs already exited");
    return false;
  }
  if (!request.async && handler_thread_id_.load(std::memory_order_acquire) == std::this_thread::get_id()) {
    LogE(kTag, "sync call in async callback will block");
    return false;
  }
  return true;
}

int32_t OrvAbsLayer::Post(int32_t what, std::shared_ptr<OrvApiRequest> request) {
  if (!request) return orv::kOrvErrNullArgument;
  if (!testIllegalReentrant(*request)) {
    LogE(kTag, "testIllegalReentrant failed");
    return Refuse(what, request);
  }
  orv::EasyMessage message;
  message.what = what;
  const bool async = request->async;
  return SendMessage(std::move(message), std::move(request), async);
}

int32_t OrvAbsLayer::Refuse(int32_t what, const std::shared_ptr<OrvApiRequest>& request) {
  if (!request->async) {
    // A waiter may already be blocked on it (a request stranded at exit).
    std::lock_guard<std::mutex> lock(request->mutex);
    if (request->result != orv::kOrvErrSyncTimeout) {
      request->result = orv::kOrvErrCallRefused;
      request->answered = true;
      request->cond.notify_all();
    }
    return orv::kOrvErrCallRefused;
  }
  if (request->on_completion != nullptr) Complete(what, *request, orv::kOrvErrCallRefused);
  return kOrvApiOk;
}

bool OrvAbsLayer::Enqueue(const orv::EasyMessage& message) {
  std::lock_guard<std::mutex> lock(post_mutex_);
  if (exited_.load()) {
    LogE(kTag, "abs already exited");
    return false;
  }
  if (!looper_) return false;
  looper_->SendMessage(handler_, message);
  return true;
}

int32_t OrvAbsLayer::SendMessage(orv::EasyMessage message, std::shared_ptr<OrvApiRequest> request, bool async) {
  if (!request) return orv::kOrvErrNullArgument;
  const int32_t what = message.what;
  request->async = async;  // the handler answers the way the caller waits
  // The handler's own reference travels with the message.
  message.obj = new RequestHolder(request);
  auto drop_payload = [&message] { delete static_cast<RequestHolder*>(message.obj); };

  if (async) {
    if (!Enqueue(message)) {
      drop_payload();
      return Refuse(what, request);
    }
    return kOrvApiOk;
  }

  // Holding the request's lock from before the post until the wait begins
  // means the handler cannot answer before we wait.
  std::unique_lock<std::mutex> lock(request->mutex);
  if (!Enqueue(message)) {
    drop_payload();
    lock.unlock();
    return Refuse(what, request);
  }
  LogI(kTag, "send message %d", what);
  const bool answered = request->cond.wait_for(lock, std::chrono::milliseconds(sync_timeout_ms_),
                                               [&request] { return request->answered; });
  if (answered) return request->result;
  LogE(kTag, "SYNC CALL TIMEOUT");
  // Marks the request abandoned; the handler drops the late result and its
  // reference, which frees the request.
  request->result = orv::kOrvErrSyncTimeout;
  return orv::kOrvErrSyncTimeout;
}

std::string OrvAbsLayer::GetLastDialogUuid() const {
  std::lock_guard<std::mutex> lock(uuid_mutex_);
  return last_dialog_uuid_;
}

void OrvAbsLayer::SetLastDialogUuid(const std::string& uuid) {
  std::lock_guard<std::mutex> lock(uuid_mutex_);
  last_dialog_uuid_ = uuid;
}

// ---------------------------------------------------------------------------
// The handler

void OrvAbsLayer::OrvAbsLayerHandler::HandleMessage(orv::EasyMessage& message) {
  std::unique_ptr<RequestHolder> holder(static_cast<RequestHolder*>(message.obj));
  RequestHolder request = holder ? *holder : nullptr;
  holder.reset();

  const int32_t result = Dispatch(message.what, request.get());
  if (const char* format = ResultFormat(message.what)) LogI(kTag, format, result);
  if (!request) {
    LogI(kTag, "para is nullptr");
    return;
  }

  std::unique_lock<std::mutex> lock(request->mutex);
  if (request->result == orv::kOrvErrSyncTimeout) return;  // the caller gave up; dropping `request` frees it
  request->result = result;
  if (!request->async) {
    request->answered = true;
    request->cond.notify_all();
    return;
  }
  lock.unlock();
  if (request->on_completion == nullptr) {
    LogI(kTag, "sync call or api async callback is nullptr skip");
    return;
  }
  Complete(message.what, *request, result);
}

int32_t OrvAbsLayer::OrvAbsLayerHandler::Dispatch(int32_t what, OrvApiRequest* request) {
  if (what == MSG_API_THREAD_INIT) {
    LogI(kTag, "abs layer init");
    layer_->handler_thread_id_.store(std::this_thread::get_id(), std::memory_order_release);
    return kOrvApiOk;
  }
  if (what == MSG_API_EXIT) {
    LogI(kTag, "request abs thread exit");
    layer_->handler_thread_->RequestExit();
    return kOrvApiOk;
  }
  if (what == MSG_API_VPR_OP) {
    LogI(kTag, "not supported vpr op");
    return orv::kOrvErrUnsupported;
  }
  if (ResultFormat(what) == nullptr) {
    LogI(kTag, "cannot process msg%d", what);
    return orv::kOrvErrUnsupported;
  }
  if (request == nullptr) return kOrvApiOk;  // nothing to run; "para is nullptr" follows

  // One failing operation must not end "abs_handler_thread" (every later call
  // would wait out its time-out): its exception becomes the call's result.
  try {
    switch (what) {
      case MSG_API_INIT: return HandleInit(*request);
      case MSG_API_RELEASE: return HandleRelease(*request);
      case MSG_API_START_DIALOG: return HandleStartDialog(*request);
      case MSG_API_CANCEL_DIALOG: return HandleCancelDialog(*request);
      case MSG_API_RESUME_DIALOG: return HandleResumeDialog(*request);
      case MSG_API_STOP_DIALOG: return HandleStopDialog(*request);
      case MSG_API_SET_PARAM: return HandleSetParam(*request);
      case MSG_API_SET_PARAMS: return HandleSetParams(*request);
      case MSG_API_TEXT2ACTION: return HandleTextDialog(*request);
      case MSG_API_TEXT2ACTION_CANCEL: return HandleTextDialogCancel(*request);
      default: return orv::kOrvErrUnsupported;
    }
  } catch (const std::exception& e) {
    LogE(kTag, "api msg %d failed with exception %s", what, e.what());
  } catch (...) {
    LogE(kTag, "api msg %d failed with exception %s", what, "unknown");
  }
  return orv::kOrvErrUnsupported;
}

}  // namespace orvsdk
