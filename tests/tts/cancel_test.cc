// A synthesis cancel or release against the stand-in, where the cancelled
// synthesis is slow to let go: a service that accepts the connection and the
// StartSynthesis and never answers (the call returns within a second, the
// text gets its event 2 at once, and the next text is spoken at once), and a
// service that goes on sending while the cancelled synthesis's end is held
// (the cancel returns only once that synthesis has ended).
#include <gtest/gtest.h>
#include <json/json.h>

#include <atomic>
#include <chrono>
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
using orv::test::ExpectNothingAfterEnd;
using orv::test::kCancelled;
using orv::test::kSpoken;
using orv::test::SynthesisUrl;
using orv::test::TtsEngineTest;
using orv::test::WaitAudio;

// How soon the next text is spoken: well inside the start's 8 s wait for the
// service, which a cancel that waited behind it would leave to run out.
constexpr auto kAtOnce = std::chrono::milliseconds(3000);

long long MsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

bool ClosedAtTheServer(int conn) {
  return !orv::test::TtsStandin()
              .WaitFor([&](const Json::Value& r) { return r["event"].asString() == "closed" && r["conn"].asInt() == conn; },
                       std::chrono::milliseconds(1000))
              .isNull();
}

// The call made while the stalled text waits for the service's first event.
enum class Call { kCancelAll, kCancelId, kRelease };

struct StalledRow {
  const char* name;
  Call call;
};

class TtsStalledStartTest : public TtsEngineTest, public ::testing::WithParamInterface<StalledRow> {};

TEST_P(TtsStalledStartTest, TheCallEndsTheStartAtOnceAndTheNextTextIsSpoken) {
  const StalledRow& row = GetParam();
  // The service holds the first connection of this path silent and answers
  // the later ones.
  const std::string options = std::string("silent/first=1/stalled-") + row.name;
  ASSERT_EQ(Init(options), 0);
  // The stand-in's records are the process's: each row's ids are its own.
  const std::string stalled = std::string("stalled-") + row.name;
  const std::string queued = std::string("queued-") + row.name;
  ASSERT_EQ(ttssdk_play("1", stalled.c_str(), "a text the service never answers"), 0);
  ASSERT_EQ(ttssdk_play("1", queued.c_str(), "a text queued behind it"), 0);
  int conn = -1;
  ASSERT_TRUE(orv::test::StartSynthesisOf(stalled, &conn).isObject());

  const auto before = std::chrono::steady_clock::now();
  switch (row.call) {
    case Call::kCancelAll: EXPECT_EQ(ttssdk_cancel(""), 0); break;
    case Call::kCancelId: EXPECT_EQ(ttssdk_cancel(stalled.c_str()), 0); break;
    case Call::kRelease: EXPECT_EQ(ttssdk_release(), 0); break;
  }
  const long long call_ms = MsSince(before);
  EXPECT_LT(call_ms, orv::test::kCancelReturnsMs) << "the call waited for the start";
  // Its event 2 came before the call returned.
  EXPECT_EQ(AppRecorder().EventsOf(stalled), kCancelled);
  EXPECT_TRUE(ClosedAtTheServer(conn)) << "the stalled start's connection stays open";

  const auto next_before = std::chrono::steady_clock::now();
  std::string next = queued;  // a cancel of the stalled text's id leaves the queued one
  if (row.call != Call::kCancelId) {
    if (row.call == Call::kRelease) {
      ASSERT_EQ(Init(options), 0);
    }
    next = std::string("next-") + row.name;
    ASSERT_EQ(ttssdk_play("1", next.c_str(), "the next text"), 0);
  }
  ASSERT_TRUE(AppRecorder().WaitEnd(next, kAtOnce)) << "the next text was not spoken at once";
  EXPECT_LT(MsSince(next_before), kAtOnce.count());
  EXPECT_EQ(AppRecorder().EventsOf(next), kSpoken);
  // One end event per text: the stalled one's stays its only one, and a
  // dropped queued text gets none.
  EXPECT_EQ(AppRecorder().EventsOf(stalled), kCancelled);
  ExpectNothingAfterEnd(stalled);
  if (next != queued) {
    EXPECT_TRUE(AppRecorder().EventsOf(queued).empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Calls, TtsStalledStartTest,
                         ::testing::Values(StalledRow{"cancel_all", Call::kCancelAll},
                                           StalledRow{"cancel_id", Call::kCancelId},
                                           StalledRow{"release", Call::kRelease}),
                         [](const ::testing::TestParamInfo<StalledRow>& info) { return std::string(info.param.name); });

// The end of the synthesis of an "ended-..." task is held until a cancel
// waits for it (it logs "cloud cancel." as it begins to wait), and the hold
// notes whether the cancel had returned already.
orv::test::LogCapture* g_log = nullptr;
std::atomic<bool> g_cancel_returned{false};
std::atomic<int> g_returned_before_end{0};
std::atomic<int> g_ends{0};  // held ends let go

void HoldEnd(const char* point, const char* task_id) {
  if (std::string(point) != "end" || std::string(task_id != nullptr ? task_id : "").rfind("ended-", 0) != 0) return;
  if (g_log != nullptr) g_log->WaitFor("cloud cancel.", std::chrono::seconds(3));
  if (g_cancel_returned.load()) g_returned_before_end.fetch_add(1);
  g_ends.fetch_add(1);
}

class TtsHeldEndTest : public TtsEngineTest {
 protected:
  void SetUp() override {
    TtsEngineTest::SetUp();
    CorvTts::SetTtsFaultHook(&HoldEnd);
  }
  void TearDown() override {
    TtsEngineTest::TearDown();
    CorvTts::SetTtsFaultHook(nullptr);
    g_log = nullptr;
  }
};

// The service goes on sending after the client's cancel: when the cancel
// returns, the cancelled synthesis has ended (its connection's thread too,
// and the service has seen the connection close), not merely been told to.
TEST_F(TtsHeldEndTest, ACancelReturnsOnceTheCancelledSynthesisHasEnded) {
  orv::test::LogCapture log;
  g_log = &log;
  g_ends.store(0);
  g_returned_before_end.store(0);
  ASSERT_EQ(Init(), 0);
  ASSERT_EQ(ttssdk_play("1", "warm", "starts the routine"), 0);
  ASSERT_TRUE(AppRecorder().WaitEnd("warm"));
  ASSERT_TRUE(orv::test::WaitForThreadsAtMost(orv::test::CountThreads()));
  const int idle_threads = orv::test::CountThreads();
  ttssdk_set_param("url", SynthesisUrl("chunks=200/gap=20").c_str());
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    const std::string id = "ended-" + std::to_string(round);
    ASSERT_EQ(ttssdk_play("1", id.c_str(), "cancelled while the service sends"), 0);
    int conn = -1;
    ASSERT_TRUE(orv::test::StartSynthesisOf(id, &conn).isObject());
    ASSERT_TRUE(WaitAudio(id, 2 * orv::test::kChunk));
    log.Clear();
    g_cancel_returned.store(false);
    const auto before = std::chrono::steady_clock::now();
    ASSERT_EQ(ttssdk_cancel("0"), 0);
    g_cancel_returned.store(true);
    EXPECT_LT(MsSince(before), orv::test::kCancelReturnsMs);
    // (With a cancel that does not wait, the held end lets go only later.)
    ASSERT_TRUE(orv::test::WaitUntil([&] { return g_ends.load() > round; }, std::chrono::seconds(5)));
    EXPECT_EQ(g_returned_before_end.load(), 0) << "the cancel returned before its synthesis ended";
    // Its receive thread was joined before the cancel returned (a joined
    // thread may stay listed for a moment).
    EXPECT_TRUE(orv::test::WaitForThreadsAtMost(idle_threads, 1000)) << "a thread of the cancelled synthesis still runs";
    EXPECT_TRUE(ClosedAtTheServer(conn));
    EXPECT_EQ(AppRecorder().EventsOf(id), kCancelled);
  }
}

}  // namespace
