#include "api/orv_tts_abs_layer.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "core/err_mgr.h"
#include "core/log.h"
#include "core/secrets.h"
#include "core/text_utils.h"
#include "tts/tts_caller.h"
#include "tts/tts_codes.h"
#include "tts/tts_player_thread.h"
#include "tts/ttssdk_itf.h"

namespace orvsdk {

namespace {

constexpr const char* kTag = "OrvAbsLayer";

const char* ResultFormat(int32_t what) {
  switch (what) {
    case OrvTtsAbsLayer::MSG_API_TTS_INIT: return "api init ret %d";
    case OrvTtsAbsLayer::MSG_API_TTS_RELEASE: return "api release ret %d";
    case OrvTtsAbsLayer::MSG_API_TTS_PLAY: return "api play tts ret %d";
    case OrvTtsAbsLayer::MSG_API_TTS_CANCEL: return "api cancel tts ret %d";
    case OrvTtsAbsLayer::MSG_API_TTS_PAUSE: return "api pause tts ret %d";
    case OrvTtsAbsLayer::MSG_API_TTS_RESUME: return "api resume tts ret %d";
    case OrvTtsAbsLayer::MSG_API_TTS_GET_PARAM: return "api tts get param ret %d";
    case OrvTtsAbsLayer::MSG_API_TTS_SET_PARAM: return "api tts set param ret %d";
    default: return nullptr;
  }
}

OrvRequestLayer::Texts LayerTexts() {
  OrvRequestLayer::Texts texts;
  texts.thread_name = OrvTtsAbsLayer::kThreadName;
  texts.ready_line = "tts abs layer init";
  texts.wait_exit_line = "wait tts abs thread exit";
  texts.wait_exit_done_line = "wait tts abs thread exit done";
  texts.unknown_line = "cannot process tts msg%d";
  texts.no_completion_line = "tts sync call or api async callback is nullptr skip";
  texts.no_completion_when_waited = true;
  texts.send_enter_line = "tts sendmessage ...";
  texts.send_done_line = "tts sendmessage done";
  texts.notify_lines = true;
  texts.result_line = &ResultFormat;
  return texts;
}

// The synthesis side's process-wide state. Written on
// "tts_abs_handler_thread" only; the trampolines read the callbacks on the
// synthesis engine's threads.
struct TtsSide {
  std::atomic<bool> initialized{false};
  std::atomic<CorvTts::TtsEventCallback> on_event{nullptr};
  std::atomic<CorvTts::TtsDataCallback> on_data{nullptr};
  std::atomic<CorvTts::TtsVolumeCallback> on_volume{nullptr};
  std::atomic<CorvTts::TtsExtraCallback> on_extra{nullptr};

  void Store(const OrvTtsApiRequest& request) {
    on_event.store(request.on_event);
    on_data.store(request.on_data);
    on_volume.store(request.on_volume);
    on_extra.store(request.on_extra);
  }
  void Forget() {
    on_event.store(nullptr);
    on_data.store(nullptr);
    on_volume.store(nullptr);
    on_extra.store(nullptr);
  }
};

TtsSide& Side() {
  static TtsSide* const side = new TtsSide;  // read by engine threads until the library is unloaded
  return *side;
}

// The engine's callbacks: each calls the application's callback of its role
// with a null user data.
void ttsListenerOnEvent(void*, int event, const char* task_id, int code) {
  if (CorvTts::TtsEventCallback fn = Side().on_event.load()) fn(nullptr, event, task_id, code);
}

void ttsListenerOnData(void*, const char* info, int info_len, const char* audio, int audio_len, const char* task_id) {
  if (CorvTts::TtsDataCallback fn = Side().on_data.load()) fn(nullptr, info, info_len, audio, audio_len, task_id);
}

void ttsListenerOnVolume(void*, int volume, int reserved) {
  if (CorvTts::TtsVolumeCallback fn = Side().on_volume.load()) fn(nullptr, volume, reserved);
}

void ttsListenerOnSpare(void*, int64_t handle, intptr_t a, intptr_t b, intptr_t c, intptr_t d) {
  if (CorvTts::TtsExtraCallback fn = Side().on_extra.load()) fn(nullptr, handle, a, b, c, d);
}

// The text, or null when it is empty.
const char* OrNull(const std::string& text) { return text.empty() ? nullptr : text.c_str(); }

}  // namespace

// ---------------------------------------------------------------------------
// The layer

OrvTtsAbsLayer* OrvTtsAbsLayer::GetInstance() {
  static OrvTtsAbsLayer instance;
  return &instance;
}

OrvTtsAbsLayer::OrvTtsAbsLayer() : OrvTtsAbsLayer(Options()) {}

OrvTtsAbsLayer::OrvTtsAbsLayer(Options options) : requests_(LayerTexts(), options.sync_timeout_ms) {
  handler_ = options.make_handler ? options.make_handler(this) : std::make_shared<OrvTtsAbsLayerHandler>(this);
  requests_.Start(handler_);
}

OrvTtsAbsLayer::~OrvTtsAbsLayer() {
  requests_.Exit();
  Side().initialized.store(false);  // the engine is not released here
  handler_.reset();
}

bool OrvTtsAbsLayer::IsInitialized() { return Side().initialized.load(); }

int32_t OrvTtsAbsLayer::Initialize(std::shared_ptr<OrvTtsApiRequest> request) {
  return Post(MSG_API_TTS_INIT, std::move(request));
}
int32_t OrvTtsAbsLayer::Release(std::shared_ptr<OrvTtsApiRequest> request) {
  return Post(MSG_API_TTS_RELEASE, std::move(request));
}
int32_t OrvTtsAbsLayer::Play(std::shared_ptr<OrvTtsApiRequest> request) {
  return Post(MSG_API_TTS_PLAY, std::move(request));
}
int32_t OrvTtsAbsLayer::Cancel(std::shared_ptr<OrvTtsApiRequest> request) {
  return Post(MSG_API_TTS_CANCEL, std::move(request));
}
int32_t OrvTtsAbsLayer::Pause(std::shared_ptr<OrvTtsApiRequest> request) {
  return Post(MSG_API_TTS_PAUSE, std::move(request));
}
int32_t OrvTtsAbsLayer::Resume(std::shared_ptr<OrvTtsApiRequest> request) {
  return Post(MSG_API_TTS_RESUME, std::move(request));
}
int32_t OrvTtsAbsLayer::SetParam(std::shared_ptr<OrvTtsApiRequest> request) {
  return Post(MSG_API_TTS_SET_PARAM, std::move(request));
}

int32_t OrvTtsAbsLayer::Post(int32_t what, std::shared_ptr<OrvTtsApiRequest> request) {
  if (!request || request->async || !CorvTts::InTtsCallback()) return requests_.Post(what, std::move(request));
  return FromCallback(what, request, [&](const orv::ThreadOwner::Midway& midway) {
    return requests_.Post(what, request, midway);
  });
}

int32_t OrvTtsAbsLayer::FromCallback(int32_t what, const std::shared_ptr<OrvTtsApiRequest>& request,
                                     const std::function<int32_t(const orv::ThreadOwner::Midway&)>& send) {
  // Made inside one of the application's synthesis callbacks: served for
  // this thread, which waits here inside that callback. A release forgets
  // the application's callbacks, and an initialisation after it sets new
  // ones: the ends handed back go through the one of now.
  const CorvTts::TtsEventCallback on_event = Side().on_event.load();
  std::shared_ptr<CorvTts::TtsCaller> caller = CorvTts::TtsCaller::OfThisThread(on_event);
  request->tts_caller = caller;
  bool met_release = false;
  orv::ThreadOwner::Midway midway;
  // A release that runs before it would wait for this very thread: the call
  // is withdrawn as soon as one begins ahead of it.
  midway.give_up = [this, &met_release] {
    met_release = releases_running_.load() > 0;
    return met_release;
  };
  int32_t rc;
  {
    // Queued behind another call, this thread's deliveries wait for that
    // call too: the call does not wait for them.
    const CorvTts::TtsBlockedCaller blocked(caller);
    rc = send(midway);
  }
  CorvTts::TtsKeptEnds ends = caller->Finish();
  if (rc == orv::kOrvErrCallRefused && met_release) {
    LogW(kTag, "sync call %d from a callback refused: a release runs, which waits for the callback's thread", what);
  }
  if (what == MSG_API_TTS_RELEASE) {
    // Inside the release, nothing comes after it: also the ends this thread
    // was handed by earlier calls of its callbacks.
    CorvTts::TtsKeptEnds earlier = CorvTts::TakeKeptEnds();
    earlier.insert(earlier.end(), ends.begin(), ends.end());
    CorvTts::SendHandedEnds(earlier, on_event);
  } else {
    CorvTts::SendAfterCallback(std::move(ends));
  }
  return rc;
}

int32_t OrvTtsAbsLayer::SendMessage(orv::EasyMessage message, std::shared_ptr<OrvTtsApiRequest> request,
                                    bool async) {
  return requests_.SendMessage(std::move(message), std::move(request), async);
}

bool OrvTtsAbsLayer::testIllegalReentrant(const OrvTtsApiRequest& request) {
  return requests_.testIllegalReentrant(request);
}

const char* OrvTtsAbsLayer::GetParam(std::shared_ptr<OrvTtsApiRequest> request) {
  if (!request) return nullptr;
  // The answer belongs to the calling thread, so callers on other threads
  // never overwrite it while it is read.
  thread_local char answer[kMaxAnswerChars + 1];
  auto refuse = [&request]() -> const char* {
    if (request->async && request->on_completion != nullptr) {
      request->on_completion(request->completion_user_data, orv::kOrvErrUnsupported, nullptr);
    }
    return nullptr;
  };
  if (!requests_.testIllegalReentrant(*request)) {
    LogE(kTag, "testIllegalReentrant failed");
    return refuse();
  }
  const std::string name = request->GetParam("kApiKeyTtsParam");
  orv::EasyMessage message;
  message.what = MSG_API_TTS_GET_PARAM;
  auto send = [&](const orv::ThreadOwner::Midway* midway) {
    return requests_.SendAndWait(std::move(message), request, "send message MSG_API_TTS_GET_PARAM",
                                 "SYNC CALL MSG_API_TTS_GET_PARAM TIMEOUT", midway);
  };
  const int32_t code = CorvTts::InTtsCallback()
                           ? FromCallback(MSG_API_TTS_GET_PARAM, request,
                                          [&](const orv::ThreadOwner::Midway& midway) { return send(&midway); })
                           : send(nullptr);
  if (code == orv::kOrvErrCallRefused) return refuse();  // the layer began to exit, or this is its own thread
  answer[0] = '\0';
  if (code != kOrvApiOk) return answer;
  std::string value = request->GetParam("kApiKeyTtsParamValue");
  if (value.size() > kMaxAnswerChars) {
    LogW(kTag, "value of %s has %zu characters, answered cut to %zu", name.c_str(), value.size(), kMaxAnswerChars);
    value.resize(WholeCharactersEnd(value, kMaxAnswerChars));
  }
  std::memcpy(answer, value.c_str(), value.size() + 1);
  return answer;
}

// ---------------------------------------------------------------------------
// The handler

void OrvTtsAbsLayer::OrvTtsAbsLayerHandler::HandleMessage(orv::EasyMessage& message) {
  layer_->requests_.Handle(message, [this](int32_t what, OrvApiRequestBase& base) {
    auto& request = static_cast<OrvTtsApiRequest&>(base);  // the synthesis senders post synthesis requests only
    // While a release runs, the synchronous calls made from inside the
    // application's callbacks and queued behind it are withdrawn (Post).
    const bool release = what == MSG_API_TTS_RELEASE;
    if (release) {
      layer_->releases_running_.fetch_add(1);
      layer_->requests_.WakeWaiters();
    }
    int32_t rc;
    {
      const CorvTts::TtsServing serving(request.tts_caller);
      rc = Run(what, request);
    }
    if (release) layer_->releases_running_.fetch_sub(1);
    return rc;
  });
}

int32_t OrvTtsAbsLayer::OrvTtsAbsLayerHandler::Run(int32_t what, OrvTtsApiRequest& request) {
  switch (what) {
    case MSG_API_TTS_INIT: return HandleInit(request);
    case MSG_API_TTS_RELEASE: return HandleRelease(request);
    case MSG_API_TTS_PLAY: return HandlePlay(request);
    case MSG_API_TTS_CANCEL: return HandleCancel(request);
    case MSG_API_TTS_PAUSE: return HandlePause(request);
    case MSG_API_TTS_RESUME: return HandleResume(request);
    case MSG_API_TTS_GET_PARAM: return HandleGetParam(request);
    case MSG_API_TTS_SET_PARAM: return HandleSetParam(request);
    default: return orv::kOrvErrUnsupported;
  }
}

int32_t OrvTtsAbsLayer::OrvTtsAbsLayerHandler::HandleInit(OrvTtsApiRequest& request) {
  TtsSide& side = Side();
  if (side.initialized.load()) {
    LogW(kTag, "tts already init");
    return CorvTts::kTtsOk;
  }
  ErrMgr::Reset();
  const std::string workspace = request.GetParam("workspace");
  if (workspace.empty()) {
    LogE(kTag, "any of workspace dip dic div tid keep_alive is null");
    return CorvTts::kTtsErrInvalidParam;
  }
  LogI(kTag, "api init with workspace=%s", workspace.c_str());
  int log_level = static_cast<int>(std::strtol(request.GetParam("log_level").c_str(), nullptr, 10));
  if (log_level < kLogLevelVerbose || log_level > kLogLevelNone) log_level = kLogLevelVerbose;
  LogI(kTag, "log level is %d", log_level);

  side.Store(request);
  const CorvTts::TtsCallbacks callbacks = {&ttsListenerOnEvent, &ttsListenerOnData, &ttsListenerOnVolume,
                                           &ttsListenerOnSpare, request.callbacks_user_data};
  const std::string url = request.GetParam("url");
  const std::string app_key = request.GetParam("app_key");
  const std::string token = request.GetParam("token");
  const std::string debug_path = request.GetParam("debug_path");
  const int rc = ttssdk_initialize(nullptr, OrNull(url), OrNull(app_key), OrNull(token), workspace.c_str(),
                                   OrNull(debug_path), &callbacks, log_level, false, false, nullptr, nullptr);
  if (rc != CorvTts::kTtsOk) {
    side.Forget();  // no engine runs that could call them
    return rc;
  }
  side.initialized.store(true);
  LogV(kTag, "init success");
  return rc;
}

int32_t OrvTtsAbsLayer::OrvTtsAbsLayerHandler::HandleRelease(OrvTtsApiRequest&) {
  TtsSide& side = Side();
  if (!side.initialized.load()) {
    LogE(kTag, "release but orv is not init");
    return CorvTts::kTtsErrNoInstance;
  }
  int rc;
  {
    // An end the release leaves to a callback that outlasts it follows that
    // callback through the application's callback of now, not through the
    // trampoline, which reads the callbacks of a later initialisation.
    const CorvTts::TtsEventTarget target(side.on_event.load());
    rc = ttssdk_release();  // the engine's threads have stopped when it returns, or are left inside a callback
  }
  side.Forget();
  side.initialized.store(false);
  return rc;
}

int32_t OrvTtsAbsLayer::OrvTtsAbsLayerHandler::HandlePlay(OrvTtsApiRequest& request) {
  if (!Side().initialized.load()) {
    LogE(kTag, "tts play with orv not init");
    return CorvTts::kTtsErrNoInstance;
  }
  ErrMgr::Reset();
  const std::string text = request.GetParam("kApiKeyTtsText");
  const std::string task_id = request.GetParam("kApiKeyTtsTaskId");
  const std::string priority = request.GetParam("kApiKeyTtsPriority");
  if (text.empty() || priority.empty()) {
    LogE(kTag, "tts play with empty param");
    return CorvTts::kTtsErrInvalidParam;
  }
  return ttssdk_play(priority.c_str(), task_id.c_str(), text.c_str());
}

int32_t OrvTtsAbsLayer::OrvTtsAbsLayerHandler::HandleCancel(OrvTtsApiRequest& request) {
  if (!Side().initialized.load()) {
    LogE(kTag, "tts cancel with orv not init");
    return CorvTts::kTtsErrNoInstance;
  }
  return ttssdk_cancel(OrNull(request.GetParam("kApiKeyTtsCancelTaskId")));
}

int32_t OrvTtsAbsLayer::OrvTtsAbsLayerHandler::HandlePause(OrvTtsApiRequest&) {
  if (!Side().initialized.load()) {
    LogE(kTag, "tts pause with orv not init");
    return CorvTts::kTtsErrNoInstance;
  }
  return ttssdk_pause();
}

int32_t OrvTtsAbsLayer::OrvTtsAbsLayerHandler::HandleResume(OrvTtsApiRequest&) {
  if (!Side().initialized.load()) {
    LogE(kTag, "tts resume with orv not init");
    return CorvTts::kTtsErrNoInstance;
  }
  return ttssdk_resume();
}

int32_t OrvTtsAbsLayer::OrvTtsAbsLayerHandler::HandleSetParam(OrvTtsApiRequest& request) {
  if (!Side().initialized.load()) {
    LogE(kTag, "tts set param with orv not init");
    return CorvTts::kTtsErrNoInstance;
  }
  const std::string name = request.GetParam("kApiKeyTtsParam");
  const std::string value = request.GetParam("kApiKeyTtsParamValue");
  if (name.empty() || value.empty()) {
    LogE(kTag, "parameter or value illegal!");
    return CorvTts::kTtsErrInvalidParam;
  }
  return ttssdk_set_param(name.c_str(), value.c_str());
}

int32_t OrvTtsAbsLayer::OrvTtsAbsLayerHandler::HandleGetParam(OrvTtsApiRequest& request) {
  const std::string name = request.GetParam("kApiKeyTtsParam");
  const char* value = ttssdk_get_param(name.c_str());  // this thread's text: copied at once below
  if (IsLogWritten(kLogLevelVerbose)) {
    LogV(kTag, "value=%s.", value != nullptr ? orv::LoggableParam(name, value).c_str() : "(null)");
  }
  if (value == nullptr) return CorvTts::kTtsErrInvalidParam;
  request.params["kApiKeyTtsParamValue"] = value;
  return CorvTts::kTtsOk;
}

}  // namespace orvsdk
