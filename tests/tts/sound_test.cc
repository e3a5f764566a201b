// The sound manager and the audio player: effects, gain, pass-through of
// other formats, odd bytes, volume levels and the player's states.
#include "tts/tts_audio_player.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "support/scoped_thread.h"
#include "support/speech_like.h"
#include "support/wait.h"
#include "tts/tts_params.h"
#include "tts/tts_sound_mgr.h"

namespace {

// Feeds 16-bit samples through TtsSoundMgr and TtsAudioPlayer and compares the bytes, levels and
// states that come out. Bytes and Samples convert between samples and low-byte-first text, and
// RunSound sends a whole task in chosen cuts, so results can be compared between cuts. The sound
// manager is used in the order SetParams, Process, Drain, and the player in the order Init, Start,
// Distribute. Two tests let a second thread stream audio while the first restarts the effect chain
// or cancels the player.
std::string Bytes(const std::vector<int16_t>& samples) {
  std::string out;
  for (int16_t s : samples) {
    auto v = static_cast<uint16_t>(s);
    out.push_back(static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>(v >> 8));
  }
  return out;
}

std::vector<int16_t> Samples(const std::string& bytes) {
  std::vector<int16_t> out;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    // Both bytes go through uint8_t first, as char may be signed. The sample -300 arrives as d4
    // fe, and a sign-extended d4 would fill the upper bits and turn the sample into -44.
    out.push_back(static_cast<int16_t>(
        static_cast<uint16_t>(static_cast<uint8_t>(bytes[i]) | (static_cast<uint8_t>(bytes[i + 1]) << 8))));
  }
  return out;
}

// Runs a whole task through a sound manager in pieces of the given sizes.
std::string RunSound(const TtsParams& params, const std::string& audio, const std::vector<size_t>& pieces,
                     int source = kTtsDataSourceCloud) {
  TtsSoundMgr sound;
  sound.SetParams(TtsSoundParams::FromParams(params));
  std::string out;
  size_t pos = 0, k = 0;
  while (pos < audio.size()) {
    // Cycles through the piece sizes and cuts the last piece to what is left. pieces must not be
    // empty, because of the modulo, and needs at least one size above 0, or pos would never
    // advance.
    size_t n = std::min(pieces[k++ % pieces.size()], audio.size() - pos);
    int length = 0;
    const char* data = sound.Process(source, audio.data() + pos, static_cast<int>(n), &length);
    out.append(data, static_cast<size_t>(length));
    pos += n;
  }
  int length = 0;
  const char* tail = sound.Drain(&length);
  if (tail != nullptr) out.append(tail, static_cast<size_t>(length));
  return out;
}

TEST(TtsSoundMgr, DefaultsChangeNoSampleAndCarryOddBytes) {
  orv::test::LogCapture log;
  TtsParams params;  // agc on, volume 1, pitch 0, speed 1
  // 4001 samples are 8002 bytes, and the extra byte is half a sample that can never be completed.
  const std::string audio = Bytes(orv::test::SpeechLike(4001)) + "x";  // odd length
  TtsSoundMgr sound;
  sound.SetParams(TtsSoundParams::FromParams(params));
  int length = 0;
  sound.Process(kTtsDataSourceCloud, audio.data(), 641, &length);
  EXPECT_EQ(sound.flags(), kSoundFlagAgc);
  // 641 bytes hold 320 samples and one odd byte, which waits for the next block.
  EXPECT_EQ(length, 640);
  EXPECT_TRUE(log.Contains("agc uninitialized"));
  for (const std::vector<size_t>& pieces : std::vector<std::vector<size_t>>{{audio.size()}, {1}, {7}, {640}}) {
    // The unfinished last byte is dropped in every cut, also in pieces of 1 byte, where each
    // sample is put together from two calls.
    EXPECT_EQ(RunSound(params, audio, pieces), audio.substr(0, audio.size() - 1)) << pieces[0];
  }
}

TEST(TtsSoundMgr, VolumeScalesAndClampsSymmetrically) {
  TtsParams params;
  params.volume = 2.0f;
  std::string out = RunSound(params, Bytes({100, -100, 20000, -20000, 32767, -32768, 0}), {3});
  // Doubling 20000 gives 40000, which is limited to 32767. The lower limit is -32767 and not
  // -32768, so even an input of -32768 comes out as -32767.
  EXPECT_EQ(Samples(out), (std::vector<int16_t>{200, -200, 32767, -32767, 32767, -32767, 0}));
  std::vector<int16_t> samples = {1000, -1000, 3};
  TtsSoundMgr::MdifyAmpitude(samples.data(), 3, 0.55f);
  // 3 * 0.55 is 1.65 and becomes 1: the fraction is cut off, not rounded.
  EXPECT_EQ(samples, (std::vector<int16_t>{550, -550, 1}));
  samples = {1000, -1000};
  // Limiting has to come before the conversion to 16 bits, since converting a float that does not
  // fit is undefined.
  TtsSoundMgr::MdifyAmpitude(samples.data(), 2, 1e30f);
  EXPECT_EQ(samples, (std::vector<int16_t>{32767, -32767}));
}

struct EffectStringCase {
  float pitch;
  float speed;
  bool outside_bgm;
  std::string highpass;
  int source;
  // Compared character by character. The blank belongs to the tempo and highpass parts, so it
  // leads the text when there is no pitch.
  std::string effect;
  int flags;
};

TEST(TtsSoundMgr, ComposesTheEffectString) {
  // Neutral settings add no text: pitch 0 and speed 1 leave the string empty and the effector off.
  // With outside_bgm a pitch of 100 is written as 70, and highpass appears for the local source
  // but not for the cloud.
  const EffectStringCase cases[] = {
      {0, 1.5f, false, "", kTtsDataSourceCloud, " tempo -s 1.5", kSoundFlagEffector},
      {100, 1.0f, true, "", kTtsDataSourceCloud, "pitch 70", kSoundFlagEffector},
      {100, 1.5f, false, "", kTtsDataSourceCloud, "pitch 100 tempo -s 1.5", kSoundFlagEffector},
      {0, 1.0f, false, "", kTtsDataSourceCloud, "", 0},
      {-12.5f, 0.75f, false, "", kTtsDataSourceCloud, "pitch -12.5 tempo -s 0.75", kSoundFlagEffector},
      {0, 1.0f, false, "300", kTtsDataSourceLocal, " highpass 300", kSoundFlagEffector},
      {0, 1.0f, false, "300", kTtsDataSourceCloud, "", 0},
      {0, 1.0f, false, "-1 1.5k 2q", kTtsDataSourceLocal, " highpass -1 1.5k 2q", kSoundFlagEffector},
      // A value that carries further effects is left out of the effect text.
      {0, 1.0f, false, "300 reverb 90 echo 0.8 0.9 1000 0.3", kTtsDataSourceLocal, "", 0},
      {100, 1.0f, false, "300 tempo 0.1", kTtsDataSourceLocal, "pitch 100", kSoundFlagEffector},
  };
  for (const EffectStringCase& c : cases) {
    TtsParams params;
    params.agc = false;
    params.pitch_level = c.pitch;
    params.speed_level = c.speed;
    params.outside_bgm = c.outside_bgm;
    params.highpass = c.highpass;
    TtsSoundMgr sound;
    sound.SetParams(TtsSoundParams::FromParams(params));
    std::string block = Bytes(orv::test::SpeechLike(320));
    int length = 0;
    // GoogleTest allows one stdout capture at a time, so it is closed again before the next row
    // opens its own.
    testing::internal::CaptureStdout();
    sound.Process(c.source, block.data(), static_cast<int>(block.size()), &length);
    testing::internal::GetCapturedStdout();
    // Read after Process because the source, which decides whether highpass applies, first arrives
    // there.
    EXPECT_EQ(sound.effect_string(), c.effect);
    EXPECT_EQ(sound.flags(), c.flags) << c.effect;
  }
}

// The same bytes come out whether the audio arrives whole or cut anywhere,
// apart from nothing: the chain consumes all its input and odd bytes wait.
TEST(TtsSoundMgr, OutputDoesNotDependOnHowTheAudioIsCut) {
  TtsParams params;
  params.pitch_level = 100;
  params.speed_level = 1.5f;
  params.volume = 0.8f;
  const std::string audio = Bytes(orv::test::SpeechLike(8000));
  testing::internal::CaptureStdout();
  const std::string whole = RunSound(params, audio, {audio.size()});
  // Speed 1.5 shortens the audio to about two thirds, so more than half has to remain. Without
  // this check, empty output would match in every cut.
  EXPECT_GT(whole.size(), audio.size() / 2);
  for (const std::vector<size_t>& pieces : std::vector<std::vector<size_t>>{{1}, {7}, {640}, {3, 3201, 64}}) {
    EXPECT_EQ(RunSound(params, audio, pieces), whole) << pieces[0];
  }
  testing::internal::GetCapturedStdout();
}

TEST(TtsSoundMgr, LargeSlowBlocksNeverOverflow) {
  TtsParams params;
  params.speed_level = 0.5f;
  const std::string audio = Bytes(orv::test::SpeechLike(20000));  // 40000 bytes in one block
  std::string out = RunSound(params, audio, {audio.size()});
  // Half speed doubles the length, so 40000 bytes have to give between 78000 and 82000.
  EXPECT_NEAR(static_cast<double>(out.size()) / audio.size(), 2.0, 0.05);
}

TEST(TtsSoundMgr, OtherFormatsPassUnchanged) {
  // The length 7 is given because the literal holds a zero byte, at which a plain C string would
  // end.
  const std::string mp3 = std::string("\xff\xfb\x90\x64\x00\x01\x02", 7) + std::string(3001, '\x7f');
  for (const char* format : {"mp3", "wav", "alaw"}) {
    TtsParams params;
    params.encode_type = format;
    params.volume = 2.0f;
    params.pitch_level = 100;
    for (const std::vector<size_t>& pieces : std::vector<std::vector<size_t>>{{mp3.size()}, {7}}) {
      EXPECT_EQ(RunSound(params, mp3, pieces), mp3) << format;
    }
  }
}

TEST(TtsSoundMgr, DrainBeforeAudioGivesNothing) {
  orv::test::LogCapture log;
  TtsSoundMgr sound;
  sound.SetParams(TtsSoundParams());
  int length = 5;
  EXPECT_EQ(sound.Drain(&length), nullptr);
  EXPECT_EQ(length, 0);
  EXPECT_TRUE(log.Contains("started=false"));
}

// A controlling thread stops and restarts the chain while the audio thread
// runs blocks through it: the audio thread never sees a chain being swapped.
TEST(TtsEffectorItf, StopWhileBlocksRunIsSafe) {
  TtsEffectorItf effector;
  effector.Start("tempo -s 1.5", TtsSoundMgr::kEffectRate);
  const std::vector<int16_t> block = orv::test::SpeechLike(320);
  std::atomic<bool> stop{false};
  std::atomic<int> blocks{0};
  std::thread audio([&] {
    std::vector<int16_t> out;
    while (!stop.load()) {
      out.clear();
      effector.Process(block.data(), static_cast<int>(block.size()), &out);
      ++blocks;
    }
  });
  for (int i = 0; i < 50; ++i) {
    effector.Stop();
    effector.Start("tempo -s 1.5", TtsSoundMgr::kEffectRate);
  }
  // Shows that the audio thread kept running through the restarts. A failure here must not leave
  // the test early, as destroying a std::thread that was not joined ends the program.
  EXPECT_TRUE(orv::test::WaitUntil([&] { return blocks.load() > 50; }));
  stop = true;
  audio.join();
}

// Records what the player reports.
class RecordingListener : public CorvTts::TextToSpeechListener {
 public:
  struct Data {
    std::string info;
    std::string audio;
    std::string task_id;
  };
  void OnEvent(int64_t, int, const char*, int) override {}
  void OnData(int64_t, const char* info, int info_len, const char* audio, int audio_len,
              const char* task_id) override {
    data.push_back({std::string(info != nullptr ? info : "", static_cast<size_t>(info_len)),
                    std::string(audio != nullptr ? audio : "", static_cast<size_t>(audio_len)), task_id});
  }
  void OnVolume(int64_t, int volume, int reserved) override {
    levels.push_back(volume);
    EXPECT_EQ(reserved, 0);
  }
  void OnExtra(int64_t, intptr_t, intptr_t, intptr_t, intptr_t) override {}
  void SetCallbacks(const CorvTts::TtsCallbacks*) override {}
  // Filled without a lock, for tests that call Distribute on their own thread. The threaded test
  // overrides OnData with an atomic counter.
  std::vector<Data> data;
  std::vector<int> levels;
};

class TtsAudioPlayerTest : public testing::Test {
 protected:
  void Begin(int smart_engine = 1) {
    // Init has to precede Start, and Start is where the player gets the parameters, so tests
    // change params_ before they call this.
    ASSERT_TRUE(player_.Init(smart_engine));
    ASSERT_TRUE(player_.Start(&source_, &params_));
  }
  void Send(const std::string& audio, const char* info = nullptr) {
    player_.Distribute(false, kTtsPlayData, "task-9", info, info != nullptr ? static_cast<int>(strlen(info)) : 0,
                       audio.data(), static_cast<int>(audio.size()));
  }
  std::string Delivered() const {
    std::string all;
    for (const auto& d : listener_.data) all += d.audio;
    return all;
  }
  RecordingListener listener_;
  TtsParams params_;
  std::atomic<int> source_{kTtsDataSourceCloud};
  // Declared last, so it is destroyed first, while the listener, parameters and source it was
  // given still exist.
  TtsAudioPlayer player_{5, &listener_, 16000};
};

TEST_F(TtsAudioPlayerTest, DeliversBlocksWithTaskIdAndMetaEvents) {
  params_.volume = 2.0f;
  Begin();
  EXPECT_FALSE(player_.idle());
  Send(Bytes({100, -300}));
  Send("", "{\"subtitle\":\"hi\"}");
  player_.Distribute(false, kTtsPlayCompleted, "task-9", nullptr, 0, nullptr, 0);
  ASSERT_EQ(listener_.data.size(), 2u);  // a completion without a tail sends nothing
  EXPECT_EQ(Samples(listener_.data[0].audio), (std::vector<int16_t>{200, -600}));
  EXPECT_EQ(listener_.data[0].task_id, "task-9");
  EXPECT_EQ(listener_.data[1].info, "{\"subtitle\":\"hi\"}");
  EXPECT_TRUE(listener_.data[1].audio.empty());
  EXPECT_TRUE(player_.idle());
  EXPECT_TRUE(player_.completed());
  EXPECT_EQ(player_.last_event(), kTtsPlayCompleted);
}

TEST_F(TtsAudioPlayerTest, RawModeHandsOnTheCloudAudioByteForByte) {
  params_.volume = 2.0f;
  params_.pitch_level = 200;
  params_.callback_raw_data = true;
  Begin();
  const std::string audio = Bytes(orv::test::SpeechLike(10000)) + "z";
  // The cut at byte 4001 falls inside a sample, and raw mode has to hand on that half and the
  // final odd byte too.
  Send(audio.substr(0, 4001));
  Send(audio.substr(4001));
  testing::internal::CaptureStdout();
  player_.Distribute(false, kTtsPlayCompleted, "task-9", nullptr, 0, nullptr, 0);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(Delivered(), audio);
  EXPECT_EQ(listener_.levels.size(), 1u);  // levels from the raw audio
}

struct MeterCase {
  std::vector<size_t> blocks;  // samples per block
  int16_t amplitude;
  std::vector<int> levels;
  size_t left;
};

TEST(TtsVolumeMeter, OneLevelPerTenThousandSamples) {
  // Samples carry over between blocks: 3000 + 3000 + 3000 + 1001 = 10001 gives one level and
  // leaves 1. The levels 80 and 110 lie 30 apart, in line with 20 * log10(32767 / 1000), about
  // 30.3. Silence gives 0, where a logarithm has no finite value.
  const MeterCase cases[] = {
      {{9999}, 1000, {}, 9999},
      {{10000}, 1000, {80}, 0},
      {{25000}, 1000, {80, 80}, 5000},
      {{3000, 3000, 3000, 1001}, 1000, {80}, 1},
      {{10000}, 32767, {110}, 0},
      {{10000}, 0, {0}, 0},
  };
  for (const MeterCase& c : cases) {
    TtsVolumeMeter meter;
    std::vector<int> levels;
    for (size_t n : c.blocks) {
      std::string bytes = Bytes(std::vector<int16_t>(n, c.amplitude));
      meter.Feed(bytes.data(), bytes.size(), [&](int level) { levels.push_back(level); });
    }
    EXPECT_EQ(levels, c.levels) << c.blocks[0] << " x " << c.amplitude;
    EXPECT_EQ(meter.fill(), c.left);
  }
}

TEST_F(TtsAudioPlayerTest, SmartEngineTwoReportsNoVolume) {
  Begin(2);
  // 25000 samples are enough for two levels, so the empty list comes from the engine setting and
  // not from too little audio.
  Send(Bytes(std::vector<int16_t>(25000, 3000)));
  EXPECT_EQ(listener_.data.size(), 1u);
  EXPECT_TRUE(listener_.levels.empty());
}

TEST_F(TtsAudioPlayerTest, CancelledPlayerHandsOnNothingUntilNextStart) {
  Begin();
  EXPECT_FALSE(player_.Start(&source_, &params_));  // busy
  ASSERT_TRUE(player_.Cancel());
  EXPECT_TRUE(player_.idle());
  EXPECT_EQ(player_.last_event(), 1);
  Send(Bytes({1, 2, 3}));
  EXPECT_TRUE(listener_.data.empty());
  ASSERT_TRUE(player_.Start(&source_, &params_));
  Send(Bytes({1, 2, 3}));
  EXPECT_EQ(listener_.data.size(), 1u);
  player_.SetStateId(3);
  EXPECT_EQ(player_.state_id(), 3);
  EXPECT_TRUE(player_.Release());
}

// Delivery on the audio thread while a controlling thread cancels: after
// the cancel at most the block already being handed on arrives.
TEST(TtsAudioPlayerThreads, CancelWhileAudioStreams) {
  class Counting : public RecordingListener {
   public:
    void OnData(int64_t, const char*, int, const char*, int, const char*) override { ++count; }
    std::atomic<int> count{0};
  } listener;
  TtsParams params;
  params.pitch_level = 50;
  std::atomic<int> source{kTtsDataSourceCloud};
  TtsAudioPlayer player(6, &listener, 16000);
  ASSERT_TRUE(player.Init(1));
  ASSERT_TRUE(player.Start(&source, &params));
  const std::string block = Bytes(orv::test::SpeechLike(320));
  std::atomic<bool> stop{false};
  // Opened before the thread starts and closed after Join, so stdout is not switched while the
  // audio thread may write to it.
  testing::internal::CaptureStdout();
  // The second function ends the loop: nothing else sets stop, so Join below depends on it.
  orv::test::ScopedThread audio([&] {
    while (!stop.load()) {
      player.Distribute(false, kTtsPlayData, "t", nullptr, 0, block.data(), static_cast<int>(block.size()));
    }
  }, [&] { stop = true; });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (listener.count.load() < 20 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_GE(listener.count.load(), 20);
  player.Cancel();
  int at_cancel = listener.count.load();
  audio.Join();
  testing::internal::GetCapturedStdout();
  EXPECT_LE(listener.count.load(), at_cancel + 1);
  EXPECT_TRUE(player.Release());
}

}  // namespace
