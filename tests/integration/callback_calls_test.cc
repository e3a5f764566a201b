// The table of callbacks by calls, through the C-level API with the
// product's waits, against the answering stand-in (full cloud mode, the
// assistant, vad mode 0): the application makes one synchronous call from
// inside one of its callbacks, and every call answers within its bound, the
// dialog ends as that call documents, and the SDK stays usable.
//
// Callbacks (where the call is made):
// - NeedAudio: the need-audio callback, once the dialog has had 40 frames and
//   its first partial result (after a stop, as the audio source ran out, the
//   callback answers 0; after the other calls it answers its frame). It runs
//   on the audio source's callback thread, which the recorder waits for.
// - Event: the event callback of the first partial result, on
//   "dialog_event_callback".
// - Open: the audio-state callback that opens the microphone (state 0),
//   inside the start, before any audio.
// - Pause: the audio-state callback that pauses it (state 1), inside the
//   main thread's stop.
// Calls: the stop (orv_dialog_cancel(false, NULL)), the cancel
// (orv_dialog_cancel(true, NULL)), the release (orv_release(NULL)) and the
// start (orv_dialog_start(0, NULL, NULL)); and from the event callback the
// asynchronous release (orv_release with a completion), the one a release
// from there is to be made with: it answers 0 at once, its completion gets
// 0, the microphone closes and the SDK initialises again.
//
// Each row checks the call's time (within 1 s: a stop that waits for the
// dialog's end gets it from the answering service at once), its answer, the
// audio states the application saw (with no callback of any kind after a
// release has returned), and the dialog's end: one finishing event, the
// dialog's result, for a dialog that is stopped; none for one that is
// cancelled or released, or whose stop found nothing to stop (240014, as
// the README says of a stop before the voice start). Each row ends with a
// dialog that starts and finishes at once, and the release leaves no thread
// of the SDK behind.
//
// And a table of rounds (OpenRounds): the audio-open callback cancels or
// releases, in vad modes 0, 1 and 2, a few hundred times over; in every
// round the start answers 240013 and its dialog sends nothing. In vad modes
// 1 and 2 nothing of the start waits once the audio has opened, so it meets
// the callback's call at once; in every other round the callback's call
// holds, once it is marked as made from an audio callback, until the start
// has answered (the SDK's call-in hook), which makes the meeting certain.
//
// And a table (HeldOpen) of a cancel or a release made on another thread
// while the audio-open callback takes its time without calling the SDK, in
// vad modes 0, 1 and 2: the call answers within a second, and so does the
// start (240013), while that callback still runs; the audio callbacks share
// one mutex and the held open waits for the call to return; the cancel's
// pause follows the callback, and so do the release's pause and close (on
// its thread, once each, one audio callback at a time), and nothing else
// after the release.
//
// Not here: a stop followed by a start in the same event callback, and a
// stop in the event callback while the main thread's stop waits: their own
// rows are in tests/api/callback_stops_test.cc.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "api/orv_api.h"
#include "api/orv_dialog_ops.h"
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

// A call made from inside a callback answers within this.
constexpr auto kPrompt = 1000ms;
constexpr int kFramesBeforeCall = 40;

constexpr int32_t kStateOpen = 0;
constexpr int32_t kStatePause = 1;
constexpr int32_t kStateClose = 2;

const auto* const g_standin = RegisterWrapperStandin();

enum class Callback { kNeedAudio, kEvent, kOpen, kPause };
enum class Call { kStop, kCancel, kRelease, kStart, kAsyncRelease };

struct Row {
  Callback callback;
  Call call;
};

const char* CallbackName(Callback callback) {
  switch (callback) {
    case Callback::kNeedAudio: return "NeedAudio";
    case Callback::kEvent: return "Event";
    case Callback::kOpen: return "Open";
    case Callback::kPause: return "Pause";
  }
  return "";
}

const char* CallName(Call call) {
  switch (call) {
    case Call::kStop: return "Stop";
    case Call::kCancel: return "Cancel";
    case Call::kRelease: return "Release";
    case Call::kStart: return "Start";
    case Call::kAsyncRelease: return "AsyncRelease";
  }
  return "";
}

std::string RowName(const Row& row) { return std::string(CallbackName(row.callback)) + CallName(row.call); }

void PrintTo(const Row& row, std::ostream* out) { *out << RowName(row); }

void OnReleased(void*, int32_t code, const char*);

int32_t MakeCall(Call call) {
  static const OrvAsyncCallback kReleased{&OnReleased, nullptr};
  switch (call) {
    case Call::kStop: return orv_dialog_cancel(false, nullptr);
    case Call::kCancel: return orv_dialog_cancel(true, nullptr);
    case Call::kRelease: return orv_release(nullptr);
    case Call::kStart: return orv_dialog_start(0, nullptr, nullptr);
    case Call::kAsyncRelease: return orv_release(&kReleased);
  }
  return -1;
}

// The application: its events and audio states, the microphone, and the one
// call of the row, made from inside the row's callback.
struct App : EventRecord {
  static App& Get() {
    static App* app = new App;  // the SDK's threads may call it until the process ends
    return *app;
  }

  static void OnEvent(void*, int32_t event, int64_t, const char*, const char*, bool finish, int32_t code) {
    App& app = Get();
    app.NoteCallback();
    app.Add(event, code, finish);
    if (event == kEventAsrPartial && app.Due(Callback::kEvent)) app.CallHere();
  }

  static int32_t OnNeedAudio(void*, char* buffer, int32_t length) {
    App& app = Get();
    const AudioEntry entry(app);
    app.NoteCallback();
    if (Mic().reads.load() >= kFramesBeforeCall && app.Has(kEventAsrPartial) && app.Due(Callback::kNeedAudio)) {
      const Call call = app.CallHere();
      if (call == Call::kStop) return 0;  // the source ran out
      // The frame is still answered, also after a release: into the
      // buffer the SDK handed this call.
    }
    return Mic().Read(buffer, length);
  }

  static void OnAudioState(void*, int32_t state) {
    App& app = Get();
    const AudioEntry entry(app);
    app.NoteCallback();
    {
      std::lock_guard<std::mutex> lock(app.mutex);
      app.states.push_back(state);
      app.state_threads.push_back(std::this_thread::get_id());
    }
    if (state == kStateOpen && app.hold_open.exchange(false)) {
      // Takes its time, calling nothing of the SDK, until the row lets it
      // go (at most kAtOnce).
      app.open_entered.store(true);
      WaitUntil([&] { return app.open_let_go.load(); }, kAtOnce);
    } else if (state == kStateOpen && app.Due(Callback::kOpen)) {
      t_in_open = true;
      app.CallHere();
      t_in_open = false;
    } else if (state == kStatePause && app.Due(Callback::kPause)) {
      app.CallHere();
    }
  }

  // The SDK's call-in hook: a call made from inside the audio-open callback
  // of a round that holds it waits there until the start has answered.
  static void HoldOpenCall() {
    App& app = Get();
    if (t_in_open && app.hold_open_call.load()) WaitUntil([&] { return app.start_answered.load(); }, kAtOnce);
  }
  static thread_local bool t_in_open;
  // An audio callback's entry: counted, and under the application's one
  // mutex while `one_mutex` (HeldOpen).
  class AudioEntry {
   public:
    explicit AudioEntry(App& app) : app_(app) {
      if (app_.one_mutex.load()) lock_ = std::unique_lock<std::mutex>(app_.app_mutex);
      const int inside = app_.audio_inside.fetch_add(1) + 1;
      int most = app_.audio_most.load();
      while (inside > most && !app_.audio_most.compare_exchange_weak(most, inside)) {
      }
    }
    ~AudioEntry() { app_.audio_inside.fetch_sub(1); }

   private:
    App& app_;
    std::unique_lock<std::mutex> lock_;
  };
  std::atomic<bool> one_mutex{false};
  std::mutex app_mutex;
  std::atomic<int> audio_inside{0};
  std::atomic<int> audio_most{0};
  std::vector<std::thread::id> state_threads;  // under mutex, beside states
  std::atomic<bool> hold_open_call{false};
  std::atomic<bool> start_answered{false};
  // The next audio-open callback holds (HeldOpen).
  std::atomic<bool> hold_open{false};
  std::atomic<bool> open_entered{false};
  std::atomic<bool> open_let_go{false};

  // Arms the row's call: the next matching callback makes it, once.
  void Arm(const Row& row) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      call_done = false;
      answer = -1;
      took_ms = -1;
      completed = -1;
      released_at_ms = -1;
      after_release = 0;
    }
    armed.Arm(row);
  }
  bool Due(Callback callback) { return armed.Due(callback); }
  Call CallHere() {
    const Call call = armed.Get().call;
    int32_t code = -1;
    const long long took = Timed([&] { code = MakeCall(call); });
    std::lock_guard<std::mutex> lock(mutex);
    answer = code;
    took_ms = took;
    if (call == Call::kRelease && code == 0) released_at_ms = MsSince(epoch);
    call_done = true;
    return call;
  }
  // A callback that comes after a release from a callback has returned.
  void NoteCallback() {
    std::lock_guard<std::mutex> lock(mutex);
    if (released_at_ms >= 0) ++after_release;
  }

  bool CallDone() {
    std::lock_guard<std::mutex> lock(mutex);
    return call_done;
  }
  // The asynchronous release's completion: the release has returned.
  void Completed(int32_t code) {
    std::lock_guard<std::mutex> lock(mutex);
    completed = code;
    if (code == 0) released_at_ms = MsSince(epoch);
  }
  int32_t Completion() {
    std::lock_guard<std::mutex> lock(mutex);
    return completed;
  }
  std::vector<int32_t> States() {
    std::lock_guard<std::mutex> lock(mutex);
    return states;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex);
    events.clear();
    states.clear();
    state_threads.clear();
  }
  void ClearStates() {
    std::lock_guard<std::mutex> lock(mutex);
    states.clear();
    state_threads.clear();
  }
  void DropFirst(size_t count) {
    std::lock_guard<std::mutex> lock(mutex);
    events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(std::min(count, events.size())));
  }
  int Count(int32_t event) {
    int n = 0;
    for (const Event& e : Events()) n += e.event == event ? 1 : 0;
    return n;
  }
  // True when `event` came after the first `first`.
  bool HasAfter(int32_t first, int32_t event) {
    bool seen = false;
    for (const Event& e : Events()) {
      if (seen && e.event == event) return true;
      if (e.event == first) seen = true;
    }
    return false;
  }
  std::string Names() {
    std::string out = "events:";
    for (const Event& e : Events()) out += " " + std::to_string(e.event) + (e.finish ? "!" : "");
    out += " states:";
    for (int32_t s : States()) out += " " + std::to_string(s);
    return out;
  }

  std::vector<int32_t> states;
  ArmedRow<Row> armed;
  bool call_done = false;
  int32_t answer = -1;
  long long took_ms = -1;
  int32_t completed = -1;  // the asynchronous release's code, -1 before it
  const Clock::time_point epoch = Clock::now();
  long long released_at_ms = -1;
  int after_release = 0;
};

thread_local bool App::t_in_open = false;

void OnReleased(void*, int32_t code, const char*) { App::Get().Completed(code); }

// What both tables check of a dialog's end.
template <typename RowT>
class CallbackTable : public ApiTable<App, RowT> {
 protected:
  // The application's stop of a running dialog ends it with one finishing
  // event, its result.
  void StopEndsIt() {
    int32_t stopped = -1;
    EXPECT_LT(Timed([&] { stopped = orv_dialog_cancel(false, nullptr); }), kAtOnce.count());
    EXPECT_EQ(stopped, 0);
    EndsWithItsResult();
  }

  // (An EVENT_DIALOG_EX of the dialog before may come first.)
  void EndsWithItsResult() {
    EXPECT_TRUE(WaitUntil([&] { return App::Get().HasAfter(kEventDialogResult, kEventDialogEx); }, kAtOnce))
        << App::Get().Names();
    EXPECT_EQ(App::Get().Finishes(), 1) << App::Get().Names();
    EXPECT_TRUE(App::Get().Has(kEventDialogResult)) << App::Get().Names();
  }

  // No finishing event of the dialog comes, now or later: none by now, and
  // none before the next dialog's first result (NextDialog), which the same
  // threads deliver after anything left of this dialog.
  void EndsWithoutEvent() {
    EXPECT_EQ(App::Get().Finishes(), 0) << App::Get().Names();
    quiet_end_due_ = true;
  }

  void ExpectStates(const std::vector<int32_t>& expected) {
    EXPECT_TRUE(WaitUntil([&] { return App::Get().States().size() >= expected.size(); }, kAtOnce))
        << App::Get().Names();
    EXPECT_EQ(App::Get().States(), expected) << App::Get().Names();
  }

  // The running dialog has had its audio and its first partial result.
  void Running() {
    ASSERT_TRUE(WaitUntil([&] { return Mic().reads.load() >= kFramesBeforeCall; }, kAtOnce));
    ASSERT_TRUE(WaitUntil([&] { return App::Get().Has(kEventAsrPartial); }, kAtOnce)) << App::Get().Names();
  }

  // A dialog that starts and finishes at once.
  void NextDialog() {
    SCOPED_TRACE("next dialog");
    const bool quiet_end_due = quiet_end_due_;
    quiet_end_due_ = false;
    const size_t before = quiet_end_due ? App::Get().Events().size() : 0;
    if (quiet_end_due) {
      // What the dialog before left stays recorded until its first result.
      App::Get().ClearStates();
      Mic().reads.store(0);
      int32_t started = -1;
      EXPECT_LT(Timed([&] { started = orv_dialog_start(0, nullptr, nullptr); }), kAtOnce.count());
      ASSERT_EQ(started, 0);
      // The dialog before ended without an event: none came before this
      // dialog's first result either. Then only this dialog's events count.
      constexpr size_t kNone = static_cast<size_t>(-1);
      auto first_result = [&]() -> size_t {
        const std::vector<App::Event> events = App::Get().Events();
        for (size_t i = before; i < events.size(); ++i) {
          if (events[i].event == kEventAsrPartial) return i;
        }
        return kNone;
      };
      size_t result = kNone;
      ASSERT_TRUE(WaitUntil([&] { return (result = first_result()) != kNone; }, kAtOnce)) << App::Get().Names();
      const std::vector<App::Event> events = App::Get().Events();
      for (size_t i = 0; i < result; ++i) {
        EXPECT_FALSE(events[i].finish) << "the dialog ended without an event had one later; " << App::Get().Names();
      }
      App::Get().DropFirst(before);
    } else {
      this->StartAtOnce();
      if (this->HasFatalFailure()) return;
    }
    Running();
    StopEndsIt();
    ExpectStates({kStateOpen, kStatePause});
  }

 private:
  bool quiet_end_due_ = false;  // EndsWithoutEvent: checked again at NextDialog
};

class CallbackCallsTable : public CallbackTable<Row> {
 protected:
  void SetUp() override { Prepare(UniquePath(""), "dev-callback-calls"); }

  void RunRow(const Row& row) {
    App& app = App::Get();
    Mic().reads.store(0);
    app.Arm(row);
    // The main thread's own calls: the start, and for the pause the stop.
    std::future<int32_t> start = std::async(std::launch::async, [] { return orv_dialog_start(0, nullptr, nullptr); });
    std::future<int32_t> main_stop;
    int32_t started = -1;
    if (row.callback == Callback::kPause) {
      started = start.get();
      ASSERT_EQ(started, 0);
      Running();
      main_stop = std::async(std::launch::async, [] { return orv_dialog_cancel(false, nullptr); });
    }
    ASSERT_TRUE(WaitUntil([&] { return app.CallDone(); }, kAtOnce)) << "the call did not return; " << app.Names();
    int32_t answer;
    long long took;
    {
      std::lock_guard<std::mutex> lock(app.mutex);
      answer = app.answer;
      took = app.took_ms;
    }
    std::printf("row %s: answer %d in %lld ms\n", RowName(row).c_str(), answer, took);
    EXPECT_LT(took, kPrompt.count()) << "the call from the callback took " << took << " ms";
    if (start.valid()) {
      ASSERT_EQ(start.wait_for(kAtOnce), std::future_status::ready) << "the start did not return";
      started = start.get();
    }
    int32_t stopped = 0;
    if (main_stop.valid()) {
      ASSERT_EQ(main_stop.wait_for(kAtOnce), std::future_status::ready) << "the main stop did not return";
      stopped = main_stop.get();
    }
    Expect(row, answer, started, stopped);
  }

  void Expect(const Row& row, int32_t answer, int32_t started, int32_t stopped) {
    App& app = App::Get();
    switch (row.callback) {
      case Callback::kNeedAudio:
      case Callback::kEvent:
        EXPECT_EQ(started, 0);
        switch (row.call) {
          case Call::kStop:
            EXPECT_EQ(answer, 0);
            EndsWithItsResult();
            ExpectStates({kStateOpen, kStatePause});
            break;
          case Call::kCancel:
            EXPECT_EQ(answer, 0);
            EndsWithoutEvent();
            ExpectStates({kStateOpen, kStatePause});
            break;
          case Call::kRelease:
            if (row.callback == Callback::kEvent) {
              // The release would end the thread the callback runs on: refused.
              EXPECT_EQ(answer, kOrvErrCallRefused);
              StopEndsIt();
              ExpectStates({kStateOpen, kStatePause});
              break;
            }
            EXPECT_EQ(answer, 0);
            ExpectReleased();
            break;
          case Call::kStart:
            EXPECT_EQ(answer, kOrvErrNoDialog) << "one dialog at a time";
            StopEndsIt();
            ExpectStates({kStateOpen, kStatePause});
            break;
          case Call::kAsyncRelease:
            EXPECT_EQ(answer, 0);
            EXPECT_TRUE(WaitUntil([&] { return app.Completion() != -1; }, kAtOnce)) << "no completion";
            EXPECT_EQ(app.Completion(), 0);
            ExpectReleased();
            break;
        }
        break;
      case Callback::kOpen:
        switch (row.call) {
          case Call::kStop:
            // Before the voice start: nothing to stop, the dialog ends as after
            // a cancel.
            EXPECT_EQ(started, 0);
            EXPECT_EQ(answer, kOrvErrStopRefused);
            EndsWithoutEvent();
            ExpectStates({kStateOpen, kStatePause});
            break;
          case Call::kCancel:
            EXPECT_EQ(started, kOrvErrIllegalState) << "the start the cancel ends";
            EXPECT_EQ(answer, 0);
            EndsWithoutEvent();
            ExpectStates({kStateOpen, kStatePause});
            break;
          case Call::kRelease:
            EXPECT_EQ(started, kOrvErrIllegalState) << "the start the release ends";
            EXPECT_EQ(answer, 0);
            ExpectReleased();
            break;
          case Call::kStart:
            EXPECT_EQ(started, 0);
            EXPECT_EQ(answer, kOrvErrNoDialog) << "one dialog at a time";
            Running();
            StopEndsIt();
            ExpectStates({kStateOpen, kStatePause});
            break;
          case Call::kAsyncRelease:
            ADD_FAILURE() << "the asynchronous release has a row from the event callback only";
            break;
        }
        break;
      // The pause no longer holds up the main thread's stop, which goes on
      // while the callback's call begins: the dialog's end and that call
      // meet as from any two threads.
      case Callback::kPause:
        switch (row.call) {
          case Call::kStop:
            EXPECT_EQ(stopped, 0);
            // 240007 when the dialog had ended before the second stop began.
            EXPECT_TRUE(answer == 0 || answer == kOrvErrNoDialog) << answer;
            EndsWithItsResult();
            ExpectStates({kStateOpen, kStatePause});
            break;
          case Call::kCancel:
          case Call::kRelease:
            EXPECT_EQ(answer, 0);
            if (stopped == kOrvErrIllegalState) {
              // The call ended the stop's wait: the dialog ends with no event.
              EndsWithoutEvent();
            } else {
              EXPECT_EQ(stopped, 0) << "the dialog ended first";
              // A release may leave out the EVENT_DIALOG_EX that would follow.
              if (row.call == Call::kCancel) EndsWithItsResult();
              EXPECT_EQ(app.Finishes(), 1) << app.Names();
              EXPECT_TRUE(app.Has(kEventDialogResult)) << app.Names();
            }
            if (row.call == Call::kRelease) {
              ExpectReleased(stopped == 0 ? 1 : 0);
            } else {
              ExpectStates({kStateOpen, kStatePause});
            }
            break;
          case Call::kStart: {
            // The start runs once the stop has ended the first dialog, whose
            // finishing event the event thread delivers before anything of
            // the next one (its EVENT_DIALOG_EX may come later).
            EXPECT_EQ(stopped, 0);
            EXPECT_EQ(answer, 0);
            ASSERT_TRUE(WaitUntil([&] { return app.HasAfter(kEventDialogResult, kEventAsrPartial); }, kAtOnce))
                << "the next dialog runs; " << app.Names();
            int32_t next_stopped = -1;
            EXPECT_LT(Timed([&] { next_stopped = orv_dialog_cancel(false, nullptr); }), kAtOnce.count());
            EXPECT_EQ(next_stopped, 0);
            EXPECT_TRUE(WaitUntil([&] { return app.Finishes() == 2 && app.Count(kEventDialogEx) == 2; }, kAtOnce))
                << app.Names();
            std::vector<int32_t> finishing;
            for (const App::Event& e : app.Events()) {
              if (e.finish) finishing.push_back(e.event);
            }
            EXPECT_EQ(finishing, (std::vector<int32_t>{kEventDialogResult, kEventDialogResult})) << app.Names();
            ExpectStates({kStateOpen, kStatePause, kStateOpen, kStatePause});
            break;
          }
          case Call::kAsyncRelease:
            ADD_FAILURE() << "the asynchronous release has a row from the event callback only";
            break;
        }
        break;
    }
  }

  // The release closed the microphone before it returned, and nothing of the
  // SDK called the application after it, up to the end of its last thread
  // (the callback thread that made the release ends once it has returned).
  void ExpectReleased(int finishes = 0) {
    App& app = App::Get();
    EXPECT_EQ(app.Finishes(), finishes) << app.Names();
    const std::vector<int32_t> states = app.States();
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.back(), kStateClose) << app.Names();
    EXPECT_TRUE(NoThreadLeft());
    std::lock_guard<std::mutex> lock(app.mutex);
    EXPECT_EQ(app.after_release, 0) << "callbacks after the release returned";
    app.released_at_ms = -1;
  }

};

TEST_P(CallbackCallsTable, EveryCallAnswersInItsBound) {
  InitAboveBaseline();
  if (HasFatalFailure()) return;
  RunRow(GetParam());
  if (HasFatalFailure()) return;
  if ((GetParam().call == Call::kRelease && GetParam().callback != Callback::kEvent) ||
      GetParam().call == Call::kAsyncRelease) {
    int32_t init = -1;
    EXPECT_LT(Timed([&] { init = Init(); }), kAtOnce.count());
    ASSERT_EQ(init, 0);
  }
  NextDialog();
  ReleaseToBaseline();
}

std::vector<Row> AllRows() {
  std::vector<Row> rows;
  for (Callback callback : {Callback::kNeedAudio, Callback::kEvent, Callback::kOpen, Callback::kPause}) {
    for (Call call : {Call::kStop, Call::kCancel, Call::kRelease, Call::kStart}) rows.push_back(Row{callback, call});
  }
  rows.push_back(Row{Callback::kEvent, Call::kAsyncRelease});
  return rows;
}

INSTANTIATE_TEST_SUITE_P(Rows, CallbackCallsTable, ::testing::ValuesIn(AllRows()),
                         [](const ::testing::TestParamInfo<Row>& info) { return RowName(info.param); });

// The rounds of a cancel or a release from the audio-open callback.
struct RoundsRow {
  int32_t vad;
  Call call;
};

std::string RoundsName(const RoundsRow& row) { return "Vad" + std::to_string(row.vad) + CallName(row.call); }
void PrintTo(const RoundsRow& row, std::ostream* out) { *out << RoundsName(row); }

int Rounds(Call call) {
  const char* text = std::getenv("ORV_OPEN_ROUNDS");
  const int count = text != nullptr ? std::atoi(text) : 0;
  if (count > 0) return count;
  return call == Call::kCancel ? 300 : 100;  // a release round initialises again
}

class OpenRounds : public CallbackTable<RoundsRow> {
 protected:
  void SetUp() override {
    Prepare(UniquePath(""), "dev-open-rounds");
    orvsdk::SetAudioCallInHook(&App::HoldOpenCall);
  }
  void TearDown() override {
    orvsdk::SetAudioCallInHook(nullptr);
    ApiTable::TearDown();
  }
};

TEST_P(OpenRounds, TheStartAnswersTheCallbacksCall) {
  const RoundsRow row = GetParam();
  App& app = App::Get();
  InitAboveBaseline();
  if (HasFatalFailure()) return;
  const int rounds = Rounds(row.call);
  int wrong_starts = 0;
  int wrong_calls = 0;
  int after_release = 0;
  std::string first_wrong;
  for (int round = 0; round < rounds; ++round) {
    app.Arm(Row{Callback::kOpen, row.call});
    app.hold_open_call.store(round % 2 == 1);
    app.start_answered.store(false);
    const int32_t started = orv_dialog_start(row.vad, nullptr, nullptr);
    app.start_answered.store(true);
    ASSERT_TRUE(WaitUntil([&] { return app.CallDone(); }, kAtOnce)) << "round " << round << ": the call did not return";
    int32_t answer;
    {
      std::lock_guard<std::mutex> lock(app.mutex);
      answer = app.answer;
      after_release += app.after_release;
    }
    if (started != kOrvErrIllegalState || answer != 0) {
      if (first_wrong.empty()) {
        first_wrong = "round " + std::to_string(round) + ": start " + std::to_string(started) + ", call " +
                      std::to_string(answer);
      }
      wrong_starts += started != kOrvErrIllegalState ? 1 : 0;
      wrong_calls += answer != 0 ? 1 : 0;
    }
    if (row.call == Call::kRelease) {
      ASSERT_EQ(Init(), 0) << "round " << round;
    }
  }
  std::printf("row %s: %d rounds, %d starts and %d calls answered otherwise\n", RoundsName(row).c_str(), rounds,
              wrong_starts, wrong_calls);
  EXPECT_EQ(wrong_starts, 0) << "of " << rounds << " starts did not answer 240013; " << first_wrong;
  EXPECT_EQ(wrong_calls, 0) << "of " << rounds << " calls did not answer 0; " << first_wrong;
  EXPECT_EQ(after_release, 0) << "callbacks came after a release had returned";
  // Every open has its pause: the one a call-off brings follows the open
  // callback, so the last round's may come after its call has returned.
  EXPECT_TRUE(WaitUntil(
      [&] {
        const std::vector<int32_t> states = app.States();
        return std::count(states.begin(), states.end(), kStateOpen) ==
               std::count(states.begin(), states.end(), kStatePause);
      },
      kAtOnce))
      << app.Names();
  // No cancelled dialog sent anything, and the SDK goes on.
  EXPECT_EQ(app.Finishes(), 0) << app.Names();
  NextDialog();
  ReleaseToBaseline();
}

INSTANTIATE_TEST_SUITE_P(Rows, OpenRounds,
                         ::testing::Values(RoundsRow{0, Call::kCancel}, RoundsRow{1, Call::kCancel},
                                           RoundsRow{2, Call::kCancel}, RoundsRow{0, Call::kRelease},
                                           RoundsRow{1, Call::kRelease}, RoundsRow{2, Call::kRelease}),
                         [](const ::testing::TestParamInfo<RoundsRow>& info) { return RoundsName(info.param); });

// A cancel or a release from another thread while the audio-open callback
// takes its time without calling the SDK.
class HeldOpen : public CallbackTable<RoundsRow> {
 protected:
  void SetUp() override { Prepare(UniquePath(""), "dev-held-open"); }
  void TearDown() override {
    App::Get().open_let_go.store(true);
    App::Get().one_mutex.store(false);
    ApiTable::TearDown();
  }
};

TEST_P(HeldOpen, TheCallAnswersWithoutWaitingForTheCallback) {
  const RoundsRow row = GetParam();
  App& app = App::Get();
  InitAboveBaseline();
  if (HasFatalFailure()) return;
  app.open_entered.store(false);
  app.open_let_go.store(false);
  app.audio_most.store(0);
  app.one_mutex.store(true);
  app.hold_open.store(true);
  std::future<int32_t> start =
      std::async(std::launch::async, [&] { return orv_dialog_start(row.vad, nullptr, nullptr); });
  ASSERT_TRUE(WaitUntil([&] { return app.open_entered.load(); }, kAtOnce)) << "no open; " << app.Names();
  int32_t answer = -1;
  const long long took = Timed([&] { answer = MakeCall(row.call); });
  std::printf("row %s: answer %d in %lld ms\n", RoundsName(row).c_str(), answer, took);
  EXPECT_EQ(answer, 0);
  EXPECT_LT(took, kPrompt.count()) << "the call waited for the open callback";
  // The start does not wait for its open either: it answers that it was
  // cancelled while the callback still runs.
  ASSERT_EQ(start.wait_for(kPrompt), std::future_status::ready) << "the start waits for the open callback";
  EXPECT_EQ(start.get(), kOrvErrIllegalState);
  if (row.call == Call::kRelease) {
    // The release calls nothing beside the open callback, which holds the
    // application's mutex and waits for it to return: the pause and the
    // close follow that callback on its thread, and nothing else comes
    // after the release, also once that thread has ended.
    EXPECT_EQ(app.States(), (std::vector<int32_t>{kStateOpen})) << app.Names();
    {
      std::lock_guard<std::mutex> lock(app.mutex);
      app.released_at_ms = MsSince(app.epoch);
      app.after_release = 0;
    }
    app.open_let_go.store(true);
    EXPECT_TRUE(NoThreadLeft());
    int after_release = 0;
    std::vector<std::thread::id> threads;
    {
      std::lock_guard<std::mutex> lock(app.mutex);
      after_release = app.after_release;
      threads = app.state_threads;
      app.released_at_ms = -1;
    }
    EXPECT_EQ(app.States(), (std::vector<int32_t>{kStateOpen, kStatePause, kStateClose})) << app.Names();
    EXPECT_EQ(after_release, 2) << "callbacks other than the pause and the close came after the release; "
                                << app.Names();
    for (std::thread::id thread : threads) EXPECT_EQ(thread, threads.front());
  } else {
    // The pause follows the open callback.
    EXPECT_EQ(app.States(), (std::vector<int32_t>{kStateOpen})) << app.Names();
    app.open_let_go.store(true);
    ExpectStates({kStateOpen, kStatePause});
  }
  for (const char* text : {"did not end within", "did not exit in", "left to end"}) {
    EXPECT_FALSE(capture_.Contains(text)) << "a bounded join gave up: " << text;
  }
  EXPECT_EQ(app.Finishes(), 0) << app.Names();
  EXPECT_EQ(app.audio_most.load(), 1) << "two audio callbacks ran at once";
  app.one_mutex.store(false);
  if (row.call == Call::kRelease) {
    ASSERT_EQ(Init(), 0);
  }
  NextDialog();
  ReleaseToBaseline();
}

INSTANTIATE_TEST_SUITE_P(Rows, HeldOpen,
                         ::testing::Values(RoundsRow{0, Call::kCancel}, RoundsRow{1, Call::kCancel},
                                           RoundsRow{2, Call::kCancel}, RoundsRow{0, Call::kRelease},
                                           RoundsRow{1, Call::kRelease}, RoundsRow{2, Call::kRelease}),
                         [](const ::testing::TestParamInfo<RoundsRow>& info) { return RoundsName(info.param); });

}  // namespace
}  // namespace orv::test
