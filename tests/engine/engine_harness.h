// The speech engine in a box: the real engine over the real local engine
// bridge and the real recorder, with an owner that serves speech frames, an
// event thread that records the reports, and a cloud side that records its
// calls.
#ifndef ORV_TESTS_ENGINE_ENGINE_HARNESS_H_
#define ORV_TESTS_ENGINE_ENGINE_HARNESS_H_

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cloud/kiv_config.h"
#include "cloud/va_param.h"
#include "core/orv_config.h"
#include "core/thread_owner.h"
#include "engine/asr_cei_if.h"
#include "engine/asr_engine.h"
#include "engine/dialog_event_callback_if.h"
#include "engine_events.h"
#include "pemb/utils.h"
#include "support/log_capture.h"
#include "support/speech_like.h"
#include "support/test_paths.h"
#include "support/wait.h"

namespace orv::test {

// The facade's initialisation: the bridge's thread runs for the whole process.
class BridgeEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_EQ(AsrCeiIf::GetInstance().Initialize(), 0); }
  void TearDown() override { AsrCeiIf::GetInstance().Uninitialize(); }
};

// An owner whose application hands over speech in 20 ms frames.
class SpeechOwner : public AsrEngineOwner {
 public:
  explicit SpeechOwner(OrvConfig* config) : config_(config), speech_(SpeechLike(16000 * 4)) {}
  OrvConfig* GetConfig() override { return config_; }
  int32_t RequestAudioData(void* buffer, int32_t length) override {
    if (mute.load()) return 0;
    std::lock_guard<std::mutex> lock(mutex_);
    const size_t bytes = static_cast<size_t>(length);
    auto* out = static_cast<uint8_t*>(buffer);
    const auto* in = reinterpret_cast<const uint8_t*>(speech_.data());
    const size_t total = speech_.size() * 2;
    for (size_t i = 0; i < bytes; ++i) out[i] = in[(offset_ + i) % total];
    offset_ = (offset_ + bytes) % total;
    reads_.fetch_add(1);
    return length;
  }
  void RequestAudioState(int32_t state) override {
    if (state == kAudioStateOpen && open_delay_ms.load() > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(open_delay_ms.load()));
    }
    if (state == kAudioStateOpen && on_open) on_open();
    std::lock_guard<std::mutex> lock(mutex_);
    states_.push_back(state);
  }
  void OnRmsChanged(float*, int32_t) override {}
  bool RequestUpdateDialog(std::string&) override {
    if (on_update_dialog) on_update_dialog();
    return false;
  }
  std::weak_ptr<const void> Life() const override { return life; }

  int Reads() const { return reads_.load(); }
  // What owns the engine, as the dialog engine's life does (set before the
  // engine is initialised); empty: the harness alone owns it.
  std::weak_ptr<const void> life;
  // The application's open takes this long (a slow audio source).
  std::atomic<int> open_delay_ms{0};
  // Hands over no audio: the local engine then reports nothing of its own,
  // only what a test feeds its bridge.
  std::atomic<bool> mute{false};
  // Runs inside the application's open (set before the engine starts).
  std::function<void()> on_open;
  // Runs inside the request for new dialog data (a main keyword's spotting).
  std::function<void()> on_update_dialog;

 private:
  OrvConfig* const config_;
  const std::vector<int16_t> speech_;
  std::mutex mutex_;
  size_t offset_ = 0;
  std::vector<int32_t> states_;
  std::atomic<int> reads_{0};
};

// The dialog engine's event thread as the speech engine sees it: every
// report is posted to a thread of its own and recorded there.
class RecordingEvents : public DialogEventCallbackIf {
 public:
  struct Report {
    std::string name;
    int32_t code = 0;
    std::string text;
  };

  RecordingEvents() : thread_("dialog_event_callback", [](EasyMessage& m) { delete static_cast<Report*>(m.obj); }) {}
  ~RecordingEvents() override { thread_.Stop(); }

  void Start() {
    if (thread_.IsRunning()) return;  // a failed initialisation sends no destroy
    handler_ = std::make_shared<Handler>(this);
    ASSERT_EQ(thread_.Start(handler_), ThreadOwner::kStartOk);
  }
  std::vector<Report> Reports() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return reports_;
  }
  std::vector<Report> Named(const std::string& name) const {
    std::vector<Report> out;
    for (const Report& r : Reports()) {
      if (r.name == name) out.push_back(r);
    }
    return out;
  }
  bool WaitFor(const std::string& name, size_t count = 1) const {
    return WaitUntil([&] { return Named(name).size() >= count; });
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    reports_.clear();
  }
  // Runs on the event thread for every report, after it was recorded.
  std::function<void(const Report&)> hook;

  void SendAsrEventVadTimeout() override { Send("vad_timeout"); }
  void SendAsrEventRecognitionResult(const std::string& text, bool, bool) override { Send("result", 0, text); }
  void SendAsrEventVadStart() override { Send("vad_start"); }
  void SendAsrEventVadEnd() override { Send("vad_end"); }
  void SendAsrKwsSpotted(int32_t, int32_t, int32_t, const std::string& w) override { Send("kws_spotted", 0, w); }
  void SendAsrKwsStart() override { Send("kws_start"); }
  void SendAsrKwsEnd(const std::string& text) override { Send("kws_end", 0, text); }
  void SendAsrKwsTrusted(int32_t, int32_t, int32_t, const std::string& w) override { Send("kws_trusted", 0, w); }
  void SendAsrInitDone(bool success) override { Send("init_done", success ? 1 : 0); }
  void SendAsrDestroy() override {
    Send("destroy");
    thread_.StopAfterQueued();
  }
  void SendAsrError(int32_t code, const std::string& text) override { Send("error", code, text); }
  void SendSessionUpdate(const std::string& text) override { Send("session_update", 0, text); }
  void SendDialogResult(const std::string& text, bool) override { Send("dialog_result", 0, text); }
  void SendText2ActionResult(int32_t code, const std::string& text, uint32_t) override { Send("t2a", code, text); }
  void SendWwvResult(int32_t type, bool accepted) override { Send("wwv", type, accepted ? "1" : "0"); }
  void SendVprResult(const std::string& text) override { Send("vpr", 0, text); }
  void SendAttrResult(const std::string& text) override { Send("attr", 0, text); }
  void SendTtsData(const uint8_t*, size_t count) override { Send("tts_data", static_cast<int32_t>(count)); }
  void SendTtsComplete(const std::string& text) override { Send("tts_complete", 0, text); }
  void SendWuwHint() override { Send("wuw_hint"); }
  void SendWarning(int32_t code, const std::string& text) override { Send("warning", code, text); }
  void SendException(const std::string& text) override { Send("exception", 0, text); }
  void SendSentenceStart(const std::string& text) override { Send("sentence_start", 0, text); }
  void SendSentenceEnd(const std::string& text) override { Send("sentence_end", 0, text); }
  void SendSentenceSemantics(const std::string& text) override { Send("semantics", 0, text); }
  void SendTranscriberComplete(const std::string& text) override { Send("transcriber", 0, text); }
  void SendRecorderData(const int16_t*, size_t count, int32_t) override {
    Send("recorder_data", static_cast<int32_t>(count));
  }

 private:
  class Handler : public EasyHandler {
   public:
    explicit Handler(RecordingEvents* owner) : owner_(owner) {}
    void HandleMessage(EasyMessage& message) override {
      std::unique_ptr<Report> report(static_cast<Report*>(message.obj));
      {
        std::lock_guard<std::mutex> lock(owner_->mutex_);
        owner_->reports_.push_back(*report);
      }
      if (owner_->hook) owner_->hook(*report);
    }

   private:
    RecordingEvents* const owner_;
  };

  void Send(const std::string& name, int32_t code = 0, const std::string& text = "") {
    EasyMessage message;
    message.obj = new Report{name, code, text};
    thread_.Post(message);
  }

  ThreadOwner thread_;
  std::shared_ptr<Handler> handler_;
  mutable std::mutex mutex_;
  std::vector<Report> reports_;
};

// A cloud side that records its calls.
class RecordingCloud : public AsrCloudIf {
 public:
  struct Log {
    std::mutex mutex;
    std::vector<std::string> calls;
    std::vector<std::string> stop_contexts;  // app name of each assistant stop
    std::atomic<bool> running{false};         // what IsRunning answers
    std::atomic<int> audio_bytes{0};
    std::atomic<int32_t> setup_result{0};    // what SetUp answers
    // Runs inside EndWithContext (on the caller's thread).
    std::function<void()> on_end_with_context;
    // Runs inside StopAssistant (on "asr_thread"), after the call is logged.
    std::function<void()> on_stop_assistant;
  };
  explicit RecordingCloud(std::shared_ptr<Log> log) : log_(std::move(log)) {}
  int32_t SetUp(const KivConfig& config, bool wwv) override {
    Add("SetUp(" + config.GetKey() + "," + (wwv ? "wwv" : "-") + ")");
    return log_->setup_result.load();
  }
  void Release() override { Add("Release"); }
  void UpdateConfig(const KivConfig& config) override {
    Add("UpdateConfig(" + config.GetKey() + "," + config.GetToken() + ")");
  }
  bool IsRunning() override { return log_->running.load(); }
  void Cancel() override {
    Add("Cancel");
    log_->running.store(false);
  }
  void End(const Context&) override { Add("End"); }
  void Start() override { Add("Start"); }
  void SendAudio(const uint8_t*, int32_t length) override { log_->audio_bytes.fetch_add(length); }
  void EndWithContext(const Context&) override {
    Add("EndWithContext");
    if (log_->on_end_with_context) log_->on_end_with_context();
  }
  void StopAssistant(const VAParam& param) override {
    {
      std::lock_guard<std::mutex> lock(log_->mutex);
      log_->calls.push_back("StopAssistant");
      log_->stop_contexts.push_back(param.context.app_name);
    }
    if (log_->on_stop_assistant) log_->on_stop_assistant();
  }

 private:
  void Add(const std::string& call) {
    std::lock_guard<std::mutex> lock(log_->mutex);
    log_->calls.push_back(call);
  }
  std::shared_ptr<Log> log_;
};

// A workspace the local engine accepts.
inline void MakeWorkspace(const std::string& path) { pemb::MakeDirs(path + "/mandarin/x"); }

inline KivConfig TestKivConfig() {
  KivConfig kiv;
  kiv.SetUrl("wss://127.0.0.1:1/v1");
  kiv.SetKey("test-appkey-77");
  kiv.SetToken("test-token-88");
  kiv.SetSrFormat("opus");
  return kiv;
}

inline std::vector<AudioConfig> DefaultAudio() {
  std::vector<AudioConfig> configs;
  AddDefaultAudioConfig(&configs);
  return configs;
}

inline int ThreadsNamed(const std::string& full_name) {
  const std::string name = full_name.substr(0, 15);
  int count = 0;
  for (const std::string& thread : ThreadNames()) count += thread == name ? 1 : 0;
  return count;
}

inline bool NoEngineThreadLeft() {
  return WaitUntil([] {
    return ThreadsNamed("asr_thread") == 0 && ThreadsNamed("recorder_thread") == 0 &&
           ThreadsNamed("audio_process_thread") == 0;
  });
}

// One engine with its neighbours; Init() runs Initialize.
class EngineHarness {
 public:
  EngineHarness() : owner(&product), cloud_log(std::make_shared<RecordingCloud::Log>()) {
    MakeWorkspace(workspace.path());
    product.SetServiceMode(5);
    // The commands answer in milliseconds here: one that is never answered
    // fails its test in two seconds, with its code, not in eight.
    options.waits.command_ms = 2000;
  }
  ~EngineHarness() { Release(); }

  void Build() {
    AsrEngineOptions opts = options;
    auto log = cloud_log;
    if (!real_cloud) opts.make_cloud = [log] { return std::make_unique<RecordingCloud>(log); };
    if (from_factory) {
      // The SDK's factory makes an AsrEngine.
      engine.reset(static_cast<AsrEngine*>(MakeAsrEngineFactory(opts)(&owner, &events).release()));
      return;
    }
    engine = std::make_unique<AsrEngine>(&owner, &events, opts);
  }
  int32_t Init(const std::vector<AudioConfig>& audio = DefaultAudio(), bool callback_recording = true,
               int32_t service_mode = 5, const std::string& path = "", int32_t language = 0) {
    if (engine == nullptr) Build();
    events.Start();
    return engine->Initialize(audio, true, callback_recording, false, "default_tag",
                              path.empty() ? workspace.path() : path, save.path(), language, service_mode,
                              kiv_config, Context());
  }
  void Release() {
    if (engine != nullptr) {
      engine->Uninitialize();
      engine.reset();
    }
  }
  std::vector<std::string> CloudCalls() {
    std::lock_guard<std::mutex> lock(cloud_log->mutex);
    return cloud_log->calls;
  }
  std::string Param(const char* name) {
    char buffer[256];
    AsrCeiIf::GetInstance().GetParam(name, buffer, sizeof(buffer));
    return buffer;
  }
  int32_t Post(int32_t what, int wait_ms = 3000, int32_t p1 = 0, int32_t p2 = 0, int32_t p3 = 0) {
    EasyMessage m;
    m.what = what;
    m.param1 = p1;
    m.param2 = p2;
    m.param3 = p3;
    return engine->PostCommand(m, wait_ms, -1);
  }

  TempDir workspace;
  TempDir save;
  OrvConfig product;
  SpeechOwner owner;
  RecordingEvents events;
  std::shared_ptr<RecordingCloud::Log> cloud_log;
  AsrEngineOptions options;
  bool real_cloud = false;  // the engine's own cloud wrappers instead of the recording side
  bool from_factory = false;  // made by MakeAsrEngineFactory (its keyword actors) instead of directly
  KivConfig kiv_config = TestKivConfig();
  std::unique_ptr<AsrEngine> engine;
};

}  // namespace orv::test

#endif  // ORV_TESTS_ENGINE_ENGINE_HARNESS_H_
