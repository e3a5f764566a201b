/*
 * Collects the timed events, warnings and ids of a dialog and writes them as one JSON text.
 * AddEvent turns an event number into its name, fills an EventTracerElement and stamps it with the
 * wall-clock time; ToJson walks the gathered elements and warnings and leaves them in place, so
 * the owner calls Reset to begin a new trace. The Tracer methods that touch this state hold one
 * mutex, as events and the written trace may come from different threads.
 */
#include "engine/tracer.h"

#include <sys/time.h>

#include <cstdio>
#include <ctime>

#include "core/json_writer.h"
#include "core/log.h"
#include "core/text_utils.h"
#include "core/thread_safety.h"

namespace {

constexpr const char* kTag = "Tracer";
constexpr int kMsPerSecond = 1000;
constexpr int kUsPerMs = 1000;
constexpr int kTmBaseYear = 1900;
constexpr size_t kFormatTimeSize = 64;

// Indexed by event number, so the names must stay in the order of Tracer's event numbers; a
// swapped pair would compile and label events wrongly. If kEventCount grew without a new name, the
// last entry would be null and AddEvent would refuse that event.
constexpr const char* kEventNames[Tracer::kEventCount] = {
    "dialog_start",       "kws_spotted",         "kws_end",           "cloud_kws_verification",
    "vad_start",          "vad_start_timeout",   "local_vad_end",     "cloud_vad_end",
    "connection_start",   "connection_establish", "before_connection", "confirm_connection",
    "recognition_start",  "asr_partial_result",  "asr_result",        "dialog_result",
    "kws_hint",           "kws_resume",          "update_context",    "text2action_start",
    "text2action_result",
};

void SetIfNotEmpty(Json::Value* object, const char* name, const std::string& value) {
  if (!value.empty()) (*object)[name] = value;
}

const std::string* Find(const orv::EventTracerElement::WwvInfo& info, const char* key) {
  const auto it = info.find(key);
  return it == info.end() ? nullptr : &it->second;
}

}  // namespace

namespace orv {

// data_size decides for all three values: when it is missing or empty nothing changes, even if the
// map holds the other two. When it is present, a missing decision or cost is cleared, and ToJson
// then leaves it out.
void EventTracerElement::SetWwvInfo(const WwvInfo& info) {
  const std::string* data_size = Find(info, "data_size");
  if (data_size == nullptr || data_size->empty()) return;
  data_size_ = *data_size;
  const std::string* decision = Find(info, "final_decision");
  final_decision_ = decision ? *decision : std::string();
  const std::string* cost = Find(info, "time_cost");
  time_cost_ = cost ? *cost : std::string();
}

// Both texts come from one reading of the clock, so they name the same moment: local time down to
// microseconds, and milliseconds since the epoch.
void EventTracerElement::Stamp() {
  struct timeval now;
  gettimeofday(&now, nullptr);
  struct tm local;
  const time_t seconds = now.tv_sec;
  localtime_r(&seconds, &local);
  char text[kFormatTimeSize];
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 print as 2024 and 01. The
  // microseconds are padded to six digits, which makes 1500 read .001500 and not .1500.
  std::snprintf(text, sizeof(text), "%04d-%02d-%02d_%02d:%02d:%02d.%06ld", local.tm_year + kTmBaseYear,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<long>(now.tv_usec));
  format_time_ = text;
  // The seconds are widened first because the product does not fit in 32 bits: 1700000000 s and
  // 250999 us give 1700000000250, the rest of the division being dropped.
  timestamp_ = std::to_string(static_cast<int64_t>(now.tv_sec) * kMsPerSecond + now.tv_usec / kUsPerMs);
  LogI(kTag, "generate timestamp %s[%s]", timestamp_.c_str(), format_time_.c_str());
}

void EventTracerElement::ToJson(Json::Value* object) const {
  (*object)["id"] = id_;
  SetIfNotEmpty(object, "event", event_);
  SetIfNotEmpty(object, "result", result_);
  SetIfNotEmpty(object, "timestamp", timestamp_);
  SetIfNotEmpty(object, "format_time", format_time_);
  SetIfNotEmpty(object, "data_size", data_size_);
  SetIfNotEmpty(object, "final_decision", final_decision_);
  SetIfNotEmpty(object, "time_cost", time_cost_);
}

}  // namespace orv

// The range test guards the table access; a number outside it gives null, which callers have to
// check for.
const char* Tracer::EventName(int type) { return type >= 0 && type < kEventCount ? kEventNames[type] : nullptr; }

// The fail reason and the ack maximum are not cleared, so they appear in later traces until they
// are set again.
void Tracer::Reset() {
  orv::MutexLock lock(mutex_);
  LogI(kTag, "Tracer::Reset");
  counter_ = 0;
  task_id_.clear();
  dialog_id_.clear();
  entries_.clear();
  warnings_.clear();
}

void Tracer::SetTaskId(const char* task_id) {
  orv::MutexLock lock(mutex_);
  LogI(kTag, "Tracer::SetTaskId");
  // Null keeps the earlier id, while an empty string replaces it.
  if (task_id == nullptr) return;
  LogI(kTag, "Tracer::SetTaskId %s", task_id);
  task_id_ = task_id;
}

void Tracer::SetDialogId(const char* dialog_id) {
  orv::MutexLock lock(mutex_);
  if (dialog_id != nullptr) dialog_id_ = dialog_id;
}

void Tracer::SetNetworkFailReason(const char* reason) {
  orv::MutexLock lock(mutex_);
  // An empty text clears the reason, which TextDialogs::OnError relies on after writing its trace;
  // null leaves it unchanged.
  if (reason != nullptr) network_fail_reason_ = reason;
}

void Tracer::SetAckMaxTime(int32_t ms) {
  // Under the lock too: the cloud thread writes it while another thread may
  // be writing the trace.
  orv::MutexLock lock(mutex_);
  ack_max_time_ = std::to_string(ms);
}

void Tracer::AddWarning(const char* info, int32_t code) {
  orv::MutexLock lock(mutex_);
  // A warning without text is dropped together with its code.
  if (info != nullptr) warnings_.emplace_back(code, info);
}

// The counter and the list grow together and Reset clears both, so an entry's id is its position
// in the trace. An unknown type returns before either changes and uses up no id.
void Tracer::AddEvent(int type, const char* result, const orv::EventTracerElement::WwvInfo* details) {
  orv::MutexLock lock(mutex_);
  const char* name = EventName(type);
  if (name == nullptr) {
    LogE(kTag, "no such event");
    return;
  }
  auto entry = std::make_shared<orv::EventTracerElement>(counter_, name);
  if (result != nullptr && result[0] != '\0') entry->SetResult(result);
  if (details != nullptr) entry->SetWwvInfo(*details);
  entry->Stamp();
  entries_.push_back(std::move(entry));
  ++counter_;
}

// A second call without a Reset gives the same events again under a new timestamp. The ids, reason
// and ack value are written even when empty, unlike the optional fields of an event.
std::string Tracer::ToJson() {
  orv::MutexLock lock(mutex_);
  Json::Value root(Json::objectValue);
  root["timestamp"] = TextUtils::GetTimestampMs();
  root["task_id"] = task_id_;
  root["dialog_id"] = dialog_id_;
  root["network_fail_reason"] = network_fail_reason_;
  root["ukt_ack_max_time"] = ack_max_time_;
  Json::Value& events = root["event_tracer"] = Json::Value(Json::arrayValue);
  for (const auto& entry : entries_) {
    Json::Value object(Json::objectValue);
    entry->ToJson(&object);
    events.append(std::move(object));
  }
  Json::Value& warnings = root["warnnings"] = Json::Value(Json::arrayValue);
  for (const auto& [code, info] : warnings_) {
    Json::Value object(Json::objectValue);
    object["warnning_info"] = info;
    object["warnning_code"] = code;
    warnings.append(std::move(object));
  }
  return orv::WriteJson(root);
}
