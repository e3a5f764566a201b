/*
 * Tests the recorder manager between a scripted application that supplies audio and a sink that
 * records what comes out. The recorder thread reads from the application, joins the bytes into
 * frames and calls the sink's listener, while the test thread sends Start, Stop and Release and
 * waits for results. A set-up must be registered and selected and a listener pushed before
 * Initialize, and Start comes after that. The scripted audio is a running byte counter, so a lost,
 * repeated or shifted byte shows up in the compared samples.
 */
#include "audio/recorder_manager.h"

#include <gtest/gtest.h>
#include <json/value.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/json_writer.h"
#include "support/log_capture.h"
#include "support/scripted_audio_host.h"
#include "support/test_paths.h"

namespace {

using orv::RecorderManager;
using orv::test::LogCapture;
using Clock = std::chrono::steady_clock;

// One set-up of `rate` Hz, 16-bit mono, 20 ms frames, read every
// `interval_ms` ms.
AudioConfig MakeConfig(int rate, int interval_ms, int id = 0) {
  Json::Value member;
  orv::ParseJson("{\"mic\":{\"name\":\"test_mic\",\"sample_rate\":" + std::to_string(rate) +
                     ",\"bits_per_sample\":16,\"channels\":1,\"recording_interval\":" + std::to_string(interval_ms) +
                     ",\"cei_frame_time_len\":20},\"push_frame_time_len\":100}",
                 orv::JsonParseMode::kLenient, &member);
  std::vector<AudioConfig> configs;
  ParseAudioConfig(id, member, &configs);
  EXPECT_EQ(configs.size(), 1u);
  return configs.empty() ? AudioConfig() : configs[0];
}

using orv::test::AudioReply;
using orv::test::ScriptedAudioHost;

struct Frame {
  std::vector<int16_t> samples;
  int32_t sample_count;
  int32_t byte_count;
  Clock::time_point at;
};

// The speech engine's side: records frames and errors.
class FrameSink {
 public:
  // The callbacks capture nothing and find their object through user_data. The recorder is given
  // the address of the listener member, so the sink must stay in place for as long as it is
  // registered.
  FrameSink() {
    listener.on_audio_data = [](void* user, const int16_t* samples, int32_t count, int32_t bytes) {
      static_cast<FrameSink*>(user)->OnFrame(samples, count, bytes);
    };
    listener.on_error = [](void* user, int32_t code) { static_cast<FrameSink*>(user)->OnError(code); };
    listener.user_data = this;
  }
  bool WaitForFrames(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(5), [&] { return frames_.size() >= count; });
  }
  bool WaitForErrors(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(5), [&] { return errors_.size() >= count; });
  }
  std::vector<Frame> Frames() {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
  }
  std::vector<int32_t> Errors() {
    std::lock_guard<std::mutex> lock(mutex_);
    return errors_;
  }

  orv::RecorderListener listener;
  // Runs on the thread that delivers the frame. It is not guarded by the mutex, so set it before
  // recording starts.
  std::function<void()> on_frame_hook;

 private:
  void OnFrame(const int16_t* samples, int32_t count, int32_t bytes) {
    // Called before the lock is taken, so the hook may use the sink itself. It also finishes
    // before the frame is counted: once WaitForFrames(1) succeeds, the first hook call is over.
    if (on_frame_hook) on_frame_hook();
    std::lock_guard<std::mutex> lock(mutex_);
    frames_.push_back({std::vector<int16_t>(samples, samples + count), count, bytes, Clock::now()});
    changed_.notify_all();
  }
  void OnError(int32_t code) {
    std::lock_guard<std::mutex> lock(mutex_);
    errors_.push_back(code);
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Frame> frames_;
  std::vector<int32_t> errors_;
};

// Waits for `done` with a deadline.
bool WaitUntil(const std::function<bool()>& done) {
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// The little-endian samples of `bytes` counting bytes starting at `first`.
std::vector<int16_t> Pattern(uint32_t first, int32_t bytes) {
  std::vector<int16_t> out(static_cast<size_t>(bytes / 2));
  for (size_t i = 0; i < out.size(); ++i) {
    // The cast keeps the low 8 bits, so the counter wraps after 255. With first = 640 the bytes
    // start at 640 - 512 = 128, and the first sample is made of 0x80 and 0x81, or 0x8180.
    const uint8_t lo = static_cast<uint8_t>(first + 2 * i);
    const uint8_t hi = static_cast<uint8_t>(first + 2 * i + 1);
    out[i] = static_cast<int16_t>(static_cast<uint16_t>(lo | (hi << 8)));
  }
  return out;
}

class RecorderTest : public ::testing::Test {
 protected:
  void SetUp() override { recorder_.SetWaits(kCommandWaitMs, kSourceWaitMs, kSourceWaitMs); }
  void TearDown() override {
    // Has to come before Release: a test may end with the recorder thread still held in a blocked
    // read, and the release needs that thread.
    app_.Unblock();
    recorder_.Release();
  }

  // Registers one set-up and initialises a recorder fed by the application.
  void Init(int rate, int interval_ms, bool callback_recording = true) {
    ASSERT_TRUE(recorder_.RegisterConfig(MakeConfig(rate, interval_ms)));
    ASSERT_TRUE(recorder_.SelectRecorder(0));
    recorder_.PushNewListener(&sink_.listener);
    ASSERT_EQ(recorder_.Initialize(&app_, true, false, callback_recording, orv::RecorderDebugSave()), 0);
  }

  static constexpr int kCommandWaitMs = 2000;
  static constexpr int kSourceWaitMs = 200;
  LogCapture capture_;
  ScriptedAudioHost app_;
  FrameSink sink_;
  // Declared last and so destroyed first, while the application and the sink it points to still
  // exist.
  RecorderManager recorder_;
};

TEST_F(RecorderTest, OneFrameEveryIntervalAtBothRates) {
  struct Case {
    int rate;
    int32_t frame_bytes;
  };
  for (const Case c : {Case{16000, 640}, Case{8000, 320}}) {
    SCOPED_TRACE(c.rate);
    RecorderManager recorder;
    ScriptedAudioHost app;
    FrameSink sink;
    constexpr int kInterval = 10;
    // A reply is exactly one frame long, so frame i starts at counter byte i * frame_bytes. At
    // 8000 Hz frame 1 starts at byte 320, which wraps to 64.
    app.Script({}, AudioReply::Counting(c.frame_bytes));
    ASSERT_TRUE(recorder.RegisterConfig(MakeConfig(c.rate, kInterval)));
    ASSERT_TRUE(recorder.SelectRecorder(0));
    EXPECT_EQ(recorder.GetCurrentConfig().GetFrameLen(), c.frame_bytes);
    recorder.PushNewListener(&sink.listener);
    ASSERT_EQ(recorder.Initialize(&app, true, false, true, orv::RecorderDebugSave()), 0);
    ASSERT_EQ(recorder.Start(), 0);
    ASSERT_TRUE(sink.WaitForFrames(5));
    // Stopped before the frames are fetched. There may be more than the five waited for, and the
    // loop checks them all.
    ASSERT_EQ(recorder.Stop(), 0);
    const auto frames = sink.Frames();
    for (size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(frames[i].byte_count, c.frame_bytes);
      EXPECT_EQ(frames[i].sample_count, c.frame_bytes / 2);
      EXPECT_EQ(frames[i].samples, Pattern(static_cast<uint32_t>(i * c.frame_bytes), c.frame_bytes)) << i;
      // The next read is due one interval after the previous one ended.
      if (i > 0) {
        // Only a lower bound is checked, since a busy machine can stretch the gap but must not
        // shorten it.
        EXPECT_GE(frames[i].at - frames[i - 1].at, std::chrono::milliseconds(kInterval));
      }
    }
    EXPECT_TRUE(sink.Errors().empty());
    EXPECT_EQ(recorder.Release(), 0);
  }
}

TEST_F(RecorderTest, ShortReadsAssembleOneFrame) {
  // 200 + 200 + 240 = 640 bytes, one frame. The replies after that are empty, so a second frame
  // could only come from bytes used twice or made up.
  app_.Script({AudioReply::Counting(200), AudioReply::Counting(200), AudioReply::Counting(240)}, AudioReply::Counting(0));
  Init(16000, 1);
  ASSERT_EQ(recorder_.Start(), 0);
  ASSERT_TRUE(sink_.WaitForFrames(1));
  ASSERT_EQ(recorder_.Stop(), 0);
  const auto frames = sink_.Frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].byte_count, 640);
  EXPECT_EQ(frames[0].samples, Pattern(0, 640));
}

TEST_F(RecorderTest, SilentApplicationIsReportedEvery101Reads) {
  // 202 empty reads, then audio.
  std::deque<AudioReply> steps(202, AudioReply::Counting(0));
  app_.Script(steps, AudioReply::Counting(640));
  Init(16000, 0);
  ASSERT_EQ(recorder_.Start(), 0);
  ASSERT_TRUE(sink_.WaitForFrames(1));
  ASSERT_EQ(recorder_.Stop(), 0);
  EXPECT_EQ(sink_.Errors(), (std::vector<int32_t>{orv::kRecorderErrorNoAudio, orv::kRecorderErrorNoAudio}));
  EXPECT_EQ(capture_.Count("more than 2s no recorder data!"), 2u);
  // Audio has been delivered by now, yet the source still holds the code of the earlier failure: a
  // good read does not clear it.
  EXPECT_EQ(recorder_.GetAudioSource().GetLastError(), orv::kAudioErrNoData);
}

TEST_F(RecorderTest, ApplicationThatNeverAnswers) {
  // The first reply is held back until Unblock. Its 640 bytes are counted all the same, which is
  // why the first delivered frame is expected to start at byte 640.
  app_.Script({AudioReply::Counting(640, true)}, AudioReply::Counting(640));
  Init(16000, 10);
  ASSERT_EQ(recorder_.Start(), 0);
  ASSERT_TRUE(capture_.WaitFor("wait read timeout"));
  // Polled, because the log line and the stored error need not appear at the same moment. The read
  // is unblocked only afterwards, or its answer might still be in time.
  ASSERT_TRUE(WaitUntil([&] { return recorder_.GetAudioSource().GetLastError() == orv::kAudioErrNoData; }));
  // The late answer never reaches a frame; later reads deliver again.
  app_.Unblock();
  ASSERT_TRUE(sink_.WaitForFrames(2));
  ASSERT_EQ(recorder_.Stop(), 0);
  const auto frames = sink_.Frames();
  EXPECT_EQ(frames[0].samples, Pattern(640, 640));

  // A command that cannot run in time answers with the time-out code, not
  // the previous command's result.
  app_.Script({AudioReply::Counting(640, true)}, AudioReply::Counting(640));
  // The command wait of 50 ms is now far shorter than the 1000 ms waits for the source, so Stop
  // gives up while the read still holds the recorder thread. Start has just answered 0, and a
  // stale result would look like success.
  recorder_.SetWaits(50, 1000, 1000);
  // Taken before Start so that the wait below is for a new read and not one from the first half.
  const int reads = app_.Reads();
  ASSERT_EQ(recorder_.Start(), 0);
  ASSERT_TRUE(app_.WaitForReads(reads + 1));  // the recorder thread is inside the stuck read
  EXPECT_EQ(recorder_.Stop(), orv::kRecorderErrTimeout);
  EXPECT_TRUE(capture_.Contains("handle MSG_RECORDER_PAUSE timeout"));
  app_.Unblock();
}

TEST_F(RecorderTest, PauseResumeAndTheApplicationsStates) {
  app_.Script({}, AudioReply::Counting(640));
  Init(16000, 5);
  ASSERT_EQ(recorder_.Start(), 0);
  ASSERT_TRUE(sink_.WaitForFrames(2));
  // While recording the set-up cannot change.
  EXPECT_FALSE(recorder_.SelectRecorder(0));
  ASSERT_EQ(recorder_.Stop(), 0);
  // The sink keeps its frames over a restart, so the later wait is relative to this number.
  const size_t paused_at = sink_.Frames().size();
  EXPECT_EQ(app_.States(), (std::vector<int32_t>{orv::kAudioStateOpen, orv::kAudioStatePause}));
  // Paused: no reads queued, so nothing more arrives before the restart.
  const int reads = app_.Reads();
  ASSERT_EQ(recorder_.Start(), 0);
  ASSERT_TRUE(sink_.WaitForFrames(paused_at + 2));
  EXPECT_GE(app_.Reads(), reads + 2);
  ASSERT_EQ(recorder_.Stop(), 0);
  // Releasing a recorder that is already paused adds only the close state, not another pause.
  EXPECT_EQ(recorder_.Release(), 0);
  EXPECT_EQ(app_.States(), (std::vector<int32_t>{orv::kAudioStateOpen, orv::kAudioStatePause,
                                                 orv::kAudioStateOpen, orv::kAudioStatePause,
                                                 orv::kAudioStateClose}));
}

TEST_F(RecorderTest, RegistrationSelectionAndRefusals) {
  EXPECT_TRUE(recorder_.RegisterConfig(MakeConfig(16000, 10, 0)));
  // Same id, other rate: the refusal must leave 16000 Hz in place, which the sample rate check
  // below confirms.
  EXPECT_FALSE(recorder_.RegisterConfig(MakeConfig(8000, 10, 0)));  // the first set-up stays
  EXPECT_FALSE(recorder_.SelectRecorder(3));
  // A selection that fails leaves the current set-up invalid instead of falling back to the
  // registered one.
  EXPECT_FALSE(recorder_.GetCurrentConfig().IsValid());
  EXPECT_TRUE(recorder_.SelectRecorder(0));
  EXPECT_EQ(recorder_.GetCurrentConfig().GetSampleRate(), 16000);
  EXPECT_FALSE(recorder_.SelectLooperConfig(1));

  // No listener, no recorder.
  EXPECT_EQ(recorder_.Initialize(&app_, true, false, true, orv::RecorderDebugSave()), orv::kRecorderErrNoListener);
  EXPECT_EQ(recorder_.Start(), orv::kRecorderErrState);

}

TEST_F(RecorderTest, CommandsFromTheRecorderThreadAreRefused) {
  std::mutex mutex;
  std::vector<int32_t> answers;
  // Commands are carried out by the recorder thread, so one sent from a frame callback would wait
  // for the very thread it blocks. The immediate refusal avoids that.
  sink_.on_frame_hook = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    // Reading the set-up is fine there; commands are refused at once.
    if (answers.empty()) answers = {recorder_.Start(), recorder_.Stop(), recorder_.GetCurrentConfig().GetFrameLen()};
  };
  app_.Script({}, AudioReply::Counting(640));
  Init(16000, 1);
  ASSERT_EQ(recorder_.Start(), 0);
  ASSERT_TRUE(sink_.WaitForFrames(1));
  // Frames must have stopped before this test ends, because the hook refers to its local
  // variables.
  ASSERT_EQ(recorder_.Stop(), 0);
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(answers, (std::vector<int32_t>{orv::kRecorderErrState, orv::kRecorderErrState, 640}));
}

TEST_F(RecorderTest, WithoutPeriodicReadsStartOnlyOpens) {
  app_.Script({}, AudioReply::Counting(640));
  Init(16000, 1, /*callback_recording=*/false);
  ASSERT_EQ(recorder_.Start(), 0);
  ASSERT_TRUE(capture_.Contains("not callback recording, do not request data from user."));
  ASSERT_EQ(recorder_.Stop(), 0);
  // The application is opened and paused as usual, but it is not asked for audio.
  EXPECT_EQ(app_.Reads(), 0);
  EXPECT_EQ(app_.States(), (std::vector<int32_t>{orv::kAudioStateOpen, orv::kAudioStatePause}));
}

TEST_F(RecorderTest, ReleaseEndsEveryThreadAndDropsTheListeners) {
  // Counted before the first Init, so the recorder's own threads are not part of the number to
  // return to.
  const int before = orv::test::CountThreads();
  app_.Script({}, AudioReply::Counting(640));
  for (int cycle = 0; cycle < 2; ++cycle) {
    SCOPED_TRACE(cycle);
    // In the second cycle this registers id 0 again. That succeeds only because Release has
    // dropped the earlier set-up, as a duplicate id is refused.
    Init(16000, 2);
    ASSERT_EQ(recorder_.Start(), 0);
    // The sink is not emptied between cycles, so the total to wait for grows from 2 to 4.
    ASSERT_TRUE(sink_.WaitForFrames(static_cast<size_t>(cycle + 1) * 2));
    // Released while recording: stopped, then released.
    EXPECT_EQ(recorder_.Release(), 0);
    EXPECT_TRUE(orv::test::WaitForThreadsAtMost(before));
    EXPECT_FALSE(recorder_.GetCurrentConfig().IsValid());
  }
  EXPECT_EQ(recorder_.Initialize(&app_, true, false, true, orv::RecorderDebugSave()), orv::kRecorderErrNoListener);
}

TEST_F(RecorderTest, DumpHoldsTheBytesRead) {
  orv::test::TempDir dir;
  // The process umask could hide permissions that are too wide: with 077 a file created as 0666
  // would also end up as 0600.
  orv::test::NoUmask no_umask;
  // Two reads, 200 + 440 bytes, must follow each other in the dump without a gap. The empty reads
  // after them must add nothing, hence the exact size of 640.
  app_.Script({AudioReply::Counting(200), AudioReply::Counting(440)}, AudioReply::Counting(0));
  ASSERT_TRUE(recorder_.RegisterConfig(MakeConfig(16000, 1)));
  ASSERT_TRUE(recorder_.SelectRecorder(0));
  recorder_.PushNewListener(&sink_.listener);
  orv::RecorderDebugSave save;
  save.enabled = true;
  save.audio_save_path = dir.path();
  ASSERT_EQ(recorder_.Initialize(&app_, true, false, true, save), 0);
  ASSERT_EQ(recorder_.Start(), 0);
  ASSERT_TRUE(sink_.WaitForFrames(1));
  // The dump is read only after the release, when the recorder is finished with the file.
  ASSERT_EQ(recorder_.Release(), 0);
  const std::string dump = orv::test::ReadFile(dir.path() + "/audio/audio_data.pcm");
  ASSERT_EQ(dump.size(), 640u);
  EXPECT_EQ(orv::test::FileMode(dir.path() + "/audio/audio_data.pcm"), 0600);  // the user's voice
  EXPECT_EQ(orv::test::FileMode(dir.path() + "/audio"), 0700);
  // The file holds the raw counter, which wraps at 256: byte 300 is expected to be 44.
  for (size_t i = 0; i < dump.size(); ++i) ASSERT_EQ(static_cast<uint8_t>(dump[i]), static_cast<uint8_t>(i)) << i;
}

}  // namespace
