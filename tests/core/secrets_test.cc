#include "core/secrets.h"

#include <gtest/gtest.h>

namespace {

TEST(Secrets, LoggableJsonHidesCredentialsAtEveryDepth) {
  const std::pair<const char*, const char*> cases[] = {
      {"{\"token\":\"abc\",\"url\":\"wss://h\"}", "{\"token\":\"<hidden>\",\"url\":\"wss://h\"}"},
      {"{\"kiv_config\":{\"appkey\":\"k\",\"et_token\":\"t\",\"debug_level\":\"2\"}}",
       "{\"kiv_config\":{\"appkey\":\"<hidden>\",\"debug_level\":\"2\",\"et_token\":\"<hidden>\"}}"},
      {"[{\"key\":5},{\"ticket\":true}]", "[{\"key\":\"<hidden>\"},{\"ticket\":\"<hidden>\"}]"},
      {"{\"token\":null,\"key\":{\"token\":\"x\"}}", "{\"key\":{\"token\":\"<hidden>\"},\"token\":null}"},
      {"{\"header\":{\"appkey\":\"AK\",\"name\":\"StartTask\"}}\n",
       "{\"header\":{\"appkey\":\"<hidden>\",\"name\":\"StartTask\"}}"},
      {"\"just text\"", "\"just text\""},
      {"{\"token\":\"abc\"", "<14 bytes, not JSON>"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(orv::LoggableJson(text), expected) << text;
}

TEST(Secrets, LoggableValueByName) {
  EXPECT_STREQ(orv::LoggableValue("appkey", "k"), "<hidden>");
  EXPECT_STREQ(orv::LoggableValue("token", "t"), "<hidden>");
  EXPECT_STREQ(orv::LoggableValue("format", "pcm"), "pcm");
}

// Credentials by any of their usual names, in any case; names that only look
// alike stay visible.
TEST(Secrets, CredentialNamesAndTheirKin) {
  for (const char* name : {"token", "Token", "et_token", "AccessToken", "ticket", "appkey", "AppKey", "et_appkey",
                           "app_key", "api_key", "key", "user_key", "client-key", "secret", "client_secret",
                           "password", "credentials", "Authorization", "auth", "oauth_state", "Cookie",
                           "set-cookie", "sessionid", "session_key", "signature", "x_signature", "passwd", "db_pwd",
                           "passphrase", "csrf_token", "bearer", "ak_secret"}) {
    EXPECT_TRUE(orv::IsSecretName(name)) << name;
  }
  for (const char* name : {"format", "keyword", "hotkeys", "monkey", "voice", "url", "kws_model_ver", "ak_id",
                           "device_id", "dialog_uuid", ""}) {
    EXPECT_FALSE(orv::IsSecretName(name)) << name;
  }
}

// A URL's credentials: the values of credential-named query parameters
// (their names decoded) and a password before the host; the rest as it was.
TEST(Secrets, LoggableUrlHidesQueryAndUserCredentials) {
  const std::pair<const char*, const char*> cases[] = {
      {"wss://h/p?token=abc&lang=en", "wss://h/p?token=<hidden>&lang=en"},
      {"ws://h:80/p?lang=en&Signature=x%2By;auth=z#frag", "ws://h:80/p?lang=en&Signature=<hidden>;auth=<hidden>#frag"},
      {"GET /cloud?access%5Ftoken=t&x=1 HTTP/1.1\r\nHost: h", "GET /cloud?access%5Ftoken=<hidden>&x=1 HTTP/1.1\r\nHost: h"},
      {"wss://user:pw@h/p?sessionid=s", "wss://user:<hidden>@h/p?sessionid=<hidden>"},
      {"wss://h/p?token&empty=", "wss://h/p?token&empty="},
      {"a=1&token=2 no query", "a=1&token=2 no query"},
      {"mail me@h", "mail me@h"},
      {"", ""},
  };
  for (const auto& [url, shown] : cases) EXPECT_EQ(orv::LoggableUrl(url), shown) << url;
  EXPECT_EQ(orv::LoggableParam("url", "wss://h/p?ticket=t"), "wss://h/p?ticket=<hidden>");
}

// Credentials inside text members: a JSON text held in a string, a URL.
TEST(Secrets, HideSecretsLooksIntoTextMembers) {
  EXPECT_EQ(orv::LoggableJson(R"({"name":"extend_info","value":"{\"token\":\"t\",\"a\":[{\"auth\":1}]}"})"),
            R"({"name":"extend_info","value":"{\"a\":[{\"auth\":\"<hidden>\"}],\"token\":\"<hidden>\"}"})");
  EXPECT_EQ(orv::LoggableJson(R"({"url":"wss://h/p?token=t","text":"{not json"})"),
            R"({"text":"{not json","url":"wss://h/p?token=<hidden>"})");
  EXPECT_EQ(orv::LoggableParam("context", R"({"custom":{"Cookie":"c","voice":"v"}})"),
            R"({"custom":{"Cookie":"<hidden>","voice":"v"}})");
}

}  // namespace
