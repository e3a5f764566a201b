// The SDK when the process has run out of descriptors, as an application
// meets it once after a leak elsewhere: a handler thread that cannot make its
// wake-up descriptor does not start, leaves nothing behind and is started by
// the next call once descriptors are free again; an initialisation that
// fails on the way answers the code of what failed, at once. The process
// story: the first API calls of this process are made with no descriptor
// free, so the API layers' threads are not running yet.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "api/orv_api.h"
#include "cloud/kiv_asr.h"
#include "cloud/kiv_st.h"
#include "cloud/kiv_wwv.h"
#include "support/audio_setup.h"
#include "support/descriptors.h"
#include "support/test_paths.h"
#include "support/wait.h"

namespace {

using orv::test::OpenDescriptors;
using orv::test::ScarceDescriptors;
using orv::test::TempDir;

bool HasThread(const std::string& name) {
  const std::vector<std::string> names = orv::test::ThreadNames();
  return std::find(names.begin(), names.end(), name) != names.end();
}

struct Completion {
  static void Callback(void* user, int32_t code, const char*) {
    auto* self = static_cast<Completion*>(user);
    self->code = code;
    self->done.Set();
  }
  OrvAsyncCallback Record() { return OrvAsyncCallback{&Completion::Callback, this}; }
  int32_t code = -1;
  orv::test::Latch done;
};

void OnEvent(void*, int32_t, int64_t, const char*, const char*, bool, int32_t) {}
int32_t OnNeedAudio(void*, char*, int32_t) { return 0; }
void OnAudioState(void*, int32_t) {}

class DescriptorLimitTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef ORV_TEST_TYPE_CHECKS_NEED_DESCRIPTORS
    GTEST_SKIP() << "the sanitizer's type checks cannot run without a free descriptor";
#endif
    mkdir(dir.File("mandarin").c_str(), 0700);
    mkdir(dir.File("mandarin/grammar").c_str(), 0700);
    mkdir(dir.File("debug").c_str(), 0700);
    orv::test::WriteFile(dir.File("orv.json"), std::string(R"({"orv_config":{"service_mode":"kModeFullCloud"},)") +
                                                   R"("audio_config":{"a16k":)" + orv::test::kAudioMember +
                                                   R"(},"kiv_config":{"url":"ws://127.0.0.1:9/cloud","key":"k",)" +
                                                   R"("token":"t"}})");
    orv::test::WriteFile(dir.File("cei.json"),
                         R"({"cei":{"cei_param_audio_format_str":"16K16bitMono","cei_param_device_type":"car"}})");
  }
  void TearDown() override { orv_release(nullptr); }

  int32_t Init() {
    const std::string params = R"({"workspace":")" + dir.path() + R"(","device_id":"dev-fd"})";
    OrvDialogCallbacks callbacks{&OnEvent, nullptr, &OnNeedAudio, &OnAudioState, nullptr, nullptr, nullptr};
    return orv_initialize(params.c_str(), &callbacks, nullptr, 4, false);
  }

  TempDir dir;
};

TEST_F(DescriptorLimitTest, AHandlerThreadThatCouldNotStartIsStartedByTheNextCall) {
  const int descriptors = OpenDescriptors();
  {
    ScarceDescriptors none(0);
    EXPECT_EQ(Init(), 240200);
    EXPECT_EQ(orv_tts_release(nullptr), 240200);
    Completion async;
    OrvAsyncCallback record = async.Record();
    EXPECT_EQ(orv_release(&record), 0);
    ASSERT_TRUE(async.done.Wait());
    EXPECT_EQ(async.code, 240200);
  }
  // Nothing of the failed starts is left.
  EXPECT_EQ(OpenDescriptors(), descriptors);
  EXPECT_TRUE(orv::test::WaitUntil([] { return !HasThread("abs_handler_thr") && !HasThread("tts_abs_handler"); }));

  // Descriptors are free again: each layer's next call starts its thread.
  EXPECT_EQ(orv_tts_release(nullptr), 140001);
  EXPECT_EQ(Init(), 0);
  EXPECT_EQ(orv_release(nullptr), 0);
  EXPECT_TRUE(HasThread("abs_handler_thr"));
  EXPECT_TRUE(HasThread("tts_abs_handler"));
}

// The threads of this process by name, sorted (a name may repeat).
std::vector<std::string> SortedThreadNames() {
  std::vector<std::string> names = orv::test::ThreadNames();
  std::sort(names.begin(), names.end());
  return names;
}

// Waits until the process runs exactly `names`: a joined thread can stay
// listed for a moment after its join returns.
bool WaitForThreads(const std::vector<std::string>& names) {
  return orv::test::WaitUntil([&] { return SortedThreadNames() == names; });
}

// Each step of an initialisation that needs a descriptor, failing in turn
// (a row per number of free descriptors, up to the first that is enough):
// an initialisation answers 0 only when every thread of the SDK runs, else
// the code of what failed (the configuration that could not be read, a
// thread that could not start), at once instead of after a wait for a
// thread that never ran. Nothing of a failed initialisation is left, nor of
// a release, and the next initialisation with descriptors free works.
TEST_F(DescriptorLimitTest, AnInitialisationShortOfDescriptorsAnswersWhatFailed) {
  // Both layers' threads run (their first calls start them); a first cycle
  // shows the threads of an initialised SDK and that a release leaves none.
  orv_release(nullptr);
  orv_tts_release(nullptr);
  const std::vector<std::string> idle_threads = SortedThreadNames();
  ASSERT_EQ(Init(), 0);
  const std::vector<std::string> initialised_threads = SortedThreadNames();
  ASSERT_EQ(orv_release(nullptr), 0);
  ASSERT_TRUE(WaitForThreads(idle_threads)) << ::testing::PrintToString(SortedThreadNames());
  ASSERT_GT(initialised_threads.size(), idle_threads.size());
  const int descriptors = OpenDescriptors();
  std::set<int32_t> codes;
  bool initialised = false;
  for (int free_count = 0; free_count <= 32 && !initialised; ++free_count) {
    SCOPED_TRACE("free descriptors: " + std::to_string(free_count));
    int32_t code = -1;
    const auto begin = std::chrono::steady_clock::now();
    {
      ScarceDescriptors scarce(free_count);
      code = Init();
    }
    const auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_LT(took, std::chrono::seconds(5));
    if (code == 0) {
      initialised = true;
      EXPECT_EQ(SortedThreadNames(), initialised_threads) << "initialised without all of its threads";
      EXPECT_EQ(orv_release(nullptr), 0);
    } else {
      codes.insert(code);
      EXPECT_TRUE(code == 240200 || code == 240021) << code;
    }
    EXPECT_TRUE(WaitForThreads(idle_threads)) << ::testing::PrintToString(SortedThreadNames());
    EXPECT_EQ(OpenDescriptors(), descriptors);

    // Descriptors are free again: a whole cycle works.
    ASSERT_EQ(Init(), 0);
    EXPECT_EQ(orv_dialog_start(1, nullptr, nullptr), 0);
    EXPECT_EQ(orv_dialog_cancel(true, nullptr), 0);
    ASSERT_EQ(orv_release(nullptr), 0);
    EXPECT_TRUE(WaitForThreads(idle_threads)) << ::testing::PrintToString(SortedThreadNames());
    if (HasFailure()) break;  // one broken row tells it all
  }
  EXPECT_TRUE(initialised);
  EXPECT_EQ(codes.count(240021), 1u);
  EXPECT_EQ(codes.count(240200), 1u);
}

// A cloud wrapper whose thread cannot start says so (the speech engine's
// initialisation then fails instead of running without it), leaves nothing
// behind, and starts its thread at the next Init.
TEST_F(DescriptorLimitTest, ACloudWrapperWhoseThreadCannotStartSaysSo) {
  KivConfig config;
  config.SetUrl("ws://127.0.0.1:9/cloud");
  config.SetKey("k");
  config.SetToken("t");
  KivAsr asr;
  KivWwv wwv;
  KivSt st;
  struct Row {
    const char* thread;
    std::function<bool()> init;
    std::function<void()> release;
  };
  const Row rows[] = {{"kiv_asr_thread", [&] { return asr.Init(KivAsrListener(), config); }, [&] { asr.Release(); }},
                      {"kiv_wwv_thread", [&] { return wwv.Init(KivWwvListener(), config); }, [&] { wwv.Release(); }},
                      {"kiv_st_thread", [&] { return st.Init(KivStListener(), config); }, [&] { st.Release(); }}};
  const int descriptors = OpenDescriptors();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.thread);
    {
      ScarceDescriptors none(0);
      EXPECT_FALSE(row.init());
    }
    // The failed start has joined its thread; the task's entry under /proc
    // can outlive the join for a moment (under qemu-user, noticeably).
    EXPECT_TRUE(orv::test::WaitUntil([&] { return !HasThread(row.thread); }));
    EXPECT_EQ(OpenDescriptors(), descriptors);
    EXPECT_TRUE(row.init());
    EXPECT_TRUE(HasThread(row.thread));
    row.release();
    EXPECT_TRUE(orv::test::WaitUntil([&] { return !HasThread(row.thread); }));
    EXPECT_EQ(OpenDescriptors(), descriptors);
  }
}

}  // namespace
