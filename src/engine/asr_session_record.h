// AsrSessionRecord: the speech engine's session record. The state machine
// (the engine's states and the moves its operations and reports make), the
// state lock, the session numbers, the last result kept for a context
// update, and the marks a stop reads (a cancelled, a failed, a self-ended
// session; a keyword spotted, a stop asked for).
//
// Session numbers: `Session` moves on at every start, stop and cancel of
// the input; a session time-out carries the number it was armed for and is
// dropped when it has moved on. Each Start opens a voice session with a
// number of its own (`VoiceSession`); a cancel, a stop that ends the session
// and a reported cloud failure end it. `CloudSession` is the voice session
// whose cloud request is the current one (voice start, the vad-mode-0
// start, a spotted keyword): a failure of another request belongs to an
// ended session. Assistant stops under way make their request's failures
// belong to an ended session too.
//
// Thread-safety: the numbers and marks are atomic: read anywhere, written
// under the state lock only (the *Locked operations). The state machine has
// its own lock, taken under the state lock and never the other way round
// (ACQUIRED_BEFORE). The engine takes the state lock for each of its
// decisions and moves (StateMutex) and never waits under it; the command
// lock is taken before it (AsrCommandThread states that order).
// The SDK's marks, waits and give-ups are mapped in docs/threads.md.
#ifndef ORV_ENGINE_ASR_SESSION_RECORD_H_
#define ORV_ENGINE_ASR_SESSION_RECORD_H_

#include <atomic>
#include <cstdint>
#include <string>

#include "core/thread_safety.h"
#include "engine/state_machine.h"

namespace orv {

class AsrSessionRecord {
 public:
  // Builds the engine's state table; the state is Idle.
  AsrSessionRecord();
  AsrSessionRecord(const AsrSessionRecord&) = delete;
  AsrSessionRecord& operator=(const AsrSessionRecord&) = delete;

  orv::Mutex& StateMutex() const RETURN_CAPABILITY(mutex_) { return mutex_; }
  // The state machine to read; its moves are FireLocked and SetStateLocked.
  const StateMachine& Machine() const { return machine_; }
  // The state machine itself (the engine's GetStateMachine read-out).
  StateMachine& MutableMachine() { return machine_; }
  // The state machine's moves, made under the state lock only (its reads
  // may come from anywhere).
  void FireLocked(const char* event) REQUIRES(mutex_) { machine_.Fire(event); }
  void SetStateLocked(int state) REQUIRES(mutex_) { machine_.SetState(state); }
  // The state-machine move of a local or cloud report: false (logged) when
  // the current state refuses it.
  bool CheckAndFireLocked(const char* event) REQUIRES(mutex_);

  // The input's session, the one a time-out is armed for.
  int32_t Session() const { return session_.load(); }
  void EndSession() { session_.fetch_add(1); }

  int32_t VoiceSession() const { return voice_session_.load(); }
  // Opens the next voice session (no keyword, no stop yet); its number.
  int32_t StartVoiceSessionLocked() REQUIRES(mutex_);
  // Ends the voice session: a start still under way for it is not carried
  // out.
  void EndVoiceSessionLocked() REQUIRES(mutex_) { voice_session_.fetch_add(1); }

  int32_t CloudSession() const { return cloud_session_.load(); }
  // The current voice session's request is the current one.
  void TakeCloudSessionLocked() REQUIRES(mutex_) { cloud_session_.store(voice_session_.load()); }
  void SetCloudSessionLocked(int32_t session) REQUIRES(mutex_) { cloud_session_.store(session); }

  void BeginAssistantStop() { assistant_stops_.fetch_add(1); }
  void EndAssistantStop() { assistant_stops_.fetch_sub(1); }
  bool AssistantStopping() const { return assistant_stops_.load() > 0; }

  // The last voice session a Cancel ended.
  int32_t CancelledSession() const { return cancelled_session_.load(); }
  void MarkCancelledLocked() REQUIRES(mutex_) { cancelled_session_.store(voice_session_.load()); }
  // The voice sessions' number when a failure the dialog hears of (the
  // request's, a session time-out) last ended the session: a stop that
  // finds it unchanged waits for that report instead of being refused.
  int32_t FailedSession() const { return failed_session_.load(); }
  void MarkFailedLocked() REQUIRES(mutex_) { failed_session_.store(voice_session_.load()); }
  // The voice session that last ended by itself (its last report, or the
  // local engine's VAD time-out, is on the way to the dialog): a stop that
  // finds it still current waits for that report as well.
  int32_t SelfEndedSession() const { return self_ended_session_.load(); }
  void MarkSelfEndedLocked() REQUIRES(mutex_) { self_ended_session_.store(voice_session_.load()); }
  // Whether a keyword was spotted in the session and whether the
  // application stopped it.
  void MarkKeywordLocked() REQUIRES(mutex_) { session_keyword_.store(true); }
  void MarkStoppedLocked() REQUIRES(mutex_) { session_stopped_.store(true); }
  bool WasStopped() const { return session_stopped_.load(); }

  // The session has ended by itself (its last result, dialog result or
  // speech output came): noted for a stop that comes before the dialog has
  // the report. True in vad mode 2 when no wake word started the session and
  // the application did not stop it: the dialog, which still waits for its
  // wake word, hears of the end as of a VAD time-out.
  bool EndedByItselfLocked(int32_t vad_mode) REQUIRES(mutex_);

  // The final result kept while a context update is awaited.
  std::string ResultLocked() const REQUIRES(mutex_) { return asr_result_; }
  void SetResultLocked(const std::string& text) REQUIRES(mutex_) { asr_result_ = text; }
  void ClearResultLocked() REQUIRES(mutex_) { asr_result_.clear(); }

 private:
  // Name the state lock in the command lock's and the start buffer's order.
  friend class AsrCommandThread;
  friend class VoiceStartBuffer;

  mutable orv::Mutex mutex_ ACQUIRED_BEFORE(machine_.OwnMutex());
  StateMachine machine_;
  std::atomic<int32_t> session_{0};
  std::atomic<int32_t> voice_session_{0};
  std::atomic<int32_t> cloud_session_{-1};
  std::atomic<int32_t> assistant_stops_{0};
  std::atomic<bool> session_keyword_{false};
  std::atomic<bool> session_stopped_{false};
  std::atomic<int32_t> cancelled_session_{-1};
  std::atomic<int32_t> failed_session_{-1};
  std::atomic<int32_t> self_ended_session_{-1};
  std::string asr_result_ GUARDED_BY(mutex_);
};

}  // namespace orv

#endif  // ORV_ENGINE_ASR_SESSION_RECORD_H_
