/*
 * Runs bodies one after another on a reusable thread, through a mutex-guarded block that the
 * thread co-owns. Begin fills the body slot of a live thread or starts Loop; Loop runs the body
 * unlocked and then clears `busy`, which Wait sleeps on. Loop decides to end and clears `alive`
 * under one hold of the mutex, so Begin cannot hand a body to a thread that is leaving.
 */
#include "ruksdk/turn_thread.h"

#include <utility>

#include "core/thread_safety.h"

namespace ruksdk {

void TurnThread::Begin(std::function<void()> body, const std::function<void()>& before_start) {
  {
    orv::MutexLock lock(shared_->mutex);
    if (shared_->alive) {
      shared_->body = std::move(body);
      shared_->busy = true;
      shared_->changed.notify_all();
      return;
    }
  }
  // No thread waits: the previous one, if any, has ended by itself.
  if (thread_.joinable()) thread_.join();
  before_start();
  {
    orv::MutexLock lock(shared_->mutex);
    shared_->body = std::move(body);
    shared_->busy = true;
    shared_->alive = true;
    shared_->exit = false;
  }
  try {
    thread_ = std::thread(&TurnThread::Loop, shared_, keep_alive_);
  } catch (...) {
    // Undone because a `busy` left set would block Wait forever, and `alive` would make the next
    // Begin hand its body to no one.
    orv::MutexLock lock(shared_->mutex);
    shared_->body = nullptr;
    shared_->busy = false;
    shared_->alive = false;
    throw;
  }
}

void TurnThread::Wait() {
  orv::UniqueLock lock(shared_->mutex);
  shared_->changed.wait(lock, [this]() REQUIRES(shared_->mutex) { return !shared_->busy; });
}

void TurnThread::Shutdown() {
  {
    orv::MutexLock lock(shared_->mutex);
    shared_->exit = true;
    shared_->changed.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

void TurnThread::Abandon() {
  {
    orv::MutexLock lock(shared_->mutex);
    shared_->exit = true;
    shared_->changed.notify_all();
  }
  if (thread_.joinable()) thread_.detach();
  // A fresh block keeps the old thread's `exit` and `busy` away from the next Begin and Wait.
  shared_ = std::make_shared<Shared>();
}

void TurnThread::Loop(std::shared_ptr<Shared> shared, std::chrono::milliseconds keep_alive) {
  orv::UniqueLock lock(shared->mutex);
  for (;;) {
    // Checked before `exit`, so a body already handed over still runs during Shutdown.
    if (shared->body) {
      std::function<void()> body = std::move(shared->body);
      shared->body = nullptr;
      lock.unlock();
      body();  // the bodies catch what they throw
      // Destroys the captures before Wait can return.
      body = nullptr;
      lock.lock();
      shared->busy = false;
      shared->changed.notify_all();
      continue;
    }
    if (shared->exit) break;
    // A body handed over while the wait times out is still taken: the
    // predicate is checked once more under the lock.
    const auto called = [&]() REQUIRES(shared->mutex) { return shared->body || shared->exit; };
    if (!shared->changed.wait_for(lock, keep_alive, called)) break;
  }
  shared->alive = false;
}

}  // namespace ruksdk
