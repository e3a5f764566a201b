#include "audio/audio_manager_if.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "support/scoped_thread.h"
#include "support/scripted_audio_host.h"
#include "support/test_paths.h"

namespace {

using orv::AudioManagerIf;
using orv::test::LogCapture;

using orv::test::AudioReply;
using orv::test::ScriptedAudioHost;

std::vector<uint8_t> Samples(int count, int16_t value) {
  std::vector<uint8_t> bytes(static_cast<size_t>(count) * 2);
  for (int i = 0; i < count; ++i) {
    bytes[2 * i] = static_cast<uint8_t>(static_cast<uint16_t>(value) & 0xff);
    bytes[2 * i + 1] = static_cast<uint8_t>(static_cast<uint16_t>(value) >> 8);
  }
  return bytes;
}

TEST(AudioLevelTest, LevelTable) {
  LogCapture capture;
  struct Case {
    std::vector<uint8_t> block;
    float level;
  };
  const Case cases[] = {
      {Samples(160, 0), -160.0f},        {Samples(160, 32767), 0.0f},   {Samples(160, -32768), 0.0f},
      {Samples(320, 1000), -53.33330f},  {Samples(320, -100), -88.88836f}, {std::vector<uint8_t>{0x7f}, 0.0f},
      {std::vector<uint8_t>{}, 1.0f},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(AudioManagerIf::CalculateRms(c.block.data(), static_cast<int32_t>(c.block.size())), c.level, 1e-4)
        << c.block.size() << " bytes";
  }
  EXPECT_FLOAT_EQ(AudioManagerIf::CalculateRms(nullptr, 640), 1.0f);
  EXPECT_TRUE(capture.Contains("OnRmsChanged buffer is nullptr!"));
}

class AudioManagerIfTest : public ::testing::Test {
 protected:
  void SetUp() override { source_.SetWaits(kShortWaitMs, kShortWaitMs); }
  void TearDown() override {
    host_.Unblock();
    source_.Release();
  }

  static constexpr int kShortWaitMs = 100;
  LogCapture capture_;
  ScriptedAudioHost host_;
  AudioManagerIf source_;
};

TEST_F(AudioManagerIfTest, StatesAndReadsReachTheApplication) {
  ASSERT_EQ(source_.Init(&host_, true), 0);
  source_.Open(3, 1, 4, AudioManagerIf::kSampleFormat16Bit, 0, 2);
  host_.Script({AudioReply::Filled(320, 0x11, 320), AudioReply::Filled(640, 0x22, 1000)});
  std::vector<uint8_t> buffer(640, 0xAA);
  // The application fills half the frame: half is delivered, the rest of
  // the caller's buffer stays as it was.
  EXPECT_EQ(source_.Read(buffer.data(), 640), 320);
  EXPECT_EQ(buffer[319], 0x11);
  EXPECT_EQ(buffer[320], 0xAA);
  // A count above the size asked for is clamped.
  EXPECT_EQ(source_.Read(buffer.data(), 640), 640);
  EXPECT_TRUE(capture_.Contains("clamped"));
  EXPECT_EQ(source_.GetLastError(), 0);
  ASSERT_EQ(host_.Levels().size(), 2u);
  EXPECT_EQ(host_.LevelValues(), (std::vector<int32_t>{0, 0}));  // the level's integer is always 0
  EXPECT_FLOAT_EQ(host_.Levels()[0], AudioManagerIf::CalculateRms(std::vector<uint8_t>(320, 0x11).data(), 320));
  source_.Pause();
  source_.Close();
  EXPECT_EQ(host_.States(), (std::vector<int32_t>{orv::kAudioStateOpen, orv::kAudioStatePause, orv::kAudioStateClose}));
  EXPECT_TRUE(capture_.Contains("wait open complete"));

  // Another sample width gets no level.
  source_.Open(3, 1, 4, 6, 0, 2);
  host_.Script({AudioReply::Filled(640, 0x33, 640)});
  EXPECT_EQ(source_.Read(buffer.data(), 640), 640);
  EXPECT_EQ(host_.Levels().size(), 2u);
  EXPECT_FLOAT_EQ(source_.GetLevel(), 1.0f);
}

TEST_F(AudioManagerIfTest, WithoutTheApplicationNothingHappens) {
  ASSERT_EQ(source_.Init(&host_, false), 0);
  source_.Open(3, 1, 4, 2, 0, 2);
  source_.Pause();
  source_.Close();
  std::vector<uint8_t> buffer(640);
  capture_.Clear();
  EXPECT_EQ(source_.Read(buffer.data(), 640), 0);
  EXPECT_TRUE(capture_.Entries().empty());
  EXPECT_EQ(source_.GetLastError(), 0);
  EXPECT_TRUE(host_.States().empty());
  EXPECT_EQ(host_.Reads(), 0);
  EXPECT_EQ(source_.Read(nullptr, 640), 0);
  EXPECT_EQ(source_.Read(buffer.data(), 0), 0);
  EXPECT_EQ(capture_.Count("AudioManagerIf Read with nullptr or invalid size"), 2u);
}

TEST_F(AudioManagerIfTest, ReadThatTimesOutNeverWritesLater) {
  ASSERT_EQ(source_.Init(&host_, true), 0);
  source_.Open(3, 1, 4, 2, 0, 2);
  host_.Script({AudioReply::Filled(640, 0x11, 640, true), AudioReply::Filled(640, 0x22, 640)});
  std::vector<uint8_t> stale(640, 0xAA);
  EXPECT_EQ(source_.Read(stale.data(), 640), 0);
  EXPECT_TRUE(capture_.Contains("wait read timeout"));
  EXPECT_EQ(source_.GetLastError(), orv::kAudioErrNoData);

  // The next read is queued behind the stuck one. The stuck one's late
  // completion wakes its waiter early; it keeps waiting for its own answer.
  std::vector<uint8_t> fresh(640, 0);
  int32_t got = -1;
  source_.SetWaits(5000, kShortWaitMs);
  orv::test::ScopedThread reader([&] { got = source_.Read(fresh.data(), 640); }, [&] { host_.Unblock(); });
  ASSERT_TRUE(host_.WaitForReads(1));
  reader.Join();
  EXPECT_EQ(got, 640);
  EXPECT_EQ(fresh, std::vector<uint8_t>(640, 0x22));
  EXPECT_EQ(stale, std::vector<uint8_t>(640, 0xAA));  // the late answer went nowhere
  EXPECT_EQ(source_.GetLastError(), orv::kAudioErrNoData);  // sticky once set
}

TEST_F(AudioManagerIfTest, AbandonedReadIsNotAskedForAgain) {
  ASSERT_EQ(source_.Init(&host_, true), 0);
  host_.Script({AudioReply::Filled(640, 0x11, 640, true), AudioReply::Filled(640, 0x22, 640), AudioReply::Filled(640, 0x33, 640)});
  std::vector<uint8_t> buffer(640);
  EXPECT_EQ(source_.Read(buffer.data(), 640), 0);  // stuck in the application
  EXPECT_EQ(source_.Read(buffer.data(), 640), 0);  // queued behind it, given up
  host_.Unblock();
  source_.SetWaits(5000, kShortWaitMs);
  EXPECT_EQ(source_.Read(buffer.data(), 640), 640);
  // The second read was dropped unanswered: the application saw two calls.
  EXPECT_EQ(host_.Reads(), 2);
  EXPECT_EQ(buffer[0], 0x22);
}

TEST_F(AudioManagerIfTest, ReleaseLeavesNoWorker) {
  const int before = orv::test::CountThreads();
  for (int cycle = 0; cycle < 3; ++cycle) {
    ASSERT_EQ(source_.Init(&host_, true), 0);
    // A second Init replaces the worker.
    ASSERT_EQ(source_.Init(&host_, true), 0);
    EXPECT_TRUE(orv::test::WaitForThreadsAtMost(before + 1));
    source_.Release();
    EXPECT_TRUE(orv::test::WaitForThreadsAtMost(before));
  }

  // A worker stuck in the application is waited for only so long; it ends
  // as soon as the application returns, without calling it again.
  ASSERT_EQ(source_.Init(&host_, true), 0);
  host_.Script({AudioReply::Filled(640, 0x11, 640, true), AudioReply::Filled(640, 0x22, 640)});
  std::vector<uint8_t> buffer(640);
  EXPECT_EQ(source_.Read(buffer.data(), 640), 0);
  source_.Release();
  EXPECT_TRUE(capture_.Contains("callback_thread did not exit"));
  host_.Unblock();
  EXPECT_TRUE(orv::test::WaitForThreadsAtMost(before));
  EXPECT_EQ(host_.Reads(), 1);
}

}  // namespace
