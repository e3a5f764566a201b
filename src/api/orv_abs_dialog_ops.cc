// The dialog operations behind the API layer's requests: each handler runs
// its operation of the process-wide dialog side (api/orv_dialog_ops.h).
#include "api/orv_abs_layer.h"
#include "api/orv_dialog_ops.h"

namespace orvsdk {

// Like the request handlers below, called from Dispatch on "abs_handler_thread"; the code returned
// here is the call's result.
int32_t OrvAbsLayer::OrvAbsLayerHandler::HandleInit(OrvApiRequest& request) {
  return OrvDialogOps::Instance().Init(request);
}

// Run counts a release as running around this call, so synchronous calls made inside application
// callbacks and queued behind it give up.
int32_t OrvAbsLayer::OrvAbsLayerHandler::HandleRelease(OrvApiRequest& request) {
  return OrvDialogOps::Instance().Release(request);
}

// NoteStart has already seen this request on the caller's thread, as it took its place in the
// queue.
int32_t OrvAbsLayer::OrvAbsLayerHandler::HandleStartDialog(OrvApiRequest& request) {
  return OrvDialogOps::Instance().StartDialog(*layer(), request);
}

int32_t OrvAbsLayer::OrvAbsLayerHandler::HandleCancelDialog(OrvApiRequest& request) {
  return OrvDialogOps::Instance().CancelDialog(request);
}

int32_t OrvAbsLayer::OrvAbsLayerHandler::HandleResumeDialog(OrvApiRequest& request) {
  return OrvDialogOps::Instance().ResumeDialog(request);
}

// NoteStop was given this request and its deadline before it was queued, so the wait counts from
// the call.
int32_t OrvAbsLayer::OrvAbsLayerHandler::HandleStopDialog(OrvApiRequest& request) {
  return OrvDialogOps::Instance().StopDialog(request);
}

int32_t OrvAbsLayer::OrvAbsLayerHandler::HandleSetParam(OrvApiRequest& request) {
  return OrvDialogOps::Instance().SetParam(request);
}

int32_t OrvAbsLayer::OrvAbsLayerHandler::HandleSetParams(OrvApiRequest& request) {
  return OrvDialogOps::Instance().SetParams(request);
}

int32_t OrvAbsLayer::OrvAbsLayerHandler::HandleTextDialog(OrvApiRequest& request) {
  return OrvDialogOps::Instance().TextDialog(*layer(), request);
}

int32_t OrvAbsLayer::OrvAbsLayerHandler::HandleTextDialogCancel(OrvApiRequest& request) {
  return OrvDialogOps::Instance().TextDialogCancel(request);
}

// The layer's destructor calls this after requests_.Exit(), with no request to answer.
void OrvAbsLayer::OrvAbsLayerHandler::HandleLayerExit() { OrvDialogOps::Instance().LayerExit(); }

}  // namespace orvsdk
