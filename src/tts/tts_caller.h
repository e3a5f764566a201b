// The marks of the application's synthesis callbacks, the calls made from
// inside them and served on another thread, the ends handed back to those
// callbacks' threads, and the bound of a release's waits.
// The SDK's marks, waits and give-ups are mapped in docs/threads.md.
//
// `TtsCallbackScope` (and, for a player's counted deliveries,
// EnterTtsCallback/LeaveTtsCallback) marks the calling thread as running one
// of the application's synthesis callbacks (InTtsCallback); each frame names
// the player whose callback it is (a TtsDeliverer, which the marks wake) and
// whether it is one of that player's counted deliveries (OwnTtsDeliveries).
//
// A synchronous call of the C-level API made from inside a synthesis
// callback (events, data, volume) is carried to the API layer's thread and
// waited for there, while the callback's thread (the handle's routine
// thread, or the thread that delivers the audio) stays inside the callback.
// The serving thread therefore never waits for that thread: not for its
// deliveries under way, not for the synthesis it delivers, not for the
// routine thread that waits for it. A task end that would wait for those
// deliveries is handed over to the caller instead (HandOver).
//
// `TtsCaller::OfThisThread` is taken on the caller's thread before the call
// is posted; `TtsServing` marks the serving thread for the call's time;
// `Finish` on the caller's thread once the call has answered (also after
// its time-out) ends the hand-over, so that an end is never handed to a
// caller that has stopped waiting.
//
// Ends handed over: each is registered from its hand-over on (a
// `TtsKeptEnd`, under its handle) until one thread claims it, and the thread
// that claims it sends it, once:
//   - the caller's thread: a release's caller inside the release, before it
//     returns; any other caller once its outermost callback has returned
//     (the end follows that callback, on its thread); through the
//     application's event callback of the moment of the call when the caller
//     was given it, else through the end's listener;
//   - a release of the end's handle made on another thread never claims one
//     (LeaveUnsentEnds): at its end it waits, within what is left of its
//     bound, for the callbacks' threads to send theirs; those not sent by
//     then stay their threads', each sent once its callback has returned,
//     after the release. An end that would go through its listener is then
//     given the application's event callback of the release's moment
//     (TtsEventTarget), so that it never reaches the callbacks of a later
//     initialisation; no later release waits for it. A release served for a
//     caller leaves that caller's ends to it.
// A release whose bound runs out while the deliveries of the task it ends
// are still under way on other threads does not send the task's end either:
// it is left to those deliveries (LeftTtsEnd), and the thread whose delivery
// returns last sends it once its outermost callback has returned, through
// the application's event callback of the release's moment: no callback of
// that initialisation runs beside the one the release gave up on, and that
// end is the last call of the initialisation on that thread.
//
// `TtsBlockedCaller` marks, for the time a call made inside a callback
// waits for its answer, that callback's deliveries as blocked on the call:
// while it is queued behind another call, no wait of the call being served
// (nor of any other thread) counts them, and the end that would wait for
// them is handed over to that caller as well, so neither call waits for the
// other (a release still waits for them, within its bound). Taken for the
// synchronous calls of both sides' API layers.
//
// `TtsBlockedCall` is that mark for any synchronous call of the calling
// thread: nothing when it runs no synthesis callback; else the ends handed
// over meanwhile are sent once its outermost callback has returned.
//
// `TtsLifecycleCall` marks, for the whole of an init of either side or a
// dialog release made inside a synthesis callback, that callback's
// deliveries as inside one: such a call may wait for a release (the other
// side's, waiting for a callback of its own that waits for this side; this
// side's, ahead of the init lock), so a release of another thread does not
// wait for them at all. A synthesis release made there is not marked: a
// release of another thread that runs withdraws it at once (240016). It gives up on them at once: the end
// it would wait for is left to them (LeftTtsEnd), it does not join the
// routine thread that runs one, nor waits for the synthesis one delivers,
// nor for the ends registered for their threads (LeaveUnsentEnds).
//
// `TtsWaitBound` marks, for its lifetime, the calling thread as making a
// release: every wait of the player, the synthesizer and the thread manager
// on that thread ends by the release's deadline (BoundedWaitMs); what a
// callback that outlasts it still uses (the player, the end left to it)
// stays held by the thread that runs it.
//
// `TtsEventTarget` names, for its lifetime, the application's event callback
// of the moment on the calling thread (the API layer's, around a release):
// the ends a release leaves to callbacks' threads go through it.
//
// Thread-safety: TtsCaller may be used from the caller's and the serving
// thread; the callback frames, the markers, the kept ends of a thread and
// the bound are the calling thread's own; the blocked callers and the
// registered ends are process-wide. Locks, in this order: a player's gate
// lock (tts_player_thread.h), the blocked callers' lock, a caller's own, the
// registered ends' lock. The ACQUIRED_AFTER/ACQUIRED_BEFORE annotations name
// it, but the analysis checks an order only where both locks are taken in
// one function: it holds the caller's own lock before the registered ends'
// (HandOver). The other nestings are taken through calls, so their order is
// kept by reading: under the gate lock, TtsPlayerThread::WaitDeliveries
// calls BlockedDeliveries, BlockedCallerOf and LifecycleDeliveries (the
// blocked callers' lock) and TtsCaller::LentDeliveries (a caller's own);
// under the blocked callers' lock, those three call LentDeliveries.
// LeaveUnsentEnds reads the threads inside an init or a release before it
// takes the registered ends' lock, not under it. A change to any of these
// functions reads the order again.
#ifndef ORV_TTS_TTS_CALLER_H_
#define ORV_TTS_TTS_CALLER_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/thread_safety.h"
#include "tts/tts_listener.h"

namespace CorvTts {

// A player as the callback marks see it: what they wake when a callback's
// thread becomes blocked on a call made inside one of its deliveries.
class TtsDeliverer {
 public:
  // Wakes the waits for the deliveries under way.
  virtual void WakeDeliveryWait() = 0;

 protected:
  ~TtsDeliverer() = default;
};

// True while the calling thread runs one of the application's synthesis
// callbacks (events, data, volume).
bool InTtsCallback();
// The calling thread's counted deliveries of `player` under way (a callback
// that cancels does not wait for itself).
int OwnTtsDeliveries(const TtsDeliverer* player);
// Marks the calling thread as running a callback of `player` (null for an
// end handed back), one of its counted deliveries when `delivery`.
void EnterTtsCallback(TtsDeliverer* player, bool delivery);
// Ends the innermost mark. What this thread was handed meanwhile is sent by
// SendKeptEndsIfOutside.
void LeaveTtsCallback();

// A callback's mark for its scope; at its end, the ends kept for this thread
// are sent once it runs no callback any more.
class TtsCallbackScope {
 public:
  TtsCallbackScope(TtsDeliverer* player, bool delivery);
  ~TtsCallbackScope();
  TtsCallbackScope(const TtsCallbackScope&) = delete;
  TtsCallbackScope& operator=(const TtsCallbackScope&) = delete;
};

// A task's end handed over to the thread of the callback that made the call
// which ended the task.
struct TtsHandedEnd {
  TextToSpeechListener* listener = nullptr;
  int64_t handle = 0;
  std::string task_id;
  int event = 0;
  int code = 0;
};

// An end as registered from its hand-over until one thread claims it.
// `end.listener` and `direct` are written before the end is registered, or
// under the register's lock while no thread has claimed it (a release that
// leaves it); its sender reads them after its claim.
struct TtsKeptEnd {
  TtsHandedEnd end;
  TtsEventCallback direct = nullptr;  // the application's callback of the call's moment, or null
  std::thread::id owner;              // the caller's thread
};
using TtsKeptEnds = std::vector<std::shared_ptr<TtsKeptEnd>>;

class TtsCaller;

// The callers blocked on their calls, process-wide (TtsBlockedCaller), and
// those inside an init or a release (TtsLifecycleCall).
struct TtsBlockedCallers {
  static TtsBlockedCallers& Get();
  orv::Mutex mutex;
  std::vector<std::shared_ptr<TtsCaller>> callers GUARDED_BY(mutex);
  std::vector<std::shared_ptr<TtsCaller>> in_lifecycle GUARDED_BY(mutex);
  // The players of every callback frame of the threads in `in_lifecycle`
  // (an end event's too, which is no delivery); compared, never used.
  std::vector<const TtsDeliverer*> lifecycle_players GUARDED_BY(mutex);
};

// The ends handed over and not yet claimed, process-wide.
struct TtsRegisteredEnds {
  struct Entry {
    std::shared_ptr<TtsKeptEnd> end;
    bool sending = false;  // claimed by its caller's thread, which sends it now
    bool left = false;     // a release left it to its thread: no later release waits for it
  };
  static TtsRegisteredEnds& Get();
  orv::Mutex mutex;
  orv::CondVar changed;  // an entry went
  std::vector<Entry> entries GUARDED_BY(mutex);
};

class TtsCaller {
 public:
  // The calling thread's callbacks under way; null when it runs none.
  // `direct`: the application's event callback of the moment, through which
  // the ends handed over are sent (null: through their listener).
  static std::shared_ptr<TtsCaller> OfThisThread(TtsEventCallback direct = nullptr);

  TtsCaller(std::vector<TtsDeliverer*> players, TtsEventCallback direct);

  // The caller's deliveries of `player` under way, while it still waits.
  int LentDeliveries(const TtsDeliverer* player);
  // The players of the caller's deliveries under way (one per delivery;
  // alive: the caller's callbacks hold them).
  const std::vector<TtsDeliverer*>& players() const { return players_; }
  // The caller's thread.
  std::thread::id thread() const { return thread_; }
  // Takes `end` for the caller and registers it; false when the caller no
  // longer waits.
  bool HandOver(TtsHandedEnd end);
  // On the caller's thread once the call has answered: nothing is handed
  // over from now on. The ends handed over, in order.
  TtsKeptEnds Finish();

 private:
  const std::vector<TtsDeliverer*> players_;  // one per delivery under way
  const TtsEventCallback direct_;
  const std::thread::id thread_ = std::this_thread::get_id();
  orv::Mutex mutex_ ACQUIRED_AFTER(TtsBlockedCallers::mutex) ACQUIRED_BEFORE(TtsRegisteredEnds::mutex);
  bool waiting_ GUARDED_BY(mutex_) = true;
  TtsKeptEnds ends_ GUARDED_BY(mutex_);
};

// Marks the calling thread, for its lifetime, as serving `caller`'s call
// (nothing for a null caller).
class TtsServing {
 public:
  explicit TtsServing(std::shared_ptr<TtsCaller> caller);
  ~TtsServing();
  TtsServing(const TtsServing&) = delete;
  TtsServing& operator=(const TtsServing&) = delete;

 private:
  std::shared_ptr<TtsCaller> previous_;
};

// The caller this thread serves now, or null.
TtsCaller* ServedTtsCaller();

// Registers `caller` (not null) as blocked on its call for its lifetime and
// wakes the waits for its players' deliveries.
class TtsBlockedCaller {
 public:
  explicit TtsBlockedCaller(std::shared_ptr<TtsCaller> caller);
  ~TtsBlockedCaller();
  TtsBlockedCaller(const TtsBlockedCaller&) = delete;
  TtsBlockedCaller& operator=(const TtsBlockedCaller&) = delete;

 private:
  const std::shared_ptr<TtsCaller> caller_;
};

class TtsBlockedCall {
 public:
  TtsBlockedCall();
  ~TtsBlockedCall();
  TtsBlockedCall(const TtsBlockedCall&) = delete;
  TtsBlockedCall& operator=(const TtsBlockedCall&) = delete;

 private:
  const std::shared_ptr<TtsCaller> caller_;
  std::unique_ptr<TtsBlockedCaller> blocked_;
};

// Marks the calling thread, for its lifetime, as making an init or a release
// (nothing when it runs no synthesis callback, or is marked already) and
// wakes the waits for its deliveries.
class TtsLifecycleCall {
 public:
  TtsLifecycleCall();
  ~TtsLifecycleCall();
  TtsLifecycleCall(const TtsLifecycleCall&) = delete;
  TtsLifecycleCall& operator=(const TtsLifecycleCall&) = delete;

 private:
  std::shared_ptr<TtsCaller> caller_;
  std::vector<const TtsDeliverer*> players_;  // of every frame of the thread
};

// True when a thread inside an init or a release (TtsLifecycleCall) runs a
// callback of `player`, a delivery or an end event: its routine thread is
// not joined.
bool InLifecycleCallback(const TtsDeliverer* player);

// The deliveries of `player` under way whose threads are inside an init or
// a release (TtsLifecycleCall), not counting those of the thread of
// `besides` (when given).
int LifecycleDeliveries(const TtsDeliverer* player, const TtsCaller* besides);

// The deliveries of `player` under way whose callers are blocked on their
// calls, not counting those of `besides`.
int BlockedDeliveries(const TtsDeliverer* player, const TtsCaller* besides);
// A blocked caller (other than `besides`) with a delivery of `player` under
// way, or null.
std::shared_ptr<TtsCaller> BlockedCallerOf(const TtsDeliverer* player, const TtsCaller* besides);

// On the caller's thread: sends those of `ends` that no release has claimed,
// each inside a callback scope, through `direct` when given (a release's:
// the application's event callback taken at its call), else as handed.
void SendHandedEnds(const TtsKeptEnds& ends, TtsEventCallback direct);
// Keeps the ends to be sent on this thread once its outermost callback has
// returned (sent at once when it runs none).
void SendAfterCallback(TtsKeptEnds ends);
// What SendAfterCallback kept on this thread and has not sent yet, taken
// (by a release made inside the callback, which sends it inside).
TtsKeptEnds TakeKeptEnds();
// Sends what SendAfterCallback kept, once the thread runs no callback any
// more.
void SendKeptEndsIfOutside();
// At the end of a release of `handle`: waits at most `wait_ms` (cut to the
// release's bound) for the callbacks' threads to send the handle's ends
// registered for them; those not sent by then are left to their threads
// (through this thread's TtsEventTarget when they had no callback of their
// own); the ends of the caller this thread serves are left to it.
void LeaveUnsentEnds(int64_t handle, int wait_ms);

// An end a release leaves to the deliveries under way, made on the
// releasing thread: through its TtsEventTarget when it has one (nothing
// when that callback is null), else through `end.listener`.
std::shared_ptr<TtsKeptEnd> LeftTtsEnd(TtsHandedEnd end);
// On the thread whose delivery returned last: registers `end` for this
// thread and sends it once its outermost callback has returned.
void SendLeftEndAfterCallback(std::shared_ptr<TtsKeptEnd> end);

// The application's event callback of the moment on the calling thread, for
// its lifetime (nested ones restore the outer).
class TtsEventTarget {
 public:
  explicit TtsEventTarget(TtsEventCallback callback);
  ~TtsEventTarget();
  TtsEventTarget(const TtsEventTarget&) = delete;
  TtsEventTarget& operator=(const TtsEventTarget&) = delete;

 private:
  bool had_ = false;
  TtsEventCallback previous_ = nullptr;
};
// True while a TtsEventTarget lives on the calling thread.
bool HasTtsEventTarget();

// The release's deadline for the calling thread's waits.
class TtsWaitBound {
 public:
  explicit TtsWaitBound(int wait_ms);
  ~TtsWaitBound();
  TtsWaitBound(const TtsWaitBound&) = delete;
  TtsWaitBound& operator=(const TtsWaitBound&) = delete;

 private:
  bool had_ = false;
  std::chrono::steady_clock::time_point previous_{};
};

// `wait_ms`, cut to what is left of this thread's release deadline (0 once
// it has passed).
int BoundedWaitMs(int wait_ms);
// True while the calling thread makes a release (a TtsWaitBound lives): its
// waits count the blocked callers' deliveries too, so that nothing comes
// after a release whose callbacks return within its bound.
bool InBoundedWaits();

}  // namespace CorvTts

#endif  // ORV_TTS_TTS_CALLER_H_
