/*
 * Keeps the cloud settings as text, one string per field, and fills them from the "kiv_config"
 * object of a JSON file. One table, indexed by field number, supplies the JSON key, the kind and
 * the fallback of each setting, and both the constructor and ReadConfig walk it. ReadConfig
 * replaces every field once the file has parsed, so values given through the setters must be set
 * after it or they are lost.
 */
#include "cloud/kiv_config.h"

#include <unistd.h>

#include "core/json_writer.h"
#include "core/log.h"
#include "core/secrets.h"
#include "core/text_utils.h"

namespace {

constexpr const char* kTag = "KivConfig";

// The kind decides which JSON values Convert accepts and how they are turned into text.
enum Kind {
  kReal,     // a number with a fractional part
  kInteger,  // decimal text
  kSwitch,   // "true", "false" or empty
  kText,
};

// One row of the settings table. A row's position is its field number, so a row added or moved
// without the same change in KivConfig::Field would shift every later setting onto the wrong key.
struct Key {
  const char* name;
  Kind kind;
  // Used when the key is absent, when its value has the wrong type and, for text, when the value
  // is empty.
  const char* fallback;
  bool secret;  // the value never reaches a log line
};

// In the order of KivConfig::Field.
constexpr Key kKeys[KivConfig::kFieldCount] = {
    {"speech_noise_threshold", kReal, "-2", false},
    {"debug_level", kInteger, "4", false},
    {"debug_path", kText, "", false},
    {"url", kText, "", false},
    {"host", kText, "", false},
    {"key", kText, "", true},
    {"token", kText, "", true},
    {"et_url", kText, "", false},
    {"et_app", kText, "", false},
    {"et_appkey", kText, "", true},
    {"et_token", kText, "", true},
    {"dns_timeout", kInteger, "5000", false},
    {"send_timeout_on_httpdns", kInteger, "5000", false},
    {"send_timeout_on_localdns", kInteger, "5000", false},
    {"enable_direct_host", kSwitch, "", false},
    {"sample_rate", kInteger, "16000", false},
    {"vocab_default_weight", kInteger, "2", false},
    {"max_start_silence", kInteger, "-1", false},
    {"max_end_silence", kInteger, "-1", false},
    {"max_sentence_silence", kInteger, "-1", false},
    {"enable_intermediate_result", kSwitch, "", false},
    {"enable_sentence_detection", kSwitch, "", false},
    {"enable_punctuation_prediction", kSwitch, "", false},
    {"enable_inverse_text_normalization", kSwitch, "", false},
    {"enable_voice_detection", kSwitch, "", false},
    {"enable_decoder_vad", kSwitch, "", false},
    {"enable_word_level_result", kSwitch, "", false},
    {"enable_words", kSwitch, "", false},
    {"enable_ignore_sentence_timeout", kSwitch, "", false},
    {"disfluency", kSwitch, "", false},
    {"vad_model", kSwitch, "", false},
    {"sr_format", kText, "opus", false},
    {"sr_model", kText, "", false},
    {"kws_format", kText, "opu", false},
    {"wuw_model", kText, "", false},
    {"customization_id", kText, "", false},
    {"vocabulary_id", kText, "", false},
    {"extend_config", kText, "", false},
};

// The field's text from a present member; false when the member's kind
// cannot be read as the key's kind.
bool Convert(const Key& key, const Json::Value& member, std::string* text) {
  // Each case writes the text only after its conversion has succeeded, so a refused member leaves
  // it untouched.
  switch (key.kind) {
    case kReal: {
      double value = 0;
      if (!orv::JsonAsDouble(member, &value)) return false;
      *text = ToString(value);
      LogI(kTag, "read kiv config %s: %f", key.name, value);
      return true;
    }
    case kInteger: {
      int32_t value = 0;
      if (!orv::JsonAsInt(member, &value)) return false;
      *text = IntToString(value);
      LogI(kTag, "read kiv config %s: %d", key.name, value);
      return true;
    }
    case kSwitch: {
      bool on = false;
      if (!orv::JsonAsBool(member, &on)) return false;
      *text = on ? "true" : "false";
      LogI(kTag, "read kiv config %s: %d", key.name, on ? 1 : 0);
      return true;
    }
    case kText: {
      std::string value;
      // An empty string counts as not set: "sr_format": "" yields "opus". The log line below
      // prints the value as read, so it shows an empty text in that case.
      if (!orv::JsonAsString(member, &value)) return false;
      *text = value.empty() ? std::string(key.fallback) : value;
      if (key.secret) {
        LogI(kTag, "read kiv config %s", key.name);
      } else {
        LogI(kTag, "read kiv config %s: %s", key.name, orv::LoggableUrl(value).c_str());
      }
      return true;
    }
  }
  // Reached only by a kind outside the enumerators, as each case returns.
  return false;
}

}  // namespace

// Gives every field its fallback, so the object is usable without ReadConfig.
KivConfig::KivConfig() {
  for (int i = 0; i < kFieldCount; ++i) fields_[i] = kKeys[i].fallback;
}

const char* KivConfig::KeyName(Field field) {
  return field >= 0 && field < kFieldCount ? kKeys[field].name : "";
}

// A null path, an unreadable file or broken JSON returns before any field is touched, which keeps
// the earlier values.
void KivConfig::ReadConfig(const char* path) {
  if (path == nullptr) {
    LogE(kTag, "workspace path is nullptr!");
    return;
  }
  std::string content;
  if (access(path, R_OK) != 0 || !orv::ReadTextFile(path, &content)) {
    LogE(kTag, "%s cannot read or not exists.", path);
    return;
  }
  LogI(kTag, "Json path is %s.", path);
  Json::Value root;
  if (!orv::ParseJson(content, orv::JsonParseMode::kLenient, &root)) {
    LogE(kTag, "wrong json format in %s.", path);
    return;
  }
  // The section and its members point into `root`, which must therefore outlive the loop.
  const Json::Value* section = orv::JsonMember(root, "kiv_config");
  if (section != nullptr && !section->isObject()) {
    LogW(kTag, "kiv_config has a wrong json type, ignored");
    // From here a section of the wrong type is treated like a missing one, and every field gets
    // its fallback.
    section = nullptr;
  }
  for (int i = 0; i < kFieldCount; ++i) {
    const Key& key = kKeys[i];
    const Json::Value* member = section == nullptr ? nullptr : orv::JsonMember(*section, key.name);
    std::string text;
    if (member != nullptr && !Convert(key, *member, &text)) {
      LogW(kTag, "%s has a wrong json type, ignored", key.name);
      // One bad member costs only its own field, which then takes the same path as an absent key.
      member = nullptr;
    }
    fields_[i] = member == nullptr ? std::string(key.fallback) : text;
  }
}

const std::string& KivConfig::Logged(Field field) const {
  LogI(kTag, "kiv config get %s %s", kKeys[field].name, fields_[field].c_str());
  // The caller gets a reference to the stored text, so a later setter or ReadConfig changes what
  // it sees.
  return fields_[field];
}

void KivConfig::SetText(Field field, const char* text) {
  // An empty text is ignored, so this cannot clear a field.
  if (TextUtils::IsEmpty(text)) return;
  fields_[field] = text;
}

void KivConfig::SetInt(Field field, int32_t value) { fields_[field] = IntToString(value); }

// Writes the same two words as Convert. After this the field no longer has the empty text that
// marks an unset switch.
void KivConfig::SetSwitch(Field field, bool on) { fields_[field] = on ? "true" : "false"; }

void KivConfig::SetSpeechNoiseThreshold(float threshold) {
  // The value stays a float up to its conversion; widened to double, 0.1f would be about
  // 0.1000000015.
  fields_[kSpeechNoiseThreshold] = FloatToString(threshold);
}
