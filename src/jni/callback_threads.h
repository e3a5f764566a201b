// The Java binding's callback side: the engine's callbacks become messages
// in four lock-free queues, and four threads attached to the Java VM take
// them in order and call the NativeOrv object.
//
//   queue         capacity  producers                                  thread
//   event_queue   1024      OnEventCallback                            "event_callback_thread"
//   audio_queue   1024      OnNeedAudioData, OnAudioStateChanged,      "audio_callback_thread"
//                           OnRmsChanged
//   tts_queue     1024      OnTtsEvent, ttsUserDataCallback,           "tts_callback_thread"
//                           OnTtsVolume
//   vpr_queue     512       OnVprEvent                                 "vpr_callback_thread"
//
// Producers run on any engine thread, never take a lock and never wait for
// Java, except OnNeedAudioData and OnAudioStateChanged: each request has an
// exchange of its own and waits for Java's answer at most the need-audio
// wait (1000 ms; below the audio source's own 3 s, which callback_threads.cc
// checks), then answers 0 (need audio: with a zeroed buffer). A full queue
// refuses a message: it is freed, a warning is logged (at most one a second
// per queue, with the count), and a refused need-audio request answers 0 at
// once.
// The SDK's marks, waits and give-ups are mapped in docs/threads.md.
//
// Calls from the audio callbacks: while a Java callback on
// "audio_callback_thread" (onNeedAudio, onAudioState, the level) is inside a
// native method (JavaAudioCallIn: a stop when its source runs out, a
// release, a start), that thread cannot answer anything, and the call may
// itself wait for what it would answer: no request waits for it then. A
// need-audio request answers 0 at once (zeroed; a late answer writes
// nothing), and an audio-state change is queued without waiting, to reach
// Java once the callback has returned. A release made there delivers the
// audio states queued by then (the pause, the close) on that thread, inside
// the release, before it returns; nothing is delivered after it. A cancel or
// a release (the calls that call off what runs) leaves one request waiting:
// the one the callback making it answers. The SDK counts such a call before
// anything else and waits for that request no more (the audio source's
// call-off), so the engine thread that made it goes on only once the
// callback has returned (or at the need-audio wait), never before the SDK
// has seen the call: the start whose onAudioState(0) cancels or releases
// answers 240013 in every vad mode.
//
// Threads: each JavaCallbackThread attaches itself as a daemon (a program that
// ends without release still exits), calls Java only through the cached
// method ids and the object it was started with (a global reference of its
// own side, kept alive by the thread until it ends), deletes every local
// reference it makes, logs and clears every Java exception, and detaches
// before it ends. It ends on the exit message, or after its current message
// once asked to end (so the exit also reaches it through a full queue); then
// it frees what is left in its queue. A thread that does not end within the
// release wait (5000 ms), stuck in the application's callback, is left to
// end by itself after the call it is in: it takes nothing more from its
// queue, touches only what it holds, and leaves the queue to whoever
// consumes it next. That release takes what the thread was handed by then
// out of the queue (what a release delivers: the synthesis events, the
// dialog events, the audio states but an open) and gives it to the thread,
// which delivers it itself once its callback has returned, in order, one at
// a time, on its own thread, through its own object (its init's), and then
// ends: the event 2 of the text the release ends comes then, after the
// release has returned, and is the last call of that init on that thread.
// Nothing is delivered beside the stuck callback, and nothing else of that
// init reaches Java after the release. The thread takes each message from
// the queue under the mutex under which the release marks it left, so each
// goes to exactly one of them: one the thread took before is its own (it
// began that callback), and it takes none after. A thread the release finds
// between two callbacks at its bound begins none after it: what it was
// handed is delivered by the release, on its own Java thread, before it
// returns. So is given up on, at once, a thread whose callback is inside an
// init or a release of either side, or waits for one's lifecycle lock
// (WaitingForLifecycle), while a release waits for it: that call may wait
// for the release (the other side's release waiting for a thread of its own
// whose callback waits for this side's lock, or for a thread stuck in the
// application's callback). Such a release gives the thread what it was
// handed the same way; it delivers it once its init or release has let go
// of its lock, inside that call (as a release made on that thread itself
// delivers its own), or else once its callback returns.
//
// A dialog release marks itself from its call on (JavaDialogRelease): no
// need-audio or audio-state request waits for the audio thread meanwhile
// (a need-audio request answers 0, a state change is queued, to reach Java
// after the callback under way), so the audio states the release makes
// (the pause, the close) cost nothing beside its own wait for a stuck audio
// thread; an audio open (state 0) no longer reaches Java once the
// application has called the release.
//
// A release made inside a callback takes what its thread was handed before
// it out of the queue (TakeQueuedForRelease, under the lifecycle lock,
// before an init's threads can share that queue) and delivers it on that
// thread before it returns (DeliverQueuedForRelease): the audio states (the
// pause, the close), the dialog events, or the synthesis events (the event
// 2 of the text the release ends), as a cancel lets them come.
//
// Thread-safety: producers from any thread; Start, AskExit and WaitEnd from
// the binding's native methods, serialised per side by the caller, and
// DeliverTaken on that caller's thread; TakeQueuedForRelease and
// DeliverQueuedForRelease on the thread itself.
#ifndef ORV_JNI_CALLBACK_THREADS_H_
#define ORV_JNI_CALLBACK_THREADS_H_

#include <jni.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/thread.h"
#include "core/thread_safety.h"
#include "jni/java_cache.h"
#include "jni/jni_message.h"
#include "jni/ring_queue.h"

namespace orvjni {

enum class CallbackKind { kEvent, kAudio, kVpr, kTts };

// The queue of a kind (built on first use, kept for the process).
RingQueue& QueueFor(CallbackKind kind);
// Queues `message`; false when the queue is full (the message is freed, the
// drop counted and warned about).
bool PushMessage(CallbackKind kind, JniMessage* message);
// Frees every message queued for `kind`, undelivered.
void DrainQueue(CallbackKind kind);

// The engine-side callbacks handed to the C-level API.
void OnEventCallback(void* user_data, int32_t event, int64_t dialog_event, const char* kws_result,
                     const char* asr_result, bool finish, int32_t code);
int32_t OnNeedAudioData(void* user_data, char* buffer, int32_t length);
void OnAudioStateChanged(void* user_data, int32_t state);
void OnRmsChanged(void* user_data, float* level, int32_t unused);
void OnVprEvent(void* user_data, int32_t event);
void OnTtsEvent(void* user_data, int event, const char* task_id, int code);
void ttsUserDataCallback(void* user_data, const char* info, int info_len, const char* audio, int audio_len,
                         const char* task_id);
void OnTtsVolume(void* user_data, int volume, int reserved);

// How long a need-audio or audio-state request waits for Java, and how long
// a release waits for each callback thread. Tests shorten them.
inline constexpr int kNeedAudioWaitMs = 1000;
inline constexpr int kReleaseWaitMs = 5000;
void SetNeedAudioWaitMs(int wait_ms);
int NeedAudioWaitMs();
void SetReleaseWaitMs(int wait_ms);
int ReleaseWaitMs();

// Marks, for its lifetime, a native method called on "audio_callback_thread"
// (from inside a Java audio callback): see the file comment. Does nothing on
// other threads. `calls_off`: a cancel or a release, which leaves the request
// its callback answers waiting.
class JavaAudioCallIn {
 public:
  explicit JavaAudioCallIn(bool calls_off = false);
  ~JavaAudioCallIn();
  JavaAudioCallIn(const JavaAudioCallIn&) = delete;
  JavaAudioCallIn& operator=(const JavaAudioCallIn&) = delete;

 private:
  const bool active_;
  // The request this call left waiting (a cancel or a release), given back
  // to its waiter's ordinary rule once the call has returned.
  AudioExchange* kept_ = nullptr;
};

// Marks, for its lifetime, a dialog release of the binding, from its call
// on (before it waits for the lifecycle lock) until it lets that lock go
// (what it then delivers may start a new init's dialog): no need-audio or
// audio-state request waits for Java meanwhile (need audio answers 0, a
// state change is queued, to reach Java after the callback under way), and
// an audio open (state 0) no longer reaches Java. So the release's wait for the audio
// thread (at most the release wait) holds every wait for that thread's
// answers; a request its own callback answers (kept) waits as ever.
class JavaDialogRelease {
 public:
  JavaDialogRelease();
  ~JavaDialogRelease();
  JavaDialogRelease(const JavaDialogRelease&) = delete;
  JavaDialogRelease& operator=(const JavaDialogRelease&) = delete;
};

class JavaCallbackThread : public orv::NThread {
 public:
  // Starts the thread of `kind` calling `object`; null when it could not be
  // created (logged).
  static std::shared_ptr<JavaCallbackThread> Start(CallbackKind kind, std::shared_ptr<JavaObject> object);

  JavaCallbackThread(CallbackKind kind, std::shared_ptr<JavaObject> object);
  ~JavaCallbackThread() override;

  // Marks, for its lifetime, the callback thread it is made on (nothing on
  // other threads) as inside an init or a release made from one of its
  // callbacks, or waiting for a lifecycle lock there: WaitEnd gives up on it
  // at once meanwhile. Scopes nest.
  class WaitingForLifecycle {
   public:
    WaitingForLifecycle();
    ~WaitingForLifecycle();
    WaitingForLifecycle(const WaitingForLifecycle&) = delete;
    WaitingForLifecycle& operator=(const WaitingForLifecycle&) = delete;

   private:
    JavaCallbackThread* const thread_;
  };

  // Messages a release took from the queue of a thread it left, in order.
  using Taken = std::vector<std::unique_ptr<JniMessage>>;

  // The thread ends at its exit message or after its current message.
  // Asked on the thread itself (a release from inside its own callback), it
  // ends as soon as that callback returns and leaves its queue alone.
  void AskExit();
  // Waits at most `wait_ms` for the thread to end; false when it is left
  // running (it then ends after its current message, taking nothing more
  // and freeing nothing of its queue). What the thread was handed by then
  // is taken out of the queue (as TakeQueuedForRelease does; the caller
  // holds its side's lock, so no init's thread shares the queue yet) and,
  // for a thread inside a callback (at the bound, or at once while that
  // callback is inside an init or a release of either side,
  // WaitingForLifecycle), given to the thread, which delivers it after the
  // init or release it is in (DeliverQueuedForReleaseHere), or else after
  // its callback, then ends; for a thread between two callbacks at the
  // bound, put into `taken`, for the caller to deliver with DeliverTaken
  // before its release returns (outside its lifecycle lock: Java may call
  // an init from inside these callbacks). On the thread itself: false at
  // once (see AskExit).
  bool WaitEnd(int wait_ms, Taken* taken);
  // Delivers, in order, what WaitEnd took for the caller of a release, on
  // that caller's Java thread (`env` its own; null: none, they go) to
  // `object` (the side's); the thread left begins no callback any more.
  static void DeliverTaken(JNIEnv* env, jobject object, CallbackKind kind, Taken* taken);
  // True on this callback thread.
  bool IsCurrent() const;
  // On the thread itself (a release from inside one of its callbacks), under
  // the lifecycle lock: takes what is queued for it now out of the queue,
  // to deliver with DeliverQueuedForRelease; the rest goes undelivered (a
  // need-audio request gets 0, a level goes). The audio thread keeps the
  // audio states, the event, voiceprint and synthesis threads their events
  // (synthesis audio and volumes go). Does nothing elsewhere.
  void TakeQueuedForRelease();
  // On the thread itself, outside the lifecycle lock (Java may call an init
  // from inside these callbacks): delivers, in order, what TakeQueuedForRelease
  // took, and what a release that gave up on the thread while it was inside
  // a callback handed it (see WaitEnd).
  void DeliverQueuedForRelease();
  // DeliverQueuedForRelease on the callback thread this code runs on, if any:
  // made by an init or a release once it has let go of its lifecycle lock.
  static void DeliverQueuedForReleaseHere();

  CallbackKind kind() const { return kind_; }

 protected:
  int ReadyToRun() override;
  bool ThreadLoop() override;

 private:
  // The next message, taken under wait_mutex_ (it begins a callback then,
  // in_callback_, and the one before ends), once what a release handed the
  // thread is delivered; null once a release left the thread, which then
  // takes nothing more from the queue.
  std::unique_ptr<JniMessage> Next();
  void Handle(JniMessage& message);
  // Delivers, in order, what was handed to the thread (`how` for the log).
  void DeliverHandedOver(const char* how);
  // Takes everything queued for this kind now out of the queue: what the
  // thread delivers at a release (audio states, events) into `out`; an exit
  // message asks the thread to end; the rest goes.
  void TakeDeliverable(std::vector<std::unique_ptr<JniMessage>>* out);
  // Leftovers, the object dropped, the thread detached.
  void Finish();
  // Tells WaitEnd that the thread touches nothing more.
  void MarkEnded();

  const CallbackKind kind_;
  std::shared_ptr<JavaObject> object_;  // used and dropped on the thread only once it runs
  JNIEnv* env_ = nullptr;               // the thread's own, set by ReadyToRun
  std::atomic<bool> exit_asked_{false};
  // Left by a release: set on the thread itself (AskExit), or by WaitEnd
  // under wait_mutex_, under which the thread looks at it as it takes each
  // message.
  std::atomic<bool> left_running_{false};
  orv::Mutex wait_mutex_;
  // What the thread delivers next (TakeQueuedForRelease, or a release that
  // gave up on it while it was inside a callback).
  std::vector<std::unique_ptr<JniMessage>> handed_over_ GUARDED_BY(wait_mutex_);
  orv::CondVar wait_cv_;  // WaitEnd's: the thread ended, or entered an init or a release
  bool ended_ GUARDED_BY(wait_mutex_) = false;
  // WaitingForLifecycle scopes open on the thread now (they nest).
  int in_lifecycle_ GUARDED_BY(wait_mutex_) = 0;
  // From taking a message until the thread looks for the next one, under
  // wait_mutex_, where it sees a release's mark before it may sleep: a
  // release that leaves the thread otherwise wakes it from its wait for the
  // next one.
  bool in_callback_ GUARDED_BY(wait_mutex_) = false;
};

}  // namespace orvjni

#endif  // ORV_JNI_CALLBACK_THREADS_H_
