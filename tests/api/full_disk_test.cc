// Every debug file on, on a disk that takes no more (a file-size limit of one
// byte, so that every write of a file fails as on a full disk): each log and
// dump says once, naming itself, that it could not be written and why, and
// the voice dialog, the text dialog and the synthesis go on as without
// their files. The process story: the limit holds for the whole session.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "api/writing_session.h"
#include "support/descriptors.h"
#include "support/log_capture.h"

namespace orv::test {
namespace {

constexpr const char* kReason = "File too large";

bool IsFile(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// The log entries that tell, with the reason, that `path` could not be
// written (a WAV dump: that it could not be created or written).
size_t FailureLines(const LogCapture& log, const std::string& path) {
  size_t n = 0;
  for (const LogEntry& entry : log.Entries()) {
    const std::string& text = entry.text;
    const bool names_it = text.find("write " + path + " failed: ") != std::string::npos ||
                          text.find("wavout file " + path + " failed with msg: ") != std::string::npos;
    if (names_it && text.find(kReason) != std::string::npos) ++n;
  }
  return n;
}

TEST(FullDiskTest, EachDebugFileSaysOnceWhyItStoppedAndTheSessionGoesOn) {
  WritingSession session;
  LogCapture log;
  {
    FileSizeLimit full(1);
    ASSERT_EQ(session.InitDialog(session.InitText()), 0);
    ASSERT_EQ(session.InitSynthesis(session.InitText()), 0);
    EXPECT_TRUE(session.VoiceDialog(nullptr));
    EXPECT_TRUE(session.TextDialog("what time is it", nullptr, nullptr));
    EXPECT_TRUE(session.Synthesis("say-1", "hello from the stand-in"));
    EXPECT_TRUE(session.Synthesis("say-2", "and once more"));
    session.Release();
  }
  // The syntheses were completed by the service, not ended by a failure.
  EXPECT_EQ(log.Count("OnCompleted: "), 2u);

  std::vector<std::string> files;
  for (const std::string& path : TreeUnder(session.DebugDir())) {
    if (IsFile(path)) files.push_back(path);
  }
  // Each of them, but the keyword log (no keyword is spotted here), said so
  // exactly once.
  ASSERT_GE(files.size(), 10u);
  for (const std::string& path : files) {
    const bool written = path.find("/kws_orvsdk.log") == std::string::npos;
    EXPECT_EQ(FailureLines(log, path), written ? 1u : 0u) << path;
  }
}

}  // namespace
}  // namespace orv::test
