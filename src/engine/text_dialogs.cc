/*
 * Carries a query sent as text from request to outcome. Start gathers context, identifiers and
 * query parameters into a TextDialogRequest, and StartRequest hands it to the cloud and opens the
 * trace. OnDialogResult or OnError later takes the stored dialog number, finishes the request at
 * the cloud, and sends first the result and then the trace. Warnings in between only add to that
 * trace.
 */
#include "engine/text_dialogs.h"

#include <json/value.h>

#include "core/json_writer.h"
#include "core/log.h"
#include "core/orv_codes.h"
#include "core/secrets.h"
#include "engine/asr_engine_texts.h"
#include "engine/dialog_event_callback_if.h"

namespace orv {
namespace {
constexpr const char* kTag = "AsrEngine";
}  // namespace

int32_t TextDialogs::Start(AsrCloudIf& cloud, AsrSettings& settings, const DialogConfig& config, const char* query,
                           const char* context_text, uint32_t text_dialog) {
  LogI(kTag, "StartTextDialog");
  TextDialogRequest request;
  settings.EditContext([&](Context& context) {
    // A context text that is refused is only logged; the dialog still starts, with the context as
    // UpdateContext left it.
    if (context_text != nullptr && !context.UpdateContext(context_text)) {
      LogW(kTag, "update pelk context failed since context params invalid");
    }
  });
  // A std::string must not be assigned a null pointer, so a missing query or missing user data
  // becomes an empty text.
  request.query = query != nullptr ? query : "";
  request.query_context = config.GetUserData() != nullptr ? config.GetUserData() : "";
  request.dialog_id = config.GetUuid();
  request.task_id = config.GetTaskId();
  cloud.UpdateTextDialogConfig(settings.StartTextDialog(request.dialog_id));
  const std::string action = config.GetActionType();
  // The context is copied into the request at the end of this same edit, so the copy carries the
  // wake-up mode just set and no wake-up word or decision left in the context.
  settings.EditContext([&](Context& context) {
    if (action == "proactive") {
      Json::Value item(Json::objectValue);
      item["name"] = "action_type";
      item["value"] = "proactive";
      request.query_params.push_back(item.toStyledString());
      context.wakeup_mode = "proactive";
    } else {
      // Not a failure: any other action, an empty one included, goes on as "text2action" without
      // an action_type parameter.
      LogW(kTag, "action type not supported %s", action.c_str());
      context.wakeup_mode = "text2action";
    }
    context.wakeup_word.clear();
    context.wakeup_decision.clear();
    request.context = context;
  });
  const std::string& info = config.GetText2ActionExInfo();
  if (!info.empty()) {
    if (IsLogWritten(kLogLevelInfo)) LogI(kTag, "extend info is %s", LoggableJson(info).c_str());
    Json::Value item(Json::objectValue);
    item["name"] = "extend_info";
    // The information is stored as one JSON string, not merged as an object, so quotes inside it
    // are escaped when the item is written.
    item["value"] = info;
    const std::string text = WriteJson(item);
    if (IsLogWritten(kLogLevelInfo)) LogI(kTag, "query_param extend_info is %s", LoggableJson(text).c_str());
    request.query_params.push_back(text);
  }
  return StartRequest(cloud, request, text_dialog);
}

int32_t TextDialogs::StartRequest(AsrCloudIf& cloud, const TextDialogRequest& request, uint32_t text_dialog) {
  {
    orv::MutexLock lock(mutex_);
    // A failed start returns before the number and the trace are touched, so both still belong to
    // the previous text dialog.
    if (!cloud.StartTextDialog(request)) {
      LogE(kTag, "start failed");
      return kOrvErrTextDialogStart;
    }
    text_dialog_ = text_dialog;
  }
  // Reset clears the ids and the events, so it has to come before the setters; the start event
  // then gets id 0.
  t2a_tracer_.Reset();
  t2a_tracer_.SetDialogId(request.dialog_id.c_str());
  LogI(kTag, "t2a tracer set task_id %s", request.task_id.c_str());
  t2a_tracer_.SetTaskId(request.task_id.c_str());
  t2a_tracer_.AddEvent(Tracer::kText2ActionStart, nullptr, nullptr);
  return 0;
}

int32_t TextDialogs::Stop(AsrCloudIf& cloud) {
  // The trace is dropped even when the cancel below fails, and no result or trace is sent from
  // here.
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
  // A task id found in the answer replaces the one set at the start; without one, the earlier id
  // stays in the trace.
  const std::string task_id = asr_texts::ReadTaskId(text);
  if (!task_id.empty()) t2a_tracer_.SetTaskId(task_id.c_str());
  // The trace must become text before Reset empties it. A success sends it through
  // SendTextDialogException too, just as OnError does.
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
  // Tracer::Reset keeps the fail reason, so it is emptied by hand; otherwise the trace of the next
  // text dialog would carry this error.
  t2a_tracer_.SetNetworkFailReason("");
  t2a_tracer_.Reset();
  if (event_callback_ != nullptr) event_callback_->SendTextDialogException(trace, text_dialog);
}

void TextDialogs::OnWarning(int32_t code, const std::string& text) {
  if (IsLogWritten(kLogLevelInfo)) LogI(kTag, "callback da warnning %s", orv::LoggablePeerText(text).c_str());
  // The warning waits in the trace until the outcome writes it out; a Reset before that discards
  // it.
  t2a_tracer_.AddWarning(text.c_str(), code);
}

}  // namespace orv
