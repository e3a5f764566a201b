// The player of one synthesis handle: `CorvTts::TtsPlayerThread` prepares
// and speaks one task after the other on the handle's routine thread
// (PreSpeak, Speak) and is paused, resumed, cancelled and released from the
// controlling threads. It owns the handle's synthesizer and audio player,
// guards every control call with a small state machine, sends the task
// events to the listener, routes the synthesised audio to the audio player
// and, when asked, writes it to one dump file per task. Log tag
// "TtsPlayerThread".
//
// States: 0 not initialised or released, 1 initialised, 2 stopped, 3
// playing, 4 paused (transitions in kTransitions).
//
// Task events: a task whose event 0 was sent ends with exactly one of events
// 1 (spoken), 2 (cancelled) or 5 (failed), and nothing of it (no event, data
// or volume callback) begins after that end. Every delivery to the
// application passes the task's gate; the end closes the gate and is sent
// once the deliveries already under way on other threads have returned (at
// most the cancel wait). A release whose bound runs out before they have
// returned leaves the end to them: the thread whose delivery returns last
// sends it, once its outermost callback has returned (tts_caller.h). A
// cancel closes the gate before it stops the synthesizer. A task cancelled
// before its event 0 gets event 2 alone.
// Every Speak ends in state 2 with the task's ready flag clear.
//
// Threads: PreSpeak, Speak and the font switch run on the routine thread;
// CancelPlay, PausePlay, ResumePlay, Release, IsPlaying and IsPause on any
// controlling thread; DataCallBack and DistributeData on the thread that
// delivers synthesised data (the cloud receive thread). No lock of the
// player, its audio player or its synthesizer is held while one of the
// application's callbacks runs, so a callback may call every control
// operation of its own player; those that would wait for the synthesis to
// end do not wait when called from a callback (InTtsCallback), nor when
// serving a call made from one on another thread (ServedTtsCaller): an end
// that would wait for that callback is handed over to it (tts_caller.h);
// nor does any wait for the deliveries count those whose thread is blocked
// on a call made inside them (TtsBlockedCaller). The player is the
// TtsDeliverer its deliveries' marks name: a caller that becomes blocked
// wakes its waits for them.
// The SDK's marks, waits and give-ups are mapped in docs/threads.md.
//
// Locks, in this order (each is taken only while holding none after it):
// the speak lock (the routine thread's own), the cancel lock (the control
// calls and the task hand-overs of PreSpeak and Speak), the gate lock (the
// task's id, text and end, and the deliveries under way), the state table's
// lock and the dump lock, then the audio player's locks and the
// synthesizer's (request, then serial); under the gate lock, the blocked
// callers' lock, then a caller's (tts_caller.h, which says which of these
// orders the annotations check and which are kept by reading). The thread
// manager's locks are never
// held while one of these is taken, nor taken while one is held.
#ifndef ORV_TTS_TTS_PLAYER_THREAD_H_
#define ORV_TTS_TTS_PLAYER_THREAD_H_

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "core/thread_safety.h"
#include "tts/tts_caller.h"
#include "tts/tts_listener.h"
#include "tts/tts_synthesizer.h"

class TtsAudioPlayer;
class TtsParams;

namespace CorvTts {

// Milliseconds since a monotonic time in nanoseconds, truncated.
int64_t ElapsedMsSince(int64_t start_ns);

// The player's state machine: (call, next state) pairs per state.
class TtsStateTable {
 public:
  static constexpr int kNone = 0;
  static constexpr int kInitialized = 1;
  static constexpr int kStopped = 2;
  static constexpr int kPlaying = 3;
  static constexpr int kPaused = 4;

  // The next state of `call` from the current one, or -1.
  int Check(const char* call);
  // Moves to the next state when `call` is listed; true when it moved.
  bool Apply(const char* call);
  void Set(int state);
  int state() const { return state_.load(); }
  const std::atomic<int>* state_ptr() const { return &state_; }

 private:
  int NextLocked(const char* call) const REQUIRES(mutex_);
  orv::Mutex mutex_;
  std::atomic<int> state_{kNone};  // written under mutex_; read without it
};

// Made shared (the handle's executor holds it): each delivery of the
// synthesised data holds it until that delivery has returned.
class TtsPlayerThread final : public std::enable_shared_from_this<TtsPlayerThread>, public TtsDeliverer {
 public:
  // Play status of the current task.
  enum PlayStatus { kStatusPrepared = 1, kStatusSynthesising = 2, kStatusEnded = 3, kStatusCancelled = 4 };
  // How long Speak waits for the audio player to hand on the task's end.
  static constexpr int kAudioEndWaitMs = 2000;

  TtsPlayerThread(int64_t handle, TextToSpeechListener* listener);
  ~TtsPlayerThread();
  TtsPlayerThread(const TtsPlayerThread&) = delete;
  TtsPlayerThread& operator=(const TtsPlayerThread&) = delete;

  // 0, 140013 (not allowed now), 140220 (audio player), or the synthesizer's
  // code (140901 for a mode that needs local synthesis).
  int Initialize(const TtsParams& params);
  // Routine thread. Moves to state 3 for the task; false when not allowed.
  bool PreSpeak(int mode, const std::string& task_id, const char* text);
  // Routine thread. Speaks the prepared task with `params` (the task's copy
  // of the handle's parameters; is_playing is set in it and the font switch
  // may change font_name). Returns the task's code.
  int Speak(TtsParams& params);
  // Routine thread. Ends the task `task_id` whose preparation or speaking
  // failed by an exception: event 5 with `code` (unless its end was already
  // sent), state 2, and the player ready for the next task. `taken` is
  // false when no PreSpeak of the task returned true (the failure came
  // before or inside it): the task is then taken here first, whatever the
  // task before it.
  void EndFailedTask(const std::string& task_id, int code, bool taken);
  // Always 0; returns once the cancelled task's synthesis has stopped
  // (unless called from a callback), whatever the routine thread does next.
  int CancelPlay();
  int PausePlay();   // 0, or 140011
  int ResumePlay();  // 0, or 140011
  bool Release();
  // Wakes the waits for the deliveries under way (a callback's thread has
  // become blocked on a call).
  void WakeDeliveryWait() override;
  bool IsPlaying();
  bool IsPause();

  // The synthesizer's data callback; `player` is the TtsPlayerThread.
  static void DataCallBack(void* player, int event, const char* info, int info_len, const char* audio,
                           int audio_len, int code);
  void DistributeData(int event, const char* info, int info_len, const char* audio, int audio_len);
  void OpenDebugWavFile(const TtsParams& params);

  int state() const { return table_.state(); }
  int play_status() const { return play_status_.load(); }
  Synthesizer& synthesizer() { return synthesizer_; }
  // The path of the last dump file opened (empty when none).
  std::string dump_path();

 private:
  // One delivery to the application through the task's gate: ok() is false
  // once the task has ended. Marks the thread as inside a callback.
  class Delivery {
   public:
    explicit Delivery(TtsPlayerThread* player);
    ~Delivery();
    Delivery(const Delivery&) = delete;
    Delivery& operator=(const Delivery&) = delete;
    bool ok() const { return ok_; }
    const std::string& task_id() const { return task_id_; }

   private:
    TtsPlayerThread* const player_;
    bool ok_ = false;
    std::string task_id_;
  };

  // Closes the task's gate; true (with the task's id) for the call that
  // closed it, which sends the end event.
  bool Settle(std::string* task_id);
  enum WaitResult { kIdle, kCallerOnly, kBlockedOnly, kBusy };
  // Waits (at most the cancel wait, or what is left of a release's bound)
  // until no delivery of another thread is under way, not counting those of
  // `caller` (the callback whose call this thread serves) nor, when
  // `blocked` is given, those of the callbacks blocked on their calls
  // (tts_caller.h): kIdle, kCallerOnly when only the caller's (and blocked
  // ones) are left, kBlockedOnly when only blocked ones are (one of those
  // callers in `blocked`, or null if it stopped waiting meanwhile), kBusy
  // after the wait.
  int WaitDeliveries(TtsCaller* caller, std::shared_ptr<TtsCaller>* blocked);
  // For the call that settled the task: waits for the deliveries under way,
  // then sends its end `event` (with no lock held); when only the
  // deliveries of the callback whose call this thread serves, or of
  // callbacks blocked on their calls, are left, the end is handed over to
  // one of those callers instead (tts_caller.h).
  void EndTask(bool settled_here, const std::string& task_id, int event, int code);
  // A release whose bound ran out: leaves `end` to the deliveries still
  // under way on other threads (the last to return sends it); false when
  // none is left.
  bool LeaveEnd(TtsHandedEnd end);
  void CloseDumpLocked() REQUIRES(dump_mutex_);
  void SwitchFont(TtsParams& params);

  orv::Mutex speak_mutex_;
  orv::Mutex cancel_mutex_ ACQUIRED_AFTER(speak_mutex_);
  Synthesizer synthesizer_;
  std::unique_ptr<TtsAudioPlayer> audio_player_;
  TtsStateTable table_;
  const int64_t handle_;
  TextToSpeechListener* const listener_;
  std::atomic<int> mode_{0};

  // The task's gate.
  orv::Mutex gate_mutex_ ACQUIRED_AFTER(cancel_mutex_) ACQUIRED_BEFORE(TtsBlockedCallers::mutex);
  orv::CondVar gate_idle_;
  std::string task_id_ GUARDED_BY(gate_mutex_);
  std::string text_ GUARDED_BY(gate_mutex_);
  bool task_started_ GUARDED_BY(gate_mutex_) = false;  // event 0 sent
  bool task_settled_ GUARDED_BY(gate_mutex_) = true;  // its end (1, 2 or 5) settled
  int deliveries_ GUARDED_BY(gate_mutex_) = 0;  // under way
  std::shared_ptr<TtsKeptEnd> left_end_ GUARDED_BY(gate_mutex_);  // left by a release to them (LeaveEnd)

  orv::Mutex dump_mutex_ ACQUIRED_AFTER(gate_mutex_);
  bool save_wav_ GUARDED_BY(dump_mutex_) = false;
  std::FILE* dump_ GUARDED_BY(dump_mutex_) = nullptr;
  std::string dump_path_ GUARDED_BY(dump_mutex_);
  std::string dump_stamp_ GUARDED_BY(dump_mutex_);  // the second of the last name
  int dump_serial_ GUARDED_BY(dump_mutex_) = 0;

  std::atomic<bool> reserved_{false};
  std::atomic<int> delivered_{0};
  std::atomic<int> last_event_{0};
  std::atomic<bool> ready_{false};
  std::atomic<int> play_status_{0};
  std::atomic<int> data_source_{0};
  std::atomic<int64_t> start_ns_{0};
};

}  // namespace CorvTts

#endif  // ORV_TTS_TTS_PLAYER_THREAD_H_
