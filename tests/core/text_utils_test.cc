// This executable is built with the build date fixed at 17 December 2020.
#include "core/text_utils.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "support/log_capture.h"

namespace {

using orv::test::LogCapture;

// Checks the static helpers of TextUtils, the free formatting and excerpt functions beside it, and
// the shared-block string RefString. The text checks run mainly on tables of input and expected
// output, walked in a loop that streams the input in several places so that a failure names its
// row. The RefString tests compare c_str() addresses as well as contents, because equal addresses
// show that two strings hold the same block. The last two put copying, assigning and destroying
// under contention from eight threads.
TEST(TextUtilsTest, VersionTextOfTheFixedBuildDate) {
  // Set before GetVersion() runs, because the capture checks below look for lines which that call
  // logs.
  SetLogLevel(kLogLevelVerbose);
  LogCapture capture;
  EXPECT_EQ(TextUtils::GetBuildDate(), "Dec 17 2020");
  EXPECT_EQ(TextUtils::GetVersion(), "V2.5.6-01B-20201217");
  EXPECT_TRUE(capture.Contains("TextUtils::GetVersion major 2 middle 5 minor 6", "Xelt::Utils"));
  EXPECT_TRUE(capture.Contains("TextUtils::GetVersion is V2.5.6-01B-20201217", "Xelt::Utils"));
}

// FormatVersion() takes the date as an argument, so dates other than the build's own can be tried.
// A part it can't read becomes zeros and the width stays: "Foo 17 2020" keeps year and day around
// month 00.
TEST(TextUtilsTest, VersionDateDigitsFromTheCompilersDateForm) {
  const std::pair<const char*, const char*> cases[] = {
      {"Dec 17 2020", "V2.5.6-01B-20201217"},
      {"Jan  5 2021", "V2.5.6-01B-20210105"},  // a day below 10 has a leading space
      {"Sep 30 1999", "V2.5.6-01B-19990930"},
      {"Foo 17 2020", "V2.5.6-01B-20200017"},  // unknown month
      {"", "V2.5.6-01B-00000000"},
  };
  for (const auto& [date, version] : cases) EXPECT_EQ(TextUtils::FormatVersion(date), version) << date;
}

TEST(TextUtilsTest, BuildValues) {
  EXPECT_EQ(TextUtils::GetAppCode(), "01B");
  EXPECT_EQ(TextUtils::GetBranchName(), "unit");

  // The build description's fields come in order, separated by single spaces.
  const std::string info = TextUtils::GetBuildInfo();
  size_t at = 0;
  for (const char* field : {"[sha1]:", " [author]:", " [time]:", " [commit]:", " [branch]:"}) {
    // Searching from the end of the previous label proves the order, as a label that stands too
    // early is not found.
    const size_t found = info.find(field, at);
    // Must stop the test here: npos plus the label's length would wrap round to a small offset,
    // and the search would go on from there.
    ASSERT_NE(found, std::string::npos) << field << " in " << info;
    at = found + std::strlen(field);
  }
  EXPECT_EQ(info.find('\n'), std::string::npos);
  // The loop only shows that the first label occurs somewhere; this pins it to the very start.
  EXPECT_EQ(info.compare(0, 7, "[sha1]:"), 0);

  // The default has to be read before the setter runs, since the value set is kept between calls.
  EXPECT_EQ(TextUtils::GetAssetsVersion(), "0.0.0");
  TextUtils::SetAssetsVersion("1.4.2");
  EXPECT_EQ(TextUtils::GetAssetsVersion(), "1.4.2");
}

TEST(TextUtilsTest, TimeTexts) {
  // "2026-12-18_09:03:35.123456"
  const std::string time = TextUtils::GetTimeString();
  // Ends the test on a wrong length, so the fixed indexes below, up to 19, stay inside the text.
  ASSERT_EQ(time.size(), 26u) << time;
  for (size_t i : {4u, 7u}) EXPECT_EQ(time[i], '-') << time;
  EXPECT_EQ(time[10], '_');
  for (size_t i : {13u, 16u}) EXPECT_EQ(time[i], ':') << time;
  EXPECT_EQ(time[19], '.');

  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  const auto now = [] {
    return duration_cast<milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  };
  const long long before = now();
  const long long stamp = std::stoll(TextUtils::GetTimestampMs());
  const long long after = now();
  // Both bounds are inclusive because all three readings can fall within the same millisecond.
  EXPECT_LE(before, stamp);
  EXPECT_LE(stamp, after);
}

TEST(TextUtilsTest, SplitCases) {
  using Items = std::vector<std::string>;
  // A separator closes an item, and what follows the last one counts only if it isn't empty. So
  // "a,b," gives two items, "," gives one empty item and "" gives none.
  const std::pair<const char*, Items> cases[] = {
      {"a,b,,c", {"a", "b", "", "c"}},
      {"a,b,", {"a", "b"}},
      {",a", {"", "a"}},
      {"", {}},
      {",", {""}},
      {",,", {"", ""}},
      {"abc", {"abc"}},
      {"a;b", {"a;b"}},
  };
  for (const auto& [text, items] : cases) {
    EXPECT_EQ(TextUtils::Split(text, ','), items) << "'" << text << "'";
    EXPECT_EQ(TextUtils::Split(std::string(text), ','), items) << "'" << text << "'";
  }
  EXPECT_TRUE(TextUtils::Split(static_cast<const char*>(nullptr), ',').empty());
}

TEST(TextUtilsTest, SmallHelpers) {
  EXPECT_TRUE(TextUtils::IsEmpty(nullptr));
  EXPECT_TRUE(TextUtils::IsEmpty(""));
  EXPECT_FALSE(TextUtils::IsEmpty(" "));

  // 641 bytes: 320 whole samples, the odd byte stays behind.
  std::vector<unsigned char> source(641), destination(642, 0xEE);
  // Values wrap at 256, so source[640] is 128, which differs from the 0xEE filler: copying the odd
  // byte would show.
  for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<unsigned char>(i);
  TextUtils::CopyShorts(source.data(), 641, destination.data());
  EXPECT_TRUE(std::equal(source.begin(), source.begin() + 640, destination.begin()));
  EXPECT_EQ(destination[640], 0xEE);
  // A negative size must copy nothing; only one byte of the destination is left at this offset.
  TextUtils::CopyShorts(source.data(), -2, destination.data() + 641);
  EXPECT_EQ(destination[641], 0xEE);

  // INT32_MIN is included because its positive counterpart doesn't fit in 32 bits.
  const std::pair<int32_t, const char*> ints[] = {{0, "0"}, {-1, "-1"}, {240088, "240088"},
                                                  {INT32_MIN, "-2147483648"}};
  for (const auto& [value, text] : ints) EXPECT_EQ(IntToString(value), text);

  // Six significant digits are kept, so 1234567 is rounded to 1.23457e+06.
  const std::pair<double, const char*> doubles[] = {
      {-2.0, "-2"}, {0.25, "0.25"}, {3.14159265, "3.14159"}, {1234567.0, "1.23457e+06"}, {1e-5, "1e-05"}};
  for (const auto& [value, text] : doubles) EXPECT_EQ(ToString(value), text);
  EXPECT_EQ(FloatToString(0.1f), "0.1");
  EXPECT_EQ(FloatToString(-2.0f), "-2");
  EXPECT_EQ(FloatToString(1.5e7f), "1.5e+07");

  EXPECT_EQ(CopyString("text"), "text");
  EXPECT_EQ(CopyString(nullptr), "");

  EXPECT_EQ(LogExcerpt("short"), "short");
  // The default limit is 512 bytes, and the suffix gives the full size, not the number of bytes
  // cut.
  EXPECT_EQ(LogExcerpt(std::string(600, 'a')), std::string(512, 'a') + "...(600 bytes)");
  // "\xC3\xA9" is one character: the cut moves before it, not into it.
  EXPECT_EQ(LogExcerpt("abc\xC3\xA9" "def", 4), "abc...(8 bytes)");
}

// A peer's bytes in a log line or a failure text: nothing the peer sent can
// move the cursor, ring, end the line or hide the rest.
TEST(TextUtilsTest, PeerExcerptEscapesWhatIsNotText) {
  // The inputs are std::string so that a row can carry a zero byte; its length of 8 is given
  // explicitly, as the literal would otherwise end at "nul". A backslash passes through unescaped.
  const std::pair<std::string, std::string> cases[] = {
      {"HTTP/1.1 403 Forbidden", "HTTP/1.1 403 Forbidden"},
      {"a\x1b[2Jb\x07", "a\\x1b[2Jb\\x07"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"line\r\nfake\ttab \\ \x7f", "line\\r\\nfake\\ttab \\ \\x7f"},
      {"caf\xC3\xA9 \xE4\xBD\xA0", "caf\xC3\xA9 \xE4\xBD\xA0"},                 // UTF-8 kept
      {"\xff\xC3 \xC0\xAF \xED\xA0\x80", "\\xff\\xc3 \\xc0\\xaf \\xed\\xa0\\x80"},  // stray, overlong, surrogate
      {"\xC2\x85", "\\xc2\\x85"},                                                      // a C1 control
  };
  for (const auto& [bytes, shown] : cases) EXPECT_EQ(PeerExcerpt(bytes), shown) << bytes;
  // The limit counts the peer's bytes, not the escaped output: 2 bytes become 8 characters here.
  EXPECT_EQ(PeerExcerpt(std::string(600, '\x01'), 2), "\\x01\\x01...(600 bytes)");
  // A limit of 3 falls inside the two-byte character, so the cut moves back to 2 instead of
  // showing half of it as an escape.
  EXPECT_EQ(PeerExcerpt("ab\xC3\xA9", 3), "ab...(4 bytes)");
}

TEST(RefStringTest, CopiesShareOneBlock) {
  // Made on the heap so that it can be destroyed while its copies live on; the block must last
  // until its final holder goes.
  auto* original = new RefString("shared text");
  RefString copy(*original);
  RefString assigned;
  assigned = copy;
  EXPECT_EQ(copy.c_str(), original->c_str());
  EXPECT_EQ(assigned.c_str(), original->c_str());
  delete original;
  EXPECT_STREQ(copy.c_str(), "shared text");
  EXPECT_EQ(copy.size(), 11u);

  RefString& alias = assigned;
  assigned = alias;  // self-assignment
  EXPECT_STREQ(assigned.c_str(), "shared text");
}

TEST(RefStringTest, EmptyStringsShareTheEmptyBlock) {
  RefString by_default;
  RefString from_empty("");
  RefString from_null(nullptr);
  EXPECT_NE(by_default.c_str(), nullptr);
  EXPECT_STREQ(by_default.c_str(), "");
  EXPECT_EQ(from_empty.c_str(), by_default.c_str());
  EXPECT_EQ(from_null.c_str(), by_default.c_str());
  EXPECT_TRUE(from_empty.empty());
  EXPECT_EQ(from_empty.size(), 0u);

  RefString text("abc");
  EXPECT_EQ(text.SetTo("xyz"), 0);
  EXPECT_STREQ(text.c_str(), "xyz");
  EXPECT_EQ(text.SetTo(""), 0);
  // by_default is still alive, so the empty block can't have been rebuilt at another address in
  // between.
  EXPECT_EQ(text.c_str(), by_default.c_str());
  EXPECT_EQ(text.SetTo(nullptr), 0);
  EXPECT_TRUE(text.empty());
}

TEST(RefStringTest, EmptyBlockIsMadeAgainAfterTheLastString) {
  { RefString only("x"); }
  // No string is alive here; a new one builds the empty block afresh.
  RefString fresh;
  EXPECT_STREQ(fresh.c_str(), "");
  RefString other("");
  EXPECT_EQ(other.c_str(), fresh.c_str());
}

TEST(RefStringTest, ConcurrentCopiesAndLifecycles) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  const RefString shared("shared across threads");
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&shared, t] {
      for (int i = 0; i < kRounds; ++i) {
        RefString copy(shared);
        RefString other = (i % 2 == 0) ? RefString("own") : RefString();
        other = copy;
        // Gives copy a new text while other still shares its old block; other must not change.
        copy.SetTo(t % 2 == 0 ? "" : "set");
        if (std::strcmp(other.c_str(), "shared across threads") != 0) std::abort();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_STREQ(shared.c_str(), "shared across threads");

}

TEST(RefStringTest, EmptyBlockComesAndGoesUnderContention) {
  // No string lives outside the threads, so the count of live strings keeps
  // falling to 0 and rising again while they run.
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  std::vector<std::thread> threads;
  // Sized before the threads start, and each thread writes only its own element, so no lock is
  // needed.
  std::vector<std::string> seen(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&seen, t] {
      for (int i = 0; i < kRounds; ++i) {
        RefString empty;
        RefString text("t");
        RefString copy(text);
        // Drops one hold on the "t" block while text keeps the other, so the line below must yield
        // "" followed by "t".
        copy = empty;
        seen[t] = std::string(copy.c_str()) + text.c_str();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (const std::string& s : seen) EXPECT_EQ(s, "t");
}

}  // namespace
