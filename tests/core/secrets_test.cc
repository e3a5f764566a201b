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
  EXPECT_STREQ(orv::LoggableValue("Token", "t"), "t");  // names are exact
  EXPECT_STREQ(orv::LoggableValue("format", "pcm"), "pcm");
}

}  // namespace
