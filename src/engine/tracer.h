// A time-stamped trace of one dialog: which dialog events happened in which
// order and when, what the wake-word verification decided, which warnings
// occurred and why the network failed. The speech engine resets it when a
// dialog starts, adds an event at each step and attaches ToJson()'s text to
// the results and errors it reports.
//
// Thread-safety: every Tracer operation may be called from any thread; the
// speech engine's threads and the cloud wrapper's thread add events at once.
#ifndef ORV_ENGINE_TRACER_H_
#define ORV_ENGINE_TRACER_H_

#include <json/value.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/thread_safety.h"

namespace orv {

// One trace entry.
class EventTracerElement {
 public:
  using WwvInfo = std::map<std::string, std::string>;

  EventTracerElement(int32_t id, const char* event) : id_(id), event_(event) {}

  void SetResult(const char* result) { result_ = result; }
  // Takes "data_size", "final_decision" and "time_cost" when "data_size" is
  // not empty; otherwise none of them.
  void SetWwvInfo(const WwvInfo& info);
  // Stamps the entry with the wall-clock time: milliseconds since the epoch
  // and the local time "YYYY-MM-DD_hh:mm:ss.uuuuuu".
  void Stamp();
  // Writes "id" (a number) and every member that is not empty.
  void ToJson(Json::Value* object) const;

  const std::string& GetTimestamp() const { return timestamp_; }
  const std::string& GetFormatTime() const { return format_time_; }

 private:
  int32_t id_;
  std::string result_;
  std::string event_;
  std::string timestamp_;
  std::string format_time_;
  std::string data_size_;
  std::string final_decision_;
  std::string time_cost_;
};

}  // namespace orv

class Tracer {
 public:
  // Event types, 0 to 20.
  enum Event {
    kDialogStart = 0,
    kKwsSpotted,
    kKwsEnd,
    kCloudKwsVerification,
    kVadStart,
    kVadStartTimeout,
    kLocalVadEnd,
    kCloudVadEnd,
    kConnectionStart,
    kConnectionEstablish,
    kBeforeConnection,
    kConfirmConnection,
    kRecognitionStart,
    kAsrPartialResult,
    kAsrResult,
    kDialogResult,
    kKwsHint,
    kKwsResume,
    kUpdateContext,
    kText2ActionStart,
    kText2ActionResult,
    kEventCount
  };

  // The name of an event type ("dialog_start" ...); null outside 0 to 20.
  static const char* EventName(int type);

  Tracer() = default;
  Tracer(const Tracer&) = delete;
  Tracer& operator=(const Tracer&) = delete;

  // Empties the ids, entries and warnings and restarts the event counter;
  // the network failure reason and the acknowledgement time stay.
  void Reset();
  // Null texts are ignored.
  void SetTaskId(const char* task_id);
  void SetDialogId(const char* dialog_id);
  void SetNetworkFailReason(const char* reason);
  void SetAckMaxTime(int32_t ms);
  void AddWarning(const char* info, int32_t code);
  // Appends a stamped entry; a type outside 0 to 20 is refused (logged).
  // `details` may be null.
  void AddEvent(int type, const char* result, const orv::EventTracerElement::WwvInfo* details);

  // The trace as compact JSON text with a final line feed.
  std::string ToJson();

 private:
  orv::Mutex mutex_;
  std::string task_id_ GUARDED_BY(mutex_);
  std::string dialog_id_ GUARDED_BY(mutex_);
  std::string network_fail_reason_ GUARDED_BY(mutex_);
  std::string ack_max_time_ GUARDED_BY(mutex_);
  int32_t counter_ GUARDED_BY(mutex_) = 0;
  std::vector<std::shared_ptr<orv::EventTracerElement>> entries_ GUARDED_BY(mutex_);
  std::vector<std::pair<int32_t, std::string>> warnings_ GUARDED_BY(mutex_);
};

#endif  // ORV_ENGINE_TRACER_H_
