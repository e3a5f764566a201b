/*
 * Checks the path of a log line from LogV to LogE: the global level decides whether it is written,
 * the tag gets its prefix, and the text goes to the system log in pieces and, when a file is open,
 * to that file as one whole line. Level and file belong to the process, so the fixture resets them
 * around each test. The last test switches and closes the file while other threads write.
 */
#include "core/log.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/android_log.h"
#include "support/log_capture.h"
#include "support/test_paths.h"

namespace {

using orv::test::LogCapture;

// TearDown also runs after a failed ASSERT, so neither a raised level nor an open file reaches the
// next test.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override { SetLogLevel(kLogLevelVerbose); }
  void TearDown() override {
    SetLogLevel(kLogLevelVerbose);
    CloseLogFile();
  }
};

TEST_F(LogTest, LevelGatesLinesAndMapsPriorities) {
  struct Case {
    int global_level;
    int line_level;
    bool printed;
  };
  // A line is written when its level is at least the global one: 1 under 2 is dropped, 2 under 2
  // passes. Global levels 5 and 6 lie above error, which is 4, and silence even that.
  const Case cases[] = {
      {0, 0, true}, {2, 1, false}, {2, 2, true}, {4, 4, true}, {5, 4, false}, {6, 4, false}, {-1, 0, true},
  };
  for (const Case& c : cases) {
    LogCapture capture;
    SetLogLevel(c.global_level);
    // The guard callers put before costly lines answers as the printer does.
    EXPECT_EQ(IsLogWritten(c.line_level), c.printed) << "global " << c.global_level << " line " << c.line_level;
    void (*printers[])(const char*, const char*, ...) = {LogV, LogD, LogI, LogW, LogE};
    printers[c.line_level]("Tag", "line %d", c.line_level);
    auto entries = capture.Entries();
    ASSERT_EQ(entries.size(), c.printed ? 1u : 0u) << "global " << c.global_level << " line " << c.line_level;
    if (c.printed) {
      // Android numbers its priorities from verbose = 2, so level 0 maps to 2 and level 4 to 6,
      // the error priority.
      EXPECT_EQ(entries[0].priority, c.line_level + ANDROID_LOG_VERBOSE);
      EXPECT_EQ(entries[0].tag, "Xelt::Tag");
      EXPECT_EQ(entries[0].text, "line " + std::to_string(c.line_level));
    }
  }
}

TEST_F(LogTest, NullTagGivesBarePrefix) {
  LogCapture capture;
  LogI(nullptr, "x");
  ASSERT_EQ(capture.Entries().size(), 1u);
  EXPECT_EQ(capture.Entries()[0].tag, "Xelt::");
}

TEST_F(LogTest, LongTextsAreCutIntoThousandBytePieces) {
  // Both sides of the boundary: 1000 bytes stay whole, 1001 leave a piece of one byte, and 2000
  // give two pieces with no empty third.
  const std::pair<size_t, std::vector<size_t>> cases[] = {
      {1000, {1000}}, {1001, {1000, 1}}, {2000, {1000, 1000}}, {2500, {1000, 1000, 500}}};
  for (const auto& [length, pieces] : cases) {
    LogCapture capture;
    std::string text;
    for (size_t i = 0; i < length; ++i) text += static_cast<char>('a' + i % 26);
    LogW("Long", "%s", text.c_str());
    auto entries = capture.Entries();
    ASSERT_EQ(entries.size(), pieces.size()) << length;
    std::string joined;
    for (size_t i = 0; i < pieces.size(); ++i) {
      EXPECT_EQ(entries[i].text.size(), pieces[i]);
      joined += entries[i].text;
    }
    EXPECT_EQ(joined, text);
  }
}

TEST_F(LogTest, FileGetsWholeLinesFromTheFirstFileOpened) {
  orv::test::TempDir dir;
  orv::test::NoUmask no_umask;
  LogCapture capture;
  LogI("Before", "not in the file");
  EXPECT_EQ(OpenLogFile(nullptr), -1);
  EXPECT_EQ(OpenLogFile((dir.path() + "/missing/debug.log").c_str()), -2);
  EXPECT_FALSE(IsFileLogging());
  ASSERT_EQ(OpenLogFile(dir.File("first.log").c_str()), 0);
  // Returns 0 too, but the first file stays in use; second.log must end up without content.
  ASSERT_EQ(OpenLogFile(dir.File("second.log").c_str()), 0);
  const std::string long_text(2500, 'z');
  LogE("Comp", "%s", long_text.c_str());
  LogD("Comp", "n=%d", 7);
  CloseLogFile();
  EXPECT_EQ(orv::test::FileMode(dir.File("first.log")), 0600);

  const std::string content = orv::test::ReadFile(dir.File("first.log"));
  EXPECT_EQ(orv::test::ReadFile(dir.File("second.log")), "");
  EXPECT_EQ(content.find("not in the file"), std::string::npos);
  // "E 2026-12-18 09:03:35.123456 [Xelt::Comp] zzz...\n"
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = content.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(content.substr(start, nl - start));
  }
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].substr(0, 2), "E ");
  // Two characters for the level and 26 for the time end at 28; the tag part takes 14, so the text
  // starts at 42.
  EXPECT_EQ(lines[0].substr(28, 14), " [Xelt::Comp] ");
  EXPECT_EQ(lines[0].substr(42), long_text);
  EXPECT_EQ(lines[1].substr(0, 2), "D ");
  EXPECT_EQ(lines[1].substr(42), "n=7");
}

TEST_F(LogTest, LogTimeShape) {
  const std::string t = GetLogTime();
  ASSERT_EQ(t.size(), 26u) << t;
  EXPECT_EQ(t[4], '-');
  EXPECT_EQ(t[10], ' ');
  EXPECT_EQ(t[19], '.');
}

TEST_F(LogTest, SwitchingAndClosingNeverRaceWriters) {
  orv::test::TempDir dir;
  LogCapture capture;
  ASSERT_EQ(OpenLogFile(dir.File("race.log").c_str()), 0);
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([t] {
      for (int i = 0; i < 500; ++i) LogI("Race", "writer %d line %d", t, i);
    });
  }
  for (int i = 0; i < 50; ++i) {
    SetFileLogging(i % 2 == 0);
    if (i == 40) CloseLogFile();
  }
  for (auto& w : writers) w.join();
  // The loop's last round has i = 49, an odd number, which switches file logging off after the
  // close at 40.
  EXPECT_FALSE(IsFileLogging());
  // Every file line is whole.
  const std::string content = orv::test::ReadFile(dir.File("race.log"));
  size_t start = 0;
  for (size_t nl; (nl = content.find('\n', start)) != std::string::npos; start = nl + 1) {
    EXPECT_EQ(content.compare(start, 2, "I "), 0);
  }
  // Equal only if the last line also ended in a line feed, with no partial line left behind.
  EXPECT_EQ(start, content.size());
  EXPECT_EQ(capture.Count("writer "), 2000u);
}

}  // namespace
