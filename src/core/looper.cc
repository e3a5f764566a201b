#include "core/looper.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "core/log.h"
#include "core/thread_safety.h"
#include "core/time_utils.h"

namespace orv {

namespace {

constexpr const char* kTag = "EasyLooper";
constexpr int kEpollMaxEvents = 16;  // maximum events taken per wait
constexpr int64_t kNsPerMs = 1000000LL;
constexpr int64_t kNoDueTime = std::numeric_limits<int64_t>::max();

// The calling thread's looper. A thread-local owner: the reference goes away
// with the thread, so a thread that prepared a looper never leaks it.
thread_local std::shared_ptr<EasyLooper> t_thread_looper;

// Retries a system call interrupted by a signal.
template <typename Call>
auto RetryOnEintr(Call call) {
  for (;;) {
    auto result = call();
    if (result != -1 || errno != EINTR) return result;
  }
}

}  // namespace

EasyLooper::EasyLooper(bool allow_non_callbacks)
    : allow_non_callbacks_(allow_non_callbacks), next_due_ns_(kNoDueTime) {
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd_ < 0) LogE(kTag, "cannot create wake event fd, err=%s", strerror(errno));
  MutexLock lock(mutex_);
  RebuildEpollLocked();
}

EasyLooper::~EasyLooper() {
  LogI(kTag, "destory EasyLooper");
  if (wake_fd_ >= 0) close(wake_fd_);
  if (epoll_fd_ >= 0) close(epoll_fd_);
  // Queued envelopes are dropped with the queue.
}

void EasyLooper::RebuildEpollLocked() {
  if (epoll_fd_ >= 0) close(epoll_fd_);
  epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd_ < 0) {
    LogE(kTag, "cannot create epoll instance, err=%s", strerror(errno));
    return;
  }
  struct epoll_event item {};
  item.events = EPOLLIN;
  item.data.fd = wake_fd_;
  if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &item) != 0) {
    LogE(kTag, "cannot add wake event fd to epoll instance, err=%s", strerror(errno));
    // A set without the wake descriptor would never wake: the looper keeps none.
    close(epoll_fd_);
    epoll_fd_ = -1;
  }
}

std::shared_ptr<EasyLooper> EasyLooper::Prepare(bool allow_non_callbacks) {
  std::shared_ptr<EasyLooper> looper = GetForThread();
  if (!looper) {
    looper = std::make_shared<EasyLooper>(allow_non_callbacks);
    // Without its descriptors (none free) a looper could take messages but
    // never wait for them: the thread gets none, and whoever prepares it
    // learns its thread cannot run. The descriptors it did get are closed.
    if (looper->wake_fd_ < 0 || looper->epoll_fd_ < 0) return nullptr;
    SetForThread(looper);
  }
  if (looper->GetAllowNonCallbacks() != allow_non_callbacks) {
    LogE(kTag, "set looper with allow_non_callbacks with %d but read %d", allow_non_callbacks ? 1 : 0,
         looper->GetAllowNonCallbacks() ? 1 : 0);
    std::abort();
  }
  return looper;
}

std::shared_ptr<EasyLooper> EasyLooper::GetForThread() { return t_thread_looper; }

void EasyLooper::SetForThread(const std::shared_ptr<EasyLooper>& looper) { t_thread_looper = looper; }

void EasyLooper::SendMessage(const std::shared_ptr<EasyHandler>& handler, const EasyMessage& message) {
  SendMessageAtTime(GetUptimeNs(), handler, message, false);
}

void EasyLooper::SendMessageDelayed(int64_t delay_ms, const std::shared_ptr<EasyHandler>& handler,
                                    const EasyMessage& message) {
  const int64_t now = GetUptimeNs();
  if (delay_ms < 0) delay_ms = 0;
  // Saturate instead of overflowing: a delay too long to represent is "never".
  const int64_t due = delay_ms > (kNoDueTime - now) / kNsPerMs ? kNoDueTime : now + delay_ms * kNsPerMs;
  SendMessageAtTime(due, handler, message, false);
}

void EasyLooper::SendMessageAtFront(const std::shared_ptr<EasyHandler>& handler, const EasyMessage& message) {
  SendMessageAtTime(GetUptimeNs(), handler, message, true);
}

void EasyLooper::SendMessageAtTime(int64_t due_ns, const std::shared_ptr<EasyHandler>& handler,
                                   const EasyMessage& message, bool at_front) {
  if (!handler) {
    LogE(kTag, "cannot send msg %d without handler", message.what);
    return;
  }
  Envelope envelope{due_ns, handler, message};
  bool became_head = false;
  bool sending = false;
  {
    MutexLock lock(mutex_);
    auto position = queue_.begin();
    if (!at_front) {
      // Walk from the tail: a message due now belongs at the end, so the
      // common post costs O(1); it lands behind every envelope due no later.
      position = queue_.end();
      while (position != queue_.begin()) {
        auto previous = std::prev(position);
        if (previous->due_ns <= due_ns) break;
        position = previous;
      }
    }
    became_head = position == queue_.begin();
    queue_.insert(position, std::move(envelope));
    sending = sending_;
  }
  // While the loop is delivering it re-examines the head before it waits
  // again, so only a new head posted to an idle loop needs a wake-up.
  if (became_head && !sending) Wake();
}

void EasyLooper::RemoveMessages(const std::shared_ptr<EasyHandler>& handler, int32_t what,
                                const std::function<void(EasyMessage&)>& callback) {
  std::vector<Envelope> removed;
  {
    MutexLock lock(mutex_);
    auto keep = queue_.begin();
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
      if (it->handler == handler && (what < 0 || it->message.what == what)) {
        if (callback) callback(it->message);
        removed.push_back(std::move(*it));
      } else {
        if (keep != it) *keep = std::move(*it);
        ++keep;
      }
    }
    queue_.erase(keep, queue_.end());
  }
  // The handler references go here, outside the lock, so a handler whose last
  // reference this was may post from its destructor.
}

void EasyLooper::Wake() {
  const uint64_t one = 1;
  const ssize_t written = RetryOnEintr([&] { return write(wake_fd_, &one, sizeof(one)); });
  wake_count_.fetch_add(1, std::memory_order_relaxed);
  if (written != static_cast<ssize_t>(sizeof(one)) && errno != EAGAIN) {
    LogE(kTag, "cannot write wake signal, err = %s", strerror(errno));
  }
}

void EasyLooper::Awoken() {
  uint64_t counter = 0;
  (void)RetryOnEintr([&] { return read(wake_fd_, &counter, sizeof(counter)); });
}

int EasyLooper::PollOnce(int timeout_ms, int* out_fd, int* out_events, int* out_data) {
  loop_thread_.Assert();
  int result = 0;
  while (result == 0) result = PollInner(timeout_ms);
  if (out_fd != nullptr) *out_fd = 0;
  if (out_events != nullptr) *out_events = 0;
  if (out_data != nullptr) *out_data = 0;
  return result;
}

int EasyLooper::PollInner(int timeout_ms) {
  if (timeout_ms != 0 && next_due_ns_ != kNoDueTime) {
    const int delay = TimeoutDelayMs(GetUptimeNs(), next_due_ns_);
    if (delay >= 0 && (delay < timeout_ms || timeout_ms < 0)) timeout_ms = delay;
  }

  struct epoll_event events[kEpollMaxEvents];
  const int count = epoll_wait(epoll_fd_, events, kEpollMaxEvents, timeout_ms);
  const int wait_errno = errno;

  UniqueLock lock(mutex_);
  int result = kPollWake;
  if (count < 0) {
    if (wait_errno != EINTR) {
      LogI(kTag, "poll failed with an unexpected error %s", strerror(wait_errno));
      result = kPollError;
    }
  } else {
    for (int i = 0; i < count; ++i) {
      if (events[i].data.fd == wake_fd_) {
        if (events[i].events & EPOLLIN) {
          Awoken();
        } else {
          LogE(kTag, "ignore unexpected epoll events 0x%0x on wake event fd", events[i].events);
        }
      } else {
        LogE(kTag, "ignoring unexpected epoll events 0x%x on fd %d that is no longer registered", events[i].events,
             events[i].data.fd);
      }
    }
  }

  next_due_ns_ = kNoDueTime;
  int64_t now = GetUptimeNs();
  while (!queue_.empty()) {
    // A head due by the last reading is due now; only a later one needs a
    // fresh reading of the clock.
    if (queue_.front().due_ns > now) {
      now = GetUptimeNs();
      if (queue_.front().due_ns > now) {
        next_due_ns_ = queue_.front().due_ns;
        break;
      }
    }
    Envelope head = std::move(queue_.front());
    queue_.pop_front();
    sending_ = true;
    lock.unlock();
    try {
      head.handler->HandleMessage(head.message);
    } catch (...) {
      // Leave the looper usable for whoever catches this (the handler thread
      // ends itself; a hand-driven loop may go on).
      head.handler.reset();
      lock.lock();
      sending_ = false;
      // The rest of the queue was not looked at, and posts made while the
      // handler ran did not wake the loop: the next poll must not sleep past
      // the head.
      next_due_ns_ = queue_.empty() ? kNoDueTime : queue_.front().due_ns;
      throw;
    }
    // Drop the handler reference before taking the lock again, so that a
    // handler whose last reference this was is destroyed outside the lock.
    head.handler.reset();
    lock.lock();
    result = kPollCallback;
    sending_ = false;
  }
  return result;
}

}  // namespace orv
