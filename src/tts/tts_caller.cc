#include "tts/tts_caller.h"

#include <algorithm>
#include <utility>

namespace CorvTts {

namespace {

thread_local std::shared_ptr<TtsCaller> t_served;
thread_local bool t_bounded = false;
thread_local std::chrono::steady_clock::time_point t_deadline{};

}  // namespace

int TtsCaller::LentDeliveries(const void* player) {
  orv::MutexLock lock(mutex_);
  if (!waiting_) return 0;
  return static_cast<int>(std::count(players_.begin(), players_.end(), player));
}

bool TtsCaller::HandOver(TtsHandedEnd end) {
  orv::MutexLock lock(mutex_);
  if (!waiting_) return false;
  ends_.push_back(std::move(end));
  return true;
}

std::vector<TtsHandedEnd> TtsCaller::Finish() {
  orv::MutexLock lock(mutex_);
  waiting_ = false;
  std::vector<TtsHandedEnd> ends;
  ends.swap(ends_);
  return ends;
}

TtsServing::TtsServing(std::shared_ptr<TtsCaller> caller) : previous_(std::move(t_served)) {
  t_served = std::move(caller);
}

TtsServing::~TtsServing() { t_served = std::move(previous_); }

TtsCaller* ServedTtsCaller() { return t_served.get(); }

TtsWaitBound::TtsWaitBound(int wait_ms) : had_(t_bounded), previous_(t_deadline) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(wait_ms, 0));
  t_deadline = had_ ? std::min(previous_, deadline) : deadline;
  t_bounded = true;
}

TtsWaitBound::~TtsWaitBound() {
  t_bounded = had_;
  t_deadline = previous_;
}

int BoundedWaitMs(int wait_ms) {
  if (!t_bounded) return wait_ms;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t_deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(wait_ms, left.count())));
}

}  // namespace CorvTts
