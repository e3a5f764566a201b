// The debug WAV dumps are read by an outside tool (soxi).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "pemb/debug_dump.h"
#include "pemb/utils.h"
#include "support/log_capture.h"
#include "support/run_command.h"
#include "support/test_paths.h"

namespace {

using orv::test::RunCommand;

TEST(WavToolsTest, SoxiReadsTheDumpHeader) {
  // A machine without the tool skips the test instead of failing it.
  if (std::system("command -v soxi >/dev/null 2>&1") != 0) GTEST_SKIP() << "soxi not installed";
  orv::test::TempDir dir;
  orv::test::LogCapture capture;
  // Creates only "turn"; Open needs the folder to exist.
  pemb::MakeDirs(dir.path() + "/turn/tmp");
  pemb::WaveDebug dump;
  dump.Configure(true, dir.path(), "origin");
  dump.Open("turn", 8000, 16, 1);
  std::vector<int16_t> block(160, 100);
  // 50 x 160 = 8000 samples, one second at 8000 Hz.
  for (int i = 0; i < 50; ++i) dump.Write(block.data(), 160);
  // The header gets its final sizes on closing, so this must come before soxi reads the file.
  dump.Close();
  const std::string path = dump.CurrentPath();
  EXPECT_EQ(RunCommand("soxi -r '" + path + "'"), "8000\n");
  EXPECT_EQ(RunCommand("soxi -c '" + path + "'"), "1\n");
  EXPECT_EQ(RunCommand("soxi -b '" + path + "'"), "16\n");
  // This is the sample count, which equals the rate only because the dump lasts one second.
  EXPECT_EQ(RunCommand("soxi -s '" + path + "'"), "8000\n");
}

}  // namespace
