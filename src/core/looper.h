// The message loop every long-lived component runs on.
//
// A component commands another by posting an `EasyMessage` to the other's
// `EasyLooper` together with the `EasyHandler` that should receive it: now,
// after a delay, or ahead of everything queued. The looper's thread sits in
// `PollOnce`, sleeping on an eventfd (through epoll) until a message is due,
// and hands each due message to its handler on that thread. A caller that
// needs an answer posts and waits on a condition of its own.
//
// Message payloads: `obj` and `data` are never looked at by the loop. The
// sender allocates what they point to; the receiving handler frees it after
// handling; a remover frees it in its `RemoveMessages` callback. Messages still
// queued when a looper is destroyed are dropped without a callback, so an
// owner that stops a thread drains its handler's messages with
// `RemoveMessages(handler, -1, free_callback)` after joining it.
//
// Thread-safety: the senders, `RemoveMessages` and `Wake` may be called from
// any thread. `PollOnce` runs only on the looper's own thread. Handlers run
// without the looper's lock held, so a handler may post to any looper,
// including its own.
#ifndef ORV_CORE_LOOPER_H_
#define ORV_CORE_LOOPER_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <deque>
#include <memory>
#include <string>

#include "core/thread_safety.h"

namespace orv {

// One message. Copied (payload pointers, not what they point to) into the
// queue when posted and handed to the handler when delivered.
struct EasyMessage {
  int32_t what = 0;    // the handler switches on it; RemoveMessages matches it
  int32_t param1 = 0;
  int32_t param2 = 0;
  int32_t param3 = 0;
  void* obj = nullptr;   // first payload, allocated by the sender, freed by the receiver
  void* data = nullptr;  // second payload, same ownership
  int32_t size = 0;      // as a rule the byte count of `obj`
  std::string text;      // copied with the message
  uint64_t reply_id = 0;  // set by ThreadOwner::PostAndWait: a caller waits for this message's answer
};

// The receiver of a looper's messages. Held through shared pointers: a queued
// message keeps its handler alive until it is delivered or removed.
class EasyHandler {
 public:
  virtual ~EasyHandler() = default;
  // Runs on the looper's thread. Owns the message's payloads.
  virtual void HandleMessage(EasyMessage& message) = 0;
};

class EasyLooper {
 public:
  // Results of PollOnce.
  static constexpr int kPollWake = -1;      // woken, timed out or interrupted
  static constexpr int kPollCallback = -2;  // at least one message was delivered
  static constexpr int kPollTimeout = -3;   // (not produced; a handler thread treats it as a pass)
  static constexpr int kPollError = -4;     // the wait itself failed

  // Prefer Prepare on the thread that will run the loop.
  explicit EasyLooper(bool allow_non_callbacks);
  ~EasyLooper();
  EasyLooper(const EasyLooper&) = delete;
  EasyLooper& operator=(const EasyLooper&) = delete;

  // The calling thread's looper, created on first use; none when its wake or
  // epoll descriptor cannot be created (the next call tries again). A
  // thread's looper keeps the allow_non_callbacks it was created with; asking
  // for the other value is a programming error that stops the process.
  static std::shared_ptr<EasyLooper> Prepare(bool allow_non_callbacks);
  // The calling thread's slot (empty until Prepare or SetForThread). The slot
  // holds a reference that is dropped when the thread ends.
  static std::shared_ptr<EasyLooper> GetForThread();
  static void SetForThread(const std::shared_ptr<EasyLooper>& looper);

  bool GetAllowNonCallbacks() const { return allow_non_callbacks_; }

  // Posts due now, behind every queued message due no later.
  void SendMessage(const std::shared_ptr<EasyHandler>& handler, const EasyMessage& message);
  // Posts due `delay_ms` from now (a negative delay counts as 0).
  void SendMessageDelayed(int64_t delay_ms, const std::shared_ptr<EasyHandler>& handler,
                          const EasyMessage& message);
  // Posts ahead of every queued message.
  void SendMessageAtFront(const std::shared_ptr<EasyHandler>& handler, const EasyMessage& message);
  // The common insertion: due at `due_ns` on the GetUptimeNs clock; messages
  // with equal due times keep their posting order.
  void SendMessageAtTime(int64_t due_ns, const std::shared_ptr<EasyHandler>& handler, const EasyMessage& message,
                         bool at_front);

  // Removes every queued message of `handler` whose `what` equals `what`
  // (every message of the handler when `what` is negative) and calls
  // `callback` (may be empty) once on each, with the looper's lock held: the
  // callback frees the payloads and must not post to or remove from this
  // looper.
  void RemoveMessages(const std::shared_ptr<EasyHandler>& handler, int32_t what,
                      const std::function<void(EasyMessage&)>& callback);

  // Waits at most `timeout_ms` (-1: no limit, 0: do not wait) for a wake-up or
  // the next due message, then delivers every due message. The optional
  // outputs are set to 0. Returns kPollCallback, kPollError or kPollWake.
  int PollOnce(int timeout_ms, int* out_fd = nullptr, int* out_events = nullptr, int* out_data = nullptr);

  // Makes a waiting PollOnce return.
  void Wake();

  // Number of wake-up writes so far (the wake protocol writes only when a new
  // message became the head while the loop was not delivering).
  uint64_t WakeCount() const { return wake_count_.load(std::memory_order_relaxed); }

 private:
  struct Envelope {
    int64_t due_ns;
    std::shared_ptr<EasyHandler> handler;
    EasyMessage message;
  };

  int PollInner(int timeout_ms) REQUIRES(loop_thread_);
  void Awoken();
  void RebuildEpollLocked();

  const bool allow_non_callbacks_;
  int wake_fd_ = -1;
  Mutex mutex_;
  // Ascending due time (front posts excepted, they lead).
  std::deque<Envelope> queue_ GUARDED_BY(mutex_);
  bool sending_ GUARDED_BY(mutex_) = false;  // true while a handler runs on the loop thread
  int epoll_fd_ = -1;  // set by the constructor
  // The thread that polls (PollOnce runs there only).
  ThreadRole loop_thread_;
  // Head's due time at the end of the last poll.
  int64_t next_due_ns_ GUARDED_BY(loop_thread_);
  std::atomic<uint64_t> wake_count_{0};
};

}  // namespace orv

#endif  // ORV_CORE_LOOPER_H_
