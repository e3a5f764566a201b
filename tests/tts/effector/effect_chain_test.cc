// The effect chain: cutting the option text, building, conversion, and the
// independence of the output from how the stream is cut into blocks.
#include "tts/effector/effect_chain.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <new>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "support/log_capture.h"
#include "support/speech_like.h"
#include "tts/effector/effects.h"

namespace corv_effector {
namespace {

// Checks how an option text becomes a chain of effects and how that chain treats 16-bit audio. The
// text goes through SplitByNames into segments, the constructor builds effects from them, Process
// takes the stream block by block and Drain returns what the effects still hold. RunInBlocks
// drives this whole path with a fresh chain, and the partition and thread tests compare its
// results sample for sample. The bounds tests cover chains that are refused as a whole, the
// slowest accepted ones and an effect that runs out of memory.
struct SplitCase {
  std::string text;
  std::vector<std::string> segments;
};

TEST(EffectChainSplit, CutsByNamesInTableOrder) {
  // In these cases the segment nearest the end of the text comes first, also for a repeated name:
  // "tempo 1.1 tempo 1.2" gives 1.2 before 1.1. The character before a name is dropped, so of the
  // two leading blanks in "  tempo 2" one goes and the other is left as a segment of its own.
  const SplitCase cases[] = {
      {"", {}},
      {" tempo -s 1.5", {"tempo -s 1.5"}},
      {"pitch 100 tempo -s 1.5", {"tempo -s 1.5", "pitch 100"}},
      {"reverb 50 echo 0.8 0.9 1000 0.3 pitch 100", {"pitch 100", "echo 0.8 0.9 1000 0.3", "reverb 50"}},
      {"tempo 1.1 tempo 1.2", {"tempo 1.2", "tempo 1.1"}},
      {"pitch 70 highpass 300", {"highpass 300", "pitch 70"}},
      // A name is found inside a longer word; the character before it goes.
      {"xpitch 5", {"pitch 5"}},
      {"  tempo 2", {"tempo 2", " "}},
      {"foo 1", {"foo 1"}},
  };
  for (const SplitCase& c : cases) EXPECT_EQ(SplitByNames(c.text), c.segments) << c.text;
}

TEST(EffectChainSplit, TokensAreTrimmedAndEmptyOnesDropped) {
  EXPECT_EQ(SplitTokens("tempo  -s\t 1.5 "), (std::vector<std::string>{"tempo", "-s", "1.5"}));
  EXPECT_TRUE(SplitTokens("   ").empty());
  EXPECT_TRUE(SplitTokens("").empty());
}

// The types are listed in chain order, and printed is the exact text the constructor writes to
// stdout.
struct BuildCase {
  std::string options;
  std::vector<const std::type_info*> types;
  std::string printed;
};

TEST(EffectChainBuild, BuildsEffectsInCutOrder) {
  // A pitch other than 0 brings a Speed effect with it: 100 cents is 2^(100/1200) = 1.05946, the
  // printed factor. "pitch 0" adds none, and the blank segment left by "  tempo 2" builds nothing
  // and prints nothing.
  const BuildCase cases[] = {
      {"", {}, ""},
      {"pitch 0", {&typeid(Pitch)}, ""},
      {"pitch 100", {&typeid(Pitch), &typeid(Speed)}, "append rate ajust 1.05946\n"},
      {"foo 1", {}, "unexpected opts: foo 1\n"},
      {"  tempo 2", {&typeid(Tempo)}, ""},
      {"pitch 100 tempo -s 1.5", {&typeid(Tempo), &typeid(Pitch), &typeid(Speed)}, "append rate ajust 1.05946\n"},
  };
  for (const BuildCase& c : cases) {
    testing::internal::CaptureStdout();
    EffectChain chain(c.options, 16000);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed) << c.options;
    // An ASSERT, because the loop below indexes the effects by the size of the expected list.
    ASSERT_EQ(chain.effects().size(), c.types.size()) << c.options;
    for (size_t i = 0; i < c.types.size(); ++i) {
      // typeid on a reference to a polymorphic object gives the dynamic type, here the concrete
      // effect class.
      const auto& effect = *chain.effects()[i];
      EXPECT_EQ(typeid(effect), *c.types[i]) << c.options;
    }
  }
}

TEST(EffectChainBuild, EveryNameBuildsItsEffect) {
  EffectChain chain("highpass 200 lowpass 3000 equalizer 1000 2q 3 flanger norm speed 1.1 compand 0.1,0.2 -60,-60 "
                    "reverb echo 0.8 0.9 10 0.3 tempo 1.2 pitch 50",
                    16000);
  std::vector<std::string> names;
  // The Speed that pitch brings along has no arguments of its own, so it shows up as an empty
  // name. Eleven names in the text therefore give twelve effects.
  for (const auto& effect : chain.effects()) names.push_back(effect->args().empty() ? "" : effect->args()[0]);
  EXPECT_EQ(names, (std::vector<std::string>{"pitch", "", "tempo", "echo", "reverb", "compand", "speed", "norm",
                                             "flanger", "equalizer", "lowpass", "highpass"}));
  auto* pitch = dynamic_cast<Pitch*>(chain.effects()[0].get());
  ASSERT_NE(pitch, nullptr);
  EXPECT_NEAR(pitch->rate_adjust_factor(), std::pow(2.0, 50.0 / 1200), 1e-5);
  auto* speed = dynamic_cast<Speed*>(chain.effects()[1].get());
  ASSERT_NE(speed, nullptr);
  // The appended Speed must carry exactly the factor the Pitch reports, or the pitch shift would
  // also change the length.
  EXPECT_DOUBLE_EQ(speed->factor(), pitch->rate_adjust_factor());
}

TEST(EffectChainSamples, ConversionRoundTripsEverySample) {
  for (int s = -32768; s <= 32767; ++s) {
    ASSERT_EQ(SampleTo16(SampleTo32(static_cast<int16_t>(s))), s);
  }
  EXPECT_EQ(SampleTo32(32767), 32767 * 65536);
  // 2147450879 is 32767 * 65536 + 32767, just under half a step above the largest 16-bit value.
  // One more reaches the half and would round to 32768, so the next line checks the clipping.
  EXPECT_EQ(SampleTo16(2147450879), 32767);
  EXPECT_EQ(SampleTo16(2147450880), 32767);
  EXPECT_EQ(SampleTo16(INT32_MIN), -32768);
  EXPECT_EQ(SampleTo16(32768), 1);   // half rounds upward
  EXPECT_EQ(SampleTo16(-32769), -1);
  // -32768 is exactly minus half a step and goes up to 0, while -32769 lies just past the half and
  // gives -1.
  EXPECT_EQ(SampleTo16(-32768), 0);
}

TEST(EffectChainSamples, EmptyChainPassesInput) {
  std::vector<int16_t> input = orv::test::SpeechLike(3000);
  EffectChain chain("", 16000);
  EXPECT_EQ(chain.Process(input.data(), input.size()), input);
  EXPECT_TRUE(chain.Drain().empty());
}

std::vector<int16_t> RunInBlocks(const std::string& options, const std::vector<int16_t>& input,
                                 const std::vector<size_t>& pattern) {
  // A new chain for each run, since effects carry state from block to block. The pattern is
  // repeated until the input is used up and must not be empty or consist of zeros, or the loop
  // could not advance.
  EffectChain chain(options, 16000);
  std::vector<int16_t> out;
  size_t pos = 0;
  size_t k = 0;
  while (pos < input.size()) {
    size_t n = std::min(pattern[k++ % pattern.size()], input.size() - pos);
    std::vector<int16_t> block = chain.Process(input.data() + pos, n);
    out.insert(out.end(), block.begin(), block.end());
    pos += n;
  }
  std::vector<int16_t> tail = chain.Drain();
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

TEST(EffectChainPartition, OutputDoesNotDependOnBlockSizes) {
  const std::vector<int16_t> input = orv::test::SpeechLike(8000);
  const char* const options[] = {
      "pitch 100 tempo -s 1.5", "tempo -s 0.7",          "pitch -300",  "speed 1.3",
      "echo 0.8 0.9 100 0.3",   "compand 0.02,0.2 -60,-60,-30,-15,0,-5 -3 -90 0.1",
      "reverb 50",              "highpass 300",          "flanger",     "equalizer 1000 2q 6",
      "lowpass -1 2000",        "tempo -q 1.25 pitch 30 highpass 120",
  };
  const std::vector<std::vector<size_t>> patterns = {{1}, {7}, {320}, {3, 1000, 17, 4096}};
  for (const char* o : options) {
    std::vector<int16_t> whole = RunInBlocks(o, input, {input.size()});
    // Keeps the comparison from passing on empty output. The strongest shortening in the list,
    // tempo 1.5, leaves about 5333 of 8000 samples, above the limit of 4000.
    ASSERT_GT(whole.size(), input.size() / 2) << o;
    for (const auto& pattern : patterns) {
      EXPECT_EQ(RunInBlocks(o, input, pattern), whole) << o << " in blocks of " << pattern[0];
    }
  }
}

std::string Repeat(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// Texts that would build hundreds of effects or grow the stream without
// limit: the whole chain is refused and the audio passes unchanged.
TEST(EffectChainBounds, ChainsPastABoundAreRefusedAsAWhole) {
  const std::vector<int16_t> input = orv::test::SpeechLike(1600);
  // The first text is refused for its number of effects, since 17 tempos of 1.01 only shorten the
  // audio. Others are refused for growth: "speed 0.05" makes 20 samples out of one, and two tempos
  // of 0.1 make 100.
  const std::string options[] = {
      Repeat("tempo 1.01 ", 17),
      Repeat("reverb ", 400),
      "speed 0.05",
      "speed 0.01 speed 0.01 speed 0.01",
      "tempo 0.1 tempo 0.1",
      "pitch 3900 tempo 0.5",  // the tempo doubles, the pitch engine then grows it nine and a half times
  };
  for (const std::string& o : options) {
    orv::test::LogCapture log;
    testing::internal::CaptureStdout();
    EffectChain chain(o, 16000);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(chain.effects().empty()) << o.substr(0, 40);
    EXPECT_EQ(chain.Process(input.data(), input.size()), input) << o.substr(0, 40);
    EXPECT_TRUE(chain.Drain().empty()) << o.substr(0, 40);
    EXPECT_TRUE(log.Contains("refused the effect chain")) << o.substr(0, 40);
  }
}

// The slowest chains the bounds allow: every block's output stays within
// the bound, however short the blocks.
TEST(EffectChainBounds, SlowChainsStayWithinTheBoundPerBlock) {
  const std::vector<int16_t> input = orv::test::SpeechLike(16000);
  // The ratio is the total output length over the input length. "speed 0.1 tempo 10" stretches and
  // shortens by the same factor, and a pitch change keeps the length, so both end at 1.
  const std::pair<const char*, double> cases[] = {{"tempo 0.1", 10}, {"pitch 3900", 1}, {"speed 0.1 tempo 10", 1}};
  for (const auto& [o, ratio] : cases) {
    EffectChain chain(o, 16000);
    ASSERT_FALSE(chain.effects().empty()) << o;
    size_t total = 0;
    for (size_t pos = 0; pos < input.size(); pos += 37) {
      size_t n = std::min<size_t>(37, input.size() - pos);
      size_t out = chain.Process(input.data() + pos, n).size();
      // The slack does not depend on n, which leaves room for an effect that gathers several short
      // blocks and releases them at once.
      EXPECT_LE(out, static_cast<size_t>(kMaxExpansion) * n + kExpansionSlack) << o;
      total += out;
    }
    total += chain.Drain().size();
    EXPECT_NEAR(static_cast<double>(total) / input.size(), ratio, ratio * 0.1) << o;
  }
}

// An effect whose block needs more memory than there is.
class StarvedEffect : public Effector {
 public:
  StarvedEffect() : Effector("starved", 1, 16000) {}
  std::vector<int32_t> Process(const int32_t*, size_t) override { throw std::bad_alloc(); }
  std::vector<int32_t> Flush() override { throw std::bad_alloc(); }
};

TEST(EffectChainBounds, AnAllocationFailureEndsTheBlockNotTheProcess) {
  std::vector<std::unique_ptr<Effector>> effects;
  effects.push_back(std::make_unique<StarvedEffect>());
  // This constructor takes finished effects, so the test can put in one that no option text names.
  EffectChain chain(std::move(effects), 16000);
  const std::vector<int16_t> input = orv::test::SpeechLike(320);
  orv::test::LogCapture log;
  EXPECT_TRUE(chain.Process(input.data(), input.size()).empty());
  EXPECT_TRUE(chain.Drain().empty());
  // One loss is logged for Process and one for Drain; both return empty audio instead of letting
  // bad_alloc out.
  EXPECT_EQ(log.Count("lost"), 2u);
}

// Chains of different handles run on different threads at once; libsox's
// shared state must not mix them up.
TEST(EffectChainPartition, ChainsOnSeveralThreadsMatchOneThread) {
  const std::vector<int16_t> input = orv::test::SpeechLike(16000);
  const std::string options = "pitch 100 tempo -s 1.5 echo 0.8 0.9 50 0.3";
  const std::vector<int16_t> expected = RunInBlocks(options, input, {640});
  constexpr int kThreads = 4;
  // Sized before the threads start, so each thread writes its own element and the vector never
  // reallocates under them.
  std::vector<std::vector<int16_t>> results(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while threads run. The block sizes are
    // 320, 327, 334 and 341, so the threads also cut the stream differently from one another.
    threads.emplace_back([&, t] { results[t] = RunInBlocks(options, input, {320 + 7 * static_cast<size_t>(t)}); });
  }
  for (std::thread& thread : threads) thread.join();
  for (const auto& result : results) EXPECT_EQ(result, expected);
}

}  // namespace
}  // namespace corv_effector
