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
// A second table (CallbackChain, vad mode 0 and 1) chains the dialogs from
// the finishing event's callback with stops and cancels from the other
// callbacks mixed in (described below it).
// The tables run as one ctest entry per row (tests/api/CMakeLists.txt); the
// entry of the program itself runs the rest: a text dialog's EVENT_DIALOG_EX
// after a voice dialog's.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "api/orv_abs_layer.h"
#include "api/orv_api.h"
#include "core/orv_codes.h"
#include "engine/asr_local_events.h"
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

// The chain (CallbackChain): each dialog starts from inside the previous
// dialog's finishing event's callback and ends in one of the ways below,
// most of them a call from inside a callback; a dialog that ends without a
// finishing event has its successor started by the main thread. The calls
// that move a dialog on are noted by the SDK in one order (the API layer's
// turn hook tells it): each dialog whose start answered 0 gets exactly one
// finishing event, or none when a cancel of its own ended it, or a stop or a
// cancel from the previous dialog's pause callback that the SDK noted after
// its start (that call then was made for it). The stop from the pause
// callback meets the next dialog's start in every round: noted while the
// dialog it was made for still stops, it holds its turn until that start,
// made in the dialog's finishing callback, waits for its own. And the local
// voice end of a dialog that its pause callback cancels meets the next
// dialog's request in every round: held (the speech engine's voice-end
// hook) until the next start has answered, it must not end that request.
enum class Ender {
  kMainStop,      // the main thread's stop
  kPartialStop,   // a stop from the first partial result's callback
  kAudioStop,     // a stop from the need-audio callback
  kAudioCancel,   // a cancel from the need-audio callback
  kPartialCancel, // a cancel from the first partial result's callback
  kPauseCancel,   // the main thread's stop, and a cancel from the pause callback it brings
  kPauseStop,     // the main thread's stop, and a second stop from the pause callback, met by the next start
};
constexpr int kEnders = 7;

int ChainDialogs() {
  const char* text = std::getenv("ORV_CHAIN_DIALOGS");
  const int count = text != nullptr ? std::atoi(text) : 0;
  return count > 0 ? count : 60;
}

bool IsOwnCancel(Ender ender) { return ender == Ender::kAudioCancel || ender == Ender::kPartialCancel; }
bool StopsFromMain(Ender ender) {
  return ender == Ender::kMainStop || ender == Ender::kPauseCancel || ender == Ender::kPauseStop;
}

// Where the call the turn hook reports comes from, and the turn it is made
// for (none: a call of the SDK's own).
enum class Site { kNone, kOther, kPause, kFinish };
thread_local Site t_site = Site::kNone;
thread_local size_t t_turn = 0;

struct ChainApp {
  struct Turn {
    Ender ender = Ender::kMainStop;
    int32_t start_rc = -1;
    uint64_t start_noted = 0;  // the SDK's order of the start (from the turn hook)
    int finishes = 0;
    std::string names;
    bool partial = false;
    int frames = 0;
    bool call_made = false;  // the ender's call from a callback
    bool call_done = false;
    int32_t call_rc = -1;
    uint64_t call_noted = 0;
    int32_t main_stop_rc = -1;
    bool main_stop_done = false;
  };

  static ChainApp& Get() {
    static ChainApp* app = new ChainApp;
    return *app;
  }

  static Ender EnderOf(size_t i) { return static_cast<Ender>((i * 5 + i / 7) % kEnders); }

  static void OnEvent(void*, int32_t event, int64_t, const char*, const char*, bool finish, int32_t) {
    ChainApp& app = Get();
    bool call = false;
    bool start = false;
    size_t index = 0;
    {
      std::lock_guard<std::mutex> lock(app.mutex);
      index = app.current;
      if (app.current < app.turns.size() && event != kEventDialogEx) {
        Turn& turn = app.turns[app.current];
        turn.names += std::to_string(event) + (finish ? "! " : " ");
        if (finish) ++turn.finishes;
        if (event == kEventAsrPartial) turn.partial = true;
        call = event == kEventAsrPartial && !turn.call_made &&
               (turn.ender == Ender::kPartialStop || turn.ender == Ender::kPartialCancel);
        if (call) turn.call_made = true;
        start = finish && app.turns.size() < app.dialogs;
      }
    }
    app.changed.notify_all();
    if (call) app.CallHere(Site::kOther, index);
    if (start) app.Start(Site::kFinish);
  }

  static int32_t OnNeedAudio(void*, char* buffer, int32_t length) {
    ChainApp& app = Get();
    bool call = false;
    size_t index = 0;
    {
      std::lock_guard<std::mutex> lock(app.mutex);
      index = app.current;
      if (app.current < app.turns.size()) {
        Turn& turn = app.turns[app.current];
        ++turn.frames;
        call = turn.partial && turn.frames >= kFramesBeforeStop && !turn.call_made &&
               (turn.ender == Ender::kAudioStop || turn.ender == Ender::kAudioCancel);
        if (call) turn.call_made = true;
      }
    }
    app.changed.notify_all();
    if (call) app.CallHere(Site::kOther, index);
    return app.speech.Serve(buffer, length);
  }

  // A pause belongs to the dialog whose audio opened last (a dialog's pause
  // may come once the next dialog has started, before that one's open).
  static void OnAudioState(void*, int32_t state) {
    ChainApp& app = Get();
    bool call = false;
    size_t index = 0;
    {
      std::lock_guard<std::mutex> lock(app.mutex);
      if (state == 0) app.audio_turn = app.current;
      index = app.audio_turn;
      if (state == 1 && index < app.turns.size()) {
        Turn& turn = app.turns[index];
        call = !turn.call_made && (turn.ender == Ender::kPauseCancel || turn.ender == Ender::kPauseStop);
        if (call) turn.call_made = true;
      }
    }
    if (call) app.CallHere(Site::kPause, index);
  }

  // The API layer's seam: numbers the application's calls in the SDK's
  // order, and holds the pause callback's stop, once noted, until the start
  // made in the finishing callback waits for its turn (or has been queued),
  // at most kStepLimit.
  static void OnTurn(int32_t what, orvsdk::OrvAbsLayer::SeamPoint step) {
    using Step = orvsdk::OrvAbsLayer::SeamPoint;
    ChainApp& app = Get();
    if (t_site == Site::kNone || (step != Step::kWaitsForTurn && step != Step::kNoted && step != Step::kQueued)) {
      return;
    }
    std::unique_lock<std::mutex> lock(app.mutex);
    Turn& turn = app.turns[t_turn];
    if (step == Step::kNoted) {
      const uint64_t noted = ++app.noted;
      if (what == orvsdk::OrvAbsLayer::MSG_API_START_DIALOG) {
        turn.start_noted = noted;
      } else if (t_site != Site::kOther) {
        turn.call_noted = noted;
      }
    }
    if (t_site == Site::kFinish && step != Step::kNoted) app.next_start_turned = true;
    app.changed.notify_all();
    // Held only while the dialog it was made for has not ended (nor the next
    // one started): its end and that start are still to come.
    if (t_site == Site::kPause && step == Step::kNoted && turn.ender == Ender::kPauseStop && turn.finishes == 0 &&
        app.turns.size() == t_turn + 1) {
      app.next_start_turned = false;
      app.changed.wait_for(lock, kStepLimit, [&] { return app.next_start_turned; });
    }
  }

  // The speech engine's voice-end hook: the voice end of a dialog whose
  // pause callback cancels it (the voice end pauses the recorder, which
  // brings that callback) waits, before it would end the cloud request,
  // until the next dialog's start has answered, at most kStepLimit: the
  // late voice end meets the next dialog's request.
  static void OnVoiceEnd() {
    ChainApp& app = Get();
    std::unique_lock<std::mutex> lock(app.mutex);
    const size_t i = app.audio_turn;
    if (i >= app.turns.size() || i + 1 >= app.dialogs || app.turns[i].ender != Ender::kPauseCancel) return;
    app.changed.wait_for(lock, kStepLimit, [&] { return app.turns.size() > i + 1 && app.turns[i + 1].start_rc != -1; });
  }

  // The ender's call of turn `index`, from inside a callback.
  void CallHere(Site site, size_t index) {
    Ender ender;
    {
      std::lock_guard<std::mutex> lock(mutex);
      ender = turns[index].ender;
    }
    t_site = site;
    t_turn = index;
    const int32_t rc = orv_dialog_cancel(IsOwnCancel(ender) || ender == Ender::kPauseCancel, nullptr);
    t_site = Site::kNone;
    {
      std::lock_guard<std::mutex> lock(mutex);
      turns[index].call_rc = rc;
      turns[index].call_done = true;
    }
    changed.notify_all();
  }

  // Starts the next turn, from the finishing event's callback or the main
  // thread; its events are counted from here on.
  void Start(Site site) {
    size_t index;
    {
      std::lock_guard<std::mutex> lock(mutex);
      index = turns.size();
      Turn turn;
      turn.ender = EnderOf(index);
      turns.push_back(turn);
      current = index;
    }
    t_site = site;
    t_turn = index;
    const int32_t rc = orv_dialog_start(vad_mode, nullptr, nullptr);
    t_site = Site::kNone;
    {
      std::lock_guard<std::mutex> lock(mutex);
      turns[index].start_rc = rc;
    }
    changed.notify_all();
  }

  template <typename Pred>
  bool WaitFor(Pred pred, Clock::duration limit = kStepLimit) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, limit, pred);
  }

  // True when the previous dialog's pause callback made its call for turn
  // i: the SDK noted it after turn i's start.
  static bool Met(const std::vector<Turn>& turns, size_t i) {
    return i > 0 && turns[i - 1].call_noted > turns[i].start_noted;
  }

  // Turn i has ended: with a finishing event (its successor starts in the
  // event's callback), or without one, by a cancel or a failed stop (also
  // the previous dialog's pause callback's call that met its start).
  bool Ended(size_t i) {
    const Turn& t = turns[i];
    if (t.finishes > 0) return true;
    // (a cancel that answered 0 ended it, a stop answered so when it found
    // nothing to stop).
    const Turn* met = Met(turns, i) ? &turns[i - 1] : nullptr;
    if (met != nullptr && met->call_done && (met->call_rc != 0 || met->ender == Ender::kPauseCancel)) return true;
    if (IsOwnCancel(t.ender)) return t.call_done;
    if (!StopsFromMain(t.ender)) return t.call_done && t.call_rc != 0;
    return t.main_stop_done && t.main_stop_rc != 0 && (t.ender != Ender::kPauseCancel || t.call_done);
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Turn> turns;
  size_t current = 0;     // the turn the events belong to
  size_t audio_turn = 0;  // the turn whose audio opened last
  size_t dialogs = 0;
  int32_t vad_mode = 0;
  uint64_t noted = 0;
  bool next_start_turned = false;
  SpeechApp speech;
};

class CallbackChain : public ::testing::TestWithParam<int32_t> {
 protected:
  void SetUp() override {
    orvsdk::OrvAbsLayer::SetSeam(&ChainApp::OnTurn);
    SetVoiceEndHook(&ChainApp::OnVoiceEnd);
  }
  void TearDown() override {
    orv_release(nullptr);
    orvsdk::OrvAbsLayer::SetSeam(nullptr);
    SetVoiceEndHook(nullptr);
  }
  StandinDialogs standin_;
};

TEST_P(CallbackChain, EveryStartedDialogEndsOnce) {
  const int32_t vad = GetParam();
  LogCapture quiet(std::getenv("ORV_TEST_VERBOSE") == nullptr);
  ChainApp& app = ChainApp::Get();
  const size_t dialogs = static_cast<size_t>(ChainDialogs());
  {
    std::lock_guard<std::mutex> lock(app.mutex);
    app.turns.clear();
    app.current = 0;
    app.audio_turn = 0;
    app.noted = 0;
    app.dialogs = dialogs;
    app.vad_mode = vad;
  }
  const OrvDialogCallbacks callbacks{&ChainApp::OnEvent, nullptr, &ChainApp::OnNeedAudio, &ChainApp::OnAudioState,
                                     nullptr,            nullptr, nullptr};
  ASSERT_EQ(standin_.Init("chain-vad" + std::to_string(vad), "dev-chain", callbacks, 3), 0);
  app.Start(Site::kOther);
  for (size_t i = 0; i < dialogs; ++i) {
    ASSERT_TRUE(app.WaitFor([&] { return app.turns.size() > i && app.turns[i].start_rc != -1; }))
        << "dialog " << i << " did not start";
    ChainApp::Turn turn;
    {
      std::lock_guard<std::mutex> lock(app.mutex);
      turn = app.turns[i];
    }
    const bool last = i + 1 == dialogs;
    if (turn.start_rc != 0) {
      if (!last) app.Start(Site::kOther);
      continue;
    }
    if (StopsFromMain(turn.ender) &&
        app.WaitFor([&] { return app.turns[i].partial && app.turns[i].frames >= kFramesBeforeStop; })) {
      const int32_t rc = orv_dialog_cancel(false, nullptr);
      std::lock_guard<std::mutex> lock(app.mutex);
      app.turns[i].main_stop_rc = rc;
      app.turns[i].main_stop_done = true;
    }
    ASSERT_TRUE(app.WaitFor([&] { return app.Ended(i); })) << "dialog " << i << " got no end: " << app.turns[i].names;
    if (turn.ender == Ender::kPauseStop) {
      // The second stop, made from the pause callback while this dialog
      // stopped, is this dialog's: it answers 0, or 240007 once the dialog
      // has ended, and the next dialog's start was noted after it.
      app.WaitFor([&] { return app.turns[i].call_done; });
      std::lock_guard<std::mutex> lock(app.mutex);
      const ChainApp::Turn& t = app.turns[i];
      const bool before_next = i + 1 >= app.turns.size() || app.turns[i + 1].start_noted == 0 ||
                               t.call_noted < app.turns[i + 1].start_noted;
      if (t.call_done && before_next) {
        ASSERT_TRUE(t.call_rc == 0 || t.call_rc == orv::kOrvErrNoDialog)
            << "dialog " << i << ": the pause callback's stop answered " << t.call_rc;
      }
    }
    if (last) break;
    bool finished;
    {
      std::lock_guard<std::mutex> lock(app.mutex);
      finished = app.turns[i].finishes > 0;
    }
    if (!finished) app.Start(Site::kOther);
  }
  // The last dialog's calls have answered before the release.
  app.WaitFor([&] {
    const ChainApp::Turn& t = app.turns[dialogs - 1];
    return app.Ended(dialogs - 1) && t.call_made == t.call_done;
  });
  ASSERT_EQ(orv_release(nullptr), 0);
  std::vector<ChainApp::Turn> turns;
  {
    std::lock_guard<std::mutex> lock(app.mutex);
    turns = app.turns;
  }
  int started = 0;
  int met = 0;
  for (size_t i = 0; i < turns.size(); ++i) {
    const ChainApp::Turn& t = turns[i];
    const ChainApp::Turn* before = i > 0 ? &turns[i - 1] : nullptr;
    if (t.start_rc != 0) continue;
    ++started;
    // A call from the previous dialog's pause callback that the SDK noted
    // after this start was made for this dialog: it may end it.
    if (ChainApp::Met(turns, i)) {
      ++met;
      EXPECT_LE(t.finishes, 1) << "dialog " << i << ": " << t.names;
      continue;
    }
    int expected = 1;
    if (IsOwnCancel(t.ender) && t.call_rc == 0) expected = 0;
    if ((t.ender == Ender::kPartialStop || t.ender == Ender::kAudioStop) && t.call_rc != 0) expected = 0;
    if (t.ender == Ender::kPauseCancel && t.main_stop_rc == orv::kOrvErrIllegalState) expected = 0;
    if (StopsFromMain(t.ender) && t.ender != Ender::kPauseCancel && t.main_stop_rc != 0) expected = 0;
    EXPECT_EQ(t.finishes, expected) << "dialog " << i << " (ender " << static_cast<int>(t.ender) << ", call "
                                    << t.call_rc << ", main stop " << t.main_stop_rc << "): " << t.names
                                    << (before != nullptr ? "; the dialog before: ender " +
                                                                std::to_string(static_cast<int>(before->ender)) +
                                                                ", call " + std::to_string(before->call_rc) +
                                                                " noted " + std::to_string(before->call_noted) +
                                                                ", main stop " + std::to_string(before->main_stop_rc) +
                                                                ", finishes " + std::to_string(before->finishes) +
                                                                "; start noted " + std::to_string(t.start_noted)
                                                          : std::string());
  }
  std::printf("%d dialogs of %zu started; %d met by a call from the dialog before's pause callback\n", started,
              turns.size(), met);
}

INSTANTIATE_TEST_SUITE_P(Rows, CallbackChain, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int32_t>& info) {
                           return "Vad" + std::to_string(info.param);
                         });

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
