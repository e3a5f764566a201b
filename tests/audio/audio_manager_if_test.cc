#include "audio/audio_manager_if.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/scoped_thread.h"
#include "support/scripted_audio_host.h"
#include "support/test_paths.h"
#include "support/wait.h"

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

// An application that calls the SDK from inside its need-audio callback (a
// stop when its source runs out, a release): the first read marks the call
// (as the C-level API does: a release when MarkCallAsRelease) and holds it
// until Return. States, levels and the threads they came on are kept.
class CallingInHost : public orv::AudioHost {
 public:
  int32_t RequestAudioData(void* buffer, int32_t length) override {
    worker_ = std::this_thread::get_id();
    {
      char name[32] = {};
      pthread_getname_np(pthread_self(), name, sizeof(name));
      std::lock_guard<std::mutex> lock(mutex_);
      worker_name_ = name;
    }
    if (reads_.fetch_add(1) == 0) {
      {
        const orv::AudioCallIn call_in(call_is_release_.load());
        calling_.Set();
        returned_.Wait(std::chrono::seconds(10));
      }
      if (hold_after_call_) {
        // The call has returned; the callback goes on until GoOn.
        call_over_.Set();
        go_on_.Wait(std::chrono::seconds(10));
      }
      return 0;  // the source ran out
    }
    std::memset(buffer, 0x40, static_cast<size_t>(length));
    return length;
  }
  void RequestAudioState(int32_t state) override {
    std::lock_guard<std::mutex> lock(mutex_);
    states_.push_back(state);
    state_threads_.push_back(std::this_thread::get_id());
  }
  void OnRmsChanged(float*, int32_t) override {
    std::lock_guard<std::mutex> lock(mutex_);
    level_threads_.push_back(std::this_thread::get_id());
  }

  // Waits until the read callback is inside its call.
  bool WaitCalling() { return calling_.Wait(std::chrono::seconds(5)); }
  // The callback's call returns, and then the callback (unless held after
  // its call: then once GoOn is called).
  void Return() { returned_.Set(); }
  void HoldAfterCall() { hold_after_call_ = true; }
  void MarkCallAsRelease() { call_is_release_ = true; }
  bool WaitCallOver() { return call_over_.Wait(std::chrono::seconds(5)); }
  void GoOn() { go_on_.Set(); }
  std::string WorkerName() {
    std::lock_guard<std::mutex> lock(mutex_);
    return worker_name_;
  }
  std::vector<int32_t> States() {
    std::lock_guard<std::mutex> lock(mutex_);
    return states_;
  }
  std::vector<std::thread::id> StateThreads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_threads_;
  }
  std::vector<std::thread::id> LevelThreads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return level_threads_;
  }
  int Reads() const { return reads_.load(); }
  std::thread::id Worker() const { return worker_.load(); }

 private:
  orv::test::Latch calling_;
  orv::test::Latch returned_;
  orv::test::Latch call_over_;
  orv::test::Latch go_on_;
  std::atomic<bool> hold_after_call_{false};
  std::atomic<bool> call_is_release_{false};
  std::string worker_name_;
  std::atomic<int> reads_{0};
  std::atomic<std::thread::id> worker_{};
  std::mutex mutex_;
  std::vector<int32_t> states_;
  std::vector<std::thread::id> state_threads_;
  std::vector<std::thread::id> level_threads_;
};

class CallFromTheCallbackTest : public ::testing::Test {
 protected:
  // The requests' own waits are long: what ends them early is the call.
  void SetUp() override { source_.SetWaits(kLongWaitMs, kLongWaitMs); }
  void TearDown() override {
    host_.Return();
    host_.GoOn();
    source_.Release();
  }

  // The first read's callback is inside its call; the pause and the close
  // are queued behind it.
  // `open_again`: a next dialog's open queued between the pause and the close.
  void CallingInWithPauseAndCloseQueued(bool open_again = false) {
    ASSERT_EQ(source_.Init(&host_, true), 0);
    source_.Open(3, 1, 4, AudioManagerIf::kSampleFormat16Bit, 0, 2);
    std::vector<uint8_t> buffer(640);
    orv::test::ScopedThread reader([&] { source_.Read(buffer.data(), 640); });
    ASSERT_TRUE(host_.WaitCalling());
    reader.Join();
    source_.Pause();
    if (open_again) source_.Open(3, 1, 4, AudioManagerIf::kSampleFormat16Bit, 0, 2);
    source_.Close();
  }

  static constexpr int kLongWaitMs = 5000;
  static constexpr long long kAtOnceMs = 1000;
  LogCapture capture_;
  CallingInHost host_;
  AudioManagerIf source_;
};

TEST_F(CallFromTheCallbackTest, NothingWaitsForTheCallbackThatCalls) {
  ASSERT_EQ(source_.Init(&host_, true), 0);
  source_.Open(3, 1, 4, AudioManagerIf::kSampleFormat16Bit, 0, 2);
  std::vector<uint8_t> buffer(640, 0xAA);
  int32_t got = -1;
  // The read whose callback calls: no audio, at once, and no failure of the
  // source.
  orv::test::ScopedThread reader([&] { got = source_.Read(buffer.data(), 640); });
  ASSERT_TRUE(host_.WaitCalling());
  EXPECT_LT(orv::test::Timed([&] { reader.Join(); }), kAtOnceMs);
  EXPECT_EQ(got, 0);
  EXPECT_EQ(buffer, std::vector<uint8_t>(640, 0xAA));
  EXPECT_EQ(source_.GetLastError(), 0);
  // The call pauses the microphone: the pause does not wait for the
  // callback, and follows it.
  EXPECT_LT(orv::test::Timed([&] { source_.Pause(); }), kAtOnceMs);
  EXPECT_TRUE(capture_.Contains("pause queued: the application's audio callback calls the SDK"));
  EXPECT_EQ(host_.States(), (std::vector<int32_t>{orv::kAudioStateOpen}));
  // A read meanwhile answers no audio at once, and is never asked for.
  EXPECT_LT(orv::test::Timed([&] { got = source_.Read(buffer.data(), 640); }), kAtOnceMs);
  EXPECT_EQ(got, 0);
  host_.Return();
  ASSERT_TRUE(orv::test::WaitUntil([&] { return host_.States().size() == 2; }, std::chrono::seconds(5)));
  EXPECT_EQ(host_.States(), (std::vector<int32_t>{orv::kAudioStateOpen, orv::kAudioStatePause}));
  EXPECT_EQ(host_.StateThreads().back(), host_.Worker());
  EXPECT_EQ(host_.Reads(), 1);
  // The callback thread carries its own name (Linux keeps 15 characters).
  EXPECT_EQ(host_.WorkerName(), std::string(orv::CallbackThread::kThreadName).substr(0, 15));
  // Reads go on as before once the callback has returned; the level comes
  // on the callback thread, never on the thread that reads.
  EXPECT_EQ(source_.Read(buffer.data(), 640), 640);
  EXPECT_EQ(buffer[0], 0x40);
  ASSERT_EQ(host_.LevelThreads().size(), 1u);
  EXPECT_EQ(host_.LevelThreads()[0], host_.Worker());
  EXPECT_FLOAT_EQ(source_.GetLevel(), AudioManagerIf::CalculateRms(buffer.data(), 640));
}

TEST_F(CallFromTheCallbackTest, AReleaseFromTheCallbackClosesTheMicrophoneBeforeItReturns) {
  const int before = orv::test::CountThreads();
  // The release the callback makes: its pause and close are queued behind
  // the callback, and the source's release delivers them itself, on its own
  // thread, without waiting for the callback thread.
  host_.MarkCallAsRelease();
  CallingInWithPauseAndCloseQueued();
  if (HasFatalFailure()) return;
  EXPECT_EQ(host_.States(), (std::vector<int32_t>{orv::kAudioStateOpen}));
  EXPECT_LT(orv::test::Timed([&] { source_.Release(); }), kAtOnceMs);
  EXPECT_EQ(host_.States(),
            (std::vector<int32_t>{orv::kAudioStateOpen, orv::kAudioStatePause, orv::kAudioStateClose}));
  const std::vector<std::thread::id> threads = host_.StateThreads();
  EXPECT_EQ(threads[1], std::this_thread::get_id());
  EXPECT_EQ(threads[2], std::this_thread::get_id());
  EXPECT_TRUE(capture_.Contains("callback_thread ends after the application's callback that calls the SDK"));
  // Once the callback returns, its thread ends and calls nothing more.
  host_.Return();
  EXPECT_TRUE(orv::test::WaitForThreadsAtMost(before));
  EXPECT_EQ(host_.States().size(), 3u);
  EXPECT_EQ(host_.Reads(), 1);
}

// A release made on another thread while the callback calls the SDK (a
// stop, say): it does not wait for the callback, nor call the application
// beside it; the pause and the close follow the callback on its thread.
// With a next dialog's open queued behind the callback too, that open is
// dropped: nothing is opened after the release.
class ReleaseLeavesStates : public CallFromTheCallbackTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ReleaseLeavesStates, AReleaseFromAnotherThreadLeavesTheStatesToTheCallbackThread) {
  const int before = orv::test::CountThreads();
  CallingInWithPauseAndCloseQueued(GetParam());
  if (HasFatalFailure()) return;
  EXPECT_LT(orv::test::Timed([&] { source_.Release(); }), kAtOnceMs);
  EXPECT_EQ(host_.States(), (std::vector<int32_t>{orv::kAudioStateOpen}));
  EXPECT_TRUE(capture_.Contains("callback_thread ends after the application's callback that calls the SDK"));
  host_.Return();
  // The states first, then the thread's end: a thread of an earlier test
  // that ends meanwhile would bring the count down before this one has ended.
  EXPECT_TRUE(orv::test::WaitUntil([&] { return host_.States().size() >= 3; }));
  EXPECT_TRUE(orv::test::WaitForThreadsAtMost(before));
  EXPECT_EQ(host_.States(),
            (std::vector<int32_t>{orv::kAudioStateOpen, orv::kAudioStatePause, orv::kAudioStateClose}));
  for (std::thread::id thread : host_.StateThreads()) EXPECT_EQ(thread, host_.Worker());
  EXPECT_EQ(host_.Reads(), 1);
  EXPECT_EQ(capture_.Contains("audio open left by a release dropped"), GetParam());
}

INSTANTIATE_TEST_SUITE_P(Queued, ReleaseLeavesStates, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "PauseOpenClose" : "PauseClose");
                         });

// The callback's call has returned, but the callback goes on when the
// release comes: the state changes left to the callback thread meanwhile
// reach the application there, before the release returns.
TEST_F(CallFromTheCallbackTest, StatesLeftToTheCallbackThreadReachTheApplicationAtTheRelease) {
  host_.HoldAfterCall();
  CallingInWithPauseAndCloseQueued();
  if (HasFatalFailure()) return;
  host_.Return();
  ASSERT_TRUE(host_.WaitCallOver());
  bool released = false;
  orv::test::ScopedThread release([&] {
    source_.Release();
    released = true;
  });
  ASSERT_TRUE(capture_.WaitFor("wait callback_thread exit"));
  host_.GoOn();
  release.Join();
  EXPECT_TRUE(released);
  EXPECT_EQ(host_.States(),
            (std::vector<int32_t>{orv::kAudioStateOpen, orv::kAudioStatePause, orv::kAudioStateClose}));
  for (std::thread::id thread : host_.StateThreads()) EXPECT_EQ(thread, host_.Worker());
}

// An application whose audio-open callback takes its time and calls
// nothing of the SDK (it holds until GoOn); its callbacks share one mutex
// and count their entries. The states and their threads are kept.
class SlowOpenHost : public orv::AudioHost {
 public:
  int32_t RequestAudioData(void*, int32_t) override {
    const Entry entry(this);
    return 0;
  }
  void RequestAudioState(int32_t state) override {
    const Entry entry(this);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      states_.push_back(state);
      threads_.push_back(std::this_thread::get_id());
    }
    if (state == orv::kAudioStateOpen && opens_.fetch_add(1) == 0) {
      worker_ = std::this_thread::get_id();
      entered_.Set();
      go_on_.Wait(std::chrono::seconds(10));
    }
  }
  void OnRmsChanged(float*, int32_t) override {}

  bool WaitEntered() { return entered_.Wait(std::chrono::seconds(5)); }
  // The most callbacks that ran at once.
  int MostAtOnce() const { return most_at_once_.load(); }
  void GoOn() { go_on_.Set(); }
  std::vector<int32_t> States() {
    std::lock_guard<std::mutex> lock(mutex_);
    return states_;
  }
  std::vector<std::thread::id> Threads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return threads_;
  }
  std::thread::id Worker() const { return worker_.load(); }

 private:
  orv::test::Latch entered_;
  orv::test::Latch go_on_;
  // One callback's entry: holds the application's mutex for it.
  class Entry {
   public:
    explicit Entry(SlowOpenHost* host) : host_(host), lock_(host->app_mutex_) {
      const int inside = host_->inside_.fetch_add(1) + 1;
      int most = host_->most_at_once_.load();
      while (inside > most && !host_->most_at_once_.compare_exchange_weak(most, inside)) {
      }
    }
    ~Entry() { host_->inside_.fetch_sub(1); }

   private:
    SlowOpenHost* const host_;
    std::unique_lock<std::mutex> lock_;
  };

  std::atomic<int> opens_{0};
  std::atomic<std::thread::id> worker_{};
  std::mutex app_mutex_;
  std::atomic<int> inside_{0};
  std::atomic<int> most_at_once_{0};
  std::mutex mutex_;
  std::vector<int32_t> states_;
  std::vector<std::thread::id> threads_;
};

// A cancel or a release made while the application's open callback runs:
// the source no longer waits for that callback (the requests' own waits
// are long, so only the call-off ends them early).
class CallOffTest : public ::testing::Test {
 protected:
  void SetUp() override { source_.SetWaits(kLongWaitMs, kLongWaitMs); }
  void TearDown() override {
    host_.GoOn();
    source_.Release();
  }

  // The open waits for its slow callback until the call-off, and then
  // returns at once; the callback still runs.
  void OpenCalledOff() {
    ASSERT_EQ(source_.Init(&host_, true), 0);
    orv::test::ScopedThread opener([&] { source_.Open(3, 1, 4, AudioManagerIf::kSampleFormat16Bit, 0, 2); });
    ASSERT_TRUE(host_.WaitEntered());
    source_.CallOff();
    EXPECT_LT(orv::test::Timed([&] { opener.Join(); }), kAtOnceMs);
    EXPECT_TRUE(capture_.Contains("open not waited for: a cancel or a release came"));
  }

  static constexpr int kLongWaitMs = 5000;
  static constexpr long long kAtOnceMs = 1000;
  LogCapture capture_;
  SlowOpenHost host_;
  AudioManagerIf source_;
};

TEST_F(CallOffTest, ACancelsPauseFollowsTheOpenCallbackItDoesNotWaitFor) {
  OpenCalledOff();
  if (HasFatalFailure()) return;
  // The cancel's pause, and a read meanwhile, do not wait for the callback.
  EXPECT_LT(orv::test::Timed([&] { source_.Pause(); }), kAtOnceMs);
  std::vector<uint8_t> buffer(640);
  EXPECT_LT(orv::test::Timed([&] { EXPECT_EQ(source_.Read(buffer.data(), 640), 0); }), kAtOnceMs);
  EXPECT_EQ(host_.States(), (std::vector<int32_t>{orv::kAudioStateOpen}));
  // The pause reaches the application once the open has returned, on the
  // callback thread.
  host_.GoOn();
  ASSERT_TRUE(orv::test::WaitUntil([&] { return host_.States().size() == 2; }, std::chrono::seconds(5)));
  EXPECT_EQ(host_.States(), (std::vector<int32_t>{orv::kAudioStateOpen, orv::kAudioStatePause}));
  EXPECT_EQ(host_.Threads().back(), host_.Worker());
  // The next start's open is waited for again.
  source_.Open(3, 1, 4, AudioManagerIf::kSampleFormat16Bit, 0, 2);
  EXPECT_TRUE(capture_.Contains("wait open complete"));
  EXPECT_EQ(host_.States().size(), 3u);
}

// The next start's open, queued after the call-off while the called-off
// open's callback still runs, is not called off with it: it waits for that
// callback and then for its own, and returns once the application has seen
// it (an open that returned at once would let that start read before its
// open reached the application).
TEST_F(CallOffTest, TheNextStartsOpenQueuedBehindTheCallbackWaitsForItsOwn) {
  OpenCalledOff();
  if (HasFatalFailure()) return;
  std::atomic<bool> returned{false};
  std::atomic<size_t> states_at_return{0};
  orv::test::ScopedThread next_open([&] {
    source_.Open(3, 1, 4, AudioManagerIf::kSampleFormat16Bit, 0, 2);
    states_at_return = host_.States().size();
    returned = true;
  }, [&] { host_.GoOn(); });
  // Nothing answers it while the called-off callback runs.
  EXPECT_FALSE(orv::test::WaitUntil([&] { return returned.load(); }, std::chrono::milliseconds(300)))
      << "the next start's open returned before the application saw it";
  next_open.Join();  // lets the called-off callback return
  EXPECT_EQ(states_at_return.load(), 2u);
  EXPECT_EQ(host_.States(), (std::vector<int32_t>{orv::kAudioStateOpen, orv::kAudioStateOpen}));
  EXPECT_EQ(host_.Threads().back(), host_.Worker());
  EXPECT_TRUE(capture_.Contains("wait open complete"));
}

TEST_F(CallOffTest, AReleaseClosesTheMicrophoneWithoutWaitingForTheOpenCallback) {
  const int before = orv::test::CountThreads();
  OpenCalledOff();
  if (HasFatalFailure()) return;
  // The release's pause and close are queued behind the callback, which
  // holds the application's mutex and waits for the release to return: the
  // source's release leaves them to the callback thread and returns.
  EXPECT_LT(orv::test::Timed([&] {
              source_.Pause();
              source_.Close();
              source_.Release();
            }),
            kAtOnceMs);
  EXPECT_EQ(host_.States(), (std::vector<int32_t>{orv::kAudioStateOpen}));
  EXPECT_TRUE(capture_.Contains("callback_thread ends after the application's callback that a cancel or a release"));
  EXPECT_FALSE(capture_.Contains("did not exit"));
  // Once the callback returns, they follow it on its thread, once each, one
  // callback at a time, and then the thread ends.
  host_.GoOn();
  EXPECT_TRUE(orv::test::WaitUntil([&] { return host_.States().size() >= 3; }));  // then the thread's end
  EXPECT_TRUE(orv::test::WaitForThreadsAtMost(before));
  EXPECT_EQ(host_.States(),
            (std::vector<int32_t>{orv::kAudioStateOpen, orv::kAudioStatePause, orv::kAudioStateClose}));
  for (std::thread::id thread : host_.Threads()) EXPECT_EQ(thread, host_.Worker());
  EXPECT_EQ(host_.MostAtOnce(), 1);
}

// A host that its owners let go of while the application's need-audio
// callback is stuck past the release's wait: freed once that callback has
// returned, not under it, and not called again.
class OwnedHost : public orv::AudioHost, public std::enable_shared_from_this<OwnedHost> {
 public:
  int32_t RequestAudioData(void*, int32_t) override {
    std::unique_lock<std::mutex> lock(mutex_);
    ++calls_;
    entered_ = true;
    changed_.notify_all();
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return go_on_; });
    ++calls_;  // touches the host after the application's answer
    return 0;
  }
  void RequestAudioState(int32_t) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++calls_;
  }
  void OnRmsChanged(float*, int32_t) override {}
  std::weak_ptr<const void> Life() const override { return weak_from_this(); }

  bool WaitEntered() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(5), [&] { return entered_; });
  }
  void GoOn() {
    std::lock_guard<std::mutex> lock(mutex_);
    go_on_ = true;
    changed_.notify_all();
  }
  int Calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool go_on_ = false;
  int calls_ = 0;
};

TEST(AudioHostLifeTest, AHostLetGoOfDuringTheCallbackIsFreedOnceItHasReturned) {
  LogCapture capture;
  auto host = std::make_shared<OwnedHost>();
  std::weak_ptr<OwnedHost> watch = host;
  AudioManagerIf source;
  source.SetWaits(100, 100);
  ASSERT_EQ(source.Init(host.get(), true), 0);
  std::vector<uint8_t> buffer(640);
  EXPECT_EQ(source.Read(buffer.data(), 640), 0);  // timed out: the callback is stuck
  ASSERT_TRUE(host->WaitEntered());
  source.Release();
  EXPECT_TRUE(capture.Contains("callback_thread did not exit"));
  OwnedHost* raw = host.get();
  host.reset();
  ASSERT_FALSE(watch.expired()) << "freed under the application's callback";
  raw->GoOn();
  EXPECT_TRUE(orv::test::WaitUntil([&] { return watch.expired(); }, std::chrono::seconds(5)));
}

TEST(AudioCallInTest, DoesNothingOffTheCallbackThread) {
  LogCapture capture;
  orv::test::ScriptedAudioHost host;
  AudioManagerIf source;
  source.SetWaits(100, 100);
  ASSERT_EQ(source.Init(&host, true), 0);
  const orv::AudioCallIn call_in;  // on the test's thread: no callback of the source
  host.Script({AudioReply::Filled(640, 0x11, 640)});
  std::vector<uint8_t> buffer(640);
  EXPECT_EQ(source.Read(buffer.data(), 640), 640);
  source.Pause();
  EXPECT_EQ(host.States(), (std::vector<int32_t>{orv::kAudioStatePause}));
  EXPECT_TRUE(capture.Contains("wait pause complete"));
  source.Release();
}

}  // namespace
