/*
 * Turns a set of plain string fields into the JSON context text of a cloud request, and reads such
 * text back into those fields. UpdateContext parses the application's text once and copies the
 * members it finds; ToJson stamps the time, builds one JSON object per section and hands the whole
 * to WriteJson. Free custom values live in two stores: custom_ builds up over calls until an
 * update replaces it, while extra_params_ is laid over the output only. Both are used under
 * mutex_, whereas GetContextValue and GetCustom work on their text argument alone and take no
 * lock.
 */
#include "core/context.h"

#include <sys/time.h>

#include <cstdint>
#include <utility>

#include "core/json_writer.h"
#include "core/log.h"
#include "core/secrets.h"
#include "core/text_utils.h"
#include "core/thread_safety.h"

namespace orv {
namespace {

constexpr const char* kTag = "Context";
constexpr const char* kSdkName = "quorv";
constexpr const char* kSdkLanguage = "cpp";
constexpr const char* kDefaultSystemName = "Unix like Unknown";
constexpr const char* kNotInterrupted = "not_interrupt";
constexpr int64_t kNsPerSecond = 1000000000;
constexpr int64_t kNsPerMicrosecond = 1000;
// The most an application's context text may hold, as a configuration file.
constexpr size_t kMaxContextBytes = kMaxConfigFileBytes;

// Wall-clock nanoseconds: the system time the cloud service is told.
int64_t WallClockNs() {
  struct timeval now;
  gettimeofday(&now, nullptr);
  // The cast comes before the multiplication so that the product is 64 bits wide even where the
  // timeval members are narrower. 2 s and 5 us give 2000005000; the last three digits stay 0.
  return static_cast<int64_t>(now.tv_sec) * kNsPerSecond + static_cast<int64_t>(now.tv_usec) * kNsPerMicrosecond;
}

// A context object for a log line: credentials hidden, the length bounded
// (a long object is not copied or written whole for it).
std::string LoggableObject(const Json::Value& value) { return LoggableExcerpt(value); }

// Strict mode refuses a root that is a bare value such as 5, yet it accepts an array, which is why
// the lookups below test the root again. On failure *root is null.
bool ParseContext(const std::string& text, Json::Value* root) {
  if (ParseJson(text, JsonParseMode::kStrict, root)) return true;
  LogE(kTag, "context cannot be parsed as json");
  return false;
}

// section.key of a parsed context, with the log lines of GetContextValue.
bool LookupValue(const Json::Value& root, const std::string& section, const std::string& key, std::string* value) {
  // The type test must come first: jsoncpp's isMember raises an error on a value such as an array
  // or a string. The same order is kept for the section below.
  if (!root.isObject() || !root.isMember(section)) {
    LogW(kTag, "context have no field for %s", section.c_str());
    return false;
  }
  const Json::Value& part = root[section];
  if (!part.isObject()) {
    LogW(kTag, "%s field not a object in context", section.c_str());
    return false;
  }
  if (!part.isMember(key)) {
    LogW(kTag, "context have no value for [%s][%s]", section.c_str(), key.c_str());
    return false;
  }
  const Json::Value& member = part[key];
  // Numbers and booleans are refused, not converted: {"device":{"model":5}} yields nothing. An
  // empty string does count as found, so it can clear a field in UpdateContext.
  if (!member.isString()) {
    LogW(kTag, "context [%s][%s] is not string", section.c_str(), key.c_str());
    return false;
  }
  *value = member.asString();
  LogV(kTag, "context [%s][%s] is %s", section.c_str(), key.c_str(),
       IsSecretName(key) || IsPersonalName(key) ? kHiddenValue : LogExcerpt(*value).c_str());
  return true;
}

bool LookupCustom(const Json::Value& root, Json::Value* custom) {
  if (!root.isObject() || !root.isMember("custom")) {
    LogI(kTag, "context have no field for custom");
    return false;
  }
  const Json::Value& member = root["custom"];
  if (!member.isObject()) {
    LogE(kTag, "custom field not a object in context");
    return false;
  }
  *custom = member;
  if (IsLogWritten(kLogLevelInfo)) LogI(kTag, "read custom context %s", LoggableObject(*custom).c_str());
  return true;
}

// An empty field counts as unset. In a section built afresh the member is then absent, but in
// custom_ a member from an earlier call stays: clearing wakeup_word after a ToJson leaves the old
// word in the next text.
void SetIfNotEmpty(Json::Value* object, const char* name, const std::string& value) {
  if (!value.empty()) (*object)[name] = value;
}

}  // namespace

Context::Context()
    : sdk_name(kSdkName),
      sdk_version(TextUtils::GetVersion()),
      sdk_language(kSdkLanguage),
      system_name(kDefaultSystemName) {}

Context::Context(const Context& other) {
  MutexLock lock(other.mutex_);
  CopyFieldsFrom(other);
}

Context& Context::operator=(const Context& other) {
  // Needed before the lock: with itself as source, the object would hand the same mutex to
  // MutexLock2 twice.
  if (this == &other) return *this;
  MutexLock2 lock(mutex_, other.mutex_);
  CopyFieldsFrom(other);
  return *this;
}

Context::~Context() = default;

// Copies member by member because mutex_ must stay with its own object. A field added to the class
// has to be added here too, or a copied object would have it empty and an assigned one would keep
// its old value.
void Context::CopyFieldsFrom(const Context& other) {
  sdk_name = other.sdk_name;
  sdk_version = other.sdk_version;
  sdk_language = other.sdk_language;
  app_name = other.app_name;
  app_version = other.app_version;
  app_developer = other.app_developer;
  system_name = other.system_name;
  system_version = other.system_version;
  system_time = other.system_time;
  system_timezone = other.system_timezone;
  system_locale = other.system_locale;
  device_uuid = other.device_uuid;
  device_model = other.device_model;
  device_brand = other.device_brand;
  device_type = other.device_type;
  device_imei = other.device_imei;
  network_ip = other.network_ip;
  network_mac = other.network_mac;
  network_type = other.network_type;
  bluetooth_state = other.bluetooth_state;
  network_subtype = other.network_subtype;
  network_carrier = other.network_carrier;
  longitude = other.longitude;
  latitude = other.latitude;
  address_l1 = other.address_l1;
  address_l2 = other.address_l2;
  address_l3 = other.address_l3;
  address_l4 = other.address_l4;
  address_l5 = other.address_l5;
  city_code = other.city_code;
  dialect = other.dialect;
  wakeup_mode = other.wakeup_mode;
  wakeup_word = other.wakeup_word;
  wakeup_confid_start = other.wakeup_confid_start;
  wakeup_confid_end = other.wakeup_confid_end;
  wakeup_decision = other.wakeup_decision;
  voice_len = other.voice_len;
  tts_interrupted = other.tts_interrupted;
  tts_package_name = other.tts_package_name;
  sourcefrom = other.sourcefrom;
  source_from = other.source_from;
  system_media_volume = other.system_media_volume;
  kws_model_ver = other.kws_model_ver;
  is_dynamic_thresh = other.is_dynamic_thresh;
  custom_ = other.custom_;
  extra_params_ = other.extra_params_;
}

std::string Context::ToJson() {
  MutexLock lock(mutex_);
  Json::Value root(Json::objectValue);

  // The sdk and system sections are written with all their members, even empty ones; app, device,
  // network and geography drop empty members and vanish when nothing is left.
  Json::Value& sdk = root["sdk"];
  sdk["name"] = sdk_name;
  sdk["version"] = sdk_version;
  sdk["language"] = sdk_language;

  Json::Value app(Json::objectValue);
  SetIfNotEmpty(&app, "name", app_name);
  SetIfNotEmpty(&app, "version", app_version);
  SetIfNotEmpty(&app, "code", TextUtils::GetAppCode());
  if (app.size() > 0) root["app"] = std::move(app);

  // Overwrites whatever time an update took from the application's text, so the output carries the
  // moment of this call.
  system_time = std::to_string(WallClockNs());
  Json::Value& system = root["system"];
  system["name"] = system_name;
  system["version"] = system_version;
  system["time"] = system_time;
  system["timezone"] = system_timezone;
  system["locale"] = system_locale;

  Json::Value device(Json::objectValue);
  SetIfNotEmpty(&device, "uuid", device_uuid);
  SetIfNotEmpty(&device, "model", device_model);
  SetIfNotEmpty(&device, "brand", device_brand);
  SetIfNotEmpty(&device, "type", device_type);
  SetIfNotEmpty(&device, "imei", device_imei);
  if (device.size() > 0) root["device"] = std::move(device);

  Json::Value network(Json::objectValue);
  SetIfNotEmpty(&network, "type", network_type);
  if (!bluetooth_state.empty()) {
    // Sent as a number, unlike the other members here: "connected" gives 1, "unconnected" 0, and
    // another non-empty text such as "off" keeps -1. An empty state leaves the member out.
    int bluetooth = -1;
    if (bluetooth_state == "connected") {
      bluetooth = 1;
    } else if (bluetooth_state == "unconnected") {
      bluetooth = 0;
    }
    LogI(kTag, "bluetooth %s", bluetooth_state.c_str());
    network["bluetooth"] = bluetooth;
  }
  SetIfNotEmpty(&network, "mac", network_mac);
  SetIfNotEmpty(&network, "ip", network_ip);
  SetIfNotEmpty(&network, "subtype", network_subtype);
  SetIfNotEmpty(&network, "carrier", network_carrier);
  if (network.size() > 0) root["network"] = std::move(network);

  Json::Value geography(Json::objectValue);
  SetIfNotEmpty(&geography, "longitude", longitude);
  SetIfNotEmpty(&geography, "latitude", latitude);
  SetIfNotEmpty(&geography, "address_l1", address_l1);
  SetIfNotEmpty(&geography, "address_l2", address_l2);
  SetIfNotEmpty(&geography, "address_l3", address_l3);
  SetIfNotEmpty(&geography, "address_l4", address_l4);
  SetIfNotEmpty(&geography, "address_l5", address_l5);
  SetIfNotEmpty(&geography, "city_code", city_code);
  if (geography.size() > 0) root["geography"] = std::move(geography);

  // The custom value keeps what earlier calls and updates put there.
  if (!custom_.isObject()) custom_ = Json::Value(Json::objectValue);
  // Written on each call, unlike the fields below: with tts_interrupted empty, "not_interrupt"
  // replaces a value that an update had put into custom_.
  custom_["tts_interrupted"] = tts_interrupted.empty() ? std::string(kNotInterrupted) : tts_interrupted;
  SetIfNotEmpty(&custom_, "tts_package_name", tts_package_name);
  SetIfNotEmpty(&custom_, "system_media_volume", system_media_volume);
  SetIfNotEmpty(&custom_, "wakeup_decision", wakeup_decision);
  SetIfNotEmpty(&custom_, "wakeup_mode", wakeup_mode);
  SetIfNotEmpty(&custom_, "wakeup_word", wakeup_word);
  SetIfNotEmpty(&custom_, "wakeup_confid_start", wakeup_confid_start);
  SetIfNotEmpty(&custom_, "wakeup_confid_end", wakeup_confid_end);
  SetIfNotEmpty(&custom_, "voice_len", voice_len);
  if (!kws_model_ver.empty()) {
    custom_["kws_model_ver"] = kws_model_ver;
    LogI(kTag, "kws_model_ver %s", kws_model_ver.c_str());
  }
  SetIfNotEmpty(&custom_, "is_dynamic_thresh", is_dynamic_thresh);
  SetIfNotEmpty(&custom_, "source_from", source_from);
  SetIfNotEmpty(&custom_, "sourcefrom", sourcefrom);

  Json::Value& custom = root["custom"];
  custom = custom_;
  // An extra parameter wins over a custom member of the same name, but in this output alone, as
  // custom is a copy. With "mode" as "a" in custom_ and SetParam("mode", "b"), the text says "b";
  // after RemoveParam("mode") the next one says "a" again.
  for (const auto& [key, value] : extra_params_) custom[key] = value;
  // The dialect joins the custom value after the copy, so a request carries
  // the dialect that was current at the previous call.
  custom_["dialect"] = dialect;
  if (IsLogWritten(kLogLevelInfo)) LogI(kTag, "generate custom %s", LoggableObject(custom_).c_str());

  return WriteJson(root);
}

bool Context::UpdateContext(const std::string& text) {
  MutexLock lock(mutex_);
  LogE(kTag, "UpdateContext %s", LogExcerpt(LoggableJson(text)).c_str());
  if (text.empty()) {
    LogE(kTag, "context is empty");
    return false;
  }
  if (text.size() > kMaxContextBytes) {
    LogE(kTag, "context of %zu bytes is longer than the %zu a context may hold", text.size(), kMaxContextBytes);
    return false;
  }
  Json::Value root;
  // The last point of failure: no field has been touched yet, so a refused text leaves the context
  // as it was.
  if (!ParseContext(text, &root)) return false;

  // Parsed once; each pair logs as a lookup in the text would.
  const struct {
    const char* section;
    const char* key;
    std::string* field;
  } pairs[] = {
      {"app", "name", &app_name},
      {"app", "version", &app_version},
      {"app", "developer", &app_developer},
      {"system", "name", &system_name},
      {"system", "version", &system_version},
      {"system", "time", &system_time},
      {"system", "timezone", &system_timezone},
      {"system", "locale", &system_locale},
      {"device", "uuid", &device_uuid},
      {"device", "model", &device_model},
      {"device", "brand", &device_brand},
      {"device", "type", &device_type},
      {"device", "imei", &device_imei},
      {"network", "ip", &network_ip},
      {"network", "mac", &network_mac},
      {"network", "type", &network_type},
      {"network", "subtype", &network_subtype},
      {"network", "carrier", &network_carrier},
      {"geography", "longitude", &longitude},
      {"geography", "latitude", &latitude},
      {"geography", "address_l1", &address_l1},
      {"geography", "address_l2", &address_l2},
      {"geography", "address_l3", &address_l3},
      {"geography", "address_l4", &address_l4},
      {"geography", "address_l5", &address_l5},
  };
  // A pair that is missing or not a string leaves its field alone, so successive texts add up: one
  // with just device.model changes device_model and nothing else.
  for (const auto& pair : pairs) {
    std::string value;
    if (LookupValue(root, pair.section, pair.key, &value)) *pair.field = std::move(value);
  }
  Json::Value custom;
  // Replaced as a whole, not merged member by member: what ToJson had gathered in custom_ is gone,
  // though the next ToJson adds the fields that are still set. A text without a "custom" object
  // keeps the old value.
  if (LookupCustom(root, &custom)) custom_ = std::move(custom);
  if (IsLogWritten(kLogLevelInfo)) LogI(kTag, "parsed custom %s", LoggableObject(custom_).c_str());
  return true;
}

void Context::SetParam(const std::string& key, const std::string& value) {
  // An empty value does not remove the key: the call is refused and an earlier value stays.
  // RemoveParam takes it out.
  if (key.empty() || value.empty()) {
    LogE(kTag, "ether key or value is empty");
    return;
  }
  MutexLock lock(mutex_);
  extra_params_[key] = value;
}

void Context::RemoveParam(const std::string& key) {
  if (key.empty()) {
    LogE(kTag, "key is empty");
    return;
  }
  MutexLock lock(mutex_);
  extra_params_.erase(key);
}

bool Context::GetContextValue(const std::string& section, const std::string& key, const std::string& text,
                              std::string* value) {
  if (section.empty() || key.empty()) {
    LogE(kTag, "key empty");
    return false;
  }
  // The text is parsed anew on each call, so reading many pairs this way costs a parse for each;
  // UpdateContext shares one parsed root instead.
  Json::Value root;
  if (!ParseContext(text, &root)) return false;
  std::string found;
  if (!LookupValue(root, section, key, &found)) return false;
  // A null pointer turns the call into a mere test for presence. On failure the caller's string is
  // untouched.
  if (value != nullptr) *value = std::move(found);
  return true;
}

bool Context::GetCustom(const std::string& text, Json::Value* custom) {
  Json::Value root;
  if (!ParseContext(text, &root)) return false;
  // LookupCustom fills this with nothing but an object, so *custom is never replaced by a null or
  // an array; on failure it keeps its content.
  Json::Value found;
  if (!LookupCustom(root, &found)) return false;
  if (custom != nullptr) *custom = std::move(found);
  return true;
}

}  // namespace orv
