// Every credential an application can hand the SDK, each with a value of its
// own, stays out of the log, out of every file the SDK writes and out of
// every text it hands back, while a voice dialog, a text dialog and a
// synthesis run at the most verbose log level with every debug file on.
#include <gtest/gtest.h>
#include <json/json.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "api/orv_api.h"
#include "api/writing_session.h"
#include "core/json_writer.h"
#include "support/log_capture.h"

namespace orv::test {
namespace {

// The planted values: each unique, none a part of another.
class Planted {
 public:
  std::string Add(const std::string& where) {
    entries_.push_back({where, "cR3d" + std::to_string(entries_.size()) + "Vq"});
    return entries_.back().value;
  }
  // The places whose value `text` holds.
  std::string FoundIn(const std::string& text) const {
    std::string out;
    for (const Entry& e : entries_) {
      if (text.find(e.value) != std::string::npos) out += "[" + e.where + "]";
    }
    return out;
  }

 private:
  struct Entry {
    std::string where;
    std::string value;
  };
  std::vector<Entry> entries_;
};

std::string Object(const std::string& name, const std::string& value) {
  Json::Value root;
  root[name] = value;
  return WriteJsonLine(root);
}

// Lines of `text` that hold `needle`.
std::vector<std::string> LinesWith(const std::string& text, const std::string& needle) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    if (line.find(needle) != std::string::npos) out.push_back(line);
    at = end + 1;
  }
  return out;
}

bool IsRegularFile(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

TEST(CredentialsTest, NoCredentialReachesALogLineAFileOrAText) {
  Planted planted;
  // The key pair's public half may be shown, at the verbose level only.
  const std::string ak_id = "pUbL1cAkId";

  Json::Value kiv;
  kiv["key"] = planted.Add("orv.json key");
  kiv["token"] = planted.Add("orv.json token");
  kiv["et_appkey"] = planted.Add("orv.json et_appkey");
  kiv["et_token"] = planted.Add("orv.json et_token");
  kiv["et_url"] = "wss://et.example.invalid/et?access_token=" + planted.Add("orv.json et_url query");
  WritingSession session(kiv);
  LogCapture log;

  Json::Value init;
  init["app_key"] = planted.Add("init app_key");
  init["token"] = planted.Add("init token");
  init["ak_secret"] = planted.Add("init ak_secret");
  init["ak_id"] = ak_id;
  init["url"] = CloudUrl("lang=en&token=" + planted.Add("init url query") + "&Signature=" + planted.Add("init url sig"));
  ASSERT_EQ(session.InitDialog(session.InitText(init)), 0);

  EXPECT_EQ(orv_set_param("appkey", planted.Add("set_param appkey").c_str(), nullptr), 0);
  EXPECT_EQ(orv_set_param("token", planted.Add("set_param token").c_str(), nullptr), 0);
  EXPECT_EQ(orv_set_param("context", ("{\"custom\":" + Object("ticket", planted.Add("set_param context ticket")) + "}").c_str(),
                          nullptr),
            0);
  const std::string user_data = "{\"app\":{\"name\":\"demo\"},\"custom\":" +
                                Object("access_token", planted.Add("ParamUserData token")) + "}";
  EXPECT_EQ(orv_set_param("ParamUserData", user_data.c_str(), nullptr), 0);

  Json::Value params;
  params["custom"]["Authorization"] = "Bearer " + planted.Add("set_params Authorization");
  params["custom"]["sessionid"] = planted.Add("set_params sessionid");
  params["custom"]["auth"] = planted.Add("set_params auth");
  params["custom"]["signature"] = planted.Add("set_params signature");
  params["custom"]["password"] = planted.Add("set_params password");
  params["custom"]["Cookie"] = planted.Add("set_params Cookie");
  params["custom"]["client_secret"] = planted.Add("set_params client_secret");
  params["kiv_config"]["extend_config"]["token"] = planted.Add("set_params extend_config token");
  EXPECT_EQ(orv_set_params(WriteJsonLine(params).c_str(), nullptr), 0);

  Json::Value dialog;
  dialog["app_key"] = planted.Add("dialog app_key");
  dialog["token"] = planted.Add("dialog token");
  EXPECT_TRUE(session.VoiceDialog(WriteJsonLine(dialog).c_str()));

  Json::Value text_context;
  text_context["custom"]["ticket"] = planted.Add("text dialog context ticket");
  Json::Value text_params;
  text_params["extend_info"]["token"] = planted.Add("text dialog extend_info token");
  EXPECT_TRUE(session.TextDialog("how are you", WriteJsonLine(text_context).c_str(),
                                 WriteJsonLine(text_params).c_str()));

  Json::Value tts_init;
  tts_init["app_key"] = planted.Add("tts init app_key");
  tts_init["token"] = planted.Add("tts init token");
  tts_init["url"] = CloudUrl("signature=" + planted.Add("tts init url query"));
  ASSERT_EQ(session.InitSynthesis(session.InitText(tts_init)), 0);
  EXPECT_EQ(orv_tts_set_param("token", planted.Add("tts set_param token").c_str(), nullptr), 0);
  EXPECT_EQ(orv_tts_set_param("appkey", planted.Add("tts set_param appkey").c_str(), nullptr), 0);
  EXPECT_EQ(orv_tts_set_param("ticket", planted.Add("tts set_param ticket").c_str(), nullptr), 0);
  EXPECT_EQ(orv_tts_set_param("context", Object("secret", planted.Add("tts set_param context secret")).c_str(), nullptr),
            0);
  EXPECT_EQ(orv_tts_set_param("url", CloudUrl("auth=" + planted.Add("tts set_param url query")).c_str(), nullptr), 0);
  EXPECT_TRUE(session.Synthesis("say-1", "hello from the stand-in"));
  session.Release();

  bool ak_id_logged = false;
  for (const LogEntry& entry : log.Entries()) {
    EXPECT_EQ(planted.FoundIn(entry.tag + " " + entry.text), "") << entry.tag << ": " << entry.text;
    if (entry.text.find(ak_id) != std::string::npos) {
      ak_id_logged = true;
      EXPECT_EQ(entry.priority, 2) << entry.tag << ": " << entry.text;
    }
  }
  EXPECT_TRUE(ak_id_logged);
  for (const std::string& text : session.Texts().All()) EXPECT_EQ(planted.FoundIn(text), "") << text;

  const std::vector<std::string> own = session.OwnFiles();
  bool debug_log_seen = false;
  for (const std::string& path : TreeUnder(session.Workspace())) {
    if (!IsRegularFile(path) || std::find(own.begin(), own.end(), path) != own.end()) continue;
    const std::string content = ReadFile(path);
    debug_log_seen = debug_log_seen || (path == session.DebugDir() + "/debug.log" && !content.empty());
    EXPECT_EQ(planted.FoundIn(content), "") << path;
    for (const std::string& line : LinesWith(content, ak_id)) EXPECT_EQ(line.substr(0, 2), "V ") << path << ": " << line;
  }
  EXPECT_TRUE(debug_log_seen);
}

}  // namespace
}  // namespace orv::test
