/*
 * Checks text conversion, path helpers, WAV output, debug dumps, the real-time-factor statistic
 * and the chunked queue by comparing exact results. Tests that write files work in a TempDir and
 * read the bytes back with ReadFile, while expected warnings are looked up in a LogCapture created
 * before the calls that log them. WAV header fields are decoded through Le32, so byte order is
 * checked along with the values. The queue tests push known sequences and compare what comes out,
 * with Drain emptying the queue where the read positions don't matter.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "pemb/data_queue.h"
#include "pemb/debug_dump.h"
#include "pemb/rtf_stat.h"
#include "pemb/utils.h"
#include "support/log_capture.h"
#include "support/test_paths.h"

namespace {

using orv::test::LogCapture;
using orv::test::ReadFile;
using orv::test::TempDir;

// Builds the value from the highest byte down, so bytes 30 7D 00 00 give 0x7D30 = 32048. The cast
// to uint8_t matters where char is signed: in 16000 = 0x3E80 the byte 0x80 would otherwise
// sign-extend and spoil the upper bits. The caller must make sure that four bytes exist at `at`;
// the tests assert the file size first.
uint32_t Le32(const std::string& bytes, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(bytes[at + static_cast<size_t>(i)]);
  return v;
}

TEST(LexicalConvertTest, FlagsIntegersAndRealsWithWarnings) {
  struct BoolCase {
    const char* text;
    bool value;
    bool warns;
  };
  // An empty text counts as true without a warning, while an unknown word such as "no" gives false
  // and a warning.
  for (const BoolCase& c : {BoolCase{"TRUE", true, false}, BoolCase{"T", true, false}, BoolCase{"1", true, false},
                            BoolCase{"", true, false}, BoolCase{"False", false, false}, BoolCase{"f", false, false},
                            BoolCase{"0", false, false}, BoolCase{"no", false, true}}) {
    LogCapture capture;
    // Starts as the opposite of the expected value, so a conversion that leaves the output
    // untouched fails.
    bool value = !c.value;
    pemb::LexicalConvert(c.text, &value);
    EXPECT_EQ(value, c.value) << c.text;
    EXPECT_EQ(capture.Contains(std::string("Invalid format for bool argument [expected true or false]: ") + c.text),
              c.warns)
        << c.text;
  }
  struct IntCase {
    const char* text;
    int32_t value;
    bool warns;
  };
  // The prefix picks the base: "0x10" is hexadecimal 16 and "010" is octal 8. Text after leading
  // digits is dropped silently, and a warning comes only when there are no digits at all.
  for (const IntCase& c : {IntCase{"0x10", 16, false}, IntCase{"010", 8, false}, IntCase{"12abc", 12, false},
                           IntCase{"-7", -7, false}, IntCase{"abc", 0, true}}) {
    LogCapture capture;
    // 99 is none of the expected results, so an output that was never written shows up.
    int32_t value = 99;
    pemb::LexicalConvert(c.text, &value);
    EXPECT_EQ(value, c.value) << c.text;
    EXPECT_EQ(capture.Contains(std::string("Invalid integer option \"") + c.text + "\""), c.warns) << c.text;
  }
  LogCapture capture;
  float real = 1;
  pemb::LexicalConvert("2.5x", &real);
  EXPECT_FLOAT_EQ(real, 2.5f);
  // Reuses the variable that holds 2.5, so the bad text must actively write 0.
  pemb::LexicalConvert("x", &real);
  EXPECT_FLOAT_EQ(real, 0.0f);
  EXPECT_TRUE(capture.Contains("Invalid floating-point option \"x\""));
  EXPECT_EQ(pemb::ToText(65.0f), "65.000000");
  EXPECT_EQ(pemb::ToText(true), "true");
  EXPECT_EQ(pemb::ToText(int32_t{-1}), "-1");
}

TEST(PathTest, JoinNormaliseAndDirectory) {
  struct Case {
    const char* a;
    const char* b;
    const char* joined;
  };
  // A leading "./" in the second part goes away only when there is a first part to join it to.
  // Backslashes turn into slashes, and spaces around the first part are trimmed.
  for (const Case& c : {Case{"/data/x/", "./a.wav", "/data/x/a.wav"}, Case{"", "b", "b"}, Case{"", "./b", "./b"},
                        Case{"/d\\e", "f\\g.wav", "/d/e/f/g.wav"}, Case{"  /p/ ", "q", "/p/q"}}) {
    EXPECT_EQ(pemb::PathJoin(c.a, c.b), c.joined) << c.a << " + " << c.b;
  }
  EXPECT_EQ(pemb::NormalizePath("a/b", true), "a/b/");
  EXPECT_EQ(pemb::DirectoryPart("/x/y/z.log"), "/x/y/");
  EXPECT_EQ(pemb::DirectoryPart("z.log"), "");
  std::string long_dir(1500, 'd');
  // The leading slash, the separator and "f" add three characters: 1500 + 3 = 1503.
  EXPECT_EQ(pemb::PathJoin("/" + long_dir, "f").size(), long_dir.size() + 3);  // no truncation
}

TEST(PathTest, MakeDirsCreatesEveryLevelBeforeTheLastComponent) {
  TempDir dir;
  // The last component is taken as a file name and is not created. Other tests rely on this when
  // they pass a dummy last name just to get its parent folder.
  EXPECT_EQ(pemb::MakeDirs(dir.path() + "/a/b/c/file"), 1);
  EXPECT_TRUE(pemb::IsWritable((dir.path() + "/a/b/c").c_str()));
  EXPECT_FALSE(pemb::IsReadable((dir.path() + "/a/b/c/file").c_str()));
  EXPECT_FALSE(pemb::IsReadable(nullptr));
}

TEST(TimeTest, TimeStringModes) {
  const std::string stamp = pemb::TimeString(1);
  // Mode 1 gives eight characters, an underscore and six more: 8 + 1 + 6 = 15.
  ASSERT_EQ(stamp.size(), 15u);
  EXPECT_EQ(stamp[8], '_');
  EXPECT_EQ(pemb::TimeString(2), "");
  const std::string asc = pemb::TimeString(0);
  EXPECT_EQ(asc.size(), 24u);  // "Thu Dec 17 10:20:16 2026"
  // The C library's asctime text ends in a newline; this one must not, or it would break a log
  // line.
  EXPECT_NE(asc.back(), '\n');
}

TEST(WavOutFileTest, HeaderCarriesFinalSizesAfterClose) {
  TempDir dir;
  const std::string path = dir.File("a.wav");
  {
    pemb::WavOutFile file(path, 16000, 16, 1);
    // The header is already in the file before the first sample. Its 56 bytes are 12 for RIFF and
    // WAVE, 24 for the fmt chunk, 12 for the fact chunk and 8 for the start of the data chunk.
    EXPECT_EQ(ReadFile(path).size(), 56u);
    std::vector<int16_t> samples(16000, -2);
    // The count is in samples, not bytes, so 16000 samples add 32000 bytes.
    file.Write(samples.data(), 16000);
  }
  const std::string bytes = ReadFile(path);
  ASSERT_EQ(bytes.size(), 56u + 32000u);
  EXPECT_EQ(bytes.substr(0, 4), "RIFF");
  // The RIFF size leaves out its own first 8 bytes: 56 + 32000 - 8 = 32048.
  EXPECT_EQ(Le32(bytes, 4), 32048u);
  EXPECT_EQ(bytes.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(Le32(bytes, 24), 16000u);
  // Bytes per second: 16000 samples x 1 channel x 2 bytes.
  EXPECT_EQ(Le32(bytes, 28), 32000u);
  EXPECT_EQ(bytes.substr(36, 4), "fact");
  // The fact chunk holds the number of samples, whereas the data chunk below holds bytes.
  EXPECT_EQ(Le32(bytes, 44), 16000u);
  EXPECT_EQ(bytes.substr(48, 4), "data");
  EXPECT_EQ(Le32(bytes, 52), 32000u);
  // -2 is 0xFFFE as 16 bits and is stored low byte first.
  EXPECT_EQ(static_cast<uint8_t>(bytes[56]), 0xfe);
  EXPECT_EQ(static_cast<uint8_t>(bytes[57]), 0xff);
}

TEST(WavOutFileTest, EightBitConversionAndErrors) {
  TempDir dir;
  const std::string path = dir.File("b.wav");
  {
    pemb::WavOutFile file(path, 8000, 8, 1);
    // The input stays 16-bit and is scaled to unsigned bytes centred on 128. The value -255 pins
    // the rounding: -255 / 256 truncates to 0 and gives 128, where an arithmetic shift would give
    // -1 and so 127.
    const int16_t samples[] = {0, 32767, -32768, -255};
    file.Write(samples, 4);
  }
  const std::string bytes = ReadFile(path);
  ASSERT_EQ(bytes.size(), 60u);
  EXPECT_EQ(Le32(bytes, 44), 4u);
  const uint8_t expected[] = {128, 255, 0, 128};
  EXPECT_EQ(std::memcmp(bytes.data() + 56, expected, 4), 0);

  pemb::WavOutFile wide(dir.File("c.wav"), 16000, 16, 1);
  const uint8_t raw[2] = {1, 2};
  EXPECT_THROW(wide.WriteBytes(raw, 2), std::runtime_error);
  // The constructor does not create folders; a missing one makes it throw.
  EXPECT_THROW(pemb::WavOutFile(dir.File("missing/x.wav"), 16000, 16, 1), std::runtime_error);
}

TEST(WaveDebugTest, NamingCountsRepeatsAndSurvivesMissingFolder) {
  TempDir dir;
  // A umask of 077 alone would turn a file created as 0666 into 0600, and the mode checks at the
  // end would then say nothing about the modes the dump code asks for. This must therefore stand
  // before the first folder or file is made.
  orv::test::NoUmask no_umask;
  LogCapture capture;
  pemb::WaveDebug dump;
  dump.Configure(true, dir.path(), "origin");
  pemb::MakeDirs(dir.path() + "/turn/x");
  // The number counts the opens of one folder name: the second "turn" gets 1, while "other" starts
  // again at 0. CurrentPath reports the new name even when the file could not be created.
  dump.Open("turn", 16000, 16, 1);
  EXPECT_EQ(dump.CurrentPath(), dir.path() + "/turn/origin_0.wav");
  dump.Open("turn", 16000, 16, 1);
  EXPECT_EQ(dump.CurrentPath(), dir.path() + "/turn/origin_1.wav");
  dump.Open("other", 16000, 16, 1);  // the folder does not exist: logged, no writer
  EXPECT_EQ(dump.CurrentPath(), dir.path() + "/other/origin_0.wav");
  EXPECT_TRUE(capture.Contains("create wavout file " + dir.path() + "/other/origin_0.wav failed with msg: "
                               "Error : Unable to open file"));
  for (const auto& entry : capture.Entries()) {
    if (entry.text.find("create wavout file") != std::string::npos) {
      EXPECT_EQ(entry.priority, 5);  // warning
    }
  }
  const int16_t s[2] = {1, 2};
  // After the failed open there is no writer, so Write and Close must do nothing. The samples must
  // not land in an earlier file either: origin_0.wav still has just its 56 header bytes.
  dump.Write(s, 2);
  dump.Close();
  EXPECT_EQ(ReadFile(dir.path() + "/turn/origin_0.wav").size(), 56u);

  // The raw dump has its own numbering from 0 and no header, so the file is exactly the three
  // bytes written.
  pemb::DebugDataFile raw(true, true);
  raw.Configure(true, dir.path(), "sr_callback");
  raw.Open("turn");
  raw.Write("abc", 3);
  raw.Close();
  EXPECT_EQ(ReadFile(dir.path() + "/turn/sr_callback_0.bin"), "abc");
  // Local engine dumps hold the user's voice: owner only.
  EXPECT_EQ(orv::test::FileMode(dir.path() + "/turn/origin_0.wav"), 0600);
  EXPECT_EQ(orv::test::FileMode(dir.path() + "/turn/sr_callback_0.bin"), 0600);
  EXPECT_EQ(orv::test::FileMode(dir.path() + "/turn"), 0700);
}

TEST(RtfStatTest, ArithmeticWithInjectedClock) {
  double now = 1000;
  // The clock reads `now` by reference, so adding to `now` moves time forward in milliseconds.
  pemb::RtfStat stat([&now] { return now; });
  LogCapture capture;
  // With no audio counted yet the result is 0, not a division by zero.
  EXPECT_EQ(stat.UtteranceRtf(), 0);
  stat.BeginUtterance();
  for (int i = 0; i < 10; ++i) {
    stat.BeginFrame();
    now += 2;  // 2 ms of work per 20 ms frame
    stat.AddAudio(20);
    stat.EndFrame("T");
  }
  // This falls outside BeginFrame and EndFrame, so it counts as elapsed time but not as work: the
  // factor stays 10 x 2 / (10 x 20) = 0.1, while elapsed becomes 20 + 30 = 50 ms.
  now += 30;  // response tail
  stat.EndUtterance("T");
  EXPECT_DOUBLE_EQ(stat.UtteranceRtf(), 0.1);
  EXPECT_DOUBLE_EQ(stat.AverageRtf(), 0.1);
  // Elapsed time minus audio length; a negative value means the work ended before the audio would
  // have finished playing.
  EXPECT_DOUBLE_EQ(stat.UtteranceResponse(), 50 - 200);
  EXPECT_DOUBLE_EQ(stat.AverageResponse(), -150);
  EXPECT_TRUE(capture.Contains("utterance rtf: 0.100000, average rtf: 0.100000, round: 1, frame: 10"));
  EXPECT_TRUE(capture.Contains("utterance elapsed time: 50.000000ms, average elapsed time: 50.000000ms"));
  // A round without frames must not pull the average down; a mean that counted it would fall to
  // 0.05.
  stat.BeginUtterance();
  stat.EndUtterance("T");
  EXPECT_EQ(stat.UtteranceRtf(), 0);
  EXPECT_DOUBLE_EQ(stat.AverageRtf(), 0.1);
}

// Everything left in the queue, read from the front in consuming reads of
// `batch` elements (a read that gives nothing ends it).
std::vector<short> Drain(pemb::DataBase<short>& queue, int32_t batch) {
  std::vector<short> out;
  std::vector<short> buffer(static_cast<size_t>(batch));
  while (queue.Size() > 0) {
    // Reads start at the front each time, because a consuming read removes what it delivered.
    int32_t chunk = 0, offset = 0;
    const int32_t n = queue.Read(buffer.data(), batch, &chunk, &offset, true);
    if (n <= 0) break;
    out.insert(out.end(), buffer.begin(), buffer.begin() + n);
  }
  return out;
}

TEST(DataQueueTest, PushReadAndExactReadRules) {
  pemb::DataBase<short> queue;
  const short samples[100] = {};
  // A push of nothing or from null is refused and must not leave an empty chunk behind.
  EXPECT_EQ(queue.Push(samples, 0), -1);
  EXPECT_EQ(queue.Push(nullptr, 5), -1);
  EXPECT_EQ(queue.ChunkCount(), 0);
  ASSERT_EQ(queue.Push(samples, 100), 0);
  short out[200];
  int32_t chunk = -1, offset = 0;
  EXPECT_EQ(queue.Read(out, 10, &chunk, &offset, true), 0);
  chunk = 0;
  // ReadExact gives all or nothing: with 100 elements left, a request for 160 returns 0, removes
  // nothing although consuming is on, and leaves the position where it was.
  EXPECT_EQ(queue.ReadExact(out, 160, &chunk, &offset, true), 0);
  EXPECT_EQ(queue.Size(), 100);
  EXPECT_EQ(chunk, 0);
  EXPECT_EQ(queue.ElemSize(), 2);
  pemb::DataBase<unsigned char> bytes;
  EXPECT_EQ(bytes.ElemSize(), 1);
}

TEST(DataQueueTest, ConsumingPartialReadsDeliverEachElementOnce) {
  pemb::DataBase<short> queue;
  std::vector<short> input(320 * 7);
  for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<short>(i);
  for (size_t c = 0; c < 7; ++c) queue.Push(input.data() + 320 * c, 320);
  std::vector<short> output;
  // 500 is not a multiple of the 320-element chunks, so a read ends inside a chunk and the
  // remainder must survive for the next one.
  short batch[500];
  while (queue.Size() > 0) {
    int32_t chunk = 0, offset = 0;
    const int32_t n = queue.Read(batch, 500, &chunk, &offset, true);
    ASSERT_GT(n, 0);
    output.insert(output.end(), batch, batch + n);
  }
  EXPECT_EQ(output, input);
  EXPECT_EQ(queue.ChunkCount(), 0);

  // Without consuming, the position moves and the queue stays whole.
  queue.Push(input.data(), 320);
  queue.Push(input.data() + 320, 320);
  int32_t chunk = 0, offset = 0;
  // 400 elements are the whole first chunk and 80 of the second, which leaves the position at
  // chunk 1, offset 80.
  EXPECT_EQ(queue.Read(batch, 400, &chunk, &offset, false), 400);
  EXPECT_EQ(chunk, 1);
  EXPECT_EQ(offset, 80);
  // Only 640 - 400 = 240 elements lie beyond the position, and Read, unlike ReadExact, hands over
  // the shorter rest.
  EXPECT_EQ(queue.Read(batch, 500, &chunk, &offset, false), 240);
  EXPECT_EQ(batch[0], 400);
  EXPECT_EQ(queue.Size(), 640);
}

// Frames read out of one long chunk and out of many, with skipped elements
// (a consuming read from an offset drops what it skipped) and reads that
// start in a later chunk: every element comes once, in order, and Size and
// ReadExact count only what is left.
TEST(DataQueueTest, FramesOutOfLongAndShortChunksKeepTheCount) {
  std::vector<short> input(16000);
  // All 16000 values fit in a short and differ, so a lost, repeated or misplaced element changes
  // the comparison.
  for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<short>(i);
  // One chunk holding everything, chunks of exactly one frame, and chunks so short that a frame
  // spans several.
  for (const int32_t chunkSize : {16000, 320, 100}) {
    SCOPED_TRACE(chunkSize);
    pemb::DataBase<short> queue;
    for (size_t at = 0; at < input.size(); at += static_cast<size_t>(chunkSize)) {
      queue.Push(input.data() + at, static_cast<int32_t>(std::min<size_t>(chunkSize, input.size() - at)));
    }
    std::vector<short> frame(320);
    size_t expected = 0;
    for (int k = 0; k < 10; ++k) {
      int32_t chunk = 0, offset = 0;
      ASSERT_EQ(queue.ReadExact(frame.data(), 320, &chunk, &offset, true), 320);
      EXPECT_EQ(frame[0], input[expected]);
      EXPECT_EQ(frame[319], input[expected + 319]);
      expected += 320;
      EXPECT_EQ(queue.Size(), static_cast<int32_t>(input.size() - expected));
    }
    // Skipping 7 elements of the front: they are consumed with the read.
    int32_t chunk = 0, offset = 7;
    ASSERT_EQ(queue.Read(frame.data(), 50, &chunk, &offset, true), 50);
    EXPECT_EQ(frame[0], input[expected + 7]);
    expected += 57;
    EXPECT_EQ(queue.Size(), static_cast<int32_t>(input.size() - expected));
    // A read that starts in the second chunk leaves the first one whole.
    size_t left = 0;  // of the front chunk
    size_t removed = 0;
    if (chunkSize < 16000) {
      // Ten frames and the 57 elements above make expected 3257. With chunks of 320 the front one
      // has lost 57 and keeps 263; with chunks of 100 it keeps 43.
      left = static_cast<size_t>(chunkSize) - expected % static_cast<size_t>(chunkSize);
      const int32_t before = queue.Size();
      std::vector<short> all(input.size());
      chunk = 1;
      offset = 0;
      // Elements in the front chunk don't count for a read that starts at chunk 1, so asking for
      // one more than lies behind it gives nothing. The position stays usable for the next read.
      EXPECT_EQ(queue.ReadExact(all.data(), before - static_cast<int32_t>(left) + 1, &chunk, &offset, false), 0);
      ASSERT_EQ(queue.ReadExact(frame.data(), 10, &chunk, &offset, true), 10);
      EXPECT_EQ(frame[0], input[expected + left]);
      EXPECT_EQ(queue.Size(), before - 10);
      removed = 10;
    }
    // Draining in odd batches gives the rest of the first chunk and then
    // everything after the removed part, once each.
    const std::vector<short> rest = Drain(queue, 333);
    EXPECT_EQ(queue.ChunkCount(), 0);
    std::vector<short> want(input.begin() + static_cast<std::ptrdiff_t>(expected), input.end());
    // `want` begins at the first element left, so the ten elements taken from the second chunk sit
    // right after `left`. With a single chunk both numbers are 0 and nothing is erased.
    want.erase(want.begin() + static_cast<std::ptrdiff_t>(left),
               want.begin() + static_cast<std::ptrdiff_t>(left + removed));
    EXPECT_EQ(rest, want);
  }
}

}  // namespace
