// A synthesis that fails by an exception ends only its own text: a throw
// as the player prepares a text (before it takes it), while the cloud
// request starts, or while a task is being spoken, ends that text with one
// error event; a cancel that follows (here: of a text held before its
// synthesis, after the failed one) is safe, and the next text is spoken. The
// failures are injected through the synthesis fault seam. A long text whose
// copies fail for memory, one large allocation after the other along its
// way, gets one end event (or its play answers an error), and the next text
// is spoken.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <new>
#include <ostream>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "support/log_capture.h"
#include "support/wait.h"
#include "tts/tts_codes.h"
#include "tts/tts_fault.h"
#include "tts/ttssdk_itf.h"

namespace {

using orv::test::AppRecorder;
using orv::test::kCancelled;
using orv::test::kSpoken;
using orv::test::TtsEngineTest;

constexpr auto kEndWait = std::chrono::seconds(3);

// The point the task "bad" fails at; the task "held" waits at "speak" until
// the test lets it go.
std::atomic<const char*> g_fail_point{nullptr};
orv::test::Latch* g_held = nullptr;
orv::test::Latch* g_release_held = nullptr;

void Hook(const char* point, const char* task_id) {
  const std::string id = task_id != nullptr ? task_id : "";
  const char* fail_point = g_fail_point.load();
  if (id == "bad" && fail_point != nullptr && std::string(point) == fail_point) throw std::bad_alloc();
  if (id == "held" && std::string(point) == "speak") {
    g_held->Set();
    g_release_held->Wait();
  }
}

struct FailureRow {
  const char* point;
  int code;  // of the failed text's error event
  std::vector<int> events;  // of the failed text
};

void PrintTo(const FailureRow& row, std::ostream* out) { *out << row.point; }

class TtsFailureTest : public TtsEngineTest, public ::testing::WithParamInterface<FailureRow> {
 protected:
  void SetUp() override {
    TtsEngineTest::SetUp();
    g_held = &held_;
    g_release_held = &release_held_;
    CorvTts::SetTtsFaultHook(&Hook);
  }
  void TearDown() override {
    release_held_.Set();
    TtsEngineTest::TearDown();
    CorvTts::SetTtsFaultHook(nullptr);
    g_fail_point.store(nullptr);
  }

  orv::test::Latch held_;
  orv::test::Latch release_held_;
};

TEST_P(TtsFailureTest, AFailedTextEndsAloneAndTheNextIsSpoken) {
  orv::test::LogCapture log;
  ASSERT_EQ(Init(), 0);
  // The failing text comes after one already spoken, under the same id: the
  // player's last task is settled when the failure comes.
  ASSERT_EQ(ttssdk_play("1", "bad", "a text spoken before"), 0);
  ASSERT_TRUE(AppRecorder().WaitEnd("bad", kEndWait));
  std::vector<int> expected = kSpoken;
  expected.insert(expected.end(), GetParam().events.begin(), GetParam().events.end());
  g_fail_point.store(GetParam().point);
  ASSERT_EQ(ttssdk_play("1", "bad", "a text that fails"), 0);
  ASSERT_EQ(ttssdk_play("1", "held", "a text held before its synthesis"), 0);
  ASSERT_TRUE(AppRecorder().WaitEvent("bad", CorvTts::kTtsEventError, kEndWait));
  EXPECT_EQ(AppRecorder().EventsOf("bad"), expected);
  EXPECT_EQ(AppRecorder().CodeOf("bad", CorvTts::kTtsEventError), GetParam().code);

  // The cancel reaches the synthesizer of the failed text while the next
  // one is playing.
  ASSERT_TRUE(held_.Wait(kEndWait));
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(ttssdk_cancel(nullptr), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1));
  // No request ran for the held text: there was none to close.
  EXPECT_FALSE(log.Contains("request cancel ..."));
  release_held_.Set();
  ASSERT_TRUE(AppRecorder().WaitEnd("held", kEndWait));
  EXPECT_EQ(AppRecorder().EventsOf("held"), kCancelled);

  ASSERT_EQ(ttssdk_play("1", "next", "the next text"), 0);
  ASSERT_TRUE(AppRecorder().WaitEnd("next", kEndWait));
  EXPECT_EQ(AppRecorder().EventsOf("next"), kSpoken);
  // Exactly one end for the failed text, also after everything else.
  EXPECT_EQ(AppRecorder().EventsOf("bad"), expected);
}

// A failure before the player takes the text ends it with event 5 alone.
INSTANTIATE_TEST_SUITE_P(Points, TtsFailureTest,
                         ::testing::Values(FailureRow{"prepare", CorvTts::kTtsErrPrepareTask, {CorvTts::kTtsEventError}},
                                           FailureRow{"start", CorvTts::kTtsErrCloudStart,
                                                      {CorvTts::kTtsEventStart, CorvTts::kTtsEventError}},
                                           FailureRow{"speak", CorvTts::kTtsErrPrepareTask,
                                                      {CorvTts::kTtsEventStart, CorvTts::kTtsEventError}}),
                         [](const ::testing::TestParamInfo<FailureRow>& info) { return std::string(info.param.point); });

}  // namespace
