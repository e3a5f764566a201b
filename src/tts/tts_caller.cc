/*
 * Tracks, per thread, the application callbacks now running, and routes a task's end to the thread
 * whose callback made the call that ended it. A call made inside a callback snapshots that
 * thread's deliveries in a TtsCaller; while the record is open, other threads read those
 * deliveries as lent and may hand ends to it. Finish closes the record and yields its ends, which
 * are then claimed in the process-wide register, sent and erased. A release reads the same
 * register to wait for unsent ends and to mark the rest as left. The scope objects save and
 * restore thread-local marks, so they must nest and die on the thread that made them.
 */
#include "tts/tts_caller.h"

#include <algorithm>
#include <utility>

namespace CorvTts {

namespace {

// The application callbacks running on this thread, innermost last: the
// player, and whether the call is one of its counted deliveries.
struct CallbackFrame {
  // Null for a frame that Send opens, since an end handed back belongs to no player's delivery.
  TtsDeliverer* player;
  bool delivery;
};
thread_local std::vector<CallbackFrame> t_callbacks;
// Ends handed over to this thread, sent once its outermost callback returns
// (each registered, so that a release may claim it meanwhile).
thread_local TtsKeptEnds t_kept_ends;

// Shared ownership keeps the record alive while ServedTtsCaller gives out a bare pointer to it.
thread_local std::shared_ptr<TtsCaller> t_served;
thread_local bool t_in_lifecycle = false;  // a TtsLifecycleCall marks this thread
// Kept apart from t_target because a null target is meaningful: with a target set to null, a left
// end is dropped, while with no target it goes through its listener.
thread_local bool t_targeted = false;
thread_local TtsEventCallback t_target = nullptr;
thread_local bool t_bounded = false;
thread_local std::chrono::steady_clock::time_point t_deadline{};

// Wakes the waits for the deliveries of `caller`'s players.
void WakeDeliveryWaits(const TtsCaller& caller) {
  for (TtsDeliverer* player : caller.players()) player->WakeDeliveryWait();
}

// Claims `end` for its caller's thread: false when it is being sent already.
bool ClaimForCaller(const TtsKeptEnd* end) {
  TtsRegisteredEnds& registered = TtsRegisteredEnds::Get();
  orv::MutexLock lock(registered.mutex);
  for (TtsRegisteredEnds::Entry& entry : registered.entries) {
    if (entry.end.get() != end) continue;
    if (entry.sending) return false;
    entry.sending = true;
    return true;
  }
  // Not in the register any more: the end was sent and erased earlier, so a second attempt must
  // not send it again.
  return false;
}

// The caller's thread has sent `end`: it goes from the register.
void Sent(const TtsKeptEnd* end) {
  TtsRegisteredEnds& registered = TtsRegisteredEnds::Get();
  {
    orv::MutexLock lock(registered.mutex);
    auto& entries = registered.entries;
    entries.erase(std::remove_if(entries.begin(), entries.end(),
                                 [end](const TtsRegisteredEnds::Entry& entry) { return entry.end.get() == end; }),
                  entries.end());
  }
  // Wakes LeaveUnsentEnds, which tests the entries again under the same lock. The entry goes only
  // after the callback has returned, so that wait covers the callback's whole run.
  registered.changed.notify_all();
}

// Sends one end on this thread inside a callback scope.
void Send(const TtsKeptEnd& kept, TtsEventCallback direct) {
  const TtsHandedEnd& end = kept.end;
  // When this frame is the outermost, its destructor also sends the ends kept during the callback,
  // so these go out before the rest of the batch being sent and before this end leaves the
  // register.
  TtsCallbackScope scope(nullptr, false);
  // The argument wins over the callback stored with the end, and that one over the listener. With
  // none of the three the end is dropped without a call, yet SendHandedEnds still erases it.
  if (direct == nullptr) direct = kept.direct;
  if (direct != nullptr) {
    direct(nullptr, end.event, end.task_id.c_str(), end.code);
  } else if (end.listener != nullptr) {
    end.listener->OnEvent(end.handle, end.event, end.task_id.c_str(), end.code);
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// The callback frames

bool InTtsCallback() { return !t_callbacks.empty(); }

int OwnTtsDeliveries(const TtsDeliverer* player) {
  int n = 0;
  // Frames of the same player that are not deliveries do not count: for P as delivery, P as event,
  // P as delivery, the result is 2.
  for (const CallbackFrame& frame : t_callbacks) n += frame.player == player && frame.delivery ? 1 : 0;
  return n;
}

void EnterTtsCallback(TtsDeliverer* player, bool delivery) { t_callbacks.push_back({player, delivery}); }

// Needs a matching EnterTtsCallback on this thread; popping an empty stack is undefined.
void LeaveTtsCallback() { t_callbacks.pop_back(); }

TtsCallbackScope::TtsCallbackScope(TtsDeliverer* player, bool delivery) { EnterTtsCallback(player, delivery); }

TtsCallbackScope::~TtsCallbackScope() {
  // The frame has to go first: with it still on the stack, SendKeptEndsIfOutside would see a
  // running callback and leave the ends unsent.
  LeaveTtsCallback();
  SendKeptEndsIfOutside();
}

// ---------------------------------------------------------------------------
// The callers

TtsBlockedCallers& TtsBlockedCallers::Get() {
  static TtsBlockedCallers* const blocked = new TtsBlockedCallers;  // used by callback threads until the process ends
  return *blocked;
}

TtsRegisteredEnds& TtsRegisteredEnds::Get() {
  static TtsRegisteredEnds* const registered = new TtsRegisteredEnds;  // as the blocked callers
  return *registered;
}

std::shared_ptr<TtsCaller> TtsCaller::OfThisThread(TtsEventCallback direct) {
  if (t_callbacks.empty()) return nullptr;
  std::vector<TtsDeliverer*> players;
  // A thread that runs only event callbacks gets a record with no players. It lends no deliveries
  // but can still be handed ends.
  for (const CallbackFrame& frame : t_callbacks) {
    if (frame.delivery) players.push_back(frame.player);
  }
  // The constructor also records the current thread as the owner of later ends, so the record has
  // to be built on the caller's thread.
  return std::make_shared<TtsCaller>(std::move(players), direct);
}

TtsCaller::TtsCaller(std::vector<TtsDeliverer*> players, TtsEventCallback direct)
    : players_(std::move(players)), direct_(direct) {}

int TtsCaller::LentDeliveries(const TtsDeliverer* player) {
  orv::MutexLock lock(mutex_);
  if (!waiting_) return 0;
  // Nested deliveries count one by one: players P, P, Q give 2 for P.
  return static_cast<int>(std::count(players_.begin(), players_.end(), player));
}

bool TtsCaller::HandOver(TtsHandedEnd end) {
  orv::MutexLock lock(mutex_);
  // Tested under the lock that Finish takes, so an end is either in the list Finish returns or
  // refused here; it cannot be lost between the two.
  if (!waiting_) return false;
  auto kept = std::make_shared<TtsKeptEnd>();
  kept->end = std::move(end);
  kept->direct = direct_;
  kept->owner = thread_;
  {
    // Registered before the caller has it: a release may claim it from now on.
    TtsRegisteredEnds& registered = TtsRegisteredEnds::Get();
    orv::MutexLock registered_lock(registered.mutex);
    registered.entries.push_back({kept, false});
  }
  // The register and this list share one object. ClaimForCaller finds the entry by that pointer,
  // and a release's change to the stored callback reaches the sender.
  ends_.push_back(std::move(kept));
  return true;
}

TtsKeptEnds TtsCaller::Finish() {
  orv::MutexLock lock(mutex_);
  waiting_ = false;
  TtsKeptEnds ends;
  ends.swap(ends_);
  return ends;
}

TtsServing::TtsServing(std::shared_ptr<TtsCaller> caller) : previous_(std::move(t_served)) {
  // A null caller hides an outer one until the destructor puts it back.
  t_served = std::move(caller);
}

TtsServing::~TtsServing() { t_served = std::move(previous_); }

TtsCaller* ServedTtsCaller() { return t_served.get(); }

TtsBlockedCaller::TtsBlockedCaller(std::shared_ptr<TtsCaller> caller) : caller_(std::move(caller)) {
  {
    TtsBlockedCallers& blocked = TtsBlockedCallers::Get();
    orv::MutexLock lock(blocked.mutex);
    blocked.callers.push_back(caller_);
  }
  // Called after the caller is listed, so a woken wait already finds it, and with the list's lock
  // dropped, because a player's gate lock comes before that lock in the order.
  WakeDeliveryWaits(*caller_);
}

TtsBlockedCaller::~TtsBlockedCaller() {
  TtsBlockedCallers& blocked = TtsBlockedCallers::Get();
  orv::MutexLock lock(blocked.mutex);
  auto found = std::find(blocked.callers.begin(), blocked.callers.end(), caller_);
  if (found != blocked.callers.end()) blocked.callers.erase(found);
}

TtsBlockedCall::TtsBlockedCall() : caller_(TtsCaller::OfThisThread()) {
  if (caller_) blocked_ = std::make_unique<TtsBlockedCaller>(caller_);
}

TtsBlockedCall::~TtsBlockedCall() {
  if (!caller_) return;
  // Unlisted first, then closed: an end handed over between the two steps is still in what Finish
  // returns.
  blocked_.reset();
  SendAfterCallback(caller_->Finish());
}

TtsLifecycleCall::TtsLifecycleCall() {
  // A nested call keeps caller_ null, so its destructor returns early and leaves the outer call's
  // mark in place.
  if (t_in_lifecycle) return;  // the outermost marks the thread
  caller_ = TtsCaller::OfThisThread();
  if (!caller_) return;
  t_in_lifecycle = true;
  for (const CallbackFrame& frame : t_callbacks) {
    if (frame.player != nullptr) players_.push_back(frame.player);
  }
  {
    TtsBlockedCallers& blocked = TtsBlockedCallers::Get();
    orv::MutexLock lock(blocked.mutex);
    blocked.in_lifecycle.push_back(caller_);
    blocked.lifecycle_players.insert(blocked.lifecycle_players.end(), players_.begin(), players_.end());
  }
  WakeDeliveryWaits(*caller_);
}

TtsLifecycleCall::~TtsLifecycleCall() {
  if (!caller_) return;
  {
    TtsBlockedCallers& blocked = TtsBlockedCallers::Get();
    orv::MutexLock lock(blocked.mutex);
    auto found = std::find(blocked.in_lifecycle.begin(), blocked.in_lifecycle.end(), caller_);
    if (found != blocked.in_lifecycle.end()) blocked.in_lifecycle.erase(found);
    // Removes one occurrence per frame, because other threads may have listed the same player:
    // with P, P, Q listed and one P here, P, Q remain.
    for (const TtsDeliverer* player : players_) {
      auto one = std::find(blocked.lifecycle_players.begin(), blocked.lifecycle_players.end(), player);
      if (one != blocked.lifecycle_players.end()) blocked.lifecycle_players.erase(one);
    }
  }
  t_in_lifecycle = false;
  SendAfterCallback(caller_->Finish());  // nothing is handed over to this record: empty
}

bool InLifecycleCallback(const TtsDeliverer* player) {
  TtsBlockedCallers& blocked = TtsBlockedCallers::Get();
  orv::MutexLock lock(blocked.mutex);
  return std::find(blocked.lifecycle_players.begin(), blocked.lifecycle_players.end(), player) !=
         blocked.lifecycle_players.end();
}

int LifecycleDeliveries(const TtsDeliverer* player, const TtsCaller* besides) {
  // Compared by thread, since TtsLifecycleCall makes its own record, distinct from the one being
  // served for the same thread. A default id matches no running thread, so a null `besides` skips
  // none.
  const std::thread::id skipped = besides != nullptr ? besides->thread() : std::thread::id();
  TtsBlockedCallers& blocked = TtsBlockedCallers::Get();
  orv::MutexLock lock(blocked.mutex);
  int n = 0;
  for (const std::shared_ptr<TtsCaller>& caller : blocked.in_lifecycle) {
    if (caller->thread() != skipped) n += caller->LentDeliveries(player);
  }
  return n;
}

int BlockedDeliveries(const TtsDeliverer* player, const TtsCaller* besides) {
  TtsBlockedCallers& blocked = TtsBlockedCallers::Get();
  orv::MutexLock lock(blocked.mutex);
  int n = 0;
  for (const std::shared_ptr<TtsCaller>& caller : blocked.callers) {
    if (caller.get() != besides) n += caller->LentDeliveries(player);
  }
  return n;
}

std::shared_ptr<TtsCaller> BlockedCallerOf(const TtsDeliverer* player, const TtsCaller* besides) {
  TtsBlockedCallers& blocked = TtsBlockedCallers::Get();
  orv::MutexLock lock(blocked.mutex);
  for (const std::shared_ptr<TtsCaller>& caller : blocked.callers) {
    // The returned pointer keeps the record alive after the lock is dropped, but its caller may
    // stop waiting at once, so HandOver on it can still return false.
    if (caller.get() != besides && caller->LentDeliveries(player) > 0) return caller;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// The ends handed over

void SendHandedEnds(const TtsKeptEnds& ends, TtsEventCallback direct) {
  for (const std::shared_ptr<TtsKeptEnd>& end : ends) {
    if (!ClaimForCaller(end.get())) continue;  // being sent already
    // Runs without the register's lock, as the application's callback may itself lead to ends
    // being registered or claimed.
    Send(*end, direct);
    Sent(end.get());
  }
}

void SendAfterCallback(TtsKeptEnds ends) {
  for (std::shared_ptr<TtsKeptEnd>& end : ends) t_kept_ends.push_back(std::move(end));
  SendKeptEndsIfOutside();
}

TtsKeptEnds TakeKeptEnds() {
  TtsKeptEnds ends;
  // Only this thread's list is emptied; the ends stay registered, so whoever takes them still has
  // to send them through SendHandedEnds.
  ends.swap(t_kept_ends);
  return ends;
}

void SendKeptEndsIfOutside() {
  while (t_callbacks.empty() && !t_kept_ends.empty()) SendHandedEnds(TakeKeptEnds(), nullptr);
}

void LeaveUnsentEnds(int64_t handle, int wait_ms) {
  const TtsCaller* served = ServedTtsCaller();
  const std::thread::id skipped = served != nullptr ? served->thread() : std::thread::id();
  // Threads inside an init or a release are not waited for: their ends are
  // left to them at once.
  std::vector<std::thread::id> in_lifecycle;
  {
    TtsBlockedCallers& blocked = TtsBlockedCallers::Get();
    orv::MutexLock lock(blocked.mutex);
    for (const std::shared_ptr<TtsCaller>& caller : blocked.in_lifecycle) in_lifecycle.push_back(caller->thread());
  }
  auto waited_for = [&in_lifecycle](std::thread::id owner) {
    return std::find(in_lifecycle.begin(), in_lifecycle.end(), owner) == in_lifecycle.end();
  };
  auto ours = [handle, skipped](const TtsRegisteredEnds::Entry& entry) {
    return !entry.left && entry.end->end.handle == handle && entry.end->owner != skipped;
  };
  auto awaited = [&](const TtsRegisteredEnds::Entry& entry) { return ours(entry) && waited_for(entry.end->owner); };
  TtsRegisteredEnds& registered = TtsRegisteredEnds::Get();
  orv::UniqueLock lock(registered.mutex);
  // Their threads send them as their callbacks return, or (the routine
  // thread given up on, say) are still inside those callbacks.
  registered.changed.wait_for(lock, std::chrono::milliseconds(BoundedWaitMs(wait_ms)),
                              [&]() REQUIRES(registered.mutex) {
                                return std::none_of(registered.entries.begin(), registered.entries.end(), awaited);
                              });
  // Those still there follow their callbacks, after the release: never on
  // this thread beside a callback that still runs.
  for (TtsRegisteredEnds::Entry& entry : registered.entries) {
    // Uses the wider test, so ends of threads inside an init or a release, which were not waited
    // for, are marked as well.
    if (!ours(entry)) continue;
    entry.left = true;
    TtsKeptEnd& kept = *entry.end;
    // Once claimed, an end is read by its sender without this lock, so its callback and listener
    // may be changed only before the claim.
    if (!entry.sending && kept.direct == nullptr && t_targeted) {
      kept.direct = t_target;
      if (t_target == nullptr) kept.end.listener = nullptr;  // the application takes no events
    }
  }
}

std::shared_ptr<TtsKeptEnd> LeftTtsEnd(TtsHandedEnd end) {
  auto kept = std::make_shared<TtsKeptEnd>();
  kept->end = std::move(end);
  // The target is read from the releasing thread now, because the thread that sends the end later
  // does not have it. The owner stays unset until SendLeftEndAfterCallback.
  if (t_targeted) {
    kept->direct = t_target;
    if (t_target == nullptr) kept->end.listener = nullptr;
  }
  return kept;
}

void SendLeftEndAfterCallback(std::shared_ptr<TtsKeptEnd> end) {
  end->owner = std::this_thread::get_id();
  {
    TtsRegisteredEnds& registered = TtsRegisteredEnds::Get();
    orv::MutexLock lock(registered.mutex);
    // Entered as already left, so LeaveUnsentEnds of a later release neither waits for it nor
    // changes its callback. `end` is copied here because it is moved into the list below.
    registered.entries.push_back({end, false, true});
  }
  TtsKeptEnds ends;
  ends.push_back(std::move(end));
  SendAfterCallback(std::move(ends));
}

TtsEventTarget::TtsEventTarget(TtsEventCallback callback) : had_(t_targeted), previous_(t_target) {
  t_targeted = true;
  t_target = callback;
}

TtsEventTarget::~TtsEventTarget() {
  t_targeted = had_;
  t_target = previous_;
}

bool HasTtsEventTarget() { return t_targeted; }

// ---------------------------------------------------------------------------
// The release's bound

TtsWaitBound::TtsWaitBound(int wait_ms) : had_(t_bounded), previous_(t_deadline) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(wait_ms, 0));
  // A nested bound can only shorten the wait: 500 ms inside an outer 100 ms keeps the outer
  // deadline, while 100 ms inside 500 ms ends sooner until the destructor restores the outer one.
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
  // With 120 ms left, a wait of 500 becomes 120 and one of 50 stays 50; 30 ms past the deadline
  // gives 0. The comparison is made in 64 bits, so the narrowing cast gets a value between 0 and
  // `wait_ms`, or 0 when that is negative.
  return static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(wait_ms, left.count())));
}

}  // namespace CorvTts
