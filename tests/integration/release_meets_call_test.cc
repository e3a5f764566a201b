// A release from another thread meets a synchronous call made from inside
// one of the application's callbacks, through the C-level API against the
// answering stand-in (full cloud mode, the assistant).
//
// Two tables over the callback (need audio, audio state 0 inside the start,
// audio state 1 inside the main thread's stop, the voice start event, the
// first partial result) x the call made there (stop, cancel, start,
// release, text start, parameter set) x vad mode 0, 1, 2 (no event comes
// before a stop in vad mode 2, so its event rows are left out):
// - ReleaseFirst: the release has been queued when the callback makes its
//   call. The release waits for the callback's thread, so the call must not
//   wait behind it: it answers 240016 at once, and does nothing.
// - CallFirst: the release has called off what runs when the callback's call
//   is queued, and is queued behind it: the call runs first, on a dialog the
//   release has begun to end, and answers as documented (a start or a stop
//   that has not begun when the release takes its turn is called off by it).
//   A stop takes that turn only once it has returned: its wait for the
//   dialog's end, which the release's call-off drops, ends at once.
// In audio state 0 the release's call-off cancels the start the callback
// runs in, which then no longer waits for that callback: the release is
// queued, or calls off what runs, while the callback still runs.
// The audio states a release delivers as it runs (the pause, the close; on
// another thread of the SDK while the need-audio callback is inside its call)
// each make the row's call too: each answers 240016 at once (240011 once the
// release, which does not wait for a callback thread that calls the SDK, has
// ended).
// Seams of the API layer hold the two threads at those points, so every row
// meets its race. Each row expects the release within a second, the
// callback's call within a second with its answer, no bounded join that gave
// up, the audio states paired (each open paused or closed before the next,
// the close last), at most one finishing event, no callback after the
// release returned but the pause and the close it left to the audio
// callback's thread it met (they follow that callback), and a next
// initialisation and dialog that work.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/orv_abs_layer.h"
#include "api/orv_api.h"
#include "api_table.h"
#include "cloud/wrapper_support.h"
#include "core/orv_codes.h"
#include "microphone.h"
#include "support/wait.h"

namespace orv::test {
namespace {

using namespace std::chrono_literals;
using orvsdk::OrvAbsLayer;

constexpr auto kPrompt = 1000ms;
constexpr int kFramesBeforeCall = 20;
constexpr int32_t kEventVadStart = 0;
constexpr int32_t kStateOpen = 0;
constexpr int32_t kStatePause = 1;
constexpr int32_t kStateClose = 2;

const auto* const g_standin = RegisterWrapperStandin();

enum class Order { kReleaseFirst, kCallFirst };
enum class Callback { kNeedAudio, kOpen, kPause, kVoiceStart, kPartial };
enum class Call { kStop, kCancel, kStart, kRelease, kTextStart, kSetParam };

struct Row {
  Order order;
  Callback callback;
  Call call;
  int32_t vad;
};

const char* OrderName(Order order) { return order == Order::kReleaseFirst ? "ReleaseFirst" : "CallFirst"; }

const char* CallbackName(Callback callback) {
  switch (callback) {
    case Callback::kNeedAudio: return "NeedAudio";
    case Callback::kOpen: return "Open";
    case Callback::kPause: return "Pause";
    case Callback::kVoiceStart: return "VoiceStart";
    case Callback::kPartial: return "Partial";
  }
  return "";
}

const char* CallName(Call call) {
  switch (call) {
    case Call::kStop: return "Stop";
    case Call::kCancel: return "Cancel";
    case Call::kStart: return "Start";
    case Call::kRelease: return "Release";
    case Call::kTextStart: return "TextStart";
    case Call::kSetParam: return "SetParam";
  }
  return "";
}

std::string RowName(const Row& row) {
  return std::string(OrderName(row.order)) + CallbackName(row.callback) + CallName(row.call) + "Vad" +
         std::to_string(row.vad);
}

void PrintTo(const Row& row, std::ostream* out) { *out << RowName(row); }

int32_t MakeCall(Call call, int32_t vad) {
  switch (call) {
    case Call::kStop: return orv_dialog_cancel(false, nullptr);
    case Call::kCancel: return orv_dialog_cancel(true, nullptr);
    case Call::kStart: return orv_dialog_start(vad, nullptr, nullptr);
    case Call::kRelease: return orv_release(nullptr);
    case Call::kTextStart: return orv_text_dialog_start("what time is it", nullptr, true, nullptr, nullptr);
    case Call::kSetParam: return orv_set_param("token", kToken.c_str(), nullptr);
  }
  return -1;
}

// Where the two threads of a row are, as the API layer's seam reports them:
// the thread that releases and the callback's thread, each held where the
// row's order needs it.
class Race {
 public:
  static Race& Get() {
    static Race* race = new Race;  // the SDK's threads report until the process ends
    return *race;
  }

  // `until_returned`: call first, the release goes on only once the call
  // has returned, not once it is queued.
  void Arm(Order order, bool until_returned) {
    std::lock_guard<std::mutex> lock(mutex_);
    order_ = order;
    until_returned_ = until_returned;
    releaser_ = std::thread::id();
    caller_ = std::thread::id();
    release_called_off_ = release_queued_ = call_queued_ = call_returned_ = release_runs_ = false;
    live_ = true;
  }
  void SetReleaser() { Set([&] { releaser_ = std::this_thread::get_id(); }); }
  // The test's release has returned. A call from an audio state that
  // release delivered may still be on its way (the release does not wait
  // for a callback thread that calls the SDK): it is waited for here, so
  // that it meets neither the next initialisation nor the next row.
  bool Released() {
    std::unique_lock<std::mutex> lock(mutex_);
    release_runs_ = live_ = false;
    return changed_.wait_for(lock, kAtOnce, [&] { return calls_in_release_ == 0; });
  }
  // From an audio state: true (and the call counted until EndCallInRelease)
  // from the moment a release began on the API layer's thread until the
  // test's has returned.
  bool BeginCallInRelease() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (release_runs_) ++calls_in_release_;
    return release_runs_;
  }
  void EndCallInRelease() { Set([&] { --calls_in_release_; }); }
  void SetCaller() { Set([&] { caller_ = std::this_thread::get_id(); }); }

  // The callback's thread, before its call: the release is queued (release
  // first) or has called off what runs (call first).
  bool AwaitReleaseAhead() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kAtOnce, [&] {
      return order_ == Order::kReleaseFirst ? release_queued_ : release_called_off_;
    });
  }
  // The callback's call has returned (one refused before it was queued
  // never reaches the queue).
  void CallDone() { Set([&] { call_queued_ = call_returned_ = true; }); }

  static void Seam(int32_t what, OrvAbsLayer::SeamPoint point) { Get().At(what, point); }

 private:
  template <typename F>
  void Set(F set) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      set();
    }
    changed_.notify_all();
  }

  void At(int32_t what, OrvAbsLayer::SeamPoint point) {
    const std::thread::id self = std::this_thread::get_id();
    std::unique_lock<std::mutex> lock(mutex_);
    if (point == OrvAbsLayer::SeamPoint::kBegins) {
      if (what == OrvAbsLayer::MSG_API_RELEASE && live_) release_runs_ = true;
    } else if (self == releaser_ && what == OrvAbsLayer::MSG_API_RELEASE) {
      if (point == OrvAbsLayer::SeamPoint::kCalledOff) {
        release_called_off_ = true;
        changed_.notify_all();
        // Call first: the callback's call goes into the queue ahead of
        // this release, after its call-off.
        if (order_ == Order::kCallFirst) {
          changed_.wait_for(lock, kAtOnce, [&] { return until_returned_ ? call_returned_ : call_queued_; });
        }
      } else if (point == OrvAbsLayer::SeamPoint::kQueued) {
        release_queued_ = true;
        changed_.notify_all();
      }
    } else if (self == caller_ && point == OrvAbsLayer::SeamPoint::kQueued) {
      call_queued_ = true;
      changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  Order order_ = Order::kReleaseFirst;
  std::thread::id releaser_;
  std::thread::id caller_;
  bool release_called_off_ = false;
  bool release_queued_ = false;
  bool call_queued_ = false;
  bool until_returned_ = false;
  bool call_returned_ = false;
  bool release_runs_ = false;
  int calls_in_release_ = 0;  // calls from audio states a release delivered, still running
  bool live_ = false;  // from Arm until the row's release has returned
};

// The application: its events and audio states, the microphone, and the
// row's call, made from inside the row's callback once the release is
// where the row needs it.
struct App : EventRecord {
  static App& Get() {
    static App* app = new App;
    return *app;
  }

  static void OnEvent(void*, int32_t event, int64_t, const char*, const char*, bool finish, int32_t code) {
    App& app = Get();
    app.NoteCallback();
    app.Add(event, code, finish);
    if ((event == kEventVadStart && app.Due(Callback::kVoiceStart)) ||
        (event == kEventAsrPartial && app.Due(Callback::kPartial))) {
      app.CallHere();
    }
  }

  static int32_t OnNeedAudio(void*, char* buffer, int32_t length) {
    App& app = Get();
    app.NoteCallback();
    if (Mic().reads.load() >= kFramesBeforeCall && app.Due(Callback::kNeedAudio)) app.CallHere();
    return Mic().Read(buffer, length);
  }

  static void OnAudioState(void*, int32_t state) {
    App& app = Get();
    app.NoteCallback(state != kStateOpen);
    {
      std::lock_guard<std::mutex> lock(app.mutex);
      app.states.push_back(state);
    }
    if ((state == kStateOpen && app.Due(Callback::kOpen)) || (state == kStatePause && app.Due(Callback::kPause))) {
      app.CallHere();
    } else if (state != kStateOpen && Race::Get().BeginCallInRelease()) {
      app.CallInRelease();
      Race::Get().EndCallInRelease();
    }
  }

  void Arm(const Row& row) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      entered = call_done = false;
      answer = -1;
      took_ms = -1;
      in_release.clear();
      released = false;
      after_release = 0;
      states_after_release = 0;
    }
    armed.Arm(row);
  }
  bool Due(Callback callback) { return armed.Due(callback); }
  // The row's call: once the releasing thread is on its way (the test
  // starts it as the callback is entered) and the release is where the
  // row's order needs it.
  void CallHere() {
    const Row row = armed.Get();
    {
      std::lock_guard<std::mutex> lock(mutex);
      entered = true;
    }
    Race::Get().SetCaller();
    changed.notify_all();
    const bool ahead = Race::Get().AwaitReleaseAhead();
    int32_t code = -1;
    const long long took = Timed([&] { code = MakeCall(row.call, row.vad); });
    Race::Get().CallDone();
    {
      std::lock_guard<std::mutex> lock(mutex);
      release_ahead = ahead;
      answer = code;
      took_ms = took;
      call_done = true;
    }
    changed.notify_all();
  }
  // The row's call from an audio state the release delivers.
  void CallInRelease() {
    const Row row = armed.Get();
    int32_t code = -1;
    const long long took = Timed([&] { code = MakeCall(row.call, row.vad); });
    std::lock_guard<std::mutex> lock(mutex);
    in_release.push_back(InRelease{code, took});
  }
  // A callback that comes once a release has returned, before the next
  // initialisation; a pause or a close (`state`) may: the release leaves
  // them to an audio callback's thread it meets, which delivers them once
  // that callback has returned.
  void NoteCallback(bool state = false) {
    std::lock_guard<std::mutex> lock(mutex);
    if (released) ++(state ? states_after_release : after_release);
  }
  void NoteReleased() {
    std::lock_guard<std::mutex> lock(mutex);
    released = true;
  }
  void NoteInit() {
    std::lock_guard<std::mutex> lock(mutex);
    released = false;
  }
  bool Wait(bool App::*flag) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, kAtOnce, [&] { return this->*flag; });
  }
  std::vector<int32_t> States() {
    std::lock_guard<std::mutex> lock(mutex);
    return states;
  }
  void Clear() {
    EventRecord::Clear();
    std::lock_guard<std::mutex> lock(mutex);
    states.clear();
  }
  std::string Seen() {
    std::string out = "events: " + Names() + " states:";
    for (int32_t s : States()) out += " " + std::to_string(s);
    return out;
  }

  std::condition_variable changed;
  std::vector<int32_t> states;
  ArmedRow<Row> armed;
  bool entered = false;
  bool call_done = false;
  bool release_ahead = false;
  int32_t answer = -1;
  long long took_ms = -1;
  struct InRelease {
    int32_t answer;
    long long took_ms;
  };
  std::vector<InRelease> in_release;
  bool released = false;
  int after_release = 0;
  int states_after_release = 0;
};

// The answers a call made in the callback may give when the release came
// first (it never runs) or when it runs first, on a dialog the release has
// begun to end.
// What `call` answers once the SDK is released: a text dialog's start says
// that there is no dialog engine.
int32_t NotInitialised(Call call) { return call == Call::kTextStart ? kOrvErrNoEngine : kOrvErrNotInitialized; }

std::set<int32_t> Answers(const Row& row) {
  const bool event = row.callback == Callback::kVoiceStart || row.callback == Callback::kPartial;
  // The release does not wait for the audio callback's thread while that
  // calls the SDK: it may have ended before the call is queued, which then
  // finds the SDK released.
  if (row.order == Order::kReleaseFirst) {
    return event ? std::set<int32_t>{kOrvErrCallRefused} : std::set<int32_t>{kOrvErrCallRefused, NotInitialised(row.call)};
  }
  switch (row.call) {
    // The dialog's end never comes (the release's cancel drops it): the
    // stop's wait ends at once (240013); with nothing heard yet, or the
    // dialog stopping already (the pause of the main thread's stop), there
    // is nothing to stop (240014, 240007); from the event callback it
    // answers once the stop has begun (0). One that has not begun when the
    // release takes its turn is called off (240013).
    case Call::kStop: return {0, kOrvErrIllegalState, kOrvErrStopRefused, kOrvErrNoDialog};
    case Call::kCancel: return {0};
    // One dialog at a time (240007) while the dialog the callback belongs
    // to is still there; but the release has called it off already (from
    // audio state 0 the start the callback runs in, from audio state 1 the
    // main thread's stop, elsewhere the dialog itself), and once that has
    // ended the start runs (0) before the release. One that has not begun
    // when the release takes its turn is called off (240013).
    case Call::kStart: return {0, kOrvErrNoDialog, kOrvErrIllegalState};
    // From the event callback a synchronous release is refused: it would
    // end its own thread.
    case Call::kRelease: return {event ? kOrvErrCallRefused : 0};
    case Call::kTextStart:
    case Call::kSetParam:
      return {0};
  }
  return {};
}

class ReleaseMeetsCall : public ApiTable<App, Row> {
 protected:
  void SetUp() override {
    Prepare(UniquePath(""), "dev-release-meets-call");
    OrvAbsLayer::SetSeam(&Race::Seam);
  }
  void TearDown() override {
    OrvAbsLayer::SetSeam(nullptr);
    ApiTable::TearDown();
  }

  int32_t Init() override {
    App::Get().NoteInit();
    return ApiTable::Init();
  }

  void Running() {
    ASSERT_TRUE(WaitUntil([&] { return Mic().reads.load() >= kFramesBeforeCall; }, kAtOnce));
  }

  // Each open is paused or closed before the next, and the release closed
  // the microphone last.
  void ExpectPaired() {
    // The pause and the close a release left to an audio callback's thread
    // follow that callback.
    EXPECT_TRUE(WaitUntil(
        [] {
          const std::vector<int32_t> seen = App::Get().States();
          return seen.empty() || seen.back() == kStateClose;
        },
        kAtOnce));
    const std::vector<int32_t> states = App::Get().States();
    bool open = false;
    for (int32_t state : states) {
      if (state == kStateOpen) {
        EXPECT_FALSE(open) << "opened twice; " << App::Get().Seen();
        open = true;
      } else {
        open = false;
      }
    }
    if (!states.empty()) {
      EXPECT_EQ(states.back(), kStateClose) << App::Get().Seen();
    }
  }

  void NoJoinGaveUp() {
    for (const char* text : {"did not end within", "did not exit in", "left to end"}) {
      EXPECT_FALSE(capture_.Contains(text)) << "a bounded join gave up: " << text;
    }
  }

  void RunRow(const Row& row) {
    App& app = App::Get();
    // A stop queued ahead of the release meets a dialog whose end the
    // release's cancel drops: its wait ends as the cancel is counted, not
    // only as the release counts it again in its turn, which waits here
    // until the stop has returned.
    Race::Get().Arm(row.order, row.call == Call::kStop);
    Mic().reads.store(0);
    std::future<int32_t> start;
    std::future<int32_t> main_stop;
    if (row.callback != Callback::kPause) app.Arm(row);
    start = std::async(std::launch::async, [&] { return orv_dialog_start(row.vad, nullptr, nullptr); });
    if (row.callback == Callback::kPause) {
      ASSERT_EQ(start.wait_for(kAtOnce), std::future_status::ready);
      ASSERT_EQ(start.get(), 0);
      Running();
      app.Arm(row);
      main_stop = std::async(std::launch::async, [] { return orv_dialog_cancel(false, nullptr); });
    }
    ASSERT_TRUE(app.Wait(&App::entered)) << "the callback did not come; " << app.Seen();
    int32_t released = -1;
    long long release_ms = -1;
    std::future<void> release = std::async(std::launch::async, [&] {
      Race::Get().SetReleaser();
      release_ms = Timed([&] { released = orv_release(nullptr); });
    });
    ASSERT_EQ(release.wait_for(kAtOnce), std::future_status::ready) << "the release did not return";
    release.get();
    EXPECT_TRUE(Race::Get().Released()) << "a call from an audio state the release delivered did not return";
    app.NoteReleased();
    ASSERT_TRUE(app.Wait(&App::call_done)) << "the call did not return; " << app.Seen();
    int32_t answer;
    long long took;
    bool ahead;
    std::vector<App::InRelease> in_release;
    {
      std::lock_guard<std::mutex> lock(app.mutex);
      answer = app.answer;
      took = app.took_ms;
      ahead = app.release_ahead;
      in_release = app.in_release;
    }
    for (const App::InRelease& call : in_release) {
      // The release does not wait for the callback thread once its callback
      // calls the SDK: it may have ended before the call is queued.
      EXPECT_TRUE(call.answer == kOrvErrCallRefused || call.answer == NotInitialised(row.call))
          << "a call from an audio state the release delivered answered " << call.answer;
      EXPECT_LT(call.took_ms, kPrompt.count()) << "a call from an audio state the release delivered waited";
    }
    std::printf("row %s: the call answered %d in %lld ms, the release %d in %lld ms\n", RowName(row).c_str(), answer,
                took, released, release_ms);
    EXPECT_TRUE(ahead) << "the release did not reach the row's point";
    EXPECT_LT(release_ms, kPrompt.count()) << "the release waited";
    // The callback's own release came first: the other finds nothing left.
    const bool released_by_call = row.order == Order::kCallFirst && row.call == Call::kRelease && answer == 0;
    EXPECT_EQ(released, released_by_call ? kOrvErrNotInitialized : 0);
    EXPECT_LT(took, kPrompt.count()) << "the call from the callback waited";
    const std::set<int32_t> answers = Answers(row);
    EXPECT_TRUE(answers.count(answer) == 1) << "unexpected answer " << answer;
    if (start.valid()) {
      ASSERT_EQ(start.wait_for(kAtOnce), std::future_status::ready) << "the start did not return";
      start.get();
    }
    if (main_stop.valid()) {
      ASSERT_EQ(main_stop.wait_for(kAtOnce), std::future_status::ready) << "the main thread's stop did not return";
      main_stop.get();
    }
    NoJoinGaveUp();
    EXPECT_LE(app.Finishes(), 1) << app.Seen();
    ExpectPaired();
  }

  // A dialog that starts and is stopped with its result, then the release.
  void NextDialog() {
    SCOPED_TRACE("next dialog");
    {
      std::lock_guard<std::mutex> lock(App::Get().mutex);
      EXPECT_EQ(App::Get().after_release, 0) << "callbacks after the release returned";
      EXPECT_LE(App::Get().states_after_release, 2) << "audio states after the release returned";
    }
    int32_t init = -1;
    EXPECT_LT(Timed([&] { init = Init(); }), kAtOnce.count());
    ASSERT_EQ(init, 0);
    StartAtOnce();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(WaitUntil([&] { return App::Get().Has(kEventAsrPartial); }, kAtOnce)) << App::Get().Seen();
    EXPECT_EQ(orv_dialog_cancel(false, nullptr), 0);
    EXPECT_TRUE(WaitUntil([&] { return App::Get().Has(kEventDialogResult); }, kAtOnce)) << App::Get().Seen();
    ReleaseToBaseline();
    NoJoinGaveUp();
  }
};

TEST_P(ReleaseMeetsCall, BothAnswerInTheirBounds) {
  InitAboveBaseline();
  if (HasFatalFailure()) return;
  RunRow(GetParam());
  if (HasFatalFailure()) return;
  NextDialog();
}

std::vector<Row> AllRows() {
  std::vector<Row> rows;
  for (Order order : {Order::kReleaseFirst, Order::kCallFirst}) {
    for (Callback callback :
         {Callback::kNeedAudio, Callback::kOpen, Callback::kPause, Callback::kVoiceStart, Callback::kPartial}) {
      for (Call call : {Call::kStop, Call::kCancel, Call::kStart, Call::kRelease, Call::kTextStart, Call::kSetParam}) {
        for (int32_t vad : {0, 1, 2}) {
          const bool event = callback == Callback::kVoiceStart || callback == Callback::kPartial;
          if (event && vad == 2) continue;  // no event before a stop in vad mode 2
          rows.push_back(Row{order, callback, call, vad});
        }
      }
    }
  }
  return rows;
}

INSTANTIATE_TEST_SUITE_P(Tables, ReleaseMeetsCall, ::testing::ValuesIn(AllRows()),
                         [](const ::testing::TestParamInfo<Row>& info) { return RowName(info.param); });

}  // namespace
}  // namespace orv::test
