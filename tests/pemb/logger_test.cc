/*
 * Checks the static Logger, its printf-style printers and the stream-style LogMessage, both in the
 * captured log output and in the log file. The logger's level, file switch and open file are
 * shared by the whole process, so the fixture resets them after each test. File tests turn the
 * switch on, open a path, print, and close before they read the text back.
 */
#include "pemb/logger.h"
#include "pemb/utils.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/android_log.h"
#include "support/log_capture.h"
#include "support/test_paths.h"

namespace {

using orv::test::LogCapture;
using orv::test::ReadFile;
using orv::test::TempDir;

// Counts newlines, so a last line without one is not counted.
int CountLines(const std::string& text) {
  int lines = 0;
  for (char c : text) lines += c == '\n';
  return lines;
}

class LoggerTest : public ::testing::Test {
 protected:
  // Leaves the state that the other tests start from: no open file, file output off and level 0,
  // which lets all printers through.
  void TearDown() override {
    pemb::Logger::CloseFile();
    pemb::Logger::SetFileSwitch(false);
    pemb::Logger::SetLevel(0);
  }
};

TEST_F(LoggerTest, LevelGatesEachPrinterAndMapsToAndroidPriorities) {
  struct Case {
    int level;
    bool verbose, info, warning, error;
  };
  // A printer falls silent once the level passes its own: info still prints at 2 and stops at 3,
  // and error stops at 5.
  const Case cases[] = {{0, true, true, true, true}, {2, false, true, true, true}, {3, false, false, true, true},
                        {4, false, false, false, true}, {5, false, false, false, false}};
  for (const Case& c : cases) {
    LogCapture capture;
    pemb::Logger::SetLevel(c.level);
    pemb::LogVerbose("T", "v%d", 1);
    pemb::LogInfo("T", "i%d", 1);
    pemb::LogWarning("T", "w%d", 1);
    pemb::LogError("T", "e%d", 1);
    EXPECT_EQ(capture.Contains("v1", "T"), c.verbose) << c.level;
    EXPECT_EQ(capture.Contains("i1", "T"), c.info) << c.level;
    EXPECT_EQ(capture.Contains("w1", "T"), c.warning) << c.level;
    EXPECT_EQ(capture.Contains("e1", "T"), c.error) << c.level;
    for (const auto& e : capture.Entries()) {
      const int expected = e.text == "v1"   ? ANDROID_LOG_VERBOSE
                           : e.text == "i1" ? ANDROID_LOG_INFO
                           : e.text == "w1" ? ANDROID_LOG_WARN
                                            : ANDROID_LOG_ERROR;
      EXPECT_EQ(e.priority, expected) << e.text;
    }
  }
}

TEST_F(LoggerTest, FileSwitchOffCreatesNoFile) {
  TempDir dir;
  const std::string path = dir.File("sub/cei.log");
  pemb::Logger::OpenFile(path);
  pemb::LogError("T", "line");
  pemb::Logger::CloseFile();
  EXPECT_TRUE(ReadFile(path).empty());
  // Even the parent folder must not appear while the switch is off.
  EXPECT_FALSE(pemb::IsReadable(dir.File("sub").c_str()));
}

TEST_F(LoggerTest, RotatesEvery1024LinesIntoNumberedFilesAndCreatesDirectories) {
  TempDir dir;
  LogCapture capture;  // keeps 2100 lines off standard error
  const std::string path = dir.File("a/b/cei.log");
  // Comes before OpenFile, which creates nothing while the switch is off.
  pemb::Logger::SetFileSwitch(true);
  pemb::Logger::OpenFile(path);
  // 2100 = 1024 + 1024 + 52, so two files fill up and a third takes the rest. The first keeps the
  // plain name.
  for (int i = 0; i < 2100; ++i) pemb::LogInfo("Tag", "line %d", i);
  pemb::Logger::CloseFile();
  const std::string base = ReadFile(path);
  EXPECT_EQ(CountLines(base), 1024);
  EXPECT_EQ(CountLines(ReadFile(path + "_1")), 1024);
  const std::string last = ReadFile(path + "_2");
  EXPECT_EQ(CountLines(last), 52);
  EXPECT_NE(last.find("] line 2099\n"), std::string::npos);
  // "I yyyy-mm-dd hh:mm:ss.mmm [Tag] line 0"
  ASSERT_GT(base.size(), 40u);
  EXPECT_EQ(base.substr(0, 2), "I ");
  // The level letter, a space, the 10-character date, a space and the 12-character time fill
  // positions 0 to 24.
  EXPECT_EQ(base.substr(25, 13), " [Tag] line 0");
}

TEST_F(LoggerTest, LogMessageSeveritiesAndPrefix) {
  LogCapture capture;
  { pemb::LogMessage("Warning", "Fn", "file.cc", 12).stream() << "careful " << 3; }
  { pemb::LogMessage("Error", "Fn", "file.cc", 13).stream() << "bad"; }
  { pemb::LogMessage("Information", "Fn", "file.cc", 14).stream() << "note"; }
  // The text is streamed in after construction, so a message goes out only when its temporary
  // object is destroyed. The blocks above have ended, so all three are here in order.
  const auto entries = capture.Entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].text, "Fn file.cc 12 careful 3");
  EXPECT_EQ(entries[0].priority, ANDROID_LOG_INFO);
  EXPECT_EQ(entries[0].tag, "Pemb::LogMessage");
  EXPECT_EQ(entries[1].text, "Fn file.cc 13 bad");
  EXPECT_EQ(entries[1].priority, ANDROID_LOG_ERROR);
  // An "Information" message carries no function, file or line in front.
  EXPECT_EQ(entries[2].text, "note");
}

TEST_F(LoggerTest, ConcurrentPrintersNeverInterleaveFileLines) {
  TempDir dir;
  LogCapture capture;
  const std::string path = dir.File("cei.log");
  pemb::Logger::SetFileSwitch(true);
  pemb::Logger::OpenFile(path);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // `t` is copied, because the loop changes it while the threads run.
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) pemb::LogWarning("T", "thread %d line %d end", t, i);
    });
  }
  // All printers must be done before the file closes, or late lines would be lost.
  for (auto& th : threads) th.join();
  pemb::Logger::CloseFile();
  const std::string text = ReadFile(path);
  // 4 x 200 = 800 stays below the 1024-line limit, so everything is in one file.
  EXPECT_EQ(CountLines(text), 800);
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    const std::string line = text.substr(start, end - start);
    // This tests that the line starts with "W "; the next check wants " end" as its last four
    // characters. A line broken up by another thread would fail one of them.
    EXPECT_EQ(line.rfind("W ", 0), 0u) << line;
    EXPECT_EQ(line.size() - line.rfind(" end"), 4u) << line;
    start = end + 1;
  }
}

}  // namespace
