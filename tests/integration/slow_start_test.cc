// A stop made while a vad-mode-0 start still waits for a service that is
// slow to take new connections (the stand-in's "holdconnect", on the
// first connection of a row's path only), and a second start from a third
// thread behind it: the SDK through its C-level API only (full cloud mode,
// the assistant), with the product's waits.
//
// One thread starts a vad-mode-0 dialog; the start waits for the held
// connection. The application stops it, from another thread or from inside
// its voice-start callback (EVENT_VAD_START comes while the start waits);
// once that stop waits, a third thread starts the next dialog. The calls
// run in the order they were made: the first start answers 0, then the stop
// answers 0, within its 8 s, having ended the first dialog with exactly one
// finishing event, then the second start answers 0, within 8 s of its call,
// and its dialog is the one the service then serves: its stop ends it with
// one finishing event, its result.
//
// Rows, each with the stop from another thread and from the voice-start
// callback: the row releases the held connection once the second start has
// been made (the first dialog gets its result); the hold outlasts the
// connection's 5 s set-up (the first dialog's request gives up then and the
// dialog ends with EVENT_ASR_ERROR); the start outlasts the stop's wait
// (shortened to 1.5 s): the stop cancels the start at the end of its wait
// and answers 240084, the start answers 240013 and its dialog sends
// nothing, and the second start runs after them; the service never
// answers the first dialog's voice end, and the held connection is taken
// well within the stop's wait (shortened to 4 s, the stopped dialog's
// recognition time-out coming later): the stop answers 240084 at the end
// of its wait counted from its call, not from the start's end, and the
// second start, behind it, finds that dialog still there.
//
// And the row where three threads start vad-mode-0 dialogs one after the
// other and a fourth stops behind them, while the service holds every new
// connection: at the stop's deadline (its wait shortened to 1.5 s, so that
// it comes before the first request gives up; whether a start that begins
// later finds the first dialog ended depends on when that dialog's failure
// is delivered) the first start, which waits, is cancelled and the two
// still queued are called off: the three answer 240013, the queued ones
// without opening a dialog, no dialog sends its end, and the stop answers
// 240084 by then.
//
// The refused-start rounds are in refused_start_rounds_test.cc (one program
// with this file: the application of both is slow_start_app.h).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/orv_abs_layer.h"
#include "api/orv_api.h"
#include "api_table.h"
#include "cloud/wrapper_support.h"
#include "core/orv_codes.h"
#include "slow_start_app.h"
#include "support/wait.h"

namespace orv::test {
namespace {

using namespace std::chrono_literals;

constexpr int kFramesBeforeStop = 40;
// How long the service holds the first connection: until the row releases
// it, at most a little less than the connection's set-up (the start goes on
// once the connection is taken), or longer than the set-up, which gives up
// after its 5 s.
constexpr auto kShortHold = 4500ms;
constexpr auto kLongHold = 6000ms;
// The rows where the start outlasts the stop's wait: the stop waits 1.5 s
// (the product's 8 s, shortened), the service holds the connection until
// the set-up gives up.
constexpr auto kShortStopWait = 1500ms;
constexpr auto kOutlastHold = 10000ms;
// The row whose service never answers the first dialog's voice end: the
// start waits this long for its connection (from before the stop until
// well within the stop's wait, shortened to 4 s so that the stopped
// dialog's recognition time-out, 5 s after its voice end, comes after that
// wait; with the product's 8 s the hold would have to come near the
// connection's 5 s set-up for the two to part).
constexpr auto kNoEndHold = 2500ms;
constexpr auto kNoEndStopWait = 4000ms;
// The row of three starts queued before a stop: the service holds every
// connection longer than the connection's set-up.
constexpr auto kQueuedHold = 20000ms;
const auto* const g_standin = RegisterWrapperStandin();

long long MsOf(Clock::time_point at, Clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(at - since).count();
}


enum class Row {
  kShortHoldThread,
  kShortHoldCallback,
  kLongHoldThread,
  kLongHoldCallback,
  kOutlastThread,
  kOutlastCallback,
  kNoEndThread,
  kQueuedStarts,
};

const char* RowName(Row row) {
  switch (row) {
    case Row::kShortHoldThread: return "ShortHoldThread";
    case Row::kShortHoldCallback: return "ShortHoldCallback";
    case Row::kLongHoldThread: return "LongHoldThread";
    case Row::kLongHoldCallback: return "LongHoldCallback";
    case Row::kOutlastThread: return "OutlastThread";
    case Row::kOutlastCallback: return "OutlastCallback";
    case Row::kNoEndThread: return "NoEndThread";
    case Row::kQueuedStarts: return "QueuedStarts";
  }
  return "";
}

bool IsLongHold(Row row) { return row == Row::kLongHoldThread || row == Row::kLongHoldCallback; }
// The start outlasts the stop's wait (shortened to kShortStopWait).
bool IsOutlast(Row row) { return row == Row::kOutlastThread || row == Row::kOutlastCallback; }
// The service never answers the first dialog's voice end.
bool IsNoEnd(Row row) { return row == Row::kNoEndThread; }
bool FromCallback(Row row) {
  return row == Row::kShortHoldCallback || row == Row::kLongHoldCallback || row == Row::kOutlastCallback;
}

class SlowStartTable : public ApiTable<App, Row> {
 protected:
  void SetUp() override {
    if (GetParam() == Row::kQueuedStarts) {
      Prepare(UniquePath("holdconnect=" + std::to_string(kQueuedHold.count())), "dev-slow-start");
      return;
    }
    hold_ = IsLongHold(GetParam()) ? kLongHold
            : IsOutlast(GetParam()) ? kOutlastHold
            : IsNoEnd(GetParam())   ? kNoEndHold
                                    : kShortHold;
    Prepare(UniquePath("holdconnect=" + std::to_string(hold_.count()) + "/first=1" +
                       (IsNoEnd(GetParam()) ? "/noend" : "")),
            "dev-slow-start");
  }

  int32_t Init() override {
    const int32_t rc = ApiTable::Init();
    if (rc == 0 && (IsOutlast(GetParam()) || IsNoEnd(GetParam()) || GetParam() == Row::kQueuedStarts)) {
      const auto wait = IsNoEnd(GetParam()) ? kNoEndStopWait : kShortStopWait;
      orvsdk::OrvDialogOps::Instance().Handle()->GetImpl()->SetStopWaitMs(static_cast<int32_t>(wait.count()));
    }
    return rc;
  }

  // Releases the held connection (the stand-in's /unhold request) and waits
  // until the stand-in has answered its upgrade.
  bool Unhold() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(TheStandin().wsPort()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool sent = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    const std::string request = "GET /unhold" + path_ + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-KIV-Token: " + kToken +
                                "\r\n\r\n";
    sent = sent && send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
    char answer[256];
    while (sent && recv(fd, answer, sizeof(answer), 0) > 0) {
    }
    close(fd);
    return sent && !TheStandin()
                        .WaitFor(
                            [&](const Json::Value& r) {
                              return r["event"].asString() == "unheld" && r["path"].asString() == path_ &&
                                     r["released"].asBool();
                            },
                            kAtOnce)
                        .isNull();
  }

  bool WaitHeld() {
    return !TheStandin()
                .WaitFor([&](const Json::Value& r) { return r["event"].asString() == "held" && r["path"].asString() == path_; },
                         kAtOnce)
                .isNull();
  }

  // The started dialog gets its results, and its stop ends it with one
  // finishing event, the dialog's result; `first` is where its events begin.
  void ToItsResult(size_t first) {
    Mic().reads.store(0);
    ASSERT_TRUE(WaitUntil([&] { return Mic().reads.load() >= kFramesBeforeStop; }, kAtOnce));
    auto since = [&] {
      std::vector<App::Event> all = App::Get().Events();
      return std::vector<App::Event>(all.begin() + static_cast<long>(std::min(first, all.size())), all.end());
    };
    EXPECT_TRUE(WaitUntil(
        [&] {
          for (const App::Event& e : since()) {
            if (e.event == kEventAsrPartial) return true;
          }
          return false;
        },
        kAtOnce))
        << App::Get().Names();
    int32_t stopped = -1;
    EXPECT_LT(Timed([&] { stopped = orv_dialog_cancel(false, nullptr); }), kAtOnce.count());
    EXPECT_EQ(stopped, 0);
    auto finishes = [&] {
      int n = 0;
      for (const App::Event& e : since()) n += e.finish ? 1 : 0;
      return n;
    };
    EXPECT_TRUE(WaitUntil([&] { return finishes() > 0; }, kAtOnce)) << App::Get().Names();
    EXPECT_EQ(finishes(), 1) << App::Get().Names();
    for (const App::Event& e : since()) {
      if (e.finish) {
        EXPECT_EQ(e.event, kEventDialogResult) << App::Get().Names();
      }
    }
  }

  void Run(Row row) {
    const bool from_callback = FromCallback(row);
    App& app = App::Get();
    app.stop_done.store(false);
    app.stop_on_voice_start.store(from_callback);

    Call first([] { return orv_dialog_start(0, nullptr, nullptr); });
    // The start waits for the service, which holds its connection.
    ASSERT_TRUE(WaitHeld()) << "the start's connection is not held";
    std::unique_ptr<Call> stop;
    if (!from_callback) {
      // The voice has started while the start waits: the stop comes then
      // (at once where the start is to outlast the stop's wait).
      if (!IsOutlast(row)) {
        ASSERT_TRUE(WaitUntil([&] { return app.Has(kEventVadStart); }, kAtOnce)) << app.Names();
      }
      stop = std::make_unique<Call>([] { return orv_dialog_cancel(false, nullptr); });
    }
    ASSERT_TRUE(capture_.WaitFor("stop waits for the dialog start in progress", kAtOnce))
        << "the stop was not made while the start waits";
    ASSERT_TRUE(capture_.WaitFor("send message 7", kAtOnce)) << "the stop was not queued";
    // The stop has been made: the third thread's start comes behind it.
    Call second([] { return orv_dialog_start(0, nullptr, nullptr); });
    ASSERT_TRUE(capture_.WaitForCount("send message 4", 2, kAtOnce)) << "the second start was not made";
    // The service takes the held connection now (the rows whose hold
    // outlasts the connection's set-up, or the stop's wait, keep it held).
    if (!IsLongHold(row) && !IsOutlast(row) && !IsNoEnd(row)) {
      ASSERT_TRUE(Unhold()) << "the held connection was not released";
    }

    // Every call answers within its bound.
    ASSERT_TRUE(first.Wait(kStartWait + kAtOnce)) << "the first start still waits";
    if (from_callback) {
      ASSERT_TRUE(WaitUntil([&] { return app.stop_done.load(); }, kStopWait + kAtOnce)) << "the stop still waits";
    } else {
      ASSERT_TRUE(stop->Wait(kStopWait + kAtOnce)) << "the stop still waits";
    }
    const int32_t stopped = from_callback ? app.stopped : stop->answer;
    const Clock::time_point stop_called = from_callback ? app.stop_called_at : stop->called_at;
    const Clock::time_point stop_answered = from_callback ? app.stop_answered_at : stop->answered_at;
    ASSERT_TRUE(second.Wait(kStartWait + kAtOnce)) << "the second start still waits";

    if (IsOutlast(row)) {
      // The stop's wait ran out behind the start, which it cancelled: the
      // start answers 240013, the stop 240084 at the end of its wait, the
      // first dialog sends nothing, and the second start runs after them.
      EXPECT_EQ(first.answer, kOrvErrIllegalState);
      EXPECT_EQ(stopped, kOrvErrStopTimeout);
      EXPECT_EQ(second.answer, 0);
      EXPECT_LT(MsOf(stop_answered, stop_called), (kShortStopWait + kPrompt).count()) << "the stop outwaited its bound";
      EXPECT_LT(MsOf(first.answered_at, stop_called), (kShortStopWait + kPrompt).count());
      EXPECT_LT(MsOf(second.answered_at, second.called_at), kStartWait.count());
      EXPECT_EQ(Answers(), "start 240013, stop 240084, start 0");
      EXPECT_EQ(app.Finishes(), 0) << app.Names();
      ASSERT_GE(WaitConn(path_, 0, kAtOnce), 0) << "no request of the second dialog";
      ToItsResult(app.Events().size());
      return;
    }
    if (IsNoEnd(row)) {
      // The start had its connection after the stop was made; nothing ends
      // the dialog, so the stop answers 240084 once its wait from its call
      // is over (a fresh wait from the start's end would take the rest of
      // the hold longer), and the second start, behind it, finds the dialog
      // still there (one dialog at a time). A cancel ends it with no event,
      // and the next dialog is the one the service then serves.
      EXPECT_EQ(first.answer, 0);
      EXPECT_EQ(stopped, kOrvErrStopTimeout);
      EXPECT_EQ(second.answer, kOrvErrNoDialog);
      EXPECT_GE(MsOf(stop_answered, stop_called), (kNoEndStopWait - kPrompt).count());
      EXPECT_LT(MsOf(stop_answered, stop_called), (kNoEndStopWait + kPrompt).count())
          << "the stop's wait did not count from its call";
      EXPECT_EQ(Answers(), "start 0, stop 240084, start 240007");
      EXPECT_EQ(orv_dialog_cancel(true, nullptr), 0);
      EXPECT_EQ(app.Finishes(), 0) << app.Names();
      const size_t before = app.Events().size();
      ASSERT_EQ(orv_dialog_start(0, nullptr, nullptr), 0);
      ASSERT_GE(WaitConn(path_, 1, kAtOnce), 0) << "no request of the next dialog";
      ToItsResult(before);
      return;
    }
    EXPECT_EQ(first.answer, 0);
    EXPECT_EQ(stopped, 0);
    EXPECT_EQ(second.answer, 0) << "the second start found the first dialog running";
    EXPECT_LT(MsOf(first.answered_at, first.called_at), kStartWait.count());
    EXPECT_LT(MsOf(stop_answered, stop_called), kStopWait.count()) << "the stop outwaited its bound";
    EXPECT_LT(MsOf(second.answered_at, second.called_at), kStartWait.count()) << "the second start added up waits";
    // In the order they were made: the start, its stop, the next start (the
    // API layer's results, in the order it answered them).
    EXPECT_EQ(Answers(), "start 0, stop 0, start 0");

    // The first dialog ended with exactly one finishing event (handed over
    // before the second dialog's start went on: the first one the
    // application gets).
    ASSERT_TRUE(WaitUntil([&] { return app.Finishes() >= 1; }, kAtOnce)) << app.Names();
    size_t after_first = 0;
    const std::vector<App::Event> events = app.Events();
    for (size_t i = 0; i < events.size(); ++i) {
      if (!events[i].finish) continue;
      EXPECT_EQ(events[i].event, IsLongHold(row) ? kEventAsrError : kEventDialogResult) << app.Names();
      after_first = i + 1;
      break;
    }
    // The second dialog is the one that runs: the service took its request
    // (the first connection, after a hold longer than its set-up, was given
    // up before its upgrade), and its stop ends it with its own result, the
    // only finishing event after the first dialog's.
    ASSERT_GE(WaitConn(path_, IsLongHold(row) ? 0 : 1, kAtOnce), 0) << "no request of the second dialog";
    ToItsResult(after_first);
  }

  // The stop's turn (noting what it finds and queueing it) takes this long,
  // more than the margin of the bounds below: its wait still counts from its
  // call.
  static constexpr auto kStopTurn = kAtOnce + 1000ms;
  static void HoldStopsTurn(int32_t what, orvsdk::OrvAbsLayer::SeamPoint point) {
    if (what == orvsdk::OrvAbsLayer::MSG_API_STOP_DIALOG && point == orvsdk::OrvAbsLayer::SeamPoint::kNoted) {
      std::this_thread::sleep_for(kStopTurn);  // the scenario, not a race
    }
  }

  // Three starts queued one after the other, and a stop behind them, while
  // the service holds every connection: the stop's deadline holds for each
  // start queued before it, counted from its call however long its turn.
  void RunQueuedStarts() {
    App& app = App::Get();
    orvsdk::OrvAbsLayer::SetSeam(&HoldStopsTurn);
    struct SeamOff {
      ~SeamOff() { orvsdk::OrvAbsLayer::SetSeam(nullptr); }
    } seam_off;
    Call first([] { return orv_dialog_start(0, nullptr, nullptr); });
    ASSERT_TRUE(WaitHeld()) << "the start's connection is not held";
    Call second([] { return orv_dialog_start(0, nullptr, nullptr); });
    ASSERT_TRUE(capture_.WaitForCount("send message 4", 2, kAtOnce)) << "the second start was not queued";
    Call third([] { return orv_dialog_start(0, nullptr, nullptr); });
    ASSERT_TRUE(capture_.WaitForCount("send message 4", 3, kAtOnce)) << "the third start was not queued";
    Call stop([] { return orv_dialog_cancel(false, nullptr); });
    ASSERT_TRUE(capture_.WaitFor("send message 7", kStopTurn + kAtOnce)) << "the stop was not queued";

    ASSERT_TRUE(stop.Wait(kShortStopWait + kAtOnce)) << "the stop still waits";
    ASSERT_TRUE(first.Wait(kAtOnce)) << "the first start still waits";
    ASSERT_TRUE(second.Wait(kAtOnce)) << "the second start still waits";
    ASSERT_TRUE(third.Wait(kAtOnce)) << "the third start still waits";
    // By the stop's deadline, give or take what ending the waiting start
    // takes on a loaded machine (the fault: the queued starts ran, each
    // waiting out the service's 5 s).
    EXPECT_LT(MsOf(stop.answered_at, stop.called_at), (kShortStopWait + kAtOnce).count())
        << "the stop outwaited its bound";
    EXPECT_LT(MsOf(second.answered_at, stop.called_at), (kShortStopWait + kAtOnce).count());
    EXPECT_LT(MsOf(third.answered_at, stop.called_at), (kShortStopWait + kAtOnce).count());
    EXPECT_EQ(first.answer, kOrvErrIllegalState);
    EXPECT_EQ(second.answer, kOrvErrIllegalState);
    EXPECT_EQ(third.answer, kOrvErrIllegalState);
    EXPECT_EQ(stop.answer, kOrvErrStopTimeout);
    EXPECT_EQ(Answers(), "start 240013, start 240013, start 240013, stop 240084");
    // Only the first start opened a dialog, and it sent no end.
    EXPECT_EQ(capture_.Count("alloc new dialog["), 1u);
    EXPECT_EQ(app.Finishes(), 0) << app.Names();
  }

  // The API layer's answers to the starts and stops, in its order.
  std::string Answers() {
    std::string out;
    for (const LogEntry& e : capture_.Entries()) {
      int code = 0;
      const char* kind = nullptr;
      if (std::sscanf(e.text.c_str(), "api start ret %d", &code) == 1) kind = "start";
      if (std::sscanf(e.text.c_str(), "api stop ret %d", &code) == 1) kind = "stop";
      if (kind == nullptr) continue;
      out += (out.empty() ? "" : ", ") + std::string(kind) + " " + std::to_string(code);
    }
    return out;
  }

  std::chrono::milliseconds hold_{0};
};

TEST_P(SlowStartTable, TheCallsRunInTheirOrder) {
  InitAboveBaseline();
  if (HasFatalFailure()) return;
  if (GetParam() == Row::kQueuedStarts) {
    RunQueuedStarts();
  } else {
    Run(GetParam());
  }
  if (HasFatalFailure()) return;
  ReleaseToBaseline();
}

INSTANTIATE_TEST_SUITE_P(Rows, SlowStartTable,
                         ::testing::Values(Row::kShortHoldThread, Row::kShortHoldCallback, Row::kLongHoldThread,
                                           Row::kLongHoldCallback, Row::kOutlastThread, Row::kOutlastCallback,
                                           Row::kNoEndThread, Row::kQueuedStarts),
                         [](const ::testing::TestParamInfo<Row>& info) { return RowName(info.param); });

}  // namespace
}  // namespace orv::test
