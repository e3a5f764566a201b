#include "api/orv_request_layer.h"

#include <exception>
#include <utility>

#include "core/log.h"
#include "core/thread_safety.h"

namespace orvsdk {

namespace {

constexpr const char* kTag = "OrvAbsLayer";

using RequestHolder = std::shared_ptr<OrvApiRequestBase>;

// Calls the application's completion of request `what`; an exception it
// throws stays here, on the handler thread as on a caller's thread.
void Complete(int32_t what, OrvApiRequestBase& request, int32_t code) {
  try {
    request.on_completion(request.completion_user_data, code, nullptr);
  } catch (...) {
    LogE(kTag, "api msg %d completion callback threw", what);
  }
}

}  // namespace

OrvRequestLayer::OrvRequestLayer(const Texts& texts, int sync_timeout_ms)
    : texts_(texts), sync_timeout_ms_(sync_timeout_ms), owner_(texts.thread_name, &OrvRequestLayer::DropMessage) {}

OrvRequestLayer::~OrvRequestLayer() = default;

void OrvRequestLayer::Start(std::shared_ptr<orv::EasyHandler> handler) {
  {
    orv::MutexLock lock(start_mutex_);
    handler_ = std::move(handler);
  }
  EnsureRunning();
}

bool OrvRequestLayer::EnsureRunning() {
  if (owner_.IsRunning()) return true;
  orv::MutexLock lock(start_mutex_);
  if (exited_.load()) return false;
  if (owner_.IsRunning()) return true;
  if (owner_.Start(handler_) != orv::ThreadOwner::kStartOk) {
    LogE(kTag, "%s did not start; the next call tries again", texts_.thread_name);
    return false;
  }
  orv::EasyMessage init;
  init.what = kMsgThreadInit;
  owner_.Post(init);
  return true;
}

int32_t OrvRequestLayer::AnswerNotStarted(int32_t what, OrvApiRequestBase& request, bool waited) {
  if (request.async && request.on_completion != nullptr) Complete(what, request, orv::kOrvErrThreadCreate);
  return waited ? orv::kOrvErrThreadCreate : kOrvApiOk;
}

void OrvRequestLayer::Exit() {
  {
    orv::MutexLock lock(start_mutex_);
    exited_.store(true);  // every later post is refused, and no start follows
  }
  orv::EasyMessage exit;
  exit.what = kMsgExit;
  if (!owner_.Post(exit)) return;
  LogI(kTag, "%s", texts_.wait_exit_line);
  // Requests still queued behind the exit will never run: the owner's drain
  // answers them. An operation may run as long as a synchronous caller
  // waits; the join allows for that.
  owner_.StopAfterQueued(sync_timeout_ms_ + orv::ThreadOwner::kJoinWaitMs);
  LogI(kTag, "%s", texts_.wait_exit_done_line);
}

void OrvRequestLayer::WakeWaiters() { owner_.WakeWaiters(); }

bool OrvRequestLayer::testIllegalReentrant(const OrvApiRequestBase& request) {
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

int32_t OrvRequestLayer::Post(int32_t what, std::shared_ptr<OrvApiRequestBase> request) {
  return Post(what, std::move(request), orv::ThreadOwner::Midway());
}

int32_t OrvRequestLayer::Post(int32_t what, std::shared_ptr<OrvApiRequestBase> request,
                              const orv::ThreadOwner::Midway& midway) {
  if (!request) return orv::kOrvErrNullArgument;
  if (!testIllegalReentrant(*request)) {
    LogE(kTag, "testIllegalReentrant failed");
    return Refuse(what, request);
  }
  orv::EasyMessage message;
  message.what = what;
  const bool async = request->async;
  return Send(std::move(message), std::move(request), async, !async, "send message %d", "SYNC CALL TIMEOUT",
              &midway);
}

int32_t OrvRequestLayer::Refuse(int32_t what, const std::shared_ptr<OrvApiRequestBase>& request) {
  if (!request->async || request->waited) {
    orv::MutexLock lock(request->mutex);
    if (request->result != orv::kOrvErrSyncTimeout) {
      request->result = orv::kOrvErrCallRefused;
      request->answered = true;
    }
    return orv::kOrvErrCallRefused;
  }
  if (request->on_completion != nullptr) Complete(what, *request, orv::kOrvErrCallRefused);
  return kOrvApiOk;
}

void OrvRequestLayer::DropMessage(orv::EasyMessage& message) {
  std::unique_ptr<RequestHolder> holder(static_cast<RequestHolder*>(message.obj));
  message.obj = nullptr;
  if (holder && *holder) Refuse(message.what, *holder);
}

bool OrvRequestLayer::RefuseExited(const orv::EasyMessage& message) {
  if (!exited_.load()) return false;
  LogE(kTag, "abs already exited");
  orv::EasyMessage refused = message;
  DropMessage(refused);
  return true;
}

bool OrvRequestLayer::Enqueue(const orv::EasyMessage& message) {
  if (RefuseExited(message)) return false;
  return owner_.Post(message);  // a refused post answers the request through DropMessage
}

int32_t OrvRequestLayer::SendMessage(orv::EasyMessage message, std::shared_ptr<OrvApiRequestBase> request,
                                     bool async) {
  return Send(std::move(message), std::move(request), async, !async, "send message %d", "SYNC CALL TIMEOUT");
}

int32_t OrvRequestLayer::SendAndWait(orv::EasyMessage message, std::shared_ptr<OrvApiRequestBase> request,
                                     const char* send_line, const char* timeout_line,
                                     const orv::ThreadOwner::Midway* midway) {
  if (!request) return orv::kOrvErrNullArgument;
  const bool async = request->async;
  return Send(std::move(message), std::move(request), async, true, send_line, timeout_line, midway);
}

int32_t OrvRequestLayer::Send(orv::EasyMessage message, std::shared_ptr<OrvApiRequestBase> request, bool async,
                              bool waited, const char* send_line, const char* timeout_line,
                              const orv::ThreadOwner::Midway* midway) {
  if (!request) return orv::kOrvErrNullArgument;
  if (texts_.send_enter_line != nullptr) LogV(kTag, "%s", texts_.send_enter_line);
  const int32_t what = message.what;
  request->async = async;  // the handler answers the way the caller waits
  request->waited = waited;
  // When it is exiting, the checks below refuse the call.
  if (!EnsureRunning() && !exited_.load()) return AnswerNotStarted(what, *request, waited);
  // The handler's own reference travels with the message.
  message.obj = new RequestHolder(request);

  int32_t code = kOrvApiOk;
  if (!waited) {
    bool queued = false;  // refused: the completion has had 240016
    auto post = [&] { queued = Enqueue(message); };
    if (midway != nullptr && midway->around) {
      midway->around(post);
    } else {
      post();
    }
    if (queued && midway != nullptr && midway->posted) midway->posted();
  } else if (RefuseExited(message)) {
    code = orv::kOrvErrCallRefused;
  } else {
    const orv::ThreadOwner::WaitCodes codes{orv::kOrvErrSyncTimeout, orv::kOrvErrCallRefused};
    orv::ThreadOwner::Midway steps = midway != nullptr ? *midway : orv::ThreadOwner::Midway();
    if (steps.give_up) {
      // A request given up before it began is withdrawn: it never runs.
      steps.give_up = [give_up = std::move(steps.give_up), queued = request.get()] {
        return give_up() && queued->Withdraw();
      };
    }
    // Logged once the request is queued: what the caller calls after this
    // line runs after the request.
    steps.posted = [send_line, what, then = std::move(steps.posted)] {
      LogI(kTag, send_line, what);
      if (then) then();
    };
    code = owner_.PostAndWait(std::move(message), sync_timeout_ms_, codes, steps);
    if (code == orv::kOrvErrSyncTimeout) {
      LogE(kTag, "%s", timeout_line);
      // Marks the request abandoned; the handler drops the late result and
      // its reference, which frees the request.
      orv::MutexLock lock(request->mutex);
      request->result = orv::kOrvErrSyncTimeout;
    }
  }
  if (texts_.send_done_line != nullptr) LogV(kTag, "%s", texts_.send_done_line);
  return code;
}

void OrvRequestLayer::Handle(orv::EasyMessage& message, const Operation& operation) {
  std::unique_ptr<RequestHolder> holder(static_cast<RequestHolder*>(message.obj));
  message.obj = nullptr;
  RequestHolder request = holder ? *holder : nullptr;
  holder.reset();
  if (request && !request->Begin()) {
    LogI(kTag, "api msg %d withdrawn by its caller before it ran", message.what);
    return;
  }

  const int32_t result = Dispatch(message.what, request.get(), operation);
  if (const char* format = texts_.result_line(message.what)) LogI(kTag, format, result);
  if (!request) {
    LogI(kTag, "para is nullptr");
    return;
  }
  Deliver(message, *request, result);
}

void OrvRequestLayer::Deliver(const orv::EasyMessage& message, OrvApiRequestBase& request, int32_t result) {
  orv::UniqueLock lock(request.mutex);
  if (request.result == orv::kOrvErrSyncTimeout) return;  // the caller gave up; dropping the reference frees it
  request.result = result;
  if (request.waited) request.answered = true;
  lock.unlock();
  if (request.async && request.on_completion != nullptr) {
    Complete(message.what, request, result);
  } else if (request.async || texts_.no_completion_when_waited) {
    LogI(kTag, "%s", texts_.no_completion_line);
  }
  if (!request.waited) return;
  if (texts_.notify_lines) LogI(kTag, "notify ...");
  owner_.Answer(message, result);
  if (texts_.notify_lines) LogI(kTag, "notify done");
}

int32_t OrvRequestLayer::Dispatch(int32_t what, OrvApiRequestBase* request, const Operation& operation) {
  if (what == kMsgThreadInit) {
    LogI(kTag, "%s", texts_.ready_line);
    return kOrvApiOk;
  }
  if (what == kMsgExit) {
    LogI(kTag, "request abs thread exit");
    owner_.RequestExit();
    return kOrvApiOk;
  }
  if (texts_.result_line(what) == nullptr) {
    LogI(kTag, texts_.unknown_line, what);
    return orv::kOrvErrUnsupported;
  }
  if (request == nullptr) return kOrvApiOk;  // nothing to run; "para is nullptr" follows

  // One failing operation must not end the layer's thread (every later call
  // would wait out its time-out): its exception becomes the call's result.
  try {
    return operation(what, *request);
  } catch (const std::exception& e) {
    LogE(kTag, "api msg %d failed with exception %s", what, e.what());
  } catch (...) {
    LogE(kTag, "api msg %d failed with exception %s", what, "unknown");
  }
  return orv::kOrvErrUnsupported;
}

}  // namespace orvsdk
