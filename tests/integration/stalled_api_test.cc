// The stalled-dialog table's rows that need the API layer's thread: the
// SDK through its C-level API only (full cloud mode, the assistant), with the
// product's waits (a stop waits 8 s for the dialog's end, a request 8 s for
// the service's first event), against the stand-in, whose stall serves only
// the first connection of a row's path, so that the next dialog finds the
// service answering.
//
// Rows: while the application's stop waits for the dialog's end (a service
// that never answers the end of the voice, one that keeps sending partial
// results instead), a cancel or a release from another thread returns within
// a second, the stop answers 240013 at once, and the dialog ends with no
// further event; a vad-mode-0 start waiting for a silent service and a
// call made behind it from another thread (a second start, a synchronous
// stop, an asynchronous stop), then a cancel: the cancel returns well within
// the start's wait, the start answers 240013 and so does the call behind it
// (an asynchronous stop through its completion), which starts nothing; the
// application's stop 1 s into a vad-mode-0 start against a silent service
// returns within its wait and answers 0, and the dialog gets exactly one
// finishing event, before EVENT_DIALOG_EX; a service that freezes right
// after a dialog's result, before it answers the finished request's stop,
// and answers again 4 s later: the next start does not wait for that
// release (the held connection closes at once, the start's own request
// reaches the service at once), and either it goes on once the service
// answers, answering 0, and its dialog gets its result, or a cancel or a
// release 2 s into it returns within a second and the start answers 240013,
// and after the freeze the next dialog gets its result; with no next start,
// a cancel right after the result returns within a second and the held
// connection closes at once; and when nothing ends the held release (a
// freeze longer than the product's wait for the stop's answer), the
// connection is shut down about 5 s after the stop, with its warning line,
// and after the freeze the next dialog gets its result. Each row ends with a
// dialog against the answering service that starts and finishes at once.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/orv_api.h"
#include "api_table.h"
#include "cloud/wrapper_support.h"
#include "core/orv_codes.h"
#include "microphone.h"
#include "support/log_capture.h"
#include "support/wait.h"

namespace orv::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A cancel or a release returns within this, and so does what it ends.
constexpr auto kPrompt = 1000ms;
// The product's stop wait and first-event wait.
constexpr auto kStopWait = 8000ms;
constexpr auto kFirstEventWait = 8000ms;
// A cancel that overtakes a start stalled in its first-event wait, and the
// calls it ends, return well within that wait: one that waited for the
// start would take the whole 8 s. (Idle, they take tens of milliseconds:
// the cancel goes through the speech engine's thread three times, the
// recorder's and the local engine's threads once, and each hand-off may wait
// for a time slice on a busy machine; seconds there are the machine's.)
constexpr auto kOvertakes = kFirstEventWait / 2;
constexpr int kFramesBeforeStop = 40;
// How long the service freezes after the first dialog's result, and when the
// rows' cancel or release comes into the next start: the start then still
// waits for the frozen service, well within its own wait.
constexpr auto kFreeze = 4000ms;
constexpr auto kIntoTheStart = 2000ms;
// The product's wait for the service's answer to a finished request's stop
// (the assistant session's stop-answer wait), its warning line when the
// wait runs out, and a freeze well beyond it: the shut-down is the wait's,
// not the service's answer after the freeze.
constexpr auto kStopAnswerWait = 5000ms;
constexpr const char* kStopAnswerWarning = "no answer to the stop after 5000 ms, shutting the connection down";
constexpr auto kLongFreeze = 12000ms;

const auto* const g_standin = RegisterWrapperStandin();

// The application: its events, and the microphone.
struct App : EventRecord {
  static void OnEvent(void*, int32_t event, int64_t, const char*, const char*, bool finish, int32_t code) {
    Get().Add(event, code, finish);
  }
  static int32_t OnNeedAudio(void*, char* buffer, int32_t length) { return Mic().Read(buffer, length); }
  static void OnAudioState(void*, int32_t) {}
  static App& Get() {
    static App* app = new App;  // the SDK's threads may call it until the process ends
    return *app;
  }
};

enum class Row {
  kSlowStopCancel,
  kSlowStopRelease,
  kTrickleStopCancel,
  kTrickleStopRelease,
  kQueuedStartCancel,
  kQueuedStopCancel,
  kQueuedAsyncStopCancel,
  kSilentStartStop,
  kHeldReleaseNobody,
  kHeldReleaseCancel,
  kHeldReleaseRelease,
  kHeldReleaseLoneCancel,
  kHeldReleaseOutwaited,
};

const char* RowName(Row row) {
  switch (row) {
    case Row::kSlowStopCancel: return "SlowStopCancel";
    case Row::kSlowStopRelease: return "SlowStopRelease";
    case Row::kTrickleStopCancel: return "TrickleStopCancel";
    case Row::kTrickleStopRelease: return "TrickleStopRelease";
    case Row::kQueuedStartCancel: return "QueuedStartCancel";
    case Row::kQueuedStopCancel: return "QueuedStopCancel";
    case Row::kQueuedAsyncStopCancel: return "QueuedAsyncStopCancel";
    case Row::kSilentStartStop: return "SilentStartStop";
    case Row::kHeldReleaseNobody: return "HeldReleaseNobody";
    case Row::kHeldReleaseCancel: return "HeldReleaseCancel";
    case Row::kHeldReleaseRelease: return "HeldReleaseRelease";
    case Row::kHeldReleaseLoneCancel: return "HeldReleaseLoneCancel";
    case Row::kHeldReleaseOutwaited: return "HeldReleaseOutwaited";
  }
  return "";
}

// The stall of the row's service, on the first connection only.
std::string StallOf(Row row) {
  switch (row) {
    case Row::kSlowStopCancel:
    case Row::kSlowStopRelease: return "noend/first=1";
    case Row::kTrickleStopCancel:
    case Row::kTrickleStopRelease: return "trickleend=300/first=1";
    case Row::kQueuedStartCancel:
    case Row::kQueuedStopCancel:
    case Row::kQueuedAsyncStopCancel:
    case Row::kSilentStartStop: return "silent/first=1";
    case Row::kHeldReleaseNobody:
    case Row::kHeldReleaseCancel:
    case Row::kHeldReleaseRelease:
    case Row::kHeldReleaseLoneCancel: return "holdstop=" + std::to_string(kFreeze.count()) + "/first=1";
    case Row::kHeldReleaseOutwaited: return "holdstop=" + std::to_string(kLongFreeze.count()) + "/first=1";
  }
  return "";
}

bool IsRelease(Row row) { return row == Row::kSlowStopRelease || row == Row::kTrickleStopRelease; }

class StalledApiTable : public ApiTable<App, Row> {
 protected:
  // A release meets the callbacks with every debug log and dump on.
  void SetUp() override { Prepare(UniquePath(StallOf(GetParam())), "dev-stalled", IsRelease(GetParam())); }

  // A dialog against the answering service, on connection `index`: it
  // starts at once, gives its results, and its stop ends it with one
  // finishing event that is not a failure.
  void NextDialog(size_t index) {
    SCOPED_TRACE("next dialog");
    StartAtOnce();
    if (HasFatalFailure()) return;
    const int conn = WaitConn(path_, index, kAtOnce);
    ASSERT_GE(conn, 0) << "no cloud request";
    ToItsResult();
  }

  // The started dialog gets its results, and its stop ends it with one
  // finishing event, the dialog's result.
  void ToItsResult() {
    ASSERT_TRUE(WaitUntil([&] { return Mic().reads.load() >= kFramesBeforeStop; }, kAtOnce));
    EXPECT_TRUE(WaitUntil([&] { return App::Get().Has(kEventAsrPartial); }, kAtOnce)) << App::Get().Names();
    int32_t stopped = -1;
    EXPECT_LT(Timed([&] { stopped = orv_dialog_cancel(false, nullptr); }), kAtOnce.count());
    EXPECT_EQ(stopped, 0);
    EXPECT_TRUE(WaitUntil([&] { return App::Get().Finishes() > 0; }, kAtOnce)) << App::Get().Names();
    EXPECT_EQ(App::Get().Finishes(), 1) << App::Get().Names();
    EXPECT_FALSE(App::Get().Has(kEventAsrError)) << App::Get().Names();
    EXPECT_TRUE(App::Get().Has(kEventDialogResult)) << App::Get().Names();
  }

  // The stop waits for the end of a dialog the service does not end; a
  // cancel or a release ends that wait.
  void StopWaitEnded(bool release) {
    ASSERT_EQ(orv_dialog_start(0, nullptr, nullptr), 0);
    const int conn = WaitConn(path_, 0, kAtOnce);
    ASSERT_GE(conn, 0);
    ASSERT_TRUE(WaitUntil([&] { return Mic().reads.load() >= kFramesBeforeStop; }, kAtOnce));
    auto stop = std::async(std::launch::async, [] { return orv_dialog_cancel(false, nullptr); });
    ASSERT_TRUE(capture_.WaitFor("StopDialog start waiting", kAtOnce));
    ASSERT_TRUE(WaitCommand(conn, "ControlJob", kAtOnce)) << "the end of the voice did not reach the service";
    int32_t answer = -1;
    const long long took = Timed([&] { answer = release ? orv_release(nullptr) : orv_dialog_cancel(true, nullptr); });
    EXPECT_EQ(answer, 0);
    EXPECT_LT(took, kPrompt.count()) << (release ? "the release" : "the cancel") << " waited for the stop";
    ASSERT_EQ(stop.wait_for(kPrompt), std::future_status::ready) << "the stop still waits";
    EXPECT_EQ(stop.get(), kOrvErrIllegalState);
    EXPECT_TRUE(WaitClosed(conn, kPrompt));
    if (release) {
      ASSERT_EQ(Init(), 0);
    }
    EXPECT_EQ(App::Get().Finishes(), 0) << App::Get().Names();
  }

  // A vad-mode-0 start waits for the silent service; a call from another
  // thread waits behind it (a second start and an asynchronous stop queued
  // on the API layer's thread, a synchronous stop for the start to be over);
  // the cancel overtakes both, and the call behind answers 240013.
  void QueuedCallCancelled(Row row) {
    auto first = std::async(std::launch::async, [] { return orv_dialog_start(0, nullptr, nullptr); });
    const int conn = WaitConn(path_, 0, kAtOnce);
    ASSERT_GE(conn, 0);
    ASSERT_TRUE(WaitCommand(conn, "StartTask", kAtOnce));
    // The asynchronous stop's answer is its completion's code.
    OrvAsyncCallback async{[](void* user, int32_t code, const char*) {
                             static_cast<std::promise<int32_t>*>(user)->set_value(code);
                           },
                           &stop_completed_};
    std::future<int32_t> behind;
    switch (row) {
      case Row::kQueuedStartCancel:
        behind = std::async(std::launch::async, [] { return orv_dialog_start(0, nullptr, nullptr); });
        ASSERT_TRUE(capture_.WaitForCount("send message 4", 2, kAtOnce)) << "the second start is not queued";
        break;
      case Row::kQueuedStopCancel:
        behind = std::async(std::launch::async, [] { return orv_dialog_cancel(false, nullptr); });
        ASSERT_TRUE(capture_.WaitFor("stop waits for the dialog start in progress", kAtOnce))
            << "the stop does not wait for the start";
        break;
      default:
        ASSERT_EQ(orv_dialog_cancel(false, &async), 0);  // queued once it has returned
        behind = stop_completed_.get_future();
        break;
    }
    int32_t answer = -1;
    EXPECT_LT(Timed([&] { answer = orv_dialog_cancel(true, nullptr); }), kOvertakes.count());
    EXPECT_EQ(answer, 0);
    ASSERT_EQ(first.wait_for(kOvertakes), std::future_status::ready) << "the first start still waits";
    ASSERT_EQ(behind.wait_for(kOvertakes), std::future_status::ready) << "the call behind the start still waits";
    EXPECT_EQ(first.get(), kOrvErrIllegalState);
    EXPECT_EQ(behind.get(), kOrvErrIllegalState) << RowName(row);
    // The call behind the start opened no request of its own.
    EXPECT_EQ(ConnsOf(path_).size(), 1u);
    EXPECT_TRUE(WaitClosed(conn, kPrompt));
    EXPECT_EQ(App::Get().Finishes(), 0) << App::Get().Names();
  }

  // The application's stop 1 s into a vad-mode-0 start that waits for the
  // silent service: it waits for the start, and the dialog ends with the
  // start's failure.
  void StopReachesTheStart() {
    const auto start_at = Clock::now();
    auto start = std::async(std::launch::async, [] { return orv_dialog_start(0, nullptr, nullptr); });
    const int conn = WaitConn(path_, 0, kAtOnce);
    ASSERT_GE(conn, 0);
    ASSERT_TRUE(WaitCommand(conn, "StartTask", kAtOnce));
    // The scenario, not a race: the stop comes 1 s into the start's wait.
    std::this_thread::sleep_for(1000ms);
    int32_t stopped = -1;
    const long long took = Timed([&] { stopped = orv_dialog_cancel(false, nullptr); });
    EXPECT_LT(took, kStopWait.count()) << "the stop outwaited its wait";
    EXPECT_EQ(stopped, 0);
    ASSERT_EQ(start.wait_for(kPrompt), std::future_status::ready) << "the start still waits";
    EXPECT_EQ(start.get(), 0);
    EXPECT_LT(MsSince(start_at), (kFirstEventWait + kPrompt).count());
    ASSERT_TRUE(WaitUntil([&] { return App::Get().Has(kEventDialogEx); }, kAtOnce)) << App::Get().Names();
    const std::vector<App::Event> events = App::Get().Events();
    int finishes = 0;
    for (const App::Event& e : events) {
      if (e.event == kEventDialogEx) break;
      finishes += e.finish ? 1 : 0;
    }
    EXPECT_EQ(finishes, 1) << "finishing events before EVENT_DIALOG_EX: " << App::Get().Names();
    EXPECT_EQ(App::Get().Finishes(), 1) << App::Get().Names();
    EXPECT_TRUE(App::Get().Has(kEventAsrError)) << App::Get().Names();
    // The failure's code, read by the SDK inside the finishing callback.
    for (const App::Event& e : events) {
      if (e.finish) {
        EXPECT_EQ(e.code, kNoFailureEvent) << "the code of event " << e.event;
      }
    }
  }

  // The first dialog gets its result, and the service freezes right after
  // it, holding back its answer to the finished request's StopTask. The next
  // start does not wait for that release; then nobody, a cancel or a
  // release and a new initialisation 2 s into the start, which waits for the
  // frozen service. (The rows with no next start: ReleaseHeldAlone.)
  void ReleaseHeld(Row row) {
    int held = -1;
    HoldRelease(&held);
    if (HasFatalFailure()) return;
    if (row == Row::kHeldReleaseLoneCancel || row == Row::kHeldReleaseOutwaited) {
      ReleaseHeldAlone(row, held);
      return;
    }

    const auto start_at = Clock::now();
    auto start = std::async(std::launch::async, [] { return orv_dialog_start(0, nullptr, nullptr); });
    EXPECT_TRUE(WaitClosed(held, kPrompt)) << "the release still waits for the service";
    const int next = WaitConn(path_, 1, kPrompt);
    ASSERT_GE(next, 0) << "the start waits for the release";
    ASSERT_TRUE(WaitCommand(next, "StartTask", kPrompt)) << "the start waits for the release";
    if (row == Row::kHeldReleaseNobody) {
      // The start waits for the frozen service, and goes on once it answers.
      ASSERT_TRUE(WaitThawed(path_, kFreeze + kAtOnce));
      ASSERT_EQ(start.wait_for(kPrompt), std::future_status::ready) << "the start still waits";
      EXPECT_EQ(start.get(), 0);
      EXPECT_LT(MsSince(start_at), (kFreeze + kPrompt).count());
      ToItsResult();
      next_conn_ = 2;
      return;
    }
    // The scenario, not a race: the call comes 2 s into the start, which
    // waits for the service until the freeze is over.
    std::this_thread::sleep_until(start_at + kIntoTheStart);
    ASSERT_EQ(start.wait_for(0ms), std::future_status::timeout) << "the start did not wait for the service";
    const bool release = row == Row::kHeldReleaseRelease;
    int32_t answer = -1;
    const long long took = Timed([&] { answer = release ? orv_release(nullptr) : orv_dialog_cancel(true, nullptr); });
    EXPECT_EQ(answer, 0);
    EXPECT_LT(took, kPrompt.count()) << (release ? "the release" : "the cancel") << " waited";
    ASSERT_EQ(start.wait_for(kPrompt), std::future_status::ready) << "the start still waits";
    EXPECT_EQ(start.get(), kOrvErrIllegalState);
    EXPECT_TRUE(WaitClosed(next, kPrompt));
    if (release) {
      int32_t init = -1;
      EXPECT_LT(Timed([&] { init = Init(); }), kAtOnce.count());
      ASSERT_EQ(init, 0);
    }
    EXPECT_EQ(App::Get().Finishes(), 0) << App::Get().Names();
    // Once the service answers again, the next dialog gets its result.
    ASSERT_TRUE(WaitThawed(path_, kFreeze + kAtOnce));
    next_conn_ = 2;
  }

  // The first dialog gets its result, and the service freezes right after
  // it: the finished request's release has sent its StopTask, whose answer
  // does not come. `*held` is that request's connection.
  void HoldRelease(int* held) {
    ASSERT_EQ(orv_dialog_start(0, nullptr, nullptr), 0);
    *held = WaitConn(path_, 0, kAtOnce);
    ASSERT_GE(*held, 0);
    ASSERT_TRUE(WaitUntil([&] { return Mic().reads.load() >= kFramesBeforeStop; }, kAtOnce));
    EXPECT_EQ(orv_dialog_cancel(false, nullptr), 0);
    ASSERT_TRUE(WaitUntil([&] { return App::Get().Has(kEventDialogResult); }, kAtOnce)) << App::Get().Names();
    ASSERT_TRUE(WaitCommand(*held, "StopTask", kAtOnce)) << "the finished request was not released";
    App::Get().Clear();
    Mic().reads.store(0);
  }

  // The held release with no next start: a synchronous cancel right after
  // the result ends it at once; with nothing to end it, the product's own
  // wait for the stop's answer does, about 5 s after the stop. Either way
  // the next dialog (once the service answers again) gets its result.
  void ReleaseHeldAlone(Row row, int held) {
    const auto stop_seen_at = Clock::now();
    if (row == Row::kHeldReleaseLoneCancel) {
      int32_t answer = -1;
      const long long took = Timed([&] { answer = orv_dialog_cancel(true, nullptr); });
      EXPECT_EQ(answer, 0);
      EXPECT_LT(took, kPrompt.count()) << "the cancel waited for the held release";
      EXPECT_TRUE(WaitClosed(held, kPrompt)) << "the held connection is still open after the cancel";
      EXPECT_FALSE(capture_.Contains(kStopAnswerWarning));
      EXPECT_EQ(App::Get().Finishes(), 0) << App::Get().Names();
      ASSERT_TRUE(WaitThawed(path_, kFreeze + kAtOnce));
    } else {
      // Nothing ends the held release: the stop's answer is waited for the
      // product's whole wait (the StopTask is seen here a moment after it was
      // sent, so a little less), then the connection is shut down, well
      // before the service answers again.
      EXPECT_TRUE(WaitClosed(held, kStopAnswerWait + kAtOnce)) << "the held connection was not shut down";
      const long long closed_after = MsSince(stop_seen_at);
      EXPECT_GE(closed_after, (kStopAnswerWait - kPrompt).count()) << "shut down before the wait ran out";
      EXPECT_LT(closed_after, (kStopAnswerWait + kAtOnce).count()) << "shut down long after the wait ran out";
      EXPECT_TRUE(capture_.WaitFor(kStopAnswerWarning, kPrompt)) << kStopAnswerWarning;
      EXPECT_EQ(App::Get().Finishes(), 0) << App::Get().Names();
      ASSERT_TRUE(WaitThawed(path_, kLongFreeze + kAtOnce));
    }
    next_conn_ = 1;
  }

  // The connection of the row's last dialog, on the answering service.
  size_t next_conn_ = 1;
  // Set by an asynchronous stop's completion, on the API layer's thread
  // (before the release in TearDown returns).
  std::promise<int32_t> stop_completed_;
};

TEST_P(StalledApiTable, EveryCallAnswersInItsWait) {
  InitAboveBaseline();
  if (HasFatalFailure()) return;
  switch (GetParam()) {
    case Row::kSlowStopCancel:
    case Row::kSlowStopRelease:
    case Row::kTrickleStopCancel:
    case Row::kTrickleStopRelease: StopWaitEnded(IsRelease(GetParam())); break;
    case Row::kQueuedStartCancel:
    case Row::kQueuedStopCancel:
    case Row::kQueuedAsyncStopCancel: QueuedCallCancelled(GetParam()); break;
    case Row::kSilentStartStop: StopReachesTheStart(); break;
    case Row::kHeldReleaseNobody:
    case Row::kHeldReleaseCancel:
    case Row::kHeldReleaseRelease:
    case Row::kHeldReleaseLoneCancel:
    case Row::kHeldReleaseOutwaited: ReleaseHeld(GetParam()); break;
  }
  if (HasFatalFailure()) return;
  NextDialog(next_conn_);
  ReleaseToBaseline();
  EXPECT_EQ(capture_.Count(kToken), 0u);
}

INSTANTIATE_TEST_SUITE_P(Rows, StalledApiTable,
                         ::testing::Values(Row::kSlowStopCancel, Row::kSlowStopRelease, Row::kTrickleStopCancel,
                                           Row::kTrickleStopRelease, Row::kQueuedStartCancel,
                                           Row::kQueuedStopCancel, Row::kQueuedAsyncStopCancel,
                                           Row::kSilentStartStop, Row::kHeldReleaseNobody,
                                           Row::kHeldReleaseCancel, Row::kHeldReleaseRelease,
                                           Row::kHeldReleaseLoneCancel, Row::kHeldReleaseOutwaited),
                         [](const ::testing::TestParamInfo<Row>& info) { return RowName(info.param); });

}  // namespace
}  // namespace orv::test
