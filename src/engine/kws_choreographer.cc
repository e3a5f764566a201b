/*
 * Routes each keyword event through a table of actors keyed by type. A start or trusted event
 * records its keyword type, and the later audio, end, check result, interrupt and cancel use that
 * type to find their actors, so a start has to come first. Targets are copied from the table under
 * the mutex and then called with it released, which lets a result or a cancel come in while an
 * actor waits. A cancel sets a flag that turns other events away until Reset clears it.
 */
#include "engine/kws_choreographer.h"

#include "core/log.h"
#include "core/thread_safety.h"
#include "engine/dialog_event_callback_if.h"

namespace orv {

namespace {
constexpr const char* kTag = "KwsChoreographer";
}  // namespace

void KwsChoreographer::Initialize(DialogEventCallbackIf* event_callback, KwsEngineIf* engine) {
  LogI(kTag, "KwsChoreographer Initialize");
  // Both pointers are borrowed and are not deleted here, so the objects must outlive their use.
  // Being atomic, they can be read by an actor inside an event, whether or not the mutex is held.
  event_callback_.store(event_callback);
  engine_.store(engine);
}

void KwsChoreographer::AddActor(const std::shared_ptr<IKwsActor>& actor) {
  if (actor == nullptr) {
    LogE(kTag, "actor is null");
    return;
  }
  orv::MutexLock lock(mutex_);
  // The owner is set before the actor enters the table, so no event reaches it without one.
  // GetType is read once, here: a type that changed later would not move the actor.
  actor->SetOwner(this);
  actors_[actor->GetType()].push_back(actor);
}

void KwsChoreographer::Reset() {
  LogI(kTag, "Reset");
  orv::MutexLock lock(mutex_);
  cancelled_.store(false);
  // Actors stay registered; only the keyword in progress is forgotten, and the next start or
  // trusted event sets it again.
  current_type_ = kKwsTypeListener;
  current_keyword_.clear();
}

void KwsChoreographer::Release() {
  LogI(kTag, "KwsChoreographer Release");
  std::map<int32_t, ActorList> released;
  {
    orv::MutexLock lock(mutex_);
    // The swap empties the table at once, so events that look up their targets from now on find
    // none and answer false.
    released.swap(actors_);
  }
  // The actors are destroyed here, outside the lock, unless a walk still
  // holds them; then the walk's copy destroys them when it ends.
}

// The fallback applies only when the type has no list at all. For type 1 with no list, type 5's
// actors are used. If type 1's list holds nothing but null entries, this call erases it and
// answers false, and the next event for type 1 falls back to type 5.
bool KwsChoreographer::FindTargets(int32_t type, const char* event, Snapshot* targets) {
  auto it = actors_.find(type);
  if (it == actors_.end()) {
    LogW(kTag, "no actor found, try common");
    it = actors_.find(kKwsTypeCommon);
    if (it == actors_.end()) {
      LogW(kTag, "no actor found");
      return false;
    }
  }
  ActorList& list = it->second;
  for (auto entry = list.begin(); entry != list.end();) {
    if (*entry == nullptr) {
      if (event != nullptr) LogW(kTag, "iter with empty actor");
      // erase returns the following entry, so the iterator advances by itself only in the other
      // branch.
      entry = list.erase(entry);
    } else {
      ++entry;
    }
  }
  if (list.empty()) {
    LogW(kTag, "no actor found");
    actors_.erase(it);
    return false;
  }
  targets->assign(list.begin(), list.end());
  return true;
}

// A listener that blocks here holds up other events, a cancel included, because the mutex stays
// held. There is no fallback to type 5, and null entries are skipped, not erased.
void KwsChoreographer::CallListeners(const Call& call) {
  auto it = actors_.find(kKwsTypeListener);
  if (it == actors_.end()) return;
  const Snapshot listeners(it->second.begin(), it->second.end());
  for (const auto& listener : listeners) {
    if (listener != nullptr) call(*listener);
  }
}

void KwsChoreographer::Walk(const Snapshot& targets, const char* event, const Call& call) {
  for (const auto& actor : targets) {
    bool consumed;
    {
      // Releases the mutex for this one call and takes it again at the end of the block, before
      // the result is tested. With actors answering false, true, true, the third is not called.
      orv::MutexUnlock unlocked(mutex_);
      consumed = call(*actor);
    }
    if (consumed) {
      LogI(kTag, "actor[%s] consume %s", actor->GetName(), event);
      return;
    }
  }
}

void KwsChoreographer::CallEach(const Snapshot& targets, const Call& call) {
  for (const auto& actor : targets) {
    orv::MutexUnlock unlocked(mutex_);
    call(*actor);
  }
}

bool KwsChoreographer::Judgement(const char* event, KwsEventInfo& event_info, const Call& call) {
  LogI(kTag, "%s with %s[%d]", event, event_info.keyword.c_str(), event_info.type);
  orv::MutexLock lock(mutex_);
  if (cancelled_.load()) {
    LogW(kTag, "cancel flag set skip");
    return false;
  }
  // Recorded before any actor runs: while Walk has the mutex released, a check result or cancel on
  // another thread finds its actors through current_type_.
  current_keyword_ = event_info.keyword;
  current_type_ = event_info.type;
  // Comes before the lookup, so listeners get the keyword even when no target exists and the event
  // answers false.
  CallListeners(call);
  Snapshot targets;
  if (!FindTargets(event_info.type, event, &targets)) return false;
  // An actor's start may wait for the cloud (an assistant request waits for
  // the server's first event): the lock is released, so that a cancel from
  // another thread reaches the actor at once.
  Walk(targets, event, call);
  return true;
}

bool KwsChoreographer::OnKwsStart(KwsEventInfo& event, KwsInfo& info) {
  // The same event and info objects go to each listener and target in turn, so a change made by
  // one is seen by the next.
  return Judgement("OnKwsStart", event, [&](IKwsActor& actor) { return actor.OnKwsStart(event, info); });
}

bool KwsChoreographer::OnKwsTrusted(KwsEventInfo& event, KwsInfo& info) {
  return Judgement("OnKwsTrusted", event, [&](IKwsActor& actor) { return actor.OnKwsTrusted(event, info); });
}

bool KwsChoreographer::OnKwsData(const uint8_t* data, int32_t length) {
  LogI(kTag, "OnKwsData with len=%d", length);
  if (data == nullptr || length < 0) {
    LogW(kTag, "keyword audio dropped: %s", data == nullptr ? "no data" : "negative length");
    return false;
  }
  orv::MutexLock lock(mutex_);
  if (cancelled_.load()) {
    LogW(kTag, "cancel flag set skip");
    return false;
  }
  // The audio is passed on without a copy, so the buffer must stay valid until this method
  // returns.
  const Call call = [&](IKwsActor& actor) { return actor.OnKwsData(data, length); };
  CallListeners(call);
  Snapshot targets;
  if (!FindTargets(current_type_, nullptr, &targets)) return false;
  Walk(targets, "OnKwsData", call);
  return true;
}

bool KwsChoreographer::OnKwsEnd() {
  LogI(kTag, "OnKwsEnd");
  orv::MutexLock lock(mutex_);
  if (cancelled_.load()) {
    LogW(kTag, "cancel flag set skip");
    return false;
  }
  const Call call = [](IKwsActor& actor) { return actor.OnKwsEnd(); };
  CallListeners(call);
  Snapshot targets;
  if (!FindTargets(current_type_, nullptr, &targets)) return false;
  // An actor's OnKwsEnd may wait for the verification result, which comes
  // through OnKwsCheckResult on another thread: the lock is released.
  Walk(targets, "OnKwsEnd", call);
  return true;
}

bool KwsChoreographer::OnSessionStarted(std::string& text) {
  // A lock that can be released early is needed here, so that the callback runs without the mutex.
  // The text goes straight to the dialog engine and no actor's OnSessionStarted is called.
  orv::UniqueLock lock(mutex_);
  if (cancelled_.load()) {
    LogW(kTag, "cancel flag set skip");
    return false;
  }
  lock.unlock();
  DialogEventCallbackIf* callback = event_callback_.load();
  if (callback != nullptr) callback->SendSessionUpdate(text);
  return true;
}

bool KwsChoreographer::OnKwsCheckResult(bool accepted) {
  LogI(kTag, "OnKwsCheckResult accept = %d", accepted ? 1 : 0);
  orv::MutexLock lock(mutex_);
  if (cancelled_.load()) {
    LogW(kTag, "cancel flag set skip");
    return false;
  }
  Snapshot targets;
  if (!FindTargets(current_type_, nullptr, &targets)) return false;
  // The actors' answers are ignored, so one that returns true does not keep the result from the
  // others.
  CallEach(targets, [accepted](IKwsActor& actor) { return actor.OnKwsCheckResult(accepted); });
  return true;
}

bool KwsChoreographer::OnKwsCheckInterrupt(std::string& reason) {
  LogW(kTag, "OnKwsCheckInterrupt reason=%s", reason.c_str());
  orv::MutexLock lock(mutex_);
  if (cancelled_.load()) {
    LogW(kTag, "cancel flag set skip");
    return false;
  }
  Snapshot targets;
  if (!FindTargets(current_type_, nullptr, &targets)) return false;
  CallEach(targets, [&reason](IKwsActor& actor) { return actor.OnKwsCheckInterrupt(reason); });
  return true;
}

bool KwsChoreographer::OnCancel() {
  LogI(kTag, "OnCancel");
  // Set before the lock: an event waiting for the lock then skips.
  cancelled_.store(true);
  orv::MutexLock lock(mutex_);
  // The flag is not tested here, unlike in the other events, so a repeated cancel reaches the
  // actors again.
  Snapshot targets;
  if (!FindTargets(current_type_, nullptr, &targets)) return false;
  CallEach(targets, [](IKwsActor& actor) { return actor.OnCancel(); });
  return true;
}

// The new object has no actors and null pointers until AddActor and Initialize are called.
std::unique_ptr<KwsChoreographerIf> MakeKwsChoreographer() { return std::make_unique<KwsChoreographer>(); }

}  // namespace orv
