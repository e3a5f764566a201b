/*
 * Forwards each C call to one engine instance, whose pointer is kept in an atomic. Initialisation
 * creates the instance, publishes the pointer, sets the global parameters, installs the callbacks
 * and only then initialises the engine. The other calls load the pointer and pass it on as the
 * handle; without an engine they answer a code, or null for a parameter query. Release ends the
 * engine and clears the pointer, which makes a new initialisation possible. Initialisation and
 * release test and store the pointer in separate steps, so they rely on being called one at a
 * time.
 */
#include "tts/ttssdk_itf.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "core/err_mgr.h"
#include "core/log.h"
#include "tts/text_to_speech.h"
#include "tts/tts_caller.h"
#include "tts/tts_codes.h"

using CorvTts::TextToSpeech;

namespace {

const char kTag[] = "ttssdk_itf ";
// Counts the path with "/tts" appended: a workspace of 251 characters gives 255 and passes, one of
// 252 is refused.
constexpr size_t kMaxWorkDirLength = 255;

// The engine instance; its address is the engine handle.
std::atomic<TextToSpeech*> kTtsInstance{nullptr};

// Outlives the call, so the pointer handed out stays usable; the next "error_code" query on the
// same thread overwrites it, while other threads have their own.
thread_local std::string t_error_code;  // ttssdk_get_param("error_code")

int64_t Handle(TextToSpeech* instance) { return TextToSpeech::HandleOf(instance); }

// The instance, or null after logging the missing one.
TextToSpeech* InstanceOrLog(bool warn) {
  TextToSpeech* instance = kTtsInstance.load();
  if (instance == nullptr) {
    // Only the release asks for a warning; the other callers report the missing engine at info
    // level.
    if (warn) {
      LogW(kTag, "kTtsInstance == nullptr");
    } else {
      LogI(kTag, "kTtsInstance == nullptr");
    }
  }
  return instance;
}

}  // namespace

extern "C" {

int ttssdk_initialize(const char* host, const char* url, const char* appkey, const char* token,
                      const char* workspace, const char*, const CorvTts::TtsCallbacks* callbacks, int, bool direct_host,
                      bool, const char* extend_font_name, const char* extend_front_end) {
  // Answers success without looking at the arguments: a different url, token or callback record
  // takes effect only after a release.
  if (kTtsInstance.load() != nullptr) {
    LogW(kTag, "kTtsInstance != nullptr, skip initialize");
    return 0;
  }
  std::string work_dir;
  if (workspace != nullptr) {
    work_dir = std::string(workspace) + "/tts";
    if (work_dir.size() > kMaxWorkDirLength) {
      LogE(kTag, "work directory longer than %d characters", static_cast<int>(kMaxWorkDirLength));
      return CorvTts::kTtsErrInvalidParam;
    }
  }
  // Checked before the engine is created, so a refused argument leaves nothing to undo.
  if (callbacks == nullptr) {
    LogE(kTag, "callbacks are null");
    return CorvTts::kTtsErrInvalidParam;
  }
  int created = 0;
  TextToSpeech* instance = TextToSpeech::NewInstance(workspace != nullptr ? work_dir.c_str() : nullptr, &created);
  if (instance == nullptr) {
    LogE(kTag, "Create engine failed");
    // The parameter file that could not be opened answers for itself.
    return created != 0 ? created : CorvTts::kTtsErrCreateInstance;
  }
  kTtsInstance.store(instance);
  TextToSpeech::SetGlobalParam("extend_font_name", extend_font_name);
  TextToSpeech::SetGlobalParam("extend_front_end", extend_front_end);
  TextToSpeech::SetGlobalParam("url", url);
  TextToSpeech::SetGlobalParam("token", token);
  TextToSpeech::SetGlobalParam("appkey", appkey);
  // The host counts only together with the flag: a host given with direct_host false is not set at
  // all, and a null host turns the flag to "false".
  if (host != nullptr && direct_host) {
    TextToSpeech::SetGlobalParam("host", host);
    TextToSpeech::SetGlobalParam("direct_host", "true");
  } else {
    TextToSpeech::SetGlobalParam("direct_host", "false");
  }
  CorvTts::TtsListener().SetCallbacks(callbacks);
  const int code = TextToSpeech::Initialize(Handle(instance), &CorvTts::TtsListener());
  if (code == 0) {
    LogI(kTag, "initialize success");
    return 0;
  }
  LogI(kTag, "Init failed");
  // A failed initialisation must leave no engine behind: with the pointer still set, the next
  // attempt would be skipped and answer 0.
  TextToSpeech::Destroy();
  kTtsInstance.store(nullptr);
  return code;
}

int ttssdk_release() {
  TextToSpeech* instance = InstanceOrLog(true);
  if (instance == nullptr) return CorvTts::kTtsErrNoInstance;
  // An end left to a callback that outlasts the release goes to the
  // callback installed now, unless the caller named the one of its moment.
  std::optional<CorvTts::TtsEventTarget> target;
  // The optional keeps the target alive until this function returns, so it covers the Release
  // call; an object declared inside the if would be gone before it.
  if (!CorvTts::HasTtsEventTarget()) target.emplace(CorvTts::TtsListener().event_callback());
  const int code = TextToSpeech::Release(Handle(instance));
  // Refused inside a callback: the engine stays.
  if (code == CorvTts::kTtsErrInvalidState) return code;
  // Every other code, a failure included, still ends the engine and is handed to the caller
  // afterwards.
  TextToSpeech::Destroy();
  kTtsInstance.store(nullptr);
  return code;
}

int ttssdk_play(const char* priority, const char* task_id, const char* text) {
  TextToSpeech* instance = InstanceOrLog(false);
  if (instance == nullptr) return CorvTts::kTtsErrNoInstance;
  if (priority == nullptr) {
    LogE(kTag, "priority is null");
    return CorvTts::kTtsErrInvalidParam;
  }
  // atoi reads leading digits only: "2x" gives 2 and "x" gives 0. The range is not checked here,
  // so "7" is passed on as 7.
  return TextToSpeech::Play(Handle(instance), std::atoi(priority), task_id, text);
}

int ttssdk_cancel(const char* task_id) {
  TextToSpeech* instance = InstanceOrLog(false);
  if (instance == nullptr) return CorvTts::kTtsErrNoInstance;
  return TextToSpeech::Cancel(Handle(instance), task_id);
}

int ttssdk_pause() {
  TextToSpeech* instance = InstanceOrLog(false);
  if (instance == nullptr) return CorvTts::kTtsErrNoInstance;
  return TextToSpeech::Pause(Handle(instance));
}

int ttssdk_resume() {
  TextToSpeech* instance = InstanceOrLog(false);
  if (instance == nullptr) return CorvTts::kTtsErrNoInstance;
  return TextToSpeech::Resume(Handle(instance));
}

int ttssdk_set_param(const char* key, const char* value) {
  TextToSpeech* instance = InstanceOrLog(false);
  if (instance == nullptr) return CorvTts::kTtsErrNoInstance;
  return TextToSpeech::SetParam(Handle(instance), key, value);
}

const char* ttssdk_get_param(const char* key) {
  // These two keys are answered before the engine is looked up, so they work without one. A null
  // key skips the comparisons, since strcmp must not get null, and goes on to the engine.
  if (key != nullptr) {
    LogV(kTag, "key=%s", key);
    if (std::strcmp(key, "auth_time_remain") == 0) return nullptr;
    if (std::strcmp(key, "error_code") == 0) {
      t_error_code = ErrMgr::GetLatestCode();
      return t_error_code.c_str();
    }
  }
  TextToSpeech* instance = kTtsInstance.load();
  if (instance == nullptr) {
    LogI(kTag, "kTtsInstance=nullptr");
    return nullptr;
  }
  return TextToSpeech::GetParam(Handle(instance), key);
}

}  // extern "C"
