/*
 * Checks that ErrMgr keeps the latest error reports in order, joins them into a trace and logs
 * each one. ReportError formats a message, stores it with its code and prints it under the
 * caller's tag; GetErrorTrace and GetLatestCode then read the same store. That store is shared by
 * the whole process, so a Reset has to come before each test and each table row. The final test
 * writes and reads it from several threads.
 */
#include "core/err_mgr.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/android_log.h"
#include "support/log_capture.h"

namespace {

using orv::test::LogCapture;

// SetUp clears reports left by the previous test and opens the log to all levels, since several
// tests inspect the log lines.
class ErrMgrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetLogLevel(kLogLevelVerbose);
    ErrMgr::Reset();
  }
};

// The text the entries under `tag` add up to (long lines come in pieces).
std::string JoinedText(const LogCapture& capture, const std::string& tag) {
  std::string text;
  for (const auto& entry : capture.Entries()) {
    if (entry.tag == tag) text += entry.text;
  }
  return text;
}

TEST_F(ErrMgrTest, TraceAndLatestCodeFollowTheLastFiveReports) {
  struct Case {
    std::vector<std::pair<int32_t, std::string>> reports;
    std::string trace;
    std::string latest;
  };
  // Six reports with room for five: the last row loses (1)r1 and starts at (2)r2. With nothing
  // reported the trace is empty and the latest code is "0".
  const Case cases[] = {
      {{}, "", "0"},
      {{{140001, "a"}}, "(140001)a", "140001"},
      {{{140001, "a"}, {140100, "b"}}, "(140001)a-->(140100)b", "140100"},
      {{{-1, "neg"}}, "(-1)neg", "-1"},
      {{{1, "r1"}, {2, "r2"}, {3, "r3"}, {4, "r4"}, {5, "r5"}, {6, "r6"}},
       "(2)r2-->(3)r3-->(4)r4-->(5)r5-->(6)r6",
       "6"},
  };
  for (const Case& c : cases) {
    ErrMgr::Reset();
    for (const auto& [code, text] : c.reports) ErrMgr::ReportError(code, "Caller", "%s", text.c_str());
    EXPECT_EQ(ErrMgr::GetErrorTrace(), c.trace);
    EXPECT_EQ(ErrMgr::GetLatestCode(), c.latest);
  }
  ErrMgr::Reset();
  EXPECT_EQ(ErrMgr::GetErrorTrace(), "");
  EXPECT_EQ(ErrMgr::GetLatestCode(), "0");
}

TEST_F(ErrMgrTest, ReportIsLoggedAndPrintedUnderTheCallersTag) {
  LogCapture capture;
  ErrMgr::ReportError(141002, "TtsEngine", "play failed %d%%, literal %s", 7, "%d");
  EXPECT_EQ(ErrMgr::GetErrorTrace(), "(141002)play failed 7%, literal %d");

  const auto entries = capture.Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].tag, "Xelt::ErrMgr");
  EXPECT_EQ(entries[0].text, "errcode=141002");
  EXPECT_EQ(entries[0].priority, ANDROID_LOG_ERROR);
  // Printed as finished text: the "%d" inside is not expanded again.
  EXPECT_EQ(entries[1].tag, "Xelt::TtsEngine");
  EXPECT_EQ(entries[1].text, "play failed 7%, literal %d");
  EXPECT_EQ(entries[1].priority, ANDROID_LOG_ERROR);
}

// The limit counts the message alone, not the "(7)" before it. The letters repeat every 26 and
// 1000 leaves a remainder of 12, so neighbouring pieces of 1000 bytes start at different letters
// and a lost or swapped piece would show.
TEST_F(ErrMgrTest, LongMessageIsCutTo4094Characters) {
  std::string text;
  for (int i = 0; i < 5000; ++i) text += static_cast<char>('a' + i % 26);
  LogCapture capture;
  ErrMgr::ReportError(7, "Long", "%s", text.c_str());
  EXPECT_EQ(ErrMgr::GetErrorTrace(), "(7)" + text.substr(0, 4094));
  EXPECT_EQ(JoinedText(capture, "Xelt::Long"), text.substr(0, 4094));
}

TEST_F(ErrMgrTest, LatestCodeAlwaysLogsOneLine) {
  LogCapture capture;
  EXPECT_EQ(ErrMgr::GetLatestCode(), "0");
  ErrMgr::ReportError(240088, "Api", "timeout");
  EXPECT_EQ(ErrMgr::GetLatestCode(), "240088");
  EXPECT_EQ(capture.Count("latest_code="), 2u);
  EXPECT_TRUE(capture.Contains("latest_code=0", "Xelt::ErrMgr"));
  EXPECT_TRUE(capture.Contains("latest_code=240088", "Xelt::ErrMgr"));
}

TEST_F(ErrMgrTest, ConcurrentReportsKeepCodeAndMessageTogether) {
  LogCapture capture;  // keeps standard error quiet
  constexpr int kThreads = 8;
  constexpr int kReportsPerThread = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kReportsPerThread; ++i) {
        // With i below 200 each code is unique: thread 3, report 17 gives 3017 and the message
        // "m3017". A code paired with another report's message would therefore be noticed.
        const int32_t code = t * 1000 + i;
        ErrMgr::ReportError(code, "Worker", "m%d", code);
        if (i % 50 == 0) {
          ErrMgr::GetErrorTrace();
          ErrMgr::GetLatestCode();
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();

  // Five items, each "(<code>)m<code>".
  const std::string trace = ErrMgr::GetErrorTrace();
  std::vector<std::string> items;
  size_t start = 0;
  for (size_t link; (link = trace.find("-->", start)) != std::string::npos; start = link + 3) {
    items.push_back(trace.substr(start, link - start));
  }
  items.push_back(trace.substr(start));
  ASSERT_EQ(items.size(), ErrMgr::kMaxHeldReports) << trace;
  for (const std::string& item : items) {
    const size_t close = item.find(')');
    ASSERT_NE(close, std::string::npos) << item;
    // In "(3017)m3017" the closing bracket is at 5, so the code is the 4 characters from 1 and the
    // message starts at 6.
    EXPECT_EQ(item.substr(close + 1), "m" + item.substr(1, close - 1)) << item;
  }
  EXPECT_EQ(ErrMgr::GetLatestCode(), items.back().substr(1, items.back().find(')') - 1));
}

}  // namespace
