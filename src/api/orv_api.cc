// The C-level API: each function checks its arguments, packs them as text
// into a request and hands it to the dialog or synthesis API layer.
#include "api/orv_api.h"

#include <atomic>
#include <cstring>
#include <exception>
#include <string>

#include "api/orv_abs_layer.h"
#include "api/orv_api_request.h"
#include "api/orv_dialog_ops.h"
#include "api/orv_init_params.h"
#include "api/orv_tts_abs_layer.h"
#include "audio/audio_manager_if.h"
#include "core/json_writer.h"
#include "core/log.h"
#include "core/orv_codes.h"
#include "core/secrets.h"
#include "core/text_utils.h"
#include "core/thread_safety.h"
#include "tts/tts_caller.h"
#include "tts/tts_codes.h"

namespace {

constexpr const char* kTag = "ORVSDK";

using orvsdk::OrvAbsLayer;
using orvsdk::OrvTtsAbsLayer;

orv::Mutex& DialogInitMutex() {
  static orv::Mutex* mutex = new orv::Mutex;
  return *mutex;
}

orv::Mutex& TtsInitMutex() {
  static orv::Mutex* mutex = new orv::Mutex;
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

// Calls the completion of an asynchronous caller that is answered on its
// own thread; an exception it throws stays here.
void SafeFail(const OrvAsyncCallback* async, int32_t code) {
  try {
    Fail(async, code);
  } catch (...) {
    LogE(kTag, "completion callback threw");
  }
}

std::atomic<orvsdk::AudioCallInHook> g_audio_call_in_hook{nullptr};

// Runs a C-level function's body: an exception (bad_alloc included) never
// leaves the call; it is logged and answered with 240999 (an asynchronous
// caller's completion gets it too). A call made from inside the
// application's need-audio or audio-state callback is marked for its
// duration: nothing of the SDK waits for the thread it blocks. A cancel or
// a release (`calls_off`) is counted before that mark lets the audio
// source's thread go on: the voice dialog start whose audio-open callback
// makes it, which then goes on, sees it and answers 240013. `release`: the
// call is a dialog release (marked as such for the audio source's thread).
// An init of either side or a dialog release made inside a synthesis
// callback marks that callback for its whole call (TtsLifecycleCall,
// tts/tts_caller.h): a synthesis release of another thread does not wait
// for it. A synthesis release made there needs no mark (orv_tts_release).
template <typename Body>
int32_t Guarded(const char* function, const OrvAsyncCallback* async, Body body, bool calls_off = false,
                bool release = false) {
  try {
    if (calls_off) orvsdk::OrvDialogOps::Instance().CallOff();
    const orv::AudioCallIn call_in(release);
    if (orvsdk::AudioCallInHook hook = g_audio_call_in_hook.load()) hook();
    return body();
  } catch (const std::exception& e) {
    LogE(kTag, "%s failed: %s", function, e.what());
  } catch (...) {
    LogE(kTag, "%s failed: unknown exception", function);
  }
  SafeFail(async, orv::kOrvErrUnsupported);
  return orv::kOrvErrUnsupported;
}

// The most bytes of a text the application hands in, as for a configuration
// file: a longer one is refused before it is copied or parsed.
constexpr size_t kMaxTextBytes = orv::kMaxConfigFileBytes;

// True when `text` (null counts) fits kMaxTextBytes; otherwise logs its size.
bool Fits(const char* what, const char* text) {
  if (text == nullptr) return true;
  const size_t size = std::strlen(text);
  if (size <= kMaxTextBytes) return true;
  LogE(kTag, "%s of %zu bytes is longer than the %zu a call takes; refused", what, size, kMaxTextBytes);
  return false;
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

namespace orvsdk {
void SetAudioCallInHook(AudioCallInHook hook) { g_audio_call_in_hook.store(hook); }
}  // namespace orvsdk

extern "C" {

int32_t orv_initialize(const char* params, const OrvDialogCallbacks* callbacks, const OrvAsyncCallback* async,
                       int32_t log_level, bool save_log) {
  return Guarded("orv_initialize", async, [&] {
    const CorvTts::TtsLifecycleCall lifecycle;
    orv::MutexLock lock(DialogInitMutex());
    // The level first: its own lines follow it (level 5 writes none).
    SetLogLevel(log_level);
    LogVersions();
    LogI(kTag, "log level %d", log_level);
    std::shared_ptr<OrvApiRequest> request = NewRequest(async);
    if (!Fits("init params", params) || !orvsdk::ParseInitParams(params, &request->params)) {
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
  });
}

int32_t orv_release(const OrvAsyncCallback* async) {
  // Refused below: it calls nothing off.
  const bool refused = async == nullptr && orvsdk::InEventCallback();
  return Guarded(
      "orv_release", async,
      [&] {
        const CorvTts::TtsLifecycleCall lifecycle;
        if (refused) {
          // The release ends the thread that runs the event callback, and
          // the engine that callback returns into: it cannot wait under it.
          LogE(kTag, "sync release in the event callback would end its own thread: refused");
          return orv::kOrvErrCallRefused;
        }
        return OrvAbsLayer::GetInstance()->Release(NewRequest(async));
      },
      !refused, true);
}

int32_t orv_dialog_start(int32_t vad_mode, const char* dialog_params, const OrvAsyncCallback* async) {
  return Guarded("orv_dialog_start", async, [&] {
    if (!Fits("dialog params", dialog_params)) return Fail(async, orv::kOrvErrInvalidParam);
    std::shared_ptr<OrvApiRequest> request = NewRequest(async);
    request->params["vad_mode"] = IntToString(vad_mode);
    if (dialog_params != nullptr) request->params["dialog_params"] = dialog_params;
    return OrvAbsLayer::GetInstance()->StartDialog(std::move(request));
  });
}

int32_t orv_text_dialog_start(const char* text, const char* context, bool new_dialog, const char* dialog_params,
                              const OrvAsyncCallback* async) {
  return Guarded("orv_text_dialog_start", async, [&] {
    if (text == nullptr) return Fail(async, orv::kOrvErrNullArgument);
    if (!Fits("text", text) || !Fits("context", context) || !Fits("dialog params", dialog_params)) {
      return Fail(async, orv::kOrvErrInvalidParam);
    }
    std::shared_ptr<OrvApiRequest> request = NewRequest(async);
    request->params["text"] = text;
    request->params["new_dialog_id"] = new_dialog ? "1" : "0";
    if (context != nullptr) request->params["context"] = context;
    if (dialog_params != nullptr) request->params["dialog_params"] = dialog_params;
    return OrvAbsLayer::GetInstance()->StartTextDialog(std::move(request));
  });
}

int32_t orv_dialog_cancel(bool force, const OrvAsyncCallback* async) {
  return Guarded(
      "orv_dialog_cancel", async,
      [&] {
        std::shared_ptr<OrvApiRequest> request = NewRequest(async);
        OrvAbsLayer* layer = OrvAbsLayer::GetInstance();
        return force ? layer->CancelDialog(std::move(request)) : layer->StopDialog(std::move(request));
      },
      force);
}

int32_t orv_dialog_resume(void) {
  return Guarded("orv_dialog_resume", nullptr,
                 [] { return OrvAbsLayer::GetInstance()->ResumeDialog(NewRequest(nullptr)); });
}

int32_t orv_set_param(const char* key, const char* value, const OrvAsyncCallback* async) {
  return Guarded("orv_set_param", async, [&] {
    if (key == nullptr || value == nullptr) {
      LogE(kTag, "set param with null key or value");
      return Fail(async, orv::kOrvErrNullArgument);
    }
    if (!Fits("param key", key) || !Fits("param value", value)) return Fail(async, orv::kOrvErrInvalidParam);
    std::shared_ptr<OrvApiRequest> request = NewRequest(async);
    request->params["param_set_key"] = key;
    request->params["param_set_value"] = value;
    return OrvAbsLayer::GetInstance()->SetParam(std::move(request));
  });
}

int32_t orv_set_params(const char* params, const OrvAsyncCallback* async) {
  return Guarded("orv_set_params", async, [&] {
    if (params == nullptr) {
      LogE(kTag, "set params with null text");
      return Fail(async, orv::kOrvErrNullArgument);
    }
    if (!Fits("params", params)) return Fail(async, orv::kOrvErrInvalidParam);
    std::shared_ptr<OrvApiRequest> request = NewRequest(async);
    request->params["param_set_params"] = params;
    return OrvAbsLayer::GetInstance()->SetParams(std::move(request));
  });
}

const char* orv_get_version(const char* name) {
  try {
    if (name == nullptr) return VersionText().c_str();
    OrvAbsLayer::GetInstance();  // the layer is built on first use, as for every call
    thread_local std::string answer;
    if (!Fits("param name", name) || !orvsdk::OrvDialogOps::Instance().GetParam(name, &answer)) return nullptr;
    return answer.c_str();
  } catch (const std::exception& e) {
    LogE(kTag, "orv_get_version failed: %s", e.what());
  }
  return nullptr;
}

int32_t orv_tts_initialize(const char* params, const OrvTtsCallbacks* callbacks, const OrvAsyncCallback* async,
                           int32_t log_level, bool save_log) {
  return Guarded("orv_tts_initialize", async, [&] {
    const CorvTts::TtsLifecycleCall lifecycle;
    orv::MutexLock lock(TtsInitMutex());
    SetLogLevel(log_level);
    LogVersions();
    std::shared_ptr<OrvTtsApiRequest> request = NewTtsRequest(async);
    if (!Fits("init params", params) || !orvsdk::ParseInitParams(params, &request->params)) {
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
  });
}

int32_t orv_tts_release(const OrvAsyncCallback* async) {
  // Not marked as a lifecycle call: made inside a synthesis callback, it
  // waits only for its turn on the layer's thread, and a release of another
  // thread ahead of it withdraws it as that release begins (240016). Marked,
  // it would let that release give up on the callback at once and end before
  // the callback's call is posted, which then found the side released.
  return Guarded("orv_tts_release", async,
                 [&] { return OrvTtsAbsLayer::GetInstance()->Release(NewTtsRequest(async)); });
}

int32_t orv_tts_play(const char* priority, const char* task_id, const char* text, const OrvAsyncCallback* async) {
  return Guarded("orv_tts_play", async, [&]() -> int32_t {
    if (priority == nullptr || task_id == nullptr || text == nullptr) {
      LogE(kTag, "tts: set param nullptr");
      return CorvTts::kTtsErrInvalidParam;
    }
    if (!Fits("priority", priority) || !Fits("task id", task_id) || !Fits("text", text)) {
      return Fail(async, CorvTts::kTtsErrInvalidParam);
    }
    std::shared_ptr<OrvTtsApiRequest> request = NewTtsRequest(async);
    request->params["kApiKeyTtsText"] = text;
    request->params["kApiKeyTtsTaskId"] = task_id;
    request->params["kApiKeyTtsPriority"] = priority;
    return OrvTtsAbsLayer::GetInstance()->Play(std::move(request));
  });
}

int32_t orv_tts_cancel(const char* task_id, const OrvAsyncCallback* async) {
  return Guarded("orv_tts_cancel", async, [&] {
    if (!Fits("task id", task_id)) return Fail(async, CorvTts::kTtsErrInvalidParam);
    std::shared_ptr<OrvTtsApiRequest> request = NewTtsRequest(async);
    request->params["kApiKeyTtsCancelTaskId"] = task_id != nullptr ? task_id : "";
    return OrvTtsAbsLayer::GetInstance()->Cancel(std::move(request));
  });
}

int32_t orv_tts_pause(const OrvAsyncCallback* async) {
  return Guarded("orv_tts_pause", async, [&] { return OrvTtsAbsLayer::GetInstance()->Pause(NewTtsRequest(async)); });
}

int32_t orv_tts_resume(const OrvAsyncCallback* async) {
  return Guarded("orv_tts_resume", async, [&] { return OrvTtsAbsLayer::GetInstance()->Resume(NewTtsRequest(async)); });
}

int32_t orv_tts_set_param(const char* name, const char* value, const OrvAsyncCallback* async) {
  return Guarded("orv_tts_set_param", async, [&]() -> int32_t {
    if (name == nullptr || value == nullptr) {
      LogE(kTag, "tts: set param nullptr");
      return orv::kOrvErrNullArgument;
    }
    if (!Fits("param name", name) || !Fits("param value", value)) return Fail(async, CorvTts::kTtsErrInvalidParam);
    std::shared_ptr<OrvTtsApiRequest> request = NewTtsRequest(async);
    request->params["kApiKeyTtsParam"] = name;
    request->params["kApiKeyTtsParamValue"] = value;
    LogI(kTag, "tts: set param = %s val = %s", name, orv::LoggableParam(name, value).c_str());
    return OrvTtsAbsLayer::GetInstance()->SetParam(std::move(request));
  });
}

const char* orv_tts_get_param(const char* name, const OrvAsyncCallback* async) {
  try {
    if (name == nullptr) return nullptr;
    if (!Fits("param name", name)) return nullptr;
    std::shared_ptr<OrvTtsApiRequest> request =
        NewRequest<OrvTtsApiRequest>(async, "async orv_tts_get_param", "sync orv_tts_get_param");
    request->params["kApiKeyTtsParam"] = name;
    LogI(kTag, "tts: getparam = %s", name);
    return OrvTtsAbsLayer::GetInstance()->GetParam(std::move(request));
  } catch (const std::exception& e) {
    LogE(kTag, "orv_tts_get_param failed: %s", e.what());
  }
  return nullptr;
}

}  // extern "C"
