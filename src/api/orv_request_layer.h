// The posting code both API layers run on: the dialog side's OrvAbsLayer
// ("abs_handler_thread") and the synthesis side's OrvTtsAbsLayer
// ("tts_abs_handler_thread") each hold one OrvRequestLayer, which owns the
// layer's thread and carries its requests there and their results back.
//
// A request is posted as one message (`what` names the operation, `obj` a
// heap `std::shared_ptr<OrvApiRequestBase>`) and handled on the thread, one
// at a time, in posting order. A synchronous sender waits for the answer at
// most the synchronous time-out (then 240088; the request still runs later,
// only its result is dropped); an asynchronous one answers 0 at once and the
// result goes to the request's completion, called on the layer's thread. A
// synchronous call made on the layer's own thread would wait for itself and
// is refused with 240016, as is every call once the layer has begun to exit.
// A message that is never handled (refused post, or still queued when the
// thread ends) answers its request as refused, so no caller waits out its
// time-out and no request is left behind. A thread that could not start
// (no descriptor or thread free) leaves nothing behind; the next call tries
// again, and a call whose try fails answers 240200 (an asynchronous caller's
// completion gets it).
// The SDK's marks, waits and give-ups are mapped in docs/threads.md.
//
// Messages 0 (thread ready) and 1 (exit) are the layer's own; the others go
// to the layer's operation function.
//
// Thread-safety: the senders may be called from any thread; Handle runs on
// the layer's thread only.
#ifndef ORV_API_ORV_REQUEST_LAYER_H_
#define ORV_API_ORV_REQUEST_LAYER_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "api/orv_api_request.h"
#include "core/looper.h"
#include "core/thread_owner.h"
#include "core/thread_safety.h"

namespace orvsdk {

class OrvRequestLayer {
 public:
  static constexpr int32_t kMsgThreadInit = 0;
  static constexpr int32_t kMsgExit = 1;
  static constexpr int kSyncTimeoutMs = 20000;  // longest wait of a synchronous call

  // The texts and the few differences of one layer.
  struct Texts {
    const char* thread_name;
    const char* ready_line;      // message 0 (info)
    const char* wait_exit_line;  // before and after the exit join (info)
    const char* wait_exit_done_line;
    const char* unknown_line;    // a message no operation handles (info, with its `what`)
    // Logged (info) when a finished request has no completion to call.
    const char* no_completion_line;
    // Also log it for a request its sender waits for.
    bool no_completion_when_waited = false;
    // Verbose lines on entry to and return from a sender; null: none.
    const char* send_enter_line = nullptr;
    const char* send_done_line = nullptr;
    // "notify ..." and "notify done" (info) around the answer to a waiter.
    bool notify_lines = false;
    // The result line (info, with the code) of message `what`; null: an
    // unknown message.
    const char* (*result_line)(int32_t what) = nullptr;
  };

  // Runs the operation of message `what` on the layer's thread and answers
  // its code; called for messages with a result line and a request only.
  using Operation = std::function<int32_t(int32_t what, OrvApiRequestBase& request)>;

  OrvRequestLayer(const Texts& texts, int sync_timeout_ms);
  ~OrvRequestLayer();
  OrvRequestLayer(const OrvRequestLayer&) = delete;
  OrvRequestLayer& operator=(const OrvRequestLayer&) = delete;

  // Starts the thread with `handler` (which calls Handle) and posts message 0.
  // The handler is kept for the starts of later calls when this one fails.
  void Start(std::shared_ptr<orv::EasyHandler> handler);
  // At the layer's end: refuses every later post, posts message 1 and joins
  // the thread once it has handled what was queued before; what is left
  // behind the exit is answered as refused.
  void Exit();

  // The checks, then SendMessage. 240005 for a null request; a refused
  // request answers 240016 (an asynchronous caller's completion gets 240016
  // and the sender answers 0).
  int32_t Post(int32_t what, std::shared_ptr<OrvApiRequestBase> request);
  // Post with `midway` (ThreadOwner::Midway): its `around` runs the post and
  // its `posted` follows it, for an asynchronous caller too; a synchronous
  // caller's wait runs its `action` when no answer has come by its time. A
  // request whose synchronous caller gives up through the midway's
  // `give_up` before the request has begun is withdrawn: the caller gets
  // 240016 and the request never runs.
  int32_t Post(int32_t what, std::shared_ptr<OrvApiRequestBase> request, const orv::ThreadOwner::Midway& midway);
  // The synchronous callers waiting now ask their `give_up` again.
  void WakeWaiters();
  // Posts `message` with `request` and, unless `async`, waits for the answer.
  int32_t SendMessage(orv::EasyMessage message, std::shared_ptr<OrvApiRequestBase> request, bool async);
  // Posts and always waits, whatever the request's asynchronous flag (an
  // asynchronous request also gets its completion, called first). The
  // handler's code, 240088 after the time-out (logged as `timeout_line`) or
  // 240016 when the message was refused.
  // 240016 too when `midway`'s give_up withdraws it (see Post).
  int32_t SendAndWait(orv::EasyMessage message, std::shared_ptr<OrvApiRequestBase> request, const char* send_line,
                      const char* timeout_line, const orv::ThreadOwner::Midway* midway = nullptr);

  // True when the request may be posted: the layer is not exiting, and a
  // synchronous request does not come from the layer's thread.
  bool testIllegalReentrant(const OrvApiRequestBase& request);

  // On the layer's thread: runs the message's operation, logs its result
  // line and answers the request's caller.
  void Handle(orv::EasyMessage& message, const Operation& operation);

  bool IsExited() const { return exited_.load(); }
  int sync_timeout_ms() const { return sync_timeout_ms_; }

 private:
  int32_t Send(orv::EasyMessage message, std::shared_ptr<OrvApiRequestBase> request, bool async, bool waited,
               const char* send_line, const char* timeout_line, const orv::ThreadOwner::Midway* midway = nullptr);
  int32_t Dispatch(int32_t what, OrvApiRequestBase* request, const Operation& operation);
  void Deliver(const orv::EasyMessage& message, OrvApiRequestBase& request, int32_t result);
  // Answers request `what` that will not run (refused, or left queued at exit).
  static int32_t Refuse(int32_t what, const std::shared_ptr<OrvApiRequestBase>& request);
  static void DropMessage(orv::EasyMessage& message);
  bool Enqueue(const orv::EasyMessage& message);
  bool RefuseExited(const orv::EasyMessage& message);
  // Starts the thread when it does not run (a start that failed before) and
  // the layer is not exiting; false when it still does not run.
  bool EnsureRunning();
  // Answers a call that found no thread: 240200 to a waiting caller, and
  // to an asynchronous one's completion.
  static int32_t AnswerNotStarted(int32_t what, OrvApiRequestBase& request, bool waited);

  const Texts texts_;
  const int sync_timeout_ms_;
  std::atomic<bool> exited_{false};
  orv::Mutex start_mutex_;  // serialises the starts and the exit's flag
  std::shared_ptr<orv::EasyHandler> handler_ GUARDED_BY(start_mutex_);
  orv::ThreadOwner owner_;
};

}  // namespace orvsdk

#endif  // ORV_API_ORV_REQUEST_LAYER_H_
