// Helpers of the cloud tests: a callback table that records every event it
// is given, and an event receiver for session-level tests.
#ifndef ORV_TESTS_CLOUD_CLOUD_EVENTS_H_
#define ORV_TESTS_CLOUD_CLOUD_EVENTS_H_

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cloud/kiv_event.h"
#include "transport/exception.h"

namespace orv::test {

struct SeenEvent {
  int type;
  int status;
  std::string text;
  size_t bytes;
  std::thread::id thread;
};

// Records events; waits on them with deadlines.
class EventLog {
 public:
  void Add(const KivEvent& event) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back({event.getMsgType(), event.getStatusCode(),
                       event.getMsgType() == kKivEventBinaryData ? std::string() : event.getResponse(),
                       event.bytes().size(), std::this_thread::get_id()});
    changed_.notify_all();
  }
  std::vector<SeenEvent> Events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  std::vector<int> Types() const {
    std::vector<int> types;
    for (const auto& e : Events()) types.push_back(e.type);
    return types;
  }
  // Waits until an event of this type has been seen `count` times.
  bool WaitForType(int type, size_t count = 1, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      size_t n = 0;
      for (const auto& e : events_) n += e.type == type ? 1 : 0;
      return n >= count;
    });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<SeenEvent> events_;
};

// A callback table whose every slot records into one EventLog.
class RecordingCallbacks {
 public:
  RecordingCallbacks() {
    auto* u = &log_;
    table_->setOnTaskFailed(&Record, u);
    table_->setOnRecognitionStarted(&Record, u);
    table_->setOnRecognitionCompleted(&Record, u);
    table_->setOnRecognitionResultChanged(&Record, u);
    table_->setOnSynthesisCompleted(&Record, u);
    table_->setOnVerificationStarted(&Record, u);
    table_->setOnVerificationCompleted(&Record, u);
    table_->setOnBinaryDataReceived(&Record, u);
    table_->setOnMetaInfo(&Record, u);
    table_->setOnChannelClosed(&Record, u);
    table_->setOnWakeWordVerificationCompleted(&Record, u);
    table_->setOnDialogResultGenerated(&Record, u);
    table_->setOnVprCompleted(&Record, u);
    table_->setOnAttrCompleted(&Record, u);
    table_->setOnOperationWarning(&Record, u);
    table_->setOnTaskCompleted(&Record, u);
    table_->setOnSentenceBegin(&Record, u);
    table_->setOnSentenceEnd(&Record, u);
    table_->setOnSentenceSemantics(&Record, u);
  }
  // The application's table (it lives as long as this object).
  const std::shared_ptr<KivSpeechCallback>& table() { return table_; }
  EventLog& log() { return log_; }

 private:
  static void Record(KivEvent* event, void* user) { static_cast<EventLog*>(user)->Add(*event); }

  const std::shared_ptr<KivSpeechCallback> table_ = std::make_shared<KivSpeechCallback>();
  EventLog log_;
};

// Receives a session's events directly (every type, slots or not).
class RecordingOwner : public HandleBaseOneParamWithReturnVoid<KivEvent> {
 public:
  void Handle(KivEvent& event) override { log_.Add(event); }
  EventLog& log() { return log_; }

 private:
  EventLog log_;
};

}  // namespace orv::test

#endif  // ORV_TESTS_CLOUD_CLOUD_EVENTS_H_
