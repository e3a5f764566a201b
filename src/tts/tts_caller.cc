#include "tts/tts_caller.h"

#include <algorithm>
#include <utility>

namespace CorvTts {

namespace {

thread_local std::shared_ptr<TtsCaller> t_served;
thread_local bool t_bounded = false;
thread_local std::chrono::steady_clock::time_point t_deadline{};

// The callers blocked on their calls, process-wide.
struct BlockedCallers {
  orv::Mutex mutex;
  std::vector<std::shared_ptr<TtsCaller>> callers GUARDED_BY(mutex);
};

BlockedCallers& Blocked() {
  static BlockedCallers* const blocked = new BlockedCallers;  // used by callback threads until the process ends
  return *blocked;
}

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

TtsBlockedCaller::TtsBlockedCaller(std::shared_ptr<TtsCaller> caller) : caller_(std::move(caller)) {
  {
    BlockedCallers& blocked = Blocked();
    orv::MutexLock lock(blocked.mutex);
    blocked.callers.push_back(caller_);
  }
  WakeDeliveryWaits(*caller_);
}

TtsBlockedCaller::~TtsBlockedCaller() {
  BlockedCallers& blocked = Blocked();
  orv::MutexLock lock(blocked.mutex);
  auto found = std::find(blocked.callers.begin(), blocked.callers.end(), caller_);
  if (found != blocked.callers.end()) blocked.callers.erase(found);
}

TtsBlockedCall::TtsBlockedCall() : caller_(TtsCaller::OfThisThread()) {
  if (caller_) blocked_ = std::make_unique<TtsBlockedCaller>(caller_);
}

TtsBlockedCall::~TtsBlockedCall() {
  if (!caller_) return;
  blocked_.reset();
  SendAfterCallback(caller_->Finish());
}

int BlockedDeliveries(const void* player, const TtsCaller* besides) {
  BlockedCallers& blocked = Blocked();
  orv::MutexLock lock(blocked.mutex);
  int n = 0;
  for (const std::shared_ptr<TtsCaller>& caller : blocked.callers) {
    if (caller.get() != besides) n += caller->LentDeliveries(player);
  }
  return n;
}

std::shared_ptr<TtsCaller> BlockedCallerOf(const void* player, const TtsCaller* besides) {
  BlockedCallers& blocked = Blocked();
  orv::MutexLock lock(blocked.mutex);
  for (const std::shared_ptr<TtsCaller>& caller : blocked.callers) {
    if (caller.get() != besides && caller->LentDeliveries(player) > 0) return caller;
  }
  return nullptr;
}

TtsWaitBound::TtsWaitBound(int wait_ms) : had_(t_bounded), previous_(t_deadline) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(wait_ms, 0));
  t_deadline = had_ ? std::min(previous_, deadline) : deadline;
  t_bounded = true;
}

TtsWaitBound::~TtsWaitBound() {
  t_bounded = had_;
  t_deadline = previous_;
}

bool InBoundedWaits() { return t_bounded; }

int BoundedWaitMs(int wait_ms) {
  if (!t_bounded) return wait_ms;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t_deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(wait_ms, left.count())));
}

}  // namespace CorvTts
