/*
 * Runs the audio processing thread against a fake engine and checks which frames come out for the
 * bytes pushed in. A test pushes bytes into the microphone or reference ring, the processing
 * thread cuts them into frames, and the fake engine stores a copy that the test waits for and
 * compares. The test thread steers the processing through the engine's atomic flags and also
 * checks captured log lines. Init must succeed before Start, and Release ends the run. In the
 * sizes used here 20 ms of audio is 320 samples or 640 bytes.
 */
#include "audio/audio_process_handler.h"

#include <gtest/gtest.h>
#include <json/value.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/json_writer.h"
#include "support/log_capture.h"
#include "support/scoped_thread.h"
#include "support/test_paths.h"

namespace {

using orv::AudioProcessThread;
using orv::test::LogCapture;

// The frame size that the tests rely on follows from this set-up: 16000 samples/s * 20 ms = 320
// samples, and at 2 bytes each 640 bytes. If parsing yields no set-up, the caller gets a default
// AudioConfig instead of an out-of-range access.
AudioConfig MakeConfig() {
  Json::Value member;
  orv::ParseJson(
      "{\"mic\":{\"name\":\"m\",\"sample_rate\":16000,\"bits_per_sample\":16,\"channels\":1,"
      "\"cei_frame_time_len\":20}}",
      orv::JsonParseMode::kLenient, &member);
  std::vector<AudioConfig> configs;
  ParseAudioConfig(0, member, &configs);
  return configs.empty() ? AudioConfig() : configs[0];
}

// The speech engine's side: flags and the frames pushed to the local engine.
class FakeEngine : public orv::AudioProcessHost {
 public:
  AudioConfig GetRecorderConfig() override { return config; }
  bool IsAsrStarted() override { return asr_start.load(); }
  bool IsAecState() override { return aec_state.load(); }
  void ExitAecState() override { aec_state = false; }
  bool IsAecAligned() override { return aec_aligned.load(); }
  void SetAecAligned(bool aligned) override { aec_aligned = aligned; }
  bool IsRefDataEnd() override { return ref_data_end.load(); }
  int32_t UpdateAudioData(const int16_t* samples, int32_t count) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // The samples are copied during the call, so the stored frame does not depend on the caller's
    // buffer afterwards. The copy comes before the notification, so a woken waiter finds the new
    // frame counted.
    frames_.emplace_back(samples, samples + count);
    changed_.notify_all();
    return 0;
  }

  bool WaitForFrames(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate is checked under the lock before sleeping, so frames that arrived before the
    // call count too. The result is false if the count is not reached in 5 seconds.
    return changed_.wait_for(lock, std::chrono::seconds(5), [&] { return frames_.size() >= count; });
  }
  std::vector<std::vector<int16_t>> Frames() {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
  }

  AudioConfig config = MakeConfig();
  std::atomic<bool> asr_start{true};
  std::atomic<bool> aec_state{false};
  std::atomic<bool> aec_aligned{false};
  std::atomic<bool> ref_data_end{false};

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::vector<int16_t>> frames_;
};

std::vector<int16_t> Ramp(int count, int start) {
  std::vector<int16_t> out(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) out[static_cast<size_t>(i)] = static_cast<int16_t>(start + i);
  return out;
}

std::vector<uint8_t> Bytes(const std::vector<int16_t>& samples) {
  std::vector<uint8_t> out(samples.size() * 2);
  for (size_t i = 0; i < samples.size(); ++i) {
    // Low byte first. The cast to uint16_t comes before the shift so that a negative sample does
    // not drag its sign along: -2 is 0xfffe and gives the bytes 0xfe, 0xff.
    out[2 * i] = static_cast<uint8_t>(static_cast<uint16_t>(samples[i]) & 0xff);
    out[2 * i + 1] = static_cast<uint8_t>(static_cast<uint16_t>(samples[i]) >> 8);
  }
  return out;
}

class AudioProcessTest : public ::testing::Test {
 protected:
  // A failed ASSERT leaves only this helper, not the test that called it. The longer command wait
  // is set before the first command is sent.
  void Start(orv::AudioProcessSettings settings = orv::AudioProcessSettings()) {
    process_ = std::make_unique<AudioProcessThread>(&engine_, settings);
    process_->SetCommandWaitMs(2000);
    ASSERT_EQ(process_->Init(), 0);
    ASSERT_EQ(process_->Start("dialog"), 0);
  }
  void TearDown() override {
    if (process_) {
      EXPECT_EQ(process_->Release(), 0);
    }
  }

  LogCapture capture_;
  // Declared before process_, hence destroyed after it: the processing object holds a pointer to
  // this engine.
  FakeEngine engine_;
  std::unique_ptr<AudioProcessThread> process_;
};

TEST_F(AudioProcessTest, MicrophoneFramesReachTheLocalEngine) {
  Start();
  // 3 frames in pieces that do not match the frame size.
  const auto audio = Bytes(Ramp(960, 0));
  // Four pushes of 480 bytes make 1920 bytes, or three frames of 640. The first push completes no
  // frame, the second reaches 960 bytes and leaves 320 over for the next, so a frame has to be
  // joined across pushes.
  for (size_t offset = 0; offset < audio.size(); offset += 480) {
    ASSERT_EQ(process_->PushMicData(audio.data() + offset, 480), 480);
  }
  ASSERT_TRUE(engine_.WaitForFrames(3));
  const auto frames = engine_.Frames();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(frames[static_cast<size_t>(i)], Ramp(320, 320 * i)) << i;

  // Outside a session the local engine receives silence of the same size.
  engine_.asr_start = false;
  ASSERT_EQ(process_->PushMicData(audio.data(), 640), 640);
  ASSERT_TRUE(engine_.WaitForFrames(4));
  EXPECT_EQ(engine_.Frames()[3], std::vector<int16_t>(320, 0));
}

TEST_F(AudioProcessTest, FullMicrophoneRingIsDrained) {
  orv::AudioProcessSettings settings;
  // Room for exactly three frames. The object is built by hand rather than with Start(), because
  // the ring has to be filled between Init and Start.
  settings.mic_ringbuf_size = 3 * 640;
  process_ = std::make_unique<AudioProcessThread>(&engine_, settings);
  ASSERT_EQ(process_->Init(), 0);
  // Not running yet: the ring fills up completely.
  const auto audio = Bytes(Ramp(4 * 320, 0));
  for (int i = 0; i < 3; ++i) ASSERT_EQ(process_->PushMicData(audio.data() + 640 * i, 640), 640);
  EXPECT_EQ(process_->GetMicRingBuffer().GetFilledSize(), 3 * 640);
  ASSERT_EQ(process_->Start("dialog"), 0);
  // A refused push still wakes the processing of the full ring.
  EXPECT_EQ(process_->PushMicData(audio.data() + 3 * 640, 640), 0);
  ASSERT_TRUE(engine_.WaitForFrames(3));
  // The third frame holds samples 640 to 959, so neither the full ring nor the refused fourth push
  // has displaced queued audio.
  EXPECT_EQ(engine_.Frames()[2], Ramp(320, 640));
}

// Alignment of microphone and reference by their read positions (ms).
TEST_F(AudioProcessTest, AlignmentTable) {
  struct Case {
    int mic_ms;
    int ref_ms;
    const char* log;
    bool aligned;
    int ref_discarded;
  };
  // Row one: the microphone is 41 ms ahead, and 1280 bytes of reference are dropped, which is 40
  // ms or two whole frames. Row two: the reference is 15 ms ahead, less than a frame, and that
  // counts as aligned. Row three: it is 20 ms ahead, a full frame, so the microphone frame goes
  // out first and the aligned flag stays false.
  const Case cases[] = {
      {120, 79, "discard len 1280", true, 1280},
      {100, 115, "no need to align", true, 0},
      {100, 120, "mic data before ref data, just process mic data first.", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.mic_ms) + " / " + std::to_string(c.ref_ms));
    // Without this, a message logged by an earlier row could satisfy the check of a later one.
    capture_.Clear();
    FakeEngine engine;
    engine.aec_state = true;
    orv::AudioProcessSettings settings;
    settings.use_reference = true;
    AudioProcessThread process(&engine, settings);
    ASSERT_EQ(process.Init(), 0);
    {
      // Consume c.*_ms milliseconds (32 bytes each) of both streams first.
      orv::MutexLock lock(process.GetRingBufferMutex());
      std::vector<uint8_t> lead(static_cast<size_t>(std::max(c.mic_ms, c.ref_ms)) * 32, 0);
      ASSERT_GT(process.GetMicRingBuffer().Write(lead.data(), c.mic_ms * 32), 0);
      ASSERT_GT(process.GetRefRingBuffer().Write(lead.data(), c.ref_ms * 32), 0);
      // Writing and then discarding the same amount moves the read position forward but leaves
      // nothing queued, so the audio compared below starts right after the lead-in. For 120 ms
      // that is 3840 bytes.
      ASSERT_EQ(process.GetMicRingBuffer().Discard(c.mic_ms * 32), c.mic_ms * 32);
      ASSERT_EQ(process.GetRefRingBuffer().Discard(c.ref_ms * 32), c.ref_ms * 32);
    }
    // The values run from 5000 to 6279 and the microphone's from 100 to 419, so reference samples
    // passed on by mistake would show up in the frame comparison. The reference is queued before
    // Start so that it is already there when the microphone frame arrives.
    const auto ref = Bytes(Ramp(4 * 320, 5000));  // more than 1920 bytes queued
    ASSERT_EQ(process.PushRefData(ref.data(), static_cast<int32_t>(ref.size())), static_cast<int32_t>(ref.size()));
    ASSERT_EQ(process.Start("aec"), 0);
    const auto mic = Bytes(Ramp(320, 100));
    ASSERT_EQ(process.PushMicData(mic.data(), 640), 640);
    ASSERT_TRUE(engine.WaitForFrames(1));
    EXPECT_EQ(engine.Frames()[0], Ramp(320, 100));
    EXPECT_TRUE(capture_.Contains(c.log)) << c.log;
    EXPECT_EQ(engine.aec_aligned.load(), c.aligned);
    ASSERT_EQ(process.Pause(), 0);
    EXPECT_EQ(process.Release(), 0);
  }
}

TEST_F(AudioProcessTest, ReferenceThatStopsComing) {
  orv::AudioProcessSettings settings;
  settings.use_reference = true;
  settings.ref_wait_delay_ms = 0;
  engine_.aec_state = true;
  // Marked as aligned from the start, and no reference data is pushed at all, so the test is about
  // missing reference data rather than about alignment.
  engine_.aec_aligned = true;
  Start(settings);
  const auto mic = Bytes(Ramp(320, 7));
  ASSERT_EQ(process_->PushMicData(mic.data(), 640), 640);
  // 201 looks of 5 counted ms, then the microphone goes on alone.
  ASSERT_TRUE(engine_.WaitForFrames(1));
  EXPECT_TRUE(capture_.Contains("ref data maybe under run."));
  // Read as soon as the frame has arrived, so the processing has to leave the echo state before it
  // hands the frame over.
  EXPECT_FALSE(engine_.aec_state.load());
  EXPECT_EQ(engine_.Frames()[0], Ramp(320, 7));

  // A reference stream that has ended leaves echo cancellation at once.
  engine_.aec_state = true;
  engine_.ref_data_end = true;
  ASSERT_EQ(process_->PushMicData(mic.data(), 640), 640);
  ASSERT_TRUE(engine_.WaitForFrames(2));
  EXPECT_TRUE(capture_.Contains("ref data end, exit aec state."));
  EXPECT_FALSE(engine_.aec_state.load());
}

TEST_F(AudioProcessTest, UnusableFrameSetUpIsRefusedAndLeavesNoThread) {
  // Counted before the object exists, so that a thread left behind by the failed Init would show
  // as a higher number.
  const int before = orv::test::CountThreads();
  engine_.config = AudioConfig();  // no frame, no sample size
  AudioProcessThread process(&engine_, orv::AudioProcessSettings());
  EXPECT_EQ(process.Init(), orv::kAudioProcessErrFrameSetup);
  EXPECT_TRUE(capture_.Contains("frame set-up not usable"));
  EXPECT_TRUE(orv::test::WaitForThreadsAtMost(before));
  // Pushing after a failed Init must still return, with 0 bytes taken.
  const auto mic = Bytes(Ramp(320, 0));
  EXPECT_EQ(process.PushMicData(mic.data(), 640), 0);
}

TEST_F(AudioProcessTest, PauseWhileProcessingNeverHangs) {
  Start();
  std::atomic<bool> stop{false};
  // Keeps data arriving while the main thread pauses and restarts. The push result is ignored
  // because a full ring may refuse the data. The loop ends only through the second callable, which
  // sets the stop flag.
  orv::test::ScopedThread producer([&] {
    const auto audio = Bytes(Ramp(320, 0));
    while (!stop.load()) {
      process_->PushMicData(audio.data(), 640);
      std::this_thread::yield();
    }
  }, [&] { stop = true; });
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(process_->Pause(), 0);
    ASSERT_EQ(process_->Start("again"), 0);
  }
  // The producer uses process_, so it has to be finished before the object is released and reset.
  producer.Join();
  const int before_release = orv::test::CountThreads();
  EXPECT_EQ(process_->Release(), 0);
  // Leaves the pointer null, so TearDown does not release a second time.
  process_.reset();
  EXPECT_TRUE(orv::test::WaitForThreadsAtMost(before_release - 1));
}

}  // namespace
