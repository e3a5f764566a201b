// Every credential an application can hand the SDK, and the device's
// personal values, each with a value of its own, stay out of the log, out of
// every file the SDK writes and out of every text it hands back, while a
// voice dialog, a text dialog and a synthesis run at every log level with
// every debug file on.
#include <gtest/gtest.h>
#include <json/json.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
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
  explicit Planted(std::string prefix) : prefix_(std::move(prefix)) {}
  std::string Add(const std::string& where) {
    return Add(where, prefix_ + std::to_string(entries_.size()) + "Vq");
  }
  // A value chosen by somebody else (the stand-in).
  std::string Add(const std::string& where, const std::string& value) {
    entries_.push_back({where, value});
    return value;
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
  const std::string prefix_;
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

// One round at `level`: every call that takes a credential or a personal
// value, each with values of its own, then a dialog whose URL does not
// parse (its failure reaches the application as a text).
// The names the SDK must read as credentials (their last word "key", the
// short words as words) and as personal values (by their words, the address
// lines and the city code), each given a value of its own under `section`.
void AddNames(Json::Value* section, const std::string& where, const std::function<std::string(std::string)>& add) {
  for (const char* name : {"encryptionKey", "clientKey", "licenseKey", "signingKey", "hmacKey", "api.key", "app:key",
                           "Api Key", "pass", "userPass", "sk", "nonce", "deviceImei", "macAddress", "ipAddress",
                           "bssid", "lat", "lng", "address_l1", "address_l5", "city_code"}) {
    (*section)[name] = add(where + " " + name);
  }
}

void Round(int level, Planted& planted, Planted& served, WritingSession& session, const std::string& ak_id) {
  SCOPED_TRACE("log level " + std::to_string(level));
  const std::string at = " L" + std::to_string(level);
  auto add = [&](const std::string& where) { return planted.Add(where + at); };
  // What the service answers: every event carries a token, an
  // Authorization line and a pin in its status text, a token, a password,
  // Authorization lines (any scheme), an IMEI, a key and a one-time code in
  // single quotes in its payload, and its payload is keyed by names that are
  // personal values and credentials ("plantnames": an e-mail address, a
  // phone number, a JWT, "token=...", "Bearer ..." and a contact's number);
  // at every other level the voice's end is answered with TaskFailed, at
  // the others with the final result (which goes to the recognition log
  // too).
  const std::string tag = std::to_string(level);
  int index = 0;
  for (const char* where : {"status token", "status Bearer", "payload token", "payload password", "payload imei",
                            "payload Bearer", "status pin2", "payload clientKey2", "payload otp1",
                            "payload Authorization token"}) {
    served.Add(std::string("served ") + where + at, "Pl" + tag + "x" + std::to_string(index++) + "Qz");
  }
  served.Add("served name e-mail" + at, "zq" + tag + "m.k@");
  served.Add("served name phone" + at, "7" + tag + " 94 58 82");
  served.Add("served name JWT" + at, "Zq" + tag + "JWvK");
  served.Add("served name token=" + at, "Zq" + tag + "TKvK");
  served.Add("served name Bearer" + at, "Zq" + tag + "BRvK");
  served.Add("served name contact" + at, "3361234580" + tag);
  const std::string options = (level % 2 == 0 ? "failend=40000001/plant=" : "plant=") + tag + "/plantnames=" + tag;

  Json::Value init;
  init["app_key"] = add("init app_key");
  init["token"] = add("init token");
  init["ak_secret"] = add("init ak_secret");
  init["ak_id"] = ak_id;
  // Signed and percent-encoded names too ("app_key", "token").
  init["url"] = CloudUrl("lang=en&token=" + add("init url query") + "&Signature=" + add("init url sig") +
                             "&sig=" + add("init url sig short") + "&app%5Fkey=" + add("init url app%5Fkey") +
                             "&%74oken=" + add("init url %74oken") + "&api.key=" + add("init url api.key"),
                         options);
  ASSERT_EQ(session.InitDialog(session.InitText(init), level), 0);

  EXPECT_EQ(orv_set_param("appkey", add("set_param appkey").c_str(), nullptr), 0);
  EXPECT_EQ(orv_set_param("token", add("set_param token").c_str(), nullptr), 0);
  EXPECT_EQ(orv_set_param("context", ("{\"custom\":" + Object("ticket", add("set_param context ticket")) + "}").c_str(),
                          nullptr),
            0);

  Json::Value params;
  params["custom"]["Authorization"] = "Bearer " + add("set_params Authorization");
  params["custom"]["sessionid"] = add("set_params sessionid");
  params["custom"]["auth"] = add("set_params auth");
  params["custom"]["signature"] = add("set_params signature");
  params["custom"]["password"] = add("set_params password");
  params["custom"]["Cookie"] = add("set_params Cookie");
  params["custom"]["client_secret"] = add("set_params client_secret");
  for (const char* name : {"sig", "jwt", "private", "private_key", "privatekey", "otp", "passcode", "pin"}) {
    params["custom"][name] = add(std::string("set_params ") + name);
  }
  params["custom"]["apikeys"].append(add("set_params apikeys list"));
  params["custom"]["callback"] = "https://app.example.invalid/cb#access_token=" + add("set_params fragment");
  params["kiv_config"]["extend_config"]["token"] = add("set_params extend_config token");
  AddNames(&params["custom"], "set_params", add);
  EXPECT_EQ(orv_set_params(WriteJsonLine(params).c_str(), nullptr), 0);

  // The voice dialogs' context: the device's personal values, sent to the
  // cloud with every request, and credentials shaped as lists and objects
  // (its "UpdateContext" line is written at the error level).
  Json::Value context;
  context["app"]["name"] = "demo";
  context["custom"]["access_token"] = add("ParamUserData token");
  context["device"]["imei"] = add("context imei");
  context["network"]["ip"] = add("context ip");
  context["network"]["mac"] = add("context mac");
  context["geography"]["latitude"] = add("context latitude");
  context["geography"]["longitude"] = add("context longitude");
  context["custom"]["token"].append(add("context token list"));
  context["custom"]["credentials"]["value"] = add("context credentials object");
  context["custom"]["password"].append(add("context password list 1"));
  context["custom"]["password"].append(Json::Value(Json::objectValue))["v"] = add("context password list 2");
  for (int line = 1; line <= 5; ++line) {
    context["geography"]["address_l" + std::to_string(line)] = add("context address_l" + std::to_string(line));
  }
  context["geography"]["city_code"] = add("context city_code");
  AddNames(&context["custom"], "context", add);
  EXPECT_EQ(orv_set_param("ParamUserData", WriteJsonLine(context).c_str(), nullptr), 0);

  Json::Value dialog;
  dialog["app_key"] = add("dialog app_key");
  dialog["token"] = add("dialog token");
  AddNames(&dialog, "dialog", add);
  EXPECT_TRUE(session.VoiceDialog(WriteJsonLine(dialog).c_str()));

  Json::Value text_context;
  text_context["custom"]["ticket"] = add("text dialog context ticket");
  text_context["device"]["imei"] = add("text dialog context imei");
  Json::Value text_params;
  text_params["extend_info"]["token"] = add("text dialog extend_info token");
  EXPECT_TRUE(session.TextDialog("how are you", WriteJsonLine(text_context).c_str(),
                                 WriteJsonLine(text_params).c_str()));

  Json::Value tts_init;
  tts_init["app_key"] = add("tts init app_key");
  tts_init["token"] = add("tts init token");
  tts_init["url"] = CloudUrl("signature=" + add("tts init url query"));
  ASSERT_EQ(session.InitSynthesis(session.InitText(tts_init), level), 0);
  EXPECT_EQ(orv_tts_set_param("token", add("tts set_param token").c_str(), nullptr), 0);
  EXPECT_EQ(orv_tts_set_param("appkey", add("tts set_param appkey").c_str(), nullptr), 0);
  EXPECT_EQ(orv_tts_set_param("ticket", add("tts set_param ticket").c_str(), nullptr), 0);
  EXPECT_EQ(orv_tts_set_param("context", Object("secret", add("tts set_param context secret")).c_str(), nullptr), 0);
  Json::Value tts_context;
  AddNames(&tts_context["custom"], "tts context", add);
  tts_context["device"]["deviceImei"] = add("tts context device deviceImei");
  EXPECT_EQ(orv_tts_set_param("context", WriteJsonLine(tts_context).c_str(), nullptr), 0);
  EXPECT_EQ(orv_tts_set_param("url", CloudUrl("auth=" + add("tts set_param url query")).c_str(), nullptr), 0);
  EXPECT_TRUE(session.Synthesis("say-" + std::to_string(level), "hello from the stand-in"));
  session.Release();

  // A cloud URL that does not parse (port out of range): the failure text
  // reaches the application without the URL's credentials.
  init["url"] = "ws://127.0.0.1:99999/cloud?sig=" + add("bad url sig") + "&jwt=" + add("bad url jwt") +
                "&api.key=" + add("bad url api.key");
  ASSERT_EQ(session.InitDialog(session.InitText(init), level), 0);
  session.TextDialog("how are you", nullptr, nullptr);
  const std::vector<std::string> texts = session.Texts().All();
  EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [](const std::string& text) {
    return text.find("99999/cloud?sig=<hidden>&jwt=<hidden>&api.key=<hidden>") != std::string::npos;
  }));
  session.Release();
}

// Every log level from the most verbose (0) to none (5), one after the
// other in one workspace: its debug log holds every level's lines.
TEST(CredentialsTest, NoCredentialOrPersonalValueReachesALogLineAFileOrATextAtAnyLevel) {
  Planted planted("cR3d");
  Planted served("");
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
  for (int level = 0; level <= 5; ++level) Round(level, planted, served, session, ak_id);

  bool ak_id_logged = false;
  for (const LogEntry& entry : log.Entries()) {
    EXPECT_EQ(planted.FoundIn(entry.tag + " " + entry.text) + served.FoundIn(entry.tag + " " + entry.text), "")
        << entry.tag << ": " << entry.text;
    if (entry.text.find(ak_id) != std::string::npos) {
      ak_id_logged = true;
      EXPECT_EQ(entry.priority, 2) << entry.tag << ": " << entry.text;
    }
  }
  EXPECT_TRUE(ak_id_logged);
  // The lines that carried the planted values are still written, with the
  // values hidden.
  bool context_line = false;
  for (const LogEntry& entry : log.Entries()) {
    context_line = context_line || (entry.priority == 6 && entry.text.rfind("UpdateContext {", 0) == 0 &&
                                    entry.text.find(R"("imei":"<hidden>")") != std::string::npos);
  }
  for (const char* name : {"access_token", "credentials", "password", "token", "imei", "ip", "mac", "latitude",
                           "longitude", "address_l1", "address_l5", "city_code", "Api Key", "api.key",
                           "encryptionKey", "userPass", "sk", "nonce", "deviceImei", "macAddress", "ipAddress",
                           "bssid", "lat", "lng"}) {
    EXPECT_TRUE(log.Contains("\"" + std::string(name) + "\":\"<hidden>\"")) << name;
  }
  EXPECT_TRUE(context_line);
  // The service's texts are logged with their values hidden: its TaskFailed
  // at the error level, its results and answers.
  for (const char* part : {R"("status_text":"Failed. token=<hidden> Authorization: <hidden> pin2=<hidden>")",
                           R"("device":{"imei":"<hidden>"})", R"("password":"<hidden>")", R"("clientKey2":"<hidden>")",
                           R"("detail":"{'otp1': '<hidden>'} Authorization: <hidden>")"}) {
    EXPECT_TRUE(log.Contains(part)) << part;
  }
  // The TaskFailed line is written at the error level, as a shipped
  // application writes it: the payload's texts by their lengths only, and
  // the names that are not the protocol's too.
  bool task_failed_line = false;
  for (const LogEntry& entry : log.Entries()) {
    task_failed_line = task_failed_line || (entry.priority == 6 && entry.text.rfind("Kiv::kiv response {", 0) == 0 &&
                                            entry.text.find(R"("<name, 5 bytes>":"<hidden>")") != std::string::npos &&
                                            entry.text.find(R"("<name, 4 bytes>":"<29 bytes>")") != std::string::npos);
  }
  EXPECT_TRUE(task_failed_line);
  for (const char* part : {"sig=<hidden>", "jwt=<hidden>", "#access_token=<hidden>", "app%5Fkey=<hidden>",
                           "%74oken=<hidden>"}) {
    EXPECT_TRUE(log.Contains(part)) << part;
  }
  // What the application gets from the service is the service's text,
  // unchanged; none of its own values is in any text.
  bool served_text = false;
  for (const std::string& text : session.Texts().All()) {
    EXPECT_EQ(planted.FoundIn(text), "") << text;
    served_text = served_text || !served.FoundIn(text).empty();
  }
  EXPECT_TRUE(served_text);

  const std::vector<std::string> own = session.OwnFiles();
  bool debug_log_seen = false;
  for (const std::string& path : TreeUnder(session.Workspace())) {
    if (!IsRegularFile(path) || std::find(own.begin(), own.end(), path) != own.end()) continue;
    const std::string content = ReadFile(path);
    debug_log_seen = debug_log_seen || (path == session.DebugDir() + "/debug.log" && !content.empty());
    EXPECT_EQ(planted.FoundIn(content) + served.FoundIn(content), "") << path;
    for (const std::string& line : LinesWith(content, ak_id))
      EXPECT_EQ(line.substr(0, 2), "V ") << path << ": " << line;
  }
  EXPECT_TRUE(debug_log_seen);
}

}  // namespace
}  // namespace orv::test
