// Back-to-back voice dialogs through the C-level API, the way an assistant
// opens the next turn: the real engines against the stand-in of the cloud in
// full cloud mode, the application serving a speech-like signal one 20 ms
// frame per request and stopping each dialog after 0.5 s of it.
//
// One table: vad mode (0, 1, 2) x when the next dialog starts (as soon as
// the finishing event has reached the application, as soon as the stop has
// returned, or from inside the finishing event's callback while the stop was
// made from the main thread), and a last column where the application stops
// each dialog from inside the callback of its first partial result (a
// synchronous stop on the thread that delivers the dialog's end) and starts
// the next on the finishing event. Each row runs its dialogs in a row (100,
// 10 in the last column; ORV_DIALOGS_PER_ROW sets fewer for the slow
// builds): every dialog is asked for its audio, its stop answers 0 within
// 3 s (kStopLimit), it gets exactly one finishing event, its own dialog
// result, and its own EVENT_DIALOG_EX uuid.
// The table runs as one ctest entry per row (tests/api/CMakeLists.txt); the
// entry of the program itself runs the rest: a text dialog's EVENT_DIALOG_EX
// after a voice dialog's.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "api/orv_api.h"
#include "standin_dialogs.h"
#include "support/log_capture.h"

namespace orv::test {
namespace {

constexpr int kEventTextDialogResult = 16;
// 0.5 s of speech before the application's stop.
constexpr int kFramesBeforeStop = 25;
// A stop returns with its dialog's end, which comes as soon as the local
// engine has encoded the last voice and the service has answered: idle in
// tens of milliseconds, on a saturated machine (every test at once beside a
// dozen busy loops) in up to a second and a half and more, the time its
// threads wait for the processor. A stop that sits out one of the SDK's own
// waits instead (the recognition time-out, 5 s; the stop wait, 8 s) takes
// 5 s at least: the bound lies well between.
constexpr auto kStopLimit = std::chrono::milliseconds(3000);

// When the next dialog starts; in the last column the application stops each
// dialog from inside an event callback (see StopInCallback).
enum class Next { kOnFinish, kOnStopReturn, kInCallback, kStopInCallback };

int DialogsPerRow() {
  const char* text = std::getenv("ORV_DIALOGS_PER_ROW");
  const int count = text != nullptr ? std::atoi(text) : 0;
  return count > 0 ? count : 100;
}

// A stop from inside a callback either returns at once or blocks the
// callback's thread for the whole stop wait: a few dialogs show which.
constexpr int kStopInCallbackDialogs = 10;

// The stop from inside an event callback: in vad modes 0 and 1 the callback
// of the dialog's first partial result stops it, and the next dialog starts
// on the finishing event. In vad mode 2 no result reaches the application
// before a stop (the dialog waits for a wake word), so there the previous
// dialog's finishing event's callback starts the next dialog, waits for its
// voice and stops it (the first dialog is stopped from the main thread).
bool StopsAfterCallbackStart(int32_t vad) { return vad == 2; }

// The application: its callbacks, and what they have seen.
struct App : SpeechApp {
  static App& Get() {
    static App* app = new App;
    return *app;
  }

  static void OnEvent(void*, int32_t event, int64_t, const char*, const char* asr, bool finish, int32_t) {
    App& app = Get();
    bool start = false;
    bool start_and_stop = false;
    bool stop = false;
    {
      std::lock_guard<std::mutex> lock(app.mutex);
      app.Note(event, asr, finish);
      start = finish && app.starts_in_callback > 0;
      if (start) {
        --app.starts_in_callback;
        app.frames = 0;
      }
      start_and_stop = finish && app.stops_after_callback_start > 0;
      if (start_and_stop) {
        --app.stops_after_callback_start;
        app.frames = 0;
      }
      stop = event == kEventAsrPartial && app.stop_on_partial;
      if (stop) app.stop_on_partial = false;
    }
    app.changed.notify_all();
    if (start_and_stop) {
      // The next turn, opened from the finishing event's own callback; its
      // audio is asked for on another thread meanwhile.
      app.StartInCallback();
      app.WaitFor([&] { return app.frames >= kFramesBeforeStop; });
    }
    // The application ends the turn from inside the event's own callback.
    if (stop || start_and_stop) app.StopInCallback();
    if (!start) return;
    // The next turn, opened from the finishing event's own callback.
    app.StartInCallback();
  }

  void StartInCallback() {
    const int32_t rc = orv_dialog_start(vad_mode, nullptr, nullptr);
    {
      std::lock_guard<std::mutex> lock(mutex);
      callback_starts.push_back(rc);
    }
    changed.notify_all();
  }

  void StopInCallback() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      ++callback_stop_calls;
    }
    changed.notify_all();
    const auto stop_at = Clock::now();
    const int32_t rc = orv_dialog_cancel(false, nullptr);
    const auto took = Clock::now() - stop_at;
    {
      std::lock_guard<std::mutex> lock(mutex);
      callback_stops.push_back(CallbackStop{rc, took});
    }
    changed.notify_all();
  }

  static int32_t OnNeedAudio(void*, char* buffer, int32_t length) { return Get().Serve(buffer, length); }
  static void OnAudioState(void*, int32_t) {}

  void Reset(int32_t vad) {
    std::lock_guard<std::mutex> lock(mutex);
    ClearSeen(vad);
    callback_starts.clear();
    callback_stops.clear();
    callback_stop_calls = 0;
    stop_on_partial = false;
    stops_after_callback_start = 0;
    starts_in_callback = 0;
  }

  int starts_in_callback = 0;  // starts the finishing events' callbacks still make
  std::vector<int32_t> callback_starts;
  bool stop_on_partial = false;  // the next partial result's callback stops the dialog
  int stops_after_callback_start = 0;  // finishing events' callbacks that still start and stop the next dialog
  struct CallbackStop {
    int32_t rc;
    Clock::duration took;
  };
  size_t callback_stop_calls = 0;  // stops called from inside callbacks
  std::vector<CallbackStop> callback_stops;  // and those that returned
};

using Row = std::tuple<int32_t, Next>;

std::string RowName(int32_t vad, Next next) {
  static const char* const kNext[] = {"OnFinish", "OnStopReturn", "InCallback", "StopInCallback"};
  return "Vad" + std::to_string(vad) + kNext[static_cast<int>(next)];
}

class BackToBack : public ::testing::TestWithParam<Row> {
 protected:
  void TearDown() override { orv_release(nullptr); }

  int32_t Init(const std::string& tag = "b2b") {
    const OrvDialogCallbacks callbacks{&App::OnEvent, nullptr, &App::OnNeedAudio, &App::OnAudioState,
                                       nullptr,       nullptr, nullptr};
    return standin_.Init(tag, "dev-b2b", callbacks, 3);
  }
  bool WaitVoiceOnNewConnection(int* last) { return standin_.WaitVoiceOnNewConnection(last); }

  StandinDialogs standin_;
};

TEST_P(BackToBack, EveryDialogGetsItsOwnEnd) {
  const int32_t vad = std::get<0>(GetParam());
  const Next next = std::get<1>(GetParam());
  const int dialogs =
      next == Next::kStopInCallback ? std::min(DialogsPerRow(), kStopInCallbackDialogs) : DialogsPerRow();
  LogCapture quiet(std::getenv("ORV_TEST_VERBOSE") == nullptr);
  App& app = App::Get();
  app.Reset(vad);
  ASSERT_EQ(Init("b2b-" + RowName(vad, next)), 0);
  int last_conn = -1;
  const bool stop_in_callback = next == Next::kStopInCallback;
  const bool stop_after_callback_start = stop_in_callback && StopsAfterCallbackStart(vad);
  {
    std::lock_guard<std::mutex> lock(app.mutex);
    if (next == Next::kInCallback) app.starts_in_callback = dialogs - 1;
    if (stop_after_callback_start) app.stops_after_callback_start = dialogs - 1;
  }
  for (int i = 0; i < dialogs; ++i) {
    SCOPED_TRACE("dialog " + std::to_string(i));
    if (i == 0 || (next != Next::kInCallback && !stop_after_callback_start)) {
      {
        std::lock_guard<std::mutex> lock(app.mutex);
        app.frames = 0;
        app.stop_on_partial = stop_in_callback && !stop_after_callback_start;
      }
      ASSERT_EQ(orv_dialog_start(vad, nullptr, nullptr), 0);
    } else {
      ASSERT_TRUE(app.WaitFor([&] { return app.callback_starts.size() >= static_cast<size_t>(i); }))
          << "the callback's start did not return";
      std::lock_guard<std::mutex> lock(app.mutex);
      ASSERT_EQ(app.callback_starts.back(), 0);
    }
    if (stop_in_callback && (i > 0 || !stop_after_callback_start)) {
      // The stop comes from inside the callback, whenever that runs.
      const size_t stops = stop_after_callback_start ? static_cast<size_t>(i) : static_cast<size_t>(i) + 1;
      ASSERT_TRUE(app.WaitFor([&] { return app.callback_stop_calls >= stops; }))
          << "no stop made in the callback; " << Names(app.events);
      ASSERT_TRUE(app.WaitFor([&] { return app.callback_stops.size() >= stops; }, kStopLimit))
          << "the stop made in the callback still waits; " << Names(app.events);
      ASSERT_TRUE(WaitVoiceOnNewConnection(&last_conn)) << "no voice reached the cloud; " << Names(app.events);
      App::CallbackStop stop;
      {
        std::lock_guard<std::mutex> lock(app.mutex);
        stop = app.callback_stops.back();
      }
      ASSERT_EQ(stop.rc, 0) << Names(app.events);
      ASSERT_LT(Ms(stop.took), kStopLimit.count()) << "ms, the stop made in the callback";
      ASSERT_TRUE(app.WaitFor([&] { return app.finishes >= i + 1; })) << Names(app.events);
      continue;
    }
    ASSERT_TRUE(app.WaitFor([&] { return app.frames >= kFramesBeforeStop; }))
        << "no audio asked for; " << Names(app.events);
    ASSERT_TRUE(WaitVoiceOnNewConnection(&last_conn)) << "no voice reached the cloud; " << Names(app.events);
    const auto stop_at = Clock::now();
    const int32_t stopped = orv_dialog_cancel(false, nullptr);
    const auto took = Clock::now() - stop_at;
    ASSERT_EQ(stopped, 0) << Names(app.events);
    ASSERT_LT(Ms(took), kStopLimit.count()) << "ms, the stop";
    if (next == Next::kOnFinish || i == dialogs - 1) {
      ASSERT_TRUE(app.WaitFor([&] { return app.finishes >= i + 1; })) << Names(app.events);
    }
  }
  ASSERT_TRUE(app.WaitFor([&] { return app.finishes >= dialogs; })) << Names(app.events);
  // Each dialog's trace follows its finishing event.
  EXPECT_TRUE(app.WaitFor([&] { return app.traces >= dialogs; })) << Names(app.events);
  ASSERT_EQ(orv_release(nullptr), 0);
  std::vector<Delivered> events;
  {
    std::lock_guard<std::mutex> lock(app.mutex);
    events = app.events;
  }
  ExpectEachDialogEndedOnce(events, dialogs);
}

// A voice dialog, then a text dialog that goes on with its uuid: the voice
// dialog's EVENT_DIALOG_EX carries its uuid, the text dialog's none.
TEST_F(BackToBack, ATextDialogsTraceCarriesNoUuidAfterAVoiceDialog) {
  LogCapture quiet(std::getenv("ORV_TEST_VERBOSE") == nullptr);
  App& app = App::Get();
  app.Reset(1);
  ASSERT_EQ(Init(), 0);
  ASSERT_EQ(orv_dialog_start(1, nullptr, nullptr), 0);
  ASSERT_TRUE(app.WaitFor([&] { return app.frames >= kFramesBeforeStop; })) << Names(app.events);
  ASSERT_EQ(orv_dialog_cancel(false, nullptr), 0);
  ASSERT_TRUE(app.WaitFor([&] { return app.traces >= 1; })) << Names(app.events);
  ASSERT_EQ(orv_text_dialog_start("how are you", nullptr, false, nullptr, nullptr), 0);
  ASSERT_TRUE(app.WaitFor([&] { return app.finishes >= 2 && app.traces >= 2; })) << Names(app.events);
  std::vector<std::string> traces;
  std::vector<int32_t> finishing;
  {
    std::lock_guard<std::mutex> lock(app.mutex);
    for (const auto& e : app.events) {
      if (e.event == kEventDialogEx) traces.push_back(e.asr);
      if (e.finish) finishing.push_back(e.event);
    }
  }
  EXPECT_EQ(finishing, (std::vector<int32_t>{kEventDialogResult, kEventTextDialogResult})) << Names(app.events);
  ASSERT_EQ(traces.size(), 2u) << Names(app.events);
  EXPECT_FALSE(traces[0].empty());
  EXPECT_EQ(traces[1], "");
}

std::string RowParamName(const ::testing::TestParamInfo<Row>& info) {
  return RowName(std::get<0>(info.param), std::get<1>(info.param));
}

INSTANTIATE_TEST_SUITE_P(Rows, BackToBack,
                         ::testing::Combine(::testing::Values(0, 1, 2),
                                            ::testing::Values(Next::kOnFinish, Next::kOnStopReturn,
                                                              Next::kInCallback, Next::kStopInCallback)),
                         RowParamName);

}  // namespace
}  // namespace orv::test
