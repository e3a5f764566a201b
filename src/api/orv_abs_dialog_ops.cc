// The dialog operations behind the API layer's requests.
//
// Until the dialog engine exists there is nothing to initialise, so the SDK
// stays uninitialised and every operation answers the way an uninitialised
// dialog side does: the "not initialised" or "no engine" code with its log
// line. The dialog side replaces these bodies.
#include "api/orv_abs_layer.h"
#include "core/log.h"

namespace orvsdk {

namespace {
constexpr const char* kTag = "OrvAbsLayer";
}  // namespace

int32_t OrvAbsLayer::OrvAbsLayerHandler::HandleInit(OrvApiRequest&) {
  LogE(kTag, "dialog engine not available");
  return orv::kOrvErrNoEngine;
}

int32_t OrvAbsLayer::OrvAbsLayerHandler::HandleRelease(OrvApiRequest&) {
  LogE(kTag, "release but orv is not init");
  return orv::kOrvErrNotInitialized;
}

int32_t OrvAbsLayer::OrvAbsLayerHandler::HandleStartDialog(OrvApiRequest&) {
  LogE(kTag, "start dialog with orv not init");
  return orv::kOrvErrNotInitialized;
}

int32_t OrvAbsLayer::OrvAbsLayerHandler::HandleCancelDialog(OrvApiRequest&) {
  LogE(kTag, "cancel dialog with orv not init");
  return orv::kOrvErrNotInitialized;
}

int32_t OrvAbsLayer::OrvAbsLayerHandler::HandleResumeDialog(OrvApiRequest&) {
  LogE(kTag, "api not init yet");
  return orv::kOrvErrNotInitialized;
}

int32_t OrvAbsLayer::OrvAbsLayerHandler::HandleStopDialog(OrvApiRequest&) {
  LogE(kTag, "cancel dialog with orv not init");
  return orv::kOrvErrNotInitialized;
}

int32_t OrvAbsLayer::OrvAbsLayerHandler::HandleSetParam(OrvApiRequest&) {
  LogE(kTag, "orv not init");
  return orv::kOrvErrNotInitialized;
}

int32_t OrvAbsLayer::OrvAbsLayerHandler::HandleSetParams(OrvApiRequest&) {
  LogE(kTag, "api not init yet");
  return orv::kOrvErrNoEngine;
}

int32_t OrvAbsLayer::OrvAbsLayerHandler::HandleTextDialog(OrvApiRequest&) {
  LogE(kTag, "api not init yet");
  return orv::kOrvErrNoEngine;
}

int32_t OrvAbsLayer::OrvAbsLayerHandler::HandleTextDialogCancel(OrvApiRequest&) {
  LogE(kTag, "api not init yet");
  return orv::kOrvErrNoEngine;
}

void OrvAbsLayer::OrvAbsLayerHandler::HandleLayerExit() {}

}  // namespace orvsdk
