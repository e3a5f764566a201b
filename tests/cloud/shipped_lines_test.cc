// The lines that ship (log levels 3 and 4) of the cloud wrapper the C-level
// API does not reach (the dialog service, which the keyword path drives):
// against the stand-in, whose TaskFailed carries free values under no
// credential's name ("plantfree") and a payload keyed by names of its own
// ("plantnames": an e-mail address, a phone number, a JWT, "token=...",
// "Bearer ...", a contacts map and personal names of an ordinary word's
// shape), the failure line shows the message by its shape (codes, the
// protocol's names and the task id kept, every value and every other name by
// its kind and size), no planted value or name is in any line, and the
// listener gets the text as it came. The C-level API's rows are in
// tests/api/shipped_level_test.cc.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "cloud/kiv_uds.h"
#include "core/context.h"
#include "core/log.h"
#include "support/log_capture.h"
#include "support/planted_names.h"
#include "wrapper_listeners.h"
#include "wrapper_support.h"

namespace {

using orv::test::LogCapture;
using orv::test::Recorder;

const auto* const g_env = orv::test::RegisterWrapperStandin();

class LevelScope {
 public:
  explicit LevelScope(int level) : before_(GetLogLevel()) { SetLogLevel(level); }
  ~LevelScope() { SetLogLevel(before_); }

 private:
  const int before_;
};

class UdsShippedLineTest : public ::testing::TestWithParam<int> {};

TEST_P(UdsShippedLineTest, TheFailureLineShowsTheMessageByItsShape) {
  const int level = GetParam();
  const std::string tag = std::to_string(level);
  LogCapture capture;
  Recorder rec;
  {
    LevelScope scope(level);
    KivUds uds;
    uds.SetWaits(orv::test::ShortWaits());
    uds.Init(orv::test::UdsListener(&rec),
             orv::test::MakeConfig(orv::test::WsUrl(orv::test::UniquePath("fail=40000001/plantfree=" + tag + "/plantnames=" + tag)),
                                   {{"sr_format", "pcm"}}));
    orv::Context context;
    uds.Start("", {}, "hello orv", "model-7", false, "data", "dialog-1", "", "", "", false, &context, false, 0, 0);
    ASSERT_TRUE(rec.WaitFor("failed:"));
    uds.Release();
  }
  // The listener gets the service's text whole.
  EXPECT_NE(rec.Find("failed:").find("Failed. for Fr" + tag + "y0Zk at Fr" + tag + "y1Zk"), std::string::npos)
      << rec.Find("failed:");

  const std::vector<orv::test::LogEntry> entries = capture.Entries();
  const orv::test::LogEntry* line = nullptr;
  for (const auto& entry : entries) {
    for (const std::string& value : {"Fr" + tag + "y", "58.76543" + tag + "1", "11.98765" + tag + "3",
                                     "4242" + tag + "4242", "Zq" + tag, "zq" + tag, std::string("+33 6"),
                                     std::string("+3361234580")}) {
      EXPECT_EQ(entry.text.find(value), std::string::npos) << entry.tag << ": " << entry.text;
    }
    EXPECT_EQ(orv::test::PersonalNameBytesIn(entry.text), "") << entry.tag << ": " << entry.text;
    if (entry.priority == 6 && entry.tag == "Xelt::KivUds" &&
        entry.text.rfind("UdsOnOperationFailed err msg 40000001 result {", 0) == 0) {
      line = &entry;
    }
  }
  ASSERT_NE(line, nullptr);
  for (const char* part : {R"("name":"TaskFailed")", R"("namespace":"DialogAssistant")", R"("status":40000001)",
                           R"("status_text":"<30 bytes>")", R"("<name, 5 bytes>":"<7 bytes>")",
                           R"("<name, 3 bytes>":"<array, 2 items>")",
                           R"("<name, 5 bytes>":"<number, 9 chars>")", R"("<name, 4 bytes>":"<7 bytes>")",
                           R"("<name, 14 bytes>":"<number, 1 chars>","<name, 17 bytes>":"<number, 1 chars>",)"
                           R"("<name, 44 bytes>":"<number, 1 chars>","<name, 13 bytes>":"<hidden>",)"
                           R"("<name, 14 bytes>":"<hidden>","<name, 8 bytes>":)"
                           R"({"<name, 12 bytes>":{"name":"<7 bytes>"},"<name, 5 bytes>":"<number, 1 chars>")"}) {
    EXPECT_NE(line->text.find(part), std::string::npos) << part << " in " << line->text;
  }
  EXPECT_TRUE(std::regex_search(line->text, std::regex(R"("task_id":"[0-9a-f]{32}")"))) << line->text;
}

INSTANTIATE_TEST_SUITE_P(Levels, UdsShippedLineTest, ::testing::Values(3, 4),
                         [](const ::testing::TestParamInfo<int>& info) { return "L" + std::to_string(info.param); });

}  // namespace
