// A thread a test owns for one scope. It is joined when the scope ends, also
// when a failed ASSERT returns from the test early: a std::thread still
// joinable at that point would end the whole binary with std::terminate
// ("terminate called without an active exception") instead of reporting the
// failure. `finish` runs before the join and must make the body return (set
// its stop flag, open the gate it waits at); it also runs on an early return.
//
// Thread-safety: construct, Join and destroy on one thread.
#ifndef ORV_TESTS_SUPPORT_SCOPED_THREAD_H_
#define ORV_TESTS_SUPPORT_SCOPED_THREAD_H_

#include <functional>
#include <thread>
#include <utility>

namespace orv::test {

class ScopedThread {
 public:
  template <typename Body>
  explicit ScopedThread(Body&& body, std::function<void()> finish = nullptr)
      : finish_(std::move(finish)), thread_(std::forward<Body>(body)) {}
  ~ScopedThread() { Join(); }

  ScopedThread(ScopedThread&& other) noexcept
      : finish_(std::exchange(other.finish_, nullptr)), thread_(std::move(other.thread_)) {}
  ScopedThread& operator=(ScopedThread&&) = delete;
  ScopedThread(const ScopedThread&) = delete;
  ScopedThread& operator=(const ScopedThread&) = delete;

  // Runs `finish` (once) and waits for the body to return.
  void Join() {
    if (!thread_.joinable()) return;
    if (finish_) std::exchange(finish_, nullptr)();
    thread_.join();
  }

 private:
  std::function<void()> finish_;
  std::thread thread_;
};

}  // namespace orv::test

#endif  // ORV_TESTS_SUPPORT_SCOPED_THREAD_H_
