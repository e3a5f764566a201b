// The synthesis side when the process has run out of descriptors: each
// initialisation short of them answers the code of what failed (the API
// thread that could not start, the parameter file that could not be opened)
// with a line saying why, leaves nothing behind, and once descriptors are
// free again the same process initialises and speaks. The process story:
// the first synthesis call of this process is made with no descriptor free,
// so the synthesis API thread is not running yet.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "api/orv_api.h"
#include "support/descriptors.h"
#include "support/log_capture.h"
#include "support/test_paths.h"
#include "support/wait.h"
#include "tts/engine_fixture.h"

namespace {

using orv::test::LogCapture;
using orv::test::OpenDescriptors;
using orv::test::ScarceDescriptors;
using orv::test::TempDir;

// The synthesis events the application received, as "<task>:<event>:<code>".
struct Events {
  static Events& Get() {
    static Events* events = new Events;
    return *events;
  }
  static void OnEvent(void*, int event, const char* task_id, int code) {
    Events& self = Get();
    std::lock_guard<std::mutex> lock(self.mutex);
    self.all.push_back(std::string(task_id != nullptr ? task_id : "") + ":" + std::to_string(event) + ":" +
                       std::to_string(code));
  }
  bool Has(const std::string& event) {
    std::lock_guard<std::mutex> lock(mutex);
    for (const std::string& e : all) {
      if (e == event) return true;
    }
    return false;
  }
  std::mutex mutex;
  std::vector<std::string> all;
};

void OnData(void*, const char*, int, const char*, int, const char*) {}
void OnVolume(void*, int, int) {}

class TtsDescriptorLimitTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef ORV_TEST_TYPE_CHECKS_NEED_DESCRIPTORS
    GTEST_SKIP() << "the sanitizer's type checks cannot run without a free descriptor";
#endif
    mkdir(dir.File("tts").c_str(), 0700);
    mkdir(dir.File("debug").c_str(), 0700);
    orv::test::WriteFile(dir.File("tts/parameter.cfg"), orv::test::ParameterFile(dir.File("debug")));
    url = orv::test::SynthesisUrl();  // the stand-in listens before descriptors run short
  }
  void TearDown() override { orv_tts_release(nullptr); }

  int32_t Init() {
    const std::string params = R"({"workspace":")" + dir.path() + R"(","device_id":"dev-fd","url":")" + url +
                               R"(","app_key":")" + orv::test::kTtsAppKey + R"(","token":")" +
                               orv::test::kTtsToken + R"("})";
    OrvTtsCallbacks callbacks{&Events::OnEvent, &OnData, &OnVolume, nullptr, nullptr};
    return orv_tts_initialize(params.c_str(), &callbacks, nullptr, 2, false);
  }

  // Descriptors are free: the same process initialises, speaks a text and
  // releases.
  void ExpectAWholeCycle(const std::string& task_id) {
    ASSERT_EQ(Init(), 0);
    ASSERT_EQ(orv_tts_play("1", task_id.c_str(), "a text once descriptors are free", nullptr), 0);
    EXPECT_TRUE(orv::test::WaitUntil([&] { return Events::Get().Has(task_id + ":1:0"); }, std::chrono::seconds(10)));
    EXPECT_TRUE(Events::Get().Has(task_id + ":0:0"));
    EXPECT_EQ(orv_tts_release(nullptr), 0);
  }

  TempDir dir;
  std::string url;
};

TEST_F(TtsDescriptorLimitTest, TheFirstCallShortOfDescriptorsAnswersThatItsThreadCouldNotStart) {
  {
    ScarceDescriptors none(0);
    EXPECT_EQ(Init(), 240200);
  }
  ExpectAWholeCycle("first");
}

// A row per number of free descriptors, up to the first that is enough.
TEST_F(TtsDescriptorLimitTest, AnInitialisationShortOfDescriptorsAnswersWhatFailed) {
  // The API thread runs (its first call starts it).
  orv_tts_release(nullptr);
  const int descriptors = OpenDescriptors();
  std::set<int32_t> codes;
  bool initialised = false;
  for (int free_count = 0; free_count <= 16 && !initialised; ++free_count) {
    SCOPED_TRACE("free descriptors: " + std::to_string(free_count));
    LogCapture log;
    int32_t code = -1;
    const auto begin = std::chrono::steady_clock::now();
    {
      ScarceDescriptors scarce(free_count);
      code = Init();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
    if (code == 0) {
      initialised = true;
      EXPECT_EQ(orv_tts_release(nullptr), 0);
    } else {
      codes.insert(code);
      // The parameter file is there: not "local synthesis not available".
      EXPECT_EQ(code, 140012);
      EXPECT_TRUE(log.Contains(dir.File("tts/parameter.cfg") + " cannot be opened: Too many open files"));
      EXPECT_FALSE(log.Contains("use default value"));
    }
    EXPECT_EQ(OpenDescriptors(), descriptors);
    ExpectAWholeCycle("row-" + std::to_string(free_count));
    if (HasFailure()) break;  // one broken row tells it all
  }
  EXPECT_TRUE(initialised);
  EXPECT_EQ(codes.count(140012), 1u);
}

}  // namespace
