#include "api/orv_abs_layer.h"

#include <atomic>
#include <exception>
#include <functional>
#include <utility>

#include "api/orv_dialog_ops.h"
#include "core/log.h"
#include "core/thread_safety.h"
#include "tts/tts_caller.h"

namespace orvsdk {

namespace {

constexpr const char* kTag = "OrvAbsLayer";

// The result line of each request message, indexed by `what`.
const char* ResultFormat(int32_t what) {
  switch (what) {
    case OrvAbsLayer::MSG_API_INIT: return "api init ret %d";
    case OrvAbsLayer::MSG_API_RELEASE: return "api release ret %d";
    case OrvAbsLayer::MSG_API_START_DIALOG: return "api start ret %d";
    case OrvAbsLayer::MSG_API_CANCEL_DIALOG: return "api cancel ret %d";
    case OrvAbsLayer::MSG_API_RESUME_DIALOG: return "api resume ret %d";
    case OrvAbsLayer::MSG_API_STOP_DIALOG: return "api stop ret %d";
    case OrvAbsLayer::MSG_API_SET_PARAM: return "api set param ret %d";
    case OrvAbsLayer::MSG_API_SET_PARAMS: return "api set params ret %d";
    case OrvAbsLayer::MSG_API_VPR_OP: return "api vpr op ret %d";
    case OrvAbsLayer::MSG_API_TEXT2ACTION: return "api text2action ret %d";
    case OrvAbsLayer::MSG_API_TEXT2ACTION_CANCEL: return "api text2action cancel ret %d";
    default: return nullptr;
  }
}

std::atomic<OrvAbsLayer::Seam> g_seam{nullptr};

void AtSeam(int32_t what, OrvAbsLayer::SeamPoint point) {
  if (OrvAbsLayer::Seam seam = g_seam.load()) seam(what, point);
}

OrvRequestLayer::Texts LayerTexts() {
  OrvRequestLayer::Texts texts;
  texts.thread_name = OrvAbsLayer::kThreadName;
  texts.ready_line = "abs layer init";
  texts.wait_exit_line = "wait abs thread exit";
  texts.wait_exit_done_line = "wait abs thread exit done";
  texts.unknown_line = "cannot process msg%d";
  texts.no_completion_line = "sync call or api async callback is nullptr skip";
  texts.result_line = &ResultFormat;
  return texts;
}

}  // namespace

// ---------------------------------------------------------------------------
// The layer

OrvAbsLayer* OrvAbsLayer::GetInstance() {
  static OrvAbsLayer instance;
  return &instance;
}

OrvAbsLayer::OrvAbsLayer() : OrvAbsLayer(Options()) {}

OrvAbsLayer::OrvAbsLayer(Options options) : requests_(LayerTexts(), options.sync_timeout_ms) {
  handler_ = options.make_handler ? options.make_handler(this) : std::make_shared<OrvAbsLayerHandler>(this);
  requests_.Start(handler_);
}

OrvAbsLayer::~OrvAbsLayer() {
  requests_.Exit();
  handler_->HandleLayerExit();
  handler_.reset();
}

orv::ThreadOwner::Midway OrvAbsLayer::InTurn(int32_t what, std::function<void()> note) {
  orv::ThreadOwner::Midway midway;
  midway.around = [this, what, note = std::move(note)](const std::function<void()>& post) {
    TakeTurn(what, note, post);
  };
  return midway;
}

void OrvAbsLayer::TakeTurn(int32_t what, const std::function<void()>& note, const std::function<void()>& post) {
  // Only for the seam: a call that finds another taking its turn says so
  // before it waits for it below.
  if (turn_mutex_.try_lock()) {
    turn_mutex_.unlock();
  } else {
    AtSeam(what, SeamPoint::kWaitsForTurn);
  }
  // What a call finds as it is made and its place in the queue go
  // together: a stop noted before a start (from another thread, say the
  // start from the finishing event's callback of the dialog it stops) runs
  // before it, and a start noted after a cancel is not called off by it.
  orv::MutexLock turn(turn_mutex_);
  note();
  AtSeam(what, SeamPoint::kNoted);
  post();
}

int32_t OrvAbsLayer::Initialize(std::shared_ptr<OrvApiRequest> request) {
  return Post(MSG_API_INIT, std::move(request));
}
int32_t OrvAbsLayer::Release(std::shared_ptr<OrvApiRequest> request) {
  // Neither a voice dialog's start or stop on the layer's thread nor one
  // queued before it holds it up; counted again as it is queued.
  OrvDialogOps::Instance().CancelInProgress();
  AtSeam(MSG_API_RELEASE, SeamPoint::kCalledOff);
  const orv::ThreadOwner::Midway midway = InTurn(MSG_API_RELEASE, [] { OrvDialogOps::Instance().CallOff(); });
  return Post(MSG_API_RELEASE, std::move(request), &midway);
}
int32_t OrvAbsLayer::StartDialog(std::shared_ptr<OrvApiRequest> request) {
  if (!request) return Post(MSG_API_START_DIALOG, std::move(request));
  const orv::ThreadOwner::Midway midway =
      InTurn(MSG_API_START_DIALOG, [start = request] { OrvDialogOps::Instance().NoteStart(*start); });
  return Post(MSG_API_START_DIALOG, std::move(request), &midway);
}
int32_t OrvAbsLayer::SetParam(std::shared_ptr<OrvApiRequest> request) {
  return Post(MSG_API_SET_PARAM, std::move(request));
}
int32_t OrvAbsLayer::SetParams(std::shared_ptr<OrvApiRequest> request) {
  return Post(MSG_API_SET_PARAMS, std::move(request));
}
int32_t OrvAbsLayer::CancelDialog(std::shared_ptr<OrvApiRequest> request) {
  // Neither a voice dialog's start or stop on the layer's thread nor one
  // queued before it holds it up; counted again as it is queued.
  OrvDialogOps::Instance().CancelInProgress();
  AtSeam(MSG_API_CANCEL_DIALOG, SeamPoint::kCalledOff);
  const orv::ThreadOwner::Midway midway = InTurn(MSG_API_CANCEL_DIALOG, [] { OrvDialogOps::Instance().CallOff(); });
  return Post(MSG_API_CANCEL_DIALOG, std::move(request), &midway);
}
int32_t OrvAbsLayer::ResumeDialog(std::shared_ptr<OrvApiRequest> request) {
  return Post(MSG_API_RESUME_DIALOG, std::move(request));
}
int32_t OrvAbsLayer::StartTextDialog(std::shared_ptr<OrvApiRequest> request) {
  return Post(MSG_API_TEXT2ACTION, std::move(request));
}
int32_t OrvAbsLayer::StopDialog(std::shared_ptr<OrvApiRequest> request) {
  if (!request) return Post(MSG_API_STOP_DIALOG, std::move(request));
  // From inside the event callback while the dialog is already stopping:
  // nothing to add, and queued it would wait behind the stop that waits
  // for this thread to deliver the dialog's end.
  if (OrvDialogOps::Instance().StopsAlreadyOnEventThread(*request)) return kOrvApiOk;
  // Queued at once, in the order of the calls: it stops the dialog that is
  // current or starting now, and the calls made after it run after it. Its
  // wait ends with its stop wait from here on: a synchronous caller whose
  // stop still waits behind a voice dialog's start by then has that start
  // cancelled (the stop then cancels its dialog and answers 240084).
  // Counted from the call, not from the turn it may wait for.
  const int wait_ms = OrvDialogOps::Instance().StopWaitMs();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  orv::ThreadOwner::Midway midway = InTurn(
      MSG_API_STOP_DIALOG, [stop = request, deadline] { OrvDialogOps::Instance().NoteStop(*stop, deadline); });
  if (!request->async && wait_ms > 0) {
    midway.action_at = deadline;
    std::weak_ptr<OrvApiRequest> weak = request;
    midway.action = [weak] {
      if (std::shared_ptr<OrvApiRequest> stop = weak.lock()) OrvDialogOps::Instance().StopWaitEnded(*stop);
    };
  }
  return Post(MSG_API_STOP_DIALOG, std::move(request), &midway);
}

void OrvAbsLayer::SetSeam(Seam seam) { g_seam.store(seam); }

bool OrvAbsLayer::testIllegalReentrant(const OrvApiRequest& request) {
  return requests_.testIllegalReentrant(request);
}

int32_t OrvAbsLayer::Post(int32_t what, std::shared_ptr<OrvApiRequest> request,
                          const orv::ThreadOwner::Midway* midway) {
  // A synchronous call from inside the event callback holds the event
  // thread until it has begun here: a stop waiting here meanwhile for the
  // dialog's end, which that thread delivers, stops waiting.
  OrvDialogOps& ops = OrvDialogOps::Instance();
  std::shared_ptr<OrvApiRequest> counted = request && ops.NoteEventThreadCall(what, *request) ? request : nullptr;
  orv::ThreadOwner::Midway steps = midway != nullptr ? *midway : orv::ThreadOwner::Midway();
  const bool async = request && request->async;
  bool met_release = false;
  if (request && !async && InApplicationCallback()) {
    // Made from inside one of the application's callbacks: a release that
    // runs before it would wait for the very thread this call holds (the
    // callback's), so the call is withdrawn as soon as a release begins
    // ahead of it, and answers 240016 at once.
    steps.give_up = [this, &met_release] {
      met_release = releases_running_.load() > 0;
      return met_release;
    };
  }
  steps.posted = [what, then = std::move(steps.posted)] {
    if (then) then();
    AtSeam(what, SeamPoint::kQueued);
  };
  int32_t rc;
  if (request && !async) {
    // Made inside a synthesis callback: the synthesis calls served
    // meanwhile do not wait for that callback (tts/tts_caller.h).
    const CorvTts::TtsBlockedCall blocked;
    rc = requests_.Post(what, std::move(request), steps);
  } else {
    rc = requests_.Post(what, std::move(request), steps);
  }
  if (rc == orv::kOrvErrCallRefused && met_release) {
    LogW(kTag, "sync call %d from a callback refused: a release runs, which waits for the callback's thread", what);
  }
  if (counted) ops.EventThreadCallBegun(*counted);
  return rc;
}

int32_t OrvAbsLayer::SendMessage(orv::EasyMessage message, std::shared_ptr<OrvApiRequest> request, bool async) {
  return requests_.SendMessage(std::move(message), std::move(request), async);
}

std::string OrvAbsLayer::GetLastDialogUuid() const {
  orv::MutexLock lock(uuid_mutex_);
  return last_dialog_uuid_;
}

void OrvAbsLayer::SetLastDialogUuid(const std::string& uuid) {
  orv::MutexLock lock(uuid_mutex_);
  last_dialog_uuid_ = uuid;
}

// ---------------------------------------------------------------------------
// The handler

void OrvAbsLayer::OrvAbsLayerHandler::HandleMessage(orv::EasyMessage& message) {
  layer_->requests_.Handle(message, [this](int32_t what, OrvApiRequestBase& request) {
    return Run(what, static_cast<OrvApiRequest&>(request));  // the dialog senders post dialog requests only
  });
}

int32_t OrvAbsLayer::OrvAbsLayerHandler::Run(int32_t what, OrvApiRequest& request) {
  // While a release runs, the synchronous calls made from inside the
  // application's callbacks and queued behind it are withdrawn (Post): the
  // release waits for their threads.
  const bool release = what == MSG_API_RELEASE;
  if (release) {
    layer_->releases_running_.fetch_add(1);
    layer_->requests_.WakeWaiters();
  }
  AtSeam(what, SeamPoint::kBegins);
  // A call the event thread waits for stays counted while it runs: a start
  // made there must not wait for a stopped dialog's end, which that thread
  // delivers only after the call.
  const int32_t rc = Dispatch(what, request);
  if (release) layer_->releases_running_.fetch_sub(1);
  OrvDialogOps::Instance().EventThreadCallBegun(request);
  return rc;
}

int32_t OrvAbsLayer::OrvAbsLayerHandler::Dispatch(int32_t what, OrvApiRequest& request) {
  switch (what) {
    case MSG_API_INIT: return HandleInit(request);
    case MSG_API_RELEASE: return HandleRelease(request);
    case MSG_API_START_DIALOG: return HandleStartDialog(request);
    case MSG_API_CANCEL_DIALOG: return HandleCancelDialog(request);
    case MSG_API_RESUME_DIALOG: return HandleResumeDialog(request);
    case MSG_API_STOP_DIALOG: return HandleStopDialog(request);
    case MSG_API_SET_PARAM: return HandleSetParam(request);
    case MSG_API_SET_PARAMS: return HandleSetParams(request);
    case MSG_API_TEXT2ACTION: return HandleTextDialog(request);
    case MSG_API_TEXT2ACTION_CANCEL: return HandleTextDialogCancel(request);
    case MSG_API_VPR_OP: LogI(kTag, "not supported vpr op"); return orv::kOrvErrUnsupported;
    default: return orv::kOrvErrUnsupported;
  }
}

}  // namespace orvsdk
