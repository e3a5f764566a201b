// Synthesis parameters: set and get by key, the parameter file, the request
// context built from tickets and context texts.
#include "tts/tts_params.h"

#include <gtest/gtest.h>
#include <json/value.h>

#include <functional>
#include <string>

#include "core/err_mgr.h"
#include "core/json_writer.h"
#include "core/log.h"
#include "support/log_capture.h"
#include "support/test_paths.h"
#include "tts/context_mgr.h"
#include "tts/tts_codes.h"

namespace {

using CorvTts::kTtsErrBgmValue;
using CorvTts::kTtsErrCacheValue;
using CorvTts::kTtsErrInvalidParam;
using CorvTts::kTtsErrNullValue;

// Checks how TtsParamsMgr turns key/value text and a parameter file into TtsParams fields, and how
// ContextMgr merges JSON texts into a request context. The table tests run their rows through one
// manager, while the file tests get a fresh manager and temporary directory from their fixture.
// Context results come back as text and are parsed again, so members are compared and not
// formatting. A LogCapture has to exist before the call whose lines it should hold. The global
// context is shared between managers and carries over from test to test.
struct SetCase {
  const char* key;
  const char* value;
  int code;
  // Runs on the parameters after the call, for refused values too, where it shows what state the
  // refusal left behind.
  std::function<bool(const TtsParams&)> stored;
};

TEST(TtsParamsSet, KeysAndRangeRules) {
  // The rows form a sequence on one manager, so moving one can break a later one: cache=1 expects
  // directory /x from the cache=0:/x row. Code 0 does not mean the text was stored as given. Speed
  // and volume go to the nearest bound (3 becomes 2, -1 becomes 0), while a pitch of 600 ends at 0
  // although 500 itself is accepted. Nor does an error code mean that nothing changed: cache=1 is
  // refused, yet the cache is on afterwards.
  const SetCase cases[] = {
      {"speed_level", "3", 0, [](const TtsParams& p) { return p.speed_level == 2.0f; }},
      {"speed_level", "0.1", 0, [](const TtsParams& p) { return p.speed_level == 0.5f; }},
      {"speed_level", "abc", 0, [](const TtsParams& p) { return p.speed_level == 0.5f; }},
      {"speed_level", "1.25", 0, [](const TtsParams& p) { return p.speed_level == 1.25f; }},
      {"pitch_level", "600", 0, [](const TtsParams& p) { return p.pitch_level == 0.0f; }},
      {"pitch_level", "-500", 0, [](const TtsParams& p) { return p.pitch_level == -500.0f; }},
      {"pitch_level", "500", 0, [](const TtsParams& p) { return p.pitch_level == 500.0f; }},
      {"pitch_level", "nan", 0, [](const TtsParams& p) { return p.pitch_level == 0.0f; }},
      {"volume", "-1", 0, [](const TtsParams& p) { return p.volume == 0.0f; }},
      {"volume", "7", 0, [](const TtsParams& p) { return p.volume == 2.0f; }},
      {"sample_rate", "8000x", 0, [](const TtsParams& p) { return p.sample_rate == 8000; }},
      {"mode_type", "2", 0, [](const TtsParams& p) { return p.mode_type == 2; }},
      {"agc", "0", 0, [](const TtsParams& p) { return !p.agc; }},
      {"play_audio", "yes", 0, [](const TtsParams& p) { return !p.play_audio; }},
      {"enable_subtitle", "1", 0, [](const TtsParams& p) { return p.enable_subtitle; }},
      {"networkstatus", "Good", kTtsErrInvalidParam, [](const TtsParams& p) { return p.network_status == 2; }},
      {"networkstatus", "poor", 0, [](const TtsParams& p) { return p.network_status == 1; }},
      {"cache", "100:/sdcard/tts", 0,
       [](const TtsParams& p) {
         // The text splits at the colon into a size, 100, and a directory, from which the list
         // file's path is built. A size of 0 still stores the directory but leaves the cache off,
         // as the next row shows.
         return p.cache.on && p.cache.max_cache_size == 100 && p.cache.directory == "/sdcard/tts" &&
                p.cache.list_file == "/sdcard/tts/tts_cache_list.json";
       }},
      {"cache", "0:/x", 0, [](const TtsParams& p) { return !p.cache.on && p.cache.directory == "/x"; }},
      {"cache", "1", kTtsErrCacheValue, [](const TtsParams& p) { return p.cache.on && p.cache.directory == "/x"; }},
      {"cache", "off", 0, [](const TtsParams& p) { return !p.cache.on; }},
      {"bgm", "0.5:/sdcard/bg.pcm", 0,
       [](const TtsParams& p) { return p.bgm.on && p.bgm.volume == 0.5f && p.bgm.file == "/sdcard/bg.pcm"; }},
      {"bgm", "x", kTtsErrBgmValue, [](const TtsParams& p) { return p.bgm.on; }},
      {"bgm", "off", 0, [](const TtsParams& p) { return !p.bgm.on; }},
      {"extend_font_name", "nova:/res/a:b", 0,
       [](const TtsParams& p) {
         // The first colon ends the name, so later colons stay in the resource: nova:/res/a:b
         // gives nova and /res/a:b. Text without a colon is refused and keeps the earlier name.
         return p.extend_font_pending && p.extend_font_name == "nova" && p.extend_font_resource == "/res/a:b";
       }},
      {"extend_font_name", "plain", kTtsErrNullValue, [](const TtsParams& p) { return p.extend_font_name == "nova"; }},
      {"host", "10.0.0.1", 0, [](const TtsParams& p) { return p.host == "10.0.0.1"; }},
      {"direct_host", "true", 0, [](const TtsParams& p) { return p.direct_host && p.host == "10.0.0.1"; }},
      {"direct_host", "TRUE", 0, [](const TtsParams& p) { return !p.direct_host && p.host.empty(); }},
      {"recv_timeout", "3000", 0, [](const TtsParams& p) { return p.recv_timeout == 3000; }},
      {"highpass", "300", 0, [](const TtsParams& p) { return p.highpass == "300"; }},
      {"highpass", "-2 1.2k 0.7q", 0, [](const TtsParams& p) { return p.highpass == "-2 1.2k 0.7q"; }},
      {"highpass", "", 0, [](const TtsParams& p) { return p.highpass.empty(); }},
      {"highpass", "250", 0, [](const TtsParams& p) { return p.highpass == "250"; }},
      // Values that are not the filter's own keep the previous one.
      {"highpass", "250 reverb 50 reverb 50", kTtsErrInvalidParam, [](const TtsParams& p) { return p.highpass == "250"; }},
      {"highpass", "250 tempo 0.1", kTtsErrInvalidParam, [](const TtsParams& p) { return p.highpass == "250"; }},
      {"highpass", "9000", kTtsErrInvalidParam, [](const TtsParams& p) { return p.highpass == "250"; }},
      {"highpass", "nan", kTtsErrInvalidParam, [](const TtsParams& p) { return p.highpass == "250"; }},
      {"highpass", "0x100", kTtsErrInvalidParam, [](const TtsParams& p) { return p.highpass == "250"; }},
      {"highpass", "-300", kTtsErrInvalidParam, [](const TtsParams& p) { return p.highpass == "250"; }},
      {"highpass", "300 2q 4", kTtsErrInvalidParam, [](const TtsParams& p) { return p.highpass == "250"; }},
      {"no_such_key", "1", kTtsErrInvalidParam, [](const TtsParams&) { return true; }},
      {nullptr, "1", kTtsErrInvalidParam, [](const TtsParams&) { return true; }},
      {"volume", nullptr, kTtsErrNullValue, [](const TtsParams& p) { return p.volume == 2.0f; }},
  };
  TtsParamsMgr mgr;
  for (const SetCase& c : cases) {
    // A new capture for each row, so that a line logged for an earlier row cannot satisfy this
    // one's checks.
    orv::test::LogCapture log;
    std::string label = std::string(c.key ? c.key : "(null)") + "=" + (c.value ? c.value : "(null)");
    EXPECT_EQ(mgr.SetParam(c.key, c.value), c.code) << label;
    EXPECT_TRUE(c.stored(mgr.params())) << label;
    // The closing log line is expected for refused values and unknown keys as well; rows with a
    // null key or value make no claim about it.
    if (c.key != nullptr && c.value != nullptr) {
      EXPECT_TRUE(log.Contains("set done")) << label;
    }
    if (c.key != nullptr && std::string(c.key) == "highpass" && c.code != 0) {
      EXPECT_TRUE(log.Contains("refused highpass=")) << label;
    }
  }
}

TEST(TtsParamsGet, AnswersAsText) {
  TtsParamsMgr mgr;
  // What a new manager answers: numbers without trailing zeros, switches as 1, and an empty string
  // for an unknown key, the same answer as for a host that is not set.
  const std::pair<const char*, const char*> defaults[] = {
      {"volume", "1"},  {"mode_type", "1"},    {"agc", "1"},         {"speed_level", "1"}, {"pitch_level", "0"},
      {"is_nus", "1"},  {"play_audio", "1"},   {"font_name", "sorwin"}, {"encode_type", "pcm"},
      {"sample_rate", "16000"}, {"wait_time", "2000"}, {"unknown", ""}, {"host", ""},
  };
  for (const auto& d : defaults) EXPECT_STREQ(mgr.GetParam(d.first), d.second) << d.first;
  mgr.SetParam("speed_level", "0.5");
  EXPECT_STREQ(mgr.GetParam("speed_level"), "0.5");
  EXPECT_EQ(mgr.GetParam(nullptr), nullptr);
  // The last error is kept in ErrMgr and not in the manager, so one left by an earlier test is
  // cleared before the refusal that is read back.
  ErrMgr::Reset();
  mgr.SetParam("networkstatus", "Good");
  EXPECT_STREQ(mgr.GetParam("error_code"), "140100");
  EXPECT_NE(std::string(mgr.GetParam("error_msg")).find("(140100)check net work value:Good"), std::string::npos);
}

TEST(TtsParamsSecrets, CredentialsNeverReachTheLog) {
  orv::test::LogCapture log;
  // Verbose output is switched on so that the most detailed lines are searched for secrets too.
  SetLogLevel(kLogLevelVerbose);
  TtsParamsMgr mgr;
  EXPECT_EQ(mgr.SetParam("token", "tok-SECRET-1"), 0);
  EXPECT_EQ(mgr.SetParam("ticket", "{\"secret\":\"tic-SECRET-2\"}"), 0);
  // The stored values have to stay whole: hiding them in the log must not change what callers get
  // back.
  EXPECT_STREQ(mgr.GetParam("token"), "tok-SECRET-1");
  EXPECT_STREQ(mgr.GetParam("ticket"), "{\"secret\":\"tic-SECRET-2\"}");
  EXPECT_EQ(mgr.SetParam("appkey", "ak-SECRET-3"), 0);
  EXPECT_STREQ(mgr.GetParam("appkey"), "ak-SECRET-3");
  EXPECT_EQ(mgr.SetParam("context", R"({"custom":{"access_token":"ctx-SECRET-4"}})"), 0);
  ContextMgr::TicketToContext(ContextMgr::GlobalContext(), mgr.params().ticket);
  // Proves that the capture did receive lines, without which the next check would pass on an empty
  // log.
  EXPECT_TRUE(log.Contains("set param:key=token"));
  EXPECT_TRUE(log.NeverMentions("SECRET"));
}

class TtsParamsFile : public testing::Test {
 protected:
  // Writes the content over any earlier parameter.cfg and loads it, so a test can call it
  // repeatedly on the same manager.
  bool Read(const std::string& content) {
    orv::test::WriteFile(dir_.File("parameter.cfg"), content);
    // Takes the directory; the file name is added by the reader itself.
    return mgr_.ReadParaFromCfg(dir_.path().c_str());
  }
  orv::test::TempDir dir_;
  TtsParamsMgr mgr_;
};

TEST_F(TtsParamsFile, OversizedFileIsRefusedAndTheDefaultsStay) {
  orv::test::LogCapture log;
  // Valid JSON of 25 + 2097152 + 2 = 2097179 bytes. A reader that used the file in spite of its
  // size would show up as mode 7.
  const std::string content = R"({"mode_type": 7, "pad": ")" + std::string(2 << 20, 'x') + "\"}";
  EXPECT_FALSE(Read(content));
  EXPECT_TRUE(log.Contains(dir_.File("parameter.cfg") + " holds " + std::to_string(content.size()) + " bytes"));
  EXPECT_EQ(mgr_.params().mode_type, 1);
}

TEST_F(TtsParamsFile, OnlyModeTypeChangesOnlyTheMode) {
  orv::test::LogCapture log;
  ASSERT_TRUE(Read("{\"mode_type\": 2}"));
  TtsParams defaults;
  const TtsParams& p = mgr_.params();
  EXPECT_EQ(p.mode_type, 2);
  EXPECT_EQ(p.volume, defaults.volume);
  EXPECT_EQ(p.agc, defaults.agc);
  EXPECT_EQ(p.debug_path, defaults.debug_path);
  EXPECT_TRUE(log.Contains("set mode_type = 2"));
  EXPECT_EQ(log.Count("tts cache use default value"), 1u);
}

TEST_F(TtsParamsFile, EmptyCommonInfoSetsTheFileDefaults) {
  // A common_info object that is present but empty differs from one that is missing. Its absent
  // members take the file's own defaults, which are not those of a new TtsParams: volume 2 in
  // place of 1, pitch 1 in place of 0, agc and play_audio off in place of on.
  ASSERT_TRUE(Read("{\"common_info\": {}}"));
  const TtsParams& p = mgr_.params();
  EXPECT_EQ(p.volume, 2.0f);
  EXPECT_EQ(p.pitch_level, 1.0f);
  EXPECT_EQ(p.speed_level, 1.0f);
  EXPECT_FALSE(p.play_audio);
  EXPECT_FALSE(p.agc);
  EXPECT_FALSE(p.ssml_partial_match);
  EXPECT_EQ(p.sample_rate, 16000);
  EXPECT_EQ(p.font_name, "sorwin");
}

TEST_F(TtsParamsFile, MembersOfEveryKind) {
  orv::test::LogCapture log;
  ASSERT_TRUE(Read(R"({
    "mode_type": 2, "encode_type": "mp3", "smart_engine": 2,
    "debug_info": {"debug_level": 1, "debug_path": "/tmp/x", "save_wav": true},
    "common_info": {"pitch_level": 30, "speed_level": 1.5, "volume": 0.5, "agc": 1, "callback_raw_data": 1,
                    "sample_rate": 8000, "font_name": "vyx", "wait_time": "soon"},
    "cache": {"on": true, "mode": "auto", "max_cache_size": 20, "save_path": "/c", "format": "pcm"},
    "font": {"on": true, "mode": "time", "save_path": "/f"}
  })"));
  const TtsParams& p = mgr_.params();
  EXPECT_EQ(p.encode_type, "mp3");
  EXPECT_EQ(p.smart_engine, 2);
  EXPECT_EQ(p.debug_path, "/tmp/x");
  EXPECT_TRUE(p.save_wav);
  EXPECT_EQ(p.pitch_level, 30.0f);
  EXPECT_EQ(p.speed_level, 1.5f);
  EXPECT_EQ(p.volume, 0.5f);
  EXPECT_TRUE(p.agc);
  EXPECT_TRUE(p.callback_raw_data);
  EXPECT_EQ(p.sample_rate, 8000);
  EXPECT_EQ(p.font_name, "vyx");
  EXPECT_EQ(p.wait_time, 2000);  // wrong kind: the file default
  EXPECT_TRUE(log.Contains("wait_time use default val 2000"));
  EXPECT_TRUE(log.Contains("GetValueFloat:set speed_level:1.500000"));
  EXPECT_TRUE(p.cache.on);
  EXPECT_EQ(p.cache.auto_mode, 1);
  EXPECT_EQ(p.cache.max_cache_size, 20);
  // The file names a parent directory and ttscache is added to it, whereas the cache key of
  // SetParam uses its directory as given.
  EXPECT_EQ(p.cache.directory, "/c/ttscache");
  EXPECT_EQ(p.cache.list_file, "/c/ttscache/tts_cache_list.json");
  EXPECT_EQ(p.cache.format, "pcm");
  EXPECT_TRUE(p.font.on);
  EXPECT_EQ(p.font.time_mode, 1);
  EXPECT_EQ(p.font.save_path, "/f");
  EXPECT_FALSE(log.Contains("tts cache use default value"));
}

// Values that would reach the effect chain or the gain as a zero, negative
// or absurd factor keep the file default instead.
TEST_F(TtsParamsFile, FactorsOutsideTheirRangeKeepTheDefault) {
  orv::test::LogCapture log;
  ASSERT_TRUE(Read(R"({"common_info": {"speed_level": 0, "pitch_level": -1e9, "volume": 1e30}})"));
  const TtsParams& p = mgr_.params();
  // Falls back to the file default of 1 and is not moved to the nearest bound, unlike SetParam,
  // which turns 0.1 into 0.5.
  EXPECT_EQ(p.speed_level, 1.0f);
  EXPECT_EQ(p.pitch_level, 1.0f);
  EXPECT_EQ(p.volume, 2.0f);
  EXPECT_TRUE(log.Contains("speed_level=0.000000 out of range"));
}

TEST_F(TtsParamsFile, FontWithoutCacheLogsTheCacheDefaultOnce) {
  orv::test::LogCapture log;
  ASSERT_TRUE(Read("{\"font\": {\"on\": true}}"));
  EXPECT_TRUE(mgr_.params().font.on);
  EXPECT_EQ(log.Count("tts cache use default value"), 1u);
}

TEST_F(TtsParamsFile, MissingOrMalformedFilesChangeNothing) {
  orv::test::LogCapture log;
  EXPECT_FALSE(mgr_.ReadParaFromCfg(nullptr));
  EXPECT_TRUE(log.Contains("cfg_path is nullptr; use default value"));
  EXPECT_FALSE(mgr_.ReadParaFromCfg(dir_.File("absent").c_str()));
  EXPECT_TRUE(log.Contains("can't access"));
  // The closing brace is missing, so the defaults hold, but the call still gives true: the result
  // tells whether the file was read, not whether its JSON was usable.
  EXPECT_TRUE(Read("{\"mode_type\": 3"));
  EXPECT_TRUE(log.Contains("wrong json format for parameter.cfg , use default value"));
  EXPECT_TRUE(Read("[1, 2]"));
  EXPECT_TRUE(Read("{\"mode_type\": \"2\", \"common_info\": 5, \"debug_info\": []}"));
  EXPECT_EQ(mgr_.params().mode_type, 1);
  // Still 1 and not 2: a common_info that is not an object must not bring in the file defaults.
  EXPECT_EQ(mgr_.params().volume, 1.0f);
}

TEST(ContextMgr, TicketsAndContextTextsAccumulate) {
  orv::test::LogCapture log;
  orv::Context context;
  // Flat ticket names move to their places in the context tree: device_id becomes device.uuid and
  // geo_latitude becomes geography.latitude.
  std::string text = ContextMgr::TicketToContext(
      context, R"({"sdk_name": "orv", "device_id": "dev-7", "geo_latitude": "48.1", "token": "tok-SECRET"})");
  Json::Value root;
  ASSERT_TRUE(orv::ParseJson(text, orv::JsonParseMode::kStrict, &root));
  EXPECT_TRUE(log.Contains("sdk .... "));
  EXPECT_EQ(root["device"]["uuid"].asString(), "dev-7");
  EXPECT_EQ(root["geography"]["latitude"].asString(), "48.1");
  // Members of the ticket's context object are merged at the root, so app is found directly and
  // not under context.
  text = ContextMgr::TicketToContext(context, R"({"context": {"app": {"name": "demo"}}})");
  ASSERT_TRUE(orv::ParseJson(text, orv::JsonParseMode::kStrict, &root));
  EXPECT_EQ(root["app"]["name"].asString(), "demo");
  EXPECT_EQ(root["device"]["uuid"].asString(), "dev-7");
  // Text that is not JSON leaves the context as it was, and the call still returns the full
  // context text.
  std::string unchanged = ContextMgr::TicketToContext(context, "not json");
  ASSERT_TRUE(orv::ParseJson(unchanged, orv::JsonParseMode::kStrict, &root));
  EXPECT_EQ(root["device"]["uuid"].asString(), "dev-7");
  text = ContextMgr::NormalizeContext(context, R"({"network": {"type": "wifi"}})");
  ASSERT_TRUE(orv::ParseJson(text, orv::JsonParseMode::kStrict, &root));
  EXPECT_EQ(root["network"]["type"].asString(), "wifi");
  EXPECT_EQ(root["app"]["name"].asString(), "demo");
  ContextMgr::NormalizeContext(context, "");
  EXPECT_TRUE(log.Contains("context is empty"));
  EXPECT_TRUE(log.NeverMentions("SECRET"));
}

TEST(ContextMgr, ContextParameterMergesIntoTheProcessWideContext) {
  TtsParamsMgr first;
  TtsParamsMgr second;
  ASSERT_EQ(first.SetParam("context", R"({"app": {"version": "9.1"}})"), 0);
  ASSERT_EQ(second.SetParam("context", R"({"system": {"locale": "de_DE"}})"), 0);
  Json::Value root;
  ASSERT_TRUE(orv::ParseJson(second.params().context, orv::JsonParseMode::kStrict, &root));
  // Other tests merge into the same global context, so single members are checked and not the
  // whole text.
  EXPECT_EQ(root["app"]["version"].asString(), "9.1");
  EXPECT_EQ(root["system"]["locale"].asString(), "de_DE");
}

}  // namespace
