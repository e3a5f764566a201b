// Log level 5 ("none") is silent: both sides initialised at level 5 through
// the C-level API, with every debug file on, run a voice dialog (the local
// engine's bridge included), a text dialog and a synthesis, and release;
// not one line reaches the log, the SDK's log file or the local engine's.
// The level is known from the initialisation's first step on: nothing is
// written before it in this process (README, "Initialising").
#include <gtest/gtest.h>

#include <string>

#include "api/writing_session.h"
#include "core/log.h"
#include "support/log_capture.h"

namespace orv::test {
namespace {

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

TEST(SilentLevelTest, LevelFiveWritesNoLineFromInitialisationToRelease) {
  WritingSession session;
  LogCapture log;
  ASSERT_EQ(session.InitDialog(session.InitText(), kLogLevelNone), 0);
  ASSERT_EQ(session.InitSynthesis(session.InitText(), kLogLevelNone), 0);
  EXPECT_TRUE(session.VoiceDialog(nullptr));
  EXPECT_TRUE(session.TextDialog("how are you", nullptr, nullptr));
  EXPECT_TRUE(session.Synthesis("say-1", "hello from the stand-in"));
  session.Release();

  for (const LogEntry& entry : log.Entries()) ADD_FAILURE() << entry.tag << ": " << entry.text;
  // The SDK's log file, the local engine's and the cloud client's, when they
  // were made at all (the speech engine's result records, "*_orvsdk.log",
  // are debug files of their own, not log lines).
  int logs = 0;
  for (const std::string& path : TreeUnder(session.DebugDir())) {
    if (!EndsWith(path, ".log") || EndsWith(path, "_orvsdk.log")) continue;
    ++logs;
    EXPECT_EQ(ReadFile(path), "") << path;
  }
  EXPECT_GE(logs, 2) << "the debug switches made no log file";
}

}  // namespace
}  // namespace orv::test
