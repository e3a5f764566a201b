// Each effect against the sox command on the same speech: the command runs
// the same SoX effects, in the chain's order, without dither.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/test_paths.h"
#include "tts/effector/effect_chain.h"

namespace corv_effector {
namespace {

// Joins each pair of bytes low byte first. Both go through uint8_t, since a plain char may be
// signed and a low byte of 0x80 or more would then spill ones into the high half. Bytes 34 FF give
// 0xFF34, which is -204. An odd last byte is dropped.
std::vector<int16_t> ReadPcm(const std::string& path) {
  std::string bytes = orv::test::ReadFile(path);
  std::vector<int16_t> out(bytes.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    auto lo = static_cast<uint8_t>(bytes[2 * i]);
    auto hi = static_cast<uint8_t>(bytes[2 * i + 1]);
    out[i] = static_cast<int16_t>(static_cast<uint16_t>(lo | (hi << 8)));
  }
  return out;
}

// Raw files have no header, so the command needs the format spelled out for its input and again
// for its output. It has to agree with ReadPcm and with the 16000 that Chain passes.
const char kRaw[] = "-t raw -r 16000 -e signed-integer -b 16 -c 1";

// The speech is synthesised once for the suite and kept in static members, which Command reads as
// a file and Chain as samples. Both sides must start from the same samples for an exact comparison
// to mean anything.
class SoxCompare : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new orv::test::TempDir();
    std::string wav = dir_->File("speech.wav");
    input_path_ = dir_->File("speech.raw");
    // The && makes the exit status cover both programs: sox runs only if espeak-ng succeeded. -D
    // turns dither off here too, so the input carries no random noise.
    std::string speak = "espeak-ng -w " + wav +
                        " 'The quick brown fox jumps over the lazy dog. Synthesised speech passes through the chain.'"
                        " 2>/dev/null && sox -D -V1 " + wav + " " + kRaw + " " + input_path_;
    ASSERT_EQ(std::system(speak.c_str()), 0);
    input_ = new std::vector<int16_t>(ReadPcm(input_path_));
    ASSERT_GT(input_->size(), 16000u);
  }
  static void TearDownTestSuite() {
    delete input_;
    delete dir_;
  }

  // Each call writes a new file, ref0.raw, ref1.raw and so on, so no result can be read from an
  // earlier case. The check is an EXPECT because an ASSERT cannot be used in a function that
  // returns a value.
  static std::vector<int16_t> Command(const std::string& effects) {
    static int count = 0;
    std::string out = dir_->File("ref" + std::to_string(count++) + ".raw");
    std::string command =
        std::string("sox -D -V1 ") + kRaw + " " + input_path_ + " " + kRaw + " " + out + " " + effects;
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return ReadPcm(out);
  }

  // Feeds the speech in blocks of 640 samples, 40 ms at 16 kHz, so state that an effect fails to
  // carry from one block to the next shows up as a difference. Whatever a block yields is
  // appended, because effects such as tempo change the number of samples.
  static std::vector<int16_t> Chain(const std::string& options) {
    testing::internal::CaptureStdout();
    EffectChain chain(options, 16000);
    testing::internal::GetCapturedStdout();
    std::vector<int16_t> out;
    const size_t kBlock = 640;
    for (size_t pos = 0; pos < input_->size(); pos += kBlock) {
      // The last block may be short: 16100 samples make 25 full blocks and one of 100.
      size_t n = std::min(kBlock, input_->size() - pos);
      std::vector<int16_t> block = chain.Process(input_->data() + pos, n);
      out.insert(out.end(), block.begin(), block.end());
    }
    // Drain comes after the last block and collects what the effects still hold; without it the
    // end of the output would be missing and the lengths would differ.
    std::vector<int16_t> tail = chain.Drain();
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
  }

  static orv::test::TempDir* dir_;
  static std::string input_path_;
  static std::vector<int16_t>* input_;
};

orv::test::TempDir* SoxCompare::dir_ = nullptr;
std::string SoxCompare::input_path_;
std::vector<int16_t>* SoxCompare::input_ = nullptr;

struct CompareCase {
  const char* options;  // ours
  const char* command;  // the sox command's effects, in our chain's order
  long cut;             // 0: same length; otherwise ours is the command's output cut to input + cut samples
};

TEST_F(SoxCompare, SampleForSample) {
  const CompareCase cases[] = {
      {"highpass 300", "highpass 300", 0},
      {"lowpass -1 2000", "lowpass -1 2000", 0},
      {"equalizer 1000 2q 6", "equalizer 1000 2q 6", 0},
      {"compand 0.02,0.2 -60,-60,-30,-15,0,-5 -3 -90 0.1", "compand 0.02,0.2 -60,-60,-30,-15,0,-5 -3 -90 0.1", 0},
      {"flanger 0 2 0 71 0.5", "flanger 20 8 60 71 3 triangle 80 quadratic", 0},
      {"echo 0.8 0.9 100 0.3", "echo 0.8 0.9 100 0.3", 0},
      {"echo 0.8 0.9 1000 0.3", "echo 0.8 0.9 1000 0.3", 8192},
      // The most delay-decay pairs an echo takes.
      {"echo 0.8 0.9 1 0.1 2 0.1 3 0.1 4 0.1 5 0.1 6 0.1 7 0.1", "echo 0.8 0.9 1 0.1 2 0.1 3 0.1 4 0.1 5 0.1 6 0.1 7 0.1",
       0},
      {"reverb 50", "reverb 50 channels 1", 0},
      {"tempo -s 1.5", "tempo -s 1.5", 0},
      {"tempo -m 0.8", "tempo -m 0.8", 0},
      {"pitch 100", "pitch 100", 0},
      {"pitch -250", "pitch -250", 0},
      {"speed 2", "speed 2", 0},
      {"pitch 100 tempo -s 1.5", "tempo -s 1.5 pitch 100", 0},
      {"highpass 100 tempo -s 1.2 pitch -200 equalizer 1000 2q 3 echo 0.8 0.7 60 0.25 reverb 30 lowpass 5000",
       "lowpass 5000 reverb 30 channels 1 echo 0.8 0.7 60 0.25 equalizer 1000 2q 3 pitch -200 rate 16000 "
       "tempo -s 1.2 highpass 100",
       0},
  };
  for (const CompareCase& c : cases) {
    std::vector<int16_t> ours = Chain(c.options);
    std::vector<int16_t> reference = Command(c.command);
    if (c.cut != 0) {
      // Checked before the resize, which would otherwise pad a short reference with zeros and hide
      // that the command gave too little.
      ASSERT_GT(reference.size(), input_->size() + c.cut) << c.options;
      reference.resize(input_->size() + c.cut);
    }
    EXPECT_EQ(ours.size(), reference.size()) << c.options;
    // Unequal lengths are already reported, and the loop below would read past the end of a
    // shorter reference. The remaining cases still run.
    if (ours.size() != reference.size()) continue;
    size_t differing = 0;
    for (size_t i = 0; i < ours.size(); ++i) differing += ours[i] != reference[i];
    EXPECT_EQ(differing, 0u) << c.options;
    if (differing != 0) {
      // The search needs no bound, because a non-zero count guarantees that a difference will be
      // found.
      size_t first = 0;
      while (ours[first] == reference[first]) ++first;
      ADD_FAILURE() << c.options << ": first difference at " << first << " of " << ours.size();
    }
  }
}

}  // namespace
}  // namespace corv_effector
