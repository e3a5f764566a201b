// How the speech engine's sessions end, over the real local engine bridge
// and recorder with a cloud side that records its calls: a cancel that
// comes while Start waits behind a slow command wins over that start; a
// failure that the dialog hears ends the session as a cancel does (a stop
// then waits for its report); a
// failure of a request that an ended session started ends no other session;
// a failure's stop leaves a session started since alone; in vad mode 2
// a session that no wake word started tells the dialog, still waiting for
// its wake word, that it has ended; and a start whose session its own
// request's failure ended before the start had looked at it again stands
// (the dialog, over this engine, finishes once, on that failure).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/orv_codes.h"
#include "dialog/dialog_engine_impl.h"
#include "dialog/dialog_events.h"
#include "dialog/recording_listener.h"
#include "engine/asr_engine_states.h"
#include "engine_harness.h"
#include "kws_support.h"

namespace {

using namespace orv;        // NOLINT
using namespace orv::test;  // NOLINT

const ::testing::Environment* const kBridge = ::testing::AddGlobalTestEnvironment(new BridgeEnvironment);

constexpr auto kQuietWindow = std::chrono::milliseconds(300);

// What a row does between the START command's answer and Start's look at
// its session, on the starting thread (the test's own).
std::function<void(AsrEngine&)> g_after_start;
void AfterStartAnswered(AsrEngine& engine) {
  if (g_after_start) g_after_start(engine);
}

// Holds `step` in that moment of every start while it lives.
class AfterStart {
 public:
  explicit AfterStart(std::function<void(AsrEngine&)> step) {
    g_after_start = std::move(step);
    SetStartAnsweredHook(&AfterStartAnswered);
  }
  ~AfterStart() {
    SetStartAnsweredHook(nullptr);
    g_after_start = nullptr;
  }
  AfterStart(const AfterStart&) = delete;
  AfterStart& operator=(const AfterStart&) = delete;
};

// What the session's request reports when it fails at once (as when its
// connection is refused); the failure's trace carries it.
constexpr const char* kRefused = "{\"refused_at_once\":1}";

size_t CallsNamed(const std::shared_ptr<RecordingCloud::Log>& log, const std::string& call) {
  std::lock_guard<std::mutex> lock(log->mutex);
  return static_cast<size_t>(std::count(log->calls.begin(), log->calls.end(), call));
}

// In vad mode 1 the local engine's voice start starts the session's cloud
// request: it may come before Start has looked at its session again, and
// the request may fail at once (`log` holds the cloud side's calls).
void VoiceStartsTheRequest(const std::shared_ptr<RecordingCloud::Log>& log) {
  AsrCeiIf::GetInstance().OnVoiceStart();
  ASSERT_TRUE(WaitUntil([&] { return CallsNamed(log, "Start") == 1; }))
      << "the voice start started no cloud request";
}

class AsrSessionEndTest : public ::testing::Test {
 protected:
  // An engine in full cloud mode (the cloud request of vad mode 0 starts
  // inside Start) whose cloud side reports a running request.
  void Init(EngineHarness& h, int32_t vad_mode, bool cloud_vad) {
    h.product.SetServiceMode(1);
    ASSERT_EQ(h.Init(DefaultAudio(), true, 1), 0);
    ASSERT_TRUE(h.events.WaitFor("init_done"));
    h.engine->SetVadMode(vad_mode, cloud_vad);
    h.cloud_log->running.store(true);
  }
  static size_t Count(EngineHarness& h, const std::string& call) {
    size_t n = 0;
    for (const auto& c : h.CloudCalls()) n += c == call ? 1 : 0;
    return n;
  }
  // True when the application is asked for no audio for a while.
  static bool NoMoreAudio(EngineHarness& h) {
    const int reads = h.owner.Reads();
    return !WaitUntil([&] { return h.owner.Reads() != reads; }, kQuietWindow);
  }

  LogCapture capture_;
};

TEST_F(AsrSessionEndTest, ACancelWhileStartWaitsBehindASlowCommandWins) {
  struct Case {
    int32_t vad_mode;
    // With cloud VAD, Start first waits for the front time-out command: the
    // cancel's command then queues before START; without, after it.
    bool cloud_vad;
    // The slow command is held until Start has given up waiting for START
    // (and answered); otherwise it ends while Start still waits.
    bool past_start_wait;
  };
  for (const Case c : {Case{0, false, false}, Case{0, true, false}, Case{2, false, false}, Case{2, true, false},
                       Case{0, false, true}}) {
    SCOPED_TRACE("vad mode " + std::to_string(c.vad_mode) + (c.cloud_vad ? " cloud vad" : "") +
                 (c.past_start_wait ? " held past the start wait" : ""));
    capture_.Clear();
    EngineHarness h;
    h.options.waits.start_ms = 1000;
    h.options.waits.command_ms = 5000;
    Init(h, c.vad_mode, c.cloud_vad);
    if (HasFatalFailure()) return;
    // "asr_thread" is busy with an assistant stop that answers late.
    Latch answer;
    h.cloud_log->on_stop_assistant = [&] { answer.Wait(std::chrono::seconds(10)); };
    h.Post(RELEASE_TASK, 0);
    ASSERT_TRUE(WaitUntil([&] { return Count(h, "StopAssistant") == 1; }));

    DialogConfig config;
    config.GenerateUuid();
    std::atomic<int32_t> started{1};
    std::thread starter([&] { started.store(h.engine->Start(config, nullptr)); });
    ASSERT_TRUE(WaitUntil([&] { return h.engine->GetState() == kAsrStateStart; }));
    std::thread canceller([&] { h.engine->Cancel(); });
    // Once the cancel posts its command it has ended the session (the state
    // line comes before that, inside the same step, so a START let go at
    // that line could still find its session).
    EXPECT_TRUE(capture_.WaitFor("cancel begin"));
    if (c.past_start_wait) {
      // Start looks at its session again after the wait and finds it ended.
      EXPECT_TRUE(WaitUntil([&] { return started.load() != 1; }));
      EXPECT_TRUE(capture_.Contains("wait MSG_ASR_CMD_START timeout"));
    }
    answer.Set();
    starter.join();
    canceller.join();

    EXPECT_EQ(started.load(), kOrvErrIllegalState);
    // START runs once "asr_thread" is free (Start may have stopped waiting
    // for it), and starts nothing.
    EXPECT_TRUE(capture_.WaitFor("refused, the session has ended"));
    EXPECT_EQ(h.engine->GetState(), kAsrStateIdle);
    EXPECT_FALSE(h.engine->IsAsrStart());
    EXPECT_EQ(Count(h, "Start"), 0u);
    EXPECT_EQ(h.owner.Reads(), 0);
    EXPECT_TRUE(NoMoreAudio(h));
    // The engine starts the next session as usual.
    h.cloud_log->on_stop_assistant = nullptr;
    config.GenerateUuid();
    EXPECT_EQ(h.engine->Start(config, nullptr), 0);
    EXPECT_TRUE(WaitUntil([&] { return h.owner.Reads() > 0; }));
    h.engine->Cancel();
  }
}

TEST_F(AsrSessionEndTest, AReportedFailureEndsTheSessionAndAnEndedSessionsFailureNone) {
  EngineHarness h;
  // A slow audio source keeps the new session in Start for a while.
  h.owner.open_delay_ms.store(500);
  Init(h, 1, false);
  if (HasFatalFailure()) return;
  DialogConfig config;
  config.GenerateUuid();
  std::thread starter([&] { EXPECT_EQ(h.engine->Start(config, nullptr), 0); });
  ASSERT_TRUE(WaitUntil([&] { return h.engine->GetState() == kAsrStateStart; }));
  // A late failure of the previous session's request: the session has no
  // request of its own yet.
  h.engine->VAOnTaskFailed("{\"late\":1}");
  EXPECT_TRUE(capture_.Contains("remote err of an ended session's request"));
  EXPECT_EQ(h.engine->GetState(), kAsrStateStart);
  starter.join();
  // The voice starts and with it the session's request.
  ASSERT_TRUE(WaitUntil([&] { return h.engine->GetState() == kAsrStateAsr; }));
  ASSERT_TRUE(WaitUntil([&] { return Count(h, "Start") == 1; }));

  // What a request reports while the assistant's stop runs belongs to the
  // request being stopped.
  h.cloud_log->on_stop_assistant = [&] { h.engine->VAOnChannelClosed("{\"stopping\":1}"); };
  h.Post(RELEASE_TASK, 3000);
  EXPECT_EQ(h.engine->GetState(), kAsrStateAsr);
  EXPECT_TRUE(h.engine->IsAsrStart());
  EXPECT_FALSE(WaitUntil([&] { return !h.events.Named("error").empty(); }, kQuietWindow));

  // The session's own failure: the dialog hears it, and the session is over
  // at once, as after a cancel.
  h.engine->VAOnTaskFailed("{\"own\":1}");
  EXPECT_EQ(h.engine->GetState(), kAsrStateIdle);
  EXPECT_FALSE(h.engine->IsAsrStart());
  ASSERT_TRUE(h.events.WaitFor("error"));
  EXPECT_EQ(h.events.Named("error")[0].code, kNoFailureEvent);
  EXPECT_EQ(h.events.Named("error").size(), 1u);
  // The stop runs on "asr_thread": the request's cancel, then the recorder.
  EXPECT_TRUE(capture_.WaitFor("cancel return"));
  EXPECT_EQ(Count(h, "Cancel"), 1u);
  EXPECT_TRUE(NoMoreAudio(h));
  // A stop that comes now, before the dialog has handled the report, waits
  // for that report (it is what ends the dialog): it is not refused.
  EXPECT_EQ(h.engine->Stop(), 0);
  EXPECT_TRUE(capture_.Contains("stop after the session's failure: its report ends the dialog"));
  // The next start works at once.
  h.owner.open_delay_ms.store(0);
  config.GenerateUuid();
  EXPECT_EQ(h.engine->Start(config, nullptr), 0);
  EXPECT_TRUE(WaitUntil([&] { return h.engine->IsAsrStart(); }));
  h.engine->Cancel();
  // After a cancel there is nothing to wait for.
  EXPECT_EQ(h.engine->Stop(), kOrvErrStopRefused);
}

// A failure that ends a session queues its stop on "asr_thread" (busy with
// that session's audio open). The next session's START queues behind it;
// its Start gives up waiting and, in vad mode 0, starts the cloud request at
// once. When the stop runs, that session keeps its request and runs.
TEST_F(AsrSessionEndTest, AFailuresStopLeavesASessionStartedSinceAlone) {
  EngineHarness h;
  h.options.waits.start_ms = 300;
  Latch opened;
  h.owner.on_open = [&] { opened.Wait(std::chrono::seconds(10)); };
  Init(h, 0, false);
  if (HasFatalFailure()) return;
  DialogConfig config;
  config.GenerateUuid();
  ASSERT_EQ(h.engine->Start(config, nullptr), 0);
  ASSERT_TRUE(capture_.Contains("wait MSG_ASR_CMD_START timeout"));
  ASSERT_EQ(Count(h, "Start"), 1u);
  h.engine->VAOnTaskFailed("{\"first\":1}");
  ASSERT_EQ(h.engine->GetState(), kAsrStateIdle);
  ASSERT_TRUE(h.events.WaitFor("error"));

  config.GenerateUuid();
  ASSERT_EQ(h.engine->Start(config, nullptr), 0);
  ASSERT_EQ(Count(h, "Start"), 2u);
  opened.Set();
  // The stop, then the new session's START: the recorder opens again.
  EXPECT_TRUE(capture_.WaitFor("cancel return"));
  EXPECT_TRUE(capture_.WaitForCount("kAudioStateOpen", 2, std::chrono::seconds(2)));
  EXPECT_TRUE(WaitUntil([&] { return h.engine->IsAsrStart(); }, std::chrono::seconds(2)));
  EXPECT_TRUE(WaitUntil([&] { return h.owner.Reads() > 0; }));
  EXPECT_EQ(Count(h, "Cancel"), 0u) << "the stop cancelled the new session's request";
  EXPECT_TRUE(h.cloud_log->running.load());
  EXPECT_EQ(Count(h, "Start"), 2u);
  EXPECT_NE(h.engine->GetState(), kAsrStateIdle);
  EXPECT_EQ(h.events.Named("error").size(), 1u);
  h.engine->Cancel();
  EXPECT_EQ(Count(h, "Cancel"), 1u);
}

TEST_F(AsrSessionEndTest, ASessionNoWakeWordStartedEndsLikeAVadTimeoutInVadModeTwo) {
  struct Case {
    int32_t vad_mode;
    bool stopped;  // the application stopped the session
    bool vad_timeout;
  };
  for (const Case c : {Case{2, false, true}, Case{2, true, false}, Case{1, false, false}}) {
    SCOPED_TRACE("vad mode " + std::to_string(c.vad_mode) + (c.stopped ? " stopped" : ""));
    EngineHarness h;
    Init(h, c.vad_mode, false);
    if (HasFatalFailure()) return;
    DialogConfig config;
    config.GenerateUuid();
    ASSERT_EQ(h.engine->Start(config, nullptr), 0);
    ASSERT_TRUE(WaitUntil([&] { return h.engine->GetState() == kAsrStateAsr; }));
    if (c.stopped) {
      ASSERT_EQ(h.engine->Stop(), 0);
    }
    // The cloud's final result and dialog result end the session.
    h.engine->VAOnRecognitionComplete("{\"payload\":{\"result\":\"final text\"}}");
    h.engine->VAOnDialogResult("{\"payload\":{\"answer\":\"dialog answer\"}}");
    ASSERT_TRUE(h.events.WaitFor("dialog_result"));
    EXPECT_EQ(h.engine->GetState(), kAsrStateIdle);
    std::vector<std::string> names;
    for (const auto& r : h.events.Reports()) names.push_back(r.name);
    const auto timeout = std::find(names.begin(), names.end(), "vad_timeout");
    const auto result = std::find(names.begin(), names.end(), "dialog_result");
    EXPECT_EQ(timeout != names.end(), c.vad_timeout);
    // Before the dialog result: the waiting dialog finishes on it.
    if (timeout != names.end()) {
      EXPECT_LT(timeout - names.begin(), result - names.begin());
    }
  }
}

// A session that has ended by itself has sent the dialog its last report (a
// VAD time-out in vad mode 2 without a wake word, or when the local engine
// heard no voice; the dialog result; the final result with no dialog to
// come); a stop that comes before the dialog has handled it waits for that
// report, which ends the dialog: it is not refused (the dialog engine would
// cancel the dialog on a refusal, and drop that report). After a cancel
// nothing is on the way: the stop is refused.
TEST_F(AsrSessionEndTest, AStopAfterTheSessionEndedByItselfWaitsForItsReport) {
  enum class End { kDialogResult, kFinalResult, kVoiceTimeout, kCancel };
  struct Case {
    const char* name;
    int32_t vad_mode;
    int32_t service_type;
    End end;
    const char* report;  // the report that ends the dialog, or null
    int32_t stop;
  };
  const Case cases[] = {
      {"vad mode 2, no wake word", 2, 3, End::kDialogResult, "vad_timeout", 0},
      {"vad mode 1, the dialog result", 1, 3, End::kDialogResult, "dialog_result", 0},
      {"recognition only, the final result", 1, 0, End::kFinalResult, "result", 0},
      {"vad mode 2, no voice heard", 2, 3, End::kVoiceTimeout, "vad_timeout", 0},
      {"cancelled", 2, 3, End::kCancel, nullptr, kOrvErrStopRefused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    capture_.Clear();
    EngineHarness h;
    // No audio: the local engine reports only what the test feeds it.
    h.owner.mute.store(true);
    h.product.SetServiceType(c.service_type);
    Init(h, c.vad_mode, false);
    if (HasFatalFailure()) return;
    DialogConfig config;
    config.GenerateUuid();
    ASSERT_EQ(h.engine->Start(config, nullptr), 0);
    switch (c.end) {
      case End::kDialogResult:
      case End::kFinalResult:
        AsrCeiIf::GetInstance().OnVoiceStart();
        ASSERT_TRUE(WaitUntil([&] { return h.engine->GetState() == kAsrStateAsr; }));
        h.engine->VAOnRecognitionComplete("{\"payload\":{\"result\":\"final text\"}}");
        if (c.end == End::kDialogResult) h.engine->VAOnDialogResult("{\"payload\":{\"answer\":\"dialog answer\"}}");
        break;
      case End::kVoiceTimeout: AsrCeiIf::GetInstance().OnSrResult("", 0); break;
      case End::kCancel: h.engine->Cancel(); break;
    }
    ASSERT_TRUE(WaitUntil([&] { return h.engine->GetState() == kAsrStateIdle; }));
    EXPECT_EQ(h.engine->Stop(), c.stop);
    if (c.report != nullptr) {
      EXPECT_TRUE(capture_.Contains("stop after the session's own end: its report ends the dialog"));
      EXPECT_TRUE(h.events.WaitFor(c.report)) << c.report;
    }
    // The dialog result's handling logs the service's latency under the
    // engine's own name.
    if (c.end == End::kDialogResult) {
      EXPECT_TRUE(capture_.WaitFor("AsrEngine::NotifyOnDialogResult max_latency ", std::chrono::seconds(2)));
    }
    // The mark is the ended session's: the next session's stop is its own
    // (in Start, nothing heard yet, it is refused).
    h.engine->Cancel();
    config.GenerateUuid();
    ASSERT_EQ(h.engine->Start(config, nullptr), 0);
    EXPECT_EQ(h.engine->Stop(), kOrvErrStopRefused);
  }
}

// The session's own request failed at once, after START had answered and
// before Start looked at its session again: the dialog has heard of the
// failure and ends with it, so the start stands, as when the failure comes
// once Start has returned. A cancel there (the dialog's own, on that
// failure's report, included) refuses a start only when it ended the session.
TEST_F(AsrSessionEndTest, AStartOvertakenByItsOwnRequestsFailureStandsOneOvertakenByACancelDoesNot) {
  enum class End { kFailure, kFailureThenCancel, kCancel };
  struct Case {
    const char* name;
    End end;
    int32_t start;    // what Start answers
    size_t failures;  // failure reports (and their traces) the dialog gets
  };
  const Case cases[] = {
      {"its request's failure", End::kFailure, 0, 1},
      {"its request's failure, then the dialog's cancel", End::kFailureThenCancel, 0, 1},
      {"a cancel", End::kCancel, kOrvErrIllegalState, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    capture_.Clear();
    EngineHarness h;
    h.owner.mute.store(true);  // the voice start is the test's
    Init(h, 1, false);
    if (HasFatalFailure()) return;
    DialogConfig config;
    config.GenerateUuid();
    int32_t started = 1;
    {
      AfterStart window([&](AsrEngine& engine) {
        VoiceStartsTheRequest(h.cloud_log);
        if (c.end != End::kCancel) engine.VAOnTaskFailed(kRefused);
        if (c.end != End::kFailure) engine.Cancel();
      });
      started = h.engine->Start(config, nullptr);
    }
    if (HasFatalFailure()) return;
    EXPECT_EQ(started, c.start);
    // Start found its session ended.
    EXPECT_TRUE(capture_.Contains("overtaken by its end"));
    EXPECT_EQ(h.engine->GetState(), kAsrStateIdle);
    // The session's stop runs on "asr_thread" and cancels its request.
    EXPECT_TRUE(capture_.WaitFor("cancel return"));
    EXPECT_TRUE(WaitUntil([&] { return Count(h, "Cancel") > 0; })) << ::testing::PrintToString(h.CloudCalls());
    EXPECT_FALSE(h.cloud_log->running.load());
    EXPECT_FALSE(h.engine->IsAsrStart());
    // What the dialog got of the failure: its report, then its trace.
    auto failures = [&] {
      size_t n = 0;
      for (const auto& r : Settled(h.events)) {
        if (r.name != "error") continue;
        ++n;
        EXPECT_EQ(r.code, kNoFailureEvent);
        EXPECT_EQ(r.text, kRefused);
      }
      return n;
    };
    EXPECT_EQ(failures(), c.failures);
    size_t traces = 0;
    for (const auto& r : h.events.Named("exception")) traces += r.text.find("refused_at_once") != std::string::npos;
    EXPECT_EQ(traces, c.failures);
    // The next session starts as usual, and nothing more of the failure comes.
    config.GenerateUuid();
    EXPECT_EQ(h.engine->Start(config, nullptr), 0);
    EXPECT_TRUE(WaitUntil([&] { return h.engine->IsAsrStart(); }));
    h.engine->Cancel();
    EXPECT_EQ(failures(), c.failures);
  }
}

// The same failure under the dialog engine: the application's start answers
// 0, and the dialog finishes exactly once, on the failure, which comes
// before the start has returned; its trace follows; the next dialog starts.
TEST_F(AsrSessionEndTest, ADialogWhoseRequestFailedWhileItStartedFinishesOnceOnTheFailure) {
  TempDir workspace;
  TempDir save;
  MakeWorkspace(workspace.path());
  OrvConfig product;
  product.SetWorkspace(workspace.path().c_str());
  product.SetServiceMode(1);
  product.SetServiceType(3);
  product.SetEnableDialog(true);
  auto log = std::make_shared<RecordingCloud::Log>();
  log->running.store(true);
  AsrEngineOptions options;
  options.waits.command_ms = 2000;
  options.make_cloud = [log] { return std::make_unique<RecordingCloud>(log); };
  DialogEngineImpl dialogs(&product, MakeAsrEngineFactory(options));
  RecordingListener listener;  // hands over no audio: the voice start is the test's
  dialogs.RegisterDialogListener(listener.Make());
  ASSERT_EQ(dialogs.Initialize(DefaultAudio(), &product, TestKivConfig(), save.path()), 0);
  auto finishes = [&] {
    std::vector<int32_t> out;
    for (const auto& e : listener.Events()) {
      if (e.finish) out.push_back(e.event);
    }
    return out;
  };

  DialogConfig config;
  config.SetUuid("refused-dialog");
  config.SetVadMode(1);
  int32_t started = 1;
  {
    AfterStart window([&](AsrEngine& engine) {
      VoiceStartsTheRequest(log);
      engine.VAOnTaskFailed(kRefused);
      EXPECT_TRUE(WaitUntil([&] { return !finishes().empty(); })) << "the failure did not reach the dialog";
    });
    started = dialogs.StartDialog(config, nullptr, nullptr);
  }
  EXPECT_EQ(started, 0);
  EXPECT_TRUE(capture_.Contains("overtaken by its end"));
  EXPECT_EQ(dialogs.GetStatus(), kNoFailureEvent);
  auto has = [&](int32_t event, const char* uuid) {
    for (const auto& e : listener.Events()) {
      if (e.event == event && e.uuid == uuid) return true;
    }
    return false;
  };
  // The start's own event, and the failure's trace after the failure.
  EXPECT_TRUE(has(kEventAsrInitialized, "refused-dialog"));
  EXPECT_TRUE(WaitUntil([&] { return has(kEventDialogEx, "refused-dialog"); }));
  EXPECT_EQ(finishes(), std::vector<int32_t>{kEventAsrError});
  EXPECT_EQ(CallsNamed(log, "Start"), 1u);

  // The next dialog starts its session; the application's cancel ends it
  // without a finishing event, and none more of the failed one came.
  config.SetUuid("next-dialog");
  EXPECT_EQ(dialogs.StartDialog(config, nullptr, nullptr), 0);
  EXPECT_TRUE(has(kEventAsrInitialized, "next-dialog"));
  EXPECT_EQ(dialogs.StopDialog(true), 0);
  dialogs.Release();
  EXPECT_EQ(finishes(), std::vector<int32_t>{kEventAsrError});
}

}  // namespace
