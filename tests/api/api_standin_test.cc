// The SDK end to end through the C-level API only, with the real engines,
// against the stand-in of the cloud: a synthesis, and initialise / start /
// cancel / stop / release cycles while a synthesis plays, after which the
// SDK's threads are back to what they were.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <map>
#include <thread>
#include <mutex>
#include <string>
#include <vector>

#include "api/orv_api.h"
#include "support/log_capture.h"
#include "support/test_paths.h"
#include "support/wait.h"
#include "tts/engine_fixture.h"

namespace {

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
  static void OnDialogEvent(void*, int32_t event, int64_t, const char*, const char*, bool, int32_t) {
    std::lock_guard<std::mutex> lock(Get().mutex);
    Get().dialog_events.push_back(event);
  }
  static int32_t OnNeedAudio(void*, char* buffer, int32_t length) {
    std::memset(buffer, 0, static_cast<size_t>(length));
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

  std::mutex mutex;
  std::vector<std::string> tts_events;
  std::map<std::string, std::string> audio;
  std::vector<int32_t> dialog_events;
};

// The stand-in's test audio: chunk i holds (i + j) % 256 at byte j.
std::string TestAudio(int chunks, size_t chunk_bytes) {
  std::string out;
  for (int i = 0; i < chunks; ++i) {
    for (size_t j = 0; j < chunk_bytes; ++j) out.push_back(static_cast<char>((i + j) % 256));
  }
  return out;
}

const char kAudioMember[] = R"({"module_type":"internal","push_frame_time_len":100,
    "mic":{"name":"builtin","sample_rate":16000,"bits_per_sample":16,"channels":1,"cei_frame_time_len":20,
           "recording_interval":10},
    "speaker":{"name":"spk","sample_rate":16000,"bits_per_sample":16,"channels":1,"volume":80}})";

class ApiStandinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mkdir(dir.File("tts").c_str(), 0700);
    mkdir(dir.File("debug").c_str(), 0700);
    mkdir(dir.File("mandarin").c_str(), 0700);
    orv::test::WriteFile(dir.File("tts/parameter.cfg"), orv::test::ParameterFile(dir.File("debug")));
    orv::test::WriteFile(dir.File("orv.json"), std::string(R"({"audio_config":{"a16k":)") + kAudioMember +
                                                   R"(},"kiv_config":{"url":")" + orv::test::SynthesisUrl() +
                                                   R"(","key":")" + orv::test::kTtsAppKey + R"(","token":")" +
                                                   orv::test::kTtsToken + R"("}})");
  }
  void TearDown() override {
    orv_tts_release(nullptr);
    orv_release(nullptr);
  }

  std::string InitText() {
    return R"({"workspace":")" + dir.path() + R"(","device_id":"dev-standin","url":")" + orv::test::SynthesisUrl() +
           R"(","app_key":")" + orv::test::kTtsAppKey + R"(","token":")" + orv::test::kTtsToken + R"("})";
  }
  int32_t InitDialog() {
    OrvDialogCallbacks callbacks{&App::OnDialogEvent, nullptr, &App::OnNeedAudio, &App::OnAudioState,
                                 nullptr,             nullptr, nullptr};
    return orv_initialize(InitText().c_str(), &callbacks, nullptr, 3, false);
  }
  int32_t InitSynthesis() {
    OrvTtsCallbacks callbacks{&App::OnEvent, &App::OnData, nullptr, nullptr, nullptr};
    return orv_tts_initialize(InitText().c_str(), &callbacks, nullptr, 3, false);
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

TEST_F(ApiStandinTest, InitialisesTheRealEnginesOutsideTests) {
  orv::test::LogCapture log;
  ASSERT_EQ(InitDialog(), 0);
  EXPECT_TRUE(log.NeverMentions(orv::test::kTtsToken));
  EXPECT_EQ(orv_initialize(InitText().c_str(), nullptr, nullptr, 3, false), 240012);
  EXPECT_EQ(orv_release(nullptr), 0);
}

// A hundred cycles while a long synthesis plays on the other side: each
// call answers, and afterwards no thread of the dialog side is left.
TEST_F(ApiStandinTest, HundredCyclesWithSynthesisPlayingLeaveNoThreads) {
  const size_t baseline = ThreadCount();
  ASSERT_EQ(InitSynthesis(), 0);
  // The synthesis side adds its handle's routine thread once it plays.
  const size_t with_synthesis = baseline + 1;
  std::atomic<bool> done{false};
  std::thread speaker([&] {
    int n = 0;
    while (!done.load()) {
      const std::string task = "loop-" + std::to_string(n++);
      if (orv_tts_play("1", task.c_str(), "a sentence to speak", nullptr) != 0) break;
      orv::test::WaitUntil([&] { return App::Get().Has(task + ":1") || done.load(); }, std::chrono::seconds(10));
    }
  });
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(InitDialog(), 0) << i;
    orv_dialog_start(1, nullptr, nullptr);
    orv_dialog_cancel(true, nullptr);
    orv_dialog_start(1, nullptr, nullptr);
    orv_dialog_cancel(false, nullptr);
    ASSERT_EQ(orv_release(nullptr), 0) << i;
  }
  done = true;
  speaker.join();
  EXPECT_TRUE(orv::test::WaitUntil([&] { return ThreadCount() <= with_synthesis; }, std::chrono::seconds(5)))
      << ThreadList() << ", " << with_synthesis << " before";
  EXPECT_EQ(orv_tts_release(nullptr), 0);
  EXPECT_TRUE(orv::test::WaitUntil([&] { return ThreadCount() <= baseline; }, std::chrono::seconds(5)))
      << ThreadList() << ", " << baseline << " at first";
}

}  // namespace
