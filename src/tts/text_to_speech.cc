#include "tts/text_to_speech.h"

#include <json/json.h>

#include <atomic>

#include "core/err_mgr.h"
#include "core/json_writer.h"
#include "core/log.h"
#include "core/text_utils.h"
#include "core/thread_safety.h"
#include "tts/context_mgr.h"
#include "tts/tts_caller.h"
#include "tts/tts_codes.h"
#include "tts/tts_params.h"
#include "tts/tts_player_thread.h"
#include "tts/tts_thread_mgr.h"

namespace CorvTts {

namespace {

const char kTag[] = "TextToSpeech";

// The facade's process-wide objects, in the order of their creation (they
// are destroyed in the reverse order).
struct Facade {
  orv::Mutex path_mutex;
  std::string assets_path GUARDED_BY(path_mutex) = "./";
  std::atomic<TextToSpeech*> instance{nullptr};
  TtsParamsMgr global_params;
};

Facade& TheFacade() {
  // The thread manager first, so that it outlives the facade's objects and
  // is destroyed (releasing every handle) after them.
  TtsThreadMgr::GetInstance();
  static Facade facade;
  return facade;
}

// The ticket members copied into the global parameters.
struct TicketKey {
  const char* member;
  const char* key;
};
constexpr TicketKey kTicketKeys[] = {{"url", "url"}, {"app_key", "appkey"}, {"token", "token"}, {"system", "system"}};

}  // namespace

TextToSpeech* TextToSpeech::instance() { return TheFacade().instance.load(); }

TtsParamsMgr& TextToSpeech::GlobalParams() { return TheFacade().global_params; }

std::string TextToSpeech::AssetsPath() {
  Facade& facade = TheFacade();
  orv::MutexLock lock(facade.path_mutex);
  return facade.assets_path;
}

TextToSpeech* TextToSpeech::NewInstance(const char* assets_path, int* code) {
  Facade& facade = TheFacade();
  if (code != nullptr) *code = 0;
  if (facade.instance.load() != nullptr) {
    LogW(kTag, "the instance already exists");
  } else {
    LogI(kTag, "new instance begin ...");
    facade.instance.store(new TextToSpeech());
    if (assets_path != nullptr) {
      {
        orv::MutexLock lock(facade.path_mutex);
        facade.assets_path = assets_path;
      }
      LogV(kTag, "new instance, assets_path = %s", assets_path);
      int error = 0;
      facade.global_params.ReadParaFromCfg(assets_path, &error);
      if (error != 0) {
        if (code != nullptr) *code = error;
        Destroy();
      }
    } else {
      ErrMgr::ReportError(kTtsErrAssetsPath, kTag, "asserts path is nullptr");
      Destroy();
    }
  }
  LogI(kTag, "new instance, CorvTts version:%s", TextUtils::GetVersion().c_str());
  return facade.instance.load();
}

void TextToSpeech::Destroy() {
  LogI(kTag, "destroy ...");
  Facade& facade = TheFacade();
  TtsThreadMgr::GetInstance().Destroy();
  delete facade.instance.exchange(nullptr);
  facade.global_params.ReleaseDebugFolder();
}

int TextToSpeech::Initialize(int64_t handle, TextToSpeechListener* listener) {
  Facade& facade = TheFacade();
  if (facade.instance.load() == nullptr) return kTtsErrNoInstance;
  const std::string assets = AssetsPath();
  LogV(kTag, "asset_path:%s", assets.c_str());
  LogV(kTag, "not just tts");
  TtsParamsMgr& global = facade.global_params;
  const std::string ticket = global.params().ticket;
  Json::Value root;
  if (!ticket.empty() && orv::ParseJson(ticket, orv::JsonParseMode::kLenient, &root)) {
    for (const TicketKey& entry : kTicketKeys) {
      const Json::Value* member = orv::JsonMember(root, entry.member);
      std::string value;
      if (member != nullptr && orv::JsonAsString(*member, &value)) global.SetParam(entry.key, value.c_str());
    }
  }
  LogV(kTag, "auth success");
  if (!global.params().context.empty() || ticket.empty()) {
    global.params().context = "{}";
  } else {
    global.params().context = ContextMgr::TicketToContext(ContextMgr::GlobalContext(), ticket);
    LogV(kTag, "context:%s", global.params().context.c_str());
  }
  // The dump folder, held from here to the release (also when the file that
  // named it was read by an earlier initialisation).
  global.HoldDebugFolder();
  const TtsParamsMgr copy = global;
  return TtsThreadMgr::GetInstance().Initialize(handle, assets, copy, listener);
}

int TextToSpeech::Release(int64_t handle) {
  // A callback would wait for its own thread: refused before anything ends.
  if (InTtsCallback()) return TtsThreadMgr::GetInstance().Release(handle);
  // Whatever a callback under way does, the release waits for it at most
  // the join bound in all.
  const TtsWaitBound bound(TtsThreadMgr::GetInstance().join_wait_ms());
  // Texts queued from now on (from the cancel event, say) are refused.
  TtsThreadMgr::GetInstance().BeginRelease(handle);
  TtsThreadMgr::GetInstance().Cancel(handle, nullptr);
  const int code = TtsThreadMgr::GetInstance().Release(handle);
  // The ends handed to callbacks' threads are sent by those threads: within
  // the bound, before the release returns; a callback that outlasts the
  // release has its end follow it, on its thread (never sent here beside it).
  LeaveUnsentEnds(handle, TtsThreadMgr::GetInstance().join_wait_ms());
  return code;
}

int TextToSpeech::Play(int64_t handle, int priority, const char* task_id, const char* text) {
  return TtsThreadMgr::GetInstance().SubmitTask(handle, priority, task_id, text);
}

int TextToSpeech::Pause(int64_t handle) { return TtsThreadMgr::GetInstance().Pause(handle); }

int TextToSpeech::Resume(int64_t handle) { return TtsThreadMgr::GetInstance().Resume(handle); }

int TextToSpeech::Cancel(int64_t handle, const char* task_id) {
  return TtsThreadMgr::GetInstance().Cancel(handle, task_id);
}

int TextToSpeech::SetGlobalParam(const char* key, const char* value) {
  return TheFacade().global_params.SetParam(key, value);
}

int TextToSpeech::SetParam(int64_t handle, const char* key, const char* value) {
  return TtsThreadMgr::GetInstance().SetParam(handle, key, value);
}

const char* TextToSpeech::GetParam(int64_t handle, const char* key) {
  return TtsThreadMgr::GetInstance().GetParam(handle, key);
}

}  // namespace CorvTts
