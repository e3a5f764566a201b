// Calls made from inside the application's synthesis callbacks and served on
// another thread, and the bound of a release's waits.
//
// A synchronous call of the C-level API made from inside a synthesis
// callback (events, data, volume) is carried to the API layer's thread and
// waited for there, while the callback's thread (the handle's routine
// thread, or the thread that delivers the audio) stays inside the callback.
// The serving thread therefore never waits for that thread: not for its
// deliveries under way, not for the synthesis it delivers, not for the
// routine thread that waits for it. A task end that would wait for those
// deliveries is handed over to the caller instead (HandOver): a cancel's
// caller sends it once its outermost callback has returned (the end follows
// that callback, on its thread); a release's caller sends it inside the
// release, before the release returns.
//
// `TtsCaller::OfThisThread` is taken on the caller's thread before the call
// is posted; `TtsServing` marks the serving thread for the call's time;
// `Finish` on the caller's thread once the call has answered (also after
// its time-out) ends the hand-over, so that an end is never handed to a
// caller that has stopped waiting.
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
// `TtsWaitBound` marks, for its lifetime, the calling thread as making a
// release: every wait of the player, the synthesizer and the thread manager
// on that thread ends by the release's deadline (BoundedWaitMs); what a
// callback that outlasts it still uses stays held by the thread that runs it.
//
// Thread-safety: TtsCaller may be used from the caller's and the serving
// thread; the markers and the bound are the calling thread's own; the
// blocked callers are process-wide, under a lock taken after the player's
// gate lock and before a caller's own.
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

// A task's end handed over to the thread of the callback that made the call
// which ended the task.
struct TtsHandedEnd {
  TextToSpeechListener* listener = nullptr;
  int64_t handle = 0;
  std::string task_id;
  int event = 0;
  int code = 0;
};

class TtsCaller {
 public:
  // The calling thread's callbacks under way; null when it runs none.
  static std::shared_ptr<TtsCaller> OfThisThread();

  explicit TtsCaller(std::vector<const void*> players) : players_(std::move(players)) {}

  // The caller's deliveries of `player` under way, while it still waits.
  int LentDeliveries(const void* player);
  // The players of the caller's deliveries under way (one per delivery).
  const std::vector<const void*>& players() const { return players_; }
  // Takes `end` for the caller; false when the caller no longer waits.
  bool HandOver(TtsHandedEnd end);
  // On the caller's thread once the call has answered: nothing is handed
  // over from now on. The ends handed over, in order.
  std::vector<TtsHandedEnd> Finish();

 private:
  const std::vector<const void*> players_;  // one per delivery under way
  orv::Mutex mutex_;
  bool waiting_ GUARDED_BY(mutex_) = true;
  std::vector<TtsHandedEnd> ends_ GUARDED_BY(mutex_);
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
// wakes the waits for its players' deliveries (WakeDeliveryWaits).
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

// The deliveries of `player` under way whose callers are blocked on their
// calls, not counting those of `besides`.
int BlockedDeliveries(const void* player, const TtsCaller* besides);
// A blocked caller (other than `besides`) with a delivery of `player` under
// way, or null.
std::shared_ptr<TtsCaller> BlockedCallerOf(const void* player, const TtsCaller* besides);
// Defined with the player: wakes the waits for the deliveries of `caller`'s
// players (alive: the caller's callbacks hold them).
void WakeDeliveryWaits(const TtsCaller& caller);

// Sends the ends on this thread now, each inside a callback scope: through
// `direct` when given (the application's event callback, taken before a
// release forgot it), else through the end's listener.
void SendHandedEnds(const std::vector<TtsHandedEnd>& ends, TtsEventCallback direct);
// Keeps the ends to be sent on this thread once its outermost callback has
// returned (sent at once when it runs none).
void SendAfterCallback(std::vector<TtsHandedEnd> ends);
// For the frames of tts_player_thread.cc: sends what SendAfterCallback kept,
// once the thread runs no callback any more.
void SendKeptEndsIfOutside();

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
// after the release.
bool InBoundedWaits();

}  // namespace CorvTts

#endif  // ORV_TTS_TTS_CALLER_H_
