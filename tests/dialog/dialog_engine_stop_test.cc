// The dialog engine's stops and cancels over a scripted speech engine: a
// stop's wait for the dialog's end and what ends it, stops made on the event
// thread and the starts that meet them, a stop queued behind earlier calls,
// and a cancel that ends or overtakes a stop or a start.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "dialog/dialog_engine.h"
#include "dialog/dialog_events.h"
#include "engine_fixture.h"
#include "support/log_capture.h"
#include "support/wait.h"

namespace orv {
namespace {

using test::EngineFixture;

class DialogEngineTest : public EngineFixture {};

TEST_F(DialogEngineTest, StopWaitEndsOnTheFinishingEvent) {
  StartDialog(1);
  events()->SendAsrEventVadStart();
  ASSERT_TRUE(listener.WaitForCount(1));
  product.SetServiceType(0);  // the final result finishes the dialog
  // Reported while the speech engine stops: it reaches the event thread
  // before or after the wait begins, and both end the wait.
  asr->on_stop = [this] { events()->SendAsrEventRecognitionResult("done", false, true); };
  // A little over what the delivery needs: a stop that is not woken fails
  // in a second, with its code.
  engine->SetStopWaitMs(1000);
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(engine->StopDialog(false), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(1));
  ASSERT_TRUE(listener.WaitForCount(2));
  EXPECT_EQ(listener.Events()[1].event, kEventAsrResult);
  EXPECT_TRUE(listener.Events()[1].finish);
}

TEST_F(DialogEngineTest, StopWaitTimesOutWithoutAFinishingEvent) {
  test::LogCapture log;
  StartDialog(1);
  engine->SetStopWaitMs(100);
  EXPECT_EQ(engine->StopDialog(false), 240084);
  EXPECT_TRUE(log.Contains("stop timeout!"));
  // The dialog stays in place: its later events are still delivered.
  events()->SendTtsComplete("t");
  ASSERT_TRUE(listener.WaitForCount(1));
  EXPECT_EQ(listener.Events()[0].event, kEventTtsComplete);
}

TEST_F(DialogEngineTest, StopWithoutADialog) {
  // Without cancel: the scheduler has none, the engine is cancelled directly.
  EXPECT_EQ(engine->StopDialog(false), 240007);
  EXPECT_EQ(asr->Count("Cancel"), 1);
  // With cancel: 0.
  EXPECT_EQ(engine->StopDialog(true), 0);
  EXPECT_EQ(asr->Count("Cancel"), 2);
  // A refused stop of the speech engine cancels and passes its code on.
  StartDialog(1);
  asr->stop_result = 240014;
  EXPECT_EQ(engine->StopDialog(false), 240014);
  EXPECT_EQ(asr->Count("Cancel"), 3);
  EXPECT_EQ(engine->GetScheduler()->GetForegroundState(), 0);
}

// A cancel made while a start runs but before that start can be reached
// (here: while it fills the request context) overtakes it: the start answers
// 240013 without starting the speech engine, so the cancel does not wait
// behind a cloud start; the next start works.
TEST_F(DialogEngineTest, ACancelBeforeTheStartCanBeReachedOvertakesIt) {
  asr->on_edit_context = [this] { engine->CancelInProgress(); };
  asr->ClearCalls();
  DialogConfig voice;
  voice.SetVadMode(1);
  uint32_t id = 0;
  EXPECT_EQ(engine->StartDialog(voice, &id, nullptr), 240013);
  EXPECT_EQ(asr->Count("Start"), 0) << ::testing::PrintToString(asr->Calls());
  asr->on_edit_context = nullptr;
  asr->ClearCalls();
  StartDialog(1);
  EXPECT_EQ(asr->Count("Start"), 1);
}

// A cancel or a release (CancelInProgress, from another thread) ends a
// stop's wait for the dialog's end at once, and a stop that began before it
// but has not reached the dialog yet does not stop it: both answer 240013,
// and nothing of the dialog is delivered afterwards. So does a stop made
// once the cancel has been counted, that runs before the cancel's own steps
// (queued ahead of them): it stops the dialog, whose end the cancel drops,
// and does not wait for that end.
TEST_F(DialogEngineTest, ACancelEndsOrOvertakesAStop) {
  test::LogCapture log;
  engine->SetStopWaitMs(5000);
  enum class Meets { kStopWaits, kStopBegun, kCancelCountedFirst };
  for (const Meets meets : {Meets::kStopWaits, Meets::kStopBegun, Meets::kCancelCountedFirst}) {
    SCOPED_TRACE(meets == Meets::kStopWaits   ? "the stop waits"
                 : meets == Meets::kStopBegun ? "the stop has begun only"
                                              : "the cancel was counted before the stop");
    StartDialog(1);
    asr->ClearCalls();
    const auto begin = std::chrono::steady_clock::now();
    int32_t stopped = -1;
    if (meets == Meets::kStopWaits) {
      std::thread stop([&] { stopped = engine->StopDialog(false); });
      ASSERT_TRUE(test::WaitUntil([&] { return asr->Count("Stop") == 1; }));
      engine->CancelInProgress();
      stop.join();
    } else if (meets == Meets::kStopBegun) {
      const StopBegun begun = engine->BeginStop();
      engine->CancelInProgress();
      stopped = engine->StopDialog(begun);
      EXPECT_EQ(asr->Count("Stop"), 0);
    } else {
      engine->CancelInProgress();
      stopped = engine->StopDialog(false);
      EXPECT_EQ(asr->Count("Stop"), 1);
    }
    EXPECT_EQ(stopped, 240013);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(1));
    events()->SendAsrEventVadTimeout();
    EXPECT_EQ(engine->StopDialog(true), 0);
    events()->SendTtsComplete("t");
    // Handled in order: once the marker is, both were, and dropped.
    log.Clear();
    events()->SendAsrInitDone(true);
    ASSERT_TRUE(log.WaitFor("asr init done with 1"));
    EXPECT_EQ(listener.Size(), 0u);
  }
}

// A stop that waited for the start (BeginStop) while the dialog finished
// with its own event answers 0, also while that event is still being
// handed to the application.
TEST_F(DialogEngineTest, AStopWhoseDialogFinishedMeanwhileAnswersZero) {
  StartDialog(1);
  const StopBegun begun = engine->BeginStop();
  test::Latch delivering;
  test::Latch stopped;
  listener.hook = [&](const test::DeliveredEvent& e) {
    if (!e.finish) return;
    delivering.Set();
    stopped.Wait();
  };
  events()->SendAsrEventVadTimeout();
  ASSERT_TRUE(delivering.Wait());
  EXPECT_EQ(engine->StopDialog(begun), 0);
  stopped.Set();
  ASSERT_TRUE(listener.WaitForCount(1));
  EXPECT_EQ(listener.Events()[0].event, kEventVadTimeout);
  listener.hook = nullptr;
}

// A stop then a start inside one listener call (on the event thread): the
// stop answers 0 at once, and the start 240007, since the stopped dialog's
// end is delivered only after that call; the end then reaches the stopped
// dialog, and a start after it works. A stopped dialog whose end never
// comes is given up after the stop wait: the next start replaces it.
TEST_F(DialogEngineTest, AStartWhileTheStoppedDialogsEndIsToComeIsRefused) {
  product.SetServiceType(0);  // the final result finishes the dialog
  engine->SetStopWaitMs(300);
  StartDialog(1, "stopped-uuid");
  struct Calls {
    int32_t stop = -1;
    int32_t start = -1;
  } calls;
  listener.hook = [&](const test::DeliveredEvent& e) {
    if (e.event != kEventVadStart) return;
    calls.stop = engine->StopDialog(false);
    DialogConfig next;
    next.SetUuid("next-uuid");
    next.SetVadMode(1);
    calls.start = engine->StartDialog(next, nullptr, nullptr);
    // The stopped dialog's result, queued behind this call.
    events()->SendAsrEventRecognitionResult("its own result", false, true);
  };
  events()->SendAsrEventVadStart();
  ASSERT_TRUE(listener.WaitForCount(2));
  listener.hook = nullptr;
  EXPECT_EQ(calls.stop, 0);
  EXPECT_EQ(calls.start, 240007);
  const auto delivered = listener.Events();
  EXPECT_EQ(delivered[1].event, kEventAsrResult);
  EXPECT_TRUE(delivered[1].finish);
  EXPECT_EQ(delivered[1].uuid, "stopped-uuid");
  // Once that end has come, the next start works.
  listener.Clear();
  calls.stop = -1;
  StartDialog(1, "silent-uuid");

  // No end comes: a start from another thread waits for it at most the stop
  // wait, then replaces the stopped dialog.
  listener.hook = [&](const test::DeliveredEvent& e) {
    if (e.event == kEventVadStart) calls.stop = engine->StopDialog(false);
  };
  events()->SendAsrEventVadStart();
  ASSERT_TRUE(listener.WaitForCount(1));
  listener.hook = nullptr;
  EXPECT_EQ(calls.stop, 0);
  // From another thread the start waits for that end, at most until the
  // stop's wait would have ended, then replaces the stopped dialog.
  test::LogCapture log;
  DialogConfig next;
  next.SetUuid("after-uuid");
  next.SetVadMode(1);
  EXPECT_EQ(engine->StartDialog(next, nullptr, nullptr), 0);
  EXPECT_TRUE(log.Contains("start waits for the end of the dialog stopped on the event thread"));
}

// A stop waiting for the dialog's end stops waiting, with 0, once the event
// thread waits for a call it made from inside a listener call (the count
// the API layer keeps): that thread delivers the end only after the call.
TEST_F(DialogEngineTest, AStopWaitEndsWhenTheEventThreadWaitsForACall) {
  std::atomic<int32_t> event_thread_calls{0};
  engine->SetEventThreadCalls(&event_thread_calls);
  StartDialog(1);
  events()->SendAsrEventVadStart();
  ASSERT_TRUE(listener.WaitForCount(1));
  std::thread waits([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    event_thread_calls.store(1);
    engine->WakeStopWaiters();
  });
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(engine->StopDialog(false), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(4));
  waits.join();
  // Its end still comes, to the stopped dialog.
  event_thread_calls.store(0);
  product.SetServiceType(0);
  events()->SendAsrEventRecognitionResult("done", false, true);
  ASSERT_TRUE(listener.WaitForCount(2));
  EXPECT_TRUE(listener.Events()[1].finish);
  engine->SetEventThreadCalls(nullptr);
}

// A stop queued behind the calls made before it (NoteStop when it is made,
// the rest once it runs) waits for the dialog's end only until its stop
// wait from its call has passed: the time it waited queued counts.
TEST_F(DialogEngineTest, AQueuedStopsWaitEndsWithTheStopWaitFromItsCall) {
  test::LogCapture log;
  StartDialog(1);
  engine->SetStopWaitMs(1000);
  const auto called = std::chrono::steady_clock::now();
  const StopBegun begun = engine->NoteStop();
  // The time the stop waits behind earlier calls (the scenario, not a race).
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  const auto runs = std::chrono::steady_clock::now();
  EXPECT_EQ(engine->StopDialog(begun), 240084);
  EXPECT_TRUE(log.Contains("stop timeout!"));
  const auto now = std::chrono::steady_clock::now();
  EXPECT_LT(now - runs, std::chrono::milliseconds(900)) << "the stop's wait began anew when it ran";
  EXPECT_GE(now - called, std::chrono::milliseconds(1000));
}

// A stop made on the event thread answers without waiting for the dialog's
// end, which follows the callback; a start from another thread meanwhile
// waits for that end rather than replacing the stopped dialog (whose end
// would then be lost), and the end reaches the stopped dialog.
TEST_F(DialogEngineTest, AStartWaitsForTheEndOfADialogStoppedOnTheEventThread) {
  test::LogCapture log;
  product.SetServiceType(0);  // the final result finishes the dialog
  StartDialog(1, "first");
  std::atomic<int32_t> stopped{-1};
  std::atomic<int32_t> started{-1};
  std::thread second;
  listener.hook = [&](const test::DeliveredEvent& e) {
    if (e.event != kEventVadStart) return;
    stopped.store(engine->StopDialog(false));
    second = std::thread([&] {
      DialogConfig config;
      config.SetUuid("second");
      config.SetVadMode(1);
      uint32_t id = 0;
      started.store(engine->StartDialog(config, &id, nullptr));
    });
    // The callback returns once the start waits for the stopped dialog's end.
    EXPECT_TRUE(log.WaitFor("start waits for the end of the dialog stopped on the event thread"));
  };
  events()->SendAsrEventVadStart();
  ASSERT_TRUE(listener.WaitForCount(1));
  listener.hook = nullptr;
  EXPECT_EQ(stopped.load(), 0);
  EXPECT_EQ(started.load(), -1) << "the start did not wait for the stopped dialog's end";
  events()->SendAsrEventRecognitionResult("done", false, true);
  ASSERT_TRUE(test::WaitUntil([&] { return started.load() != -1; }));
  second.join();
  EXPECT_EQ(started.load(), 0);
  ASSERT_TRUE(listener.WaitForCount(3));
  int finishes = 0;
  for (const test::DeliveredEvent& e : listener.Events()) {
    if (!e.finish) continue;
    ++finishes;
    EXPECT_EQ(e.event, kEventAsrResult);
    EXPECT_EQ(e.uuid, "first");
  }
  EXPECT_EQ(finishes, 1);
}

}  // namespace
}  // namespace orv
