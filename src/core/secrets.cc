#include "core/secrets.h"

#include <cctype>

#include "core/json_writer.h"
#include "core/text_utils.h"

namespace orv {

namespace {
// Words that mark a name as a credential wherever they stand in it, in any
// case: "token", "et_token", "AccessToken", "ticket", "appkey", "et_appkey",
// "client_secret"...
constexpr const char* kSecretWords[] = {"token",  "ticket", "secret",     "password",   "passwd", "appkey",
                                        "apikey", "app_key", "api_key", "accesskey", "access_key", "credential"};
// A name that is this word or ends in it after "_" or "-" ("key", "user_key").
constexpr const char kKeyWord[] = "key";
}  // namespace

bool IsSecretName(const std::string& name) {
  std::string lower(name);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* word : kSecretWords) {
    if (lower.find(word) != std::string::npos) return true;
  }
  const size_t key_size = sizeof(kKeyWord) - 1;
  if (lower == kKeyWord) return true;
  return lower.size() > key_size && lower.compare(lower.size() - key_size, key_size, kKeyWord) == 0 &&
         (lower[lower.size() - key_size - 1] == '_' || lower[lower.size() - key_size - 1] == '-');
}

const char* LoggableValue(const std::string& name, const char* value) {
  return IsSecretName(name) ? kHiddenValue : value;
}

std::string LoggableParam(const std::string& name, const char* value) {
  if (IsSecretName(name)) return kHiddenValue;
  if (value == nullptr) return std::string();
  const char* first = value;
  while (*first != '\0' && std::isspace(static_cast<unsigned char>(*first))) ++first;
  if (*first == '{' || *first == '[') return LogExcerpt(LoggableJson(value));
  return LogExcerpt(value);
}

Json::Value HideSecrets(const Json::Value& value) {
  if (value.isObject()) {
    Json::Value copy(Json::objectValue);
    for (const std::string& name : value.getMemberNames()) {
      const Json::Value& member = value[name];
      copy[name] = IsSecretName(name) && !member.isNull() && !member.isObject() && !member.isArray()
                       ? Json::Value(kHiddenValue)
                       : HideSecrets(member);
    }
    return copy;
  }
  if (value.isArray()) {
    Json::Value copy(Json::arrayValue);
    for (const Json::Value& item : value) copy.append(HideSecrets(item));
    return copy;
  }
  return value;
}

std::string LoggableJson(const std::string& text) {
  Json::Value parsed;
  if (!ParseJson(text, JsonParseMode::kLenient, &parsed)) {
    return "<" + std::to_string(text.size()) + " bytes, not JSON>";
  }
  return WriteJsonLine(HideSecrets(parsed));
}

}  // namespace orv
