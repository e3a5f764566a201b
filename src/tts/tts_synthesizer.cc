#include "tts/tts_synthesizer.h"

#include <json/json.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "cloud/kiv_client.h"
#include "cloud/kiv_event.h"
#include "core/err_mgr.h"
#include "core/json_writer.h"
#include "core/log.h"
#include "core/secrets.h"
#include "core/text_utils.h"
#include "core/thread_safety.h"
#include "core/time_utils.h"
#include "transport/connect_setup.h"
#include "tts/tts_caller.h"
#include "tts/tts_codes.h"
#include "tts/tts_fault.h"
#include "tts/tts_params.h"
#include "tts/tts_sound_mgr.h"

namespace {

const char kTag[] = "Synthesizer";
const char kCloudTag[] = "TtsSynthesizerCloud";
const char kLocalTag[] = "TtsSynthesizerLocal";

// A value that differs from another by more than this counts as changed.
constexpr double kEpsilon = 0.000001;
// The service's rate scales: speed above 1 in thousandths, below 1 in
// five-hundredths, volume in fiftieths.
constexpr float kFastRateScale = 1000.0f;
constexpr float kSlowRateScale = 500.0f;
constexpr int kMaxSpeechRate = 500;
constexpr int kMinSpeechRate = -500;
constexpr float kVolumeScale = 50.0f;

orv::Mutex g_waits_mutex;
TtsCloudWaits g_waits GUARDED_BY(g_waits_mutex);

// Held while a local synthesizer reports its failure at Init and Release.
orv::Mutex g_local_mutex;

struct StatusRow {
  int status;
  int code;
};
constexpr StatusRow kStatusTable[] = {
    {40000001, 144001}, {40000002, 144002}, {40000003, 144003}, {40000004, 144004},
    {40000005, 144005}, {40010001, 144100}, {40010002, 144101}, {40010003, 144103},
    {40020105, 144200}, {41020001, 144300}, {51020001, 144400},
};

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms > 0 ? ms : 1)); }

// One synthesis request's callback table, with what its handlers are given:
// the synthesizer's owner, which owns the synthesizer, held for as long as
// the table is (by the synthesis, and by each delivery for its call).
struct RequestTable {
  KivSpeechCallback callbacks;
  std::shared_ptr<void> owner;
};

}  // namespace

TtsCloudWaits GetTtsCloudWaits() {
  orv::MutexLock lock(g_waits_mutex);
  return g_waits;
}

void SetTtsCloudWaits(const TtsCloudWaits& waits) {
  orv::MutexLock lock(g_waits_mutex);
  g_waits = waits;
}

std::string TtsMetaInfoText(const std::string& message) {
  Json::Value root;
  if (!orv::ParseJson(message, orv::JsonParseMode::kLenient, &root)) return "";
  const Json::Value* payload = orv::JsonMember(root, "payload");
  return payload != nullptr ? orv::WriteJson(*payload) : "";
}

int TtsServiceStatusCode(int status) {
  for (const StatusRow& row : kStatusTable) {
    if (row.status == status) return row.code;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// TtsSynthesizerCloud

TtsSynthesizerCloud::TtsSynthesizerCloud(int64_t handle, TtsDataCallback callback, void* user_data,
                                         std::weak_ptr<void> owner)
    : handle_(handle), callback_(callback), user_data_(user_data), owner_(std::move(owner)) {}

TtsSynthesizerCloud::~TtsSynthesizerCloud() = default;

int TtsSynthesizerCloud::Init(int, const std::string&, const std::atomic<int>* player_state) {
  player_state_ = player_state;
  return 0;
}

void TtsSynthesizerCloud::Prepare() { cancel_.store(false); }

std::unique_ptr<KivRequest> TtsSynthesizerCloud::SetRequest(const std::shared_ptr<KivSpeechCallback>& callbacks,
                                                            const std::string& task_id, const std::string& text,
                                                            const TtsParams& params) {
  callbacks->setOnTaskFailed(OnOperationFailed, this);
  callbacks->setOnChannelClosed(OnChannelClosed, this);
  callbacks->setOnBinaryDataReceived(OnBinaryDataRecved, this);
  callbacks->setOnMetaInfo(OnMetaInfoRecved, this);
  callbacks->setOnSynthesisCompleted(OnCompleted, this);
  KivClient client;
  std::unique_ptr<KivRequest> request(client.createSynthesisRequest(callbacks, nullptr));
  if (!request) {
    ErrMgr::ReportError(CorvTts::kTtsErrCloudCreate, kCloudTag, "createSynthesisRequest(%lld) failed",
                        static_cast<long long>(handle_));
    return nullptr;
  }
  request->setParam("text", text.c_str());
  request->setParam("Url", params.url.c_str());
  request->setParam("appkey", params.appkey.c_str());
  request->setToken(params.token.c_str());
  if (!task_id.empty()) {
    LogI(kCloudTag, "taskid=%s", task_id.c_str());
    request->setParam("TaskId", task_id.c_str());
  }
  request->setParam("format", params.encode_type.c_str());
  request->setParam("sample_rate", std::to_string(params.sample_rate).c_str());
  request->setParam("voice", params.font_name.c_str());
  request->setParam("enable_subtitle", params.enable_subtitle ? "1" : "0");
  if (params.callback_raw_data) {
    if (std::fabs(params.pitch_level) > kEpsilon) {
      request->setParam("pitch_rate", FloatToString(params.pitch_level).c_str());
    }
    const float speed = params.speed_level;
    if (std::fabs(speed - 1.0f) > kEpsilon) {
      int rate = 0;
      if (speed >= 1.0f) {
        rate = static_cast<int>((speed - 1.0f) * kFastRateScale);
        if (rate > kMaxSpeechRate) rate = kMaxSpeechRate;
      } else {
        rate = static_cast<int>((speed - 1.0f) * kSlowRateScale);
        if (rate < kMinSpeechRate) rate = kMinSpeechRate;
      }
      request->setParam("speech_rate", std::to_string(rate).c_str());
    }
    if (params.volume != 1.0f) {
      request->setParam("volume", std::to_string(static_cast<int>(params.volume * kVolumeScale)).c_str());
    }
  }
  request->setSendTimeoutOnHttpDns(params.httpdns_timeout);
  request->setSendTimeoutOnLocalDns(params.localdns_timeout);
  request->setRecvTimeout(params.recv_timeout);
  request->setContext(params.context.c_str());
  if (params.direct_host && !params.host.empty()) {
    LogI(kCloudTag, "Set host => %s", params.host.c_str());
    request->setParam("Host", params.host.c_str());
    request->setParam("DirectHost", "true");
  } else {
    LogI(kCloudTag, "disable direct host");
    request->setParam("DirectHost", "false");
  }
  request->kiv().setSessionWaits(GetTtsCloudWaits().session);
  return request;
}

int TtsSynthesizerCloud::Synthetise(const std::string& task_id, const std::string& text, const TtsParams& params) {
  // Counted before the cancel flag is read under the request lock: a cancel
  // either waits for this synthesis or is seen by it before its start.
  uint64_t serial = 0;
  {
    orv::MutexLock lock(serial_mutex_);
    serial = ++begun_;
  }
  // The request's table, a new one per request: the request keeps only a
  // weak reference, so a receive thread the request's end leaves holds it
  // for the delivery it is in and delivers nothing once this call has
  // returned. The table holds the owner: a delivery under way keeps the
  // synthesizer its handlers are given, also once the owner's last other
  // reference has gone (the owner then ends on that thread, after the
  // delivery). The owner never holds the table.
  const auto table = std::make_shared<RequestTable>();
  table->owner = owner_.lock();
  const std::shared_ptr<KivSpeechCallback> callbacks(table, &table->callbacks);
  first_data_.store(true);
  start_ns_.store(GetUptimeNs());
  completed_.store(false);
  error_code_.store(0);
  finished_.store(false);
  int result = 0;
  // Outlives the try: however the start ends, normally or by an exception,
  // the request is forgotten under the request lock before it is destroyed,
  // so a cancel never reaches a request that is gone.
  std::unique_ptr<KivRequest> request;
  try {
    request = SetRequest(callbacks, task_id, text, params);
    if (!request) {
      result = CorvTts::kTtsErrCloudStart;
    } else {
      // A cancel or a release ends the start's waits (the connection's
      // set-up, the service's first event) through this, instead of waiting
      // for the start to return.
      auto abort = std::make_shared<transport::ConnectAbort>();
      request->kiv().params()->connectLimits().abort = abort;
      bool go = false;
      {
        orv::MutexLock lock(request_mutex_);
        // A cancel that came before the start is kept: the task ends here.
        if (cancel_.load()) {
          LogI(kCloudTag, "(%lld)cancelled before the start", static_cast<long long>(handle_));
        } else {
          start_abort_ = abort;
          go = true;
        }
      }
      bool started = false;
      if (go) {
        CorvTts::RunTtsFaultHook("start", task_id.c_str());
        const int rc = request->start();
        orv::MutexLock lock(request_mutex_);
        start_abort_.reset();
        if (rc == 0) {
          started = true;
          request_ = request.get();
          // A cancel whose abort came after the service's first event: the
          // connection is closed here, as the cancel would have closed it.
          if (cancel_.load()) request_->closeSocket();
        } else {
          result = CorvTts::kTtsErrCloudStart;
        }
      }
      // Waits until the session has ended; the audio arrives meanwhile on
      // the receive thread.
      if (started) request->stop();
    }
  } catch (const std::exception& e) {
    LogE(kCloudTag, "synthesis failed: %s", e.what());
    result = CorvTts::kTtsErrCloudStart;
  } catch (...) {
    LogE(kCloudTag, "synthesis failed");
    result = CorvTts::kTtsErrCloudStart;
  }
  {
    orv::MutexLock lock(request_mutex_);
    start_abort_.reset();
    request_ = nullptr;
    request.reset();
  }
  CorvTts::RunTtsFaultHook("end", task_id.c_str());
  int code = error_code_.load() != 0 ? error_code_.load() : result;
  // Only the service's completion makes a success: a close, a broken
  // connection or an unmapped failure after the start does not.
  if (code == 0 && !completed_.load() && !cancel_.load()) code = CorvTts::kTtsErrCloudStart;
  if (code != 0) {
    // The synthesis ends below whatever the delivery does: a cancel waits
    // for that end.
    try {
      Produce2CallBack(kTtsDataEventFailed, nullptr, 0, nullptr, 0, code);
    } catch (const std::exception& e) {
      LogE(kCloudTag, "synthesis failed: %s", e.what());
    }
  }
  finished_.store(true);
  {
    orv::MutexLock lock(serial_mutex_);
    ended_ = serial;
  }
  serial_ended_.notify_all();
  LogI(kCloudTag, "Synthetise done");
  return code;
}

void TtsSynthesizerCloud::Produce2CallBack(int event, const char* info, int info_len, const char* audio,
                                           int audio_len, int code) {
  // Runs on a thread that holds the request's table, and through it the
  // owner, which owns this synthesizer: a release that does not wait for a
  // callback taking its time frees nothing used here, also after the
  // callback.
  if (cancel_.load()) {
    LogI(kCloudTag, "Produce2CallBack: cancel return directly");
    return;
  }
  const int poll_ms = GetTtsCloudWaits().poll_ms;
  bool paused_logged = false;
  while (player_state_ != nullptr && player_state_->load() == 4) {
    if (cancel_.load()) {
      LogW(kCloudTag, "cloud cancel .. ");
      return;
    }
    if (event == kTtsDataEventCompleted || event == kTtsDataEventFailed) break;
    if (!paused_logged) {
      LogW(kCloudTag, "cloud pause .. ");
      paused_logged = true;
    }
    SleepMs(poll_ms);
  }
  if (cancel_.load()) return;
  if (callback_ != nullptr) callback_(user_data_, event, info, info_len, audio, audio_len, code);
  if (first_data_.exchange(false)) {
    latency_ms_.store(static_cast<int>((GetUptimeNs() - start_ns_.load()) / 1000000));
    LogI(kCloudTag, "latency=%d", latency_ms_.load());
  }
}

uint64_t TtsSynthesizerCloud::Cancel() {
  // The flag first: a synthesis that has not started yet sees it under the
  // request mutex and skips its start.
  cancel_.store(true);
  uint64_t serial = 0;
  {
    orv::MutexLock lock(request_mutex_);
    if (start_abort_ != nullptr) {
      // The start is still waiting (for the connection or the service's
      // first event): it ends now, and reports nothing.
      LogW(kCloudTag, "(%lld)cancel ends the start in progress", static_cast<long long>(handle_));
      start_abort_->Abort();
    }
    if (request_ != nullptr) {
      LogW(kCloudTag, "request cancel ...");
      request_->closeSocket();
      LogW(kCloudTag, "request cancel done done");
    }
    orv::MutexLock serial_lock(serial_mutex_);
    if (begun_ != ended_) serial = begun_;
  }
  return serial;
}

bool TtsSynthesizerCloud::WaitEnded(uint64_t serial) {
  if (serial == 0) return true;
  const int wait_ms = CorvTts::BoundedWaitMs(GetTtsCloudWaits().cancel_wait_ms);
  orv::UniqueLock lock(serial_mutex_);
  if (ended_ >= serial) return true;
  LogW(kCloudTag, "cloud cancel.");
  if (serial_ended_.wait_for(lock, std::chrono::milliseconds(wait_ms), [&]() REQUIRES(serial_mutex_) { return ended_ >= serial; })) {
    return true;
  }
  LogE(kCloudTag, "(%lld)synthesis did not end within %d ms", static_cast<long long>(handle_), wait_ms);
  return false;
}

bool TtsSynthesizerCloud::Release() {
  LogI(kCloudTag, "Release, handle %lld", static_cast<long long>(handle_));
  cancel_.store(true);
  return true;
}

void TtsSynthesizerCloud::OnOperationFailed(KivEvent* event, void* user) {
  auto* self = static_cast<TtsSynthesizerCloud*>(user);
  if (self == nullptr || event == nullptr) return;
  if (IsLogWritten(kLogLevelInfo)) {
    LogI(kCloudTag, "OnOperationFailed: %s", orv::LoggablePeerText(event->getErrorMessage()).c_str());
  }
  self->error_code_.store(TtsServiceStatusCode(event->getStatusCode()));
}

void TtsSynthesizerCloud::OnChannelClosed(KivEvent* event, void*) {
  if (event == nullptr) return;
  if (IsLogWritten(kLogLevelInfo)) {
    LogI(kCloudTag, "OnChannelClosed: %s", orv::LoggablePeerText(event->getResponse()).c_str());
  }
}

void TtsSynthesizerCloud::OnBinaryDataRecved(KivEvent* event, void* user) {
  auto* self = static_cast<TtsSynthesizerCloud*>(user);
  if (self == nullptr || event == nullptr) return;
  const std::vector<uint8_t>& bytes = event->bytes();
  LogV(kCloudTag, "OnBinaryDataRecved:%d", static_cast<int>(bytes.size()));
  self->Produce2CallBack(kTtsDataEventData, nullptr, 0, reinterpret_cast<const char*>(bytes.data()),
                         static_cast<int>(bytes.size()), 0);
}

void TtsSynthesizerCloud::OnMetaInfoRecved(KivEvent* event, void* user) {
  auto* self = static_cast<TtsSynthesizerCloud*>(user);
  if (self == nullptr || event == nullptr) return;
  const std::string& text = event->getResponse();
  LogI(kCloudTag, "OnMetaInfoRecved: %d", static_cast<int>(text.size()));
  const std::string info = TtsMetaInfoText(text);
  self->Produce2CallBack(kTtsDataEventData, info.c_str(), static_cast<int>(info.size()), nullptr, 0, 0);
}

void TtsSynthesizerCloud::OnCompleted(KivEvent* event, void* user) {
  auto* self = static_cast<TtsSynthesizerCloud*>(user);
  if (self == nullptr || event == nullptr) return;
  LogI(kCloudTag, "OnCompleted: %d", static_cast<int>(event->getResponse().size()));
  self->completed_.store(true);
  self->Produce2CallBack(kTtsDataEventCompleted, nullptr, 0, nullptr, 0, 0);
}

// ---------------------------------------------------------------------------
// TtsSynthesizerLocal

TtsSynthesizerLocal::TtsSynthesizerLocal(int64_t handle, TtsDataCallback callback, void* user_data)
    : handle_(handle), callback_(callback), user_data_(user_data) {}

TtsSynthesizerLocal::~TtsSynthesizerLocal() {
  if (worker_.joinable()) worker_.join();
}

int TtsSynthesizerLocal::Init(const TtsParams& params, const std::atomic<int>* player_state) {
  orv::MutexLock lock(g_local_mutex);
  ErrMgr::ReportError(CorvTts::kTtsErrLocalUnavailable, kLocalTag, "(%lld)do not using TTS_LOCAL_ENGINE",
                      static_cast<long long>(handle_));
  LogE(kLocalTag, "there is no local synthesizer: synthesis needs the workspace's tts/parameter.cfg with "
                  "\"mode_type\": 2 (mode_type is %d; without the file it is 1)", params.mode_type);
  player_state_ = player_state;
  return CorvTts::kTtsErrLocalUnavailable;
}

int TtsSynthesizerLocal::Synthetise(const std::string&, const TtsParams&) {
  ErrMgr::ReportError(CorvTts::kTtsErrLocalUnavailable, kLocalTag, "(%lld)do not using TTS_LOCAL_ENGINE. failed ...",
                      static_cast<long long>(handle_));
  {
    orv::MutexLock lock(mutex_);
    cancel_ = false;
    finished_ = true;
  }
  done_.notify_all();
  LogI(kLocalTag, "Synthetise(%lld) done", static_cast<long long>(handle_));
  return CorvTts::kTtsErrLocalUnavailable;
}

void TtsSynthesizerLocal::Cancel() {
  auto h = static_cast<long long>(handle_);
  LogI(kLocalTag, "cancel(%lld) ...", h);
  orv::UniqueLock lock(mutex_);
  cancel_ = true;
  if (!finished_) {
    LogI(kLocalTag, "wait 2 seconds ...");
    done_.wait_for(lock, std::chrono::milliseconds(kCancelWaitMs), [this]() REQUIRES(mutex_) { return finished_; });
    LogI(kLocalTag, "wait done");
  }
  LogI(kLocalTag, "cancel(%lld) done", h);
}

bool TtsSynthesizerLocal::Release() {
  auto h = static_cast<long long>(handle_);
  LogI(kLocalTag, "Release(%lld) ...", h);
  if (!released_) {
    released_ = true;
    if (worker_.joinable()) {
      LogI(kLocalTag, "safe entry ...");
      worker_.join();
      LogI(kLocalTag, "safe entry done");
    }
  }
  {
    orv::MutexLock lock(g_local_mutex);
    ErrMgr::ReportError(CorvTts::kTtsErrLocalUnavailable, kLocalTag, "release(%lld):do not using TTS_LOCAL_ENGINE",
                        h);
  }
  LogI(kLocalTag, "Release(%lld) done", h);
  return true;
}

// ---------------------------------------------------------------------------
// CorvTts::Synthesizer

namespace CorvTts {

Synthesizer::Synthesizer() = default;

Synthesizer::~Synthesizer() = default;

int Synthesizer::Init(int64_t handle, ::TtsDataCallback callback, const TtsParams* params, void* user_data,
                      const std::atomic<int>* player_state, std::weak_ptr<void> owner) {
  handle_ = handle;
  if (params == nullptr) {
    ErrMgr::ReportError(kTtsErrInvalidParam, kTag, "params is null");
    return kTtsErrInvalidParam;
  }
  synthesize_mode_ = params->mode_type;
  LogI(kTag, "synthesize_mode:%d", synthesize_mode_);
  if (synthesize_mode_ > kModeLocal) {
    cloud_ = std::make_unique<TtsSynthesizerCloud>(handle, callback, user_data, std::move(owner));
    const int code = cloud_->Init(params->sample_rate, params->encode_type, player_state);
    if (code != 0) return code;
    if (synthesize_mode_ > kModeCloudFirst) return 0;
  }
  local_ = std::make_unique<TtsSynthesizerLocal>(handle, callback, user_data);
  return local_->Init(*params, player_state);
}

void Synthesizer::Prepare() {
  if (cloud_) cloud_->Prepare();
}

int Synthesizer::Synthetise(std::atomic<int>* source, int mode, const std::string& task_id,
                            const std::string& text, const TtsParams& params) {
  int result = 0;
  if (mode >= kModeCloudFirst && cloud_) {
    if (mode == kModeCloudFirst && params.network_status == kTtsNetworkBroken) {
      LogW(kTag, "network broken, skip cloud ..");
      result = kTtsErrNetworkBroken;
    } else {
      task_mode_.store(kModeCloud);
      if (source != nullptr) source->store(kTtsDataSourceCloud);
      LogI(kTag, "cloud synthetise ..");
      result = cloud_->Synthetise(task_id, text, params);
      LogI(kTag, "cloud done, mode=%d", mode);
    }
  }
  if (mode > kModeCloudFirst || !local_) return result;
  if (mode != kModeLocal && result == 0 && cloud_) {
    LogW(kTag, "note:task_mode=%d", task_mode_.load());
    return 0;
  }
  task_mode_.store(kModeLocal);
  if (source != nullptr) source->store(kTtsDataSourceLocal);
  result = local_->Synthetise(text, params);
  if (result != 0) {
    LogE(kTag, "synthetise failed");
    return result;
  }
  return 0;
}

bool Synthesizer::Cancel(uint64_t* serial) {
  if (serial != nullptr) *serial = 0;
  const int mode = task_mode_.load();
  if (mode == kModeCloud && cloud_) {
    const uint64_t running = cloud_->Cancel();
    if (serial != nullptr) *serial = running;
    return true;
  }
  if (mode == kModeLocal && local_) {
    local_->Cancel();
    return true;
  }
  LogW(kTag, "check task_mode:%d..", mode);
  return false;
}

void Synthesizer::WaitCancelled(uint64_t serial) {
  if (cloud_) cloud_->WaitEnded(serial);
}

bool Synthesizer::Release() {
  LogI(kTag, "Release ...");
  if (local_) {
    local_->Cancel();
    local_->Release();
    local_.reset();
  }
  if (cloud_) {
    // Kept to this object's end: a delivery left running may still be in it.
    cloud_->WaitEnded(cloud_->Cancel());
    cloud_->Release();
  }
  LogI(kTag, "Release done");
  return true;
}

}  // namespace CorvTts
