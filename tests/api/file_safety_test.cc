// Links planted in the debug folder before the SDK starts, under each name
// it writes there (its logs, the recorder's folder, the local engine's
// time-stamp folder, the synthesis dump), lead nowhere: with every debug
// switch on, a voice dialog, a text dialog and a synthesis run as always,
// each refusal is an error line naming the path, and no file or folder
// outside the debug folder is touched. A debug folder missing when the
// synthesis side starts is made and held, and a link put there later leads
// nowhere either.
#include <gtest/gtest.h>
#include <json/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "api/writing_session.h"
#include "core/json_writer.h"
#include "core/private_file.h"
#include "support/log_capture.h"
#include "support/test_paths.h"

namespace orv::test {
namespace {

// The names the SDK gives its time-stamped files and folders
// ("20261219_030030"), for each second from now on.
std::vector<std::string> StampsFromNow(int seconds) {
  std::vector<std::string> stamps;
  const time_t now = time(nullptr);
  for (int i = -1; i < seconds; ++i) {
    const time_t at = now + i;
    struct tm local {};
    localtime_r(&at, &local);
    char text[32];
    strftime(text, sizeof text, "%Y%m%d_%H%M%S", &local);
    stamps.push_back(text);
  }
  return stamps;
}

bool IsLink(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

// A voice dialog, a text dialog and a synthesis with every debug file on,
// then a release (the files are complete).
void RunEveryWriter(WritingSession& session) {
  ASSERT_EQ(session.InitDialog(session.InitText()), 0);
  ASSERT_EQ(session.InitSynthesis(session.InitText()), 0);
  EXPECT_TRUE(session.VoiceDialog(nullptr));
  EXPECT_TRUE(session.TextDialog("how are you", nullptr, nullptr));
  EXPECT_TRUE(session.Synthesis("say-1", "hello from the stand-in"));
  session.Release();
}

// One name planted in the debug folder as a link to a file or a folder
// outside it, and the refusal the SDK logs when it comes to write there.
struct Plant {
  std::string name;  // in the debug folder
  bool folder;       // the link leads to a folder
  std::string refusal;
};

// Plants every name of `plants` (the same target for one row's names),
// runs the three writing sessions and checks what the row expects.
class PlantedLinks {
 public:
  explicit PlantedLinks(const std::string& row) : row_(row) {}

  void Run(const std::vector<std::vector<Plant>>& groups) {
    WritingSession session;
    ASSERT_EQ(mkdir(session.DebugDir().c_str(), 0700), 0);
    std::vector<std::string> targets;
    for (size_t i = 0; i < groups.size(); ++i) {
      const std::string target = outside_.File(row_ + "_" + std::to_string(i));
      if (groups[i].front().folder) {
        ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
      } else {
        WriteFile(target, "outside " + std::to_string(i) + "\n");
        ASSERT_EQ(chmod(target.c_str(), 0644), 0);
      }
      targets.push_back(target);
      for (const Plant& plant : groups[i]) {
        ASSERT_EQ(symlink(target.c_str(), (session.DebugDir() + "/" + plant.name).c_str()), 0) << plant.name;
      }
    }
    LogCapture log;
    RunEveryWriter(session);
    if (::testing::Test::HasFatalFailure()) return;

    for (size_t i = 0; i < groups.size(); ++i) {
      SCOPED_TRACE(groups[i].front().name);
      if (groups[i].front().folder) {
        EXPECT_TRUE(TreeUnder(targets[i]).empty()) << TreeUnder(targets[i]).front();
        EXPECT_EQ(FileMode(targets[i]), 0755);
      } else {
        EXPECT_EQ(ReadFile(targets[i]), "outside " + std::to_string(i) + "\n");
        EXPECT_EQ(FileMode(targets[i]), 0644);
      }
      // One name of the group is the one written to (a time stamp's second).
      bool refused = false;
      for (const Plant& plant : groups[i]) {
        const std::string path = session.DebugDir() + "/" + plant.name;
        EXPECT_TRUE(IsLink(path)) << path;
        refused = refused || log.Contains("refused to write " + plant.refusal + path + ": it is a symbolic link");
      }
      EXPECT_TRUE(refused);
    }
  }

 private:
  const std::string row_;
  TempDir outside_;
};

std::vector<Plant> Stamped(const std::string& suffix, bool folder, int seconds) {
  std::vector<Plant> plants;
  for (const std::string& stamp : StampsFromNow(seconds)) {
    plants.push_back({stamp + suffix, folder, folder ? "into " : ""});
  }
  return plants;
}

TEST(FileSafetyTest, LinksPlantedUnderTheNamesTheSdkWritesLeadNowhere) {
  NoUmask no_umask;
  // The debug log is opened once per process: its row comes first. The
  // speech engine opens its recognition log only after its keyword log,
  // and the local engine writes its files (in a time-stamp folder named
  // when its debug output is set up) only while both logs are open: each
  // log has a row of its own. The synthesis dump is named when the
  // synthesis starts.
  PlantedLinks("first").Run({
      {{"debug.log", false, ""}},
      {{"audio", true, "into "}},
      Stamped("", true, 20),
      Stamped(".pcm", false, 60),
  });
  PlantedLinks("second").Run({{{"kws_orvsdk.log", false, ""}}});
  PlantedLinks("third").Run({{{"asr_orvsdk.log", false, ""}}});
}

// A racer that swaps a dump folder for a link to an outside folder at the
// moment the SDK has made and checked it and is about to open a file in it.
class FolderSwapper {
 public:
  using Matches = std::function<bool(const std::string& folder, const std::string& name)>;

  FolderSwapper(Matches matches, std::string outside) : matches_(std::move(matches)), outside_(std::move(outside)) {
    Get().store(this);
    SetBeforeFileOpenHook(&FolderSwapper::BeforeOpen);
  }
  // After the session's release: no thread of the SDK opens a file then.
  ~FolderSwapper() {
    SetBeforeFileOpenHook(nullptr);
    Get().store(nullptr);
  }
  // The folder swapped and the file that was about to be opened; empty
  // when none matched.
  std::pair<std::string, std::string> Swapped() {
    std::lock_guard<std::mutex> lock(mutex_);
    return {folder_, name_};
  }

 private:
  static std::atomic<FolderSwapper*>& Get() {
    static std::atomic<FolderSwapper*> current{nullptr};
    return current;
  }
  static void BeforeOpen(const std::string& folder, const std::string& name) {
    FolderSwapper* self = Get().load();
    if (self == nullptr) return;
    std::lock_guard<std::mutex> lock(self->mutex_);
    if (!self->folder_.empty() || !self->matches_(folder, name)) return;
    if (rename(folder.c_str(), (folder + ".moved").c_str()) != 0) return;
    if (symlink(self->outside_.c_str(), folder.c_str()) != 0) return;
    self->folder_ = folder;
    self->name_ = name;
  }

  std::mutex mutex_;
  const Matches matches_;
  const std::string outside_;
  std::string folder_;
  std::string name_;
};

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// Per dump kind, the folder swapped for a link after its check and before
// the file's open: the file lands in the real folder (renamed away), reached
// through the descriptor the SDK holds; the link's target stays empty; the
// dialog, the text dialog and the synthesis go on.
TEST(FileSafetyTest, ADumpFolderSwappedForALinkAfterItsCheckLeadsNowhere) {
  NoUmask no_umask;
  const std::pair<const char*, FolderSwapper::Matches> rows[] = {
      {"recorder", [](const std::string&, const std::string& name) { return name == "audio_data.pcm"; }},
      {"wav dump", [](const std::string&, const std::string& name) { return StartsWith(name, "origin_"); }},
      {"callback dump", [](const std::string&, const std::string& name) { return StartsWith(name, "sr_callback"); }},
      {"local engine's log", [](const std::string& folder, const std::string& name) {
         return name == "cei.log" && folder.find("/debug/2") != std::string::npos;
       }},
  };
  for (const auto& [what, matches] : rows) {
    SCOPED_TRACE(what);
    TempDir outside;
    WritingSession session;
    FolderSwapper swapper(matches, outside.path());
    RunEveryWriter(session);
    if (::testing::Test::HasFatalFailure()) return;
    const auto [folder, name] = swapper.Swapped();
    ASSERT_FALSE(folder.empty()) << "no such file was opened";
    EXPECT_TRUE(IsLink(folder)) << folder;
    EXPECT_TRUE(TreeUnder(outside.path()).empty()) << TreeUnder(outside.path()).front();
    EXPECT_TRUE(std::filesystem::is_regular_file(folder + ".moved/" + name)) << folder << "/" << name;
  }
}

// The synthesis side alone, nobody else holding the debug folder (the
// application made it): the folder swapped for a link as its first dump or
// its log is about to be opened, or once the initialisation is over and
// before the first synthesis. The files land in the real folder, and so do
// the dumps and log lines after them, reached through the folder the
// synthesis side holds from its initialisation; the link's target stays
// empty, and no warning speaks of it (it is open to others, the folder
// written into is not). The log is opened once per process: one process per
// row.
struct SynthesisRow {
  const char* name;
  bool log;  // the log is swapped for (with the log on); else the first dump
  // With the log on, the folder swapped after the initialisation instead.
  bool after_init = false;
};

// The synthesis side's "debug_tts.log" on, in its parameter file, and its
// debug path `debug_path` when one is given.
void TurnOnSynthesisLog(const WritingSession& session, const std::string& debug_path = "") {
  const std::string cfg = session.Workspace() + "/tts/parameter.cfg";
  Json::Value root;
  ASSERT_TRUE(ParseJson(ReadFile(cfg), JsonParseMode::kStrict, &root));
  root["debug_info"]["save_log"] = true;
  if (!debug_path.empty()) root["debug_info"]["debug_path"] = debug_path;
  WriteFile(cfg, WriteJson(root));
}

class SynthesisAlone : public ::testing::TestWithParam<SynthesisRow> {};

bool EndsWith(const std::string& text, const char* suffix) {
  const std::string end(suffix);
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

TEST_P(SynthesisAlone, TheDebugFolderSwappedForALinkLeadsNowhere) {
  NoUmask no_umask;
  const SynthesisRow& row = GetParam();
  TempDir outside;
  ASSERT_EQ(chmod(outside.path().c_str(), 0755), 0);
  WritingSession session;
  ASSERT_EQ(mkdir(session.DebugDir().c_str(), 0700), 0);
  LogCapture log;
  if (row.log) {
    TurnOnSynthesisLog(session);
    if (::testing::Test::HasFatalFailure()) return;
  }
  const std::string debug = session.DebugDir();
  const std::string real = debug + ".moved/";
  std::unique_ptr<FolderSwapper> swapper;
  if (!row.after_init) {
    swapper = std::make_unique<FolderSwapper>(
        [&](const std::string& folder, const std::string& name) {
          return folder == debug && (row.log ? name == "debug_tts.log" : EndsWith(name, ".pcm"));
        },
        outside.path());
  }
  ASSERT_EQ(session.InitSynthesis(session.InitText()), 0);
  size_t log_before = 0;
  if (row.after_init) {
    log_before = ReadFile(debug + "/debug_tts.log").size();
    ASSERT_EQ(rename(debug.c_str(), (debug + ".moved").c_str()), 0);
    ASSERT_EQ(symlink(outside.path().c_str(), debug.c_str()), 0);
  }
  EXPECT_TRUE(session.Synthesis("say-1", "hello from the stand-in"));
  EXPECT_TRUE(session.Synthesis("say-2", "and once more"));
  session.Release();

  if (swapper != nullptr) {
    const auto [folder, name] = swapper->Swapped();
    ASSERT_EQ(folder, debug) << "no such file was opened";
    EXPECT_TRUE(std::filesystem::is_regular_file(real + name)) << real << name;
  }
  EXPECT_TRUE(IsLink(debug));
  EXPECT_TRUE(TreeUnder(outside.path()).empty()) << TreeUnder(outside.path()).front();
  EXPECT_FALSE(log.Contains("is open to other users"));
  if (row.log) {
    // Lines written after the swap reach the real folder's log too.
    EXPECT_GT(ReadFile(real + "debug_tts.log").size(), log_before);
  }
  int dumps = 0;
  for (const std::string& path : TreeUnder(real)) dumps += EndsWith(path, ".pcm") ? 1 : 0;
  EXPECT_EQ(dumps, 2);
}

INSTANTIATE_TEST_SUITE_P(Synthesis, SynthesisAlone,
                         ::testing::Values(SynthesisRow{"Dump", false}, SynthesisRow{"Log", true},
                                           SynthesisRow{"AfterInit", true, true}),
                         [](const ::testing::TestParamInfo<SynthesisRow>& info) { return info.param.name; });

// The synthesis side alone, its debug folder missing at its initialisation
// (nobody made it): the side makes it owner-only and holds it. A link put at
// its path afterwards (the folder renamed away) leads nowhere: the dumps
// after it, and the log lines when the log is on, land in the real folder;
// the link's target stays empty. One process per row, as the log row opens
// the process's log file.
class MissingAtInit : public ::testing::TestWithParam<SynthesisRow> {};

TEST_P(MissingAtInit, TheDebugFolderIsMadeAndHeldAndALinkLaterLeadsNowhere) {
  NoUmask no_umask;
  const SynthesisRow& row = GetParam();
  TempDir outside;
  WritingSession session;
  if (row.log) {
    TurnOnSynthesisLog(session);
    if (::testing::Test::HasFatalFailure()) return;
  }
  const std::string debug = session.DebugDir();
  ASSERT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(debug)));
  ASSERT_EQ(session.InitSynthesis(session.InitText()), 0);
  struct stat info {};
  const bool made = lstat(debug.c_str(), &info) == 0;
  EXPECT_TRUE(made) << "no debug folder made";
  EXPECT_TRUE(!made || S_ISDIR(info.st_mode));
  EXPECT_EQ(made ? info.st_mode & 0777 : 0700u, 0700u);

  // The folder renamed away (when there is one) and a link put at its path.
  const std::string real = debug + ".moved";
  const size_t log_before = made && row.log ? ReadFile(debug + "/debug_tts.log").size() : 0;
  if (made) {
    ASSERT_EQ(rename(debug.c_str(), real.c_str()), 0);
  } else {
    ASSERT_EQ(mkdir(real.c_str(), 0700), 0);
  }
  ASSERT_EQ(symlink(outside.path().c_str(), debug.c_str()), 0);
  EXPECT_TRUE(session.Synthesis("say-1", "hello from the stand-in"));
  EXPECT_TRUE(session.Synthesis("say-2", "and once more"));
  session.Release();

  EXPECT_TRUE(TreeUnder(outside.path()).empty()) << TreeUnder(outside.path()).front();
  int dumps = 0;
  for (const std::string& path : TreeUnder(real)) dumps += EndsWith(path, ".pcm") ? 1 : 0;
  EXPECT_EQ(dumps, 2);
  if (row.log) {
    // Lines written after the swap reach the real folder's log too.
    EXPECT_GT(ReadFile(real + "/debug_tts.log").size(), log_before);
  }
}

INSTANTIATE_TEST_SUITE_P(Missing, MissingAtInit,
                         ::testing::Values(SynthesisRow{"Dump", false}, SynthesisRow{"Log", true}),
                         [](const ::testing::TestParamInfo<SynthesisRow>& info) { return info.param.name; });

// The debug folder is already a link to an outside folder when a side
// initialises (planted where others can write, or swapped in just before
// the hold): the side refuses the folder itself with one error line, writes
// none of its dumps and logs through the link, and works as always. The
// same when the synthesis side's debug folder cannot be made at its
// initialisation (its parent is missing) and the parent and a link in the
// folder's place come afterwards: the refusal is held, not tried again by
// the path. The same for a second synthesis initialisation, the folder in
// place at the first (released since) and swapped for the link before the
// second, whose parameter file names no debug folder any more: the folder
// the earlier file named is taken again at the initialisation, and refused.
// One process per row, as each opens the process's log file first.
struct LinkedRow {
  const char* name;
  bool dialog;  // the dialog side alone; else the synthesis side alone
  // The synthesis side's debug path lies in a folder missing at its
  // initialisation; that folder and the link are made before its syntheses.
  bool parent_missing = false;
  // The synthesis side initialised and released once with the folder in
  // place, which is then swapped for the link before the next one.
  bool second_init = false;
};

void PrintTo(const LinkedRow& row, std::ostream* out) { *out << row.name; }

class LinkedDebugFolder : public ::testing::TestWithParam<LinkedRow> {};

TEST_P(LinkedDebugFolder, IsRefusedAndNothingIsWrittenThroughIt) {
  NoUmask no_umask;
  const LinkedRow& row = GetParam();
  TempDir outside;
  WritingSession session;
  const std::string parent = session.Workspace() + "/missing";
  const std::string debug = row.parent_missing ? parent + "/debug" : session.DebugDir();
  if (!row.dialog) {
    TurnOnSynthesisLog(session, debug);
    if (::testing::Test::HasFatalFailure()) return;
  }
  if (row.second_init) {
    ASSERT_EQ(session.InitSynthesis(session.InitText()), 0);
    session.Release();
    ASSERT_EQ(rename(debug.c_str(), (debug + ".moved").c_str()), 0);
    const std::string cfg = session.Workspace() + "/tts/parameter.cfg";
    Json::Value root;
    ASSERT_TRUE(ParseJson(ReadFile(cfg), JsonParseMode::kStrict, &root));
    root.removeMember("debug_info");
    WriteFile(cfg, WriteJson(root));
  }
  if (!row.parent_missing) {
    ASSERT_EQ(symlink(outside.path().c_str(), debug.c_str()), 0);
  }
  LogCapture log;
  if (row.dialog) {
    ASSERT_EQ(session.InitDialog(session.InitText()), 0);
    EXPECT_TRUE(session.VoiceDialog(nullptr));
    EXPECT_TRUE(session.TextDialog("how are you", nullptr, nullptr));
  } else {
    ASSERT_EQ(session.InitSynthesis(session.InitText()), 0);
    if (row.parent_missing) {
      ASSERT_EQ(mkdir(parent.c_str(), 0700), 0);
      ASSERT_EQ(symlink(outside.path().c_str(), debug.c_str()), 0);
    }
    EXPECT_TRUE(session.Synthesis("say-1", "hello from the stand-in"));
    EXPECT_TRUE(session.Synthesis("say-2", "and once more"));
  }
  session.Release();

  EXPECT_TRUE(IsLink(debug));
  EXPECT_TRUE(TreeUnder(outside.path()).empty()) << TreeUnder(outside.path()).front();
  const std::string refusal =
      row.parent_missing ? "create debug dir failed" : "refused to write into " + debug + ": it is a symbolic link";
  EXPECT_TRUE(log.Contains(refusal, row.dialog ? "Xelt::Orv" : "Xelt::TtsParamsMgr"));
  EXPECT_EQ(log.Count(refusal), 1u);
}

INSTANTIATE_TEST_SUITE_P(Linked, LinkedDebugFolder,
                         ::testing::Values(LinkedRow{"Dialog", true}, LinkedRow{"Synthesis", false},
                                           LinkedRow{"SynthesisParentMissing", false, true},
                                           LinkedRow{"SynthesisSecondInit", false, false, true}),
                         [](const ::testing::TestParamInfo<LinkedRow>& info) { return info.param.name; });

}  // namespace
}  // namespace orv::test
