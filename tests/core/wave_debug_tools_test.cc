// The recorder's files as an outside WAV reader sees them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "core/wave_debug.h"
#include "support/run_command.h"
#include "support/test_paths.h"

namespace {

using orv::WaveDebug;

// What the tool printed, without its final line feed.
std::string RunCommand(const std::string& command) { return orv::test::Trimmed(orv::test::RunCommand(command)); }

TEST(WaveDebugToolsTest, SoxiReadsRateChannelsAndLength) {
  struct Case {
    int rate;
    int bits;
    int channels;
    int frames;  // samples per channel
  };
  const Case cases[] = {{16000, 16, 1, 16000}, {8000, 16, 2, 4000}, {16000, 8, 1, 800}};
  orv::test::TempDir dir;
  for (const Case& c : cases) {
    std::vector<int16_t> tone(static_cast<size_t>(c.frames * c.channels));
    for (size_t i = 0; i < tone.size(); ++i) tone[i] = static_cast<int16_t>(8000 * std::sin(0.05 * i));
    WaveDebug recorder(c.rate, c.bits, c.channels);
    recorder.Init(true, dir.path(), "tone");
    const std::string name = std::to_string(c.rate) + "_" + std::to_string(c.bits) + "_" + std::to_string(c.channels);
    recorder.Start(name.c_str());
    const std::string path = recorder.GetFilePath();
    // In 20 ms frames, as the engine writes them.
    const size_t frame = static_cast<size_t>(c.rate / 50 * c.channels);
    for (size_t at = 0; at < tone.size(); at += frame) {
      const size_t n = std::min(frame, tone.size() - at);
      recorder.Write(tone.data() + at, static_cast<int>(n * 2));
    }
    recorder.Stop();
    EXPECT_EQ(RunCommand("soxi -r '" + path + "'"), std::to_string(c.rate)) << name;
    EXPECT_EQ(RunCommand("soxi -c '" + path + "'"), std::to_string(c.channels)) << name;
    EXPECT_EQ(RunCommand("soxi -b '" + path + "'"), std::to_string(c.bits)) << name;
    EXPECT_EQ(RunCommand("soxi -s '" + path + "'"), std::to_string(c.frames)) << name;
    // sox decodes every sample it was told about.
    EXPECT_EQ(RunCommand("sox '" + path + "' -t raw - 2>/dev/null | wc -c"),
              std::to_string(c.frames * c.channels * c.bits / 8))
        << name;
  }
}

}  // namespace
