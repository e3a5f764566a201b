// ThreadOwner: the one way a component runs its named looper thread.
//
// A component that needs a thread of its own ("recorder_thread",
// "asr_thread", "dialog_event_callback", ...) holds one ThreadOwner as a
// member and never touches HandlerThread or EasyLooper itself. The owner
// starts the thread with a bounded ready wait, posts the component's messages
// to the component's handler, runs a post-and-wait exchange in which every
// request carries its own sequence number and deadline, refuses a blocking
// call made from the thread itself, and ends the thread: stop, a bounded join
// (never on itself), and the drain of what is still queued through the
// component's free function.
//
// Payloads: every message posted through the owner is the owner's from the
// call on. It reaches the handler, which frees it after handling, or it is
// freed through the free function given at construction: when the post is
// refused (the thread does not run), when the message is removed, and when it
// is still queued as the thread ends. Nothing is ever left behind.
//
// Post-and-wait: PostAndWait marks the message with a fresh sequence number
// (`EasyMessage::reply_id`) and waits at most its own deadline for
// `Answer(message, code)`, called by the handler once it has run the request.
// An answer for a caller that gave up is dropped. A request removed before it
// ran (Remove, or the drain at stop) is answered at once with the caller's
// own refusal code, so no caller waits out its deadline for a thread that has
// gone. A waiter never holds the owner's locks while it waits. A handler that
// throws is logged, its waiter answered with the refusal code, and the thread
// goes on with the next message.
//
// Ending: Stop ends the thread after the message it is handling (nothing
// after it is delivered);
// StopAfterQueued first lets it handle everything queued before the call.
// From another thread both join the thread, at most `join_wait_ms`; a thread
// that has not ended by then is logged and left to end by itself: it ends as
// soon as its current message returns (nothing more is delivered) and its
// looper goes with it. It keeps its own thread object alive meanwhile and
// must touch only what its handler holds, and what the keep-alive given to
// Start answered for that message: the thread holds that from before the
// message until it has returned, so an owner that went on without the thread
// frees none of it under the message (it goes once the message returns, on
// this thread).
// Called on the thread itself (a handler ending its own thread), they only
// ask it to end; the next Start, Stop or the destructor collects it. A handler
// may also call RequestExit.
// The SDK's marks, waits and give-ups are mapped in docs/threads.md.
//
// Thread-safety: every operation may be called from any thread, the handler's
// thread included; Start, Stop and StopAfterQueued are serialised among
// themselves. The handler runs on the owner's thread only; Answer is meant
// for it but may be called anywhere.
#ifndef ORV_CORE_THREAD_OWNER_H_
#define ORV_CORE_THREAD_OWNER_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/looper.h"
#include "core/thread.h"
#include "core/thread_safety.h"

namespace orv {

class ThreadOwner {
 public:
  // Frees the payloads of a message that was not handled. May be empty when
  // the component's messages carry no payloads.
  using FreeFn = std::function<void(EasyMessage&)>;
  // Asked on the thread before each message: what the message may touch
  // that the owner's owner frees (null when that is going or there is none).
  using KeepAliveFn = std::function<std::shared_ptr<const void>()>;

  static constexpr int kStartOk = 0;
  static constexpr int kStartFailed = 1;  // the thread or its looper did not come up, or called on the thread itself
  static constexpr int kJoinWaitMs = NThread::kJoinWaitMs;  // default bound of a stop's join

  // Results of Stop and StopAfterQueued.
  enum StopResult {
    kStopped = 0,           // the thread has ended and was joined; the queue was drained
    kStopNotRunning = 1,    // there was no thread to end (what was left of an earlier one was collected)
    kStopOnOwnThread = 2,   // called on the thread itself: it ends after the current message
    kStopJoinTimedOut = 3,  // the thread did not end within the bound; it was left to end by itself
  };

  // The codes a waiting caller gets when no answer comes.
  struct WaitCodes {
    int32_t timeout;  // the deadline passed first
    int32_t refused;  // not posted (thread not running, or the caller is the thread), or removed unhandled
  };

  ThreadOwner(std::string name, FreeFn free_payload);
  // Stops the thread (a bounded join), unless called on the thread itself.
  ~ThreadOwner();
  ThreadOwner(const ThreadOwner&) = delete;
  ThreadOwner& operator=(const ThreadOwner&) = delete;

  // Starts the thread with `handler` as the receiver of every message, and
  // waits (bounded) until its looper is ready. kStartOk, or kStartFailed
  // (logged) when the thread did not come up, when it already runs, or when
  // called on the owner's thread. `keep_alive` (may be empty): see the file
  // comment.
  int Start(std::shared_ptr<EasyHandler> handler, KeepAliveFn keep_alive = nullptr);

  bool IsRunning() const;
  // True on the owner's thread, while it runs.
  bool IsOnThread() const;
  // For operations that must run on the owner's thread: true there; elsewhere
  // logs "<operation> must run on <name>" and answers false.
  bool CheckOnThread(const char* operation) const;
  const std::string& name() const;

  // Post now, after `delay_ms`, or ahead of everything queued. False when the
  // thread does not run; the payload has then been freed.
  bool Post(const EasyMessage& message);
  bool PostDelayed(int64_t delay_ms, const EasyMessage& message);
  bool PostAtFront(const EasyMessage& message);

  // Removes every queued message whose `what` equals `what` (every message
  // when negative), frees their payloads and answers their waiters with their
  // refusal codes.
  void Remove(int32_t what);

  // Posts `message` (to the front when `at_front`) and waits at most
  // `wait_ms` for its answer. Returns the handler's code, `codes.timeout`
  // when the deadline passed first, or `codes.refused` when the message was
  // not posted or was removed unhandled. Refused at once on the owner's own
  // thread (it would wait for itself). A `wait_ms` of 0 or less posts the
  // request and answers `codes.timeout` at once.
  int32_t PostAndWait(EasyMessage message, int wait_ms, WaitCodes codes, bool at_front = false);
  // What a waiting caller does on its thread. With no lock of the owner's
  // held: `around`, when set, runs the post itself: it is handed the post
  // and calls it once (a caller that must note something and post it under
  // a lock of its own, so that such posts join the queue in the order they
  // were noted); `posted` runs once the message is queued (not when the
  // post is refused); `action` runs when no answer has come `ms` after the
  // post (0 < ms < its wait), or at `action_at` when that is set (a time
  // counted from before the post: from the caller's call, say), and the
  // wait then goes on for the rest of its time. Under the owner's wait lock (so it must take no lock that an
  // answer is given under): `give_up` is asked as the wait begins and each
  // time WakeWaiters is called; true ends the wait with `codes.refused`,
  // and a later answer is dropped. Any of them may be empty.
  struct Midway {
    int ms = 0;
    std::chrono::steady_clock::time_point action_at{};
    std::function<void()> action;
    std::function<void()> posted;
    std::function<void(const std::function<void()>& post)> around;
    std::function<bool()> give_up;
  };
  // PostAndWait (to the back of the queue) with `midway`.
  int32_t PostAndWait(EasyMessage message, int wait_ms, WaitCodes codes, const Midway& midway);
  // The handler's answer to the waiter of `message`; dropped when it has no
  // waiter or the waiter gave up.
  void Answer(const EasyMessage& message, int32_t code);
  // Every waiter asks its Midway's `give_up` again.
  void WakeWaiters();

  // The thread ends after the message it is handling; nothing is joined.
  void RequestExit();
  // See the file comment.
  int Stop(int join_wait_ms = kJoinWaitMs);
  int StopAfterQueued(int join_wait_ms = kJoinWaitMs);

 private:
  struct Core;
  class Dispatcher;
  class ExitHandler;

  bool PostAt(int64_t delay_ms, bool at_front, const EasyMessage& message);
  int32_t PostAndWaitWith(EasyMessage message, int wait_ms, WaitCodes codes, bool at_front, const Midway* midway);
  int End(bool after_queued, int join_wait_ms);
  // Joins a thread that has left (bounded) and drains its queue.
  int CollectLocked(int join_wait_ms) REQUIRES(lifecycle_mutex_) EXCLUDES(post_mutex_);
  // Stops taking posts and, unless `after_queued`, delivering them; the
  // thread is asked to end (after the marker, when `after_queued`).
  void CloseLocked(bool after_queued) REQUIRES(post_mutex_);

  // What the owner shares with its thread: the name, the free function and
  // the waiters. A thread left to end by itself keeps it alive, so nothing it
  // touches is freed under it.
  const std::shared_ptr<Core> core_;

  Mutex lifecycle_mutex_;  // serialises Start, Stop and StopAfterQueued
  // What the thread runs on. Set by Start; the stops clear `accepting_` at
  // once and the rest once the thread is collected.
  mutable Mutex post_mutex_ ACQUIRED_AFTER(lifecycle_mutex_);
  std::shared_ptr<HandlerThread> thread_ GUARDED_BY(post_mutex_);
  std::shared_ptr<EasyLooper> looper_ GUARDED_BY(post_mutex_);
  std::shared_ptr<Dispatcher> dispatcher_ GUARDED_BY(post_mutex_);
  std::shared_ptr<ExitHandler> exit_handler_ GUARDED_BY(post_mutex_);
  bool accepting_ GUARDED_BY(post_mutex_) = false;  // posts are taken
  std::atomic<std::thread::id> thread_id_{};
};

}  // namespace orv

#endif  // ORV_CORE_THREAD_OWNER_H_
