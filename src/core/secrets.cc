#include "core/secrets.h"

#include "core/json_writer.h"

namespace orv {

namespace {
// The names under which the SDK and the cloud configuration carry the access
// token, the application key and the access key secret.
constexpr const char* kSecretNames[] = {"token", "et_token", "appkey", "key", "et_appkey", "ticket", "ak_secret"};
}  // namespace

bool IsSecretName(const std::string& name) {
  for (const char* secret : kSecretNames) {
    if (name == secret) return true;
  }
  return false;
}

const char* LoggableValue(const std::string& name, const char* value) {
  return IsSecretName(name) ? kHiddenValue : value;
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
