#include "api/orv_abs_layer.h"

#include <exception>
#include <utility>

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

OrvAbsLayer::OrvAbsLayer(Options options)
    : sync_timeout_ms_(options.sync_timeout_ms), owner_(kThreadName, &OrvAbsLayer::DropMessage) {
  handler_ = options.make_handler ? options.make_handler(this) : std::make_shared<OrvAbsLayerHandler>(this);
  if (owner_.Start(handler_) != orv::ThreadOwner::kStartOk) {
    LogE(kTag, "abs thread not running, every call will be refused");
  }
  orv::EasyMessage init;
  init.what = MSG_API_THREAD_INIT;
  Enqueue(init);
}

OrvAbsLayer::~OrvAbsLayer() {
  exited_.store(true);  // every later post is refused
  orv::EasyMessage exit;
  exit.what = MSG_API_EXIT;
  if (owner_.Post(exit)) {
    LogI(kTag, "wait abs thread exit");
    // Requests still queued behind the exit will never run: the owner's drain
    // answers them, so no caller waits out its time-out and no request is
    // left behind. An operation may run as long as a synchronous caller
    // waits; the join allows for that.
    owner_.StopAfterQueued(sync_timeout_ms_ + orv::ThreadOwner::kJoinWaitMs);
    LogI(kTag, "wait abs thread exit done");
  }
  handler_->HandleLayerExit();
  handler_.reset();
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
  if (!request.async && owner_.IsOnThread()) {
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
    std::lock_guard<std::mutex> lock(request->mutex);
    if (request->result != orv::kOrvErrSyncTimeout) {
      request->result = orv::kOrvErrCallRefused;
      request->answered = true;
    }
    return orv::kOrvErrCallRefused;
  }
  if (request->on_completion != nullptr) Complete(what, *request, orv::kOrvErrCallRefused);
  return kOrvApiOk;
}

void OrvAbsLayer::DropMessage(orv::EasyMessage& message) {
  std::unique_ptr<RequestHolder> holder(static_cast<RequestHolder*>(message.obj));
  message.obj = nullptr;
  if (holder && *holder) Refuse(message.what, *holder);
}

bool OrvAbsLayer::RefuseExited(const orv::EasyMessage& message) {
  if (!exited_.load()) return false;
  LogE(kTag, "abs already exited");
  orv::EasyMessage refused = message;
  DropMessage(refused);
  return true;
}

bool OrvAbsLayer::Enqueue(const orv::EasyMessage& message) {
  if (RefuseExited(message)) return false;
  return owner_.Post(message);  // a refused post answers the request through DropMessage
}

int32_t OrvAbsLayer::SendMessage(orv::EasyMessage message, std::shared_ptr<OrvApiRequest> request, bool async) {
  if (!request) return orv::kOrvErrNullArgument;
  const int32_t what = message.what;
  request->async = async;  // the handler answers the way the caller waits
  // The handler's own reference travels with the message.
  message.obj = new RequestHolder(request);

  if (async) {
    Enqueue(message);  // refused: the completion has had 240016
    return kOrvApiOk;
  }

  if (RefuseExited(message)) return orv::kOrvErrCallRefused;
  LogI(kTag, "send message %d", what);
  const int32_t code = owner_.PostAndWait(std::move(message), sync_timeout_ms_,
                                          {orv::kOrvErrSyncTimeout, orv::kOrvErrCallRefused});
  if (code != orv::kOrvErrSyncTimeout) return code;
  LogE(kTag, "SYNC CALL TIMEOUT");
  // Marks the request abandoned; the handler drops the late result and its
  // reference, which frees the request.
  std::lock_guard<std::mutex> lock(request->mutex);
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
  Deliver(message, *request, result);
}

void OrvAbsLayer::OrvAbsLayerHandler::Deliver(const orv::EasyMessage& message, OrvApiRequest& request,
                                              int32_t result) {
  std::unique_lock<std::mutex> lock(request.mutex);
  if (request.result == orv::kOrvErrSyncTimeout) return;  // the caller gave up; dropping the reference frees it
  request.result = result;
  if (!request.async) {
    request.answered = true;
    lock.unlock();
    layer_->owner_.Answer(message, result);
    return;
  }
  lock.unlock();
  if (request.on_completion == nullptr) {
    LogI(kTag, "sync call or api async callback is nullptr skip");
    return;
  }
  Complete(message.what, request, result);
}

int32_t OrvAbsLayer::OrvAbsLayerHandler::Dispatch(int32_t what, OrvApiRequest* request) {
  if (what == MSG_API_THREAD_INIT) {
    LogI(kTag, "abs layer init");
    return kOrvApiOk;
  }
  if (what == MSG_API_EXIT) {
    LogI(kTag, "request abs thread exit");
    layer_->owner_.RequestExit();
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
