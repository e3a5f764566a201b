// A DialogListener for tests: records every delivered event with the thread
// it arrived on and lets a test wait for deliveries with a deadline.
#ifndef ORV_TESTS_DIALOG_RECORDING_LISTENER_H_
#define ORV_TESTS_DIALOG_RECORDING_LISTENER_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dialog/dialog_listener.h"

namespace orv::test {

struct DeliveredEvent {
  std::string uuid;
  int32_t event;
  bool finish;
  std::thread::id thread;
};

class RecordingListener {
 public:
  // A listener whose callbacks all point here. Without need_audio/audio_state
  // the record is incomplete for StartDialog.
  DialogListener Make(bool complete = true) {
    DialogListener listener;
    listener.on_event_callback = &RecordingListener::OnEvent;
    if (complete) {
      listener.on_need_audio_data = [](void*, void*, int32_t) -> int32_t { return 0; };
      listener.on_audio_state_changed = [](void*, int32_t) {};
    }
    listener.user_data = static_cast<int64_t>(reinterpret_cast<intptr_t>(this));
    return listener;
  }

  std::vector<DeliveredEvent> Events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

  size_t Size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_.size();
  }

  // Waits until at least `count` events have arrived.
  bool WaitForCount(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return events_.size() >= count; });
  }

  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
  }

  // Runs inside on_event_callback, on the delivering thread.
  std::function<void(const DeliveredEvent&)> hook;

 private:
  static void OnEvent(int64_t user_data, const char* uuid, int32_t event, bool finish) {
    auto* self = reinterpret_cast<RecordingListener*>(static_cast<intptr_t>(user_data));
    DeliveredEvent delivered{uuid != nullptr ? uuid : "", event, finish, std::this_thread::get_id()};
    if (self->hook) self->hook(delivered);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->events_.push_back(delivered);
    self->changed_.notify_all();
  }

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<DeliveredEvent> events_;
};

}  // namespace orv::test

#endif  // ORV_TESTS_DIALOG_RECORDING_LISTENER_H_
