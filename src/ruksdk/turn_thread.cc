#include "ruksdk/turn_thread.h"

#include <utility>

namespace ruksdk {

void TurnThread::Begin(std::function<void()> body, const std::function<void()>& before_start) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (alive_) {
      body_ = std::move(body);
      busy_ = true;
      changed_.notify_all();
      return;
    }
  }
  // No thread waits: the previous one, if any, has ended by itself.
  if (thread_.joinable()) thread_.join();
  before_start();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    body_ = std::move(body);
    busy_ = true;
    alive_ = true;
    exit_ = false;
  }
  try {
    thread_ = std::thread(&TurnThread::Loop, this);
  } catch (...) {
    std::lock_guard<std::mutex> lock(mutex_);
    body_ = nullptr;
    busy_ = false;
    alive_ = false;
    throw;
  }
}

void TurnThread::Wait() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return !busy_; });
}

void TurnThread::Shutdown() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    exit_ = true;
    changed_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

void TurnThread::Loop() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (body_) {
      std::function<void()> body = std::move(body_);
      body_ = nullptr;
      lock.unlock();
      body();  // the bodies catch what they throw
      lock.lock();
      busy_ = false;
      changed_.notify_all();
      continue;
    }
    if (exit_) break;
    // A body handed over while the wait times out is still taken: the
    // predicate is checked once more under the lock.
    if (!changed_.wait_for(lock, keep_alive_, [this] { return body_ || exit_; })) break;
  }
  alive_ = false;
}

}  // namespace ruksdk
