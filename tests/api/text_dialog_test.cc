// Text dialogs through the C-level API only, with the real engines and the
// product's waits (the SDK's own receive time-outs of 12 s), against the
// stand-in of the cloud.
//
// Beside: a text dialog and a voice dialog side by side. One table: which
// dialog runs (a text dialog whose answer comes 3 s after the service
// took it, or a voice dialog) x what the application does then (a voice
// start, a text start, its cancel, its stop); every dialog that started
// gets exactly its own finishing event (16 for a text dialog, never 16 or
// 17 for a voice dialog), in the order they end, and a text dialog after
// them gets its answer.
//
// Failures: however the service fails a text dialog, 17 with 240061.
//
// Stalled: a service that answers the text dialog's start (TaskStarted) and
// then sends nothing (hold), or only empty fragments of a message that
// never ends (trickle). One table: that service x what the application does
// 1 s after the service took the text dialog: nothing, its cancel, a voice
// start, a release and a new initialisation. Each row: every call's time,
// the connection closed at the server within a second of the text dialog's
// end, the end event's code (240061) and time (the 8 s answer wait), and a
// text dialog right after gets its answer.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "api/orv_api.h"
#include "cloud/wrapper_support.h"
#include "support/audio_setup.h"
#include "support/log_capture.h"
#include "support/scoped_thread.h"
#include "support/speech_like.h"
#include "support/test_paths.h"
#include "support/wait.h"

namespace orv::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int32_t kEventText2ActionResult = 16;
constexpr int32_t kEventText2ActionError = 17;
constexpr int32_t kTextDialogFailed = 240061;
constexpr int32_t kOneDialogAtATime = 240007;
constexpr int32_t kTextDialogRefused = 240031;
// A cancel, a release, a voice start answer within this; a connection is
// closed at the server within it of its dialog's end.
constexpr auto kPrompt = 1000ms;
// The product's wait for a text dialog's answer.
constexpr auto kAnswerWait = 8000ms;
// What a dialog against the answering service may take.
constexpr auto kAtOnce = 3000ms;
// Frames the application hands over before it stops a voice dialog.
constexpr int kFramesBeforeStop = 40;

const auto* const g_standin = RegisterWrapperStandin();

struct Event {
  int32_t event;
  bool finish;
  int32_t code;
  Clock::time_point at;
};

// The application: records the dialog events, speaks into the microphone.
struct App {
  static void OnEvent(void*, int32_t event, int64_t, const char*, const char*, bool finish, int32_t code) {
    std::lock_guard<std::mutex> lock(Get().mutex);
    Get().events.push_back(Event{event, finish, code, Clock::now()});
  }
  static int32_t OnNeedAudio(void*, char* buffer, int32_t length) {
    if (length <= 0) return 0;
    App& app = Get();
    std::lock_guard<std::mutex> lock(app.mutex);
    const size_t total = app.speech.size() * 2;
    const auto* in = reinterpret_cast<const char*>(app.speech.data());
    for (int32_t i = 0; i < length; ++i) buffer[i] = in[(app.offset + static_cast<size_t>(i)) % total];
    app.offset += static_cast<size_t>(length);
    ++app.reads;
    return length;
  }
  static void OnAudioState(void*, int32_t) {}

  static App& Get() {
    static App* app = new App;
    return *app;
  }
  std::vector<Event> Events() {
    std::lock_guard<std::mutex> lock(mutex);
    return events;
  }
  int Reads() {
    std::lock_guard<std::mutex> lock(mutex);
    return reads;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex);
    events.clear();
  }

  std::mutex mutex;
  std::vector<Event> events;
  std::vector<int16_t> speech = SpeechLike(16000 * 4);
  size_t offset = 0;
  int reads = 0;
};

bool IsText(int32_t event) { return event == kEventText2ActionResult || event == kEventText2ActionError; }

// The finishing events so far, as "text" and "voice", in order.
std::vector<std::string> Finishes() {
  std::vector<std::string> out;
  for (const Event& e : App::Get().Events()) {
    if (e.finish) out.push_back(IsText(e.event) ? "text" : "voice");
  }
  return out;
}

std::string Names() {
  std::string out;
  for (const Event& e : App::Get().Events()) {
    out += std::to_string(e.event) + (e.finish ? "!" : "") + (e.code != 0 ? "(" + std::to_string(e.code) + ")" : "") +
           " ";
  }
  return out;
}

// The finishing events so far.
std::vector<Event> FinishingEvents() {
  std::vector<Event> out;
  for (const Event& e : App::Get().Events()) {
    if (e.finish) out.push_back(e);
  }
  return out;
}

bool WaitFinishes(size_t count, std::chrono::milliseconds limit) {
  return WaitUntil([&] { return Finishes().size() >= count; }, limit);
}

class TextDialogTest : public ::testing::Test {
 protected:
  void SetUp() override { mkdir(workspace_.File("mandarin").c_str(), 0700); }
  void TearDown() override { orv_release(nullptr); }

  // Initialises the dialog side (full cloud mode) against `path`.
  int32_t Init(const std::string& path) {
    path_ = path;
    const std::string url = WsUrl(path);
    WriteFile(workspace_.File("orv.json"), std::string(R"({"orv_config":{"service_mode":"kModeFullCloud"},)") +
                                              R"("audio_config":{"a16k":)" + kAudioMember + R"(}})");
    const std::string params = R"({"workspace":")" + workspace_.path() + R"(","device_id":"dev-text","url":")" + url +
                               R"(","app_key":")" + kAppKey + R"(","token":")" + kToken + R"("})";
    OrvDialogCallbacks callbacks{&App::OnEvent, nullptr, &App::OnNeedAudio, &App::OnAudioState,
                                 nullptr,       nullptr, nullptr};
    App::Get().Clear();
    return orv_initialize(params.c_str(), &callbacks, nullptr, 2, false);
  }

  static int32_t StartText(const char* text = "what time is it") {
    return orv_text_dialog_start(text, nullptr, true, nullptr, nullptr);
  }

  // A voice dialog in vad mode 0: the cloud request opens with the start.
  static int32_t StartVoice() { return orv_dialog_start(0, nullptr, nullptr); }

  // Stops the voice dialog once it has had its audio.
  static void StopVoice() {
    const int reads = App::Get().Reads();
    ASSERT_TRUE(WaitUntil([&] { return App::Get().Reads() >= reads + kFramesBeforeStop; }, kAtOnce));
    EXPECT_EQ(orv_dialog_cancel(false, nullptr), 0) << Names();
  }

  // A text dialog on connection `index` of the path, which the service
  // answers at once: it gets its answer and nothing else finishes.
  void NextTextDialog(size_t index) {
    SCOPED_TRACE("next text dialog");
    const size_t before = Finishes().size();
    ASSERT_EQ(StartText("and now"), 0);
    EXPECT_GE(WaitConn(path_, index, kAtOnce), 0);
    ASSERT_TRUE(WaitFinishes(before + 1, kAtOnce)) << Names();
    EXPECT_EQ(FinishingEvents().back().event, kEventText2ActionResult) << Names();
  }

  std::string path_;

 private:
  TempDir workspace_;
};

// ---- text beside voice -------------------------------------------------------

enum class First { kText, kVoice };
enum class Then { kVoiceStart, kTextStart, kCancel, kStop };

const char* FirstName(First f) { return f == First::kText ? "Text" : "Voice"; }
const char* ThenName(Then t) {
  switch (t) {
    case Then::kVoiceStart: return "VoiceStart";
    case Then::kTextStart: return "TextStart";
    case Then::kCancel: return "Cancel";
    case Then::kStop: return "Stop";
  }
  return "";
}

class BesideTable : public TextDialogTest, public ::testing::WithParamInterface<std::tuple<First, Then>> {};

TEST_P(BesideTable, EveryDialogGetsItsOwnFinishingEvent) {
  const First first = std::get<0>(GetParam());
  const Then then = std::get<1>(GetParam());
  LogCapture capture(std::getenv("ORV_TEST_VERBOSE") == nullptr);
  // The first text dialog of the path is answered 3 s after its start.
  ASSERT_EQ(Init(UniquePath("daanswer=3000/first=1")), 0);
  std::vector<std::string> expected;
  bool voice_running = false;
  if (first == First::kText) {
    ASSERT_EQ(StartText(), 0);
    ASSERT_TRUE(WaitCommand(WaitConn(path_, 0, kAtOnce), "ExecuteDialog"));
  } else {
    ASSERT_EQ(StartVoice(), 0);
    voice_running = true;
  }
  const bool text_running = first == First::kText;
  switch (then) {
    case Then::kVoiceStart:
      // One dialog at a time: a voice dialog runs beside a text dialog, not
      // beside another voice dialog.
      EXPECT_EQ(StartVoice(), text_running ? 0 : kOneDialogAtATime);
      voice_running = true;
      break;
    case Then::kTextStart:
      // One text dialog at a time; a text dialog's start cancels a voice
      // dialog.
      EXPECT_EQ(StartText("again"), text_running ? kTextDialogRefused : 0);
      voice_running = false;
      if (!text_running) expected.push_back("text");
      break;
    case Then::kCancel:
      EXPECT_EQ(orv_dialog_cancel(true, nullptr), 0);
      voice_running = false;
      break;
    case Then::kStop:
      if (text_running) {
        EXPECT_EQ(orv_dialog_cancel(false, nullptr), kOneDialogAtATime) << "no voice dialog to stop";
      } else {
        StopVoice();
        expected.push_back("voice");
        voice_running = false;
      }
      break;
  }
  // The action came while the text dialog still waited for its answer.
  if (text_running) {
    EXPECT_TRUE(Finishes().empty()) << Names();
  }
  if (text_running && then != Then::kCancel) {
    // The text dialog's answer, whatever the voice side does.
    expected.push_back("text");
    ASSERT_TRUE(WaitFinishes(expected.size(), kAtOnce + kAtOnce)) << Names();
  }
  if (voice_running) {
    StopVoice();
    expected.push_back("voice");
  }
  ASSERT_TRUE(WaitFinishes(expected.size(), kAtOnce)) << Names();
  // A text dialog after them: nothing late came before its answer.
  expected.push_back("text");
  NextTextDialog(ConnsOf(path_).size());
  EXPECT_EQ(Finishes(), expected) << Names();
  for (const Event& e : App::Get().Events()) EXPECT_NE(e.event, kEventText2ActionError) << Names();
}

std::string BesideName(const ::testing::TestParamInfo<std::tuple<First, Then>>& info) {
  return std::string(FirstName(std::get<0>(info.param))) + ThenName(std::get<1>(info.param));
}

INSTANTIATE_TEST_SUITE_P(Rows, BesideTable,
                         ::testing::Combine(::testing::Values(First::kText, First::kVoice),
                                            ::testing::Values(Then::kVoiceStart, Then::kTextStart, Then::kCancel,
                                                              Then::kStop)),
                         BesideName);

// ---- failures ------------------------------------------------------------------

// However the service fails a text dialog after it took it (a failure with a
// code the SDK knows or one it does not, a close, an event it does not
// know), the text dialog ends at once with 17 and 240061.
class FailureTable : public TextDialogTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(FailureTable, EveryFailureCarriesTheTextDialogsCode) {
  ASSERT_EQ(Init(UniquePath(GetParam())), 0);
  ASSERT_EQ(StartText(), 0);
  ASSERT_TRUE(WaitFinishes(1, kAtOnce)) << Names();
  const auto finishes = FinishingEvents();
  ASSERT_EQ(finishes.size(), 1u) << Names();
  EXPECT_EQ(finishes[0].event, kEventText2ActionError) << Names();
  EXPECT_EQ(finishes[0].code, kTextDialogFailed) << Names();
}

INSTANTIATE_TEST_SUITE_P(Failures, FailureTable,
                         ::testing::Values("failstop=10000017", "failstop=40000001", "close=4000,bye",
                                           "unknownafter", "fail=40000001"),
                         [](const auto& info) {
                           std::string name = info.param;
                           for (char& c : name) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

// Text dialogs the service fails at once while another thread starts and
// stops voice dialogs (each voice start resets the engine's status, which a
// failure's code once passed through on its way to the application): every
// failure carries its own code, a text dialog's 240061, never 0, and every
// text dialog that started ends once.
TEST_F(TextDialogTest, FailuresBesideVoiceStartsCarryTheirOwnCode) {
  // ORV_TEXT_DIALOGS sets fewer for the slow builds.
  const char* count = std::getenv("ORV_TEXT_DIALOGS");
  const int kTextDialogs = count != nullptr && std::atoi(count) > 0 ? std::atoi(count) : 300;
  constexpr int32_t kEventAsrError = 10;
  constexpr int32_t kEventDialogError = 11;
  LogCapture capture(std::getenv("ORV_TEST_VERBOSE") == nullptr);
  ASSERT_EQ(Init(UniquePath("fail=40000001")), 0);
  std::atomic<bool> done{false};
  std::atomic<int> voice_starts{0};
  ScopedThread voice(
      [&] {
        while (!done.load()) {
          // Vad mode 1: the start answers at once; whatever ends the voice
          // dialog (the text dialog's start cancels it) is fine here.
          if (orv_dialog_start(1, nullptr, nullptr) == 0) voice_starts.fetch_add(1);
          orv_dialog_cancel(false, nullptr);
        }
      },
      [&] { done.store(true); });
  auto text_ends = [] {
    int n = 0;
    for (const Event& e : App::Get().Events()) n += IsText(e.event) ? 1 : 0;
    return n;
  };
  int started = 0;
  for (int i = 0; i < kTextDialogs; ++i) {
    if (StartText() != 0) continue;
    ++started;
    ASSERT_TRUE(WaitUntil([&] { return text_ends() >= started; }, kAtOnce)) << "text dialog " << i;
  }
  voice.Join();
  EXPECT_GE(started, kTextDialogs * 9 / 10);
  EXPECT_GT(voice_starts.load(), kTextDialogs / 10) << "the voice dialogs did not run beside";
  EXPECT_EQ(text_ends(), started);
  int with_zero = 0;
  for (const Event& e : App::Get().Events()) {
    if (e.event == kEventText2ActionError) {
      EXPECT_EQ(e.code, kTextDialogFailed);
    } else {
      EXPECT_NE(e.event, kEventText2ActionResult) << "the service failed every text dialog";
    }
    const bool failure = e.event == kEventText2ActionError || e.event == kEventAsrError || e.event == kEventDialogError;
    with_zero += failure && e.code == 0 ? 1 : 0;
  }
  EXPECT_EQ(with_zero, 0) << "failures reported with code 0";
}

// ---- after a forced cancel ---------------------------------------------------------

// A forced cancel of a voice dialog, or of a text dialog the service holds:
// every text dialog after it gets its outcome and then its trace
// (EVENT_DIALOG_EX, 20), and nothing of the cancelled dialog arrives.
enum class Cancelled { kVoice, kText };

class AfterCancelTable : public TextDialogTest, public ::testing::WithParamInterface<Cancelled> {};

TEST_P(AfterCancelTable, EachLaterTextDialogGetsItsOutcomeAndItsTrace) {
  constexpr int kTextDialogs = 3;
  constexpr int32_t kEventDialogEx = 20;
  const bool text = GetParam() == Cancelled::kText;
  LogCapture capture(std::getenv("ORV_TEST_VERBOSE") == nullptr);
  // Only the path's first connection is left without its answer.
  ASSERT_EQ(Init(UniquePath("dahold/first=1")), 0);
  if (text) {
    ASSERT_EQ(StartText(), 0);
    ASSERT_TRUE(WaitCommand(WaitConn(path_, 0, kAtOnce), "ExecuteDialog"));
  } else {
    ASSERT_EQ(StartVoice(), 0);
    const int reads = App::Get().Reads();
    ASSERT_TRUE(WaitUntil([&] { return App::Get().Reads() >= reads + kFramesBeforeStop; }, kAtOnce));
  }
  ASSERT_EQ(orv_dialog_cancel(true, nullptr), 0);
  EXPECT_TRUE(WaitClosed(WaitConn(path_, 0, kAtOnce), kPrompt)) << "the cancelled dialog's connection stays";
  // The text dialogs' events (a voice event handed over as the cancel came
  // may still be recorded).
  auto text_names = [] {
    std::string out;
    for (const Event& e : App::Get().Events()) {
      if (IsText(e.event) || e.event == kEventDialogEx) out += std::to_string(e.event) + (e.finish ? "! " : " ");
    }
    return out;
  };
  App::Get().Clear();
  std::string expected;
  for (int i = 0; i < kTextDialogs; ++i) {
    SCOPED_TRACE("text dialog " + std::to_string(i));
    ASSERT_EQ(StartText("and now"), 0);
    expected += std::to_string(kEventText2ActionResult) + "! " + std::to_string(kEventDialogEx) + " ";
    ASSERT_TRUE(WaitUntil([&] { return text_names() == expected; }, kAtOnce)) << Names();
  }
  if (text) {
    // The held text dialog ended with the cancel, its query's thread with it.
    EXPECT_TRUE(capture.WaitForCount("finish da", kTextDialogs + 1, kAtOnce));
  }
  EXPECT_EQ(text_names(), expected) << "after the cancel: " << Names();
}

INSTANTIATE_TEST_SUITE_P(AfterCancel, AfterCancelTable, ::testing::Values(Cancelled::kVoice, Cancelled::kText),
                         [](const auto& info) { return info.param == Cancelled::kText ? "Text" : "Voice"; });

// ---- a service that leaves the text dialog ---------------------------------------

enum class Service { kHold, kTrickle };
enum class Action { kNobody, kCancel, kVoiceStart, kReleaseInit };

const char* ServiceName(Service s) { return s == Service::kHold ? "Hold" : "Trickle"; }
const char* ActionName(Action a) {
  switch (a) {
    case Action::kNobody: return "Nobody";
    case Action::kCancel: return "Cancel";
    case Action::kVoiceStart: return "VoiceStart";
    case Action::kReleaseInit: return "ReleaseInit";
  }
  return "";
}

class StalledTable : public TextDialogTest, public ::testing::WithParamInterface<std::tuple<Service, Action>> {};

TEST_P(StalledTable, TheTextDialogEndsAtOnceOrWithinItsWait) {
  const Service service = std::get<0>(GetParam());
  const Action action = std::get<1>(GetParam());
  LogCapture capture(std::getenv("ORV_TEST_VERBOSE") == nullptr);
  // Only the path's first connection is left without its answer.
  ASSERT_EQ(Init(UniquePath(std::string(service == Service::kHold ? "dahold" : "datrickle=200") + "/first=1")), 0);
  const auto started_at = Clock::now();
  int32_t started = -1;
  EXPECT_LT(Timed([&] { started = StartText(); }), kPrompt.count());
  ASSERT_EQ(started, 0);
  const int conn = WaitConn(path_, 0, kAtOnce);
  ASSERT_GE(conn, 0);
  // The service has answered the start: the query waits for its answer.
  ASSERT_TRUE(capture.WaitFor("wait da wsa finish", kAtOnce));
  // The scenario, not a race: the application acts 1 s into that wait.
  std::this_thread::sleep_for(1000ms);

  bool ends_by_itself = false;
  bool voice_running = false;
  size_t next_conn = 1;
  switch (action) {
    case Action::kNobody:
      ends_by_itself = true;
      break;
    case Action::kCancel: {
      int32_t answer = -1;
      EXPECT_LT(Timed([&] { answer = orv_dialog_cancel(true, nullptr); }), kPrompt.count());
      EXPECT_EQ(answer, 0);
      break;
    }
    case Action::kVoiceStart: {
      int32_t answer = -1;
      EXPECT_LT(Timed([&] { answer = StartVoice(); }), kPrompt.count());
      EXPECT_EQ(answer, 0);
      voice_running = true;
      ends_by_itself = true;
      next_conn = 2;
      break;
    }
    case Action::kReleaseInit: {
      int32_t answer = -1;
      EXPECT_LT(Timed([&] { answer = orv_release(nullptr); }), kPrompt.count());
      EXPECT_EQ(answer, 0);
      break;
    }
  }
  if (ends_by_itself) {
    // Left alone, the text dialog ends with its answer wait.
    ASSERT_TRUE(WaitFinishes(1, kAnswerWait + kAtOnce)) << Names();
    const Event end = FinishingEvents().front();
    EXPECT_EQ(end.event, kEventText2ActionError) << Names();
    EXPECT_EQ(end.code, kTextDialogFailed) << Names();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(end.at - started_at).count();
    EXPECT_GE(took, kAnswerWait.count() - 100);
    EXPECT_LT(took, (kAnswerWait + kPrompt).count());
    EXPECT_TRUE(WaitClosed(conn, kPrompt)) << "the connection stays after the text dialog's end";
  } else {
    // Ended at once: its connection and its thread.
    EXPECT_TRUE(WaitClosed(conn, kPrompt)) << "the connection stays after the " << ActionName(action);
    EXPECT_TRUE(capture.WaitFor("finish da", kPrompt)) << "the query's thread still runs";
    EXPECT_FALSE(capture.Contains("a text query still runs"));
  }
  if (action == Action::kReleaseInit) {
    int32_t init = -1;
    EXPECT_LT(Timed([&] { init = Init(path_); }), kAtOnce.count());
    ASSERT_EQ(init, 0);
  }
  if (voice_running) {
    // The voice dialog, started beside, gets exactly its own end.
    StopVoice();
    ASSERT_TRUE(WaitFinishes(2, kAtOnce)) << Names();
    EXPECT_EQ(Finishes(), (std::vector<std::string>{"text", "voice"})) << Names();
  }
  const size_t finishes = Finishes().size();
  NextTextDialog(next_conn);
  EXPECT_EQ(Finishes().size(), finishes + 1) << Names();
  if (!ends_by_itself) {
    EXPECT_EQ(Finishes(), (std::vector<std::string>{"text"})) << "a called-off text dialog reported: " << Names();
  }
  EXPECT_EQ(capture.Count(kToken), 0u);
}

std::string StalledName(const ::testing::TestParamInfo<std::tuple<Service, Action>>& info) {
  return std::string(ServiceName(std::get<0>(info.param))) + ActionName(std::get<1>(info.param));
}

INSTANTIATE_TEST_SUITE_P(Rows, StalledTable,
                         ::testing::Combine(::testing::Values(Service::kHold, Service::kTrickle),
                                            ::testing::Values(Action::kNobody, Action::kCancel, Action::kVoiceStart,
                                                              Action::kReleaseInit)),
                         StalledName);

}  // namespace
}  // namespace orv::test
