// A table of rounds (RefusedStartRounds): a vad-mode-0 start against a
// service that refuses the connection, met by a cancel, a stop or a release
// from another thread 0 to 40 ms (a seeded random delay) after the start's
// call, a few hundred times over. The failed request ends the dialog while
// its start may still run; every start answers 0 or 240013, the meeting
// call as documented, and neither reads what the other has freed (the
// sanitizer builds end the process on such a read). And its row
// FinishStart: the round's dialog ends with its request's failure, and its
// finishing callback starts the next one, whose request fails inside that
// start while a cancel from another thread meets it (the start goes on once
// the cancel is counted: it answers 240013, and the failure's report waits
// behind the callback); the callback returns only once a third start, from
// the main thread, has had its START answered, and that start is held there
// (the speech engine's hook) until the event thread has handled what waited.
// The report of the ended session is not the third dialog's: each round's
// dialogs end exactly once for each start that answered 0 but the one the
// cancel ended, and the next round's start answers 0. And its row
// UpgradeClosed: the service takes the connection and closes it at the
// upgrade (all but every third, which it answers as usual, so that voice
// also goes to running requests); each start is met by a cancel 0 to 10 ms
// later, and a dialog that its failure ends starts the next from its
// finishing callback after lingering there 0 to 20 ms. Every start answers
// 0 or 240013, the failures end their dialogs with the error event and
// 240062 (a last start that nothing meets does), no dialog ends more than
// once, and the failure is reported with no lock of the cloud request held
// (the thread sanitizer ends the process on a broken lock order).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "api/orv_abs_layer.h"
#include "api/orv_api.h"
#include "api/orv_dialog_ops.h"
#include "api_table.h"
#include "cloud/wrapper_support.h"
#include "core/orv_codes.h"
#include "dialog/dialog_engine.h"
#include "dialog/dialog_engine_impl.h"
#include "dialog/dialog_event_callback.h"
#include "engine/asr_engine.h"
#include "slow_start_app.h"
#include "support/log_capture.h"
#include "support/wait.h"

namespace orv::test {
namespace {

// A loopback port bound but never listened on: a connection to it is refused
// at once, and nothing else takes the port while it is held.
class RefusingPort {
 public:
  RefusingPort() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port_ = ntohs(address.sin_port);
    }
  }
  ~RefusingPort() {
    if (fd_ >= 0) close(fd_);
  }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// What meets the start (kFinishStart: the start is made in the finishing
// callback, met by a cancel).
// kUpgradeClosed: the service closes at the upgrade, a cancel meets the
// start, a dialog's finishing callback starts the next).
enum class Meet { kCancel, kStop, kRelease, kFinishStart, kUpgradeClosed };

const char* MeetName(Meet meet) {
  switch (meet) {
    case Meet::kCancel: return "Cancel";
    case Meet::kStop: return "Stop";
    case Meet::kRelease: return "Release";
    case Meet::kFinishStart: return "FinishStart";
    case Meet::kUpgradeClosed: return "UpgradeClosed";
  }
  return "";
}

int32_t MeetingCall(Meet meet) {
  switch (meet) {
    case Meet::kCancel: return orv_dialog_cancel(true, nullptr);
    case Meet::kStop: return orv_dialog_cancel(false, nullptr);
    case Meet::kRelease: return orv_release(nullptr);
    case Meet::kFinishStart: return orv_dialog_cancel(true, nullptr);
    case Meet::kUpgradeClosed: return orv_dialog_cancel(true, nullptr);
  }
  return -1;
}

// ORV_REFUSED_ROUNDS sets the rounds of each row, ORV_REFUSED_SEED the seed
// of the delays (the clock's by default; printed).
int RefusedRounds(Meet meet) {
  const char* text = std::getenv("ORV_REFUSED_ROUNDS");
  const int count = text != nullptr ? std::atoi(text) : 0;
  if (count > 0) return count;
  if (meet == Meet::kFinishStart) return 20;  // each round holds its window
  if (meet == Meet::kUpgradeClosed) return 60;
  return meet == Meet::kRelease ? 100 : 150;  // a release round initialises again
}

uint32_t RefusedSeed() {
  const char* text = std::getenv("ORV_REFUSED_SEED");
  if (text != nullptr && *text != '\0') return static_cast<uint32_t>(std::strtoul(text, nullptr, 10));
  return static_cast<uint32_t>(Clock::now().time_since_epoch().count());
}

// The documented answers: a start 0, or 240013 when a cancel or a release
// ended it (240011 when the release was queued first: it is the start of
// an SDK no longer initialised); a cancel and a release 0; a stop 0, or
// 240007 once the failed request has ended the dialog, or 240014 while
// the dialog has nothing to stop.
// The error code of a request whose connection was closed at the upgrade.
constexpr int32_t kClosedAtUpgrade = 240062;

bool StartAnswersAsDocumented(Meet meet, int32_t answer) {
  return answer == 0 || answer == kOrvErrIllegalState || (meet == Meet::kRelease && answer == kOrvErrNotInitialized);
}

bool MeetAnswersAsDocumented(Meet meet, int32_t answer) {
  if (meet != Meet::kStop) return answer == 0;
  return answer == 0 || answer == kOrvErrNoDialog || answer == kOrvErrStopRefused;
}

// The audio messages the service has had on `path`'s connections.
size_t AudioMessagesOn(const std::string& path) {
  const std::vector<int> conns = ConnsOf(path);
  size_t count = 0;
  for (const Json::Value& r : TheStandin().Records()) {
    if (r["event"].asString() != "message" || r["type"].asString() != "binary" || !r["conn"].isInt()) continue;
    for (int conn : conns) count += r["conn"].asInt() == conn ? 1 : 0;
  }
  return count;
}

// In every other round the start, having reported its request's failure
// (the speech engine reports it on the start's own thread, the API layer's,
// once the cloud request has let its lock go), goes on only once the event thread
// has ended the dialog with that report: the dialog's end then always comes
// before the start has returned, where in the other rounds it comes when it
// comes. The hold waits for the scheduler's line, not its lock (which is
// never taken under the cloud request's).
std::atomic<bool> g_hold_failed_start{false};
std::atomic<const LogCapture*> g_round_log{nullptr};  // cleared as each round begins
// The row FinishStart's cancel, made from another thread once the failure of
// the start from the finishing callback has been posted.
std::unique_ptr<Call> g_meeting;

void HoldFailedStart(int32_t what) {
  if (what != MSG_ASR_EVENT_ERROR) return;
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  if (name[0] == '\0' || std::string(orvsdk::OrvAbsLayer::kThreadName).rfind(name, 0) != 0) return;
  uint32_t meets = g_cancel_at_failure_of.load();
  const std::shared_ptr<DialogEngine> engine = meets != 0 ? orvsdk::OrvDialogOps::Instance().Handle() : nullptr;
  if (engine != nullptr && engine->GetImpl()->GetScheduler()->DialogsMade() == meets &&
      g_cancel_at_failure_of.compare_exchange_strong(meets, 0)) {
    // The start goes on once the cancel has been counted (the cancel's own
    // steps then wait for it).
    const uint64_t before = engine->GetImpl()->CancelCount();
    g_meeting = std::make_unique<Call>([] { return orv_dialog_cancel(true, nullptr); });
    WaitUntil([&] { return engine->GetImpl()->CancelCount() != before; }, kPrompt);
    return;
  }
  if (!g_hold_failed_start.load()) return;
  if (const LogCapture* log = g_round_log.load()) log->WaitFor("forground accepted dialog_finish = true.", kPrompt);
}

// The row FinishStart's third start, held once its START has answered until
// the event thread, let go by the finishing callback, has handled the two
// traces that wait there (the first dialog's, then the second's, each
// posted after its failure's report).
std::atomic<bool> g_hold_next_start{false};

void HoldNextStart(AsrEngine&) {
  if (!g_hold_next_start.exchange(false)) return;
  const LogCapture* log = g_round_log.load();
  const size_t traces = log != nullptr ? log->Count("ex with") : 0;
  App::Get().next_held.Set();
  if (log != nullptr) log->WaitForCount("ex with", traces + 2, kPrompt);
}

class RefusedStartRounds : public ApiTable<App, Meet> {
 protected:
  void SetUp() override {
    ASSERT_GT(refusing_.port(), 0);
    if (GetParam() == Meet::kUpgradeClosed) {
      Prepare(UniquePath("hangup=3"), "dev-refused-start");
    } else {
      Prepare(UniquePath(""), "dev-refused-start", false,
              "ws://127.0.0.1:" + std::to_string(refusing_.port()) + "/cloud/refused");
    }
    g_round_log.store(&capture_);
    DialogEventCallback::SetPostedHook(&HoldFailedStart);
    SetStartAnsweredHook(&HoldNextStart);
  }
  void TearDown() override {
    DialogEventCallback::SetPostedHook(nullptr);
    SetStartAnsweredHook(nullptr);
    g_hold_failed_start.store(false);
    g_cancel_at_failure_of.store(0);
    g_hold_next_start.store(false);
    App::Get().start_on_finish.store(false);
    App::Get().finish_linger_ms.store(-1);
    g_round_log.store(nullptr);
    ApiTable::TearDown();
    if (g_meeting) g_meeting->Wait(kStopWait);
    g_meeting.reset();
  }

  // One round of the row FinishStart (see the head of the file).
  void FinishStartRound(int round) {
    App& app = App::Get();
    app.Clear();
    capture_.Clear();
    if (g_meeting) g_meeting->Wait(kStopWait);
    g_meeting.reset();
    g_cancel_at_failure_of.store(0);
    app.ArmStartOnFinish();
    const int32_t first = orv_dialog_start(0, nullptr, nullptr);
    ASSERT_TRUE(app.finish_start_done.Wait(kStartWait + kAtOnce))
        << "round " << round << ": no start from the finishing callback (the first start " << first << ")";
    ASSERT_TRUE(g_meeting != nullptr) << "round " << round << ": no cancel met the callback's start";
    ASSERT_TRUE(g_meeting->Wait(kStopWait + kAtOnce)) << "round " << round << ": the cancel still waits";
    g_hold_next_start.store(true);
    const int32_t next = orv_dialog_start(0, nullptr, nullptr);
    g_hold_next_start.store(false);
    const int32_t from_callback = app.finish_started.load();
    // The callback's start is ended by the cancel whatever it answers; the
    // two others' dialogs end once each, with their own failure.
    const int expected = (first == 0 ? 1 : 0) + (next == 0 ? 1 : 0);
    WaitUntil([&] { return app.Finishes() >= expected; }, kAtOnce);
    const std::string answers = "round " + std::to_string(round) + ": starts " + std::to_string(first) + ", " +
                                std::to_string(from_callback) + " (from the finishing callback), " +
                                std::to_string(next) + "; cancel " + std::to_string(g_meeting->answer) +
                                "; events " + app.Names();
    EXPECT_EQ(first, 0) << answers;
    EXPECT_TRUE(StartAnswersAsDocumented(Meet::kCancel, from_callback)) << answers;
    EXPECT_TRUE(StartAnswersAsDocumented(Meet::kCancel, next)) << answers;
    EXPECT_EQ(g_meeting->answer, 0) << answers;
    EXPECT_EQ(app.Finishes(), expected) << answers;
    ASSERT_EQ(orv_dialog_cancel(true, nullptr), 0) << "round " << round;
  }

  RefusingPort refusing_;
};

TEST_P(RefusedStartRounds, TheStartAndTheCallThatMeetsItAnswerAsDocumented) {
  const Meet meet = GetParam();
  InitAboveBaseline();
  if (HasFatalFailure()) return;
  const uint32_t seed = RefusedSeed();
  const int rounds = RefusedRounds(meet);
  std::printf("row %s: seed %u, %d rounds\n", MeetName(meet), seed, rounds);
  if (meet == Meet::kFinishStart) {
    for (int round = 0; round < rounds; ++round) {
      FinishStartRound(round);
      if (HasFatalFailure() || HasFailure()) return;
    }
    ReleaseToBaseline();
    return;
  }
  const bool upgrade_closed = meet == Meet::kUpgradeClosed;
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> delay_ms(0, upgrade_closed ? 10 : 40);
  std::uniform_int_distribution<int> linger_ms(0, 20);
  int wrong = 0;
  std::string first_wrong;
  std::map<std::string, int> answers;  // "start/call" -> rounds, printed
  App& app = App::Get();
  int opened = 0;  // dialogs whose start answered 0 (the row UpgradeClosed)
  for (int round = 0; round < rounds; ++round) {
    const auto delay = std::chrono::milliseconds(delay_ms(random));
    g_hold_failed_start.store(!upgrade_closed && round % 2 == 1);
    const size_t audio_before = upgrade_closed ? AudioMessagesOn(path_) : 0;
    if (upgrade_closed) {
      app.finish_linger_ms.store(linger_ms(random));
      app.ArmStartOnFinish();
    }
    capture_.Clear();
    const Clock::time_point called = Clock::now();
    Call start([] { return orv_dialog_start(0, nullptr, nullptr); });
    Call met([called, delay, meet] {
      std::this_thread::sleep_until(called + delay);  // the scenario: the call comes this long after the start
      return MeetingCall(meet);
    });
    ASSERT_TRUE(start.Wait(kStartWait + kAtOnce)) << "round " << round << ": the start still waits";
    ASSERT_TRUE(met.Wait(kStopWait + kAtOnce)) << "round " << round << ": the " << MeetName(meet) << " still waits";
    if (upgrade_closed) {
      opened += start.answer == 0 ? 1 : 0;
      // A dialog that has finished by now starts the next from its callback.
      if (!app.start_on_finish.exchange(false)) {
        ASSERT_TRUE(app.finish_start_done.Wait(kStartWait + kAtOnce))
            << "round " << round << ": the start from the finishing callback still waits";
        const int32_t from_callback = app.finish_started.load();
        opened += from_callback == 0 ? 1 : 0;
        if (from_callback == 0) {
          // Its dialog runs until its failure, or, on a connection the
          // service took, until the round ends once voice has gone to it.
          const int finishes = app.Finishes();
          WaitUntil([&] { return AudioMessagesOn(path_) > audio_before || app.Finishes() > finishes; }, kPrompt);
        }
        ++answers["callback " + std::to_string(from_callback)];
        if (!StartAnswersAsDocumented(meet, from_callback) && first_wrong.empty()) {
          first_wrong = "round " + std::to_string(round) + ": the start from the finishing callback " +
                        std::to_string(from_callback);
        }
        wrong += StartAnswersAsDocumented(meet, from_callback) ? 0 : 1;
      }
    }
    ++answers[std::to_string(start.answer) + "/" + std::to_string(met.answer)];
    if (!StartAnswersAsDocumented(meet, start.answer) || !MeetAnswersAsDocumented(meet, met.answer)) {
      if (first_wrong.empty()) {
        first_wrong = "round " + std::to_string(round) + " (" + std::to_string(delay.count()) + " ms): start " +
                      std::to_string(start.answer) + ", " + MeetName(meet) + " " + std::to_string(met.answer);
      }
      ++wrong;
    }
    if (meet == Meet::kRelease) {
      ASSERT_EQ(Init(), 0) << "round " << round;
    } else {
      // The next round begins with no dialog (a stopped one may still wait
      // for its failure).
      ASSERT_EQ(orv_dialog_cancel(true, nullptr), 0) << "round " << round;
    }
  }
  for (const auto& [pair, count] : answers) std::printf("  start/%s %s: %d\n", MeetName(meet), pair.c_str(), count);
  EXPECT_EQ(wrong, 0) << "of " << rounds << " rounds answered otherwise; first " << first_wrong;
  // A cancelled dialog ends without its finish; none ends twice.
  if (upgrade_closed) {
    // On a loaded machine every cancel may come before its start's failure,
    // and no voice reach a running request: last starts, met by nothing,
    // until one has ended with its failure and another (the service answers
    // every third) has had voice, then been cancelled.
    bool failed = false;
    bool voiced = false;
    for (int tries = 0; tries < 4 && !(failed && voiced); ++tries) {
      const int finishes = app.Finishes();
      const size_t audio_before = AudioMessagesOn(path_);
      ASSERT_EQ(orv_dialog_start(0, nullptr, nullptr), 0) << "a last start";
      ++opened;
      WaitUntil([&] { return app.Finishes() > finishes || AudioMessagesOn(path_) > audio_before; }, kStartWait);
      failed = failed || app.Finishes() > finishes;
      voiced = voiced || AudioMessagesOn(path_) > audio_before;
      if (app.Finishes() == finishes) {
        ASSERT_EQ(orv_dialog_cancel(true, nullptr), 0) << "a last start, try " << tries;
      }
    }
    // The failures end their dialogs with the error event and its code.
    int failures = 0;
    std::string others;
    for (const EventRecord::Event& e : app.Events()) {
      if (!e.finish) continue;
      if (e.event == kEventAsrError && e.code == kClosedAtUpgrade) {
        ++failures;
      } else {
        others += std::to_string(e.event) + "/" + std::to_string(e.code) + " ";
      }
    }
    EXPECT_GT(failures, 0) << "no dialog ended with its request's failure; events " << app.Names();
    EXPECT_EQ(others, "") << "other ends (event/code)";
    EXPECT_LE(app.Finishes(), opened) << "events " << app.Names();
  }
  ReleaseToBaseline();
}

INSTANTIATE_TEST_SUITE_P(Rows, RefusedStartRounds,
                         ::testing::Values(Meet::kCancel, Meet::kStop, Meet::kRelease, Meet::kFinishStart,
                                           Meet::kUpgradeClosed),
                         [](const ::testing::TestParamInfo<Meet>& info) { return MeetName(info.param); });

}  // namespace
}  // namespace orv::test
