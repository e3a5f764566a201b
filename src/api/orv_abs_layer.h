// The dialog side's API layer: every dialog call becomes one request message
// executed on the layer's own thread "abs_handler_thread", one at a time, in
// posting order.
//
// A synchronous caller waits for the result code (at most the synchronous
// time-out, 20000 ms, then 240088); an asynchronous caller returns 0 at once
// and gets the code through its completion callback, called on
// "abs_handler_thread". A synchronous call made on "abs_handler_thread" itself
// (for example from a completion callback) would wait for itself and is
// refused with 240016, as is every call once the layer has begun to exit.
// A call that timed out still runs later; only its result is dropped.
// The calls that move a voice dialog on (a start, a stop, a cancel, a
// release) note what they find as they are made (api/orv_dialog_ops.h) and
// join the queue in the order they noted it, whatever their threads.
// A synchronous call made from inside one of the application's callbacks
// and queued behind a release is withdrawn as that release begins: it
// answers 240016 at once and never runs (the release waits for the
// callback's thread).
// The SDK's marks, waits and give-ups are mapped in docs/threads.md.
//
// Thread: the layer's request layer (api/orv_request_layer.h, the posting
// code it shares with the synthesis side) starts "abs_handler_thread" when
// the layer is built and ends and joins it when the layer is destroyed (the
// process-wide instance: at process exit); the join waits at most the
// synchronous time-out plus the owner's join bound. The thread handles the
// MSG_API_* messages below, each carrying its request.
//
// Message payload: `obj` is a heap `std::shared_ptr<OrvApiRequestBase>` made
// by SendMessage; the handler deletes it, or the owner's free function, which
// answers the request as refused (a refused post, or a request still queued
// when the thread ends).
//
// Thread-safety: every public operation may be called from any thread.
#ifndef ORV_API_ORV_ABS_LAYER_H_
#define ORV_API_ORV_ABS_LAYER_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "api/orv_api_request.h"
#include "api/orv_request_layer.h"
#include "core/looper.h"
#include "core/thread_safety.h"

namespace orvsdk {

class OrvAbsLayer {
 public:
  // Message ids (`what`) of "abs_handler_thread".
  enum : int32_t {
    MSG_API_THREAD_INIT = 0,
    MSG_API_EXIT = 1,
    MSG_API_INIT = 2,
    MSG_API_RELEASE = 3,
    MSG_API_START_DIALOG = 4,
    MSG_API_CANCEL_DIALOG = 5,
    MSG_API_RESUME_DIALOG = 6,
    MSG_API_STOP_DIALOG = 7,
    MSG_API_SET_PARAM = 8,
    MSG_API_SET_PARAMS = 9,
    MSG_API_VPR_OP = 10,
    MSG_API_TEXT2ACTION = 11,
    MSG_API_TEXT2ACTION_CANCEL = 12,
  };

  static constexpr int kSyncTimeoutMs = OrvRequestLayer::kSyncTimeoutMs;
  static constexpr const char* kThreadName = "abs_handler_thread";

  // Receives the layer's messages on "abs_handler_thread" and runs the dialog
  // operation each request names. The operations are the seam the dialog
  // side fills in; each returns the call's result code.
  class OrvAbsLayerHandler : public orv::EasyHandler {
   public:
    explicit OrvAbsLayerHandler(OrvAbsLayer* layer) : layer_(layer) {}
    ~OrvAbsLayerHandler() override = default;
    void HandleMessage(orv::EasyMessage& message) override;

    // The dialog operations (run on "abs_handler_thread" only).
    virtual int32_t HandleInit(OrvApiRequest& request);
    virtual int32_t HandleRelease(OrvApiRequest& request);
    virtual int32_t HandleStartDialog(OrvApiRequest& request);
    virtual int32_t HandleCancelDialog(OrvApiRequest& request);
    virtual int32_t HandleResumeDialog(OrvApiRequest& request);
    virtual int32_t HandleStopDialog(OrvApiRequest& request);
    virtual int32_t HandleSetParam(OrvApiRequest& request);
    virtual int32_t HandleSetParams(OrvApiRequest& request);
    virtual int32_t HandleTextDialog(OrvApiRequest& request);
    virtual int32_t HandleTextDialogCancel(OrvApiRequest& request);
    // Called once the layer's thread has ended at exit: the dialog side
    // forgets that it is initialised (it is not released here).
    virtual void HandleLayerExit();

   protected:
    OrvAbsLayer* layer() const { return layer_; }

   private:
    // Runs the operation of `what` (a request message).
    int32_t Run(int32_t what, OrvApiRequest& request);
    int32_t Dispatch(int32_t what, OrvApiRequest& request);

    OrvAbsLayer* const layer_;  // the layer outlives its handler's messages
  };

  struct Options {
    int sync_timeout_ms = kSyncTimeoutMs;
    // Makes the handler; empty: the standard OrvAbsLayerHandler.
    std::function<std::shared_ptr<OrvAbsLayerHandler>(OrvAbsLayer*)> make_handler;
  };

  // The process-wide layer, built on first use and destroyed at process exit.
  static OrvAbsLayer* GetInstance();

  OrvAbsLayer();
  explicit OrvAbsLayer(Options options);
  ~OrvAbsLayer();
  OrvAbsLayer(const OrvAbsLayer&) = delete;
  OrvAbsLayer& operator=(const OrvAbsLayer&) = delete;

  // The senders. Each takes over the request and answers the operation's code
  // (synchronous), 0 (asynchronous, accepted), 240005 (no request), 240016
  // (refused; an asynchronous caller's completion gets 240016 and the sender
  // answers 0) or 240088 (no answer in time).
  int32_t Initialize(std::shared_ptr<OrvApiRequest> request);
  int32_t Release(std::shared_ptr<OrvApiRequest> request);
  int32_t StartDialog(std::shared_ptr<OrvApiRequest> request);
  int32_t SetParam(std::shared_ptr<OrvApiRequest> request);
  int32_t SetParams(std::shared_ptr<OrvApiRequest> request);
  int32_t CancelDialog(std::shared_ptr<OrvApiRequest> request);
  int32_t ResumeDialog(std::shared_ptr<OrvApiRequest> request);
  int32_t StartTextDialog(std::shared_ptr<OrvApiRequest> request);
  int32_t StopDialog(std::shared_ptr<OrvApiRequest> request);

  // The common path of the senders, after the checks: posts `message` (its
  // `obj` is set here) and, unless `async`, waits for the answer.
  int32_t SendMessage(orv::EasyMessage message, std::shared_ptr<OrvApiRequest> request, bool async);

  // True when the request may be posted: the layer is not exiting, and a
  // synchronous request does not come from "abs_handler_thread".
  bool testIllegalReentrant(const OrvApiRequest& request);

  bool IsExited() const { return requests_.IsExited(); }
  int sync_timeout_ms() const { return requests_.sync_timeout_ms(); }

  // The uuid of the last dialog that started successfully (empty at first).
  std::string GetLastDialogUuid() const;
  void SetLastDialogUuid(const std::string& uuid);

  // Test seam: called with a call's `what` where it is on its way: on the
  // caller's thread of a cancel or a release once it has called off what
  // runs and what is queued (kCalledOff, before it takes its turn); on the
  // caller's thread of a start, a stop, a cancel or a release as it takes
  // its turn to be noted and queued (TakeTurn), when it finds another call
  // taking its turn (kWaitsForTurn, before it waits) and once it is noted
  // (kNoted, its turn held); on the caller's thread once any call is queued
  // (kQueued, its turn given back); on "abs_handler_thread" as a call begins
  // (kBegins). Null: none.
  enum class SeamPoint { kCalledOff, kWaitsForTurn, kNoted, kQueued, kBegins };
  using Seam = void (*)(int32_t what, SeamPoint point);
  static void SetSeam(Seam seam);

 private:
  // Checks, then SendMessage; `what` names the operation.
  int32_t Post(int32_t what, std::shared_ptr<OrvApiRequest> request,
               const orv::ThreadOwner::Midway* midway = nullptr);
  // The midway of a call that notes what it finds (`note`) and is queued in
  // its turn (TakeTurn).
  orv::ThreadOwner::Midway InTurn(int32_t what, std::function<void()> note);
  // Runs `note` and `post` under turn_mutex_: a call noted before another is
  // queued before it.
  void TakeTurn(int32_t what, const std::function<void()>& note, const std::function<void()>& post)
      EXCLUDES(turn_mutex_);

  // Held only while a start, a stop, a cancel or a release notes what it
  // finds and is posted: the notes take the dialog side's counting locks
  // and the post the thread owner's post lock under it; nothing waits under
  // it (a caller's wait for its answer, and a withdrawal, come after).
  orv::Mutex turn_mutex_;
  std::shared_ptr<OrvAbsLayerHandler> handler_;
  // Releases running on "abs_handler_thread" now (their handler's span).
  std::atomic<int> releases_running_{0};
  mutable orv::Mutex uuid_mutex_;
  std::string last_dialog_uuid_ GUARDED_BY(uuid_mutex_);
  OrvRequestLayer requests_;  // "abs_handler_thread"; declared last, so it ends first
};

}  // namespace orvsdk

#endif  // ORV_API_ORV_ABS_LAYER_H_
