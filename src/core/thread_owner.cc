#include "core/thread_owner.h"

#include <chrono>
#include <exception>
#include <map>
#include <utility>
#include <vector>

#include "core/log.h"
#include "core/thread_safety.h"

namespace orv {

namespace {

constexpr const char* kTag = "ThreadOwner";

}  // namespace

struct ThreadOwner::Core {
  struct Waiter {
    bool answered = false;
    int32_t code = 0;
    int32_t refused_code = 0;
  };

  Core(std::string thread_name, FreeFn free) : name(std::move(thread_name)), free_payload(std::move(free)) {}

  // Answers the waiter of `reply_id` unless it has its answer already or gave
  // up.
  void AnswerLocked(uint64_t reply_id, bool refused, int32_t code) REQUIRES(wait_mutex) {
    auto it = waiters.find(reply_id);
    if (it == waiters.end() || it->second.answered) return;
    it->second.answered = true;
    it->second.code = refused ? it->second.refused_code : code;
    wait_cv.notify_all();
  }

  // Messages that will never be handled: their waiters get their refusal
  // codes, their payloads are freed. No lock held.
  void Discard(std::vector<EasyMessage>& removed) {
    {
      MutexLock lock(wait_mutex);
      for (const EasyMessage& message : removed) {
        if (message.reply_id != 0) AnswerLocked(message.reply_id, true, 0);
      }
    }
    for (EasyMessage& message : removed) Free(message);
  }

  void Free(EasyMessage& message) {
    if (!free_payload) return;
    try {
      free_payload(message);
    } catch (const std::exception& e) {
      LogE(kTag, "%s free payload threw %s", name.c_str(), e.what());
    } catch (...) {
      LogE(kTag, "%s free payload threw", name.c_str());
    }
  }

  const std::string name;
  const FreeFn free_payload;
  Mutex wait_mutex;
  CondVar wait_cv;
  uint64_t next_reply_id GUARDED_BY(wait_mutex) = 0;
  std::map<uint64_t, Waiter> waiters GUARDED_BY(wait_mutex);
};

// The looper's receiver of every message posted through the owner: hands it
// to the component's handler, unless the thread is stopping, in which case
// the message is discarded (freed, its waiter refused). One per thread run.
class ThreadOwner::Dispatcher : public EasyHandler {
 public:
  Dispatcher(std::shared_ptr<Core> core, std::shared_ptr<EasyHandler> handler, KeepAliveFn keep_alive)
      : core_(std::move(core)), handler_(std::move(handler)), keep_alive_(std::move(keep_alive)) {}

  void HandleMessage(EasyMessage& message) override {
    if (stopping_.load(std::memory_order_acquire)) {
      std::vector<EasyMessage> discarded{message};
      core_->Discard(discarded);
      return;
    }
    // Held until the message has returned, also when the owner has gone on
    // without this thread meanwhile; it may be the last reference.
    std::shared_ptr<const void> alive;
    try {
      if (keep_alive_) alive = keep_alive_();
      handler_->HandleMessage(message);
    } catch (const std::exception& e) {
      LogE(kTag, "%s handler threw %s on message %d", core_->name.c_str(), e.what(), message.what);
      Unanswered(message);
    } catch (...) {
      LogE(kTag, "%s handler threw on message %d", core_->name.c_str(), message.what);
      Unanswered(message);
    }
  }

  void SetStopping() { stopping_.store(true, std::memory_order_release); }

 private:
  // A request whose handler threw: its caller is not left to its deadline.
  void Unanswered(const EasyMessage& message) {
    if (message.reply_id == 0) return;
    MutexLock lock(core_->wait_mutex);
    core_->AnswerLocked(message.reply_id, true, 0);
  }

  const std::shared_ptr<Core> core_;
  const std::shared_ptr<EasyHandler> handler_;
  const KeepAliveFn keep_alive_;
  std::atomic<bool> stopping_{false};
};

// The marker StopAfterQueued queues behind everything posted before it: from
// then on nothing more is delivered, and the loop ends. It holds the thread
// and its dispatcher, never the owner, so a marker delivered late by a thread
// left to end by itself touches nothing the owner frees.
class ThreadOwner::ExitHandler : public EasyHandler {
 public:
  ExitHandler(std::weak_ptr<HandlerThread> thread, std::weak_ptr<Dispatcher> dispatcher)
      : thread_(std::move(thread)), dispatcher_(std::move(dispatcher)) {}

  void HandleMessage(EasyMessage& /*message*/) override {
    if (auto dispatcher = dispatcher_.lock()) dispatcher->SetStopping();
    if (auto thread = thread_.lock()) thread->RequestExit();
  }

 private:
  const std::weak_ptr<HandlerThread> thread_;
  const std::weak_ptr<Dispatcher> dispatcher_;
};

ThreadOwner::ThreadOwner(std::string name, FreeFn free_payload)
    : core_(std::make_shared<Core>(std::move(name), std::move(free_payload))) {}

ThreadOwner::~ThreadOwner() {
  if (IsOnThread()) {
    // A handler destroys its own owner: the thread ends after this message
    // and, holding its own objects, cleans up by itself. What is queued is
    // freed now.
    std::vector<EasyMessage> removed;
    {
      MutexLock lock(post_mutex_);
      CloseLocked(false);
      if (looper_ && dispatcher_) {
        looper_->RemoveMessages(dispatcher_, -1, [&removed](EasyMessage& m) { removed.push_back(m); });
      }
      if (looper_ && exit_handler_) looper_->RemoveMessages(exit_handler_, -1, nullptr);
    }
    core_->Discard(removed);
    return;
  }
  Stop();
}

const std::string& ThreadOwner::name() const { return core_->name; }

int ThreadOwner::Start(std::shared_ptr<EasyHandler> handler, KeepAliveFn keep_alive) {
  if (IsOnThread()) {
    LogE(kTag, "%s cannot be started from itself", core_->name.c_str());
    return kStartFailed;
  }
  MutexLock lifecycle(lifecycle_mutex_);
  if (IsRunning()) {
    LogE(kTag, "%s already running", core_->name.c_str());
    return kStartFailed;
  }
  CollectLocked(kJoinWaitMs);  // a thread that ended itself since the last start
  if (!handler) {
    LogE(kTag, "%s has no handler", core_->name.c_str());
    return kStartFailed;
  }
  auto thread = std::make_shared<HandlerThread>(core_->name);
  std::shared_ptr<EasyLooper> looper;
  if (thread->Start(thread) == NThread::kRunOk) looper = thread->GetLooper();
  if (!looper) {
    LogE(kTag, "cannot start %s", core_->name.c_str());
    thread->RequestExit();
    thread->JoinFor(kJoinWaitMs);
    return kStartFailed;
  }
  auto dispatcher = std::make_shared<Dispatcher>(core_, std::move(handler), std::move(keep_alive));
  // Set before the first post, so IsOnThread holds from the first message on.
  thread_id_.store(thread->GetThreadId());
  MutexLock lock(post_mutex_);
  thread_ = thread;
  looper_ = std::move(looper);
  exit_handler_ = std::make_shared<ExitHandler>(thread, dispatcher);
  dispatcher_ = std::move(dispatcher);
  accepting_ = true;
  return kStartOk;
}

bool ThreadOwner::IsRunning() const {
  MutexLock lock(post_mutex_);
  return accepting_ && thread_ && thread_->IsRunning();
}

bool ThreadOwner::IsOnThread() const { return thread_id_.load() == std::this_thread::get_id(); }

bool ThreadOwner::CheckOnThread(const char* operation) const {
  if (IsOnThread()) return true;
  LogE(kTag, "%s must run on %s", operation, core_->name.c_str());
  return false;
}

bool ThreadOwner::Post(const EasyMessage& message) { return PostAt(0, false, message); }

bool ThreadOwner::PostDelayed(int64_t delay_ms, const EasyMessage& message) {
  return PostAt(delay_ms, false, message);
}

bool ThreadOwner::PostAtFront(const EasyMessage& message) { return PostAt(0, true, message); }

bool ThreadOwner::PostAt(int64_t delay_ms, bool at_front, const EasyMessage& message) {
  {
    MutexLock lock(post_mutex_);
    if (accepting_) {
      if (at_front) {
        looper_->SendMessageAtFront(dispatcher_, message);
      } else if (delay_ms > 0) {
        looper_->SendMessageDelayed(delay_ms, dispatcher_, message);
      } else {
        looper_->SendMessage(dispatcher_, message);
      }
      return true;
    }
  }
  std::vector<EasyMessage> refused{message};
  core_->Discard(refused);
  return false;
}

void ThreadOwner::Remove(int32_t what) {
  std::vector<EasyMessage> removed;
  {
    MutexLock lock(post_mutex_);
    if (!looper_ || !dispatcher_) return;
    looper_->RemoveMessages(dispatcher_, what, [&removed](EasyMessage& m) { removed.push_back(m); });
  }
  core_->Discard(removed);
}

int32_t ThreadOwner::PostAndWait(EasyMessage message, int wait_ms, WaitCodes codes, bool at_front) {
  return PostAndWaitWith(std::move(message), wait_ms, codes, at_front, nullptr);
}

int32_t ThreadOwner::PostAndWait(EasyMessage message, int wait_ms, WaitCodes codes, const Midway& midway) {
  return PostAndWaitWith(std::move(message), wait_ms, codes, false, &midway);
}

int32_t ThreadOwner::PostAndWaitWith(EasyMessage message, int wait_ms, WaitCodes codes, bool at_front,
                                     const Midway* midway) {
  if (IsOnThread()) {
    LogE(kTag, "blocking call on %s itself refused", core_->name.c_str());
    message.reply_id = 0;
    core_->Free(message);
    return codes.refused;
  }
  uint64_t id;
  {
    MutexLock lock(core_->wait_mutex);
    id = ++core_->next_reply_id;
    core_->waiters[id].refused_code = codes.refused;
  }
  message.reply_id = id;
  // The waiter is registered before the post, so an answer that comes at
  // once is kept; no lock of the owner's is held across the post.
  bool posted = false;  // a refused post answers the waiter with codes.refused
  if (midway != nullptr && midway->around) {
    midway->around([&] { posted = PostAt(0, at_front, message); });
  } else {
    posted = PostAt(0, at_front, message);
  }
  if (posted && midway != nullptr && midway->posted) midway->posted();
  UniqueLock lock(core_->wait_mutex);
  Core::Waiter& waiter = core_->waiters[id];  // only this caller erases its entry
  const std::function<bool()>* give_up = posted && midway != nullptr && midway->give_up ? &midway->give_up : nullptr;
  bool gave_up = false;
  auto over = [&waiter, give_up, &gave_up] {
    if (waiter.answered) return true;
    gave_up = give_up != nullptr && (*give_up)();
    return gave_up;
  };
  bool answered;
  if (wait_ms > 0 || !posted) {
    const auto posted_at = std::chrono::steady_clock::now();
    const auto deadline = posted_at + std::chrono::milliseconds(wait_ms > 0 ? wait_ms : 0);
    answered = false;
    const auto action_at = midway == nullptr                                  ? deadline
                           : midway->action_at != std::chrono::steady_clock::time_point{} ? midway->action_at
                           : midway->ms > 0 ? posted_at + std::chrono::milliseconds(midway->ms)
                                            : deadline;
    if (posted && midway != nullptr && midway->action && action_at < deadline) {
      answered = core_->wait_cv.wait_until(lock, action_at, over);
      if (!answered) {
        lock.unlock();
        midway->action();
        lock.lock();
      }
    }
    if (!answered) answered = core_->wait_cv.wait_until(lock, deadline, over);
  } else {
    // No time to wait: the request runs, but its caller has given up at
    // once, however quickly the thread would have answered.
    answered = false;
  }
  const int32_t code = gave_up && !waiter.answered ? codes.refused : answered ? waiter.code : codes.timeout;
  core_->waiters.erase(id);  // a late answer now finds no waiter and is dropped
  return code;
}

void ThreadOwner::Answer(const EasyMessage& message, int32_t code) {
  if (message.reply_id == 0) return;
  MutexLock lock(core_->wait_mutex);
  core_->AnswerLocked(message.reply_id, false, code);
}

void ThreadOwner::WakeWaiters() {
  MutexLock lock(core_->wait_mutex);
  core_->wait_cv.notify_all();
}

void ThreadOwner::RequestExit() {
  MutexLock lock(post_mutex_);
  if (thread_) thread_->RequestExit();
}

int ThreadOwner::Stop(int join_wait_ms) { return End(false, join_wait_ms); }

int ThreadOwner::StopAfterQueued(int join_wait_ms) { return End(true, join_wait_ms); }

void ThreadOwner::CloseLocked(bool after_queued) {
  if (!accepting_) return;
  accepting_ = false;  // every later post is refused and freed
  if (after_queued) {
    looper_->SendMessage(exit_handler_, EasyMessage());
  } else {
    dispatcher_->SetStopping();
    thread_->RequestExit();
  }
}

int ThreadOwner::End(bool after_queued, int join_wait_ms) {
  if (IsOnThread()) {
    MutexLock lock(post_mutex_);
    CloseLocked(after_queued);
    return kStopOnOwnThread;
  }
  MutexLock lifecycle(lifecycle_mutex_);
  bool was_running;
  {
    MutexLock lock(post_mutex_);
    was_running = accepting_;
    CloseLocked(after_queued);
  }
  if (CollectLocked(join_wait_ms) == kStopJoinTimedOut) return kStopJoinTimedOut;
  return was_running ? kStopped : kStopNotRunning;
}

int ThreadOwner::CollectLocked(int join_wait_ms) {
  std::shared_ptr<HandlerThread> thread;
  std::shared_ptr<EasyLooper> looper;
  std::shared_ptr<Dispatcher> dispatcher;
  std::shared_ptr<ExitHandler> exit_handler;
  {
    MutexLock lock(post_mutex_);
    if (!thread_) return kStopNotRunning;
    thread = thread_;
    looper = looper_;
    dispatcher = dispatcher_;
    exit_handler = exit_handler_;
  }
  int result = kStopped;
  if (thread->JoinFor(join_wait_ms) == NThread::kJoinTimeout) {
    LogE(kTag, "%s did not end within %d ms, left to end by itself", core_->name.c_str(), join_wait_ms);
    result = kStopJoinTimedOut;
    // Whatever it reaches after its current message is discarded, and it
    // ends once that message returns: the marker StopAfterQueued queued is
    // removed below, so it is told to exit here.
    dispatcher->SetStopping();
    thread->RequestExit();
  }
  std::vector<EasyMessage> removed;
  looper->RemoveMessages(dispatcher, -1, [&removed](EasyMessage& m) { removed.push_back(m); });
  looper->RemoveMessages(exit_handler, -1, nullptr);
  {
    MutexLock lock(post_mutex_);
    thread_.reset();
    looper_.reset();
    dispatcher_.reset();
    exit_handler_.reset();
  }
  thread_id_.store(std::thread::id());
  core_->Discard(removed);
  return result;
}

}  // namespace orv
