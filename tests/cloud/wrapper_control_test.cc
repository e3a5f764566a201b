// The wrappers' control commands and the assistant's own rules, against the
// local stand-in of the cloud: the transcription's control command byte for
// byte, and the assistant's job masks, control, refusals, the end of a
// request that a second start replaces, self-stop, a failure of its own
// start, release and start parameters.
#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cloud/kiv_session.h"
#include "cloud/kiv_st.h"
#include "cloud/kiv_va.h"
#include "core/context.h"
#include "support/log_capture.h"
#include "support/wait.h"
#include "wrapper_listeners.h"
#include "wrapper_support.h"

namespace {

using orv::test::LogCapture;
using orv::test::Recorder;
using orv::test::StListener;
using orv::test::VaRecorder;

const auto* const g_env = orv::test::RegisterWrapperStandin();

const std::vector<uint8_t> kFrame(640, 0x21);

// ---- the transcription's control command -------------------------------------------------

struct StControlCase {
  const char* name;
  const char* customization_id;  // in the configuration ("" none)
  bool started;                  // a request runs when the control comes
  const char* log;               // what the control logs ("" nothing special)
};

class StControlTest : public ::testing::TestWithParam<StControlCase> {};

TEST_P(StControlTest, ControlSendsTheRunningRequestsCustomizationId) {
  const StControlCase& c = GetParam();
  LogCapture capture;
  Recorder rec;
  const std::string path = orv::test::UniquePath("");
  {
    KivSt st;
    st.SetWaits(orv::test::ShortWaits());
    st.Init(StListener(&rec), orv::test::MakeConfig(orv::test::WsUrl(path), {{"customization_id", c.customization_id}}));
    orv::Context context;
    if (c.started) {
      st.Start("", &context);
      ASSERT_TRUE(rec.WaitFor("started"));
    }
    EXPECT_TRUE(st.Control());
    if (c.started) {
      st.End(false, &context);
      ASSERT_TRUE(rec.WaitFor("result0:"));
    }
    st.Release();
  }
  if (c.log[0] != '\0') {
    EXPECT_TRUE(capture.Contains(c.log)) << c.log;
  }
  EXPECT_TRUE(capture.NeverMentions(orv::test::kToken));
  EXPECT_TRUE(capture.NeverMentions(orv::test::kAppKey));
  if (!c.started) return;
  const int conn = orv::test::ConnOf(path);
  const auto got = orv::test::ReceivedOn(conn);
  const bool sent = c.customization_id[0] != '\0';
  const std::vector<std::string> expected =
      sent ? std::vector<std::string>{"StartTranscription", "ControlTranscriber", "StopTranscription"}
           : std::vector<std::string>{"StartTranscription", "StopTranscription"};
  EXPECT_EQ(got.names, expected);
  if (!sent) return;
  // The command as the server got it, byte for byte: the header's five
  // members (the start's task id, a message id of its own) and a payload of
  // the id alone, no context.
  std::string text;
  for (const auto& r : orv::test::TheStandin().RecordsOf(conn)) {
    if (r["event"].asString() == "message" && r["text"].asString().find("ControlTranscriber") != std::string::npos) {
      text = r["text"].asString();
    }
  }
  const Json::Value start = got.Command("StartTranscription");
  const Json::Value control = got.Command("ControlTranscriber");
  const std::string message_id = control["header"]["message_id"].asString();
  EXPECT_FALSE(message_id.empty());
  EXPECT_NE(message_id, start["header"]["message_id"].asString());
  EXPECT_EQ(text, "{\"header\":{\"appkey\":\"" + orv::test::kAppKey + "\",\"message_id\":\"" + message_id +
                      "\",\"name\":\"ControlTranscriber\",\"namespace\":\"SpeechTranscriber\",\"task_id\":\"" +
                      start["header"]["task_id"].asString() + "\"},\"payload\":{\"customization_id\":\"" +
                      c.customization_id + "\"}}\n");
}

INSTANTIATE_TEST_SUITE_P(Controls, StControlTest,
                         ::testing::Values(StControlCase{"with_id", "cust-1", true, ""},
                                           StControlCase{"without_id", "", true, "want control but not param available"},
                                           StControlCase{"without_request", "cust-1", false,
                                                         "control with null sdk request"}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the virtual assistant --------------------------------------------------------------

struct MaskCase {
  int32_t mask;
  const char* jobs;
};

class StartJobsTest : public ::testing::TestWithParam<MaskCase> {};

TEST_P(StartJobsTest, MaskGivesTheServerItsJobs) {
  VaRecorder listener;
  const std::string path = orv::test::UniquePath("");
  KivVA va;
  va.Init(orv::test::MakeConfig(orv::test::WsUrl(path)), &listener);
  VAParam start;
  start.start_tasks = GetParam().mask;
  ASSERT_TRUE(va.Start(start));
  va.Cancel();
  const auto got = orv::test::ReceivedOn(orv::test::ConnOf(path));
  ASSERT_FALSE(got.commands.empty());
  EXPECT_EQ(orv::WriteJsonLine(got.commands[0]["payload"]["start_jobs"]), GetParam().jobs);
}

INSTANTIATE_TEST_SUITE_P(Masks, StartJobsTest,
                         ::testing::Values(MaskCase{2, "[\"asr\"]"}, MaskCase{66, "[\"asr|dialog\"]"},
                                           MaskCase{82, "[\"attr,asr|dialog\"]"},
                                           MaskCase{152, "[\"vpr\",\"attr,asr|dialog|tts\"]"},
                                           MaskCase{72, "[\"vpr\",\"asr|dialog\"]"}));

TEST(AssistantTest, EmptyStartMaskCreatesNoRequest) {
  LogCapture capture;
  VaRecorder listener;
  KivVA va;
  va.Init(orv::test::MakeConfig(orv::test::WsUrl(orv::test::UniquePath(""))), &listener);
  VAParam start;
  EXPECT_FALSE(va.Start(start));
  EXPECT_TRUE(capture.Contains("no task specific"));
  EXPECT_FALSE(va.IsRunning());
}

TEST(AssistantTest, ControlSendsEachJobOfItsMasks) {
  LogCapture capture;
  VaRecorder listener;
  const std::string path = orv::test::UniquePath("");
  KivVA va;
  va.Init(orv::test::MakeConfig(orv::test::WsUrl(path)), &listener);
  VAParam start;
  start.start_tasks = 64;
  ASSERT_TRUE(va.Start(start));
  VAParam control;
  control.stop_tasks = 0;
  EXPECT_FALSE(va.Control(control));
  EXPECT_TRUE(capture.Contains("both start or stop is empty"));
  control.stop_tasks = 2;
  EXPECT_TRUE(va.Control(control));
  control.stop_tasks = 18;
  EXPECT_TRUE(va.Control(control));
  const int conn = orv::test::ConnOf(path);
  // Both controls must have reached the server before it is read.
  auto controls = [conn] {
    const auto names = orv::test::ReceivedOn(conn).names;
    return std::count(names.begin(), names.end(), "ControlJob");
  };
  ASSERT_TRUE(orv::test::WaitUntil([&] { return controls() == 2; }, std::chrono::seconds(10)));
  va.Cancel();
  std::vector<std::string> stops;
  for (const auto& c : orv::test::ReceivedOn(conn).commands) {
    if (c["header"]["name"].asString() != "ControlJob") continue;
    EXPECT_EQ(orv::WriteJsonLine(c["payload"]["start_jobs"]), "[]");
    stops.push_back(orv::WriteJsonLine(c["payload"]["stop_jobs"]));
  }
  EXPECT_EQ(stops, (std::vector<std::string>{"[\"asr\"]", "[\"asr\",\"attr\"]"}));
}

// The first request's end, which the second start brings about, is not
// news: the listener would take its receive failure for the second dialog's.
// Joined, its receive thread delivers that failure before the second start
// returns, and the failure is dropped; held in that delivery (before it
// takes its table) past the second start, which leaves it, it delivers
// nothing once let go: its table went with its request, and the second
// request's is a table of its own.
struct HeldFailure {
  std::atomic<bool> armed{false};
  orv::test::Latch entered, release, returned;
};
std::atomic<HeldFailure*> g_held_failure{nullptr};

void HoldFailure(const KivEvent& event) {
  HeldFailure* held = g_held_failure.load();
  if (held == nullptr || event.getMsgType() != kKivEventTaskFailed || !held->armed.exchange(false)) return;
  held->entered.Set();
  held->release.Wait(std::chrono::seconds(10));
  held->returned.Set();
}

TEST(AssistantTest, SecondStartClosesTheFirstConnectionAndDropsItsEnd) {
  for (bool held_past_the_start : {false, true}) {
    SCOPED_TRACE(held_past_the_start ? "its receive thread held past the second start" : "joined");
    LogCapture capture;
    VaRecorder listener;
    const std::string first_path = orv::test::UniquePath("");
    const std::string second_path = orv::test::UniquePath("");
    // A fresh one each run, never freed: it outlives the thread it holds.
    static auto* const all = new std::deque<HeldFailure>();
    HeldFailure& held = all->emplace_back();
    KivVA va;
    if (held_past_the_start) {
      KivWrapperWaits waits = orv::test::ShortWaits();
      waits.session.serverBackstop = std::chrono::milliseconds(100);
      waits.session.receiveJoin = std::chrono::milliseconds(50);
      va.SetWaits(waits);
    }
    va.Init(orv::test::MakeConfig(orv::test::WsUrl(first_path)), &listener);
    VAParam start;
    start.start_tasks = 2;
    // Straight to the address: no lookup thread, so thread counts stay exact.
    start.enable_direct_host = true;
    start.host = "127.0.0.1";
    ASSERT_TRUE(va.Start(start));
    va.UpdateConfig(orv::test::MakeConfig(orv::test::WsUrl(second_path)));
    if (held_past_the_start) {
      held.armed = true;
      g_held_failure = &held;
      SetKivDeliveryHook(&HoldFailure);
    }
    struct LetGo {
      HeldFailure& held;
      ~LetGo() {
        SetKivDeliveryHook(nullptr);
        held.release.Set();
        if (held.entered.Wait(std::chrono::milliseconds(0))) held.returned.Wait();
      }
    } let_go{held};
    ASSERT_TRUE(va.Start(start));
    const int first = orv::test::ConnOf(first_path);
    EXPECT_TRUE(orv::test::WaitClosed(first));
    const auto closed = orv::test::TheStandin().WaitFor([&](const Json::Value& r) {
      return r["event"].asString() == "closed" && r["conn"].isInt() && r["conn"].asInt() == first;
    });
    EXPECT_EQ(closed["code"].asInt(), 1000);
    EXPECT_GE(orv::test::ConnOf(second_path), 0);
    ASSERT_TRUE(listener.rec.WaitFor("start", 2));
    if (held_past_the_start) {
      ASSERT_TRUE(held.entered.Wait());
      EXPECT_TRUE(capture.Contains("receive thread did not end in 50 ms, left to end on its own"));
      const int threads = orv::test::CountThreads();
      held.release.Set();
      EXPECT_TRUE(held.returned.Wait());
      EXPECT_TRUE(orv::test::WaitForThreadsAtMost(threads - 1));  // the left thread's delivery is over
    } else {
      // All of the first one's end came before the second start returned:
      // the cancel joins its receive thread.
      EXPECT_TRUE(capture.Contains("already cancel ignore it in VAOnTaskFailed"));
    }
    // Each request's start, and nothing of the first one's end.
    EXPECT_EQ(listener.rec.Items(), (std::vector<std::string>{"start", "start"}));
    va.Cancel();
  }
}

TEST(AssistantTest, AfterACancelOperationsAreRefusedUntilTheNextStart) {
  LogCapture capture;
  VaRecorder listener;
  KivVA va;
  va.Init(orv::test::MakeConfig(orv::test::WsUrl(orv::test::UniquePath(""))), &listener);
  VAParam start;
  start.start_tasks = 2;
  ASSERT_TRUE(va.Start(start));
  va.Cancel();
  EXPECT_FALSE(va.IsRunning());
  va.Cancel();
  EXPECT_TRUE(capture.Contains("Cancel with empty request"));
  VAParam control;
  control.stop_tasks = 2;
  EXPECT_FALSE(va.Control(control));
  EXPECT_FALSE(va.Stop(VAParam()));
  EXPECT_FALSE(va.UpdateAudio(kFrame.data(), static_cast<uint32_t>(kFrame.size())));
  EXPECT_TRUE(capture.Contains("Control with empty request"));
  EXPECT_TRUE(capture.Contains("Stop with empty request"));
  // Only the start event of the cancelled request reached the listener.
  EXPECT_EQ(listener.rec.Items(), (std::vector<std::string>{"start"}));
  ASSERT_TRUE(va.Start(start));
  EXPECT_TRUE(va.Control(control));
  va.Cancel();
}

TEST(AssistantTest, StopInsideItsOwnEventIsRefusedThenDoneFromAnotherThread) {
  LogCapture capture;
  VaRecorder listener;
  KivVA va;
  orv::test::Latch refused;
  listener.on_synthesis_completed = [&] {
    VAParam param;
    if (!va.Stop(param)) refused.Set();
  };
  va.Init(orv::test::MakeConfig(orv::test::WsUrl(orv::test::UniquePath(""))), &listener);
  VAParam start;
  start.start_tasks = 128;
  ASSERT_TRUE(va.Start(start));
  VAParam control;
  control.stop_tasks = 2;
  ASSERT_TRUE(va.Control(control));
  ASSERT_TRUE(refused.Wait());
  EXPECT_EQ(listener.rec.Count("tts:"), 3u);
  EXPECT_TRUE(capture.Contains("Stop inside an event of its own request refused"));
  EXPECT_TRUE(va.Stop(VAParam()));
  EXPECT_EQ(listener.rec.Count("stop"), 1u);
}

// The service closes the connection at the upgrade: the start's own thread
// reports the failure, before Start answers, and with the wrapper's mutex let
// go: an operation from another thread meanwhile is not held up (the
// listener takes locks that the wrapper's operations are called under).
TEST(AssistantTest, FailureOfItsOwnStartReachesTheListenerOutsideTheWrappersLock) {
  struct Listener : VaRecorder {
    KivVA* va = nullptr;
    KivConfig config;
    std::thread other;
    std::atomic<bool> other_answered{false};
    void VAOnTaskFailed(const std::string& text) override {
      VaRecorder::VAOnTaskFailed(text);
      if (other.joinable()) return;  // counted above: one failure is expected
      auto done = std::make_shared<orv::test::Latch>();
      other = std::thread([this, done] {
        va->UpdateConfig(config);
        done->Set();
      });
      other_answered.store(done->Wait(std::chrono::seconds(5)));
    }
  };
  Listener listener;
  listener.config = orv::test::MakeConfig(orv::test::WsUrl(orv::test::UniquePath("hangup")));
  KivVA va;
  listener.va = &va;
  va.Init(listener.config, &listener);
  VAParam start;
  start.start_tasks = 64;
  EXPECT_FALSE(va.Start(start));
  EXPECT_EQ(listener.rec.Count("failed:"), 1u) << "the failure reaches the listener before Start answers";
  if (listener.other.joinable()) listener.other.join();
  EXPECT_TRUE(listener.other_answered.load()) << "an operation waited for the delivery of the start's failure";
  EXPECT_FALSE(va.IsRunning());
}

TEST(AssistantTest, ReleaseWithALiveRequestCancelsItAndCallsNoMore) {
  VaRecorder listener;
  const std::string path = orv::test::UniquePath("");
  {
    KivVA va;
    va.Init(orv::test::MakeConfig(orv::test::WsUrl(path)), &listener);
    VAParam start;
    start.start_tasks = 64;
    ASSERT_TRUE(va.Start(start));
    va.ResetListener();
    EXPECT_FALSE(va.IsRunning());
    EXPECT_FALSE(va.UpdateAudio(kFrame.data(), static_cast<uint32_t>(kFrame.size())));
  }
  EXPECT_TRUE(orv::test::WaitClosed(orv::test::ConnOf(path)));
  // The start event may still have been on its way when the listener was
  // forgotten; nothing else reaches it.
  for (const auto& item : listener.rec.Items()) EXPECT_EQ(item, "start");
}

TEST(AssistantTest, DestroyedWithALiveRequestEndsIt) {
  VaRecorder listener;
  const std::string path = orv::test::UniquePath("");
  {
    KivVA va;
    va.Init(orv::test::MakeConfig(orv::test::WsUrl(path)), &listener);
    VAParam start;
    start.start_tasks = 2;
    ASSERT_TRUE(va.Start(start));
  }
  EXPECT_TRUE(orv::test::WaitClosed(orv::test::ConnOf(path)));
}

TEST(AssistantTest, StartParametersReachTheServer) {
  VaRecorder listener;
  const std::string path = orv::test::UniquePath("");
  KivVA va;
  va.Init(orv::test::MakeConfig(orv::test::WsUrl(path)), &listener);
  VAParam start;
  start.start_tasks = 2;
  ASSERT_TRUE(va.Start(start));
  va.Cancel();
  const auto got = orv::test::ReceivedOn(orv::test::ConnOf(path));
  ASSERT_FALSE(got.commands.empty());
  const Json::Value& payload = got.commands[0]["payload"];
  EXPECT_EQ(orv::WriteJsonLine(payload["vocabulary"]), "{}");
  EXPECT_EQ(orv::WriteJsonLine(payload["dialog_params"]), "[]");
  EXPECT_EQ(payload["volume"].asInt(), 50);
  EXPECT_EQ(payload["tts_output_sample_rate"].asInt(), 16000);
}

}  // namespace
