// The private-file helper writes only regular files of ours that it reaches
// without a link; everything else under the name is refused with an error
// line naming the path and left exactly as it was.
#include "core/private_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>

#include "support/log_capture.h"
#include "support/scoped_thread.h"
#include "support/test_paths.h"
#include "support/wait.h"

namespace orv::test {
namespace {

constexpr char kOutside[] = "outside\n";
constexpr char kTaken[] = "a fresh file was wanted and the name is taken";

struct Entry {
  const char* what;
  // Makes the entry at `path`; `target` is a regular file elsewhere.
  std::function<bool(const std::string& path, const std::string& target)> make;
  const char* why;        // in the refusal line
  const char* fresh_why;  // in the refusal line when a fresh file was wanted
};

TEST(PrivateFileTest, AnythingButARegularFileOfOursIsRefusedAndLeftAlone) {
  const Entry entries[] = {
      {"a link to a file",
       [](const std::string& p, const std::string& t) { return symlink(t.c_str(), p.c_str()) == 0; },
       "it is a symbolic link", "it is a symbolic link"},
      {"a link to nowhere",
       [](const std::string& p, const std::string& t) { return symlink((t + ".none").c_str(), p.c_str()) == 0; },
       "it is a symbolic link", "it is a symbolic link"},
      {"a hard link", [](const std::string& p, const std::string& t) { return link(t.c_str(), p.c_str()) == 0; },
       "it has another name (a hard link)", kTaken},
      {"a pipe", [](const std::string& p, const std::string&) { return mkfifo(p.c_str(), 0600) == 0; },
       "it is not a regular file", kTaken},
      {"a folder", [](const std::string& p, const std::string&) { return mkdir(p.c_str(), 0700) == 0; },
       "it is not a regular file", kTaken},
  };
  for (const char* mode : {"a", "ab+", "w", "wb", "w+", "wbx"}) {
    for (const Entry& entry : entries) {
      SCOPED_TRACE(std::string(entry.what) + ", mode " + mode);
      TempDir dir;
      const std::string target = dir.File("target");
      WriteFile(target, kOutside);
      ASSERT_EQ(chmod(target.c_str(), 0644), 0);
      const std::string path = dir.File("name");
      ASSERT_TRUE(entry.make(path, target));
      // A reader keeps a writer's open of the pipe from failing before it
      // is looked at (and from blocking, were it opened blocking).
      const int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
      LogCapture log;
      FILE* file = OpenPrivateFile(path, mode);
      if (file != nullptr) std::fclose(file);
      if (reader >= 0) close(reader);
      EXPECT_EQ(file, nullptr);
      const char* why = std::string(mode).find('x') != std::string::npos ? entry.fresh_why : entry.why;
      EXPECT_TRUE(log.Contains("refused to write " + path + ": " + why, "Xelt::PrivateFile"));
      EXPECT_EQ(ReadFile(target), kOutside);
      EXPECT_EQ(FileMode(target), 0644);
      EXPECT_EQ(access((target + ".none").c_str(), F_OK), -1);
    }
  }
}

// A file planted by another user (one only root can hand over) is not ours.
TEST(PrivateFileTest, AnotherUsersFileIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  TempDir dir;
  const std::string path = dir.File("theirs");
  WriteFile(path, kOutside);
  ASSERT_EQ(chmod(path.c_str(), 0666), 0);
  ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
  LogCapture log;
  for (const char* mode : {"a", "w"}) EXPECT_EQ(OpenPrivateFile(path, mode), nullptr) << mode;
  EXPECT_TRUE(log.Contains("refused to write " + path + ": it belongs to another user", "Xelt::PrivateFile"));
  EXPECT_EQ(ReadFile(path), kOutside);
  EXPECT_EQ(FileMode(path), 0666);
}

// Our own file from an earlier run: appended to or emptied, and narrowed.
TEST(PrivateFileTest, OurOwnRegularFileIsWrittenAndNarrowed) {
  NoUmask no_umask;
  TempDir dir;
  for (const char* mode : {"a", "w"}) {
    SCOPED_TRACE(mode);
    const std::string path = dir.File(std::string("own_") + mode);
    WriteFile(path, "earlier\n");
    ASSERT_EQ(chmod(path.c_str(), 0666), 0);
    FILE* file = OpenPrivateFile(path, mode);
    ASSERT_NE(file, nullptr);
    std::fputs("now\n", file);
    std::fclose(file);
    EXPECT_EQ(ReadFile(path), mode[0] == 'a' ? "earlier\nnow\n" : "now\n");
    EXPECT_EQ(FileMode(path), 0600);
  }
  FILE* fresh = OpenPrivateFile(dir.File("fresh"), "wbx");
  ASSERT_NE(fresh, nullptr);
  std::fclose(fresh);
  EXPECT_EQ(FileMode(dir.File("fresh")), 0600);
}

TEST(PrivateFileTest, AFolderOfOursIsMadeOrUsedAndALinkOrAFileIsRefused) {
  NoUmask no_umask;
  TempDir dir;
  TempDir outside;
  LogCapture log;
  EXPECT_TRUE(MakePrivateDir(dir.File("new"), "T"));
  EXPECT_EQ(FileMode(dir.File("new")), 0700);
  EXPECT_TRUE(MakePrivateDir(dir.File("new"), "T"));
  ASSERT_EQ(symlink(outside.path().c_str(), dir.File("link").c_str()), 0);
  EXPECT_FALSE(MakePrivateDir(dir.File("link"), "T"));
  EXPECT_TRUE(log.Contains("refused to write into " + dir.File("link") + ": it is a symbolic link", "Xelt::T"));
  WriteFile(dir.File("file"), "x");
  EXPECT_FALSE(MakePrivateDir(dir.File("file"), "T"));
  EXPECT_TRUE(log.Contains("refused to write into " + dir.File("file") + ": it is not a folder", "Xelt::T"));
  EXPECT_FALSE(MakePrivateDir(dir.File("missing/deeper"), "T"));
  EXPECT_TRUE(log.Contains("cannot make the folder " + dir.File("missing/deeper"), "Xelt::T"));
  EXPECT_TRUE(std::filesystem::is_empty(outside.path()));
}

// A pipe nobody reads, planted under a log's name, is refused at once (the
// open does not wait for a reader) with the line of the other kinds.
TEST(PrivateFileTest, APipeNobodyReadsIsRefusedWithoutWaiting) {
  TempDir dir;
  const std::string path = dir.File("debug.log");
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  LogCapture log;
  for (const char* mode : {"a", "w"}) {
    SCOPED_TRACE(mode);
    // The open runs on a thread of its own, so that one that waits for a
    // reader fails here within the bound: the pipe is then opened for
    // reading, which lets that open return.
    FILE* file = nullptr;
    Latch returned;
    int reader = -1;
    {
      ScopedThread opener(
          [&] {
            file = OpenPrivateFile(path, mode);
            returned.Set();
          },
          [&] {
            if (!returned.Wait(std::chrono::milliseconds(0))) reader = open(path.c_str(), O_RDONLY | O_NONBLOCK);
          });
      EXPECT_TRUE(returned.Wait(std::chrono::seconds(2))) << "the open waited for a reader of the pipe";
    }
    if (reader >= 0) close(reader);
    EXPECT_EQ(file, nullptr);
    if (file != nullptr) std::fclose(file);
  }
  EXPECT_TRUE(log.Contains("refused to write " + path + ": it is not a regular file", "Xelt::PrivateFile"));
}

// A held folder renamed away and replaced by a link to an outside folder
// after its check keeps receiving what is opened and made in it, through its
// descriptor: the real folder gets the files, the link's target nothing.
TEST(PrivateFileTest, AHeldFolderSwappedForALinkStillReceivesItsFiles) {
  TempDir dir;
  TempDir outside;
  const std::string stamp = dir.File("20261219_080000");
  FolderHandle held = MakePrivateDir(stamp, "T");
  ASSERT_TRUE(held);
  ASSERT_EQ(rename(stamp.c_str(), (stamp + ".moved").c_str()), 0);
  ASSERT_EQ(symlink(outside.path().c_str(), stamp.c_str()), 0);

  FILE* file = OpenPrivateFile(stamp + "/sr_0.wav", "wb");
  ASSERT_NE(file, nullptr);
  std::fputs("voice\n", file);
  std::fclose(file);
  FolderHandle inner = MakePrivateDir(stamp + "/tmp", "T");
  ASSERT_TRUE(inner);
  file = OpenPrivateFile(stamp + "/tmp/sr_callback_0.bin", "ab+");
  ASSERT_NE(file, nullptr);
  std::fclose(file);
  held.reset();
  // The inner folder's own handle keeps its descriptor when the outer one is gone.
  file = OpenPrivateFile(stamp + "/tmp/sr_callback_1.bin", "wbx");
  ASSERT_NE(file, nullptr);
  std::fclose(file);

  EXPECT_TRUE(std::filesystem::is_empty(outside.path()));
  EXPECT_EQ(ReadFile(stamp + ".moved/sr_0.wav"), "voice\n");
  EXPECT_EQ(access((stamp + ".moved/tmp/sr_callback_0.bin").c_str(), F_OK), 0);
  EXPECT_EQ(access((stamp + ".moved/tmp/sr_callback_1.bin").c_str(), F_OK), 0);
}

// The dialog and the synthesis side may hold the same debug folder: once
// either lets go, the other's descriptor still serves the folder.
TEST(PrivateFileTest, AFolderHeldTwiceStaysHeldWhileEitherHandleLives) {
  for (const bool drop_first : {true, false}) {
    SCOPED_TRACE(drop_first ? "the first handle let go" : "the second handle let go");
    TempDir dir;
    TempDir outside;
    const std::string debug = dir.File("debug");
    ASSERT_EQ(mkdir(debug.c_str(), 0700), 0);
    FolderHandle first = HoldFolder(debug, "T");
    FolderHandle second = HoldFolder(debug + "/", "T");
    ASSERT_TRUE(first && second);
    (drop_first ? first : second).reset();
    ASSERT_EQ(rename(debug.c_str(), (debug + ".moved").c_str()), 0);
    ASSERT_EQ(symlink(outside.path().c_str(), debug.c_str()), 0);

    FILE* file = OpenPrivateFile(debug + "/debug_tts.log", "a");
    ASSERT_NE(file, nullptr);
    std::fclose(file);
    EXPECT_TRUE(std::filesystem::is_empty(outside.path()));
    EXPECT_EQ(access((debug + ".moved/debug_tts.log").c_str(), F_OK), 0);
  }
}

// Below a held folder a link in place of a deeper folder is refused, never
// followed.
TEST(PrivateFileTest, ALinkBelowAHeldFolderIsRefused) {
  TempDir dir;
  TempDir outside;
  FolderHandle held = MakePrivateDir(dir.File("debug"), "T");
  ASSERT_TRUE(held);
  ASSERT_EQ(symlink(outside.path().c_str(), dir.File("debug/audio").c_str()), 0);
  LogCapture log;
  EXPECT_EQ(OpenPrivateFile(dir.File("debug/audio/audio_data.pcm"), "wb"), nullptr);
  EXPECT_TRUE(log.Contains("refused to write into " + dir.File("debug/audio") + ": it is a symbolic link",
                           "Xelt::PrivateFile"));
  EXPECT_FALSE(MakePrivateDir(dir.File("debug/audio/deeper"), "T"));
  EXPECT_TRUE(std::filesystem::is_empty(outside.path()));
}

// The debug folder the application named is refused when, at the hold, its
// own name is a link, or it is not a folder of ours: one error line, and
// while the refusal is held nothing below that path is opened or made (not
// even by its path), so the link's target and the other user's folder get
// nothing.
struct RefusedHold {
  const char* name;
  // Makes the entry at `path`; `outside` is an empty folder elsewhere. False
  // with `skip` set when this process cannot make it.
  std::function<bool(const std::string& path, const std::string& outside, std::string* skip)> make;
  const char* why;
};

void PrintTo(const RefusedHold& row, std::ostream* out) { *out << row.name; }

// The errno of a refused OpenPrivateFile, 0 when the file was opened.
int OpenError(const std::string& path, const char* mode) {
  errno = 0;
  FILE* file = OpenPrivateFile(path, mode);
  const int error = errno;
  if (file == nullptr) return error;
  std::fclose(file);
  return 0;
}

class RefusedHoldTest : public ::testing::TestWithParam<RefusedHold> {};

TEST_P(RefusedHoldTest, IsLoggedAndNothingBelowItIsWritten) {
  const RefusedHold& row = GetParam();
  TempDir dir;
  TempDir outside;
  const std::string debug = dir.File("debug");
  std::string skip;
  if (!row.make(debug, outside.path(), &skip)) {
    ASSERT_FALSE(skip.empty()) << "the entry could not be made";
    GTEST_SKIP() << skip;
  }
  LogCapture log;
  const FolderHandle held = HoldFolder(debug + "/", "T");
  EXPECT_TRUE(held) << "the refusal is held";
  EXPECT_TRUE(log.Contains("refused to write into " + debug + ": " + row.why, "Xelt::T"));
  for (const char* mode : {"a", "wb", "wbx"}) EXPECT_EQ(OpenError(debug + "/debug.log", mode), EPERM) << mode;
  EXPECT_EQ(OpenError(debug + "/20261219_080000/cei.log", "a+"), EPERM);
  EXPECT_FALSE(MakePrivateDir(debug + "/audio", "T"));
  EXPECT_TRUE(log.Contains("cannot make the folder " + debug + "/audio", "Xelt::T"));
  EXPECT_TRUE(std::filesystem::is_empty(outside.path()));
  if (std::filesystem::is_directory(std::filesystem::symlink_status(debug))) {
    EXPECT_TRUE(std::filesystem::is_empty(debug));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Hold, RefusedHoldTest,
    ::testing::Values(
        RefusedHold{"LinkToAFolder",
                    [](const std::string& p, const std::string& o, std::string*) {
                      return symlink(o.c_str(), p.c_str()) == 0;
                    },
                    "it is a symbolic link"},
        RefusedHold{"LinkToNowhere",
                    [](const std::string& p, const std::string& o, std::string*) {
                      return symlink((o + "/none").c_str(), p.c_str()) == 0;
                    },
                    "it is a symbolic link"},
        RefusedHold{"AFile",
                    [](const std::string& p, const std::string&, std::string*) {
                      WriteFile(p, "x");
                      return true;
                    },
                    "it is not a folder"},
        RefusedHold{"AnotherUsersFolder",
                    [](const std::string& p, const std::string&, std::string* skip) {
                      if (geteuid() != 0) {
                        *skip = "needs root to give a folder to another user";
                        return false;
                      }
                      if (mkdir(p.c_str(), 0777) != 0 || chmod(p.c_str(), 0777) != 0) return false;
                      if (chown(p.c_str(), 65534, 65534) != 0) {
                        *skip = "this root cannot give a folder to another user";
                        return false;
                      }
                      return true;
                    },
                    "it belongs to another user"}),
    [](const ::testing::TestParamInfo<RefusedHold>& info) { return info.param.name; });

// One side's hold refused a link, and a folder of ours stands there again
// when the other side holds it: the files go into that folder through its
// descriptor; once the other side lets go, the refusal still holds.
TEST(PrivateFileTest, AFolderHeldOpenWinsOverARefusalAtItsPath) {
  TempDir dir;
  TempDir outside;
  const std::string debug = dir.File("debug");
  ASSERT_EQ(symlink(outside.path().c_str(), debug.c_str()), 0);
  LogCapture log;
  const FolderHandle refused = HoldFolder(debug, "T");
  ASSERT_TRUE(refused);
  ASSERT_EQ(unlink(debug.c_str()), 0);
  ASSERT_EQ(mkdir(debug.c_str(), 0700), 0);
  FolderHandle held = HoldFolder(debug, "T");
  ASSERT_TRUE(held);
  FILE* file = OpenPrivateFile(debug + "/debug.log", "a");
  ASSERT_NE(file, nullptr);
  std::fclose(file);
  held.reset();
  EXPECT_EQ(OpenError(debug + "/kws_orvsdk.log", "a"), EPERM);
  EXPECT_EQ(access((debug + "/debug.log").c_str(), F_OK), 0);
  EXPECT_EQ(access((debug + "/kws_orvsdk.log").c_str(), F_OK), -1);
  EXPECT_TRUE(std::filesystem::is_empty(outside.path()));
}

// A link higher up the held path (the application's path may run through
// one) is followed: only the folder's own name is looked at.
TEST(PrivateFileTest, ALinkHigherUpTheHeldPathIsFollowed) {
  TempDir dir;
  TempDir real;
  ASSERT_EQ(mkdir(real.File("debug").c_str(), 0700), 0);
  ASSERT_EQ(symlink(real.path().c_str(), dir.File("app").c_str()), 0);
  LogCapture log;
  const FolderHandle held = HoldFolder(dir.File("app/debug"), "T");
  ASSERT_TRUE(held);
  FILE* file = OpenPrivateFile(dir.File("app/debug/debug.log"), "a");
  ASSERT_NE(file, nullptr);
  std::fclose(file);
  EXPECT_EQ(access(real.File("debug/debug.log").c_str(), F_OK), 0);
  EXPECT_FALSE(log.Contains("refused"));
}

}  // namespace
}  // namespace orv::test
