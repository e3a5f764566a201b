// The synthesis engine through its eight interface functions (and the
// facade, for several handles), against the local stand-in of the cloud:
// the interface's edge cases, the StartSynthesis the service received, the
// failures the stand-in scripts, task sequences with cancel, pause and
// resume at each point, the audio the application receives, several
// handles, and release and exit with no thread left behind.
#include <gtest/gtest.h>
#include <json/json.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/err_mgr.h"
#include "core/json_writer.h"
#include "core/log.h"
#include "engine_fixture.h"
#include "core/text_utils.h"
#include "support/log_capture.h"
#include "support/run_command.h"
#include "support/scoped_thread.h"
#include "support/test_paths.h"
#include "support/wait.h"
#include "tts/text_to_speech.h"
#include "tts/tts_caller.h"
#include "tts/tts_codes.h"
#include "tts/tts_fault.h"
#include "tts/tts_params.h"
#include "tts/tts_sound_mgr.h"
#include "tts/tts_synthesizer.h"
#include "tts/tts_thread_mgr.h"
#include "tts/ttssdk_itf.h"

namespace {

using namespace std::chrono_literals;
using orv::test::AppRecorder;
using orv::test::TtsEngineTest;
using orv::test::TtsReport;

using orv::test::ExpectNothingAfterEnd;
using orv::test::kCancelled;
using orv::test::kChunk;
using orv::test::kFailed;
using orv::test::kSpoken;
using orv::test::TestAudio;
using orv::test::TestChunk;
using orv::test::WaitAudio;

// The index of the task's first report of `kind`/`event` in `all`, or -1.
int IndexOf(const std::vector<TtsReport>& all, const std::string& task_id, TtsReport::Kind kind, int event = -1) {
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i].kind == kind && all[i].task_id == task_id && (event < 0 || all[i].event == event)) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

int LastIndexOf(const std::vector<TtsReport>& all, const std::string& task_id, TtsReport::Kind kind) {
  for (size_t i = all.size(); i > 0; --i) {
    if (all[i - 1].kind == kind && all[i - 1].task_id == task_id) return static_cast<int>(i - 1);
  }
  return -1;
}

// ---- what the service received ---------------------------------------------------

TEST_F(TtsEngineTest, StartSynthesisCarriesTheHandlesValues) {
  Json::Value extra;
  extra["common_info"]["callback_raw_data"] = 1;
  ASSERT_EQ(Init("", extra), 0);
  struct Row {
    const char* key;
    const char* value;
    const char* member;  // payload member; null: only the absence of the rates is checked
    int expected;        // kAbsent: the member is absent
  };
  constexpr int kAbsent = -100000;
  const Row rows[] = {
      {"speed_level", "0.5", "speech_rate", -250}, {"speed_level", "0.8", "speech_rate", -99},
      {"speed_level", "1", "speech_rate", kAbsent},     {"speed_level", "1.2", "speech_rate", 200},
      {"speed_level", "1.3", "speech_rate", 299},  {"speed_level", "2", "speech_rate", 500},
      {"volume", "0", "volume", 0},                {"volume", "1", "volume", kAbsent},
      {"volume", "1.5", "volume", 75},             {"pitch_level", "0", "pitch_rate", kAbsent},
      {"pitch_level", "-50.5", "pitch_rate", -50},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.key) + "=" + row.value);
    ASSERT_EQ(ttssdk_set_param(row.key, row.value), 0);
    const std::string id = "payload-" + std::to_string(n++);
    ASSERT_EQ(ttssdk_play("1", id.c_str(), "payload text"), 0);
    ASSERT_TRUE(AppRecorder().WaitEnd(id));
    const Json::Value start = orv::test::StartSynthesisOf(id);
    ASSERT_TRUE(start.isObject());
    const Json::Value& payload = start["payload"];
    EXPECT_EQ(payload["text"].asString(), "payload text");
    EXPECT_EQ(payload["voice"].asString(), "sorwin");
    EXPECT_EQ(payload["format"].asString(), "pcm");
    EXPECT_EQ(payload["sample_rate"].asInt(), 16000);
    EXPECT_EQ(start["header"]["task_id"].asString(), id);
    EXPECT_EQ(start["header"]["appkey"].asString(), orv::test::kTtsAppKey);
    if (row.expected == kAbsent) {
      EXPECT_FALSE(payload.isMember(row.member));
    } else {
      EXPECT_EQ(payload[row.member].asInt(), row.expected);
    }
    ttssdk_set_param(row.key, row.key == std::string("pitch_level") ? "0" : "1");
  }
}

// The parameter file's speed_level, at the ends of its range (0.5 to 2) and
// outside it: inside, the service gets its rate (-250 to 500); outside, the
// file's default 1 stands (no "speech_rate", and a warning), so no speed
// beyond the range reaches the request.
TEST_F(TtsEngineTest, TheFilesSpeedReachesTheRequestOnlyWithinItsRange) {
  struct Row {
    double speed;
    int rate;  // kAbsent: no "speech_rate"
  };
  constexpr int kAbsent = -100000;
  const Row rows[] = {{-1, kAbsent}, {0.49, kAbsent}, {0.5, -250}, {2, 500}, {2.01, kAbsent}};
  for (const Row& row : rows) {
    SCOPED_TRACE("speed_level " + std::to_string(row.speed));
    Json::Value extra;
    extra["common_info"]["callback_raw_data"] = 1;
    extra["common_info"]["speed_level"] = row.speed;
    orv::test::LogCapture log;
    ASSERT_EQ(Init("", extra), 0);
    const std::string id = "file-speed-" + std::to_string(row.speed);
    ASSERT_EQ(ttssdk_play("1", id.c_str(), "payload text"), 0);
    ASSERT_TRUE(AppRecorder().WaitEnd(id));
    const Json::Value start = orv::test::StartSynthesisOf(id);
    ASSERT_TRUE(start.isObject());
    if (row.rate == kAbsent) {
      EXPECT_FALSE(start["payload"].isMember("speech_rate")) << start["payload"]["speech_rate"];
      EXPECT_TRUE(log.Contains("speed_level=" + std::to_string(row.speed) + " out of range"));
    } else {
      EXPECT_EQ(start["payload"]["speech_rate"].asInt(), row.rate);
    }
    ASSERT_EQ(ttssdk_release(), 0);
  }
}

TEST_F(TtsEngineTest, WithoutRawDataNoRatesAndTheTokenOnlyInTheUpgrade) {
  ASSERT_EQ(Init(), 0);
  orv::test::LogCapture log(true);
  SetLogLevel(kLogLevelVerbose);
  ttssdk_set_param("speed_level", "1.5");
  ttssdk_set_param("volume", "1.5");
  ttssdk_set_param("pitch_level", "100");
  ASSERT_EQ(ttssdk_play("1", "plain", "no rates"), 0);
  ASSERT_TRUE(AppRecorder().WaitEnd("plain"));
  // The API layer logs what get_param answers; the engine itself never logs it.
  EXPECT_STREQ(ttssdk_get_param("token"), orv::test::kTtsToken);
  SetLogLevel(kLogLevelWarning);
  int conn = -1;
  const Json::Value start = orv::test::StartSynthesisOf("plain", &conn);
  ASSERT_TRUE(start.isObject());
  for (const char* member : {"speech_rate", "volume", "pitch_rate"}) EXPECT_FALSE(start["payload"].isMember(member));
  EXPECT_EQ(start["context"], Json::Value(Json::objectValue));
  EXPECT_TRUE(log.NeverMentions(orv::test::kTtsToken));
  bool upgrade_has_token = false;
  for (const Json::Value& r : orv::test::TtsStandin().RecordsOf(conn)) {
    if (r["event"].asString() == "upgrade") {
      upgrade_has_token = r["headers"].toStyledString().find(orv::test::kTtsToken) != std::string::npos;
      // Straight to the configured address: "Host" was the direct host.
      EXPECT_NE(r["path"].asString().find("/cloud"), std::string::npos);
    }
    if (r["event"].asString() == "message") {
      EXPECT_EQ(r["text"].asString().find(orv::test::kTtsToken), std::string::npos);
    }
  }
  EXPECT_TRUE(upgrade_has_token);
}

// ---- failures ------------------------------------------------------------------------

TEST_F(TtsEngineTest, ServiceFailuresEndTheTaskWithEventFiveAndTheNextTaskSpeaks) {
  struct Case {
    const char* options;
    int code;
  };
  const Case cases[] = {
      {"fail=40000001", 144001},   {"failstop=40010003", 144103}, {"failstop=51020001", 144400},
      {"failstop=40000006", 141004}, {"fail=40000006", 141004},   {"drop", 141004},
      {"dropafter=1", 141004},     {"close=1000", 141004},        {"notjson", 141004},
      {"unknown", 141004},         {"silent", 141004},
  };
  ASSERT_EQ(Init(), 0);
  ttssdk_set_param("recv_timeout", "600");
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    ttssdk_set_param("url", orv::test::SynthesisUrl(c.options).c_str());
    const std::string id = "failure-" + std::to_string(n);
    ASSERT_EQ(ttssdk_play("1", id.c_str(), "failing text"), 0);
    ASSERT_TRUE(AppRecorder().WaitEnd(id, 5s));
    EXPECT_EQ(AppRecorder().EventsOf(id), kFailed);
    EXPECT_EQ(AppRecorder().CodeOf(id, CorvTts::kTtsEventError), c.code);
    ttssdk_set_param("url", orv::test::SynthesisUrl().c_str());
    const std::string next = "after-" + std::to_string(n++);
    ASSERT_EQ(ttssdk_play("1", next.c_str(), "the next text"), 0);
    ASSERT_TRUE(AppRecorder().WaitEnd(next));
    EXPECT_EQ(AppRecorder().EventsOf(next), kSpoken);
  }
}

TEST_F(TtsEngineTest, EmptyTextFailsAloneAndTheNextTaskStartsWithEventZero) {
  ASSERT_EQ(Init(), 0);
  ASSERT_EQ(ttssdk_play("1", "empty", ""), 0);
  ASSERT_EQ(ttssdk_play("1", "full", "words"), 0);
  ASSERT_TRUE(AppRecorder().WaitEnd("full"));
  EXPECT_EQ(AppRecorder().EventsOf("empty"), kFailed);
  EXPECT_EQ(AppRecorder().CodeOf("empty", CorvTts::kTtsEventError), CorvTts::kTtsErrTextEmpty);
  EXPECT_EQ(AppRecorder().EventsOf("full"), kSpoken);
  EXPECT_STREQ(ttssdk_get_param("is_playing"), "0");
}

// ---- sequences -----------------------------------------------------------------------

TEST_F(TtsEngineTest, ATaskDeliversItsInformationAndAudioBetweenItsEvents) {
  ASSERT_EQ(Init(), 0);
  ASSERT_EQ(ttssdk_play("2", "normal", "hello world"), 0);
  ASSERT_TRUE(AppRecorder().WaitEnd("normal"));
  EXPECT_EQ(AppRecorder().EventsOf("normal"), kSpoken);
  EXPECT_EQ(AppRecorder().AudioOf("normal"), TestAudio(3));
  const std::vector<std::string> infos = AppRecorder().InfosOf("normal");
  ASSERT_EQ(infos.size(), 1u);
  Json::Value info;
  ASSERT_TRUE(orv::ParseJson(infos[0], orv::JsonParseMode::kStrict, &info));
  EXPECT_TRUE(info.isMember("sent_ns"));
  EXPECT_EQ(infos[0].back(), '\n');
  const std::vector<TtsReport> all = AppRecorder().Reports();
  const int start = IndexOf(all, "normal", TtsReport::kEvent, 0);
  const int end = IndexOf(all, "normal", TtsReport::kEvent, 1);
  EXPECT_LT(start, IndexOf(all, "normal", TtsReport::kData));
  EXPECT_LT(LastIndexOf(all, "normal", TtsReport::kData), end);
  for (const TtsReport& r : all) {
    if (r.kind == TtsReport::kData) {
      EXPECT_EQ(r.task_id, "normal");
    }
  }
  // Events 0 and 1 on the routine thread, data on another (the receive thread).
  EXPECT_EQ(all[static_cast<size_t>(start)].thread, all[static_cast<size_t>(end)].thread);
  EXPECT_NE(all[static_cast<size_t>(start)].thread, std::this_thread::get_id());
  EXPECT_NE(all[static_cast<size_t>(IndexOf(all, "normal", TtsReport::kData))].thread,
            all[static_cast<size_t>(start)].thread);
  // A task without an id gets a fresh one.
  ASSERT_EQ(ttssdk_play("0", nullptr, "no id"), 0);
  ASSERT_TRUE(AppRecorder().WaitFor([](const std::vector<TtsReport>& r) {
    return std::count_if(r.begin(), r.end(), [](const TtsReport& x) { return x.event == 1; }) == 2;
  }));
  const std::string fresh = AppRecorder().Reports().back().task_id;
  EXPECT_EQ(fresh.size(), 32u);
}

TEST_F(TtsEngineTest, QueuedTasksSpeakByPriorityBehindTheRunningOne) {
  ASSERT_EQ(Init("chunks=4/gap=100"), 0);
  ASSERT_EQ(ttssdk_play("0", "held", "held text"), 0);
  ASSERT_TRUE(AppRecorder().WaitEvent("held", 0));
  ttssdk_set_param("url", orv::test::SynthesisUrl().c_str());
  ASSERT_EQ(ttssdk_play("1", "t1", "one"), 0);
  ASSERT_EQ(ttssdk_play("3", "t2", "two"), 0);
  ASSERT_EQ(ttssdk_play("1", "t3", "three"), 0);
  ASSERT_EQ(ttssdk_play("3", "t4", "four"), 0);
  ASSERT_TRUE(AppRecorder().WaitEnd("t3"));
  std::vector<std::string> order;
  for (const TtsReport& r : AppRecorder().Reports()) {
    if (r.kind == TtsReport::kEvent && r.event == 0) order.push_back(r.task_id);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"held", "t2", "t4", "t1", "t3"}));
}


// ---- cancel, pause and resume ---------------------------------------------------------

// Holds the routine thread of the task `task` between its readiness check
// and its audio player's start (the fault seam's "audio" point).
struct HeldBeforeTheAudioPlayer {
  std::string task;
  orv::test::Latch entered, release;
};
std::atomic<HeldBeforeTheAudioPlayer*> g_held_before_audio{nullptr};

void HoldBeforeTheAudioPlayer(const char* point, const char* task_id) {
  HeldBeforeTheAudioPlayer* held = g_held_before_audio.load();
  if (held == nullptr || std::string(point) != "audio" || task_id == nullptr || held->task != task_id) return;
  held->entered.Set();
  held->release.Wait(std::chrono::seconds(5));
}

TEST_F(TtsEngineTest, CancelAtEachPointEndsTheTaskWithOneEventTwo) {
  struct Case {
    const char* name;
    const char* options;
    std::function<void(const std::string&)> reach;  // brings the task to the point
    std::vector<int> events;
    // The routine thread is held before the audio player's start, and let go
    // once the task has ended.
    bool held_before_the_audio_player = false;
  };
  // A fresh one each run, never freed: the hook may still see it.
  static auto* const all = new std::deque<HeldBeforeTheAudioPlayer>();
  HeldBeforeTheAudioPlayer& held = all->emplace_back();
  const Case cases[] = {
      {"during the start", "delay=300",
       [](const std::string&) {
         ASSERT_FALSE(orv::test::TtsStandin()
                          .WaitFor([](const Json::Value& r) {
                            return r["event"].asString() == "message" &&
                                   r["text"].asString().find("StartSynthesis") != std::string::npos;
                          })
                          .isNull());
       },
       kCancelled},
      // The service holds its completion: however late the test gets to the
      // cancel (or the pause), the synthesis is still running then.
      {"streaming", "chunks=30/gap=40/hold", [](const std::string& id) { ASSERT_TRUE(WaitAudio(id)); }, kCancelled},
      {"paused", "chunks=30/gap=40/hold",
       [](const std::string& id) {
         ASSERT_TRUE(WaitAudio(id));
         ASSERT_EQ(ttssdk_pause(), 0);
       },
       {CorvTts::kTtsEventStart, CorvTts::kTtsEventPause, CorvTts::kTtsEventCancel}},
      {"completion held", "hold", [](const std::string& id) { ASSERT_TRUE(WaitAudio(id, 3 * kChunk)); }, kCancelled},
      // After the task's readiness check, before its audio player's start
      // (whose cancel it then misses): the task ends there once let go, and
      // the routine thread is free at once, not after its 2 s wait for the
      // audio player's end of a synthesis nothing waits for.
      {"between the readiness check and the audio player's start", "",
       [&held](const std::string&) { ASSERT_TRUE(held.entered.Wait()); }, kCancelled, true},
  };
  ASSERT_EQ(Init(), 0);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ttssdk_set_param("url", orv::test::SynthesisUrl(c.options).c_str());
    const std::string id = "cancel-" + std::to_string(n++);
    if (c.held_before_the_audio_player) {
      held.task = id;
      g_held_before_audio.store(&held);
      CorvTts::SetTtsFaultHook(&HoldBeforeTheAudioPlayer);
    }
    ASSERT_EQ(ttssdk_play("1", id.c_str(), "to be cancelled"), 0);
    ASSERT_TRUE(AppRecorder().WaitEvent(id, 0));
    c.reach(id);
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(ttssdk_cancel("0"), 0);
    // The cancel returns once the synthesis has stopped: nothing may follow.
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(orv::test::kCancelReturnsMs));
    EXPECT_EQ(AppRecorder().EventsOf(id), c.events);
    EXPECT_EQ(ttssdk_cancel("0"), 0);  // again: nothing to cancel, no event
    EXPECT_EQ(AppRecorder().EventsOf(id), c.events);
    ExpectNothingAfterEnd(id);
    EXPECT_STREQ(ttssdk_get_param("is_pause"), "false");
    if (c.held_before_the_audio_player) {
      held.release.Set();
      // The release joins the routine thread.
      int released = -1;
      EXPECT_LT(orv::test::Timed([&released] { released = ttssdk_release(); }), orv::test::kCancelReturnsMs)
          << "the routine thread waited for the audio player";
      EXPECT_EQ(released, 0);
      CorvTts::SetTtsFaultHook(nullptr);
      g_held_before_audio.store(nullptr);
      EXPECT_EQ(AppRecorder().EventsOf(id), c.events);
      ASSERT_EQ(Init(), 0);
    }
  }
  ttssdk_set_param("url", orv::test::SynthesisUrl().c_str());
  ASSERT_EQ(ttssdk_play("1", "after-cancels", "still speaking"), 0);
  ASSERT_TRUE(AppRecorder().WaitEnd("after-cancels"));
  EXPECT_EQ(AppRecorder().EventsOf("after-cancels"), kSpoken);
}

TEST_F(TtsEngineTest, CancelInsideEventZeroKeepsTheRequestFromStarting) {
  ASSERT_EQ(Init(), 0);
  AppRecorder().SetOnEvent([](const TtsReport& r) {
    if (r.event == 0 && r.task_id == "prepared") ttssdk_cancel("0");
  });
  ASSERT_EQ(ttssdk_play("1", "prepared", "cancelled while prepared"), 0);
  ASSERT_TRUE(AppRecorder().WaitEnd("prepared"));
  AppRecorder().SetOnEvent(nullptr);
  ASSERT_EQ(ttssdk_play("1", "next", "the next one"), 0);
  ASSERT_TRUE(AppRecorder().WaitEnd("next"));
  EXPECT_EQ(AppRecorder().EventsOf("prepared"), kCancelled);
  EXPECT_TRUE(AppRecorder().AudioOf("prepared").empty());
  EXPECT_TRUE(orv::test::StartSynthesisOf("next").isObject());
  // The cancelled task never reached the service.
  for (const Json::Value& r : orv::test::TtsStandin().Records()) {
    EXPECT_EQ(r["text"].asString().find("cancelled while prepared"), std::string::npos);
  }
  EXPECT_EQ(AppRecorder().EventsOf("next"), kSpoken);
}

TEST_F(TtsEngineTest, CancelByIdAllOrCurrent) {
  struct Case {
    const char* cancel;  // the argument of ttssdk_cancel
    std::vector<int> queued_a;
    std::vector<int> queued_b;
  };
  // The running task is always cancelled; "a" and "b" wait behind it.
  const Case cases[] = {
      {nullptr, {}, {}},
      {"", {}, {}},
      {"0", kSpoken, kSpoken},
      {"a", {}, kSpoken},
  };
  ASSERT_EQ(Init(), 0);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cancel != nullptr ? c.cancel : "(null)");
    AppRecorder().Clear();
    const std::string running = "running-" + std::to_string(n++);
    ttssdk_set_param("url", orv::test::SynthesisUrl("chunks=30/gap=40").c_str());
    ASSERT_EQ(ttssdk_play("1", running.c_str(), "long text"), 0);
    ASSERT_TRUE(AppRecorder().WaitEvent(running, 0));
    ttssdk_set_param("url", orv::test::SynthesisUrl().c_str());
    ASSERT_EQ(ttssdk_play("2", "a", "queued a"), 0);
    ASSERT_EQ(ttssdk_play("1", "b", "queued b"), 0);
    ASSERT_EQ(ttssdk_cancel(c.cancel), 0);
    EXPECT_EQ(AppRecorder().EventsOf(running), kCancelled);
    ASSERT_EQ(ttssdk_play("0", "marker", "marker"), 0);
    ASSERT_TRUE(AppRecorder().WaitEnd("marker"));
    EXPECT_EQ(AppRecorder().EventsOf("a"), c.queued_a);
    EXPECT_EQ(AppRecorder().EventsOf("b"), c.queued_b);
  }
}

TEST_F(TtsEngineTest, PauseHoldsTheAudioAndResumeDeliversItUnchanged) {
  ASSERT_EQ(Init(), 0);
  // Not playing: pause and resume are refused.
  ErrMgr::Reset();
  EXPECT_EQ(ttssdk_pause(), CorvTts::kTtsErrPlayerNotReady);
  EXPECT_EQ(ErrMgr::GetLatestCode(), "140013");
  EXPECT_EQ(ttssdk_resume(), CorvTts::kTtsErrPlayerNotReady);

  constexpr int kChunks = 12;
  ttssdk_set_param("url", orv::test::SynthesisUrl("chunks=12/gap=30").c_str());
  ASSERT_EQ(ttssdk_play("1", "paused", "paused text"), 0);
  ASSERT_TRUE(WaitAudio("paused"));
  ASSERT_EQ(ttssdk_pause(), 0);
  EXPECT_EQ(ttssdk_pause(), 0);  // again: no second event 3
  EXPECT_STREQ(ttssdk_get_param("is_pause"), "true");
  const size_t held = AppRecorder().AudioOf("paused").size();
  // While paused no audio is handed on (the stand-in goes on sending).
  EXPECT_FALSE(AppRecorder().WaitFor(
      [&](const std::vector<TtsReport>& all) {
        size_t got = 0;
        for (const TtsReport& r : all) got += r.task_id == "paused" ? r.audio.size() : 0;
        return got > held + kChunk;
      },
      500ms));
  ASSERT_EQ(ttssdk_resume(), 0);
  EXPECT_EQ(ttssdk_resume(), CorvTts::kTtsErrPlayerNotReady);
  ASSERT_TRUE(AppRecorder().WaitEnd("paused"));
  EXPECT_EQ(AppRecorder().EventsOf("paused"),
            (std::vector<int>{CorvTts::kTtsEventStart, CorvTts::kTtsEventPause, CorvTts::kTtsEventResume,
                              CorvTts::kTtsEventEnd}));
  EXPECT_EQ(AppRecorder().AudioOf("paused"), TestAudio(kChunks));
}

// A release made inside a callback is refused (it would wait for the thread
// it runs on). One served on another thread for a call made inside a
// callback, as the API layer serves it, answers 0 and leaves the routine
// thread to end after that callback, forgotten by the thread manager: while
// the callback still runs, its handle initialises, speaks and is released
// again at once; when it finishes beside the handle's next routine thread,
// that thread stays the one the handle's release joins.
TEST_F(TtsEngineTest, ReleaseInsideACallbackIsRefusedAndOneServedForItLeavesTheRoutineThread) {
  ASSERT_EQ(Init(), 0);
  {
    SCOPED_TRACE("on the callback's thread");
    std::atomic<int> in_event{-1};
    AppRecorder().SetOnEvent([&](const TtsReport& r) {
      if (r.event == 0) in_event = ttssdk_release();
    });
    ASSERT_EQ(ttssdk_play("1", "inside", "release inside"), 0);
    ASSERT_TRUE(AppRecorder().WaitEnd("inside"));
    AppRecorder().SetOnEvent(nullptr);
    EXPECT_EQ(in_event.load(), CorvTts::kTtsErrInvalidState);
    EXPECT_EQ(AppRecorder().EventsOf("inside"), kSpoken);
    EXPECT_NE(CorvTts::TextToSpeech::instance(), nullptr);
  }
  {
    SCOPED_TRACE("served on another thread for the callback's call");
    using CorvTts::TextToSpeech;
    constexpr int64_t kHandle = 1003;
    // Fresh ones each run, never freed: the left routine thread may still
    // report to the first.
    static auto* const listeners = new std::deque<orv::test::RecordingTtsListener>();
    orv::test::RecordingTtsListener& first = listeners->emplace_back();
    orv::test::RecordingTtsListener& again = listeners->emplace_back();
    struct Served {
      std::atomic<int> answer{-1};
      orv::test::Latch released, let_go;
    };
    const auto served = std::make_shared<Served>();
    struct LetGo {
      Served& served;
      ~LetGo() { served.let_go.Set(); }
    } let_go{*served};
    first.recorder.SetOnEvent([served](const TtsReport& r) {
      if (r.event != CorvTts::kTtsEventStart || r.task_id != "served") return;
      const std::shared_ptr<CorvTts::TtsCaller> caller = CorvTts::TtsCaller::OfThisThread();
      std::thread serving([&] {
        const CorvTts::TtsServing scope(caller);
        served->answer = TextToSpeech::Release(kHandle);
      });
      serving.join();
      // What the API layer does once the call it served has answered.
      CorvTts::SendHandedEnds(caller->Finish(), nullptr);
      served->released.Set();
      served->let_go.Wait(std::chrono::seconds(10));
    });
    const int threads = orv::test::CountThreads();
    ASSERT_EQ(TextToSpeech::Initialize(kHandle, &first), 0);
    ASSERT_EQ(TextToSpeech::Play(kHandle, 1, "served", "released from its event 0"), 0);
    ASSERT_TRUE(served->released.Wait(std::chrono::seconds(10)));
    EXPECT_EQ(served->answer.load(), 0);
    EXPECT_EQ(first.recorder.EventsOf("served"), kCancelled);
    // The callback still runs on the routine thread the release left.
    ASSERT_EQ(TextToSpeech::Initialize(kHandle, &again), 0);
    ASSERT_EQ(TextToSpeech::Play(kHandle, 1, "again", "spoken again"), 0);
    ASSERT_TRUE(again.recorder.WaitEnd("again"));
    EXPECT_EQ(again.recorder.EventsOf("again"), kSpoken);
    int released = -1;
    EXPECT_LT(orv::test::Timed([&released] { released = TextToSpeech::Release(kHandle); }),
              orv::test::kCancelReturnsMs);  // not a join of the left thread
    EXPECT_EQ(released, 0);
    // The left thread finishes while the handle's next routine thread runs.
    ASSERT_EQ(TextToSpeech::Initialize(kHandle, &again), 0);
    ASSERT_EQ(TextToSpeech::Play(kHandle, 1, "third", "spoken by the next thread"), 0);
    ASSERT_TRUE(again.recorder.WaitEnd("third"));
    const auto routines = [] {
      const std::vector<std::string> names = orv::test::ThreadNames();
      return std::count(names.begin(), names.end(), std::to_string(kHandle));
    };
    EXPECT_EQ(routines(), 2);
    served->let_go.Set();
    ASSERT_TRUE(orv::test::WaitUntil([&] { return routines() == 1; }));
    // Collecting it neither joins nor forgets the running one: another
    // handle's routine starts at once, and the release joins the next thread.
    constexpr int64_t kOther = 1004;
    orv::test::LogCapture log(true);
    SetLogLevel(kLogLevelVerbose);
    ASSERT_EQ(TextToSpeech::Initialize(kOther, &again), 0);
    int played = -1;
    EXPECT_LT(orv::test::Timed([&played] { played = TextToSpeech::Play(kOther, 1, "other", "another handle"); }),
              orv::test::kCancelReturnsMs);
    EXPECT_EQ(played, 0);
    EXPECT_TRUE(again.recorder.WaitEnd("other"));
    EXPECT_EQ(TextToSpeech::Release(kHandle), 0);
    EXPECT_EQ(log.Count("stop one(1003) done"), 1u);
    SetLogLevel(kLogLevelWarning);
    EXPECT_EQ(TextToSpeech::Release(kOther), 0);
    EXPECT_TRUE(orv::test::WaitForThreadsAtMost(threads));
    EXPECT_EQ(first.recorder.EventsOf("served"), kCancelled);
  }
}

// ---- the audio the application receives ---------------------------------------------

TEST_F(TtsEngineTest, SpeedGivesTheEffectChainsOutputOnTheRawAudio) {
  ASSERT_EQ(Init("chunks=25"), 0);
  ASSERT_EQ(ttssdk_play("1", "raw", "raw audio"), 0);
  ASSERT_TRUE(AppRecorder().WaitEnd("raw"));
  const std::string raw = AppRecorder().AudioOf("raw");
  ASSERT_EQ(raw, TestAudio(25));
  ASSERT_EQ(ttssdk_set_param("speed_level", "1.5"), 0);
  ASSERT_EQ(ttssdk_play("1", "fast", "fast audio"), 0);
  ASSERT_TRUE(AppRecorder().WaitEnd("fast"));
  EXPECT_EQ(AppRecorder().EventsOf("fast"), kSpoken);

  std::vector<int16_t> samples(raw.size() / 2);
  for (size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<int16_t>(static_cast<uint8_t>(raw[2 * i]) | (static_cast<uint8_t>(raw[2 * i + 1]) << 8));
  }
  TtsEffectorItf effector;
  effector.Start(" tempo -s 1.5", TtsSoundMgr::kEffectRate);
  std::vector<int16_t> expected;
  effector.Process(samples.data(), static_cast<int>(samples.size()), &expected);
  effector.Drain(&expected);
  const std::string fast = AppRecorder().AudioOf("fast");
  ASSERT_EQ(fast.size(), expected.size() * 2);
  EXPECT_EQ(0, std::memcmp(fast.data(), expected.data(), fast.size()));
  EXPECT_LT(fast.size(), raw.size());
}

// soxi's answer for one file and field ("-D" duration, "-r" rate).
std::string Soxi(const std::string& flag, const std::string& path) {
  return orv::test::Trimmed(orv::test::RunCommand("soxi " + flag + " '" + path + "'"));
}

TEST_F(TtsEngineTest, AWavTaskAndItsDumpAreReadableWaveFiles) {
  if (!orv::test::HaveTool("soxi")) GTEST_SKIP() << "soxi is missing";
  Json::Value extra;
  extra["encode_type"] = "wav";
  extra["debug_info"]["save_wav"] = true;
  ASSERT_EQ(Init("chunks=50", extra), 0);
  ASSERT_EQ(ttssdk_play("1", "wav-1", "wave one"), 0);
  ASSERT_EQ(ttssdk_play("1", "wav-2", "wave two"), 0);
  ASSERT_TRUE(AppRecorder().WaitEnd("wav-2"));
  EXPECT_EQ(AppRecorder().EventsOf("wav-1"), kSpoken);
  // The delivered stream is the service's RIFF/WAVE stream, byte for byte.
  const std::string delivered = AppRecorder().AudioOf("wav-1");
  ASSERT_EQ(delivered.size(), 44u + 50u * kChunk);
  EXPECT_EQ(delivered.substr(0, 4), "RIFF");
  EXPECT_EQ(delivered.substr(44), TestAudio(50));
  const std::string out = workspace_.File("delivered.wav");
  orv::test::WriteFile(out, delivered);
  EXPECT_EQ(Soxi("-r", out), "16000");
  EXPECT_EQ(Soxi("-D", out), "1.000000");
  // One dump per task in the debug path, holding the delivered bytes.
  std::vector<std::string> dumps;
  for (const std::string& name : TextUtils::Split(orv::test::RunCommand("ls '" + DebugPath() + "'"), '\n')) {
    if (!name.empty()) dumps.push_back(name);
  }
  ASSERT_EQ(dumps.size(), 2u);
  for (const std::string& dump : dumps) {
    SCOPED_TRACE(dump);
    EXPECT_EQ(dump.substr(dump.size() - 4), ".wav");
    EXPECT_EQ(orv::test::ReadFile(DebugPath() + "/" + dump), delivered);
    EXPECT_EQ(Soxi("-D", DebugPath() + "/" + dump), "1.000000");
  }
}

// ---- several handles -------------------------------------------------------------------

TEST_F(TtsEngineTest, SeveralHandlesSpeakAtOnceAndOneIsReleasedMidStream) {
  using CorvTts::TextToSpeech;
  ASSERT_EQ(Init("chunks=40/gap=20"), 0);
  orv::test::RecordingTtsListener first, second;
  ASSERT_EQ(TextToSpeech::Initialize(1001, &first), 0);
  ASSERT_EQ(TextToSpeech::Initialize(1002, &second), 0);
  ASSERT_EQ(TextToSpeech::Play(1001, 1, "h1", "first handle"), 0);
  ASSERT_EQ(TextToSpeech::Play(1002, 1, "h2", "second handle"), 0);
  ASSERT_TRUE(first.recorder.WaitFor([](const std::vector<TtsReport>& all) {
    return std::any_of(all.begin(), all.end(), [](const TtsReport& r) { return !r.audio.empty(); });
  }));
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(TextToSpeech::Release(1001), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
  EXPECT_EQ(first.recorder.EventsOf("h1"), kCancelled);
  ASSERT_TRUE(second.recorder.WaitEnd("h2"));
  EXPECT_EQ(second.recorder.EventsOf("h2"), kSpoken);
  EXPECT_EQ(second.recorder.AudioOf("h2"), TestAudio(40));
  EXPECT_EQ(TextToSpeech::Release(1002), 0);
}

TEST_F(TtsEngineTest, TheTwentyFirstRoutineThreadIsRefused) {
  using CorvTts::TextToSpeech;
  ASSERT_EQ(Init(), 0);
  const int threads = orv::test::CountThreads();
  orv::test::RecordingTtsListener listener;
  constexpr int64_t kFirst = 2000;
  for (int64_t h = kFirst; h < kFirst + 20; ++h) {
    ASSERT_EQ(TextToSpeech::Initialize(h, &listener), 0);
    ASSERT_EQ(TextToSpeech::Play(h, 0, ("t" + std::to_string(h)).c_str(), "one each"), 0);
  }
  ASSERT_EQ(TextToSpeech::Initialize(kFirst + 20, &listener), 0);
  orv::test::LogCapture log(true);
  EXPECT_EQ(TextToSpeech::Play(kFirst + 20, 0, "t21", "no thread left"), CorvTts::kTtsErrCreatePlayer);
  EXPECT_TRUE(log.Contains("add task:2020 failed"));
  EXPECT_EQ(ttssdk_play("0", "main", "no thread for the main handle either"), CorvTts::kTtsErrCreatePlayer);
  for (int64_t h = kFirst; h < kFirst + 20; ++h) ASSERT_TRUE(listener.recorder.WaitEnd("t" + std::to_string(h)));
  for (int64_t h = kFirst; h <= kFirst + 20; ++h) EXPECT_EQ(TextToSpeech::Release(h), 0);
  EXPECT_TRUE(listener.recorder.EventsOf("t21").empty());
  EXPECT_TRUE(orv::test::WaitForThreadsAtMost(threads));
  // The threads are free again.
  ASSERT_EQ(ttssdk_play("0", "main", "now there is one"), 0);
  ASSERT_TRUE(AppRecorder().WaitEnd("main"));
}

// ---- release, exit and threads ---------------------------------------------------------

TEST_F(TtsEngineTest, ReleaseWhileStreamingOrPausedEndsWithinASecond) {
  for (bool pause : {false, true}) {
    SCOPED_TRACE(pause ? "paused" : "streaming");
    AppRecorder().Clear();
    const int threads = orv::test::CountThreads();
    ASSERT_EQ(Init("chunks=60/gap=30"), 0);
    ASSERT_EQ(ttssdk_play("1", "released", "released text"), 0);
    ASSERT_EQ(ttssdk_play("1", "queued", "never spoken"), 0);
    ASSERT_TRUE(WaitAudio("released"));
    if (pause) {
      ASSERT_EQ(ttssdk_pause(), 0);
    }
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(ttssdk_release(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
    const std::vector<int> events = AppRecorder().EventsOf("released");
    EXPECT_EQ(std::count(events.begin(), events.end(), CorvTts::kTtsEventCancel), 1);
    EXPECT_EQ(events.back(), CorvTts::kTtsEventCancel);
    ExpectNothingAfterEnd("released");
    EXPECT_TRUE(AppRecorder().EventsOf("queued").empty());
    const size_t reports = AppRecorder().Reports().size();
    EXPECT_TRUE(orv::test::WaitForThreadsAtMost(threads));
    EXPECT_EQ(AppRecorder().Reports().size(), reports);
  }
}

TEST_F(TtsEngineTest, FiftyCyclesLeaveNoThreadBehind) {
  ASSERT_EQ(Init(), 0);
  ASSERT_EQ(ttssdk_release(), 0);
  const int threads = orv::test::CountThreads();
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(Init("", Json::Value(), i == 0), 0);
    const std::string id = "cycle-" + std::to_string(i);
    ASSERT_EQ(ttssdk_play("1", id.c_str(), "cycle"), 0);
    if (i % 2 == 0) {
      ASSERT_TRUE(AppRecorder().WaitEnd(id));
    }
    ASSERT_EQ(ttssdk_release(), 0);
    const std::vector<int> events = AppRecorder().EventsOf(id);
    if (i % 2 == 0) {
      EXPECT_EQ(events, kSpoken);
    } else {
      // Released at once: the task never began, was cancelled before or
      // after its start, or had already been spoken; nothing follows.
      const std::vector<int> cancelled_first = {CorvTts::kTtsEventCancel};
      EXPECT_TRUE(events.empty() || events == cancelled_first || events == kCancelled || events == kSpoken) << i;
    }
  }
  EXPECT_TRUE(orv::test::WaitForThreadsAtMost(threads));
  // No routine thread (named by its handle in decimal) is left.
  for (const std::string& name : orv::test::ThreadNames()) {
    EXPECT_FALSE(!name.empty() && name.find_first_not_of("0123456789") == std::string::npos) << name;
  }
}

TEST_F(TtsEngineTest, ExitWithoutReleaseIsClean) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (Init("hold") != 0) std::_Exit(3);
        if (ttssdk_play("1", "exit", "speaking at exit") != 0) std::_Exit(4);
        if (!WaitAudio("exit", 3 * kChunk)) std::_Exit(5);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(TtsEngineTest, AnIdleRoutineThreadWakesOncePerIdleWait) {
  TtsThreadMgr::GetInstance().SetWaits(100, ttsutil::ThreadMgr::kJoinWaitMs);
  ASSERT_EQ(Init(), 0);
  orv::test::LogCapture log(true);
  SetLogLevel(kLogLevelVerbose);
  ASSERT_EQ(ttssdk_play("1", "idle", "then idle"), 0);
  ASSERT_TRUE(AppRecorder().WaitEnd("idle"));
  // After the task, and again after each idle wait.
  EXPECT_TRUE(orv::test::WaitUntil([&] { return log.Count("no task active, wait here...") >= 3; }, 5s));
  // A task queued while it waits wakes it at once.
  ASSERT_EQ(ttssdk_play("1", "woken", "wakes the routine"), 0);
  ASSERT_TRUE(AppRecorder().WaitEnd("woken"));
  EXPECT_EQ(AppRecorder().EventsOf("woken"), kSpoken);
  SetLogLevel(kLogLevelWarning);
}

TEST_F(TtsEngineTest, ParametersSetAndReadFromTwoThreadsWhileSpeaking) {
  ASSERT_EQ(Init("chunks=20/gap=10"), 0);
  std::atomic<bool> stop{false};
  auto stop_both = [&] { stop = true; };
  orv::test::ScopedThread setter([&] {
    for (int i = 0; !stop.load(); ++i) {
      ttssdk_set_param("font_name", i % 2 == 0 ? "vyx" : "lumira");
      ttssdk_set_param("context", i % 2 == 0 ? "{\"app\":{\"name\":\"a\"}}" : "{\"app\":{\"name\":\"b\"}}");
      ttssdk_set_param("volume", i % 2 == 0 ? "1" : "1.0");
    }
  }, stop_both);
  orv::test::ScopedThread reader([&] {
    while (!stop.load()) {
      const char* font = ttssdk_get_param("font_name");
      if (font != nullptr) {
        const std::string copy = font;
        EXPECT_TRUE(copy == "vyx" || copy == "lumira" || copy == "sorwin") << copy;
      }
      ttssdk_get_param("volume");
      ttssdk_get_param("is_playing");
    }
  }, stop_both);
  for (int i = 0; i < 3; ++i) {
    const std::string id = "busy-" + std::to_string(i);
    ASSERT_EQ(ttssdk_play("1", id.c_str(), "while parameters change"), 0);
    EXPECT_TRUE(AppRecorder().WaitEnd(id));
  }
  setter.Join();
  reader.Join();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(AppRecorder().EventsOf("busy-" + std::to_string(i)), kSpoken);
}
}  // namespace
