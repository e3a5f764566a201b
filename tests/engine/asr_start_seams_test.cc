// The speech engine at its own interface, where its session logic meets the
// cloud side: the voice of vad mode 0 that comes while the cloud start still
// runs, the front time-out a start with cloud VAD gives the local engine, and
// a wake-word verification that fails (its verifier against the stand-in).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cloud/wrapper_support.h"
#include "engine/asr_engine_states.h"
#include "engine/vad_modes.h"
#include "engine_harness.h"
#include "kws_support.h"
#include "support/scoped_thread.h"

namespace orv::test {
namespace {

const ::testing::Environment* const kBridge = ::testing::AddGlobalTestEnvironment(new BridgeEnvironment);
const ::testing::Environment* const kStandin = RegisterWrapperStandin();

AsrCeiIf& Bridge() { return AsrCeiIf::GetInstance(); }

constexpr int kBlockBytes = 320;

// A cloud side whose start holds until the test opens it, as a request that
// is still connecting does; it records its calls in order, every voice block
// by its first byte.
class GatedCloud : public AsrCloudIf {
 public:
  struct Log {
    std::mutex mutex;
    std::vector<std::string> calls;
    std::atomic<bool> running{false};
    Latch entered;  // Start was called
    Latch open;     // Start may return
    // With `hold_cancel` set, Cancel (on "asr_thread") holds there as well.
    std::atomic<bool> hold_cancel{false};
    Latch cancel_entered;
    Latch cancel_open;
    std::vector<std::string> Calls() {
      std::lock_guard<std::mutex> lock(mutex);
      return calls;
    }
    void Add(const std::string& call) {
      std::lock_guard<std::mutex> lock(mutex);
      calls.push_back(call);
    }
  };
  explicit GatedCloud(std::shared_ptr<Log> log) : log_(std::move(log)) {}
  int32_t SetUp(const KivConfig&, bool) override { return 0; }
  void Release() override {}
  void UpdateConfig(const KivConfig&) override {}
  bool IsRunning() override { return log_->running.load(); }
  void Cancel() override {
    log_->Add("Cancel");
    log_->running.store(false);
    if (log_->hold_cancel.load()) {
      log_->cancel_entered.Set();
      log_->cancel_open.Wait(std::chrono::seconds(10));
    }
  }
  void End(const Context&) override { log_->Add("End"); }
  void StopAssistant(const VAParam&) override { log_->Add("StopAssistant"); }
  void Start() override {
    log_->Add("Start");
    log_->entered.Set();
    log_->open.Wait(std::chrono::seconds(10));
    log_->running.store(true);
  }
  void SendAudio(const uint8_t* data, int32_t length) override {
    log_->Add("audio" + std::to_string(data[0]) + ":" + std::to_string(length));
  }

 private:
  std::shared_ptr<Log> log_;
};

class AsrStartSeamsTest : public ::testing::Test {
 protected:
  // Waits until the bridge's thread has delivered everything posted before
  // (the engine logs the cancel confirmation).
  bool Drain() {
    const size_t before = capture_.Count("on cei cancelled");
    Bridge().OnCancelled();
    return capture_.WaitForCount("on cei cancelled", before + 1);
  }

  // The front time-out the local engine was given for its last session: the
  // last value written to it before its start (this local engine refuses
  // VAD keys and says so in a second line, which is not counted).
  std::string FrontTimeoutAtLocalStart() {
    const std::string key = "asr cei set param vad_param_front_timeout_interval, value ";
    std::string value, at_start;
    for (const LogEntry& e : capture_.Entries()) {
      if (e.text.rfind(key, 0) == 0 && e.text.find(", ret ") == std::string::npos) value = e.text.substr(key.size());
      if (e.text.rfind("asr cei start with", 0) == 0) at_start = value;
    }
    return at_start;
  }

  LogCapture capture_;
};

// Vad mode 0: Start starts the cloud request itself. The voice start, the
// voice blocks and the voice end that the local engine reports while that
// start still runs wait for it; once it returns the blocks go out in order
// and the request is ended exactly once, after them.
TEST_F(AsrStartSeamsTest, VadModeZeroVoiceDuringTheCloudStartIsSentInOrderAndEndedOnce) {
  EngineHarness h;
  auto log = std::make_shared<GatedCloud::Log>();
  h.real_cloud = true;  // no recording cloud side: the gated one below
  h.options.make_cloud = [log] { return std::make_unique<GatedCloud>(log); };
  h.product.SetServiceMode(1);
  // In vad mode 0 every block the local engine reports is voice: with audio
  // flowing, its own blocks would race the ones fed below.
  h.owner.mute.store(true);
  ASSERT_EQ(h.Init(DefaultAudio(), true, 1), 0);
  ASSERT_TRUE(h.events.WaitFor("init_done"));
  h.engine->SetVadMode(0, false);
  DialogConfig config;
  config.GenerateUuid();

  std::atomic<int32_t> rc{-1};
  ScopedThread starter([&] { rc.store(h.engine->Start(config, nullptr)); }, [&] { log->open.Set(); });
  ASSERT_TRUE(log->entered.Wait()) << "Start did not start the cloud request";
  Bridge().OnVoiceStart();
  std::vector<uint8_t> block(kBlockBytes);
  for (int i = 1; i <= 5; ++i) {
    std::fill(block.begin(), block.end(), static_cast<uint8_t>(i));
    Bridge().OnVoiceData(block.data(), kBlockBytes);
  }
  Bridge().OnVoiceEnd();
  // All of it is handled while the request is still starting (a cloud start
  // must not hold up the local engine's reports) and nothing goes out yet.
  ASSERT_TRUE(Drain()) << "the local engine's reports waited for the cloud start";
  EXPECT_EQ(h.engine->GetState(), kAsrStateLocalVadEnd);
  EXPECT_EQ(log->Calls(), std::vector<std::string>{"Start"});

  log->open.Set();
  starter.Join();
  EXPECT_EQ(rc.load(), 0);
  // The waiting voice goes out as the start returns.
  EXPECT_TRUE(WaitUntil([&] { return log->Calls().size() >= 7; }, std::chrono::seconds(1)));
  ASSERT_TRUE(Drain());
  const std::vector<std::string> want = {"Start",        "audio1:320", "audio2:320", "audio3:320",
                                         "audio4:320",   "audio5:320", "End"};
  EXPECT_EQ(log->Calls(), want);
  // The dialog heard of the voice start and end once each (its reports go
  // through a thread of their own: all of them are in once a marker is).
  size_t starts = 0, ends = 0;
  for (const auto& r : Settled(h.events)) {
    starts += r.name == "vad_start" ? 1 : 0;
    ends += r.name == "vad_end" ? 1 : 0;
  }
  EXPECT_EQ(starts, 1u);
  EXPECT_EQ(ends, 1u);
  h.engine->Cancel();
}

// A dialog's start ends the local engine's last turn at once: that turn's
// voice start, still coming while the start's START command waits behind
// the last session's cancel on "asr_thread", is not taken for the new
// session's (it would move it to Asr and start a cloud request that no
// voice end of the new turn would ever end: the stop then waited 8000 ms).
TEST_F(AsrStartSeamsTest, TheLastTurnsVoiceStartDuringTheNextStartIsNotTheNextSessions) {
  EngineHarness h;
  auto log = std::make_shared<GatedCloud::Log>();
  log->open.Set();
  h.real_cloud = true;
  h.options.make_cloud = [log] { return std::make_unique<GatedCloud>(log); };
  h.product.SetServiceMode(1);
  h.owner.mute.store(true);  // the local engine reports only what is fed below
  ASSERT_EQ(h.Init(DefaultAudio(), true, 1), 0);
  ASSERT_TRUE(h.events.WaitFor("init_done"));
  h.engine->SetVadMode(kVadModeWuwFirst, false);
  DialogConfig first;
  first.GenerateUuid();
  ASSERT_EQ(h.engine->Start(first, nullptr), 0);

  log->hold_cancel.store(true);
  ScopedThread canceller([&] { h.engine->Cancel(); }, [&] { log->cancel_open.Set(); });
  ASSERT_TRUE(log->cancel_entered.Wait()) << "the cancel did not reach the cloud side";
  log->hold_cancel.store(false);
  DialogConfig next;
  next.GenerateUuid();
  std::atomic<int32_t> rc{-1};
  ScopedThread starter([&] { rc.store(h.engine->Start(next, nullptr)); }, [&] { log->cancel_open.Set(); });
  ASSERT_TRUE(WaitUntil([&] { return h.engine->GetState() == kAsrStateStart; })) << "the next start did not fire";
  // The last turn's voice start, made before its engine was cancelled.
  Bridge().OnVoiceStart();
  ASSERT_TRUE(WaitUntil([&] {
    return capture_.Contains("event 1 of an ended turn dropped") || capture_.Contains("OnVoiceStart finish");
  })) << "the voice start was not delivered";
  EXPECT_EQ(h.engine->GetState(), kAsrStateStart);
  log->cancel_open.Set();
  canceller.Join();
  starter.Join();
  EXPECT_EQ(rc.load(), 0);
  EXPECT_EQ(h.engine->GetState(), kAsrStateStart);
  EXPECT_EQ(log->Calls(), std::vector<std::string>{"Cancel"}) << "a cloud request started for the old voice start";
  h.engine->Cancel();
}

// With cloud VAD the local engine waits 10000 ms for speech (the cloud
// decides); the front time-out configured for the engine's own VAD is kept
// and comes back at the next start without cloud VAD.
TEST_F(AsrStartSeamsTest, CloudVadStartGivesTheLocalEngineTenSecondsAndKeepsTheConfiguredFrontTimeout) {
  EngineHarness h;
  h.product.SetServiceMode(1);
  ASSERT_EQ(h.Init(DefaultAudio(), true, 1), 0);
  ASSERT_TRUE(h.events.WaitFor("init_done"));
  const int32_t configured = h.engine->GetVadFrontTimeout();
  ASSERT_GT(configured, 0);
  ASSERT_NE(configured, 10000);
  struct Row {
    bool cloud_vad;
    std::string local;  // the local engine's front time-out after the start
  };
  const Row rows[] = {{true, "10000"}, {false, std::to_string(configured)}, {true, "10000"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.cloud_vad ? "cloud vad" : "local vad");
    h.engine->SetVadMode(2, row.cloud_vad);
    ASSERT_EQ(h.engine->IsCloudVad(), row.cloud_vad);
    DialogConfig config;
    config.GenerateUuid();
    capture_.Clear();
    ASSERT_EQ(h.engine->Start(config, nullptr), 0);
    EXPECT_EQ(FrontTimeoutAtLocalStart(), row.local);
    EXPECT_EQ(h.engine->GetVadFrontTimeout(), configured);
    EXPECT_EQ(h.engine->GetCfgVadFrontTimeout(), configured);
    h.engine->Cancel();
  }
}

// A wake-word verification that fails (TaskFailed from the verifier, at its
// start or at its stop) accepts the keyword: the keyword actor reports a
// confirmation and the dialog hears the wake word accepted.
TEST_F(AsrStartSeamsTest, FailedWakeWordVerificationAcceptsTheKeyword) {
  for (const char* failure : {"fail=40000001", "failstop=40000001"}) {
    SCOPED_TRACE(failure);
    const std::string path = UniquePath(failure);
    EngineHarness h;
    h.from_factory = true;
    h.real_cloud = true;
    h.kiv_config = MakeConfig(WsUrl(path), {{"kws_format", "pcm"}, {"sr_format", "pcm"}});
    h.product.SetServiceMode(1);
    h.product.SetServiceType(2);  // not the assistant: the main wake word goes to the verifier
    h.product.SetEnableWwv(true);
    ASSERT_EQ(h.Init(DefaultAudio(), true, 1), 0);
    ASSERT_TRUE(h.events.WaitFor("init_done"));
    h.engine->ResetKwsActors();  // as the dialog engine does for the service type
    h.engine->GetStateMachine().SetState(kAsrStateStart);
    h.events.Clear();

    rukcei::CeiKeywordInfo info = {};
    std::strcpy(info.keyword, "hey orv");
    info.type = 0;
    info.credibility = 1;  // needs the cloud's verification
    Bridge().OnKeywordSpotted(&info);
    Bridge().OnKeywordStart("{}");
    std::vector<uint8_t> block(640, 0x11);
    for (int i = 0; i < 3; ++i) Bridge().OnKeywordData(block.data(), 640);
    Bridge().OnKeywordEnd("{}");

    ASSERT_TRUE(h.events.WaitFor("wwv")) << "no wake-word result";
    EXPECT_EQ(WwvAndWarnings(Settled(h.events)), "wwv:0:1");
    EXPECT_TRUE(h.engine->IsWwvAccepted());
    EXPECT_EQ(h.engine->GetContext().wakeup_decision, "remote_confirm");
    // The verifier was asked and answered with the failure.
    const int conn = ConnOf(path);
    ASSERT_GE(conn, 0);
    EXPECT_EQ(ReceivedOn(conn).names.at(0), "StartVerification");
    h.engine->Cancel();
  }
}

}  // namespace
}  // namespace orv::test
