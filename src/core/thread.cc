#include "core/thread.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <system_error>
#include <utility>

#include "core/log.h"
#include "core/looper.h"
#include "core/thread_safety.h"

namespace orv {

namespace {

constexpr const char* kThreadTag = "NThread";
constexpr const char* kHandlerTag = "HandlerThread";

void SetCallingThreadPriority(int priority) {
  // On Linux a thread id names one thread, so this sets this thread's nice value only.
  const id_t tid = static_cast<id_t>(syscall(SYS_gettid));
  if (getpriority(PRIO_PROCESS, tid) == priority) return;
  if (setpriority(PRIO_PROCESS, tid, priority) != 0) {
    LogW(kThreadTag, "set priority %d failed, err=%s", priority, strerror(errno));
  }
}

void NameHandle(pthread_t handle, const std::string& name) {
  const std::string os_name = name.substr(0, NThread::kMaxOsNameLength);
  pthread_setname_np(handle, os_name.c_str());
}

}  // namespace

void NameThread(std::thread& thread, const std::string& name) { NameHandle(thread.native_handle(), name); }

// ---------------------------------------------------------------------------
// NThread

NThread::~NThread() {
  LogI(kThreadTag, "nthread join");
  if (thread_.joinable()) {
    // Either the thread dropped the last reference to its own object (it ends
    // right after and touches nothing of it), or the owner never joined.
    if (thread_.get_id() != std::this_thread::get_id() && running_.load()) {
      LogE(kThreadTag, "thread %s destroyed while running", name_.c_str());
    }
    thread_.detach();
  }
}

int NThread::Run(const std::string& name, int priority) {
  if (name.empty()) {
    LogE(kThreadTag, "thread name is empty");
    return kRunFailed;
  }
  MutexLock run_lock(run_mutex_);
  if (running_.load()) {
    LogE(kThreadTag, "thread already run");
    return kRunFailed;
  }
  // A previous run has ended (its running flag is clear); collect it so the
  // thread object can take the new one.
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
  exit_code_ = 0;
  exit_requested_.store(false);
  running_.store(true);

  UniqueLock start_lock(start_mutex_);
  name_ = name;
  started_ = false;
  ended_ = false;
  try {
    thread_ = std::thread(&NThread::Body, this, name, priority);
  } catch (const std::system_error& e) {
    LogE(kThreadTag, "create thread %s failed, err=%s", name.c_str(), e.what());
    running_.store(false);
    return kRunFailed;
  }
  thread_id_.store(thread_.get_id());
  // A monotonic deadline: a wall-clock step must not cut or stretch this wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartWaitMs);
  if (start_cv_.wait_until(start_lock, deadline, [this]() REQUIRES(start_mutex_) { return started_; })) {
    LogV(kThreadTag, "thread %s start", name.c_str());
  } else {
    LogW(kThreadTag, "start thread %s timeout", name.c_str());
  }
  return kRunOk;
}

void NThread::RequestExit() { exit_requested_.store(true); }

int NThread::Join() {
  if (thread_id_.load() == std::this_thread::get_id()) {
    LogW(kThreadTag, "call Join in self may block");
    return kJoinSelf;
  }
  MutexLock run_lock(run_mutex_);
  if (thread_.joinable()) {
    thread_.join();
    // Thread ids are reused; an ended thread's id must not match a stranger.
    thread_id_.store(std::thread::id());
  }
  return exit_code_;
}

int NThread::JoinFor(int timeout_ms) {
  if (thread_id_.load() == std::this_thread::get_id()) {
    LogW(kThreadTag, "call Join in self may block");
    return kJoinSelf;
  }
  {
    UniqueLock lock(start_mutex_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms > 0 ? timeout_ms : 0);
    // A thread that never ran has nothing to wait for.
    if (!end_cv_.wait_until(lock, deadline, [this]() REQUIRES(start_mutex_) { return ended_ || !running_.load(); })) {
      LogE(kThreadTag, "thread %s did not end within %d ms", name_.c_str(), timeout_ms);
      return kJoinTimeout;
    }
  }
  return Join();
}

int NThread::ReadyToRun() { return 0; }

bool NThread::ThreadLoop() {
  LogE(kThreadTag, "should not enter here");
  return false;
}

void NThread::SetSelf(std::shared_ptr<NThread> self) {
  MutexLock lock(self_mutex_);
  self_ = std::move(self);
}

void NThread::ClearSelf() {
  std::shared_ptr<NThread> dropped;
  MutexLock lock(self_mutex_);
  dropped.swap(self_);
}

void NThread::Body(std::string name, int priority) {
  NameHandle(pthread_self(), name);
  SetCallingThreadPriority(priority);
  {
    MutexLock lock(start_mutex_);
    started_ = true;
    start_cv_.notify_all();
  }
  try {
    exit_code_ = ReadyToRun();
    if (exit_code_ == 0) {
      while (!exit_requested_.load() && ThreadLoop()) {
      }
    }
  } catch (const std::exception& e) {
    LogE(kThreadTag, "occur expcetion force exit %s", e.what());
  } catch (...) {
    LogE(kThreadTag, "occur expcetion force exit %s", "unknown exception");
  }
  // Every way out clears the running flag and drops the self-reference, so a
  // thread ended by an exception can be joined and is not kept alive for
  // ever. The reference is taken before the flag is cleared: once it is
  // clear, a new Start may install a reference of its own.
  std::shared_ptr<NThread> self;
  {
    MutexLock lock(self_mutex_);
    self.swap(self_);
  }
  {
    MutexLock lock(start_mutex_);
    ended_ = true;
    end_cv_.notify_all();
  }
  running_.store(false);
  // This may destroy *this (when the thread held the last reference); nothing
  // below may touch a member.
  self.reset();
}

// ---------------------------------------------------------------------------
// HandlerThread

HandlerThread::HandlerThread(const std::string& name) : name_(name) {}

HandlerThread::~HandlerThread() = default;

int HandlerThread::Start(std::shared_ptr<NThread> self) {
  UniqueLock lock(mutex_);
  if (IsRunning()) {
    LogE(kHandlerTag, "thread already run");
    return kRunFailed;
  }
  SetSelf(std::move(self));
  ready_ = false;
  ready_signalled_ = false;
  // ReadyToRun takes mutex_, so it cannot signal before the wait below.
  const int ret = Run(name_, 0);
  if (ret != kRunOk) {
    ClearSelf();
    return ret;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReadyWaitMs);
  if (!ready_cv_.wait_until(lock, deadline, [this]() REQUIRES(mutex_) { return ready_signalled_; })) {
    // The thread has not reached its first pass; it ends before it.
    NThread::RequestExit();
    LogW(kHandlerTag, "prepare looper failed");
    return kRunFailed;
  }
  if (!ready_) {
    LogW(kHandlerTag, "prepare looper failed");
    return kRunFailed;
  }
  return kRunOk;
}

std::shared_ptr<EasyLooper> HandlerThread::GetLooper() {
  if (!IsRunning()) {
    LogE(kHandlerTag, "cannot get looper, thread not run");
    return nullptr;
  }
  MutexLock lock(mutex_);
  return looper_;
}

void HandlerThread::RequestExit() {
  NThread::RequestExit();
  std::shared_ptr<EasyLooper> looper;
  {
    MutexLock lock(mutex_);
    looper = looper_;
  }
  if (looper) looper->Wake();
}

int HandlerThread::ReadyToRun() {
  MutexLock lock(mutex_);
  std::shared_ptr<EasyLooper> looper;
  try {
    looper = EasyLooper::Prepare(false);
  } catch (const std::exception& e) {
    LogE(kHandlerTag, "prepare looper threw %s", e.what());
  }
  int result = 0;
  if (looper) {
    looper_ = looper;
    ready_ = true;
  } else {
    LogE(kHandlerTag, "create looper failed");
    ready_ = false;
    result = kRunFailed;
  }
  ready_signalled_ = true;
  ready_cv_.notify_all();
  return result;
}

bool HandlerThread::ThreadLoop() {
  // looper_ is written only by ReadyToRun on this same thread, and stays.
  std::shared_ptr<EasyLooper> looper;
  {
    MutexLock lock(mutex_);
    looper = looper_;
  }
  const int result = looper->PollOnce(-1);
  if (result == EasyLooper::kPollWake || result == EasyLooper::kPollCallback || result == EasyLooper::kPollTimeout) {
    return true;
  }
  LogE(kHandlerTag, "HandlerThread poll with %d", result);
  return false;
}

}  // namespace orv
