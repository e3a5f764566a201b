/*
 * Checks what the recorder leaves on disk (file names, folder modes, header bytes, samples) and
 * what it logs or answers when a file cannot be opened or written. Tests drive WaveDebug through
 * Init, Start, Write and Stop in that order, or use WavOutFile directly, inside a temporary
 * directory. The header holds its final sizes only after the close, so those checks read the file
 * back after Stop or once the writer is destroyed, and decode it with ReadHeader.
 */
#include "core/wave_debug.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/android_log.h"
#include "support/log_capture.h"
#include "support/test_paths.h"

namespace {

using orv::WaveDebug;
using orv::test::LogCapture;
using orv::test::ReadFile;
using orv::test::TempDir;

uint32_t Le32(const std::string& bytes, size_t at) {
  // Going through uint8_t matters because char may be signed: a byte such as 0x80 would otherwise
  // set the upper bits too. Bytes B0 0C 00 00 give 0x0CB0, or 3248.
  return static_cast<uint32_t>(static_cast<uint8_t>(bytes[at])) |
         static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 3])) << 24;
}

// The two added zero bytes let Le32 read four bytes even where the field is the last two of the
// string; the mask then drops the upper half.
uint32_t Le16(const std::string& bytes, size_t at) { return Le32(bytes + std::string(2, '\0'), at) & 0xFFFF; }

struct Header {
  // The order matters: ReadHeader fills the fields by position.
  uint32_t riff, fmt_size, format, channels, rate, byte_rate, block_align, bits, fact_size, fact_samples, data;
};

Header ReadHeader(const std::string& file) {
  EXPECT_GE(file.size(), orv::WavOutFile::kHeaderSize);
  // EXPECT does not stop the function, so a short file leaves here before the fixed offsets read
  // past its end.
  if (file.size() < orv::WavOutFile::kHeaderSize) return Header{};
  EXPECT_EQ(file.substr(0, 4), "RIFF");
  EXPECT_EQ(file.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(file.substr(36, 4), "fact");
  EXPECT_EQ(file.substr(48, 4), "data");
  return Header{Le32(file, 4),  Le32(file, 16), Le16(file, 20), Le16(file, 22), Le32(file, 24), Le32(file, 28),
                Le16(file, 32), Le16(file, 34), Le32(file, 40), Le32(file, 44), Le32(file, 52)};
}

TEST(WaveDebugTest, NamesFilesBySequenceUnderOwnerOnlyDirectories) {
  TempDir dir;
  WaveDebug recorder(16000, 16, 1);
  recorder.Init(true, dir.path() + "/", "mic");
  // The number rises while the name repeats and starts again at 0 when it changes, so the last A
  // reuses the first path. An empty name gives neither folder nor number.
  const std::pair<const char*, std::string> starts[] = {
      {"A", dir.path() + "/A/mic_0.wav"},
      {"A", dir.path() + "/A/mic_1.wav"},
      {"B", dir.path() + "/B/mic_0.wav"},
      {"", dir.path() + "//mic.wav"},
      {"A", dir.path() + "/A/mic_0.wav"},
  };
  for (const auto& [name, path] : starts) {
    recorder.Start(name);
    EXPECT_EQ(recorder.GetFilePath(), path);
    recorder.Stop();
    EXPECT_EQ(ReadFile(path).size(), orv::WavOutFile::kHeaderSize) << path;
  }
  struct stat info;
  ASSERT_EQ(stat((dir.path() + "/A").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  // Nested names create every level.
  recorder.Start("x/y");
  recorder.Stop();
  EXPECT_EQ(ReadFile(dir.path() + "/x/y/mic_0.wav").size(), orv::WavOutFile::kHeaderSize);
  ASSERT_EQ(stat((dir.path() + "/x").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST(WaveDebugTest, HeaderCarriesFinalSizesAfterClose) {
  TempDir dir;
  const std::vector<int16_t> samples(1600, 1000);
  {
    WaveDebug recorder(16000, 16, 1);
    recorder.Init(true, dir.path(), "mic");
    recorder.Start("d");
    // Before the close the sizes are zero.
    const Header open = ReadHeader(ReadFile(recorder.GetFilePath()));
    EXPECT_EQ(open.riff, 0u);
    EXPECT_EQ(open.data, 0u);
    // The count is in bytes: 1600 is 800 samples, and 1601 rounds down to 800 more, 3200 bytes in
    // all.
    recorder.Write(samples.data(), 1600);
    recorder.Write(samples.data(), 1601);  // the odd byte is not written
    recorder.Stop();
  }
  const std::string file = ReadFile(dir.path() + "/d/mic_0.wav");
  // 56 header bytes and 3200 sample bytes; the RIFF size leaves out the first 8, giving 3248.
  ASSERT_EQ(file.size(), 3256u);
  const Header h = ReadHeader(file);
  EXPECT_EQ(h.riff, 3248u);
  EXPECT_EQ(h.fmt_size, 16u);
  EXPECT_EQ(h.format, 1u);
  EXPECT_EQ(h.channels, 1u);
  EXPECT_EQ(h.rate, 16000u);
  EXPECT_EQ(h.byte_rate, 32000u);
  EXPECT_EQ(h.block_align, 2u);
  EXPECT_EQ(h.bits, 16u);
  EXPECT_EQ(h.fact_size, 4u);
  EXPECT_EQ(h.fact_samples, 1600u);
  EXPECT_EQ(h.data, 3200u);
  // Samples are little-endian.
  EXPECT_EQ(static_cast<uint8_t>(file[56]), 1000 & 0xFF);
  EXPECT_EQ(static_cast<uint8_t>(file[57]), 1000 >> 8);
}

TEST(WaveDebugTest, EmptyFileAndEightBitSamples) {
  TempDir dir;
  {
    std::string error;
    auto empty = orv::WavOutFile::Create(dir.File("empty.wav"), 8000, 16, 2, &error);
    ASSERT_TRUE(empty);
    auto eight = orv::WavOutFile::Create(dir.File("eight.wav"), 8000, 8, 1, &error);
    ASSERT_TRUE(eight);
    const int16_t samples[] = {-32768, -255, 0, 255, 32767};
    // WavOutFile counts samples here, where WaveDebug::Write counts bytes.
    EXPECT_TRUE(eight->Write(samples, 5, &error));
  }
  // Leaving the block destroyed both writers, which closes the files and fills in the sizes.
  const Header e = ReadHeader(ReadFile(dir.File("empty.wav")));
  EXPECT_EQ(e.riff, 48u);
  EXPECT_EQ(e.fact_samples, 0u);
  EXPECT_EQ(e.data, 0u);
  EXPECT_EQ(e.block_align, 4u);
  EXPECT_EQ(e.byte_rate, 32000u);

  const std::string eight = ReadFile(dir.File("eight.wav"));
  ASSERT_EQ(eight.size(), 61u);
  // Eight-bit samples are unsigned around 0x80. The results match a division by 256 that drops the
  // fraction towards zero: -255, 0 and 255 all become 0x80, -32768 becomes 0 and 32767 becomes 127
  // + 128 = 255. The explicit length 5 is needed because the first byte is zero and would end a C
  // string.
  EXPECT_EQ(eight.substr(56), std::string("\x00\x80\x80\x80\xff", 5));
  const Header h = ReadHeader(eight);
  EXPECT_EQ(h.data, 5u);
  EXPECT_EQ(h.fact_samples, 5u);
  EXPECT_EQ(h.bits, 8u);
}

TEST(WaveDebugTest, FailuresNeverReachTheCaller) {
  TempDir dir;
  LogCapture capture;
  // A directory that cannot be made: a file stands in its way.
  orv::test::WriteFile(dir.File("blocker"), "x");
  WaveDebug blocked(16000, 16, 1);
  blocked.Init(true, dir.File("blocker"), "mic");
  blocked.Start("A");
  const int16_t frame[320] = {};
  // With no file open the block is dropped; Stop then has nothing to close, hence no closing line
  // in the log.
  blocked.Write(frame, sizeof(frame));
  blocked.Stop();
  EXPECT_TRUE(capture.Contains("create wavout file " + dir.File("blocker") + "/A/mic_0.wav failed with msg: " +
                                   "Error : Unable to open file \"" + dir.File("blocker") +
                                   "/A/mic_0.wav\" for writing.",
                               "Xelt::WaveDebug"));
  EXPECT_FALSE(capture.Contains("close debug file"));

  // A bit depth the writer cannot convert to.
  WaveDebug wide(16000, 24, 1);
  wide.Init(true, dir.path(), "mic");
  wide.Start("w");
  wide.Write(frame, sizeof(frame));
  EXPECT_TRUE(capture.Contains("failed with msg: \nOnly 8/16 bit sample WAV files supported in integer "
                               "compilation. Can't open WAV file with 24 bit sample format."));
  wide.Stop();

  // A disabled recorder does nothing at all; a null name is refused.
  WaveDebug off(16000, 16, 1);
  off.Init(false, dir.path(), "off");
  off.Start("z");
  EXPECT_TRUE(off.GetFilePath().empty());
  WaveDebug on(16000, 16, 1);
  on.Init(true, dir.path(), "on");
  on.Start(nullptr);
  EXPECT_TRUE(capture.Contains("debug start time is null"));
  EXPECT_TRUE(on.GetFilePath().empty());
}

// A file that may grow no further (the process's file size limit): once the
// buffered bytes meet the limit, the write answers false with the reason,
// the file is closed and later writes answer false too.
TEST(WaveDebugTest, WritesThatFailAnswerFalseAndCloseTheFile) {
  TempDir dir;
  struct FileSizeLimit {
    rlimit before{};
    void (*handler)(int) = SIG_DFL;
    FileSizeLimit() {
      getrlimit(RLIMIT_FSIZE, &before);
      // The default action of SIGXFSZ would end the whole test process.
      handler = std::signal(SIGXFSZ, SIG_IGN);  // the write fails instead
      rlimit limit = before;
      // Only the soft limit drops; the hard one stays, so the destructor may raise it again
      // without privileges.
      limit.rlim_cur = 8192;
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
      setrlimit(RLIMIT_FSIZE, &before);
      std::signal(SIGXFSZ, handler);
    }
  } limit;
  std::string error;
  auto full = orv::WavOutFile::Create(dir.File("full.wav"), 16000, 16, 1, &error);
  ASSERT_TRUE(full);
  const std::vector<int16_t> frame(320, 7);
  bool failed = false;
  // Each block is 640 bytes, so the 13th passes the limit (56 + 13 x 640 = 8376), but buffering
  // can delay the failure; 64 blocks, 40960 bytes, leave room for that.
  for (int i = 0; i < 64 && !failed; ++i) failed = !full->Write(frame.data(), 320, &error);
  EXPECT_TRUE(failed);
  EXPECT_NE(error.find(std::strerror(EFBIG)), std::string::npos) << error;
  EXPECT_FALSE(full->IsOpen());
  error.clear();
  EXPECT_FALSE(full->Write(frame.data(), 320, &error));
  EXPECT_FALSE(error.empty());
}

// Dumps hold the user's voice: the file is the owner's only, its folders
// too, and an existing folder that lets others in gets a warning.
TEST(WaveDebugTest, DumpFilesAndFoldersAreTheOwnersOnly) {
  TempDir dir;
  orv::test::NoUmask no_umask;
  LogCapture capture;
  WaveDebug dump(16000, 16, 1);
  dump.Init(true, dir.path(), "mic");
  dump.Start("turn");
  dump.Stop();
  EXPECT_EQ(orv::test::FileMode(dir.File("turn/mic_0.wav")), 0600);
  EXPECT_EQ(orv::test::FileMode(dir.File("turn")), 0700);
  EXPECT_FALSE(capture.Contains("open to other users"));
  // Loosening the folder by hand makes the second Start meet an existing folder with mode 755; it
  // warns but still records, as mic_1 because the name repeats.
  ASSERT_EQ(chmod(dir.File("turn").c_str(), 0755), 0);
  dump.Start("turn");
  dump.Stop();
  EXPECT_TRUE(capture.Contains(dir.File("turn") + "/ is open to other users (mode 755)"));
  EXPECT_EQ(orv::test::FileMode(dir.File("turn/mic_1.wav")), 0600);
}

// A dump file that cannot be created (its folder is a plain file) is a
// warning, and later blocks are dropped without a line each.
TEST(WaveDebugTest, ADumpThatCannotBeCreatedIsAWarning) {
  TempDir dir;
  orv::test::WriteFile(dir.File("plain"), "x");
  LogCapture capture;
  WaveDebug dump(16000, 16, 1);
  dump.Init(true, dir.File("plain"), "mic");
  // An empty name puts the file straight under the given directory, here a plain file, so creating
  // it fails.
  dump.Start("");
  const std::vector<int16_t> frame(320, 7);
  dump.Write(frame.data(), 640);
  int lines = 0;
  for (const auto& entry : capture.Entries()) {
    if (entry.text.find("create wavout file") == std::string::npos) continue;
    ++lines;
    EXPECT_EQ(entry.priority, ANDROID_LOG_WARN);
  }
  // One line for Start and Write together: the dropped block adds none.
  EXPECT_EQ(lines, 1);
}

// A link (or a file) planted under the name's folder: nothing is written
// through it, and the refusal names the path.
TEST(WaveDebugTest, ANamesFolderThatIsALinkOrAFileIsNotWrittenInto) {
  TempDir dir;
  TempDir outside;
  ASSERT_EQ(symlink(outside.path().c_str(), dir.File("A").c_str()), 0);
  orv::test::WriteFile(dir.File("B"), "x");
  LogCapture capture;
  for (const char* name : {"A", "B"}) {
    WaveDebug dump(16000, 16, 1);
    dump.Init(true, dir.path(), "mic");
    dump.Start(name);
    const std::vector<int16_t> frame(320, 7);
    dump.Write(frame.data(), 640);
    dump.Stop();
  }
  EXPECT_TRUE(
      capture.Contains("refused to write into " + dir.File("A") + ": it is a symbolic link", "Xelt::WaveDebug"));
  EXPECT_TRUE(capture.Contains("refused to write into " + dir.File("B") + ": it is not a folder", "Xelt::WaveDebug"));
  // The link's target stays empty and B keeps its one byte, so the refusal came before any write.
  EXPECT_TRUE(std::filesystem::is_empty(outside.path()));
  EXPECT_EQ(orv::test::ReadFile(dir.File("B")), "x");
  EXPECT_FALSE(capture.Contains("close debug file"));
}

TEST(WaveDebugTest, PathHelpers) {
  struct Join {
    const char* dir;
    const char* name;
    const char* joined;
  };
  // Backslashes become slashes, blanks around the directory go, and so does a trailing slash of
  // the name. A leading "./" of the name is dropped only behind a directory; a leading slash is
  // kept, hence "/d//m.wav".
  const Join joins[] = {
      {"/d/", "./x.wav", "/d/x.wav"}, {"", "x.wav", "x.wav"},      {"", "./x.wav", "./x.wav"},
      {" /d ", "a/b/", "/d/a/b"},    {"c:\\d\\e", "f", "c:/d/e/f"}, {"/d", "/m.wav", "/d//m.wav"},
  };
  for (const Join& j : joins) EXPECT_EQ(orv::JoinPath(j.dir, j.name), j.joined) << j.dir << " + " << j.name;

  // The result runs through the last slash; with no slash, or only one at the very start, it is
  // empty.
  const std::pair<const char*, const char*> dirs[] = {
      {"/a/b/c.wav", "/a/b/"}, {"c.wav", ""}, {" a\\b ", "a/"}, {"\\a", ""}};
  for (const auto& [path, dir] : dirs) EXPECT_EQ(orv::DirName(path), dir) << path;

  std::string path = "/a/b/";
  orv::SetTrailingSlash(&path, false);
  EXPECT_EQ(path, "/a/b");
  orv::SetTrailingSlash(&path, true);
  EXPECT_EQ(path, "/a/b/");
  orv::SetTrailingSlash(&path, true);
  EXPECT_EQ(path, "/a/b/");
}

}  // namespace
