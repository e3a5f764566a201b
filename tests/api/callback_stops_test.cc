// Calls from inside the event callback that meet another call, through the
// C-level API (where the event callback runs on "dialog_event_callback", the
// thread that delivers the dialog's end): the real engines against the
// stand-in of the cloud in full cloud mode, the application serving a
// speech-like signal one 20 ms frame per request.
//
// Two tables:
// - Meet: the main thread stops the dialog after 0.5 s of speech, and the
//   event callback of what that stop causes, the voice end (EVENT_VAD_END)
//   or the final recognition result (EVENT_ASR_RESULT), stops it again, or
//   (the last column) starts the next dialog. Both calls answer within
//   kStopLimit (a stop that queued behind the other sat out the 8 s stop
//   wait): the main stop 0, the callback's stop 0 (the dialog is already
//   stopping), the callback's start 240007 (the stopped dialog's end is
//   still to be delivered); the dialog's result and exactly one finishing
//   event follow within kStopLimit. After two stops the main thread starts
//   the next dialog as soon as its stop has returned (that stop waited for
//   the end to be handed over, as a stop from any thread does); after the
//   callback's start, on the finishing event (that start held the event
//   thread, so the main stop answered before the end).
// - StopStart: the callback of each dialog's first partial result stops the
//   dialog, then starts the next one. The stop answers 0 at once and the
//   start 240007, the way the reference documents it (the stopped dialog's
//   end comes once this callback has returned; a start then would be
//   offered that end and drop it), in every round; every dialog whose start
//   answered 0 ends once, with its result and a trace of its own uuid. The
//   race the rounds look for comes on a loaded machine; the Held column
//   makes it certain: the callback holds the event thread until the
//   dialog's result is queued there behind it (DialogEventCallback's posted
//   hook), then starts.
// And a start made on another thread that waits for the end of the dialog
// stopped inside the callback, while that same callback then makes a
// synchronous call: the start gives way at once (240007), as that end comes
// only after the callback's call, which answers at once too.
// And a second stop, made from inside the pause callback that the main
// thread's stop brings, that meets the next dialog's start made from inside
// the stopped dialog's finishing callback: noted first, it runs first (the
// API layer's seam holds it, once noted, until that start waits for its
// turn), on the dialog it was made for, and the next dialog goes on.
// Each row is a ctest entry of its own (tests/api/CMakeLists.txt); the
// program's own entry runs the rest.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "api/orv_abs_layer.h"
#include "api/orv_api.h"
#include "dialog/dialog_event_callback.h"
#include "engine/dialog_event_callback_if.h"
#include "standin_dialogs.h"
#include "support/log_capture.h"

namespace orv::test {
namespace {

constexpr int kEventVadEnd = 2;
constexpr int kEventAsrResult = 9;
constexpr int32_t kNoDialog = 240007;
// 0.5 s of speech before the main thread's stop.
constexpr int kFramesBeforeStop = 25;
// A call that does not wait for the other returns in milliseconds when idle
// and in up to a second and more on a saturated machine; one that queues
// behind the other sits out the 8 s stop wait: the bound lies between.
constexpr auto kStopLimit = std::chrono::milliseconds(3000);

int Rounds(int fallback) {
  const char* text = std::getenv("ORV_CALLBACK_ROUNDS");
  const int count = text != nullptr ? std::atoi(text) : 0;
  return count > 0 ? count : fallback;
}

// The dialog results queued on the event thread so far (the posted hook).
std::atomic<int> g_dialog_results_posted{0};
void CountPosted(int32_t what) {
  if (what == orv::MSG_ASR_EVENT_DIALOG_RESULT) g_dialog_results_posted.fetch_add(1);
}

struct CallTaken {
  int32_t rc;
  Clock::duration took;
};

// What the event callback does, once per dialog.
enum class InCallback {
  kNothing,
  kStop,        // stops on the armed event
  kStart,       // starts the next dialog on the armed event
  kStopStart,   // stops, then starts, on the armed event
  kStopHoldStart,  // stops, holds until the dialog's result is queued, then starts
  kStopThenCall,   // stops, then sets parameters once a start on another thread waits for the end
};

// The test's log, for the callback that waits for a line (kStopThenCall).
const LogCapture* g_log = nullptr;

// The application: its callbacks, and what they have seen.
struct App : SpeechApp {
  static App& Get() {
    static App* app = new App;
    return *app;
  }

  static void OnEvent(void*, int32_t event, int64_t, const char*, const char* asr, bool finish, int32_t) {
    App& app = Get();
    InCallback act = InCallback::kNothing;
    {
      std::lock_guard<std::mutex> lock(app.mutex);
      app.Note(event, asr, finish);
      if (app.act != InCallback::kNothing && event == app.armed_event) {
        act = app.act;
        app.act = InCallback::kNothing;
        ++app.callback_calls;
      }
    }
    app.changed.notify_all();
    if (act == InCallback::kNothing) return;
    const int results_before = g_dialog_results_posted.load();
    if (act != InCallback::kStart) app.Record(&app.callback_stops, [] { return orv_dialog_cancel(false, nullptr); });
    if (act == InCallback::kStopHoldStart) {
      // The event thread is held here: the dialog's result, once the
      // service has sent it, is queued behind this callback.
      const auto until = Clock::now() + kStepLimit;
      while (g_dialog_results_posted.load() == results_before && Clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      std::lock_guard<std::mutex> lock(app.mutex);
      app.held_result_queued.push_back(g_dialog_results_posted.load() != results_before);
    }
    if (act == InCallback::kStopThenCall) {
      const bool waits =
          g_log != nullptr && g_log->WaitFor("start waits for the end of the dialog stopped", kStepLimit);
      {
        std::lock_guard<std::mutex> lock(app.mutex);
        app.held_result_queued.push_back(waits);
      }
      app.Record(&app.callback_calls_made, [] { return orv_set_params("{}", nullptr); });
      return;
    }
    if (act != InCallback::kStop) {
      app.Record(&app.callback_starts, [&app] { return orv_dialog_start(app.vad_mode, nullptr, nullptr); });
    }
  }

  template <typename Call>
  void Record(std::vector<CallTaken>* into, Call call) {
    const auto at = Clock::now();
    const int32_t rc = call();
    const auto took = Clock::now() - at;
    {
      std::lock_guard<std::mutex> lock(mutex);
      into->push_back(CallTaken{rc, took});
    }
    changed.notify_all();
  }

  static int32_t OnNeedAudio(void*, char* buffer, int32_t length) { return Get().Serve(buffer, length); }
  static void OnAudioState(void*, int32_t) {}

  // The next dialog: its callback does `what` on `event`.
  void Arm(InCallback what, int32_t event) {
    std::lock_guard<std::mutex> lock(mutex);
    act = what;
    armed_event = event;
    frames = 0;
  }

  void Reset(int32_t vad) {
    std::lock_guard<std::mutex> lock(mutex);
    ClearSeen(vad);
    callback_stops.clear();
    callback_starts.clear();
    callback_calls_made.clear();
    held_result_queued.clear();
    callback_calls = 0;
    act = InCallback::kNothing;
  }

  InCallback act = InCallback::kNothing;
  int32_t armed_event = -1;
  int callback_calls = 0;  // callbacks that made their calls
  std::vector<CallTaken> callback_stops;
  std::vector<CallTaken> callback_starts;
  std::vector<CallTaken> callback_calls_made;  // kStopThenCall
  // kStopHoldStart: the result was queued behind the callback; kStopThenCall:
  // the start on another thread waited for the end.
  std::vector<bool> held_result_queued;
};

class CallbackStops : public ::testing::Test {
 protected:
  void SetUp() override { orv::DialogEventCallback::SetPostedHook(&CountPosted); }
  void TearDown() override {
    orv_release(nullptr);
    orv::DialogEventCallback::SetPostedHook(nullptr);
  }

  // `level`: the log level, warnings unless given (ORV_TEST_VERBOSE writes
  // every line, level 0).
  int32_t Init(const std::string& tag, int32_t level = 3) {
    const OrvDialogCallbacks callbacks{&App::OnEvent, nullptr, &App::OnNeedAudio, &App::OnAudioState,
                                       nullptr,       nullptr, nullptr};
    return standin_.Init(tag, "dev-cbstop", callbacks, std::getenv("ORV_TEST_VERBOSE") != nullptr ? 0 : level);
  }
  bool WaitVoiceOnNewConnection(int* last) { return standin_.WaitVoiceOnNewConnection(last); }

  // After `dialogs` dialogs: every finishing event is a dialog result with
  // its text, no failure came, and each trace names a dialog of its own.
  void ExpectEachDialogEndedOnce(int dialogs) {
    App& app = App::Get();
    ASSERT_TRUE(app.WaitFor([&] { return app.finishes >= dialogs && app.traces >= dialogs; }))
        << Names(app.events);
    ASSERT_EQ(orv_release(nullptr), 0);
    std::vector<Delivered> events;
    {
      std::lock_guard<std::mutex> lock(app.mutex);
      events = app.events;
    }
    orv::test::ExpectEachDialogEndedOnce(events, dialogs);
  }

  StandinDialogs standin_;
};

// ---- Meet: the main thread's stop and the callback's call on what it causes

enum class Trigger { kStopOnVadEnd, kStopOnResult, kStartOnVadEnd };
using MeetRow = std::tuple<int32_t, Trigger>;

std::string MeetName(int32_t vad, Trigger trigger) {
  static const char* const kNames[] = {"StopOnVadEnd", "StopOnResult", "StartOnVadEnd"};
  return "Vad" + std::to_string(vad) + kNames[static_cast<int>(trigger)];
}

class Meet : public CallbackStops, public ::testing::WithParamInterface<MeetRow> {};

TEST_P(Meet, BothCallsAnswerAtOnceAndTheDialogEndsOnce) {
  const int32_t vad = std::get<0>(GetParam());
  const Trigger trigger = std::get<1>(GetParam());
  const int dialogs = Rounds(3);
  LogCapture quiet(std::getenv("ORV_TEST_VERBOSE") == nullptr);
  App& app = App::Get();
  app.Reset(vad);
  ASSERT_EQ(Init("cbstop-" + MeetName(vad, trigger)), 0);
  const InCallback act = trigger == Trigger::kStartOnVadEnd ? InCallback::kStart : InCallback::kStop;
  const int32_t event = trigger == Trigger::kStopOnResult ? kEventAsrResult : kEventVadEnd;
  int last_conn = -1;
  app.Arm(act, event);
  ASSERT_EQ(orv_dialog_start(vad, nullptr, nullptr), 0);
  for (int i = 0; i < dialogs; ++i) {
    SCOPED_TRACE("dialog " + std::to_string(i));
    ASSERT_TRUE(app.WaitFor([&] { return app.frames >= kFramesBeforeStop; })) << "no audio; " << Names(app.events);
    ASSERT_TRUE(WaitVoiceOnNewConnection(&last_conn)) << "no voice reached the cloud; " << Names(app.events);
    const auto stop_at = Clock::now();
    const int32_t stopped = orv_dialog_cancel(false, nullptr);
    const auto took = Clock::now() - stop_at;
    EXPECT_EQ(stopped, 0) << Names(app.events);
    EXPECT_LT(Ms(took), kStopLimit.count()) << "ms, the main thread's stop; " << Names(app.events);
    if (act == InCallback::kStop && i + 1 < dialogs) {
      // The callback's stop did not hold the main one up, which returned
      // as the dialog's end was handed over: the next dialog starts at once.
      app.Arm(act, event);
      ASSERT_EQ(orv_dialog_start(vad, nullptr, nullptr), 0) << "the start as the stop returned; " << Names(app.events);
    }
    const size_t calls = static_cast<size_t>(i) + 1;
    std::vector<CallTaken>& made = act == InCallback::kStart ? app.callback_starts : app.callback_stops;
    ASSERT_TRUE(app.WaitFor([&] { return made.size() >= calls; })) << "no call from the callback; " << Names(app.events);
    CallTaken call;
    {
      std::lock_guard<std::mutex> lock(app.mutex);
      call = made.back();
    }
    // A stop finds the dialog stopping; a start finds its end still to come.
    EXPECT_EQ(call.rc, act == InCallback::kStart ? kNoDialog : 0) << Names(app.events);
    EXPECT_LT(Ms(call.took), kStopLimit.count()) << "ms, the callback's call; " << Names(app.events);
    // The result comes at once, not after a stop wait.
    ASSERT_TRUE(app.WaitFor([&] { return app.finishes >= i + 1; }, kStopLimit - (Clock::now() - stop_at)))
        << "the dialog's end did not follow the stops; " << Names(app.events);
    if (act == InCallback::kStart && i + 1 < dialogs) {
      // The main stop returned before that end (the callback's start held
      // the event thread): the next dialog starts on it.
      app.Arm(act, event);
      ASSERT_EQ(orv_dialog_start(vad, nullptr, nullptr), 0) << Names(app.events);
    }
  }
  ExpectEachDialogEndedOnce(dialogs);
}

std::string MeetParamName(const ::testing::TestParamInfo<MeetRow>& info) {
  return MeetName(std::get<0>(info.param), std::get<1>(info.param));
}

INSTANTIATE_TEST_SUITE_P(Rows, Meet,
                         ::testing::Combine(::testing::Values(0, 1),
                                            ::testing::Values(Trigger::kStopOnVadEnd, Trigger::kStopOnResult,
                                                              Trigger::kStartOnVadEnd)),
                         MeetParamName);

// ---- StopStart: a stop, then a start, in the first partial result's callback

using StopStartRow = std::tuple<int32_t, bool>;  // vad, held

std::string StopStartName(int32_t vad, bool held) { return "Vad" + std::to_string(vad) + (held ? "Held" : "Raced"); }

class StopStart : public CallbackStops, public ::testing::WithParamInterface<StopStartRow> {};

TEST_P(StopStart, TheStartIsRefusedAndTheStoppedDialogEndsOnce) {
  const int32_t vad = std::get<0>(GetParam());
  const bool held = std::get<1>(GetParam());
  // The race shows in a few rounds of fifteen on a loaded machine; held,
  // every round meets it.
  const int dialogs = Rounds(held ? 5 : 15);
  LogCapture quiet(std::getenv("ORV_TEST_VERBOSE") == nullptr);
  App& app = App::Get();
  app.Reset(vad);
  ASSERT_EQ(Init("cbstop-" + StopStartName(vad, held)), 0);
  int started = 0;  // starts that answered 0 (the callback's are refused)
  for (int i = 0; i < dialogs; ++i) {
    SCOPED_TRACE("dialog " + std::to_string(i));
    app.Arm(held ? InCallback::kStopHoldStart : InCallback::kStopStart, kEventAsrPartial);
    ASSERT_EQ(orv_dialog_start(vad, nullptr, nullptr), 0);
    ++started;
    const size_t calls = static_cast<size_t>(i) + 1;
    ASSERT_TRUE(app.WaitFor([&] { return app.callback_starts.size() >= calls; }))
        << "no stop and start from the partial result's callback; " << Names(app.events);
    CallTaken stop;
    CallTaken start;
    {
      std::lock_guard<std::mutex> lock(app.mutex);
      stop = app.callback_stops.back();
      start = app.callback_starts.back();
      if (held) {
        ASSERT_TRUE(app.held_result_queued.back()) << "the result was not queued behind the callback";
      }
    }
    EXPECT_EQ(stop.rc, 0) << Names(app.events);
    EXPECT_LT(Ms(stop.took), kStopLimit.count()) << "ms, the stop in the callback";
    EXPECT_LT(Ms(start.took), kStopLimit.count()) << "ms, the start in the callback";
    // Refused while the stopped dialog's end is still to be delivered.
    ASSERT_EQ(start.rc, kNoDialog) << Names(app.events);
    // That end comes once the callback has returned.
    ASSERT_TRUE(app.WaitFor([&] { return app.finishes >= started; }))
        << "the stopped dialog got no end; " << Names(app.events);
  }
  ExpectEachDialogEndedOnce(started);
}

std::string StopStartParamName(const ::testing::TestParamInfo<StopStartRow>& info) {
  return StopStartName(std::get<0>(info.param), std::get<1>(info.param));
}

INSTANTIATE_TEST_SUITE_P(Rows, StopStart, ::testing::Combine(::testing::Values(0, 1), ::testing::Bool()),
                         StopStartParamName);

// ---- a start waiting for the stopped dialog's end meets the callback's call

TEST_F(CallbackStops, AStartWaitingForTheStoppedDialogsEndGivesWayToTheCallbacksCall) {
  for (int32_t vad : {0, 1}) {
    SCOPED_TRACE("vad " + std::to_string(vad));
    LogCapture log(std::getenv("ORV_TEST_VERBOSE") == nullptr);
    g_log = &log;
    App& app = App::Get();
    app.Reset(vad);
    ASSERT_EQ(Init("cbstop-start-meets-call-" + std::to_string(vad), 2), 0);  // info: the start's line
    app.Arm(InCallback::kStopThenCall, kEventAsrPartial);
    ASSERT_EQ(orv_dialog_start(vad, nullptr, nullptr), 0);
    ASSERT_TRUE(app.WaitFor([&] { return !app.callback_stops.empty(); })) << Names(app.events);
    const auto start_at = Clock::now();
    const int32_t started = orv_dialog_start(vad, nullptr, nullptr);
    const auto took = Clock::now() - start_at;
    ASSERT_TRUE(app.WaitFor([&] { return !app.callback_calls_made.empty(); })) << Names(app.events);
    CallTaken stop;
    CallTaken call;
    bool waited;
    {
      std::lock_guard<std::mutex> lock(app.mutex);
      stop = app.callback_stops.back();
      call = app.callback_calls_made.back();
      waited = app.held_result_queued.back();
    }
    EXPECT_TRUE(waited) << "the start did not wait for the stopped dialog's end";
    EXPECT_EQ(stop.rc, 0);
    EXPECT_EQ(started, kNoDialog) << "the stopped dialog's end is still to come";
    EXPECT_LT(Ms(took), kStopLimit.count()) << "ms, the start on the main thread";
    EXPECT_EQ(call.rc, 0);
    EXPECT_LT(Ms(call.took), kStopLimit.count()) << "ms, the callback's call";
    ExpectEachDialogEndedOnce(1);
    g_log = nullptr;
  }
}

// ---- a stop from the pause callback meets the start of the finishing callback

// A second stop, made from inside the pause callback that the main thread's
// stop brings, and the next dialog's start, made from inside the stopped
// dialog's finishing callback once that stop was noted: the stop runs before
// the start, on the dialog it was made for, and the next dialog goes on. The
// API layer's seam holds the stop, once noted, until the start waits for its
// turn (or has been queued), so the two always meet.
struct TurnOrderApp : SpeechApp {
  enum class Role { kNone, kPauseStop, kNextStart };

  static TurnOrderApp& Get() {
    static TurnOrderApp* app = new TurnOrderApp;
    return *app;
  }
  static thread_local Role t_role;

  static void OnEvent(void*, int32_t event, int64_t, const char*, const char* asr, bool finish, int32_t) {
    TurnOrderApp& app = Get();
    bool start = false;
    {
      std::lock_guard<std::mutex> lock(app.mutex);
      app.Note(event, asr, finish);
      start = finish && app.start_on_finish;
      if (start) app.start_on_finish = false;
    }
    app.changed.notify_all();
    if (!start) return;
    // The stop of the pause callback is noted first (it comes as the main
    // thread's stop pauses the recorder, before the dialog's end).
    const bool noted = app.WaitFor([&] { return app.pause_stop_noted; });
    {
      std::lock_guard<std::mutex> lock(app.mutex);
      app.frames = 0;
    }
    t_role = Role::kNextStart;
    const int32_t rc = orv_dialog_start(app.vad_mode, nullptr, nullptr);
    t_role = Role::kNone;
    {
      std::lock_guard<std::mutex> lock(app.mutex);
      app.next_start_rc = rc;
      app.stop_noted_first = noted;
      app.next_start_done = true;
    }
    app.changed.notify_all();
  }

  static int32_t OnNeedAudio(void*, char* buffer, int32_t length) { return Get().Serve(buffer, length); }

  static void OnAudioState(void*, int32_t state) {
    TurnOrderApp& app = Get();
    bool stop = false;
    {
      std::lock_guard<std::mutex> lock(app.mutex);
      stop = state == 1 && app.stop_on_pause;
      if (stop) app.stop_on_pause = false;
    }
    if (!stop) return;
    t_role = Role::kPauseStop;
    const int32_t rc = orv_dialog_cancel(false, nullptr);
    t_role = Role::kNone;
    {
      std::lock_guard<std::mutex> lock(app.mutex);
      app.pause_stop_rc = rc;
      app.pause_stop_done = true;
    }
    app.changed.notify_all();
  }

  static void OnTurn(int32_t, orvsdk::OrvAbsLayer::SeamPoint point) {
    using Point = orvsdk::OrvAbsLayer::SeamPoint;
    TurnOrderApp& app = Get();
    std::unique_lock<std::mutex> lock(app.mutex);
    if (t_role == Role::kPauseStop && point == Point::kNoted) {
      app.pause_stop_noted = true;
      app.changed.notify_all();
      app.changed.wait_for(lock, kStepLimit, [&] { return app.next_start_turned; });
    } else if (t_role == Role::kNextStart && (point == Point::kWaitsForTurn || point == Point::kQueued)) {
      app.next_start_turned = true;
      app.changed.notify_all();
    }
  }

  void Reset(int32_t vad) {
    std::lock_guard<std::mutex> lock(mutex);
    ClearSeen(vad);
    stop_on_pause = start_on_finish = pause_stop_noted = next_start_turned = false;
    pause_stop_done = next_start_done = stop_noted_first = false;
    pause_stop_rc = next_start_rc = -1;
  }

  bool stop_on_pause = false;    // the next pause's callback stops
  bool start_on_finish = false;  // the next finishing event's callback starts the next dialog
  bool pause_stop_noted = false;
  bool next_start_turned = false;
  bool pause_stop_done = false;
  bool next_start_done = false;
  bool stop_noted_first = false;
  int32_t pause_stop_rc = -1;
  int32_t next_start_rc = -1;
};
thread_local TurnOrderApp::Role TurnOrderApp::t_role = TurnOrderApp::Role::kNone;

TEST_F(CallbackStops, AStopFromThePauseCallbackRunsBeforeTheNextStartNotedAfterIt) {
  LogCapture quiet(std::getenv("ORV_TEST_VERBOSE") == nullptr);
  TurnOrderApp& app = TurnOrderApp::Get();
  app.Reset(1);
  struct SeamOff {
    ~SeamOff() { orvsdk::OrvAbsLayer::SetSeam(nullptr); }
  } seam_off;
  orvsdk::OrvAbsLayer::SetSeam(&TurnOrderApp::OnTurn);
  const OrvDialogCallbacks callbacks{&TurnOrderApp::OnEvent, nullptr, &TurnOrderApp::OnNeedAudio,
                                     &TurnOrderApp::OnAudioState, nullptr, nullptr, nullptr};
  ASSERT_EQ(standin_.Init("cbstop-turn-order", "dev-cbstop", callbacks, 3), 0);
  int last_conn = -1;
  ASSERT_EQ(orv_dialog_start(1, nullptr, nullptr), 0);
  ASSERT_TRUE(app.WaitFor([&] { return app.frames >= kFramesBeforeStop; })) << Names(app.events);
  ASSERT_TRUE(WaitVoiceOnNewConnection(&last_conn)) << "no voice reached the cloud; " << Names(app.events);
  {
    std::lock_guard<std::mutex> lock(app.mutex);
    app.stop_on_pause = app.start_on_finish = true;
  }
  ASSERT_EQ(orv_dialog_cancel(false, nullptr), 0) << Names(app.events);
  ASSERT_TRUE(app.WaitFor([&] { return app.pause_stop_done && app.next_start_done; }))
      << "the pause callback's stop or the finishing callback's start did not return; " << Names(app.events);
  {
    std::lock_guard<std::mutex> lock(app.mutex);
    ASSERT_TRUE(app.stop_noted_first) << "the pause callback made no stop before the dialog's end";
    ASSERT_EQ(app.next_start_rc, 0);
    // The stopped dialog had ended by the time its second stop ran.
    ASSERT_TRUE(app.pause_stop_rc == 0 || app.pause_stop_rc == kNoDialog) << app.pause_stop_rc;
    EXPECT_EQ(app.finishes, 1) << Names(app.events);
  }
  // The next dialog was not stopped by it: it hears its speech and ends
  // with the main thread's stop.
  ASSERT_TRUE(app.WaitFor([&] { return app.frames >= kFramesBeforeStop; }))
      << "the next dialog asked for no audio: the pause callback's stop stopped it; " << Names(app.events);
  ASSERT_TRUE(WaitVoiceOnNewConnection(&last_conn)) << "no voice reached the cloud; " << Names(app.events);
  {
    std::lock_guard<std::mutex> lock(app.mutex);
    EXPECT_EQ(app.finishes, 1) << "the next dialog ended before its stop; " << Names(app.events);
  }
  EXPECT_EQ(orv_dialog_cancel(false, nullptr), 0) << Names(app.events);
  ASSERT_TRUE(app.WaitFor([&] { return app.finishes >= 2 && app.traces >= 2; })) << Names(app.events);
  ASSERT_EQ(orv_release(nullptr), 0);
  std::vector<Delivered> events;
  {
    std::lock_guard<std::mutex> lock(app.mutex);
    events = app.events;
  }
  orv::test::ExpectEachDialogEndedOnce(events, 2);
}

}  // namespace
}  // namespace orv::test
