/*
 * Checks how a Context turns its fields, extra parameters and custom object into one line of JSON,
 * and how UpdateContext merges a JSON text back in. Three sources feed the "custom" section: the
 * object kept from updates and earlier ToJson calls, the fields, and the SetParam values, which
 * join the output only. Because ToJson changes the kept object, the expected text can depend on
 * how often it has run. Results are compared as whole texts with the clock value masked, and as
 * log lines seen by a LogCapture created before the calls it observes.
 */
#include "core/context.h"

#include <gtest/gtest.h>
#include <sys/time.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <regex>
#include <string>
#include <thread>

#include "core/json_writer.h"
#include "core/log.h"
#include "core/secrets.h"
#include "core/text_utils.h"
#include "support/log_capture.h"

namespace {

using orv::Context;
using orv::test::LogCapture;

int64_t NowNs() {
  struct timeval now;
  gettimeofday(&now, nullptr);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + static_cast<int64_t>(now.tv_usec) * 1000;
}

// The text with its "time" value replaced by T, checking that it was a
// wall-clock time in nanoseconds between `before` and `after`.
std::string MaskTime(const std::string& text, int64_t before, int64_t after) {
  std::smatch match;
  const std::regex time("\"time\":\"([0-9]+)\"");
  EXPECT_TRUE(std::regex_search(text, match, time)) << text;
  // EXPECT_TRUE records a failure and carries on, so a text without a time has to leave here;
  // std::stoll would throw on the empty match below.
  if (match.empty()) return text;
  const int64_t ns = std::stoll(match[1].str());
  // Rounded down to a whole microsecond: 1234567 ns becomes 1234000, so a time cut to microseconds
  // still passes. Values from NowNs are already multiples of 1000.
  EXPECT_GE(ns, before / 1000 * 1000);
  EXPECT_LE(ns, after);
  return std::regex_replace(text, time, "\"time\":\"T\"");
}

// Pins which parts are left out when no field has been set: device, geography and network vanish
// as whole sections, while the system section keeps its empty strings and tts_interrupted falls
// back to "not_interrupt".
TEST(ContextTest, FreshContextText) {
  LogCapture capture;
  Context context;
  const int64_t before = NowNs();
  const std::string text = context.ToJson();
  const int64_t after = NowNs();
  EXPECT_EQ(MaskTime(text, before, after),
            "{\"app\":{\"code\":\"01B\"},\"custom\":{\"tts_interrupted\":\"not_interrupt\"},"
            "\"sdk\":{\"language\":\"cpp\",\"name\":\"quorv\",\"version\":\"" +
                TextUtils::GetVersion() +
                "\"},\"system\":{\"locale\":\"\",\"name\":\"Unix like Unknown\",\"time\":\"T\",\"timezone\":\"\","
                "\"version\":\"\"}}\n");
  // The logged object has an empty dialect that the returned text lacks. ToJson adds the dialect
  // to the kept object only after copying it for the output, and this line shows the kept one.
  EXPECT_TRUE(capture.Contains("generate custom {\"dialect\":\"\",\"tts_interrupted\":\"not_interrupt\"}",
                               "Xelt::Context"));
}

TEST(ContextTest, FilledContextText) {
  LogCapture capture;
  Context context;
  context.app_name = "app";
  context.app_version = "1.2";
  context.app_developer = "never written";
  context.system_version = "14";
  context.system_timezone = "UTC+8";
  context.device_uuid = "dev-1";
  context.device_brand = "brand";
  context.network_type = "wifi";
  context.bluetooth_state = "connected";
  context.network_ip = "10.0.0.2";
  context.longitude = "116.3";
  context.address_l1 = "\xe5\x8c\x97\xe4\xba\xac";  // written as UTF-8, not escaped
  context.city_code = "010";
  context.dialect = "cantonese";
  context.wakeup_word = "hi";
  context.kws_model_ver = "7";
  context.tts_interrupted = "wakeup";
  context.SetParam("mode", "far");
  // Uses the same key as the wakeup_word field, whose value is "hi". The parameter is laid over
  // the field, so the expected text holds the longer value.
  context.SetParam("wakeup_word", "extra wins in the output");
  const int64_t before = NowNs();
  const std::string text = context.ToJson();
  const int64_t after = NowNs();
  // No dialect appears here although the field is "cantonese". The state "connected" has become
  // the number 1, and app_developer is missing from the app section.
  EXPECT_EQ(MaskTime(text, before, after),
            "{\"app\":{\"code\":\"01B\",\"name\":\"app\",\"version\":\"1.2\"},"
            "\"custom\":{\"kws_model_ver\":\"7\",\"mode\":\"far\",\"tts_interrupted\":\"wakeup\","
            "\"wakeup_word\":\"extra wins in the output\"},"
            "\"device\":{\"brand\":\"brand\",\"uuid\":\"dev-1\"},"
            "\"geography\":{\"address_l1\":\"\xe5\x8c\x97\xe4\xba\xac\",\"city_code\":\"010\",\"longitude\":\"116.3\"},"
            "\"network\":{\"bluetooth\":1,\"ip\":\"10.0.0.2\",\"type\":\"wifi\"},"
            "\"sdk\":{\"language\":\"cpp\",\"name\":\"quorv\",\"version\":\"" +
                TextUtils::GetVersion() +
                "\"},\"system\":{\"locale\":\"\",\"name\":\"Unix like Unknown\",\"time\":\"T\","
                "\"timezone\":\"UTC+8\",\"version\":\"14\"}}\n");
  EXPECT_TRUE(capture.Contains("kws_model_ver 7"));
  EXPECT_TRUE(capture.Contains("bluetooth connected"));

  // The dialect joins the custom value after the copy: the next text has it,
  // and the members of earlier calls stay even when their fields are cleared.
  context.wakeup_word.clear();
  // With the parameter gone, the value below it shows through: the first ToJson stored "hi" in the
  // kept object, so it appears even though the field is now empty. "mode" disappears, since it was
  // only ever a parameter.
  context.RemoveParam("mode");
  context.RemoveParam("wakeup_word");
  Json::Value next;
  ASSERT_TRUE(orv::ParseJson(context.ToJson(), orv::JsonParseMode::kStrict, &next));
  EXPECT_EQ(orv::WriteJsonLine(next["custom"]),
            R"({"dialect":"cantonese","kws_model_ver":"7","tts_interrupted":"wakeup","wakeup_word":"hi"})");
}

// The match is exact and case-sensitive: "connected" gives 1, "unconnected" gives 0, and the other
// two texts, "Connected" included, give -1. An empty state writes no member.
TEST(ContextTest, BluetoothStateAsNumber) {
  const std::pair<const char*, const char*> cases[] = {
      {"connected", "1"}, {"unconnected", "0"}, {"Connected", "-1"}, {"x", "-1"}, {"", "absent"}};
  for (const auto& [state, written] : cases) {
    LogCapture capture;
    Context context;
    context.bluetooth_state = state;
    Json::Value root;
    ASSERT_TRUE(orv::ParseJson(context.ToJson(), orv::JsonParseMode::kStrict, &root));
    const Json::Value* bluetooth = orv::JsonMember(root["network"], "bluetooth");
    EXPECT_EQ(bluetooth ? orv::WriteJsonLine(*bluetooth) : "absent", written) << state;
  }
}

// Each row runs one update on a context that already holds values. A bad section or value is
// skipped with a log line while the call still returns true; false is for texts refused as a
// whole, which leave the old values in place.
TEST(ContextTest, UpdateMergesTextMembersAndReplacesCustom) {
  struct Case {
    const char* name;
    const char* text;
    bool result;
    const char* log;
    const char* app_version;  // after the update (before: "old")
    const char* device_model;  // before: "m0"
    const char* custom;        // the next ToJson's custom (before: {"kept":"1"} from an earlier update)
  };
  const std::string too_long = R"({"app":{"version":")" + std::string(1 << 20, 'v') + R"("}})";
  // Exactly the longest text a context may hold (1 048 576 bytes), and one
  // byte more.
  const std::string frame = R"({"app":{"version":""}})";
  // The frame takes 22 bytes, so 1048576 - 22 = 1048554 letters bring the text to exactly the
  // limit. In the same way too_long comes to 1048576 + 22 = 1048598 bytes.
  const std::string longest_version((1u << 20) - frame.size(), 'w');
  const std::string longest = R"({"app":{"version":")" + longest_version + R"("}})";
  const std::string one_over = R"({"app":{"version":")" + longest_version + R"(x"}})";
  // A null custom means the earlier object must survive, together with the dialect that the
  // setup's ToJson put in it. The "custom replaced" row has no dialect because the update discards
  // the old object and the next ToJson adds the dialect too late for its own output. An array is
  // accepted as root and then has no "app" field.
  const Case cases[] = {
      {"texts taken", R"({"app":{"version":"2.0"},"device":{"model":"m1"},"system":{"name":"Linux"}})", true,
       "context [device][model] is m1", "2.0", "m1", R"({"dialect":"","kept":"1","tts_interrupted":"not_interrupt"})"},
      {"section not an object", R"({"device":"phone"})", true, "device field not a object in context", "old", "m0",
       nullptr},
      {"value not a text", R"({"app":{"version":3}})", true, "context [app][version] is not string", "old", "m0",
       nullptr},
      {"missing value", R"({"app":{}})", true, "context have no value for [app][version]", "old", "m0", nullptr},
      {"custom replaced", R"({"custom":{"a":"b"}})", true, "read custom context {\"a\":\"b\"}", "old", "m0",
       R"({"a":"b","tts_interrupted":"not_interrupt"})"},
      {"custom not an object", R"({"custom":[1]})", true, "custom field not a object in context", "old", "m0",
       nullptr},
      {"array root", "[1]", true, "context have no field for app", "old", "m0", nullptr},
      {"empty", "", false, "context is empty", "old", "m0", nullptr},
      {"not json", "{", false, "context cannot be parsed as json", "old", "m0", nullptr},
      {"comments refused", "// x\n{}", false, "context cannot be parsed as json", "old", "m0", nullptr},
      {"string root refused", "\"s\"", false, "context cannot be parsed as json", "old", "m0", nullptr},
      {"longer than a context may hold", too_long.c_str(), false,
       "context of 1048598 bytes is longer than the 1048576 a context may hold", "old", "m0", nullptr},
      {"exactly as long as a context may hold", longest.c_str(), true, "context [app][version] is www",
       longest_version.c_str(), "m0", nullptr},
      {"one byte longer than a context may hold", one_over.c_str(), false,
       "context of 1048577 bytes is longer than the 1048576 a context may hold", "old", "m0", nullptr},
  };
  for (const Case& c : cases) {
    Context context;
    {
      // Takes the log lines of the setup and ends with this block, so that they cannot satisfy the
      // checks on the second capture.
      LogCapture quiet;
      context.app_version = "old";
      context.device_model = "m0";
      ASSERT_TRUE(context.UpdateContext(R"({"custom":{"kept":"1"}})"));
      context.ToJson();  // custom now also holds tts_interrupted and dialect
    }
    LogCapture capture;
    EXPECT_EQ(context.UpdateContext(c.text), c.result) << c.name;
    // The text as LoggableJson shows it: a text that is not JSON is not shown.
    EXPECT_TRUE(capture.Contains(std::string("UpdateContext ") + orv::LoggableJson(c.text), "Xelt::Context")) << c.name;
    EXPECT_TRUE(capture.Contains(c.log)) << c.name << ": " << c.log;
    // EXPECT_EQ would print both operands when it fails, over a million bytes for the longest
    // version. Long values are compared as a bool, with only the size and the first 64 bytes
    // shown.
    if (std::strlen(c.app_version) > 64) {
      // Not printed whole on a failure.
      EXPECT_TRUE(context.app_version == c.app_version)
          << c.name << ": the app version is " << context.app_version.size() << " bytes: "
          << context.app_version.substr(0, 64);
    } else {
      EXPECT_EQ(context.app_version, c.app_version) << c.name;
    }
    EXPECT_EQ(context.device_model, c.device_model) << c.name;
    Json::Value root;
    ASSERT_TRUE(orv::ParseJson(context.ToJson(), orv::JsonParseMode::kStrict, &root));
    EXPECT_EQ(orv::WriteJsonLine(root["custom"]),
              c.custom ? c.custom : R"({"dialect":"","kept":"1","tts_interrupted":"not_interrupt"})")
        << c.name;
  }
}

// Credentials in the context text or among its custom members reach no log
// line: not the whole text at error level, not the custom members, not the
// lookups; a very long text is cut.
TEST(ContextTest, CredentialsInTheContextAreNeverLogged) {
  // The level is global to the process, so it is saved here and put back at the end. Verbose lets
  // the lowest-level lines through too, so the checks for absent secrets cover them.
  const int level = GetLogLevel();
  SetLogLevel(kLogLevelVerbose);
  LogCapture capture;
  Context context;
  ASSERT_TRUE(context.UpdateContext(
      R"({"app":{"name":"n","token":"SECRET-A"},"custom":{"access_token":"SECRET-B","AppKey":"SECRET-C",)"
      R"("nested":{"client_secret":"SECRET-D"},"ticket":"SECRET-E","mode":"far"}})"));
  context.SetParam("user_key", "SECRET-F");
  context.SetParam("mode", "near");
  std::string text = context.ToJson();
  for (const char* secret : {"SECRET-A", "SECRET-B", "SECRET-C", "SECRET-D", "SECRET-E", "SECRET-F"}) {
    // The request still carries the custom ones (the app has no token member).
    if (std::string(secret) != "SECRET-A") {
      // Masking is for the log alone: a masked value written back into the custom object would be
      // missing from the text and fail here.
      EXPECT_NE(text.find(secret), std::string::npos) << secret;
    }
    EXPECT_TRUE(capture.NeverMentions(secret)) << secret;
  }
  EXPECT_TRUE(capture.Contains("\"mode\":\"far\""));
  std::string value;
  EXPECT_TRUE(Context::GetContextValue("app", "token", R"({"app":{"token":"SECRET-G"}})", &value));
  EXPECT_TRUE(capture.NeverMentions("SECRET-G"));
  capture.Clear();
  EXPECT_TRUE(context.UpdateContext(R"({"app":{"name":")" + std::string(100000, 'x') + R"("}})"));
  for (const auto& entry : capture.Entries()) EXPECT_LT(entry.text.size(), 2 * kLogExcerptBytes);
  SetLogLevel(level);
}

// A repeated key takes the latest value. An empty key or an empty value is refused with a log line
// and leaves nothing in the output.
TEST(ContextTest, ExtraParametersAndLookups) {
  LogCapture capture;
  Context context;
  context.SetParam("k", "1");
  context.SetParam("k", "2");
  context.SetParam("", "v");
  context.SetParam("e", "");
  EXPECT_EQ(capture.Count("ether key or value is empty"), 2u);
  context.RemoveParam("");
  EXPECT_TRUE(capture.Contains("key is empty"));
  Json::Value root;
  ASSERT_TRUE(orv::ParseJson(context.ToJson(), orv::JsonParseMode::kStrict, &root));
  EXPECT_EQ(orv::WriteJsonLine(root["custom"]), R"({"k":"2","tts_interrupted":"not_interrupt"})");
  // Extra parameters join the output only, not the kept custom value.
  EXPECT_TRUE(capture.Contains(R"(generate custom {"dialect":"","tts_interrupted":"not_interrupt"})"));

  std::string value = "unchanged";
  EXPECT_TRUE(Context::GetContextValue("app", "name", R"({"app":{"name":"n"}})", &value));
  EXPECT_EQ(value, "n");
  EXPECT_FALSE(Context::GetContextValue("", "name", "{}", &value));
  EXPECT_TRUE(capture.Contains("key empty"));
  EXPECT_FALSE(Context::GetContextValue("app", "name", "{}", &value));
  EXPECT_TRUE(capture.Contains("context have no field for app"));
  // Still the result of the first lookup: the two failed ones returned false without touching the
  // output.
  EXPECT_EQ(value, "n");

  Json::Value custom;
  EXPECT_FALSE(Context::GetCustom("{}", &custom));
  EXPECT_TRUE(capture.Contains("context have no field for custom"));
  EXPECT_TRUE(Context::GetCustom(R"({"custom":{"x":1}})", &custom));
  EXPECT_EQ(orv::WriteJsonLine(custom), R"({"x":1})");
}

TEST(ContextTest, CopiesAreIndependentAndReadTheSourceUnderItsLock) {
  LogCapture capture;
  Context source;
  source.app_name = "a";
  source.SetParam("p", "1");
  ASSERT_TRUE(source.UpdateContext(R"({"custom":{"c":"d"}})"));
  Context copy(source);
  Context assigned;
  assigned = source;
  // Assigning through a reference avoids the compiler warning for a plain self-assignment. An
  // operator that locked both sides without noticing they are one object would lock the same mutex
  // twice.
  const Context& same = assigned;
  assigned = same;  // self-assignment keeps everything
  source.SetParam("p", "changed");
  source.app_name = "changed";
  for (Context* c : {&copy, &assigned}) {
    Json::Value root;
    ASSERT_TRUE(orv::ParseJson(c->ToJson(), orv::JsonParseMode::kStrict, &root));
    EXPECT_EQ(root["app"]["name"].asString(), "a");
    EXPECT_EQ(orv::WriteJsonLine(root["custom"]), R"({"c":"d","p":"1","tts_interrupted":"not_interrupt"})");
  }

  // One thread keeps changing the source's parameters while another copies
  // it; under a race detector this shows the copy takes the source's lock.
  std::atomic<bool> done{false};
  // Fifty keys are added, overwritten and removed over and over, so the set of parameters itself
  // changes while it is being copied.
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) {
      source.SetParam("k" + std::to_string(i % 50), std::to_string(i));
      if (i % 3 == 0) source.RemoveParam("k" + std::to_string((i + 7) % 50));
    }
    done = true;
  });
  int copies = 0;
  // Runs at least as long as the writer does, and makes ten copies even when the writer finishes
  // first.
  while (!done || copies < 10) {
    Context c(source);
    Context d;
    d = source;
    ++copies;
  }
  writer.join();
  EXPECT_GE(copies, 10);
}

}  // namespace
