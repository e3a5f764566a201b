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
// And a table of rounds (RefusedStartRounds): a vad-mode-0 start against a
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
#include <future>
#include <map>
#include <memory>
#include <mutex>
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
#include "microphone.h"
#include "support/log_capture.h"
#include "support/wait.h"

namespace orv::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The product's stop wait, and the bound of a start that waits for the
// service (the connection's set-up takes at most 5 s, the first event 8 s).
constexpr auto kStopWait = 8000ms;
constexpr auto kStartWait = 8000ms;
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
// What a call whose wait has ended may take to answer.
constexpr auto kPrompt = 1000ms;

constexpr int32_t kEventVadStart = 0;

const auto* const g_standin = RegisterWrapperStandin();

long long MsOf(Clock::time_point at, Clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(at - since).count();
}

// The row FinishStart's start from the finishing callback: the failure's
// report of that dialog (by the scheduler's count of dialogs made; 0: none),
// posted on the API layer's thread inside that start, meets a cancel from
// another thread (RefusedStartRounds).
std::atomic<uint32_t> g_cancel_at_failure_of{0};

// The application: its events with their times, the microphone, the stop it
// may make inside its voice-start callback, and the start it may make
// inside its first finishing callback.
struct App : EventRecord {
  static void OnEvent(void*, int32_t event, int64_t, const char*, const char*, bool finish, int32_t code) {
    App& app = Get();
    app.Add(event, code, finish);
    if (event == kEventVadStart && app.stop_on_voice_start.exchange(false)) {
      app.stop_called_at = Clock::now();
      app.stopped = orv_dialog_cancel(false, nullptr);
      app.stop_answered_at = Clock::now();
      app.stop_done.store(true);
    }
    if (finish && app.start_on_finish.exchange(false)) app.StartOnFinish();
  }
  // Starts a vad-mode-0 dialog, then holds the event thread until the next
  // start is held (next_held), at most kStartWait; or, with a linger set,
  // starts it after lingering that long and returns.
  void StartOnFinish() {
    if (const int linger = finish_linger_ms.load(); linger >= 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(linger));  // the scenario: a callback that lingers
      finish_started.store(orv_dialog_start(0, nullptr, nullptr));
      finish_start_done.Set();
      return;
    }
    // The dialog this start makes is the next one (the failure of the one
    // that has finished may still be posted meanwhile).
    if (const std::shared_ptr<DialogEngine> engine = orvsdk::OrvDialogOps::Instance().Handle()) {
      g_cancel_at_failure_of.store(engine->GetImpl()->GetScheduler()->DialogsMade() + 1);
    }
    finish_started.store(orv_dialog_start(0, nullptr, nullptr));
    finish_start_done.Set();
    next_held.Wait(kStartWait);
  }
  void ArmStartOnFinish() {
    finish_started.store(-1);
    finish_start_done.Clear();
    next_held.Clear();
    start_on_finish.store(true);
  }
  static int32_t OnNeedAudio(void*, char* buffer, int32_t length) { return Mic().Read(buffer, length); }
  static void OnAudioState(void*, int32_t) {}
  static App& Get() {
    static App* app = new App;  // the SDK's threads may call it until the process ends
    return *app;
  }

  // The stop made inside the voice-start callback: armed by the row, its
  // answer and times set by the callback (read once stop_done is set).
  std::atomic<bool> stop_on_voice_start{false};
  std::atomic<bool> stop_done{false};
  int32_t stopped = -1;
  Clock::time_point stop_called_at;
  Clock::time_point stop_answered_at;

  // The start made inside the first finishing callback after
  // ArmStartOnFinish, and its answer.
  std::atomic<bool> start_on_finish{false};
  std::atomic<int32_t> finish_started{-1};
  Latch finish_start_done;
  Latch next_held;
  // The row UpgradeClosed's linger before that start (negative: none, the
  // row FinishStart's start).
  std::atomic<int> finish_linger_ms{-1};
};

// One call made on a thread of its own: its answer and when it came.
struct Call {
  template <typename Fn>
  explicit Call(Fn fn) {
    done = std::async(std::launch::async, [this, fn] {
      called_at = Clock::now();
      answer = fn();
      answered_at = Clock::now();
    });
  }
  bool Wait(std::chrono::milliseconds limit) { return done.wait_for(limit) == std::future_status::ready; }
  std::future<void> done;
  int32_t answer = -1;
  Clock::time_point called_at;
  Clock::time_point answered_at;
};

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
