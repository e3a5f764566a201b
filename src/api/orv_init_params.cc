/*
 * Turns the application's JSON text into string parameters by checking one static key table
 * against the parsed root object. Each table entry is looked up, checked, logged according to how
 * sensitive it is, and copied out. Members of the object that the table does not name are ignored
 * without a log line.
 */
#include "api/orv_init_params.h"

#include <json/value.h>

#include "core/json_writer.h"
#include "core/log.h"
#include "core/secrets.h"

namespace orvsdk {

namespace {

constexpr const char* kTag = "ORVSDK";

struct InitKey {
  const char* name;
  bool required;
};

// In the order they are visited.
constexpr InitKey kInitKeys[] = {
    {"workspace", true},
    {"debug_path", false},
    {"url", false},
    {"app_key", false},
    {"token", false},
    {"debug_wwv", false},
    {"service_mode", false},
    {"ak_id", false},
    {"ak_secret", false},
    {"sdk_code", false},
    {"device_id", true},
    {"env", false},
    {"audio_update_manually", false},
    {"enable_wwv", false},
    {"partial_asr_timeout", false},
    {"asr_timeout", false},
    {"dialog_timeout", false},
    {"connection_timeout", false},
    {"want_orig_result", false},
    {"enable_dialog", false},
    {"enable_recorder_by_user", false},
    {"save_wav", false},
    {"sample_rate", false},
    {"sr_format", false},
    {"upgrade_file", false},
};

// The two keys whose values are never logged.
bool IsHiddenInitKey(const std::string& key) { return key == "token" || key == "ak_secret"; }
// The public half of the key pair: shown at the verbose level only.
bool IsVerboseInitKey(const std::string& key) { return key == "ak_id"; }

}  // namespace

// `params` may be null, in which case the text is only checked and logged. The map is not cleared
// first: an accepted key overwrites its old entry, and other entries stay.
bool ParseInitParams(const char* text, std::map<std::string, std::string>* params) {
  if (text == nullptr) {
    LogE(kTag, "params is null");
    return false;
  }
  Json::Value root;
  if (!orv::ParseJson(text, orv::JsonParseMode::kStrict, &root) || !root.isObject()) {
    LogE(kTag, "parse params failed:%s", orv::LoggableJson(text).c_str());
    return false;
  }
  for (const InitKey& key : kInitKeys) {
    const std::string name = key.name;
    const Json::Value* value = orv::JsonMember(root, key.name);
    bool ok = false;
    if (value == nullptr) {
      LogW(kTag, "cannot find %s in params", key.name);
    } else if (!value->isString()) {
      // Numbers and booleans are not converted: "sample_rate": 16000 is skipped, while
      // "sample_rate": "16000" is accepted.
      LogE(kTag, "%s should be a string", key.name);
    } else if (value->asString().empty()) {
      LogE(kTag, "%s is empty", key.name);
    } else {
      ok = true;
      const std::string text_value = value->asString();
      // This test comes first so that a sensitive name logs its key alone, whatever the later
      // branches would print.
      if (IsHiddenInitKey(name) || orv::IsSecretName(name) || orv::IsPersonalName(name)) {
        LogI(kTag, "add KEY[%s]", key.name);
      } else if (IsVerboseInitKey(name)) {
        LogV(kTag, "add KEY[%s] as VALUE[%s]", key.name, text_value.c_str());
      } else {
        LogI(kTag, "add KEY[%s] as VALUE[%s]", key.name, orv::LoggableUrl(text_value).c_str());
      }
      // Stores the value as parsed; the LoggableUrl form serves the log line only.
      if (params != nullptr) (*params)[name] = text_value;
    }
    // With {"workspace":"w","url":5}, workspace is stored, url is skipped, and the missing
    // device_id returns false here, before env and later keys are visited.
    if (!ok && key.required) return false;
  }
  return true;
}

}  // namespace orvsdk
