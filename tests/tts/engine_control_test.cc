// Synthesis control calls at awkward moments, through the interface
// functions against the stand-in: a cancel of the current task with a slow
// one queued behind it, a release whose cancel event queues a text,
// callbacks that call the controls of their own player, a task the service
// fails while it goes on sending, tasks submitted from several threads to an
// idle routine, and a second initialisation with an over-long workspace.
#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "engine_fixture.h"
#include "support/log_capture.h"
#include "tts/tts_codes.h"
#include "tts/tts_thread_mgr.h"
#include "tts/ttssdk_itf.h"

namespace {

using orv::test::AppRecorder;
using orv::test::ExpectNothingAfterEnd;
using orv::test::kCancelled;
using orv::test::kFailed;
using orv::test::kSpoken;
using orv::test::SynthesisUrl;
using orv::test::TestAudio;
using orv::test::TtsEngineTest;
using orv::test::TtsReport;
using orv::test::WaitAudio;

long long MsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

bool HasEvent(const std::string& task_id, int event) {
  const std::vector<int> events = AppRecorder().EventsOf(task_id);
  return std::find(events.begin(), events.end(), event) != events.end();
}

TEST_F(TtsEngineTest, CancelOfTheCurrentTaskReturnsBeforeTheQueuedOneIsSpoken) {
  ASSERT_EQ(Init("chunks=30/gap=40"), 0);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const std::string current = "current-" + std::to_string(round);
    const std::string queued = "queued-" + std::to_string(round);
    ttssdk_set_param("url", SynthesisUrl("chunks=30/gap=40").c_str());
    ASSERT_EQ(ttssdk_play("1", current.c_str(), "the current text"), 0);
    ASSERT_TRUE(AppRecorder().WaitEvent(current, 0));
    // The queued task takes 1.6 s to be spoken.
    ttssdk_set_param("url", SynthesisUrl("chunks=40/gap=40").c_str());
    ASSERT_EQ(ttssdk_play("1", queued.c_str(), "the queued text"), 0);
    ASSERT_TRUE(WaitAudio(current));
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(ttssdk_cancel("0"), 0);
    EXPECT_LT(MsSince(before), 800);
    EXPECT_FALSE(HasEvent(queued, CorvTts::kTtsEventEnd)) << "the cancel waited for the queued task";
    EXPECT_EQ(AppRecorder().EventsOf(current), kCancelled);
    ExpectNothingAfterEnd(current);
    // The queued task is spoken in full afterwards.
    ASSERT_TRUE(AppRecorder().WaitEnd(queued));
    EXPECT_EQ(AppRecorder().EventsOf(queued), kSpoken);
    EXPECT_EQ(AppRecorder().AudioOf(queued), TestAudio(40));
  }
}

TEST_F(TtsEngineTest, AReleaseRefusesATextQueuedByItsCancelEvent) {
  ASSERT_EQ(Init("chunks=60/gap=30"), 0);
  std::atomic<int> queued{-1};
  AppRecorder().SetOnEvent([&](const TtsReport& r) {
    if (r.event == CorvTts::kTtsEventCancel && r.task_id == "released") {
      queued = ttssdk_play("1", "late", "queued while the engine is released");
    }
  });
  ASSERT_EQ(ttssdk_play("1", "released", "released text"), 0);
  ASSERT_TRUE(WaitAudio("released"));
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(ttssdk_release(), 0);
  EXPECT_LT(MsSince(before), 1000);
  EXPECT_EQ(queued.load(), CorvTts::kTtsErrHandleNotRegistered);
  EXPECT_EQ(AppRecorder().EventsOf("released"), kCancelled);
  EXPECT_TRUE(AppRecorder().EventsOf("late").empty());
}

// Each callback of one kind calls pause, resume and get_param of its own
// player, and then cancels the task (the data callback on its third call).
TEST_F(TtsEngineTest, EveryCallbackMayCallTheControlsOfItsOwnPlayer) {
  struct Case {
    const char* name;
    TtsReport::Kind kind;
    int calls_before_cancel;
  };
  const Case cases[] = {
      {"event", TtsReport::kEvent, 0},
      {"data", TtsReport::kData, 2},
      {"volume", TtsReport::kVolume, 0},
  };
  // 80 chunks make two volume levels.
  ASSERT_EQ(Init("chunks=80/gap=2"), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = std::string("inside-") + c.name;
    // Shared with the hook: a copy of it may still run after it is cleared.
    struct Seen {
      std::atomic<int> calls{0};
      std::atomic<int> refusals{0};
    };
    const auto seen = std::make_shared<Seen>();
    AppRecorder().SetOnReport([seen, id, kind = c.kind, before_cancel = c.calls_before_cancel](const TtsReport& r) {
      // The events that the calls below send come back here: only the
      // outermost callback calls.
      static thread_local bool inside = false;
      if (inside || r.kind != kind || (kind != TtsReport::kVolume && r.task_id != id)) return;
      inside = true;
      if (ttssdk_pause() != 0) ++seen->refusals;
      if (ttssdk_resume() != 0) ++seen->refusals;
      const char* paused = ttssdk_get_param("is_pause");
      if (paused == nullptr || std::string(paused) != "false") ++seen->refusals;
      ttssdk_get_param("is_playing");
      if (seen->calls++ >= before_cancel) ttssdk_cancel("0");
      inside = false;
    });
    ASSERT_EQ(ttssdk_play("1", id.c_str(), "controlled from inside"), 0);
    ASSERT_TRUE(AppRecorder().WaitEnd(id));
    AppRecorder().SetOnReport(nullptr);
    EXPECT_EQ(seen->refusals.load(), 0);
    EXPECT_EQ(seen->calls.load(), c.calls_before_cancel + 1);
    std::vector<int> expected = {CorvTts::kTtsEventStart};
    for (int i = 0; i <= c.calls_before_cancel; ++i) {
      expected.push_back(CorvTts::kTtsEventPause);
      expected.push_back(CorvTts::kTtsEventResume);
    }
    expected.push_back(CorvTts::kTtsEventCancel);
    EXPECT_EQ(AppRecorder().EventsOf(id), expected);
    ExpectNothingAfterEnd(id);
  }
  ttssdk_set_param("url", SynthesisUrl().c_str());
  ASSERT_EQ(ttssdk_play("1", "afterwards", "spoken as usual"), 0);
  ASSERT_TRUE(AppRecorder().WaitEnd("afterwards"));
  EXPECT_EQ(AppRecorder().EventsOf("afterwards"), kSpoken);
}

TEST_F(TtsEngineTest, AFailedTaskGetsNothingMoreWhileTheServiceGoesOnSending) {
  // The failure comes after five chunks; fifteen more and the completion
  // follow it at once.
  ASSERT_EQ(Init("chunks=20/failafter=5,40000003"), 0);
  ASSERT_EQ(ttssdk_play("1", "failed", "failed by the service"), 0);
  ASSERT_TRUE(AppRecorder().WaitEnd("failed"));
  int conn = -1;
  ASSERT_TRUE(orv::test::StartSynthesisOf("failed", &conn).isObject());
  // The service has stopped sending once its connection is closed.
  ASSERT_FALSE(orv::test::TtsStandin()
                   .WaitFor([&](const Json::Value& r) {
                     return r["event"].asString() == "closed" && r["conn"].asInt() == conn;
                   })
                   .isNull());
  ttssdk_set_param("url", SynthesisUrl().c_str());
  ASSERT_EQ(ttssdk_play("1", "next", "the next text"), 0);
  ASSERT_TRUE(AppRecorder().WaitEnd("next"));
  EXPECT_EQ(AppRecorder().EventsOf("failed"), kFailed);
  EXPECT_EQ(AppRecorder().CodeOf("failed", CorvTts::kTtsEventError), 144003);
  EXPECT_EQ(AppRecorder().AudioOf("failed"), TestAudio(5));
  ExpectNothingAfterEnd("failed");
  EXPECT_EQ(AppRecorder().EventsOf("next"), kSpoken);
}

TEST_F(TtsEngineTest, TasksFromSeveralThreadsEachWakeAnIdleRoutineAtOnce) {
  constexpr int kIdleWaitMs = 5000;
  constexpr int kThreads = 4;
  TtsThreadMgr::GetInstance().SetWaits(kIdleWaitMs, ttsutil::ThreadMgr::kJoinWaitMs);
  ASSERT_EQ(Init(), 0);
  orv::test::LogCapture log(true);
  SetLogLevel(kLogLevelInfo);
  const char kIdle[] = "no task active, wait here...";
  ASSERT_EQ(ttssdk_play("1", "first", "starts the routine"), 0);
  ASSERT_TRUE(AppRecorder().WaitEnd("first"));
  ASSERT_TRUE(log.WaitForCount(kIdle, 1));
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    const size_t idle_lines = log.Count(kIdle);
    std::atomic<int> ready{0};
    std::vector<std::thread> submitters;
    std::vector<int> codes(kThreads, -1);
    for (int t = 0; t < kThreads; ++t) {
      submitters.emplace_back([&, t] {
        ++ready;
        while (ready.load() < kThreads) std::this_thread::yield();
        const std::string id = "woken-" + std::to_string(round) + "-" + std::to_string(t);
        codes[static_cast<size_t>(t)] = ttssdk_play("1", id.c_str(), "submitted to an idle routine");
      });
    }
    for (std::thread& s : submitters) s.join();
    EXPECT_EQ(codes, std::vector<int>(kThreads, 0));
    // Each task starts and ends well within the idle wait.
    for (int t = 0; t < kThreads; ++t) {
      const std::string id = "woken-" + std::to_string(round) + "-" + std::to_string(t);
      ASSERT_TRUE(AppRecorder().WaitEnd(id, std::chrono::milliseconds(kIdleWaitMs / 2))) << id;
      EXPECT_EQ(AppRecorder().EventsOf(id), kSpoken) << id;
    }
    // Idle again before the next round.
    ASSERT_TRUE(log.WaitForCount(kIdle, idle_lines + 1));
  }
  SetLogLevel(kLogLevelWarning);
}

TEST_F(TtsEngineTest, ASecondInitialisationKeepsTheEngineWhateverItsWorkspace) {
  ASSERT_EQ(Init(), 0);
  const std::string too_long(300, 'w');
  const auto init_too_long = [&] {
    return ttssdk_initialize("127.0.0.1", SynthesisUrl().c_str(), orv::test::kTtsAppKey, orv::test::kTtsToken,
                             too_long.c_str(), nullptr, orv::test::AppCallbacks(), 0, true, false, nullptr, nullptr);
  };
  EXPECT_EQ(init_too_long(), 0);
  ASSERT_EQ(ttssdk_play("1", "kept", "the first engine speaks"), 0);
  ASSERT_TRUE(AppRecorder().WaitEnd("kept"));
  EXPECT_EQ(AppRecorder().EventsOf("kept"), kSpoken);
  // Without an engine the workspace is refused.
  ASSERT_EQ(ttssdk_release(), 0);
  EXPECT_EQ(init_too_long(), CorvTts::kTtsErrInvalidParam);
}

}  // namespace
