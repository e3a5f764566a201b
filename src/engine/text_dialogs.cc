#include "engine/text_dialogs.h"

#include "core/log.h"
#include "core/orv_codes.h"
#include "core/secrets.h"
#include "engine/asr_engine_texts.h"
#include "engine/dialog_event_callback_if.h"

namespace orv {
namespace {
constexpr const char* kTag = "AsrEngine";
}  // namespace

int32_t TextDialogs::Start(AsrCloudIf& cloud, const TextDialogRequest& request, uint32_t text_dialog) {
  {
    orv::MutexLock lock(mutex_);
    if (!cloud.StartTextDialog(request)) {
      LogE(kTag, "start failed");
      return kOrvErrTextDialogStart;
    }
    text_dialog_ = text_dialog;
  }
  t2a_tracer_.Reset();
  t2a_tracer_.SetDialogId(request.dialog_id.c_str());
  LogI(kTag, "t2a tracer set task_id %s", request.task_id.c_str());
  t2a_tracer_.SetTaskId(request.task_id.c_str());
  t2a_tracer_.AddEvent(Tracer::kText2ActionStart, nullptr, nullptr);
  return 0;
}

int32_t TextDialogs::Stop(AsrCloudIf& cloud) {
  t2a_tracer_.Reset();
  return cloud.CancelTextDialog() ? 0 : kOrvErrTextDialogCancel;
}

uint32_t TextDialogs::Reporting() {
  orv::MutexLock lock(mutex_);
  return text_dialog_;
}

void TextDialogs::OnDialogResult(AsrCloudIf& cloud, const std::string& text) {
  const uint32_t text_dialog = Reporting();  // before the next request may start
  cloud.FinishTextDialog();
  LogI(kTag, "callback da dialog result");
  if (event_callback_ != nullptr) event_callback_->SendText2ActionResult(0, text, text_dialog);
  t2a_tracer_.AddEvent(Tracer::kText2ActionResult, nullptr, nullptr);
  const std::string task_id = asr_texts::ReadTaskId(text);
  if (!task_id.empty()) t2a_tracer_.SetTaskId(task_id.c_str());
  const std::string trace = t2a_tracer_.ToJson();
  t2a_tracer_.Reset();
  if (event_callback_ != nullptr) event_callback_->SendTextDialogException(trace, text_dialog);
}

void TextDialogs::OnError(AsrCloudIf& cloud, int32_t code, const std::string& text) {
  const uint32_t text_dialog = Reporting();
  cloud.FinishTextDialog();
  if (IsLogWritten(kLogLevelInfo)) LogI(kTag, "callback da err %s", orv::LoggablePeerText(text).c_str());
  // The application learns of every failed text dialog by one code (its
  // text says what failed); the query's own code goes to the log.
  if (code != kDaExecuteFailed) LogI(kTag, "text dialog failed with %d", static_cast<int>(code));
  if (event_callback_ != nullptr) event_callback_->SendText2ActionResult(kDaExecuteFailed, text, text_dialog);
  const std::string task_id = asr_texts::ReadTaskId(text);
  if (!task_id.empty()) t2a_tracer_.SetTaskId(task_id.c_str());
  t2a_tracer_.SetNetworkFailReason(text.c_str());
  const std::string trace = t2a_tracer_.ToJson();
  t2a_tracer_.SetNetworkFailReason("");
  t2a_tracer_.Reset();
  if (event_callback_ != nullptr) event_callback_->SendTextDialogException(trace, text_dialog);
}

void TextDialogs::OnWarning(int32_t code, const std::string& text) {
  if (IsLogWritten(kLogLevelInfo)) LogI(kTag, "callback da warnning %s", orv::LoggablePeerText(text).c_str());
  t2a_tracer_.AddWarning(text.c_str(), code);
}

}  // namespace orv
