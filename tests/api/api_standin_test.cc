// The SDK end to end through the C-level API only, with the real engines,
// against the stand-in of the cloud: a voice dialog fed espeak-ng speech
// frame by frame, a text dialog, a synthesis, and initialise / start /
// cancel / stop / release cycles while a synthesis plays, after which the
// SDK's threads are back to what they were.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>
#include <mutex>
#include <string>
#include <vector>

#include "api/orv_api.h"
#include "support/log_capture.h"
#include "support/audio_setup.h"
#include "support/scoped_thread.h"
#include "support/test_paths.h"
#include "support/wait.h"
#include "tts/engine_fixture.h"

namespace {

using orv::test::kAudioMember;
using orv::test::TempDir;

// The threads of this process, leaving out the two API layers' threads,
// which live until the process ends once the first call built them.
std::string ThreadList() {
  std::string out;
  for (const std::string& name : orv::test::ThreadNames()) out += "[" + name + "]";
  return out;
}

size_t ThreadCount() {
  size_t count = 0;
  for (const std::string& name : orv::test::ThreadNames()) {
    if (name != "abs_handler_thr" && name != "tts_abs_handler") ++count;
  }
  return count;
}

struct App {
  static void OnEvent(void*, int event, const char* task_id, int) {
    std::lock_guard<std::mutex> lock(Get().mutex);
    Get().tts_events.push_back(std::string(task_id != nullptr ? task_id : "") + ":" + std::to_string(event));
  }
  static void OnData(void*, const char*, int, const char* audio, int audio_len, const char* task_id) {
    std::lock_guard<std::mutex> lock(Get().mutex);
    if (audio != nullptr && audio_len > 0) {
      Get().audio[task_id != nullptr ? task_id : ""].append(audio, static_cast<size_t>(audio_len));
    }
  }
  static void OnDialogEvent(void*, int32_t event, int64_t, const char*, const char* asr, bool finish, int32_t) {
    std::lock_guard<std::mutex> lock(Get().mutex);
    Get().dialog_events.push_back(DialogEvent{event, asr != nullptr ? asr : "", finish});
  }
  // One frame of the speech per call, then silence.
  static int32_t OnNeedAudio(void*, char* buffer, int32_t length) {
    if (length <= 0) return 0;
    App& app = Get();
    std::memset(buffer, 0, static_cast<size_t>(length));
    std::lock_guard<std::mutex> lock(app.mutex);
    if (app.speech_at < app.speech.size()) {
      const size_t n = std::min(static_cast<size_t>(length), app.speech.size() - app.speech_at);
      std::memcpy(buffer, app.speech.data() + app.speech_at, n);
      app.speech_at += n;
    }
    return length;
  }
  static void OnAudioState(void*, int32_t) {}

  static App& Get() {
    static App* app = new App;
    return *app;
  }
  bool Has(const std::string& event) {
    std::lock_guard<std::mutex> lock(mutex);
    for (const std::string& e : tts_events) {
      if (e == event) return true;
    }
    return false;
  }
  std::string AudioOf(const std::string& task) {
    std::lock_guard<std::mutex> lock(mutex);
    return audio[task];
  }

  struct DialogEvent {
    int32_t event;
    std::string asr;
    bool finish;
  };
  void StartDialog(const std::string& pcm) {
    std::lock_guard<std::mutex> lock(mutex);
    dialog_events.clear();
    speech = pcm;
    speech_at = 0;
  }
  std::vector<DialogEvent> DialogEvents() {
    std::lock_guard<std::mutex> lock(mutex);
    return dialog_events;
  }
  bool Finished() {
    for (const DialogEvent& e : DialogEvents()) {
      if (e.finish) return true;
    }
    return false;
  }
  bool SpeechServed() {
    std::lock_guard<std::mutex> lock(mutex);
    return speech_at >= speech.size();
  }

  std::mutex mutex;
  std::vector<std::string> tts_events;
  std::map<std::string, std::string> audio;
  std::vector<DialogEvent> dialog_events;
  std::string speech;  // served to the dialog from speech_at on
  size_t speech_at = 0;
};

std::string Names(const std::vector<App::DialogEvent>& events) {
  std::string out;
  for (const auto& e : events) out += std::to_string(e.event) + (e.finish ? "! " : " ");
  return out;
}

// espeak-ng speech as 16 kHz 16-bit mono PCM in whole 20 ms frames; empty
// when the tools are missing.
std::string Speech(const TempDir& dir) {
  const std::string wav = dir.File("s.wav");
  const std::string raw = dir.File("s.raw");
  const std::string command = "espeak-ng -w '" + wav + "' 'what is the weather like today' >/dev/null 2>&1 && sox '" +
                              wav + "' -r 16000 -c 1 -b 16 -e signed-integer -L '" + raw + "' >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) return "";
  std::string pcm = orv::test::ReadFile(raw);
  pcm.resize(pcm.size() / 640 * 640);
  return pcm;
}

// The stand-in's test audio: chunk i holds (i + j) % 256 at byte j.
std::string TestAudio(int chunks, size_t chunk_bytes) {
  std::string out;
  for (int i = 0; i < chunks; ++i) {
    for (size_t j = 0; j < chunk_bytes; ++j) out.push_back(static_cast<char>((i + j) % 256));
  }
  return out;
}

class ApiStandinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mkdir(dir.File("tts").c_str(), 0700);
    mkdir(dir.File("debug").c_str(), 0700);
    mkdir(dir.File("mandarin").c_str(), 0700);
    orv::test::WriteFile(dir.File("tts/parameter.cfg"), orv::test::ParameterFile(dir.File("debug")));
    WriteConfig(false);
  }
  // orv.json; `debug`: the speech engine's speech dump on too.
  void WriteConfig(bool debug) {
    orv::test::WriteFile(dir.File("orv.json"), std::string(R"({"orv_config":{"service_mode":"kModeFullCloud")") +
                                                   (debug ? R"(,"debug_sr":true)" : "") +
                                                   R"(},"audio_config":{"a16k":)" + kAudioMember +
                                                   R"(},"kiv_config":{"url":")" + orv::test::SynthesisUrl() +
                                                   R"(","key":")" + orv::test::kTtsAppKey + R"(","token":")" +
                                                   orv::test::kTtsToken + R"("}})");
  }
  void TearDown() override {
    orv_tts_release(nullptr);
    orv_release(nullptr);
  }

  std::string InitText(bool debug = false) {
    return R"({"workspace":")" + dir.path() + R"(","device_id":"dev-standin","url":")" + orv::test::SynthesisUrl() +
           R"(","app_key":")" + orv::test::kTtsAppKey + R"(","token":")" + orv::test::kTtsToken +
           (debug ? R"(","save_wav":"true)" : "") + R"("})";
  }
  // `debug`: the debug log, the speech engine's logs and the voice dumps on.
  int32_t InitDialog(bool debug = false) {
    OrvDialogCallbacks callbacks{&App::OnDialogEvent, nullptr, &App::OnNeedAudio, &App::OnAudioState,
                                 nullptr,             nullptr, nullptr};
    return orv_initialize(InitText(debug).c_str(), &callbacks, nullptr, 3, debug);
  }
  int32_t InitSynthesis() {
    OrvTtsCallbacks callbacks{&App::OnEvent, &App::OnData, nullptr, nullptr, nullptr};
    return orv_tts_initialize(InitText().c_str(), &callbacks, nullptr, 3, false);
  }

  // Releases the dialog side, which ends its event thread once every event
  // is out, and answers the events, leaving out the dialog's extra notice
  // (20, the dialog id), which may follow the finish.
  static std::vector<App::DialogEvent> EventsUntilRelease() {
    EXPECT_EQ(orv_release(nullptr), 0);
    std::vector<App::DialogEvent> events = App::Get().DialogEvents();
    if (!events.empty() && events.back().event == 20) events.pop_back();
    return events;
  }

  TempDir dir;
};

TEST_F(ApiStandinTest, SynthesisReturnsTheAudioTheCloudSent) {
  ASSERT_EQ(InitSynthesis(), 0);
  ASSERT_EQ(orv_tts_play("1", "say-1", "hello from the stand-in", nullptr), 0);
  ASSERT_TRUE(orv::test::WaitUntil([] { return App::Get().Has("say-1:1"); }, std::chrono::seconds(10)));
  EXPECT_TRUE(App::Get().Has("say-1:0"));
  EXPECT_EQ(App::Get().AudioOf("say-1"), TestAudio(3, 640));
  EXPECT_EQ(orv_tts_release(nullptr), 0);
}

// The voice dialog: speech served frame by frame; nothing here ends the
// speech, so the application stops the dialog once it is out (unless the
// dialog finished on its own), and the results follow.
TEST_F(ApiStandinTest, VoiceDialogGivesTheCloudsTextThenOneFinish) {
  const std::string speech = Speech(dir);
  if (speech.empty()) GTEST_SKIP() << "espeak-ng or sox not installed";
  ASSERT_EQ(InitDialog(), 0);
  App::Get().StartDialog(speech);
  ASSERT_EQ(orv_dialog_start(2, nullptr, nullptr), 0);
  ASSERT_TRUE(orv::test::WaitUntil([] { return App::Get().SpeechServed() || App::Get().Finished(); },
                                   std::chrono::seconds(10)))
      << Names(App::Get().DialogEvents());
  if (!orv::test::WaitUntil([] { return App::Get().Finished(); }, std::chrono::milliseconds(1500))) {
    // A dialog finishing meanwhile refuses the stop: not a fault. A stop
    // that waited out its bound (240084) is.
    const int32_t stopped = orv_dialog_cancel(false, nullptr);
    EXPECT_TRUE(stopped == 0 || stopped == 240014) << stopped;
  }
  ASSERT_TRUE(orv::test::WaitUntil([] { return App::Get().Finished(); }, std::chrono::seconds(10)))
      << Names(App::Get().DialogEvents());
  const auto events = EventsUntilRelease();
  const std::string names = Names(events);
  size_t finishes = 0;
  size_t results = 0;
  for (const auto& e : events) {
    finishes += e.finish ? 1 : 0;
    if (e.event == 9) {
      ++results;
      EXPECT_NE(e.asr.find("final text"), std::string::npos) << e.asr;
    }
    EXPECT_NE(e.event, 10) << names;  // no recognition error
  }
  EXPECT_EQ(results, 1u) << names;
  EXPECT_EQ(finishes, 1u) << names;
  ASSERT_FALSE(events.empty());
  EXPECT_TRUE(events.back().finish) << names;
  // The recognition result comes before the dialog's answer and the finish.
  size_t at_result = events.size();
  size_t at_dialog = events.size();
  for (size_t i = 0; i < events.size(); ++i) {
    if (events[i].event == 9 && at_result == events.size()) at_result = i;
    if (events[i].event == 13 && at_dialog == events.size()) at_dialog = i;
  }
  EXPECT_LT(at_result, at_dialog) << names;
}

TEST_F(ApiStandinTest, TextDialogGivesItsResult) {
  ASSERT_EQ(InitDialog(), 0);
  App::Get().StartDialog("");
  ASSERT_EQ(orv_text_dialog_start("how are you", nullptr, true, nullptr, nullptr), 0);
  ASSERT_TRUE(orv::test::WaitUntil([] { return App::Get().Finished(); }, std::chrono::seconds(10)))
      << Names(App::Get().DialogEvents());
  const auto events = EventsUntilRelease();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().event, 16) << Names(events);
  EXPECT_TRUE(events.back().finish);
  for (const auto& e : events) EXPECT_NE(e.event, 17) << Names(events);  // no text dialog error
}

TEST_F(ApiStandinTest, InitialisesTheRealEnginesOutsideTests) {
  orv::test::LogCapture log;
  ASSERT_EQ(InitDialog(), 0);
  EXPECT_TRUE(log.NeverMentions(orv::test::kTtsToken));
  EXPECT_EQ(orv_initialize(InitText().c_str(), nullptr, nullptr, 3, false), 240012);
  EXPECT_EQ(orv_release(nullptr), 0);
}

// A hundred cycles of real dialogs while a long synthesis plays on the other
// side: each call answers, and afterwards no thread of the dialog side is
// left. Every debug log and dump is on: each release meets the local
// engine's callbacks of a turn that has just begun, which read the switches.
TEST_F(ApiStandinTest, HundredCyclesWithSynthesisPlayingLeaveNoThreads) {
  WriteConfig(true);
  const size_t baseline = ThreadCount();
  ASSERT_EQ(InitSynthesis(), 0);
  // The synthesis side adds its handle's routine thread once it plays.
  const size_t with_synthesis = baseline + 1;
  std::atomic<bool> done{false};
  orv::test::ScopedThread speaker([&] {
    int n = 0;
    while (!done.load()) {
      const std::string task = "loop-" + std::to_string(n++);
      if (orv_tts_play("1", task.c_str(), "a sentence to speak", nullptr) != 0) break;
      orv::test::WaitUntil([&] { return App::Get().Has(task + ":1") || done.load(); }, std::chrono::seconds(10));
    }
  }, [&] { done = true; });
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(InitDialog(true), 0) << i;
    // Real dialogs against the stand-in, ended by a cancel and a stop. (A
    // speech engine thread given the id of an earlier cycle's recorder
    // thread once had its recorder start refused, 110004.)
    ASSERT_EQ(orv_dialog_start(1, nullptr, nullptr), 0) << i;
    orv_dialog_cancel(true, nullptr);
    ASSERT_EQ(orv_dialog_start(1, nullptr, nullptr), 0) << i;
    // Refused at once while the turn has not begun (240014); never a stop
    // that waited out its bound.
    const int32_t stopped = orv_dialog_cancel(false, nullptr);
    ASSERT_TRUE(stopped == 0 || stopped == 240014) << i << ": " << stopped;
    ASSERT_EQ(orv_release(nullptr), 0) << i;
  }
  speaker.Join();
  EXPECT_TRUE(orv::test::WaitUntil([&] { return ThreadCount() <= with_synthesis; }, std::chrono::seconds(5)))
      << ThreadList() << ", " << with_synthesis << " before";
  EXPECT_EQ(orv_tts_release(nullptr), 0);
  EXPECT_TRUE(orv::test::WaitUntil([&] { return ThreadCount() <= baseline; }, std::chrono::seconds(5)))
      << ThreadList() << ", " << baseline << " at first";
}

}  // namespace
