// The lines a shipped application writes (log levels 3 and 4) quote nothing
// the service wrote: through the C-level API against the stand-in, whose
// every event carries free values under no credential's name ("plantfree":
// words in its status text, a member of its own in the header, unnamed
// coordinates, a count and texts in the payload; the close reason; the
// upgrade answer's reason phrase) and a payload keyed by names the service
// chose ("plantnames": an e-mail address, a phone number, a JWT,
// "token=...", "Bearer ...", a contacts map keyed by a phone number and by
// contacts' names, and personal names of an ordinary word's shape), each
// warning and error line that reports the service is written, its free texts
// and every name the service chose as their lengths, its codes, the
// protocol's member names and its task id kept, no planted value is in any
// line, and no line holds four bytes in a row of a planted name. The application still gets the service's texts
// as they came.
#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "api/writing_session.h"
#include "support/log_capture.h"
#include "support/planted_names.h"
#include "support/standin.h"

namespace orv::test {
namespace {

// What the stand-in plants at `tag` (its "plantfree" option), and the reason
// phrase of the upgrade answer the raw port sends.
std::vector<std::string> PlantedAt(const std::string& tag) {
  std::vector<std::string> values;
  for (int i = 0; i <= 7; ++i) values.push_back("Fr" + tag + "y" + std::to_string(i) + "Zk");
  values.push_back("58.76543" + tag + "1");
  values.push_back("11.98765" + tag + "3");
  values.push_back("4242" + tag + "4242");
  return values;
}

// The names the stand-in keys a payload with at `tag` ("plantnames"), and
// the value under the contact's name.
std::vector<std::string> PlantedNamesAt(const std::string& tag) {
  return {"zq" + tag + "m.k@vw" + tag + "j.xq", "+33 6 7" + tag + " 94 58 82",
          "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ4In0.Zq" + tag + "JWvK", "token=Zq" + tag + "TKvK",
          "Bearer Zq" + tag + "BRvK", "+3361234580" + tag, "Zq" + tag + "NmvK"};
}

// The first four bytes in a row of one of `names` that `text` holds, or "";
// runs of small letters alone are not looked for (the SDK's own words, such
// as "cannot find token in params", hold them too), nor runs of digits alone
// shorter than eight (times, thread ids and ports hold them too).
std::string NameBytesIn(const std::string& text, const std::vector<std::string>& names) {
  constexpr size_t kRun = 4;
  constexpr size_t kDigitRun = 8;
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  for (const std::string& name : names) {
    for (size_t i = 0; i + kRun <= name.size(); ++i) {
      std::string run = name.substr(i, kRun);
      if (std::all_of(run.begin(), run.end(), [](char c) { return c >= 'a' && c <= 'z'; })) continue;
      if (std::all_of(run.begin(), run.end(), digit)) {
        size_t end = i;
        while (end < name.size() && end - i < kDigitRun && digit(name[end])) ++end;
        if (end - i < kDigitRun) continue;
        run = name.substr(i, kDigitRun);
      }
      if (text.find(run) != std::string::npos) return run + " of " + name;
    }
  }
  return "";
}

std::string Hex(const std::string& text) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0xF]);
  }
  return out;
}

enum class Run { kVoice, kRecognition, kText, kSynthesis };

// One line that reports the service: where it is written and what it shows.
struct Line {
  const char* name;
  int priority;  // 5 warning, 6 error
  const char* tag;
  std::string start;               // how the line starts
  std::vector<std::string> parts;  // what it shows besides (lengths, codes, names)
};

struct Scenario {
  const char* name;
  std::string options;  // the stand-in's; "raw" for the raw port's 403 answer
  Run run;
  std::vector<Line> lines;
  std::vector<std::string> served;  // texts the application gets whole ("%s": the planted tag)
};

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

// The planted names as a line that ships shows them: by their lengths, the
// values under the credentials' names hidden, "name" kept; the personal
// names after them as far as the line's room goes.
const char* const kNamesPart =
    R"("<name, 14 bytes>":"<number, 1 chars>","<name, 17 bytes>":"<number, 1 chars>",)"
    R"("<name, 44 bytes>":"<number, 1 chars>","<name, 13 bytes>":"<hidden>","<name, 14 bytes>":"<hidden>",)"
    R"("<name, 8 bytes>":{"<name, 12 bytes>":{"name":"<7 bytes>"},"<name, 5 bytes>":"<number, 1 chars>",)"
    R"("<name, 10 bytes>":"<number, 1 chars>","<name, 3 bytes>":"<number, 1 chars>"},"<name, 12 bytes>":null)";

// The TaskFailed message's shape, as a line that ships shows it.
std::vector<std::string> TaskFailedParts(const char* name_space, const char* status) {
  return {R"({"header":{"message_id":")", R"("name":"TaskFailed")",
          std::string(R"("namespace":")") + name_space + "\"",
          std::string(R"("status":)") + status, R"("status_text":"<30 bytes>")", R"("<name, 5 bytes>":"<7 bytes>")",
          R"("payload":{"<name, 5 bytes>":"<16 bytes>","<name, 3 bytes>":"<array, 2 items>",)"
          R"("<name, 5 bytes>":"<number, 9 chars>","<name, 5 bytes>":"<14 bytes>","<name, 4 bytes>":"<7 bytes>",)"
          R"("<name, 4 bytes>":{"<name, 5 bytes>":"<array, 1 item>"},"<name, 7 bytes>":"<number, )", kNamesPart};
}

// The shape of the event with a name the converter does not know (as a
// failure text quotes it: cut before the planted names).
const std::vector<std::string> kUnknownParts = {
    R"("name":"<16 bytes>")", R"("status":20000000)", R"("status_text":"<47 bytes>")",
    R"("<name, 5 bytes>":"<7 bytes>")", R"("<name, 3 bytes>":"<array, 2 items>")",
    R"("<name, 5 bytes>":"<number, 9 chars>")"};

// The same, whole.
std::vector<std::string> UnknownPartsWhole() {
  std::vector<std::string> parts = kUnknownParts;
  parts.push_back(kNamesPart);
  return parts;
}

const std::string kBadStatus = " Got bad status host=127.0.0.1 line=HTTP/1.1 403 <17 bytes>";

std::vector<Scenario> Scenarios() {
  return {
      {"VoiceTaskFailed", "fail=40000001", Run::kVoice,
       {{"KivResponse", 6, "Xelt::KIV", "Kiv::kiv response {", TaskFailedParts("VirtualAssistant", "40000001")}},
       {"Failed. for Fr%sy0Zk at Fr%sy1Zk", "[58.76543%s1, 11.98765%s3]",
        R"("zq%sm.k@vw%sj.xq": 1, "+33 6 7%s 94 58 82": 2)",
        R"("contacts": {"+3361234580%s": {"name": "Zq%sNmvK"}, "Alice": 1, "john_smith": 2, "mom": 3})",
        R"("Oslo": null, "grandpa.joe": null, "Tokyo_Office": null)"}},
      {"TextTaskFailed", "fail=40000003", Run::kText,
       {{"KivResponse", 6, "Xelt::KIV", "Kiv::kiv response {", TaskFailedParts("DialogAssistant", "40000003")},
        {"DialogAssistantFailed", 5, "Xelt::KivDA", "dialog assistant occur operation failed {",
         TaskFailedParts("DialogAssistant", "40000003")}},
       {"Failed. for Fr%sy0Zk at Fr%sy1Zk"}},
      {"RecognitionTaskFailed", "fail=40000002", Run::kRecognition,
       {{"KivResponse", 6, "Xelt::KIV", "Kiv::kiv response {", TaskFailedParts("SpeechRecognizer", "40000002")},
        {"EngineOperationFailed", 6, "Xelt::AsrEngine", "operation failed with = {",
         [] {
           std::vector<std::string> parts = TaskFailedParts("SpeechRecognizer", "40000002");
           parts.push_back(" bytes)[40000002]");  // cut at the line's room, then the code
           return parts;
         }()}},
       {"Failed. for Fr%sy0Zk at Fr%sy1Zk"}},
      {"TextUnknownEvent", "unknown", Run::kText,
       {{"ConverterUnknownName", 6, "Xelt::SocketFrameResultConverter", "{", UnknownPartsWhole()},
        {"KivResponseQuote", 6, "Xelt::KIV", "Kiv::kiv response name of Json invalid resp={", kUnknownParts},
        {"DialogAssistantFailedQuote", 5, "Xelt::KivDA",
         "dialog assistant occur operation failed name of Json invalid resp={", kUnknownParts},
        {"EngineCannotParse", 6, "Xelt::AsrEngine", "cannot parse result=<", {" bytes, not JSON>"}}},
       {"Gateway:SUCCESS:Success. for Fr%sy0Zk at Fr%sy1Zk"}},
      {"TextClosed", "close=1011,bye", Run::kText,
       {{"EngineCannotParseCloseReason", 6, "Xelt::AsrEngine", "cannot parse result=<15 bytes, not JSON>", {}}},
       {"bye for Fr%sy6Zk"}},
      // A voice dialog's close reason reaches no line that ships.
      {"VoiceClosed", "close=1011,bye", Run::kVoice, {}, {"bye for Fr%sy6Zk"}},
      {"RecognitionClosed", "close=1011,bye", Run::kRecognition, {}, {"bye for Fr%sy6Zk"}},
      {"SynthesisTaskFailed", "fail=40000005", Run::kSynthesis,
       {{"KivResponse", 6, "Xelt::KIV", "Kiv::kiv response {", TaskFailedParts("SpeechSynthesizer", "40000005")}},
       {}},
      {"VoiceBadStatus", "raw", Run::kVoice,
       {{"UpgradeBadStatus", 5, "Xelt::WebSocketTcp",
         "ERROR: Got bad status connecting to 127.0.0.1: HTTP/1.1 403 <17 bytes>", {}},
        {"ConnectRetry", 6, "Xelt::KIV", kBadStatus + ", begining retry...", {}},
        {"ConnectFailed", 6, "Xelt::KIV", "err: " + kBadStatus, {}},
        {"KivResponseConnect", 6, "Xelt::KIV", "Kiv::kiv response " + kBadStatus, {}}},
       {}},
  };
}

class ShippedLevelTest : public ::testing::TestWithParam<std::tuple<Scenario, int>> {};

TEST_P(ShippedLevelTest, EachLineShowsTheServicesFreeTextsByTheirLengthAndNoPlantedValue) {
  const Scenario& scenario = std::get<0>(GetParam());
  const int level = std::get<1>(GetParam());
  const std::string tag = std::to_string(level);
  const std::vector<std::string> planted = PlantedAt(tag);
  const std::vector<std::string> names = PlantedNamesAt(tag);

  WritingSession session;
  const size_t texts_before = session.Texts().All().size();
  LogCapture log;
  Json::Value init;
  if (scenario.options == "raw") {
    // The upgrade answered 403 with a planted reason phrase (given as hex:
    // the URL's own lines show only that).
    init["url"] = "ws://127.0.0.1:" + std::to_string(StandinEnvironment::standin().rawPort()) + "/status/403/" +
                  Hex(planted[7] + " Forbidden");
  } else {
    init["url"] = CloudUrl("", scenario.options + "/plantfree=" + tag + "/plantnames=" + tag);
  }
  if (scenario.run == Run::kSynthesis) {
    ASSERT_EQ(session.InitSynthesis(session.InitText(init), level), 0);
  } else {
    ASSERT_EQ(session.InitDialog(session.InitText(init), level), 0);
  }
  switch (scenario.run) {
    case Run::kVoice:
      EXPECT_TRUE(session.VoiceDialog(nullptr));
      break;
    case Run::kRecognition:
      EXPECT_TRUE(session.VoiceDialog(R"({"service_type":0})"));
      break;
    case Run::kText:
      EXPECT_TRUE(session.TextDialog("how are you", nullptr, nullptr));
      break;
    case Run::kSynthesis:
      // A task id of the SDK's own form, which the line keeps.
      EXPECT_TRUE(session.Synthesis("5a1b2c3d4e5f60718293a4b5c6d7e8f" + tag, "hello from the stand-in"));
      break;
  }
  session.Release();

  // A line longer than a log entry's room comes in pieces of 1000 bytes: they
  // are joined again.
  std::vector<LogEntry> entries;
  bool piece_before = false;
  for (const LogEntry& entry : log.Entries()) {
    if (piece_before && entries.back().priority == entry.priority && entries.back().tag == entry.tag) {
      entries.back().text += entry.text;
    } else {
      entries.push_back(entry);
    }
    piece_before = entry.text.size() == 1000;
  }
  for (const LogEntry& entry : entries) {
    for (const std::string& value : planted) {
      EXPECT_EQ((entry.tag + " " + entry.text).find(value), std::string::npos)
          << value << " in " << entry.tag << ": " << entry.text;
    }
    EXPECT_EQ(NameBytesIn(entry.text, names), "") << entry.tag << ": " << entry.text;
    EXPECT_EQ(PersonalNameBytesIn(entry.tag + " " + entry.text), "") << entry.tag << ": " << entry.text;
  }
  const std::regex task_id(R"("task_id":"[0-9a-f]{32}")");
  for (const Line& line : scenario.lines) {
    SCOPED_TRACE(line.name);
    const LogEntry* found = nullptr;
    for (const LogEntry& entry : entries) {
      if (entry.priority == line.priority && entry.tag == line.tag && entry.text.rfind(line.start, 0) == 0) {
        found = &entry;
        break;
      }
    }
    // A warning line is not written at level 4.
    if (line.priority < level + 2) {
      EXPECT_EQ(found, nullptr) << found->text;
      continue;
    }
    ASSERT_NE(found, nullptr) << line.start;
    for (const std::string& part : line.parts) {
      EXPECT_NE(found->text.find(part), std::string::npos) << part << " in " << found->text;
    }
    // The message's task id is kept (an id of the SDK's own form).
    if (line.start.back() == '{') {
      EXPECT_TRUE(std::regex_search(found->text, task_id)) << found->text;
    }
  }

  // What the application got: the service's texts, whole.
  const std::vector<std::string> texts = session.Texts().All();
  for (std::string served : scenario.served) {
    for (size_t at = served.find("%s"); at != std::string::npos; at = served.find("%s", at)) served.replace(at, 2, tag);
    bool got = false;
    for (size_t i = texts_before; i < texts.size(); ++i) got = got || texts[i].find(served) != std::string::npos;
    EXPECT_TRUE(got) << served;
  }
}

std::string RowName(const ::testing::TestParamInfo<std::tuple<Scenario, int>>& info) {
  return std::string(std::get<0>(info.param).name) + "_L" + std::to_string(std::get<1>(info.param));
}

INSTANTIATE_TEST_SUITE_P(Lines, ShippedLevelTest,
                         ::testing::Combine(::testing::ValuesIn(Scenarios()), ::testing::Values(3, 4)), RowName);

}  // namespace
}  // namespace orv::test
