// The performance mode through the dialog engine: a test list replaces the
// application's audio, the delivered events are stamped, a finished dialog
// writes its row, and a used-up or unreadable list ends the start with event
// 26 and 240130. One process story: the tracker is process-wide.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dialog/dialog_engine_impl.h"
#include "dialog/dialog_events.h"
#include "engine_fixture.h"
#include "perf/performance.h"
#include "support/log_capture.h"
#include "support/test_paths.h"
#include "support/wait.h"

namespace orv::test {
namespace {

constexpr int32_t kFrame = 640;
std::atomic<int64_t> g_now{0};

// A list line: path, wake word, text, eight unused fields, kind, times.
std::string Line(const std::string& path, const std::string& kind, const std::string& wuw_times,
                 const std::string& asr_times) {
  std::string line = path + "\thello\tturn on the light";
  for (int i = 3; i <= 10; ++i) line += "\tx";
  return line + "\t" + kind + "\t" + wuw_times + "\t" + asr_times + "\n";
}

class DialogPerformanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_now = 0;
    calLatencySetClock([] { return g_now.load(); });
    product.SetServiceMode(0);
    product.SetServiceType(0);  // the final result finishes the dialog
    MakeEngine();
  }
  // A fresh engine whose application delivers a pattern the test audio must
  // replace.
  void MakeEngine() {
    engine = std::make_unique<DialogEngineImpl>(&product, ScriptedFactory(&asr));
    DialogListener made = listener.Make();
    made.on_need_audio_data = [](void*, void* buffer, int32_t length) -> int32_t {
      std::memset(buffer, 0x55, static_cast<size_t>(length));
      return length;
    };
    engine->RegisterDialogListener(made);
    ASSERT_EQ(engine->Initialize({}, &product, CompleteKivConfig(), dir.path()), 0);
  }
  void TearDown() override {
    engine->Release();
    calLatencyCloseResultFile();
    trackModuleClose();
    calLatencySetClock(nullptr);
  }

  int32_t Start(const std::string& list) {
    DialogConfig config;
    config.SetUuid("perf-uuid");
    config.SetVadMode(1);
    config.SetPerformanceMode(true, list.c_str());
    uint32_t id = 0;
    return engine->StartDialog(config, &id, nullptr);
  }
  std::vector<std::string> ResultLines() {
    std::vector<std::string> lines;
    std::string text = ReadFile(dir.File("result.txt"));
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      lines.push_back(text.substr(start, end - start + 1));
      start = end + 1;
    }
    return lines;
  }

  TempDir dir;
  OrvConfig product;
  ScriptedAsrEngine* asr = nullptr;
  RecordingListener listener;
  std::unique_ptr<DialogEngineImpl> engine;
};

TEST_F(DialogPerformanceTest, ListAudioReplacesTheApplicationsAndTheDialogWritesItsRow) {
  WriteFile(dir.File("a.pcm"), std::string(4 * 32000, '\x11'));
  WriteFile(dir.File("list.txt"), "header\n" + Line(dir.File("a.pcm"), "ASR", "/", "[1.5][3.0]"));
  asr->ClearCalls();
  ASSERT_EQ(Start(dir.File("list.txt")), 0);
  // A speech-only test runs in vad mode 0.
  EXPECT_EQ(asr->Count("SetVadMode(0,local)") + asr->Count("SetVadMode(0,cloud)"), 1);
  ASSERT_TRUE(listener.WaitForCount(1));

  std::vector<uint8_t> frame(kFrame);
  for (int i = 0; i < 200; ++i) {
    g_now = (i + 1) * 20000;
    ASSERT_EQ(engine->RequestAudioData(frame.data(), kFrame), kFrame);
    ASSERT_EQ(frame[0], 0x11) << i;
    if (i == 80) {
      engine->GetEventCallback()->SendAsrEventVadStart();
      ASSERT_TRUE(listener.WaitForCount(2));
    }
    if (i == 160) {
      engine->GetEventCallback()->SendAsrEventVadEnd();
      ASSERT_TRUE(listener.WaitForCount(3));
    }
  }
  g_now = 3500000;
  engine->GetEventCallback()->SendAsrEventRecognitionResult(R"({"header":{"status":20000000},"payload":{"result":"on"}})", false,
                                          false);
  ASSERT_TRUE(WaitUntil([&] { return ResultLines().size() == 2; }));
  // Speech start at frame 74 (1.5 s) stamped at 1 620 000; speech end at
  // frame 149 (3.0 s) stamped at 3 220 000; the result at 3 500 000.
  EXPECT_EQ(ResultLines()[1], dir.File("a.pcm") +
                                  "\thello\tturn on the light\t0\t0\t0\t0\t120000\t220000\t0\t500000\t0\t0\n");
  // The finished test's node is gone: no test audio any more.
  EXPECT_EQ(engine->RequestAudioData(frame.data(), kFrame), 0);
  // The row is written before the finishing result reaches the listener: wait
  // for that too, or it could land after the clear below.
  ASSERT_TRUE(listener.WaitForCount(4));
  EXPECT_EQ(listener.Events()[3].event, kEventAsrResult);
  EXPECT_TRUE(listener.Events()[3].finish);

  // The list is used up: event 26, finishing, and 240130.
  listener.Clear();
  LogCapture log;
  EXPECT_EQ(Start(dir.File("list.txt")), kOrvErrPerformance);
  EXPECT_TRUE(log.Contains("End Processiong ===> file nodes used off."));
  ASSERT_TRUE(listener.WaitForCount(1));
  EXPECT_EQ(listener.Events()[0].event, kEventPerformanceFinish);
  EXPECT_TRUE(listener.Events()[0].finish);
}

TEST_F(DialogPerformanceTest, UnreadableListAndCancelledTest) {
  LogCapture log;
  EXPECT_EQ(Start(dir.File("none.txt")), kOrvErrPerformance);
  EXPECT_TRUE(log.Contains("DialogEngineImpl::StartDialog : Read file " + dir.File("none.txt") + " failed."));
  ASSERT_TRUE(listener.WaitForCount(1));
  EXPECT_EQ(listener.Events()[0].event, kEventPerformanceFinish);

  // Without the flag the application's audio passes unchanged.
  engine->Release();
  MakeEngine();
  std::vector<uint8_t> frame(kFrame);
  EXPECT_EQ(engine->RequestAudioData(frame.data(), kFrame), kFrame);
  EXPECT_EQ(frame[0], 0x55);

  // A cancelled test writes no row, and its node is freed.
  WriteFile(dir.File("a.pcm"), std::string(32000, '\x11'));
  WriteFile(dir.File("list.txt"), "header\n" + Line(dir.File("a.pcm"), "ASR", "/", "[0.1][0.5]") +
                                      Line(dir.File("a.pcm"), "ASR", "/", "[0.1][0.5]"));
  ASSERT_EQ(Start(dir.File("list.txt")), 0);
  EXPECT_EQ(engine->RequestAudioData(frame.data(), kFrame), kFrame);
  EXPECT_EQ(frame[0], 0x11);
  EXPECT_EQ(engine->StopDialog(true), 0);
  EXPECT_EQ(engine->RequestAudioData(frame.data(), kFrame), 0);
  EXPECT_EQ(ResultLines().size(), 1u);  // the header only
}

}  // namespace
}  // namespace orv::test
