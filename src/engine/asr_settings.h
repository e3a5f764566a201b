// AsrSettings: the speech engine's settings. The cloud configuration (a
// copy the cloud wrappers follow), the last voice dialog's configuration,
// the request context, the wake-word verification settings per keyword
// type, the speech customisation id and the last text dialog's uuid.
//
// Thread-safety: three locks, each taken alone but in the dialog's start,
// which takes the context's under the configuration's (the multi-turn
// check): the configuration's (the cloud configuration, the dialog's
// configuration, the customisation id, the text dialog's uuid), the
// context's and the verification settings'. Every reader gets a copy; the
// edits run under the lock of what they edit and take no other lock.
#ifndef ORV_ENGINE_ASR_SETTINGS_H_
#define ORV_ENGINE_ASR_SETTINGS_H_

#include <json/value.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "cloud/kiv_config.h"
#include "core/context.h"
#include "core/thread_safety.h"
#include "engine/dialog_config.h"

namespace orv {

// One wake-word verification setting of a keyword type.
struct WwvSetting {
  int32_t type = 0;
  std::string name;
  int32_t timeout_ms = 0;
  bool enabled = false;
};

class AsrSettings {
 public:
  AsrSettings() = default;
  AsrSettings(const AsrSettings&) = delete;
  AsrSettings& operator=(const AsrSettings&) = delete;

  // --- the cloud configuration and the dialog's ---
  KivConfig GetKivConfig() const EXCLUDES(kiv_mutex_);
  void SetKivConfig(const KivConfig& config) EXCLUDES(kiv_mutex_);
  void EditKivConfig(const std::function<void(KivConfig&)>& edit) EXCLUDES(kiv_mutex_);
  DialogConfig GetDialogConfig() const EXCLUDES(kiv_mutex_);
  // The last voice dialog asked for the awake tail.
  bool IsAwakeTailEnabled() const EXCLUDES(kiv_mutex_);
  // Keeps the key, token and model a dialog's configuration brings in the
  // cloud configuration; a dialog with neither key nor token after one
  // with either gives the product's (`product_key`, `product_token`) back.
  // True when a credential or the model changed (the wrappers must follow).
  bool ApplyDialogKeys(const DialogConfig& config, const std::string& product_key, const std::string& product_token)
      EXCLUDES(kiv_mutex_);
  // A voice dialog's start: in the dialog modes (`keep` true) its
  // configuration is kept and the context's wake-up mode turns "mturn" when
  // it continues the last voice or text dialog. The cloud configuration.
  KivConfig StartVoiceDialog(const DialogConfig& config, bool keep) EXCLUDES(kiv_mutex_, context_mutex_);
  // A text dialog's start: its uuid kept; the cloud configuration as it was
  // (the text request's), after which the direct host is off.
  KivConfig StartTextDialog(const std::string& dialog_id) EXCLUDES(kiv_mutex_);
  std::string GetSpeechCustomizationId() const EXCLUDES(kiv_mutex_);
  void SetSpeechCustomizationId(const std::string& id) EXCLUDES(kiv_mutex_);

  // --- the context ---
  Context GetContext() const EXCLUDES(context_mutex_);
  void SetContext(const Context& context) EXCLUDES(context_mutex_);
  void EditContext(const std::function<void(Context&)>& edit) EXCLUDES(context_mutex_);

  // --- the wake-word verification settings ---
  std::vector<WwvSetting> GetWwvSettings() const EXCLUDES(wwv_mutex_);
  void EditWwvSettings(const std::function<void(std::vector<WwvSetting>&)>& edit) EXCLUDES(wwv_mutex_);
  // The verification of keyword type `type` is on.
  bool IsWwvEnabled(int32_t type) const EXCLUDES(wwv_mutex_);

  // The recognizer's keys of the application (UpdateKivAsrParams) into the
  // cloud configuration: each key found and of its type is taken; the first
  // of the wrong type ends the walk with kOrvErrInvalidParam (logged).
  int32_t UpdateKivAsrParams(const Json::Value& params) EXCLUDES(kiv_mutex_);
  // The verification settings of the application (SetParam: an array of
  // "type", "wwv_enable" and "wwv_timeout" texts); kOrvErrInvalidParam when
  // the text is no JSON array.
  int32_t SetWwvParams(const std::string& json) EXCLUDES(wwv_mutex_);

 private:
  mutable orv::Mutex kiv_mutex_ ACQUIRED_BEFORE(context_mutex_);
  KivConfig kiv_config_ GUARDED_BY(kiv_mutex_);
  DialogConfig dialog_config_ GUARDED_BY(kiv_mutex_);  // the last voice dialog's configuration
  std::string speech_customization_id_ GUARDED_BY(kiv_mutex_);
  std::string last_text_dialog_uuid_ GUARDED_BY(kiv_mutex_);
  mutable orv::Mutex context_mutex_;
  Context context_ GUARDED_BY(context_mutex_);
  mutable orv::Mutex wwv_mutex_;
  std::vector<WwvSetting> wwv_settings_ GUARDED_BY(wwv_mutex_);
};

}  // namespace orv

#endif  // ORV_ENGINE_ASR_SETTINGS_H_
