// The synthesis side of the C-level API: synchronous calls made inside the
// application's synthesis callbacks, and a release that meets a callback
// taking its time, against the stand-in of the cloud.
#include "api/tts_layer_fixture.h"

namespace {

// ---------------------------------------------------------------------------
// Synchronous calls made inside the application's synthesis callbacks, and a
// release that meets a callback taking its time.

enum class Place { kStart, kFirstAudio, kEnd };  // event 0, the first audio, event 1 of the first text
// kDialog: a dialog side's call (orv_set_param); kDialogRelease and
// kDialogInit: the dialog side's release or init (held as it begins).
enum class Inner { kCancel, kRelease, kNone, kPlay, kCancelThenRelease, kDialog, kDialogRelease, kDialogInit };
// Where a row holds a call on its way, until the other one is there: the
// callback's dialog call as it begins, until another thread's synthesis
// cancel has answered; the hand-over of that cancel's end to the callback,
// until the callback's call has answered; the callback's dialog init or
// release as it begins, until the test lets it go.
enum class Hold { kNone, kDialogUntilTheCancel, kHandOverUntilTheCall, kLifecycleUntilLetGo };

// A latch that a row sets and the next row clears.
using Flag = Latch;

// What the callbacks of these rows saw, in order: "<task>:<event>" for the
// events, and the marks of the callback that makes the row's call.
struct Inside {
  static Inside& Get() {
    static Inside* inside = new Inside;
    return *inside;
  }
  static void OnEvent(void*, int event, const char* task_id, int) {
    Inside& self = Get();
    std::unique_lock<std::mutex> app(self.app_lock, std::defer_lock);
    if (self.one_lock) app.lock();
    if (self.in_events.fetch_add(1) > 0) self.overlaps++;
    const std::string task = task_id != nullptr ? task_id : "";
    self.Note(task + ":" + std::to_string(event));
    // The texts of the row are queued before the first one can start.
    if (task == "lead" && event == 0) self.queued.Wait(std::chrono::seconds(5));
    if (task == "first" && ((event == 0 && self.place == Place::kStart) || (event == 1 && self.place == Place::kEnd))) {
      self.MaybeAct();
    }
    self.in_events--;
  }
  static void OnData(void*, const char*, int, const char* audio, int audio_len, const char* task_id) {
    Inside& self = Get();
    std::unique_lock<std::mutex> app(self.app_lock, std::defer_lock);
    if (self.one_lock) app.lock();
    if (self.in_data.fetch_add(1) > 0) self.overlaps++;
    struct Leave {
      std::atomic<int>& count;
      ~Leave() { count--; }
    } leave{self.in_data};
    if (audio != nullptr && audio_len > 0 && self.place == Place::kFirstAudio && task_id != nullptr &&
        std::string(task_id) == "first") {
      self.MaybeAct();
    }
  }
  // The row's call, once; or, with no call (or after it, with `hold`), a
  // callback that takes its time until the test lets it go.
  void MaybeAct() {
    if (armed.exchange(false) == false) return;
    {
      std::lock_guard<std::mutex> lock(mutex);
      in_callback = std::this_thread::get_id();
    }
    if (inner != Inner::kNone) {
      if (before_call) {
        Note("before");
        before_call();
      }
      if (inner == Inner::kCancelThenRelease) {
        Note("call");
        orv_tts_cancel("", nullptr);
        Note("answered");
      }
      Note("call");
      const auto begin = std::chrono::steady_clock::now();
      answer = inner == Inner::kCancel   ? orv_tts_cancel("", nullptr)
               : inner == Inner::kPlay   ? orv_tts_play("1", "third", "the third text", nullptr)
               : inner == Inner::kDialog ? orv_set_param("tts_layer_row", "1", nullptr)
               : inner == Inner::kDialogRelease ? orv_release(nullptr)
               : inner == Inner::kDialogInit    ? orv_initialize(R"({"workspace":"/nonexistent/orv","device_id":"d"})", nullptr, nullptr, 2, false)
                                                : orv_tts_release(nullptr);
      took_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin).count();
      Note("answered");
    }
    if (inner == Inner::kNone || hold) {
      Note("held");
      // Taking its time (4 s), or waiting for the release to return.
      let_go.Wait(std::chrono::seconds(until_release ? 30 : 4));
      Note("returns");
    }
    returned.Set();
  }
  // The dialog side's seam: holds the row's dialog call as it begins.
  static void HoldDialogCall(int32_t what, orvsdk::OrvAbsLayer::SeamPoint point) {
    Inside& self = Get();
    if (point != orvsdk::OrvAbsLayer::SeamPoint::kBegins) return;
    if (self.hold_at == Hold::kLifecycleUntilLetGo &&
        (what == orvsdk::OrvAbsLayer::MSG_API_RELEASE || what == orvsdk::OrvAbsLayer::MSG_API_INIT)) {
      self.Note("held");
      self.let_go.Wait(std::chrono::seconds(30));
      return;
    }
    if (what != orvsdk::OrvAbsLayer::MSG_API_SET_PARAM) return;
    if (self.hold_at == Hold::kDialogUntilTheCancel) self.cancel_answered.Wait();
    if (self.hold_at == Hold::kHandOverUntilTheCall) self.handing_over.Wait();
  }
  // The synthesis side's seam: holds the hand-over of a task's end.
  static void HoldHandOver(const char* point, const char*) {
    Inside& self = Get();
    if (self.hold_at != Hold::kHandOverUntilTheCall || std::string(point) != "handover") return;
    self.handing_over.Set();
    self.returned.Wait();
  }
  void Note(const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex);
    seen.push_back(what);
    if (what.rfind("first:", 0) == 0) event_threads.push_back(std::this_thread::get_id());
  }
  std::vector<std::string> Seen() {
    std::lock_guard<std::mutex> lock(mutex);
    return seen;
  }
  // The entries of `task` and the marks, in order.
  std::vector<std::string> Of(const std::string& task) {
    std::vector<std::string> out;
    for (const std::string& e : Seen()) {
      if (e.find(':') == std::string::npos || e.rfind(task + ":", 0) == 0) out.push_back(e);
    }
    return out;
  }
  void Reset(Place at, Inner call, bool hold_after = false) {
    std::lock_guard<std::mutex> lock(mutex);
    seen.clear();
    event_threads.clear();
    place = at;
    inner = call;
    hold = hold_after;
    answer = -1;
    took_ms = -1;
    let_go.Clear();
    returned.Clear();
    queued.Clear();
    cancel_answered.Clear();
    handing_over.Clear();
    before_call = nullptr;
    hold_at = Hold::kNone;
    one_lock = false;
    until_release = false;
    overlaps = 0;
  }

  std::mutex mutex;
  std::vector<std::string> seen;
  std::vector<std::thread::id> event_threads;
  std::atomic<Place> place{Place::kStart};
  std::atomic<Inner> inner{Inner::kNone};
  std::atomic<bool> hold{false};  // the callback takes its time after its call too
  std::atomic<bool> armed{false};
  std::atomic<int32_t> answer{-1};
  std::atomic<long long> took_ms{-1};
  std::thread::id in_callback;
  std::function<void()> before_call;  // set by a row before it arms the call
  std::atomic<Hold> hold_at{Hold::kNone};
  // The application's one lock, taken by every callback when set (the long
  // callback holds it while it takes its time).
  std::mutex app_lock;
  std::atomic<bool> one_lock{false};
  std::atomic<bool> until_release{false};  // the long callback waits until the test lets it go
  std::atomic<int> in_events{0};  // event callbacks inside the application now
  std::atomic<int> in_data{0};    // data callbacks inside the application now
  std::atomic<int> overlaps{0};   // callbacks begun while another of their kind ran
  Flag let_go;
  Flag returned;
  Flag queued;
  Flag cancel_answered;
  Flag handing_over;
};

class TtsCallbackCallTest : public TtsLayerTest {
 protected:
  void TearDown() override {
    Inside::Get().let_go.Set();
    Inside::Get().queued.Set();
    Inside::Get().cancel_answered.Set();
    Inside::Get().handing_over.Set();
    Inside::Get().returned.Set();
    Inside::Get().armed.store(false);
    orvsdk::OrvAbsLayer::SetSeam(nullptr);
    CorvTts::SetTtsFaultHook(nullptr);
    TtsThreadMgr::GetInstance().SetWaits(TtsThreadMgr::kIdleWaitMs, ttsutil::ThreadMgr::kJoinWaitMs);
    TtsLayerTest::TearDown();
    SetTtsCloudWaits(TtsCloudWaits());
  }
  int32_t InitInside(const std::string& options) {
    OrvTtsCallbacks callbacks{&Inside::OnEvent, &Inside::OnData, nullptr, nullptr, nullptr};
    return orv_tts_initialize(InitText(orv::test::SynthesisUrl(options)).c_str(), &callbacks, nullptr, 2, false);
  }
  // Plays the first text, its callback's call held until `line` (the other
  // thread's call being queued) is logged; answers once the callback has
  // begun.
  void PlayFirstCallingAfter(LogCapture& log, const char* line) {
    Inside& inside = Inside::Get();
    inside.before_call = [&log, line] { log.WaitFor(line, std::chrono::seconds(5)); };
    inside.armed.store(true);
    inside.queued.Set();
    ASSERT_EQ(orv_tts_play("1", "first", "the first text", nullptr), 0);
    ASSERT_TRUE(orv::test::WaitUntil([&] {
      const std::vector<std::string> seen = inside.Seen();
      return std::find(seen.begin(), seen.end(), "before") != seen.end();
    }, std::chrono::seconds(10)));
  }
  // The side answers again: a new initialisation speaks a text to its end.
  void ExpectUsableAgain() {
    orv_tts_release(nullptr);
    ASSERT_EQ(InitInside(""), 0);
    ASSERT_EQ(orv_tts_play("1", "again", "spoken again", nullptr), 0);
    EXPECT_TRUE(orv::test::WaitUntil(
        [] {
          const std::vector<std::string> seen = Inside::Get().Of("again");
          return std::find(seen.begin(), seen.end(), "again:1") != seen.end();
        },
        std::chrono::seconds(10)));
    EXPECT_EQ(orv_tts_release(nullptr), 0);
  }
};

struct CallRow {
  Place place;
  Inner call;
  Hold hold = Hold::kNone;
};

std::string CallRowName(const ::testing::TestParamInfo<CallRow>& info) {
  const char* place = info.param.place == Place::kStart ? "Start" : info.param.place == Place::kFirstAudio ? "FirstAudio" : "End";
  const Inner call = info.param.call;
  return std::string(place) + (call == Inner::kCancel ? "Cancel" : call == Inner::kRelease ? "Release" : "CancelRelease");
}

// The bound of a play or a release of the main thread that meets the
// callback's call: the waits these rows are about end at once (20 s or 5 s
// without them), but the routine thread such a release joins may still be in
// one of the player's own 2 s waits for its audio player on a loaded machine.
constexpr long long kAfterTheCallMs = 3000;

class CallInsideCallback : public TtsCallbackCallTest, public ::testing::WithParamInterface<CallRow> {};

// The call answers 0 within a second; the first text ends once (event 2
// after the callback for a cancel, inside the call for a release, also when
// a cancel made before it in the same callback ended the text; event 1
// when the call is made in its event 1); the queued text is dropped; a play
// and a release of the main thread, queued behind the callback's call,
// answer within a second; the side then initialises and speaks again.
TEST_P(CallInsideCallback, AnswersAtOnceAndTheTextEndsOnce) {
  const CallRow row = GetParam();
  const bool releases = row.call == Inner::kRelease || row.call == Inner::kCancelThenRelease;
  Inside& inside = Inside::Get();
  inside.Reset(row.place, row.call);
  ASSERT_EQ(InitInside("chunks=30/gap=40"), 0);
  LogCapture log;
  const std::string queued_line = std::string("send message ") + (row.call == Inner::kCancel ? "5" : "3");
  inside.armed.store(true);
  ASSERT_EQ(orv_tts_play("1", "lead", "the lead text", nullptr), 0);
  ASSERT_EQ(orv_tts_play("1", "first", "the first text", nullptr), 0);
  ASSERT_EQ(orv_tts_play("1", "second", "the second text", nullptr), 0);
  inside.queued.Set();
  // Queued behind the callback's call, while it runs.
  ASSERT_TRUE(log.WaitFor(queued_line, std::chrono::seconds(10)));
  int32_t play = -1;
  int32_t release = -1;
  const long long play_ms = orv::test::Timed([&] { play = orv_tts_play("1", "third", "the third text", nullptr); });
  const long long release_ms = orv::test::Timed([&] { release = orv_tts_release(nullptr); });
  ASSERT_TRUE(inside.returned.Wait(std::chrono::seconds(25)));
  EXPECT_EQ(inside.answer.load(), 0);
  EXPECT_LT(inside.took_ms.load(), 1000);
  EXPECT_LT(play_ms, kAfterTheCallMs) << play;
  EXPECT_LT(release_ms, kAfterTheCallMs) << release;
  // A release made inside the callback ended the side first.
  EXPECT_EQ(play, releases ? 140001 : 0);
  EXPECT_EQ(release, releases ? 140001 : 0);

  std::vector<std::string> expected;
  if (row.place == Place::kEnd) {
    expected = {"first:0", "first:1", "call", "answered"};
  } else if (row.call == Inner::kCancelThenRelease) {
    expected = {"first:0", "call", "answered", "call", "first:2", "answered"};
  } else if (row.call == Inner::kCancel) {
    expected = {"first:0", "call", "answered", "first:2"};
  } else {
    expected = {"first:0", "call", "first:2", "answered"};
  }
  EXPECT_TRUE(orv::test::WaitUntil([&] { return inside.Of("first").size() >= expected.size(); }));
  EXPECT_EQ(inside.Of("first"), expected);
  std::vector<std::string> marks = {"call", "answered"};
  if (row.call == Inner::kCancelThenRelease) marks.insert(marks.end(), {"call", "answered"});
  EXPECT_EQ(inside.Of("second"), marks);  // dropped from the queue
  {
    // Every event of the first text on the callback's thread.
    std::lock_guard<std::mutex> lock(inside.mutex);
    if (row.place != Place::kFirstAudio) {
      for (const std::thread::id& id : inside.event_threads) EXPECT_EQ(id, inside.in_callback);
    }
  }
  ExpectUsableAgain();
}

INSTANTIATE_TEST_SUITE_P(Rows, CallInsideCallback,
                         ::testing::Values(CallRow{Place::kStart, Inner::kCancel}, CallRow{Place::kStart, Inner::kRelease},
                                           CallRow{Place::kFirstAudio, Inner::kCancel},
                                           CallRow{Place::kFirstAudio, Inner::kRelease},
                                           CallRow{Place::kEnd, Inner::kCancel}, CallRow{Place::kEnd, Inner::kRelease},
                                           CallRow{Place::kStart, Inner::kCancelThenRelease}),
                         CallRowName);

class CallBehindARelease : public TtsCallbackCallTest, public ::testing::WithParamInterface<Inner> {};

// The callback's call is made once a release of the main thread is queued
// (which waits for the callback's thread): it answers 240016 at once and
// does nothing; the release answers 0 within a second and ends the text
// once.
TEST_P(CallBehindARelease, Answers240016AtOnce) {
  Inside& inside = Inside::Get();
  inside.Reset(Place::kStart, GetParam());
  ASSERT_EQ(InitInside("chunks=30/gap=40"), 0);
  LogCapture log;
  PlayFirstCallingAfter(log, "send message 3");
  if (HasFatalFailure()) return;
  int32_t release = -1;
  const long long release_ms = orv::test::Timed([&] { release = orv_tts_release(nullptr); });
  ASSERT_TRUE(inside.returned.Wait(std::chrono::seconds(25)));
  EXPECT_EQ(inside.answer.load(), 240016);
  EXPECT_LT(inside.took_ms.load(), 1000);
  EXPECT_EQ(release, 0);
  EXPECT_LT(release_ms, kAfterTheCallMs);
  EXPECT_TRUE(log.Contains("from a callback refused: a release runs"));
  EXPECT_TRUE(orv::test::WaitUntil([&] { return inside.Of("first").size() >= 5; }));
  EXPECT_EQ(inside.Of("first"), (std::vector<std::string>{"first:0", "before", "call", "answered", "first:2"}));
  ExpectUsableAgain();
}

INSTANTIATE_TEST_SUITE_P(Calls, CallBehindARelease, ::testing::Values(Inner::kCancel, Inner::kRelease),
                         [](const ::testing::TestParamInfo<Inner>& info) {
                           return std::string(info.param == Inner::kCancel ? "Cancel" : "Release");
                         });

class CallBehindACancel : public TtsCallbackCallTest, public ::testing::WithParamInterface<CallRow> {};

// Another thread's cancel waits for the callback under way; that callback
// then makes its call, queued behind the cancel (or a dialog call, held as
// it begins until the cancel has answered): the cancel no longer waits for
// the callback's thread, both answer within a second (0; the dialog call
// its own code), the first text ends once (event 2 on the callback's thread
// once it has returned; sent by the cancel itself once the callback has
// returned when the callback's call answered just before the end was
// handed to it), and a text played from there is spoken.
TEST_P(CallBehindACancel, BothAnswerAtOnce) {
  const CallRow row = GetParam();
  Inside& inside = Inside::Get();
  inside.Reset(row.place, row.call);
  inside.hold_at = row.hold;
  if (row.hold != Hold::kNone) {
    orvsdk::OrvAbsLayer::SetSeam(&Inside::HoldDialogCall);
    CorvTts::SetTtsFaultHook(&Inside::HoldHandOver);
  }
  ASSERT_EQ(InitInside("chunks=30/gap=40"), 0);
  LogCapture log;
  PlayFirstCallingAfter(log, "send message 5");
  if (HasFatalFailure()) return;
  int32_t cancel = -1;
  const long long cancel_ms = orv::test::Timed([&] {
    cancel = orv_tts_cancel("", nullptr);
    inside.cancel_answered.Set();
  });
  ASSERT_TRUE(inside.returned.Wait(std::chrono::seconds(25)));
  EXPECT_EQ(cancel, 0);
  EXPECT_LT(cancel_ms, 1000);
  EXPECT_EQ(inside.answer.load(), row.call == Inner::kDialog ? orv::kOrvErrNotInitialized : 0);
  EXPECT_LT(inside.took_ms.load(), 1000);
  const std::vector<std::string> expected = {"first:0", "before", "call", "answered", "first:2"};
  EXPECT_TRUE(orv::test::WaitUntil([&] { return inside.Of("first").size() >= expected.size(); }));
  if (row.call == Inner::kPlay) {
    EXPECT_TRUE(orv::test::WaitUntil([&] { return inside.Of("third").size() >= 5; }, std::chrono::seconds(10)));
    EXPECT_EQ(inside.Of("third"), (std::vector<std::string>{"before", "call", "answered", "third:0", "third:1"}));
  }
  EXPECT_EQ(inside.Of("first"), expected);
  {
    std::lock_guard<std::mutex> lock(inside.mutex);
    if (row.place == Place::kStart && row.hold != Hold::kHandOverUntilTheCall) {
      for (const std::thread::id& id : inside.event_threads) EXPECT_EQ(id, inside.in_callback);
    }
  }
  ExpectUsableAgain();
}

INSTANTIATE_TEST_SUITE_P(Calls, CallBehindACancel,
                         ::testing::Values(CallRow{Place::kStart, Inner::kCancel}, CallRow{Place::kStart, Inner::kPlay},
                                           CallRow{Place::kFirstAudio, Inner::kCancel},
                                           CallRow{Place::kFirstAudio, Inner::kPlay},
                                           CallRow{Place::kStart, Inner::kDialog, Hold::kDialogUntilTheCancel},
                                           CallRow{Place::kStart, Inner::kDialog, Hold::kHandOverUntilTheCall}),
                         [](const ::testing::TestParamInfo<CallRow>& info) {
                           const Inner call = info.param.call;
                           return std::string(info.param.place == Place::kStart ? "Start" : "FirstAudio") +
                                  (call == Inner::kCancel ? "Cancel" : call == Inner::kPlay ? "Play" : "Dialog") +
                                  (info.param.hold == Hold::kHandOverUntilTheCall ? "AnsweredBeforeTheHandOver" : "");
                         });

// The callback that takes its time, and the call it made first.
struct LongRow {
  Place place;
  // kNone; kCancel: a synchronous cancel first; kDialogRelease or
  // kDialogInit: the callback is inside that call, held, all the time
  Inner call;
  bool init_again;             // the side initialised again while the callback still runs
  bool one_lock = false;       // the callbacks share one application mutex, which the long one holds
  bool until_release = false;  // the long callback waits for the release to return
};

class ReleaseMeetsLongCallback : public TtsCallbackCallTest, public ::testing::WithParamInterface<LongRow> {};

// The main thread's release meets a callback that takes longer than the
// release's bound (shortened here): it answers within the bound, whatever
// the callback holds or waits for, and calls the application for nothing
// meanwhile. The text ends once, after that callback has returned, on its
// thread (also when a cancel made inside that callback handed the end to
// it), through the callbacks of its own initialisation (not those of one
// made meanwhile), and nothing else follows; no two event callbacks run at
// once. The synthesis gives up on a receive thread held in the audio
// callback at once here, so the routine thread ends while that callback
// runs: what the callback's thread touches on its way back is held by that
// thread (the sanitizer builds see it). A callback inside an init or a
// release of either side is not waited for at all: with the release's own
// bound (5 s), it answers within a second and a half.
TEST_P(ReleaseMeetsLongCallback, AnswersWithinItsBound) {
  const LongRow row = GetParam();
  const bool lifecycle = row.call == Inner::kDialogRelease || row.call == Inner::kDialogInit;
  const int bound_ms = lifecycle ? ttsutil::ThreadMgr::kJoinWaitMs : 400;
  TtsThreadMgr::GetInstance().SetWaits(TtsThreadMgr::kIdleWaitMs, bound_ms);
  if (row.place != Place::kEnd) {  // a callback that holds the receive thread
    TtsCloudWaits waits;
    waits.session.serverBackstop = std::chrono::milliseconds(100);
    waits.session.receiveJoin = std::chrono::milliseconds(100);
    SetTtsCloudWaits(waits);
  }
  Inside& inside = Inside::Get();
  inside.Reset(row.place, row.call, !lifecycle);
  if (lifecycle) {
    inside.hold_at = Hold::kLifecycleUntilLetGo;
    orvsdk::OrvAbsLayer::SetSeam(&Inside::HoldDialogCall);
  }
  inside.one_lock = row.one_lock;
  inside.until_release = row.until_release;
  ASSERT_EQ(InitInside("chunks=30/gap=40"), 0);
  LogCapture log;
  inside.armed.store(true);
  inside.queued.Set();
  ASSERT_EQ(orv_tts_play("1", "first", "the first text", nullptr), 0);
  ASSERT_TRUE(orv::test::WaitUntil([&] {
    const std::vector<std::string> seen = inside.Seen();
    return std::find(seen.begin(), seen.end(), "held") != seen.end();
  }, std::chrono::seconds(10)));
  int32_t release = -1;
  const long long release_ms = orv::test::Timed([&] { release = orv_tts_release(nullptr); });
  const size_t at_return = inside.Seen().size();
  const std::vector<std::string> first_at_return = inside.Of("first");
  if (row.until_release) inside.let_go.Set();
  std::vector<std::string> expected = {"first:0", "held"};
  if (row.call == Inner::kCancel) expected = {"first:0", "call", "answered", "held"};
  if (lifecycle) expected = {"first:0", "call", "held"};
  if (row.place == Place::kEnd) expected.insert(expected.begin() + 1, "first:1");
  // Nothing of the text while the callback still runs.
  EXPECT_EQ(first_at_return, expected);
  if (row.init_again) {
    ASSERT_EQ(Init(), 0);
  }
  inside.let_go.Set();
  ASSERT_TRUE(inside.returned.Wait(std::chrono::seconds(5)));
  expected.push_back(lifecycle ? "answered" : "returns");
  // Ended by its event 1 already, the text has no event 2.
  if (row.place != Place::kEnd) expected.push_back("first:2");
  EXPECT_TRUE(orv::test::WaitUntil([&] { return inside.Of("first").size() >= expected.size(); }));
  // The routine thread left inside the callback has gone past where it would
  // send an end handed to it.
  if (row.place != Place::kFirstAudio) {
    EXPECT_TRUE(log.WaitFor("routine done", std::chrono::seconds(5)));
  }
  EXPECT_EQ(release, 0);
  EXPECT_LT(release_ms, lifecycle ? 1500 : bound_ms + 600);
  if (lifecycle) {
    EXPECT_NE(inside.answer.load(), 0);  // the dialog side stays uninitialised
  }
  EXPECT_EQ(inside.Of("first"), expected);
  // Nothing after the release but the held callback's own return and the
  // end that follows it, on its thread.
  EXPECT_EQ(inside.Seen().size(), at_return + (row.place == Place::kEnd ? 1 : 2));
  {
    std::lock_guard<std::mutex> lock(inside.mutex);
    ASSERT_FALSE(inside.event_threads.empty());
    EXPECT_EQ(inside.event_threads.back(), inside.in_callback);
  }
  EXPECT_EQ(inside.overlaps.load(), 0);
  if (row.init_again) {
    std::lock_guard<std::mutex> lock(App::Get().mutex);
    EXPECT_TRUE(App::Get().events.empty()) << App::Get().events.front();
  }
  SetTtsCloudWaits(TtsCloudWaits());
  ExpectUsableAgain();
}

INSTANTIATE_TEST_SUITE_P(Places, ReleaseMeetsLongCallback,
                         ::testing::Values(LongRow{Place::kStart, Inner::kNone, false},
                                           LongRow{Place::kFirstAudio, Inner::kNone, false},
                                           LongRow{Place::kStart, Inner::kCancel, false},
                                           LongRow{Place::kStart, Inner::kCancel, true},
                                           LongRow{Place::kFirstAudio, Inner::kCancel, false},
                                           LongRow{Place::kStart, Inner::kNone, true},
                                           LongRow{Place::kStart, Inner::kNone, false, true},
                                           LongRow{Place::kFirstAudio, Inner::kNone, false, true},
                                           LongRow{Place::kStart, Inner::kCancel, false, true},
                                           LongRow{Place::kFirstAudio, Inner::kCancel, false, true},
                                           LongRow{Place::kStart, Inner::kNone, false, true, true},
                                           LongRow{Place::kStart, Inner::kCancel, false, true, true},
                                           LongRow{Place::kStart, Inner::kDialogRelease, false},
                                           LongRow{Place::kStart, Inner::kDialogInit, false},
                                           LongRow{Place::kFirstAudio, Inner::kDialogRelease, false},
                                           LongRow{Place::kEnd, Inner::kDialogRelease, false}),
                         [](const ::testing::TestParamInfo<LongRow>& info) {
                           const Place place = info.param.place;
                           return std::string(place == Place::kStart ? "Start" : place == Place::kEnd ? "End" : "FirstAudio") +
                                  (info.param.call == Inner::kCancel          ? "Cancel"
                                   : info.param.call == Inner::kDialogRelease ? "InDialogRelease"
                                   : info.param.call == Inner::kDialogInit    ? "InDialogInit"
                                                                              : "") +
                                  (info.param.init_again ? "InitAgain" : "") +
                                  (info.param.one_lock ? "OneLock" : "") +
                                  (info.param.until_release ? "UntilRelease" : "");
                         });

}  // namespace
