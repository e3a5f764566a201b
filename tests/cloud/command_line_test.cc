// The sessions' command lines are written from the value each command was
// written from (IKivRequestParam::CommandValue), not by parsing the text
// again, and show exactly what a line made from the text shows: every
// service's every command, with credentials in its header, payload, custom
// parameters and context. The value is kept only while such a line can be
// written, and answered only for the text of the last command built.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cloud/kiv_session.h"
#include "cloud/request_params.h"
#include "core/log.h"
#include "core/secrets.h"
#include "support/log_capture.h"

namespace {

using orv::test::LogCapture;

class LevelScope {
 public:
  explicit LevelScope(int level) : before_(GetLogLevel()) { SetLogLevel(level); }
  ~LevelScope() { SetLogLevel(before_); }

 private:
  const int before_;
};

std::unique_ptr<IKivRequestParam> Filled(int mode) {
  auto params = CreateKivRequestParam(mode);
  params->setParam("appkey", "ak-Qv1");
  params->setParam("token", "tok-Qv2");  // a custom parameter under a credential's name
  params->setParam("note", "Authorization: Bearer Qv3 and 0.5");
  params->setParam("customization_id", "cust-1");
  params->setContext(R"({"app":{"name":"demo"},"custom":{"password":"Qv4","json":"{\"pin\":\"Qv5\"}"},)"
                     R"("device":{"imei":"Qv6"},"n":0.3,"list":[1,2.5,"x"]})");
  return params;
}

using Builder = std::string (IKivRequestParam::*)();

const Builder kBuilders[] = {&IKivRequestParam::getStartCommand,       &IKivRequestParam::getControlCommand,
                             &IKivRequestParam::getStopCommand,        &IKivRequestParam::getStartUpdateCommand,
                             &IKivRequestParam::getStopUpdateCommand, &IKivRequestParam::getExecuteDialogCommand};

TEST(CommandLine, IsWrittenFromTheCommandsValueAndShowsWhatTheTextShows) {
  LevelScope scope(kLogLevelVerbose);
  for (int mode = 0; mode <= 8; ++mode) {
    SCOPED_TRACE("mode " + std::to_string(mode));
    auto params = Filled(mode);
    for (Builder build : kBuilders) {
      const std::string command = ((*params).*build)();
      const Json::Value* value = params->CommandValue(command);
      if (command.size() <= 3) {
        // "{}": built from no value.
        EXPECT_EQ(value, nullptr) << command;
        continue;
      }
      ASSERT_NE(value, nullptr) << command;
      const std::string shown = orv::LoggableJson(command);
      EXPECT_EQ(orv::LoggableWrittenJson(*value, command), shown);
      for (const char* planted : {"ak-Qv1", "tok-Qv2", "Qv3", "Qv4", "Qv5", "Qv6"}) {
        EXPECT_EQ(shown.find(planted), std::string::npos) << planted << " in " << shown;
      }
      // The session's line, at debug and at info.
      for (int level : {kLogLevelDebug, kLogLevelInfo}) {
        LogCapture capture;
        LogKivCommand(level, "KivSessionBase", "Header: ", command, params.get());
        const std::vector<orv::test::LogEntry> entries = capture.Entries();
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].priority, level + 2);
        EXPECT_EQ(entries[0].text, "Header: " + shown);
      }
    }
  }
}

TEST(CommandLine, TheValueIsTheLastCommandsOnlyAndKeptOnlyWhileItsLineCanBeWritten) {
  KivRequestParam params;
  params.setParam("appkey", "ak");
  std::string start;
  {
    LevelScope scope(kLogLevelInfo);
    start = params.getStartCommand();
    EXPECT_NE(params.CommandValue(start), nullptr);
    // Another text of the same length, or the text of an earlier command.
    std::string other = start;
    other[other.find("StartRecognition")] = 's';
    EXPECT_EQ(params.CommandValue(other), nullptr);
    const std::string stop = params.getStopCommand();
    EXPECT_NE(params.CommandValue(stop), nullptr);
    EXPECT_EQ(params.CommandValue(start), nullptr);
    // Without a value, the line is made from the text, as before.
    LogCapture capture;
    LogKivCommand(kLogLevelInfo, "KivSessionBase", "", start, &params);
    LogKivCommand(kLogLevelInfo, "KivSessionBase", "", start, nullptr);
    const std::vector<orv::test::LogEntry> entries = capture.Entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].text, orv::LoggableJson(start));
    EXPECT_EQ(entries[1].text, orv::LoggableJson(start));
  }
  {
    // No line can be written: nothing is kept.
    LevelScope scope(kLogLevelWarning);
    const std::string again = params.getStartCommand();
    EXPECT_EQ(params.CommandValue(again), nullptr);
    LogCapture capture;
    LogKivCommand(kLogLevelInfo, "KivSessionBase", "", again, &params);
    EXPECT_TRUE(capture.Entries().empty());
  }
}

TEST(CommandLine, ALongCommandIsShownByItsFirstBytesAsFromItsText) {
  LevelScope scope(kLogLevelVerbose);
  KivRequestParam params;
  params.setParam("hot_words", std::string(40000, 'h').c_str());
  const std::string command = params.getStartCommand();
  ASSERT_GT(command.size(), 16u * 1024);
  const Json::Value* value = params.CommandValue(command);
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(orv::LoggableWrittenJson(*value, command), orv::LoggableJson(command));
}

}  // namespace
