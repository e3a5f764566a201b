// Under a file-creation mask of 000, every file and folder the SDK creates
// for its logs and dumps is its owner's alone (0600 files, 0700 folders),
// and a dump folder that others may enter gets a warning.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "api/writing_session.h"
#include "engine/kws_actors.h"
#include "engine/kws_choreographer.h"
#include "engine/kws_support.h"
#include "perf/performance.h"
#include "support/log_capture.h"
#include "support/test_paths.h"

namespace orv::test {
namespace {

bool IsDir(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The names under `dir`, with the expected mode of each checked.
std::string CheckModes(const std::string& dir) {
  std::string names;
  for (const std::string& path : TreeUnder(dir)) {
    names += path.substr(dir.size()) + " ";
    EXPECT_EQ(FileMode(path), IsDir(path) ? 0700 : 0600) << path;
  }
  return names;
}

bool HasName(const std::string& names, const std::string& part) { return names.find(part) != std::string::npos; }

// The logs an earlier run left (made 0666 by an older version) are ours:
// appended to and narrowed. The debug log is opened once per process, so
// this test comes first.
TEST(FileModesTest, VoiceDialogAndSynthesisWriteOwnerOnlyFilesAndFolders) {
  NoUmask no_umask;
  WritingSession session;
  ASSERT_EQ(mkdir(session.DebugDir().c_str(), 0700), 0);
  const std::string earlier = "E 2026-01-01 00:00:00.000000 [Xelt::Orv] an earlier run\n";
  const char* const logs[] = {"/debug.log", "/asr_orvsdk.log", "/kws_orvsdk.log"};
  for (const char* log : logs) {
    WriteFile(session.DebugDir() + log, earlier);
    ASSERT_EQ(chmod((session.DebugDir() + log).c_str(), 0666), 0);
  }
  ASSERT_EQ(session.InitDialog(session.InitText()), 0);
  ASSERT_EQ(session.InitSynthesis(session.InitText()), 0);
  EXPECT_TRUE(session.VoiceDialog(nullptr));
  EXPECT_TRUE(session.Synthesis("say-1", "hello from the stand-in"));
  session.Release();

  EXPECT_EQ(FileMode(session.DebugDir()), 0700);
  const std::string names = CheckModes(session.DebugDir());
  // What the writing options made: the debug log, the speech engine's logs,
  // the voice sent to the cloud, the recorder's and the synthesis dumps.
  for (const char* part : {"/debug.log ", "/asr_orvsdk.log ", "/kws_orvsdk.log ", "_sr_debug ", "/audio/audio_data.pcm ",
                           ".pcm "}) {
    EXPECT_TRUE(HasName(names, part)) << part << " not in " << names;
  }
  // Kept; the keyword log gets no line without a keyword.
  for (const char* log : logs) EXPECT_EQ(ReadFile(session.DebugDir() + log).rfind(earlier, 0), 0u) << log;
  EXPECT_GT(ReadFile(session.DebugDir() + "/debug.log").size(), earlier.size());
  EXPECT_GT(ReadFile(session.DebugDir() + "/asr_orvsdk.log").size(), earlier.size());
}

TEST(FileModesTest, AWideDebugFolderIsWarnedAbout) {
  WritingSession session;
  ASSERT_EQ(mkdir(session.DebugDir().c_str(), 0700), 0);
  ASSERT_EQ(chmod(session.DebugDir().c_str(), 0777), 0);
  LogCapture log;
  ASSERT_EQ(session.InitDialog(session.InitText()), 0);
  session.Release();
  EXPECT_TRUE(log.Contains(session.DebugDir() + " is open to other users (mode 777)", "Xelt::Orv")) << session.DebugDir();
  EXPECT_EQ(FileMode(session.DebugDir() + "/asr_orvsdk.log"), 0600);
}

// Files no application call reaches in a test: the keyword's voice (the
// local engine reports no keywords) and the latency results of the
// performance mode (started by a dialog configuration of its own).
TEST(FileModesTest, KeywordDumpAndLatencyResultsAreOwnerOnly) {
  NoUmask no_umask;
  TempDir dir;
  {
    TestKwsEngine engine(dir.path());
    KwsChoreographer choreographer;
    choreographer.Initialize(nullptr, &engine);
    DebugKwsActor actor;
    actor.SetOwner(&choreographer);
    KwsEventInfo event = KeywordEvent(0, 1);
    KwsInfo info;
    actor.OnKwsStart(event, info);
    const uint8_t audio[640] = {};
    actor.OnKwsData(audio, sizeof(audio));
    actor.OnKwsEnd();
  }
  calLatencySetFilePaths("", dir.path().c_str());
  ASSERT_EQ(calLatencyStart(nullptr), 0);
  calLatencyCloseResultFile();
  const std::string names = CheckModes(dir.path());
  EXPECT_TRUE(HasName(names, "_wwv_debug ")) << names;
  EXPECT_TRUE(HasName(names, "/result.txt ")) << names;
}

}  // namespace
}  // namespace orv::test
