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
                           "password", "credentials"}) {
    EXPECT_TRUE(orv::IsSecretName(name)) << name;
  }
  for (const char* name : {"format", "keyword", "hotkeys", "monkey", "voice", "url", "kws_model_ver", ""}) {
    EXPECT_FALSE(orv::IsSecretName(name)) << name;
  }
}

}  // namespace
