// Bounded waits for tests: a one-shot latch and a condition poll, both with
// a deadline, so a test that waits for another thread fails instead of
// hanging and never sleeps to win a race; and how long a call took.
#ifndef ORV_TESTS_SUPPORT_WAIT_H_
#define ORV_TESTS_SUPPORT_WAIT_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace orv::test {

// A latch: Wait returns true once Set was called, false when the time-out
// passed first; Clear makes it wait again. Any thread may call any of them.
class Latch {
 public:
  void Set() {
    std::lock_guard<std::mutex> lock(mutex_);
    set_ = true;
    cv_.notify_all();
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    set_ = false;
  }
  bool Wait(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return set_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool set_ = false;
};

// Polls `condition` (yielding in between) until it holds or the time-out
// passes; true when it holds.
inline bool WaitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// Milliseconds since `at`.
inline long long MsSince(std::chrono::steady_clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - at).count();
}

// How long `call` took, in milliseconds.
template <typename Call>
long long Timed(Call call) {
  const auto begin = std::chrono::steady_clock::now();
  call();
  return MsSince(begin);
}

}  // namespace orv::test

#endif  // ORV_TESTS_SUPPORT_WAIT_H_
