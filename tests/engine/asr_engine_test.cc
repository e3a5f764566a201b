// The speech engine over the real local engine bridge, the real recorder and
// a recording cloud side: lifecycle and its failures, the command thread,
// the keys it writes, its parameter operations and the wake-word commands.
#include <gtest/gtest.h>

#include <json/value.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/json_writer.h"
#include "core/orv_codes.h"
#include "engine/asr_engine_states.h"
#include "core/log.h"
#include "engine_harness.h"
#include "support/scoped_thread.h"

namespace {

using namespace orv;        // NOLINT
using namespace orv::test;  // NOLINT

const ::testing::Environment* const kBridge = ::testing::AddGlobalTestEnvironment(new BridgeEnvironment);

class AsrEngineTest : public ::testing::Test {
 protected:
  LogCapture capture_;
};

TEST_F(AsrEngineTest, FiftyCyclesKeepTheThreadCountFlat) {
  const int baseline = CountThreads();
  for (int i = 0; i < 50; ++i) {
    EngineHarness h;
    ASSERT_EQ(h.Init(), 0) << "cycle " << i;
    // (The audio source's unnamed worker, started from it, shows the same name.)
    ASSERT_GE(ThreadsNamed("asr_thread"), 1);
    h.Release();
    ASSERT_TRUE(h.events.WaitFor("destroy"));
  }
  EXPECT_TRUE(WaitForThreadsAtMost(baseline));
  EXPECT_TRUE(capture_.NeverMentions("test-appkey-77"));
  EXPECT_TRUE(capture_.NeverMentions("test-token-88"));
}

// A release racing the local engine's callbacks with the debug logs on: the
// bridge's thread keeps handing the engine paths of debug recordings (each a
// line of kws_orvsdk.log) while the engine is uninitialised. No read of the
// switch or write of a log meets the release's close unsynchronised (the
// sanitizer builds report one), and every line written is whole. Nothing is
// logged meanwhile: the log's own lock would order the two threads.
TEST(AsrEngineDebugLogsTest, AReleaseRacingTheLocalEnginesCallbacksIsClean) {
  constexpr int kRounds = 10;
  constexpr int kPaths = 20000;
  const char kLineEnd[] = "    wakeup/d/k.wav\n";
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    EngineHarness h;
    h.product.SetSaveLogs(true);
    ASSERT_EQ(h.Init(), 0);
    const std::string log = h.save.File("kws_orvsdk.log");
    struct Quiet {
      Quiet() { SetLogLevel(kLogLevelNone); }
      ~Quiet() { SetLogLevel(kLogLevelVerbose); }
    } quiet;
    std::atomic<bool> stop{false};
    // Bounded: the bridge's queue holds what its thread has not delivered.
    ScopedThread bridge([&] {
      for (int i = 0; i < kPaths && !stop.load(); ++i) AsrCeiIf::GetInstance().OnDebugWavPath(0, "/d/k.wav");
    }, [&] { stop.store(true); });
    const bool written = WaitUntil([&] { return ReadFile(log).find(kLineEnd) != std::string::npos; });
    h.Release();
    bridge.Join();
    ASSERT_TRUE(written) << "no debug line before the release";
    const std::string text = ReadFile(log);
    size_t lines = 0;
    for (size_t at = 0; at < text.size();) {
      const size_t end = text.find('\n', at);
      ASSERT_NE(end, std::string::npos) << "a cut line at the end";
      const std::string line = text.substr(at, end + 1 - at);
      ASSERT_GE(line.size(), sizeof(kLineEnd) - 1) << line;
      EXPECT_EQ(line.compare(line.size() - (sizeof(kLineEnd) - 1), std::string::npos, kLineEnd), 0) << line;
      ++lines;
      at = end + 1;
    }
    EXPECT_GE(lines, 1u);
  }
}

TEST_F(AsrEngineTest, FailedInitializeLeavesNoThreadAndTheNextOneWorks) {
  struct Row {
    const char* name;
    int32_t code;
  };
  const Row rows[] = {{"outside idle", kOrvErrStopRefused},
                      {"no language folder", kOrvErrInitFailed},
                      {"no recorder set-up", kOrvErrNoAudio},
                      {"cloud wrappers not set up", kOrvErrThreadCreate},
                      {"init wait 0", kAsrErrInitTimeout},
                      {"audio process not answering", kAudioProcessErrTimeout}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EngineHarness h;
    const std::string name = row.name;
    if (name == "init wait 0") h.options.waits.init_ms = 0;
    if (name == "audio process not answering") h.options.waits.audio_process_ms = 0;
    h.Build();
    int32_t rc = 0;
    if (name == "outside idle") {
      h.engine->GetStateMachine().SetState(kAsrStateAsr);
      rc = h.Init();
      h.engine->GetStateMachine().SetState(kAsrStateIdle);
    } else if (name == "no language folder") {
      TempDir empty;
      rc = h.Init(DefaultAudio(), true, 5, empty.path());
      EXPECT_TRUE(capture_.Contains("language sys path"));
      ASSERT_TRUE(h.events.WaitFor("init_done"));
      EXPECT_EQ(h.events.Named("init_done")[0].code, 0);
    } else if (name == "no recorder set-up") {
      rc = h.Init({});
    } else if (name == "cloud wrappers not set up") {
      h.cloud_log->setup_result = kOrvErrThreadCreate;
      rc = h.Init();
      ASSERT_TRUE(h.events.WaitFor("init_done"));
      EXPECT_EQ(h.events.Named("init_done")[0].code, 0);
      EXPECT_EQ(h.CloudCalls().back(), "Release");
      h.cloud_log->setup_result = 0;
    } else if (name == "audio process not answering") {
      rc = h.Init(DefaultAudio(), false);
      EXPECT_TRUE(capture_.Contains("init audio process failed 240100"));
    } else {
      rc = h.Init();
    }
    EXPECT_EQ(rc, row.code);
    EXPECT_TRUE(NoEngineThreadLeft());
    // The same engine initialises next time.
    h.engine.reset();
    h.options.waits = AsrEngineWaits();
    h.Build();
    EXPECT_EQ(h.Init(), 0);
    h.Release();
    EXPECT_TRUE(NoEngineThreadLeft());
  }
}

TEST_F(AsrEngineTest, WithoutCallbackRecordingTheAudioProcessThreadRunsUntilUninitialize) {
  EngineHarness h;
  ASSERT_EQ(h.Init(DefaultAudio(), false), 0);
  EXPECT_TRUE(WaitUntil([] { return ThreadsNamed("audio_process_thread") == 1; }));
  h.Release();
  EXPECT_TRUE(NoEngineThreadLeft());
}

TEST_F(AsrEngineTest, UninitializeInsideTheEventCallback) {
  EngineHarness h;
  Latch done;
  h.events.hook = [&](const RecordingEvents::Report& report) {
    if (report.name == "init_done" && report.code == 1) {
      h.engine->Uninitialize();
      done.Set();
    }
  };
  ASSERT_EQ(h.Init(), 0);
  ASSERT_TRUE(done.Wait());
  EXPECT_TRUE(h.events.WaitFor("destroy"));
  EXPECT_TRUE(NoEngineThreadLeft());
  h.engine.reset();
}

// A local-engine delivery still running in the engine when its release
// gives up on it holds the engine's owner until it returns.
TEST_F(AsrEngineTest, ALocalEngineDeliveryTheReleaseLeavesHoldsTheEnginesOwner) {
  struct ShortWait {
    ShortWait() { AsrCeiIf::SetListenerWaitMs(100); }
    ~ShortWait() { AsrCeiIf::SetListenerWaitMs(-1); }
  } short_wait;
  Latch entered, release;
  EngineHarness h;
  struct Releaser {
    Latch& latch;
    ~Releaser() { latch.Set(); }
  } releaser{release};  // a failed check lets the delivery go before the engine goes
  auto owner_life = std::make_shared<int>(0);
  std::weak_ptr<int> watch = owner_life;
  h.owner.life = owner_life;
  h.owner.on_update_dialog = [&] {
    entered.Set();
    release.Wait();
  };
  ASSERT_EQ(h.Init(), 0);
  ASSERT_TRUE(h.events.WaitFor("init_done"));
  h.engine->GetStateMachine().SetState(kAsrStateStart);
  rukcei::CeiKeywordInfo info = {};
  std::strcpy(info.keyword, "hey orv");
  AsrCeiIf::GetInstance().OnKeywordSpotted(&info);
  ASSERT_TRUE(entered.Wait());
  h.engine->Uninitialize();
  EXPECT_TRUE(capture_.Contains("delivery to a removed listener still runs after 100 ms"));
  owner_life.reset();  // the SDK lets go of the engine
  EXPECT_FALSE(watch.expired());
  release.Set();
  EXPECT_TRUE(WaitUntil([&] { return watch.expired(); }));
  h.engine.reset();
}

TEST_F(AsrEngineTest, InitAndStartKeysReadBackFromTheLocalEngine) {
  for (int rate : {16000, 8000}) {
    SCOPED_TRACE(rate);
    EngineHarness h;
    std::vector<AudioConfig> audio;
    Json::Value member;
    ParseJson(std::string(R"({"module_type":"internal","mic":{"name":"m","sample_rate":)") + std::to_string(rate) +
                  R"(,"bits_per_sample":16,"channels":1,"cei_frame_time_len":20,"recording_interval":10}})",
              JsonParseMode::kLenient, &member);
    ParseAudioConfig(0, member, &audio);
    ASSERT_EQ(audio.size(), 1u);
    ASSERT_EQ(h.Init(audio), 0);
    EXPECT_EQ(h.Param("cei_param_work_mode"), "1");
    EXPECT_EQ(h.Param("sr_param_encoder_type_str"), "opus");
    h.engine->SetVadMode(2, false);
    EXPECT_EQ(h.Param("cei_param_work_mode"), "1");
    EXPECT_EQ(h.engine->GetCfgVadFrontTimeout(), 3000);
    EXPECT_EQ(h.engine->GetCfgVadBackTimeout(), 800);
    // A session: the recorder pulls speech frames that reach the local engine.
    ASSERT_EQ(h.Post(MSG_ASR_CMD_START), 0);
    EXPECT_TRUE(h.engine->IsAsrStart());
    EXPECT_TRUE(WaitUntil([&] { return h.owner.Reads() > 10; }));
    EXPECT_EQ(h.Post(MSG_ASR_CMD_STOP), 0);
    EXPECT_FALSE(h.engine->IsAsrStart());
    // In the hint state a frame of 20 ms counts 20 ms at either rate. A frame
    // the recorder handed on while the stop was under way may have counted
    // already; the recorder reads no more, so only the frames below add.
    const int32_t counted = h.engine->GetHintDuration();
    EXPECT_EQ(counted % 20, 0);
    std::vector<int16_t> frame(static_cast<size_t>(rate / 50), 100);
    AsrEngine::OnRecorderFrame(h.engine.get(), frame.data(), rate / 50, rate / 25);
    AsrEngine::OnRecorderFrame(h.engine.get(), frame.data(), rate / 50, rate / 25);
    EXPECT_EQ(h.engine->GetHintDuration(), counted + 40);
    h.engine->EditKwsInfo([](KwsInfo& info) { info.wuw_hint = true; });
    EXPECT_EQ(h.engine->ResumeAsr(), kOrvErrStopRefused);  // no hint issued
    h.engine->SetWuwHintIssued(true);
    EXPECT_EQ(h.engine->ResumeAsr(), 0);
    EXPECT_EQ(h.engine->GetVadFrontTimeout(), 3000 + counted + 40);
    EXPECT_EQ(h.engine->GetHintDuration(), 0);
    EXPECT_EQ(h.Post(MSG_ASR_CMD_CANCEL), 0);
  }
}

TEST_F(AsrEngineTest, SlowStartAndASetParameterBehindItEachGetTheirOwnAnswer) {
  EngineHarness h;
  h.options.waits.start_ms = 100;
  h.options.waits.set_parameter_ms = 100;
  ASSERT_EQ(h.Init(), 0);
  h.owner.open_delay_ms = 800;
  constexpr int32_t kStartTimedOut = 777;
  EasyMessage start;
  start.what = MSG_ASR_CMD_START;
  EXPECT_EQ(h.engine->PostCommand(start, 100, kStartTimedOut), kStartTimedOut);
  EXPECT_EQ(h.engine->SetParameter("speech_customization_id", "first"), kAsrErrSetParameterTimeout);
  EasyMessage set;
  set.what = MSG_ASR_CMD_SET_PARAMETER;
  set.obj = new std::string("speech_customization_id");
  set.data = new std::string("second");
  EXPECT_EQ(h.engine->PostCommand(set, 5000, -1), 0);
  EXPECT_EQ(h.engine->GetSpeechCustomizationId(), "second");
  EXPECT_EQ(h.Post(MSG_ASR_CMD_CANCEL), 0);
}

TEST_F(AsrEngineTest, TimeoutsReportTheirCodeThenTheTraceAndStaleOnesNeverFire) {
  EngineHarness h;
  ASSERT_EQ(h.Init(), 0);
  struct Row {
    int32_t what;
    int32_t code;
    const char* text;
  };
  const Row rows[] = {{MSG_EVENT_UPDATE_CONTEXT_TIMEOUT, kAsrErrUpdateContextTimeout, "update context timeout"},
                      {CONNECTION_TIMEOUT, kAsrErrConnectionTimeout, "{\"type\":\"timeout\"}"},
                      {PARTIAL_ASR_TIMEOUT, kAsrErrPartialAsrTimeout, "{\"type\":\"timeout\"}"},
                      {ASR_TIMEOUT, kAsrErrAsrTimeout, "{\"type\":\"timeout\"}"},
                      {DIALOG_TIMEOUT, kAsrErrDialogTimeout, "{\"type\":\"timeout\"}"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    h.events.Clear();
    h.engine->GetStateMachine().SetState(kAsrStateAsr);
    // Stale: armed for a session that has ended.
    ASSERT_EQ(h.Post(row.what, 3000, h.engine->GetSession() - 1), 0);
    EXPECT_EQ(h.engine->GetState(), kAsrStateAsr);
    ASSERT_EQ(h.Post(row.what, 3000, h.engine->GetSession()), 0);
    ASSERT_TRUE(h.events.WaitFor("exception"));
    // Only the time-out's reports: a late report of the start-up (the
    // initialisation's own events) may still arrive after the clear.
    std::vector<orv::test::RecordingEvents::Report> reports;
    for (const auto& r : h.events.Reports()) {
      if (r.name == "error" || r.name == "exception") reports.push_back(r);
    }
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].name, "error");
    EXPECT_EQ(reports[0].code, row.code);
    EXPECT_EQ(reports[0].text, row.text);
    Json::Value trace;
    EXPECT_TRUE(ParseJson(reports[1].text, JsonParseMode::kStrict, &trace)) << reports[1].text;
    EXPECT_EQ(h.engine->GetState(), kAsrStateIdle);
  }
  EXPECT_FALSE(h.engine->ArmTimeout(CONNECTION_TIMEOUT, 5000));
  EXPECT_FALSE(h.engine->ArmTimeout(ASR_TIMEOUT, 999));
  EXPECT_TRUE(h.engine->ArmTimeout(ASR_TIMEOUT, 1000));
  h.Post(MSG_ASR_CMD_CANCEL);  // ends the session: the armed one is dropped
  h.events.Clear();
  EXPECT_FALSE(WaitUntil([&] { return !h.events.Named("error").empty(); }, std::chrono::milliseconds(1300)));
}

TEST_F(AsrEngineTest, RecordingCloudSideSeesCredentialsTimeoutsAndReleaseTask) {
  for (int32_t mode : {2, 5}) {
    SCOPED_TRACE(mode);
    EngineHarness h;
    ASSERT_EQ(h.Init(DefaultAudio(), true, mode), 0);
    h.engine->EditContext([](Context& c) { c.app_name = "the-app"; });
    EXPECT_EQ(h.engine->SetParameter("appkey", "new-key"), 0);
    EXPECT_EQ(h.engine->SetParameter("token", ""), 0);  // an empty token is not taken
    EXPECT_EQ(h.engine->SetParameter(nullptr, "x"), kOrvErrNullArgument);
    ASSERT_EQ(h.Post(ASR_TIMEOUT, 3000, h.engine->GetSession()), 0);
    ASSERT_EQ(h.Post(RELEASE_TASK), 0);
    h.Release();
    const std::vector<std::string> expected = {"SetUp(test-appkey-77,wwv)",
                                               "UpdateConfig(new-key,test-token-88)",
                                               "UpdateConfig(new-key,test-token-88)",
                                               "Cancel",
                                               "StopAssistant",
                                               "Release"};
    EXPECT_EQ(h.CloudCalls(), expected);
    EXPECT_EQ(h.cloud_log->stop_contexts, std::vector<std::string>{"the-app"});
  }
  EXPECT_TRUE(capture_.NeverMentions("test-appkey-77"));
  EXPECT_TRUE(capture_.NeverMentions("new-key"));
}

TEST_F(AsrEngineTest, ParameterTables) {
  EngineHarness h;
  ASSERT_EQ(h.Init(), 0);
  AsrEngine& e = *h.engine;

  // SetVadMode: mode, cloud vad asked -> mode, cloud vad, the cloud's
  // vad_mode text (each row changes it; mode 5 keeps the one before), dialog.
  struct VadRow {
    int32_t mode;
    bool cloud;
    int32_t want_mode;
    bool want_cloud;
    const char* want_text;
  };
  for (const VadRow& r : {VadRow{1, true, 1, false, "p2t"}, VadRow{2, true, 2, true, "kws"},
                          VadRow{0, false, 0, false, "auto"}, VadRow{4, true, 4, true, "kws"},
                          VadRow{3, true, 3, true, "auto"}, VadRow{5, true, 5, true, "auto"}}) {
    e.SetVadMode(r.mode, r.cloud);
    EXPECT_EQ(e.GetVadMode(), r.want_mode) << r.mode;
    EXPECT_EQ(e.IsCloudVad(), r.want_cloud) << r.mode;
    std::string text;
    EXPECT_TRUE(Context::GetContextValue("custom", "vad_mode", e.GetContext().ToJson(), &text)) << r.mode;
    EXPECT_EQ(text, r.want_text) << r.mode;
  }
  EXPECT_FALSE(e.IsDialogEnabled());  // mode 5 turns the dialog off
  EXPECT_TRUE(capture_.Contains("asr mode or p2t mode not support cloud vad"));

  // "wwv".
  struct WwvRow {
    const char* json;
    int32_t code;
    bool main_enabled;
    int32_t main_timeout;
  };
  const WwvRow wwv[] = {
      {R"([{"type":"kWuwTypeMain","wwv_enable":"false","wwv_timeout":"700"}])", 0, false, 700},
      {R"([{"type":"kWuwTypeMain","wwv_enable":"true","wwv_timeout":700}])", 0, true, 700},
      {R"([{"type":"kWuwTypeMain","wwv_enable":true,"wwv_timeout":"100"}])", 0, true, 700},
      {R"([{"type":"kWuwTypeMain","wwv_enable":"true","wwv_timeout":"soon"}])", 0, true, 700},
      {R"({"type":"kWuwTypeMain"})", kOrvErrInvalidParam, true, 700},
      {"not json", kOrvErrInvalidParam, true, 700},
  };
  for (const WwvRow& r : wwv) {
    SCOPED_TRACE(r.json);
    EXPECT_EQ(e.SetParam(r.json), r.code);
    const auto settings = e.GetWwvSettings();
    ASSERT_EQ(settings.size(), 2u);
    EXPECT_EQ(settings[0].enabled, r.main_enabled);
    EXPECT_EQ(settings[0].timeout_ms, r.main_timeout);
  }

  // SetParameter: the pairs of local-engine keys.
  capture_.Clear();
  EXPECT_EQ(e.SetParameter("ParamOpusPeriod", "60"), 0);
  std::vector<std::string> writes;
  for (const auto& entry : capture_.Entries()) {
    // (This local engine refuses both names; the order is the engine's.)
    if (entry.text.rfind("asr cei set param", 0) == 0 && entry.text.find(", ret") == std::string::npos) {
      writes.push_back(entry.text);
    }
  }
  const std::vector<std::string> period = {"asr cei set param cei_param_kws_callback_period_ms, value 60",
                                           "asr cei set param cei_param_sr_callback_period_ms, value 60"};
  EXPECT_EQ(writes, period);
  EXPECT_EQ(e.SetParameter("speech_customization_id", "c-1"), 0);
  EXPECT_EQ(e.GetSpeechCustomizationId(), "c-1");
  EXPECT_EQ(e.SetParameter("unknown", "1"), 0);
  EXPECT_EQ(e.SetParameter("x", nullptr), kOrvErrNullArgument);

  // "kiv_config".
  struct KivRow {
    const char* json;
    int32_t code;
    const char* log;
  };
  const KivRow kiv[] = {
      {R"({"max_start_silence":3000,"sr_format":"pcm"})", 0, "add KEY[max_start_silence] as VALUE[3000]"},
      {R"({"max_start_silence":"3000"})", kOrvErrInvalidParam, "max_start_silence should be an int"},
      {R"({"vad_model":true,"sr_format":"opus"})", 0, "add KEY[sr_format] as VALUE[opus]"},
      {R"({"vad_model":0.5})", kOrvErrInvalidParam, "vad_model should be an bool"},
      {R"({"extend_config":[]})", kOrvErrInvalidParam, "extend_config should be an object"},
      {R"({"sr_format":"speex"})", kOrvErrInvalidParam, "sr_format speex not support"},
  };
  for (const KivRow& r : kiv) {
    SCOPED_TRACE(r.json);
    Json::Value params;
    ASSERT_TRUE(ParseJson(r.json, JsonParseMode::kStrict, &params));
    EXPECT_EQ(e.UpdateKivAsrParams(params), r.code);
    EXPECT_TRUE(capture_.Contains(r.log));
  }
  EXPECT_EQ(e.GetKivConfig().GetMaxStartSilence(), "3000");
  EXPECT_EQ(e.GetKivConfig().GetVadModel(), "true");

  // UpdateKivConfigByKey: new credentials, then a dialog without any.
  DialogConfig keyed;
  keyed.SetAppKey("dialog-key");
  keyed.SetToken("dialog-token");
  e.UpdateKivConfigByKey(keyed);
  EXPECT_EQ(e.GetKivConfig().GetKey(), "dialog-key");
  EXPECT_EQ(e.GetKivConfig().GetToken(), "dialog-token");
  EXPECT_TRUE(capture_.NeverMentions("dialog-key"));

  // VAD time-outs: the local engine keeps no VAD values; the engine keeps
  // what it wrote, never 0.
  e.PushVadFrontTimeout(4200);
  EXPECT_EQ(e.GetVadFrontTimeout(), 4200);
  e.PushVadBackTimeout(900);
  EXPECT_EQ(e.GetVadBackTimeout(), 900);
  e.RestoreVadBackTimeout();
  EXPECT_EQ(e.GetVadBackTimeout(), 800);
  e.PushVadFrontTimeout(0);
  EXPECT_TRUE(capture_.Contains("cannot set timeout <= 0"));
  ASSERT_EQ(h.Post(GET_VAD_TIMEOUT, 3000, 0), 0);
  EXPECT_EQ(e.GetVadFrontTimeout(), 4200);

  // CHECK_ASSET hands its path to the local engine, answers its code and
  // frees the path (LeakSanitizer); no path checks the empty one.
  for (const char* path : {"/packed/asset.bin", static_cast<const char*>(nullptr)}) {
    capture_.Clear();
    EasyMessage check;
    check.what = MSG_ASR_CMD_CHECK_ASSET;
    check.obj = path != nullptr ? new std::string(path) : nullptr;
    EXPECT_EQ(e.PostCommand(check, 3000, -1), 0);
    EXPECT_TRUE(capture_.Contains(std::string("asr cei CheckPackedFile ") + (path != nullptr ? path : "")));
  }

  EXPECT_EQ(e.GetKwsVersion("other"), "");
  EXPECT_EQ(e.SetDirectIp("10.0.0.1"), 0);
  EXPECT_EQ(e.GetKivConfig().GetEnableDirectHost(), "true");
  EXPECT_EQ(e.GetKwsInfo().direct_host, "10.0.0.1");
  EXPECT_EQ(e.SetDirectIp(nullptr), 0);
  EXPECT_FALSE(e.GetKwsInfo().direct_host_on);
}

// A wake-word list the local engine of this system does not have.
class ServedKeywords : public CeiKeywordsIf {
 public:
  bool GetKeywordsParams(std::string* text) override {
    std::lock_guard<std::mutex> lock(mutex);
    *text = params;
    return !params.empty();
  }
  int32_t SetKeywordsParams(const std::string& text) override {
    std::lock_guard<std::mutex> lock(mutex);
    writes.push_back(text);
    params = text;
    return 0;
  }
  int32_t CustomizeKeywords(const std::string& text, int32_t) override { return SetKeywordsParams(text); }
  int32_t UnloadDynamicKeywords() override {
    std::lock_guard<std::mutex> lock(mutex);
    writes.push_back("unload");
    return 0;
  }
  std::mutex mutex;
  std::string params;
  std::vector<std::string> writes;
};

TEST_F(AsrEngineTest, WakeWordCommands) {
  {
    // The real engine has no list.
    EngineHarness h;
    ASSERT_EQ(h.Init(), 0);
    EXPECT_EQ(h.Post(GET_WUW), kCeiErrNoKeywordParams);
    List<Wuw> words;
    Wuw hi;
    hi.SetName("hi");
    hi.SetType(0);
    words.PushBack(hi);
    EXPECT_EQ(h.engine->AddDynamicWuw(words), kOrvErrKeywordFormat);
    EXPECT_EQ(h.engine->AddDynamicWuw(List<Wuw>()), kOrvErrInvalidParam);
    EXPECT_EQ(h.engine->UnloadDynamicWuw(), 0);
  }
  ServedKeywords served;
  const std::string original = R"({"word_list":[null,{"x":1},{"name":"ni hao","activation":false}]})";
  served.params = original;
  EngineHarness h;
  h.options.keywords = &served;
  ASSERT_EQ(h.Init(), 0);
  EXPECT_EQ(h.Post(GET_WUW), 0);
  EXPECT_EQ(h.engine->GetKeywordParams(), original);
  // Activation: spaces are removed from the list's names only.
  EasyMessage activate;
  activate.what = SET_WUW_ACTIVATION;
  activate.param1 = 1;
  activate.text = "nihao";
  EXPECT_EQ(h.engine->PostCommand(activate, 3000, -1), 0);
  Json::Value root;
  ASSERT_TRUE(ParseJson(served.params, JsonParseMode::kStrict, &root));
  EXPECT_TRUE(root["word_list"][2]["activation"].asBool());
  EXPECT_TRUE(capture_.Contains("no name found skip"));
  const std::string before_dynamic = served.params;

  List<Wuw> words;
  for (auto [name, type] : {std::pair<const char*, int>{"hi", 0}, {"go", 1}, {"", 0}}) {
    Wuw w;
    w.SetName(name);
    w.SetType(type);
    words.PushBack(w);
  }
  served.writes.clear();
  EXPECT_EQ(h.engine->AddDynamicWuw(words), 0);
  ASSERT_EQ(served.writes.size(), 2u);  // one write per word, the whole list each time
  ASSERT_TRUE(ParseJson(served.writes[1], JsonParseMode::kStrict, &root));
  ASSERT_EQ(root["word_list"].size(), 5u);
  EXPECT_EQ(root["word_list"][3]["type"].asString(), "wakeup");
  EXPECT_EQ(root["word_list"][4]["type"].asString(), "action");
  EXPECT_TRUE(capture_.Contains("invalid kws skip"));
  // A second add keeps the text saved before the first dynamic word.
  List<Wuw> more;
  Wuw bad;
  bad.SetName("x");
  bad.SetType(3);
  more.PushBack(bad);
  EXPECT_EQ(h.engine->AddDynamicWuw(more), kOrvErrInvalidParam);  // the command's own result
  EXPECT_TRUE(capture_.Contains("type not supported 3"));
  EXPECT_EQ(h.Post(WUW_RESTORE), 0);
  EXPECT_EQ(served.params, before_dynamic);
  EXPECT_EQ(h.engine->GetDynamicWuwCount(), 2u);
  EXPECT_EQ(h.engine->UnloadDynamicWuw(), 0);
  EXPECT_EQ(h.engine->GetDynamicWuwCount(), 0u);
}

}  // namespace
