// Arbitration between the local engine's and the cloud's results.
//
// In the mixed service modes (kModeFullMix 0, kModeAsrMix 3) one speech
// session yields a final recognition result from the local engine and one
// from the cloud. AsrArbitration lets exactly one final recognition result
// per session through to its listener (the speech engine): the cloud's,
// unless the best local hypothesis has a confidence above 85.0 and came from
// a "jsgf" grammar. Whichever final comes first waits for the other, polling
// every 10 ms at most 501 times, and then goes through alone. Partial
// results, results outside the two mixed modes, and results of a session
// whose cloud request is not running pass straight through. Local results are
// rewritten into the cloud's result format (see WrapLocalAsrResult), so the
// listener reads one format whatever the source.
//
// Dialog results: nothing in the SDK produces local dialog results, so a
// cloud dialog result is handed on at once; a local one (when a producer is
// added) waits for the cloud's like a local recognition result, and the
// cloud's wins whenever it arrives.
//
// Threads: local results arrive on "cei_callback_thread", cloud results on
// the cloud client's threads, NewSession/Cancel/Stop on the engine's callers.
// Each wait runs on a waiter thread of its own (unnamed), started by the
// arbitration when a final result has to wait and joined by Stop or the
// destructor (finished waiters are also reaped when the next one starts).
// At most one waiter per result kind runs at a time. The join is bounded: a
// waiter still inside a listener call after `join_timeout_ms` is logged and
// left to end on its own; it no longer touches the arbitration by then (it
// holds only its own shared end state), so the arbitration may be destroyed.
// What it still calls, the listener, it holds through the listener's life
// (see setListener): taken with the decision, dropped after the hand-on, so
// a listener its owners let go of meanwhile is freed (on the waiter) once
// the call has returned, and a listener already going is not called.
// The SDK's marks, waits and give-ups are mapped in docs/threads.md.
//
// Thread-safety: every operation may be called from any thread. The
// arbitration's lock guards all its fields and every decision; the listener
// is always called with that lock released, so the listener may take its
// own locks (the engine's state lock) freely. The listener must not call
// Stop or the destructor from inside a listener call. Stop joins the waiters:
// call it on a thread that holds no lock a listener call needs.
#ifndef ORV_ENGINE_ASR_ARBITRATION_H_
#define ORV_ENGINE_ASR_ARBITRATION_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/thread.h"
#include "core/thread_safety.h"

namespace orv {

// Receives the results the arbitration lets through; implemented by the
// speech engine.
class AsrArbitrationListener {
 public:
  virtual ~AsrArbitrationListener() = default;
  // A cloud result as the cloud sent it, or a wrapped local one (`local`).
  virtual void OnArbitrationAsrResult(std::string& result, bool partial, bool local) = 0;
  virtual void OnArbitrationDialogResult(std::string& result, bool local) = 0;
};

class AsrArbitration {
 public:
  // Above this (strictly) a "jsgf" local hypothesis beats the cloud.
  static constexpr float kLocalWinConfidence = 85.0f;
  static constexpr int kDefaultPollMs = 10;
  static constexpr int kDefaultPollLimit = 501;
  static constexpr int kDefaultJoinTimeoutMs = NThread::kCallOutJoinWaitMs;

  struct Options {
    int poll_ms = kDefaultPollMs;        // one poll of a waiter
    int poll_limit = kDefaultPollLimit;  // polls before the waiter gives up
    int join_timeout_ms = kDefaultJoinTimeoutMs;  // Stop's and the destructor's wait for each waiter
    // Source of the local session and task ids; generateUuid when empty.
    std::function<std::string()> make_id;
  };

  AsrArbitration();
  explicit AsrArbitration(Options options);
  // Ends and joins every waiter without handing anything on: the listener
  // (the owning engine) may already be half destroyed.
  ~AsrArbitration();
  AsrArbitration(const AsrArbitration&) = delete;
  AsrArbitration& operator=(const AsrArbitration&) = delete;

  // Stores the listener (not owned); a null listener is ignored. `life` is
  // what owns the listener (the engine's owner): a waiter holds it while it
  // hands a result on. Empty: a listener that outlives the waiters by itself.
  void setListener(AsrArbitrationListener* listener, std::weak_ptr<const void> life = {});
  // The service mode; written by the engine at initialisation.
  void SetMode(int32_t mode);
  int32_t GetMode() const;
  // The local session id (logged); NewSession draws one when it is empty.
  void SetSessionId(const std::string& id);
  std::string GetSessionId() const;

  // A new speech session: ends the waiters of the previous one without
  // handing anything on, clears every flag, text and the best hypothesis and
  // draws a new local task id. Never blocks on a waiter.
  void NewSession();
  // The session's cloud request is (not) running.
  void SetSessionReady(bool ready);
  void CacheAsrResult(const std::string& text, bool partial, bool local);
  void CacheDialogResult(const std::string& text, bool local);
  // Ends the session's waits without handing anything on (a cancelled
  // dialog); a decision already being delivered still reaches the listener,
  // whose own state check refuses it. Never blocks on a waiter.
  void Cancel();
  // Ends every wait: each waiter hands on its decision at once. Clears the
  // session id and joins the waiters.
  void Stop();
  // Ends every wait without handing anything on and joins the waiters (a
  // listener call under way is waited for, as by the destructor): the
  // listener's owner calls it before the fields that call reaches go.
  void Close() { EndWaiters(false); }

  // A seam for tests that need a waiter inside its hand-on when its owner
  // ends it: called, when set, on a waiter thread right before it hands its
  // decision to the listener (kHandingOn), and on the thread that ends the
  // waiters right before it waits for one (kJoining). It may block. Null
  // (the default) calls nothing; set and read atomically.
  enum class WaiterStep { kHandingOn, kJoining };
  using WaiterHook = void (*)(WaiterStep step);
  static void SetWaiterHook(WaiterHook hook);

  // The compact JSON forms a local result is handed on in.
  static std::string WrapLocalAsrResult(const std::string& text, const std::string& task_id, bool partial);
  static std::string WrapLocalDialogResult(const std::string& local_dialog_text);

 private:
  enum class Kind { kAsr, kDialog };
  // One result to hand on, built under the lock and delivered without it.
  struct Delivery {
    bool valid = false;
    Kind kind = Kind::kAsr;
    std::string text;
    bool partial = false;
    bool local = false;
  };
  // The pending finals of one kind in the current session.
  struct Turn {
    bool local_arrived = false;
    bool remote_arrived = false;
    bool decided = false;
    bool waiter_running = false;
  };

  bool IsMixModeLocked() const REQUIRES(mutex_);
  Turn& TurnLocked(Kind kind) REQUIRES(mutex_) { return kind == Kind::kAsr ? asr_turn_ : dialog_turn_; }
  void ResetLocked() REQUIRES(mutex_);
  void ReadLocalAsrLocked(const std::string& text) REQUIRES(mutex_);
  static void LogRemoteAsr(const std::string& text);
  Delivery DirectAsrLocked(const std::string& text, bool partial, bool local) REQUIRES(mutex_);
  Delivery DirectDialogLocked(const std::string& text, bool local) REQUIRES(mutex_);
  // The final decision of a kind; marks the turn decided.
  Delivery DecideAsrLocked() REQUIRES(mutex_);
  Delivery DecideDialogLocked() REQUIRES(mutex_);
  Delivery DecideLocked(Kind kind) REQUIRES(mutex_);
  // The dialog result held back for the final recognition result, once that
  // one is decided; empty otherwise.
  Delivery TakeHeldDialogLocked() REQUIRES(mutex_);
  std::string WrapAsrLocked(bool partial) REQUIRES(mutex_);
  // False when no thread could be started (the caller decides at once).
  struct WaiterEnd;
  bool StartWaiterLocked(Kind kind) REQUIRES(mutex_);
  void ReapFinishedWaitersLocked() REQUIRES(mutex_);
  void Wait(Kind kind, uint64_t generation, WaiterEnd* end);
  void Deliver(Delivery& delivery);
  static void DeliverTo(AsrArbitrationListener* listener, Delivery& delivery);
  void EndWaiters(bool hand_on);

  const int poll_ms_;
  const int poll_limit_;
  const int join_timeout_ms_;
  const std::function<std::string()> make_id_;

  mutable orv::Mutex mutex_;
  orv::CondVar changed_;  // wakes waiters: arrivals, readiness, stop, cancel
  AsrArbitrationListener* listener_ GUARDED_BY(mutex_) = nullptr;
  std::weak_ptr<const void> listener_life_ GUARDED_BY(mutex_);
  bool listener_owned_ GUARDED_BY(mutex_) = false;  // a life was given with the listener
  int32_t mode_ GUARDED_BY(mutex_) = 0;
  uint64_t generation_ GUARDED_BY(mutex_) = 0;  // counts sessions and cancels; a waiter of an older one ends silently
  bool stopped_ GUARDED_BY(mutex_) = false;
  bool session_ready_ GUARDED_BY(mutex_) = false;
  Turn asr_turn_ GUARDED_BY(mutex_);
  Turn dialog_turn_ GUARDED_BY(mutex_);
  // The cloud's dialog result came while the final recognition result was
  // still being decided: it is handed on right after that one.
  bool dialog_waits_for_asr_ GUARDED_BY(mutex_) = false;
  float best_confidence_ GUARDED_BY(mutex_) = 0.0f;
  std::string session_id_ GUARDED_BY(mutex_);
  std::string best_text_ GUARDED_BY(mutex_);
  std::string local_asr_text_ GUARDED_BY(mutex_);
  std::string best_source_ GUARDED_BY(mutex_);
  std::string local_dialog_text_ GUARDED_BY(mutex_);
  std::string local_task_id_ GUARDED_BY(mutex_);
  std::string remote_asr_text_ GUARDED_BY(mutex_);
  std::string remote_dialog_text_ GUARDED_BY(mutex_);

  // What a waiter shares with whoever joins it; it outlives the arbitration
  // when a waiter is left to end on its own.
  struct WaiterEnd {
    orv::Mutex mutex;
    orv::CondVar changed;
    bool released GUARDED_BY(mutex) = false;  // the waiter touches the arbitration no more
    bool finished GUARDED_BY(mutex) = false;  // its last act
  };
  struct Waiter {
    std::thread thread;
    std::shared_ptr<WaiterEnd> end;
  };
  std::vector<Waiter> waiters_ GUARDED_BY(mutex_);  // joined by Stop and the destructor
};

}  // namespace orv

#endif  // ORV_ENGINE_ASR_ARBITRATION_H_
