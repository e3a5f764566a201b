#include "engine/asr_settings.h"

#include "core/log.h"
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

bool AsrSettings::ApplyDialogKeys(const DialogConfig& config, const std::string& product_key,
                                  const std::string& product_token) {
  const std::string key = config.GetAppKey();
  const std::string token = config.GetToken();
  LogI(kTag, "dialog config key %s", key.empty() ? "" : kHiddenValue);
  bool changed = false;
  orv::MutexLock lock(kiv_mutex_);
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
  return kiv_config_;
}

KivConfig AsrSettings::StartTextDialog(const std::string& dialog_id) {
  orv::MutexLock lock(kiv_mutex_);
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

void AsrSettings::EditContext(const std::function<void(Context&)>& edit) {
  orv::MutexLock lock(context_mutex_);
  edit(context_);
}

std::vector<WwvSetting> AsrSettings::GetWwvSettings() const {
  orv::MutexLock lock(wwv_mutex_);
  return wwv_settings_;
}

void AsrSettings::EditWwvSettings(const std::function<void(std::vector<WwvSetting>&)>& edit) {
  orv::MutexLock lock(wwv_mutex_);
  edit(wwv_settings_);
}

bool AsrSettings::IsWwvEnabled(int32_t type) const {
  orv::MutexLock lock(wwv_mutex_);
  for (const WwvSetting& setting : wwv_settings_) {
    if (setting.type == type) return setting.enabled;
  }
  return false;
}

}  // namespace orv
