/*
 * Keeps the settings the engine's threads share and hands them out by value, so a caller works on
 * its own copy after the lock is released. A dialog's credentials first go into the cloud
 * configuration through ApplyDialogKeys; StartVoiceDialog then stores the dialog and returns the
 * configuration to use, while StartTextDialog leaves behind the uuid by which a later voice turn
 * is recognised as a continuation. The two JSON entry points at the end change single values in
 * place: one stops at the first value of a wrong type, the other skips elements it cannot use.
 */
#include "engine/asr_settings.h"

#include <json/value.h>

#include "core/json_writer.h"
#include "core/log.h"
#include "core/orv_codes.h"
#include "engine/local_engine_keys.h"
#include "core/secrets.h"

namespace orv {
namespace {
constexpr const char* kTag = "AsrEngine";
}  // namespace

KivConfig AsrSettings::GetKivConfig() const {
  orv::MutexLock lock(kiv_mutex_);
  return kiv_config_;
}

void AsrSettings::SetKivConfig(const KivConfig& config) {
  orv::MutexLock lock(kiv_mutex_);
  kiv_config_ = config;
}

// Reads and changes in one hold of the lock. A GetKivConfig followed by a SetKivConfig would
// overwrite whatever another thread stored in between. The callback runs with kiv_mutex_ held, so
// it must not call a method here that takes it.
void AsrSettings::EditKivConfig(const std::function<void(KivConfig&)>& edit) {
  orv::MutexLock lock(kiv_mutex_);
  edit(kiv_config_);
}

DialogConfig AsrSettings::GetDialogConfig() const {
  orv::MutexLock lock(kiv_mutex_);
  return dialog_config_;
}

bool AsrSettings::IsAwakeTailEnabled() const {
  orv::MutexLock lock(kiv_mutex_);
  return dialog_config_.IsEnableAwakeTail();
}

// Must run before StartVoiceDialog for the same dialog, because dialog_config_ has to be the
// previous one still. Say the last dialog brought key "k1" and this one brings none: the last key
// is found and the product's pair goes back in. With the new dialog already stored, the last key
// would read empty and "k1" would stay.
bool AsrSettings::ApplyDialogKeys(const DialogConfig& config, const std::string& product_key,
                                  const std::string& product_token) {
  const std::string key = config.GetAppKey();
  const std::string token = config.GetToken();
  LogI(kTag, "dialog config key %s", key.empty() ? "" : kHiddenValue);
  bool changed = false;
  orv::MutexLock lock(kiv_mutex_);
  // Both must be empty to count as a dialog without credentials. With only one given, the other
  // branch replaces that one and leaves its partner as it is.
  if (key.empty() && token.empty()) {
    const std::string last_key = dialog_config_.GetAppKey();
    const std::string last_token = dialog_config_.GetToken();
    LogI(kTag, "last dialog config key %s", last_key.empty() ? "" : kHiddenValue);
    if (!last_key.empty() || !last_token.empty()) {
      kiv_config_.SetKey(product_key.c_str());
      kiv_config_.SetToken(product_token.c_str());
      changed = true;
    }
  } else {
    LogI(kTag, "current kiv config key %s", kiv_config_.GetKey().empty() ? "" : kHiddenValue);
    if (!key.empty() && key != kiv_config_.GetKey()) {
      kiv_config_.SetKey(key.c_str());
      changed = true;
    }
    if (!token.empty() && token != kiv_config_.GetToken()) {
      kiv_config_.SetToken(token.c_str());
      changed = true;
    }
  }
  // The model may be null or empty, and then the one set before stays. Unlike the key and token it
  // is not compared, so naming the same model again still returns true.
  const char* model = config.GetModel();
  if (model != nullptr && model[0] != '\0') {
    LogI(kTag, "use custom sr model %s", model);
    kiv_config_.SetSrModel(model);
    changed = true;
  }
  return changed;
}

KivConfig AsrSettings::StartVoiceDialog(const DialogConfig& config, bool keep) {
  const std::string uuid = config.GetUuid();
  orv::MutexLock lock(kiv_mutex_);
  if (keep) {
    orv::MutexLock context(context_mutex_);
    // Compared before dialog_config_ is overwritten below; afterwards the uuid would match itself.
    // An empty uuid never continues a dialog, and a wake-up mode other than "auto" is left alone.
    // After voice dialog "v" and text dialog "t", an "auto" start with either uuid turns "mturn".
    if (context_.wakeup_mode == "auto" && !uuid.empty() &&
        (uuid == dialog_config_.GetUuid() || (!last_text_dialog_uuid_.empty() && uuid == last_text_dialog_uuid_))) {
      LogI(kTag, "it is a multi-turn dialog");
      context_.wakeup_mode = "mturn";
    }
    dialog_config_ = config;
    LogI(kTag, "load dialog config with uuid=%s userdata=%s", uuid.c_str(),
         config.GetUserData() != nullptr ? config.GetUserData() : "");
  } else {
    LogI(kTag, "ignore dialog config in asr mode or local mode");
  }
  // The copy is made before the lock is released, so it cannot mix in another thread's edit.
  return kiv_config_;
}

KivConfig AsrSettings::StartTextDialog(const std::string& dialog_id) {
  orv::MutexLock lock(kiv_mutex_);
  // The last voice dialog's configuration is not touched, so its uuid can still be continued after
  // this text dialog.
  last_text_dialog_uuid_ = dialog_id;
  const KivConfig kiv = kiv_config_;
  // The text request keeps the configuration as it was before this.
  kiv_config_.SetEnableDirectHost(false);
  return kiv;
}

std::string AsrSettings::GetSpeechCustomizationId() const {
  orv::MutexLock lock(kiv_mutex_);
  return speech_customization_id_;
}

void AsrSettings::SetSpeechCustomizationId(const std::string& id) {
  orv::MutexLock lock(kiv_mutex_);
  speech_customization_id_ = id;
}

Context AsrSettings::GetContext() const {
  orv::MutexLock lock(context_mutex_);
  return context_;
}

void AsrSettings::SetContext(const Context& context) {
  orv::MutexLock lock(context_mutex_);
  context_ = context;
}

// The callback holds context_mutex_ and must not call anything that takes kiv_mutex_:
// StartVoiceDialog takes the two in the opposite order, and the threads could deadlock.
void AsrSettings::EditContext(const std::function<void(Context&)>& edit) {
  orv::MutexLock lock(context_mutex_);
  edit(context_);
}

std::vector<WwvSetting> AsrSettings::GetWwvSettings() const {
  orv::MutexLock lock(wwv_mutex_);
  return wwv_settings_;
}

// The one way to add or remove entries; SetWwvParams only changes those already here.
void AsrSettings::EditWwvSettings(const std::function<void(std::vector<WwvSetting>&)>& edit) {
  orv::MutexLock lock(wwv_mutex_);
  edit(wwv_settings_);
}

bool AsrSettings::IsWwvEnabled(int32_t type) const {
  orv::MutexLock lock(wwv_mutex_);
  // The first entry of the type decides, and a type without an entry counts as off.
  for (const WwvSetting& setting : wwv_settings_) {
    if (setting.type == type) return setting.enabled;
  }
  return false;
}

// --- the keys of UpdateKivAsrParams and SetParam ------------------------------

int32_t AsrSettings::UpdateKivAsrParams(const Json::Value& params) {
  int32_t result = 0;
  enum Kind { kInt, kBool, kString, kFloat, kObject };
  struct Key {
    const char* name;
    Kind kind;
    const char* wrong;
  };
  static const Key kKeys[] = {
      {"max_start_silence", kInt, "max_start_silence should be an int"},
      {"max_end_silence", kInt, "max_end_silence should be an int"},
      {"max_sentence_silence", kInt, "max_sentence_silence should be an int"},
      {"enable_intermediate_result", kBool, "enable_intermediate_result should be an bool"},
      {"enable_sentence_detection", kBool, "enable_sentence_detection should be an bool"},
      {"enable_punctuation_prediction", kBool, "enable_punctuation_prediction should be an bool"},
      {"enable_inverse_text_normalization", kBool, "enable_inverse_text_normalization should be an bool"},
      {"enable_voice_detection", kBool, "enable_voice_detection should be an bool"},
      {"enable_decoder_vad", kBool, "enable_decoder_vad should be an bool"},
      {"enable_word_level_result", kBool, "enable_word_level_result should be an bool"},
      {"enable_words", kBool, "enable_words should be an bool"},
      {"enable_ignore_sentence_timeout", kBool, "enable_ignore_sentence_timeout should be an bool"},
      {"disfluency", kBool, "disfluency should be an bool"},
      {"vad_model", kBool, "vad_model should be an bool"},
      {"sample_rate", kInt, "sample_rate should be an int"},
      {"sr_format", kString, "sr_format should be a string"},
      {"speech_noise_threshold", kFloat, "speech_noise_threshold should be an float"},
      {"extend_config", kObject, "extend_config should be an object"},
  };
  orv::MutexLock lock(kiv_mutex_);
  // Walks the table's order, not the JSON's, and keeps what was set before a failure. With
  // max_start_silence 5000 and max_end_silence "800", the first is stored, the second ends the
  // walk and sample_rate is never looked at. A missing key is only logged.
  for (const Key& key : kKeys) {
    const Json::Value* value = JsonMember(params, key.name);
    if (value == nullptr) {
      LogW(kTag, "cannot find %s in params", key.name);
      continue;
    }
    // A std::string makes the == tests below compare text; on the bare pointers they would compare
    // addresses.
    const std::string name = key.name;
    bool ok = false;
    switch (key.kind) {
      case kInt:
        // A text such as "800" or a number outside the int range fails here, before asInt could
        // throw on it.
        ok = value->isInt();
        if (!ok) break;
        LogI(kTag, "add KEY[%s] as VALUE[%d]", key.name, value->asInt());
        if (name == "max_start_silence") kiv_config_.SetMaxStartSilence(value->asInt());
        if (name == "max_end_silence") kiv_config_.SetMaxEndSilence(value->asInt());
        if (name == "max_sentence_silence") kiv_config_.SetMaxSentenceSilence(value->asInt());
        if (name == "sample_rate") kiv_config_.SetSampleRate(value->asInt());
        break;
      // The braces confine `on`; without them the later case labels would jump past its
      // initialisation, which does not compile.
      case kBool: {
        ok = value->isBool();
        if (!ok) break;
        const bool on = value->asBool();
        LogI(kTag, "add KEY[%s] as VALUE[%d]", key.name, on ? 1 : 0);
        if (name == "enable_intermediate_result") kiv_config_.SetEnableIntermediateResult(on);
        if (name == "enable_sentence_detection") kiv_config_.SetEnableSentenceDetection(on);
        if (name == "enable_punctuation_prediction") kiv_config_.SetEnablePunctuationPrediction(on);
        if (name == "enable_inverse_text_normalization") kiv_config_.SetEnableInverseTextNormalization(on);
        if (name == "enable_voice_detection") kiv_config_.SetEnableVoiceDetection(on);
        if (name == "enable_decoder_vad") kiv_config_.SetEnableDecoderVad(on);
        if (name == "enable_word_level_result") kiv_config_.SetEnableWordLevelResult(on);
        if (name == "enable_words") kiv_config_.SetEnableWords(on);
        if (name == "enable_ignore_sentence_timeout") kiv_config_.SetEnableIgnoreSentenceTimeout(on);
        if (name == "disfluency") kiv_config_.SetDisfluency(on);
        if (name == "vad_model") kiv_config_.SetVadModel(on);
        break;
      }
      case kString:
        ok = value->isString();
        if (!ok) break;
        // ok is already true, so an empty format is logged and the old one kept, but the walk goes
        // on. This case does not test the name: a second text key in the table would need such a
        // test.
        if (value->asString().empty()) {
          LogE(kTag, "sr_format is empty");
          break;
        }
        LogI(kTag, "add KEY[sr_format] as VALUE[%s]", value->asCString());
        kiv_config_.SetSrFormat(value->asCString());
        break;
      case kFloat:
        // Accepts whole numbers too, so a threshold of 1 is as good as 1.0.
        ok = value->isNumeric();
        if (ok) kiv_config_.SetSpeechNoiseThreshold(value->asFloat());
        break;
      case kObject:
        ok = value->isObject();
        if (ok) kiv_config_.SetExtendConfig(WriteJsonLine(*value).c_str());
        break;
    }
    // Outside the switch, so this break ends the walk itself.
    if (!ok) {
      LogE(kTag, "%s", key.wrong);
      result = kOrvErrInvalidParam;
      break;
    }
  }
  return result;
}

int32_t AsrSettings::SetWwvParams(const std::string& json) {
  if (IsLogWritten(kLogLevelInfo)) LogI(kTag, "SetParam with %s", LoggableJson(json).c_str());
  Json::Value root;
  // Parsed before the lock is taken: malformed text changes nothing and holds up no reader.
  if (!ParseJson(json, JsonParseMode::kStrict, &root)) {
    LogE(kTag, "parse param failed");
    return kOrvErrInvalidParam;
  }
  if (!root.isArray()) {
    LogE(kTag, "parse param not array");
    return kOrvErrInvalidParam;
  }
  orv::MutexLock lock(wwv_mutex_);
  for (const Json::Value& element : root) {
    const Json::Value* type = JsonMember(element, "type");
    const Json::Value* enable = JsonMember(element, "wwv_enable");
    // Both values must be JSON texts. An element with a boolean true for "wwv_enable" is skipped
    // without a log, and the call still returns 0.
    if (type == nullptr || enable == nullptr || !type->isString() || !enable->isString()) continue;
    const std::string name = type->asString();
    // The JSON "type" is matched against the entry's name, not its numeric type. The loop does not
    // stop at a match, so entries sharing a name all change; an unknown name changes none.
    for (WwvSetting& setting : wwv_settings_) {
      if (setting.name != name) continue;
      // Only the exact text "true" turns it on; "True" or "1" turns it off.
      if (enable->asString() == "true") {
        LogI(kTag, "%s wwv enable", name.c_str());
        setting.enabled = true;
      } else {
        LogI(kTag, "%s wwv disalbe", name.c_str());
        setting.enabled = false;
      }
      const Json::Value* timeout = JsonMember(element, "wwv_timeout");
      if (timeout != nullptr && timeout->isString()) {
        // Parsed into a local, so a bad number leaves the old time-out while the switch set above
        // stays changed.
        int32_t ms = 0;
        if (LocalEngineKeys::ParseDecimal(timeout->asCString(), &ms)) {
          setting.timeout_ms = ms;
        } else {
          LogW(kTag, "wwv_timeout %s is not a number, %d kept", timeout->asCString(), setting.timeout_ms);
        }
      }
    }
  }
  return 0;
}

}  // namespace orv
