// The C-level API: each function checks its arguments, packs them as text
// into a request and hands it to the dialog or synthesis API layer.
#include "api/orv_api.h"

#include <mutex>
#include <string>

#include "api/orv_abs_layer.h"
#include "api/orv_api_request.h"
#include "api/orv_dialog_ops.h"
#include "api/orv_init_params.h"
#include "api/orv_tts_abs_layer.h"
#include "core/log.h"
#include "core/orv_codes.h"
#include "core/secrets.h"
#include "core/text_utils.h"
#include "tts/tts_codes.h"

namespace {

constexpr const char* kTag = "ORVSDK";

using orvsdk::OrvAbsLayer;
using orvsdk::OrvTtsAbsLayer;

std::mutex& DialogInitMutex() {
  static std::mutex* mutex = new std::mutex;
  return *mutex;
}

std::mutex& TtsInitMutex() {
  static std::mutex* mutex = new std::mutex;
  return *mutex;
}

// A fresh request, synchronous unless `async` is given.
template <class Request = OrvApiRequest>
std::shared_ptr<Request> NewRequest(const OrvAsyncCallback* async, const char* async_line = "async",
                                    const char* sync_line = "sync") {
  auto request = std::make_shared<Request>();
  if (async != nullptr) {
    LogI(kTag, "%s", async_line);
    request->async = true;
    request->on_completion = async->completion;
    request->completion_user_data = async->user_data;
  } else {
    LogI(kTag, "%s", sync_line);
  }
  return request;
}

std::shared_ptr<OrvTtsApiRequest> NewTtsRequest(const OrvAsyncCallback* async) {
  return NewRequest<OrvTtsApiRequest>(async);
}

// Answers `code` to an asynchronous caller's completion (when there is one)
// and to the caller.
int32_t Fail(const OrvAsyncCallback* async, int32_t code) {
  if (async != nullptr && async->completion != nullptr) async->completion(async->user_data, code, nullptr);
  return code;
}

const std::string& VersionText() {
  static const std::string* version = new std::string(TextUtils::GetVersion());
  return *version;
}

void LogVersions() {
  LogI(kTag, "ORV SDK VER <%s> DATE <%s>", VersionText().c_str(), TextUtils::GetBuildDate().c_str());
  LogI(kTag, "ORV GIT SHA %s", TextUtils::GetBuildInfo().c_str());
}

}  // namespace

extern "C" {

int32_t orv_initialize(const char* params, const OrvDialogCallbacks* callbacks, const OrvAsyncCallback* async,
                       int32_t log_level, bool save_log) {
  std::lock_guard<std::mutex> lock(DialogInitMutex());
  LogVersions();
  LogI(kTag, "log level %d", log_level);
  SetLogLevel(log_level);
  std::shared_ptr<OrvApiRequest> request = NewRequest(async);
  if (!orvsdk::ParseInitParams(params, &request->params)) {
    LogE(kTag, "init params check failed");
    return Fail(async, orv::kOrvErrInitParams);
  }
  if (callbacks != nullptr) {
    request->on_event = callbacks->event;
    request->on_spare = callbacks->spare;
    request->on_need_audio = callbacks->need_audio;
    request->on_audio_state = callbacks->audio_state;
    request->on_rms = callbacks->level;
    request->callbacks_user_data = callbacks->user_data;
  }
  request->params["log_level"] = IntToString(log_level);
  request->params["debug"] = save_log ? "1" : "0";
  return OrvAbsLayer::GetInstance()->Initialize(std::move(request));
}

int32_t orv_release(const OrvAsyncCallback* async) {
  return OrvAbsLayer::GetInstance()->Release(NewRequest(async));
}

int32_t orv_dialog_start(int32_t vad_mode, const char* dialog_params, const OrvAsyncCallback* async) {
  std::shared_ptr<OrvApiRequest> request = NewRequest(async);
  request->params["vad_mode"] = IntToString(vad_mode);
  if (dialog_params != nullptr) request->params["dialog_params"] = dialog_params;
  return OrvAbsLayer::GetInstance()->StartDialog(std::move(request));
}

int32_t orv_text_dialog_start(const char* text, const char* context, bool new_dialog, const char* dialog_params,
                              const OrvAsyncCallback* async) {
  if (text == nullptr) return Fail(async, orv::kOrvErrNullArgument);
  std::shared_ptr<OrvApiRequest> request = NewRequest(async);
  request->params["text"] = text;
  request->params["new_dialog_id"] = new_dialog ? "1" : "0";
  if (context != nullptr) request->params["context"] = context;
  if (dialog_params != nullptr) request->params["dialog_params"] = dialog_params;
  return OrvAbsLayer::GetInstance()->StartTextDialog(std::move(request));
}

int32_t orv_dialog_cancel(bool force, const OrvAsyncCallback* async) {
  std::shared_ptr<OrvApiRequest> request = NewRequest(async);
  OrvAbsLayer* layer = OrvAbsLayer::GetInstance();
  return force ? layer->CancelDialog(std::move(request)) : layer->StopDialog(std::move(request));
}

int32_t orv_dialog_resume(void) { return OrvAbsLayer::GetInstance()->ResumeDialog(NewRequest(nullptr)); }

int32_t orv_set_param(const char* key, const char* value, const OrvAsyncCallback* async) {
  if (key == nullptr || value == nullptr) {
    LogE(kTag, "set param with null key or value");
    return Fail(async, orv::kOrvErrNullArgument);
  }
  std::shared_ptr<OrvApiRequest> request = NewRequest(async);
  request->params["param_set_key"] = key;
  request->params["param_set_value"] = value;
  return OrvAbsLayer::GetInstance()->SetParam(std::move(request));
}

int32_t orv_set_params(const char* params, const OrvAsyncCallback* async) {
  if (params == nullptr) {
    LogE(kTag, "set params with null text");
    return Fail(async, orv::kOrvErrNullArgument);
  }
  std::shared_ptr<OrvApiRequest> request = NewRequest(async);
  request->params["param_set_params"] = params;
  return OrvAbsLayer::GetInstance()->SetParams(std::move(request));
}

const char* orv_get_version(const char* name) {
  if (name == nullptr) return VersionText().c_str();
  OrvAbsLayer::GetInstance();  // the layer is built on first use, as for every call
  thread_local std::string answer;
  if (!orvsdk::OrvDialogOps::Instance().GetParam(name, &answer)) return nullptr;
  return answer.c_str();
}

int32_t orv_tts_initialize(const char* params, const OrvTtsCallbacks* callbacks, const OrvAsyncCallback* async,
                           int32_t log_level, bool save_log) {
  std::lock_guard<std::mutex> lock(TtsInitMutex());
  LogVersions();
  SetLogLevel(log_level);
  std::shared_ptr<OrvTtsApiRequest> request = NewTtsRequest(async);
  if (!orvsdk::ParseInitParams(params, &request->params)) {
    LogE(kTag, "init params check failed");
    return Fail(async, CorvTts::kTtsErrInvalidParam);
  }
  if (callbacks != nullptr) {
    // The application's user data is not handed on: the callbacks get null.
    request->on_event = callbacks->event;
    request->on_data = callbacks->data;
    request->on_volume = callbacks->volume;
    request->on_extra = callbacks->extra;
  }
  request->params["log_level"] = IntToString(log_level);
  request->params["debug"] = save_log ? "1" : "0";
  return OrvTtsAbsLayer::GetInstance()->Initialize(std::move(request));
}

int32_t orv_tts_release(const OrvAsyncCallback* async) {
  return OrvTtsAbsLayer::GetInstance()->Release(NewTtsRequest(async));
}

int32_t orv_tts_play(const char* priority, const char* task_id, const char* text, const OrvAsyncCallback* async) {
  if (priority == nullptr || task_id == nullptr || text == nullptr) {
    LogE(kTag, "tts: set param nullptr");
    return CorvTts::kTtsErrInvalidParam;
  }
  std::shared_ptr<OrvTtsApiRequest> request = NewTtsRequest(async);
  request->params["kApiKeyTtsText"] = text;
  request->params["kApiKeyTtsTaskId"] = task_id;
  request->params["kApiKeyTtsPriority"] = priority;
  return OrvTtsAbsLayer::GetInstance()->Play(std::move(request));
}

int32_t orv_tts_cancel(const char* task_id, const OrvAsyncCallback* async) {
  std::shared_ptr<OrvTtsApiRequest> request = NewTtsRequest(async);
  request->params["kApiKeyTtsCancelTaskId"] = task_id != nullptr ? task_id : "";
  return OrvTtsAbsLayer::GetInstance()->Cancel(std::move(request));
}

int32_t orv_tts_pause(const OrvAsyncCallback* async) {
  return OrvTtsAbsLayer::GetInstance()->Pause(NewTtsRequest(async));
}

int32_t orv_tts_resume(const OrvAsyncCallback* async) {
  return OrvTtsAbsLayer::GetInstance()->Resume(NewTtsRequest(async));
}

int32_t orv_tts_set_param(const char* name, const char* value, const OrvAsyncCallback* async) {
  if (name == nullptr || value == nullptr) {
    LogE(kTag, "tts: set param nullptr");
    return orv::kOrvErrNullArgument;
  }
  std::shared_ptr<OrvTtsApiRequest> request = NewTtsRequest(async);
  request->params["kApiKeyTtsParam"] = name;
  request->params["kApiKeyTtsParamValue"] = value;
  LogI(kTag, "tts: set param = %s val = %s", name, orv::LoggableParam(name, value).c_str());
  return OrvTtsAbsLayer::GetInstance()->SetParam(std::move(request));
}

const char* orv_tts_get_param(const char* name, const OrvAsyncCallback* async) {
  if (name == nullptr) return nullptr;
  std::shared_ptr<OrvTtsApiRequest> request =
      NewRequest<OrvTtsApiRequest>(async, "async orv_tts_get_param", "sync orv_tts_get_param");
  request->params["kApiKeyTtsParam"] = name;
  LogI(kTag, "tts: getparam = %s", name);
  return OrvTtsAbsLayer::GetInstance()->GetParam(std::move(request));
}

}  // extern "C"
