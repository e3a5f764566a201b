// KwsChoreographer: the speech engine's one keyword actor, which hands every
// keyword event to the actors registered by keyword type.
//
// Dispatch: the target type is the event's type for OnKwsStart and
// OnKwsTrusted and the keyword in progress's type for every other event; a
// type without actors falls back to the common type 5. Listener actors
// (type -1) see start, trusted, data and end first and never consume. Start,
// trusted, data and end walk the target list until one actor consumes the
// event; the check result, the check interrupt and the cancel reach every
// actor of the list. After OnCancel every event but OnCancel is skipped
// until the next Reset. An event answers true whenever a target list with
// an actor was found.
//
// Threads: keyword events arrive on "cei_callback_thread", OnSessionStarted
// and OnKwsCheckResult on the cloud receive threads, OnCancel on
// "asr_thread"; set-up (Initialize, AddActor, Reset, Release) on
// "asr_thread" or the engine caller's thread.
//
// Locking: one mutex guards the table and the keyword in progress. The
// listeners run under it; every target actor runs with it released, since
// actors make cloud calls that wait: a verification result reaches an actor
// whose OnKwsEnd waits for it, and a cancel reaches an actor whose OnKwsStart
// waits for the cloud. Every walk runs over a copy of the list taken
// under the mutex (shared pointers), so a Release or a new set-up while an
// actor runs frees nothing in use. The cancelled flag is atomic and set
// before the mutex is taken, so an event waiting for the mutex sees it.
// Actors must not call the choreographer's event operations from inside an
// event; GetEventCallback and GetEngine take no lock.
#ifndef ORV_ENGINE_KWS_CHOREOGRAPHER_H_
#define ORV_ENGINE_KWS_CHOREOGRAPHER_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/thread_safety.h"
#include "engine/kws_actor.h"

namespace orv {

class KwsChoreographer : public KwsChoreographerIf {
 public:
  KwsChoreographer() = default;
  ~KwsChoreographer() override = default;
  KwsChoreographer(const KwsChoreographer&) = delete;
  KwsChoreographer& operator=(const KwsChoreographer&) = delete;

  // KwsChoreographerIf.
  void Initialize(DialogEventCallbackIf* event_callback, KwsEngineIf* engine) override;
  void AddActor(const std::shared_ptr<IKwsActor>& actor) override;
  void Reset() override;
  void Release() override;
  DialogEventCallbackIf* GetEventCallback() override { return event_callback_.load(); }
  KwsEngineIf* GetEngine() override { return engine_.load(); }

  // IKwsActor.
  bool OnKwsStart(KwsEventInfo& event, KwsInfo& info) override;
  bool OnKwsData(const uint8_t* data, int32_t length) override;
  bool OnKwsEnd() override;
  bool OnKwsTrusted(KwsEventInfo& event, KwsInfo& info) override;
  bool OnSessionStarted(std::string& text) override;
  bool OnKwsCheckResult(bool accepted) override;
  bool OnKwsCheckInterrupt(std::string& reason) override;
  bool OnCancel() override;
  int32_t GetType() override { return kKwsTypeListener; }
  const char* GetName() override { return "unknown"; }
  void SetOwner(KwsChoreographerIf*) override {}

 protected:
  using ActorList = std::list<std::shared_ptr<IKwsActor>>;
  // Keyword type -> its actors in registration order (guarded by mutex_).
  // Derived classes may place entries directly (a null entry, an empty
  // list), as a broken set-up would leave them.
  std::map<int32_t, ActorList>& table() REQUIRES(mutex_) { return actors_; }
  orv::Mutex& mutex() RETURN_CAPABILITY(mutex_) { return mutex_; }

 private:
  using Snapshot = std::vector<std::shared_ptr<IKwsActor>>;
  using Call = std::function<bool(IKwsActor&)>;

  // Under mutex_: the actors of `type` (falling back to type 5), with null
  // entries erased from the table; false when no list was found (an empty
  // list loses its entry). `event` names the event for the "iter with
  // empty actor" line of start and trusted (null: no line).
  bool FindTargets(int32_t type, const char* event, Snapshot* targets) REQUIRES(mutex_);
  // Under mutex_: the listeners, results ignored.
  void CallListeners(const Call& call) REQUIRES(mutex_);
  // Walks `targets` until one consumes; mutex_ is released around each call.
  void Walk(const Snapshot& targets, const char* event, const Call& call) REQUIRES(mutex_);
  // Calls every actor of `targets` with mutex_ released around each call.
  void CallEach(const Snapshot& targets, const Call& call) REQUIRES(mutex_);
  // The shared path of start and trusted.
  bool Judgement(const char* event, KwsEventInfo& event_info, const Call& call);

  orv::Mutex mutex_;
  std::map<int32_t, ActorList> actors_ GUARDED_BY(mutex_);
  std::atomic<DialogEventCallbackIf*> event_callback_{nullptr};
  std::atomic<KwsEngineIf*> engine_{nullptr};
  std::atomic<bool> cancelled_{false};
  int32_t current_type_ GUARDED_BY(mutex_) = kKwsTypeListener;
  std::string current_keyword_ GUARDED_BY(mutex_);
};

// Builds the engine's choreographer (for AsrEngineOptions::make_choreographer).
std::unique_ptr<KwsChoreographerIf> MakeKwsChoreographer();

}  // namespace orv

#endif  // ORV_ENGINE_KWS_CHOREOGRAPHER_H_
