// The effect classes: lengths, pitch, tails, refused options and the
// normaliser.
#include "tts/effector/effects.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/speech_like.h"
#include "tts/effector/effect_chain.h"

namespace corv_effector {
namespace {

// Checks the effects through measurable properties of their output: length, frequency, tail size
// and exact samples. Most tests push a sine or speech-like signal through RunChain, which feeds
// one block and appends the drained tail; the reverb, pitch and normaliser tests also call their
// classes directly on 32-bit samples. Refused options are recognised by two signs together,
// unchanged audio and a "refused" line in the log. The normaliser is checked both as a class and
// through its exported functions, which must agree.
constexpr double kPi = 3.14159265358979323846;

// The sample rate is fixed at 16000, the rate the chains here are built with. An amplitude above
// 32767 would not fit the 16-bit result.
std::vector<int16_t> Sine(double hz, size_t n, double amplitude = 10000) {
  std::vector<int16_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<int16_t>(std::lround(amplitude * std::sin(2 * kPi * hz * i / 16000)));
  return out;
}

// Frequency from the upward zero crossings of the middle half.
double Frequency(const std::vector<int16_t>& s) {
  // The outer quarters are skipped, so the start and the tail of an effect do not disturb the
  // count.
  size_t begin = s.size() / 4, end = s.size() * 3 / 4;
  int crossings = 0;
  for (size_t i = begin + 1; i < end; ++i) crossings += (s[i - 1] < 0 && s[i] >= 0);
  // There is one upward crossing per period. For 440 Hz in 32000 samples the middle half is 16000
  // samples, one second, so about 440 crossings give about 440 Hz, exact to roughly 1 Hz.
  return crossings * 16000.0 / static_cast<double>(end - begin);
}

std::vector<int16_t> RunChain(const std::string& options, const std::vector<int16_t>& input) {
  EffectChain chain(options, 16000);
  std::vector<int16_t> out = chain.Process(input.data(), input.size());
  std::vector<int16_t> tail = chain.Drain();
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

struct ShapeCase {
  std::string options;
  double length_ratio;  // output length / input length
  double pitch_ratio;   // output frequency / input frequency
};

TEST(Effects, TempoSpeedAndPitchChangeLengthAndPitch) {
  const std::vector<int16_t> input = Sine(440, 32000);
  // Tempo changes the length alone, pitch the frequency alone and speed both. The length ratio is
  // the inverse of the factor, so tempo 0.8 gives 1 / 0.8 = 1.25, and 1200 cents are one octave, a
  // frequency ratio of 2.
  const ShapeCase cases[] = {
      {"tempo -s 2", 0.5, 1.0},
      {"speed 2", 0.5, 2.0},
      {"pitch 1200", 1.0, 2.0},
      {"pitch -1200", 1.0, 0.5},
      {"tempo 0.8", 1.25, 1.0},
      {"pitch 0", 1.0, 1.0},
  };
  for (const ShapeCase& c : cases) {
    testing::internal::CaptureStdout();
    std::vector<int16_t> out = RunChain(c.options, input);
    testing::internal::GetCapturedStdout();
    EXPECT_NEAR(static_cast<double>(out.size()) / input.size(), c.length_ratio, 0.02) << c.options;
    // The tolerance is relative here: 880 Hz may be off by 17.6 Hz. The length tolerance above is
    // absolute, 0.02 of the input or 640 samples.
    EXPECT_NEAR(Frequency(out) / Frequency(input), c.pitch_ratio, 0.02 * c.pitch_ratio) << c.options;
  }
}

TEST(Effects, PitchOctaveUsesTempoHalfAndFactorTwo) {
  Pitch pitch("pitch 1200", 16000);
  EXPECT_DOUBLE_EQ(pitch.rate_adjust_factor(), 2.0);
  Pitch none("pitch 0", 16000);
  EXPECT_DOUBLE_EQ(none.rate_adjust_factor(), 1.0);
  std::vector<int32_t> block = {1, 2, 3};
  // A pitch of 0 hands the block through at once, with no delay and no samples held back.
  EXPECT_EQ(none.Process(block.data(), block.size()), block);
}

TEST(Effects, EchoTailIsCutAtOneDrainBlock) {
  const std::vector<int16_t> input = orv::test::SpeechLike(4000);
  EffectChain longer("echo 0.8 0.9 1000 0.3", 16000);
  longer.Process(input.data(), input.size());
  // A delay of 1000 ms is 16000 samples at this rate, but the drain stops at kFlushSamples. The
  // 100 ms echo below has a tail of 1600 samples, which fits whole.
  EXPECT_EQ(longer.Drain().size(), kFlushSamples);
  EffectChain shorter("echo 0.8 0.9 100 0.3", 16000);
  shorter.Process(input.data(), input.size());
  EXPECT_EQ(shorter.Drain().size(), 1600u);
}

TEST(Effects, ReverbKeepsMonoLengthPerBlock) {
  Reverb reverb("reverb 50", kReverbBufferSize, 16000);
  std::vector<int16_t> speech = orv::test::SpeechLike(5000);
  std::vector<int32_t> input(speech.size());
  for (size_t i = 0; i < speech.size(); ++i) input[i] = SampleTo32(speech[i]);
  bool changed = false;
  for (size_t n : {1u, 640u, 4359u}) {
    // Each call starts again at the beginning of the input while the reverb keeps its state, so
    // this checks the lengths and that the sound changes, not a continuous stream.
    std::vector<int32_t> out = reverb.Process(input.data(), n);
    EXPECT_EQ(out.size(), n);
    changed |= out != std::vector<int32_t>(input.begin(), input.begin() + n);
  }
  EXPECT_TRUE(changed);
  EXPECT_TRUE(reverb.Flush().empty());
}

// libsox's reverberator takes a limited piece per call: a block of any
// length, far longer than a piece included, gives the same samples as the
// stream fed in small blocks.
TEST(Effects, ReverbOutputDoesNotDependOnTheBlockLength) {
  std::vector<int16_t> speech = orv::test::SpeechLike(60000);
  std::vector<int32_t> input(speech.size());
  for (size_t i = 0; i < speech.size(); ++i) input[i] = SampleTo32(speech[i]);
  auto run = [&](size_t block) {
    // A new Reverb for each block size, so no run inherits the state of another. Flush is not
    // called because the reverb returns nothing from it, as the test above checks.
    Reverb reverb("reverb 50", kReverbBufferSize, 16000);
    std::vector<int32_t> out;
    for (size_t pos = 0; pos < input.size(); pos += block) {
      std::vector<int32_t> part = reverb.Process(input.data() + pos, std::min(block, input.size() - pos));
      out.insert(out.end(), part.begin(), part.end());
    }
    return out;
  };
  const std::vector<int32_t> small = run(640);
  ASSERT_EQ(small.size(), input.size());
  // Rules out a reverb that merely copies its input, which would also be independent of the block
  // length.
  EXPECT_NE(small, input);
  for (size_t block : {8192u, 8193u, 25000u, 60000u}) EXPECT_EQ(run(block), small) << block;
}

TEST(Effects, FlangerAlwaysRunsItsPreset) {
  const std::vector<int16_t> input = orv::test::SpeechLike(8000);
  orv::test::LogCapture log;
  std::vector<int16_t> plain = RunChain("flanger", input);
  EXPECT_EQ(RunChain("flanger 0 2 0 71 0.5", input), plain);
  EXPECT_NE(plain, input);
  // Has to come before the run with 99, whose complaint goes into the same log. That value is
  // reported, yet the output is still the preset's.
  EXPECT_FALSE(log.Contains("delay_min"));
  EXPECT_EQ(RunChain("flanger 99", input), plain);
  EXPECT_TRUE(log.Contains("delay_min"));
}

// Values that would divide by zero, allocate absurdly, write past a SoX
// table or put NaN into the samples: the effect is left out.
TEST(Effects, UnsafeOptionsAreRefusedAndAudioPassesUnchanged) {
  const std::vector<int16_t> input = orv::test::SpeechLike(3000);
  const char* const options[] = {
      "tempo -s 0",   "tempo -s -1",  "tempo nan",     "tempo 1e400", "tempo -s 0.05", "tempo", "pitch 99999",
      "pitch nan",    "pitch",        "pitch -q inf",  "speed 0",     "speed -2",      "speed", "speed abc",
      "speed 1e-9",   "echo 0.8",     "echo 0.8 0.9 1000",
      "echo 0.8 0.9 1 0.1 2 0.1 3 0.1 4 0.1 5 0.1 6 0.1 7 0.1 8 0.1",
      "compand 0.1,0.2 -60,-60 0 0 1e9", "compand 0.02, -60,-60", "compand ,0.02 -60,-60",
      "compand 0.1,,0.2,0.3 -60,-60", "highpass nan", "lowpass", "equalizer 1000", "reverb nan",
  };
  for (const char* o : options) {
    // A new capture for each option, so that the refusal of one option cannot satisfy the check
    // for the next.
    orv::test::LogCapture log;
    testing::internal::CaptureStdout();
    std::vector<int16_t> out = RunChain(o, input);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, input) << o;
    EXPECT_TRUE(log.Contains("refused")) << o;
  }
}

// libsox refuses these only when the effect starts (a filter above half the
// rate, an echo delay longer than its buffer, an equalizer band above half
// the rate): the effect is left out like any refused option.
TEST(Effects, EffectsLibsoxRefusesAtStartAreLeftOut) {
  const std::vector<int16_t> input = orv::test::SpeechLike(3000);
  // At 16000 samples per second half the rate is 8000 Hz, so 9000 and 12000 lie above it. The echo
  // delay of 200000 ms would need 3.2 million samples.
  const char* const options[] = {"highpass 9000", "lowpass 12000", "echo 0.8 0.9 200000 0.3",
                                 "equalizer 9000 1q 3"};
  for (const char* o : options) {
    orv::test::LogCapture log;
    testing::internal::CaptureStdout();
    std::vector<int16_t> out = RunChain(o, input);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, input) << o;
    EXPECT_TRUE(log.Contains("refused")) << o;
  }
}

std::vector<int32_t> Block(std::initializer_list<int16_t> samples) {
  std::vector<int32_t> out;
  for (int16_t s : samples) out.push_back(SampleTo32(s));
  return out;
}

std::vector<int16_t> To16(const std::vector<int32_t>& samples) {
  std::vector<int16_t> out;
  for (int32_t s : samples) out.push_back(SampleTo16(s));
  return out;
}

TEST(Norm, GainFollowsTheRunningPeakAndNeverRises) {
  Norm norm("norm");
  EXPECT_EQ(norm.create_result(), 0);
  std::vector<int32_t> first = Block({16384, 100, -50});
  // The peak 16384 is half of full scale, so the gain is about 2: 100 becomes 200, and the peak
  // itself is clipped to 32767.
  EXPECT_EQ(To16(norm.Process(first.data(), first.size())), (std::vector<int16_t>{32767, 200, -100}));
  std::vector<int32_t> louder = Block({32000, 16000});
  // The new peak 32000 lowers the gain to about 1.024, which turns 16000 into 16384.
  EXPECT_EQ(To16(norm.Process(louder.data(), louder.size())), (std::vector<int16_t>{32767, 16384}));
  std::vector<int32_t> quieter = Block({8000});
  // The gain stays at 1.024 although the block is quieter, giving 8192. A gain taken from this
  // block alone would have raised 8000 to full scale.
  EXPECT_EQ(To16(norm.Process(quieter.data(), quieter.size())), (std::vector<int16_t>{8192}));
}

// A result of -1 does not stop the object from processing, so the factor is checked for refused
// options too.
struct NormCase {
  std::string options;
  int result;
  double factor;  // fixed factor applied to a full-scale peak
};

TEST(Norm, LevelsAndRefusals) {
  // The level is in decibels: -6 gives 10^(-6/20), about 0.501. With "-6 7" the extra argument is
  // refused but the level already read stays in force, while "-6x" leaves the level at 0, a factor
  // of 1.
  const NormCase cases[] = {
      {"norm -6", 0, std::pow(10.0, -6.0 / 20)},
      {"norm 0", 0, 1.0},
      {"norm -6 7", -1, std::pow(10.0, -6.0 / 20)},
      {"norm -6x", -1, 1.0},
      {"norm abc", -1, 1.0},
      {"norm nan", -1, 1.0},
  };
  for (const NormCase& c : cases) {
    orv::test::LogCapture log;
    Norm norm(c.options);
    EXPECT_EQ(norm.create_result(), c.result) << c.options;
    std::vector<int32_t> block = Block({16384, -8192});
    std::vector<int32_t> out = norm.Process(block.data(), block.size());
    EXPECT_NEAR(out[0] / 2147483647.0, c.factor, 1e-6) << c.options;
    if (c.options == "norm -6x") {
      EXPECT_TRUE(log.Contains("parameter `fixed_gain' must be between -inf and inf"));
    }
  }
}

TEST(Norm, ExportedOperationsMatchTheEffect) {
  NormState state{};
  char name[] = "norm";
  char level[] = "-3";
  char* argv[] = {name, level, nullptr};
  ASSERT_EQ(norm_create(&state, 2, argv), 0);
  ASSERT_EQ(norm_start(&state), 0);
  std::vector<int32_t> in = Block({1000, -3000, 12000});
  std::vector<int32_t> out(in.size());
  // osamp is purely a result: it goes in as 0, and norm_flow still writes three samples and sets
  // it to 3.
  size_t isamp = in.size(), osamp = 0;
  ASSERT_EQ(norm_flow(&state, in.data(), out.data(), &isamp, &osamp), 0);
  EXPECT_EQ(osamp, in.size());
  Norm norm("norm -3");
  // Both ways must give identical samples, not merely close ones.
  EXPECT_EQ(norm.Process(in.data(), in.size()), out);
  EXPECT_EQ(stop(), 0);
  // Huge gains clip instead of overflowing; zero stays zero.
  NormState loud{};
  // 1000 dB is a factor of 10^50, far beyond any 32-bit sample, so 5 and -5 end at the two limits
  // while 0 remains 0.
  char big[] = "1000";
  char* argv2[] = {name, big, nullptr};
  norm_create(&loud, 2, argv2);
  norm_start(&loud);
  std::vector<int32_t> mixed = {0, 5, -5};
  std::vector<int32_t> clipped(3);
  isamp = 3;
  norm_flow(&loud, mixed.data(), clipped.data(), &isamp, &osamp);
  EXPECT_EQ(clipped, (std::vector<int32_t>{0, INT32_MAX, INT32_MIN}));
}

}  // namespace
}  // namespace corv_effector
