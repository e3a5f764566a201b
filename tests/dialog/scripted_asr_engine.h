// A speech engine for the dialog engine's tests: it records every call (name
// and arguments) and answers with scripted codes. Reports reach the dialog
// engine the way the real speech engine sends them, through the event
// callback it was built with ("dialog_event_callback").
//
// Thread-safety: calls may arrive on any thread; the record is locked.
#ifndef ORV_TESTS_DIALOG_SCRIPTED_ASR_ENGINE_H_
#define ORV_TESTS_DIALOG_SCRIPTED_ASR_ENGINE_H_

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/context.h"
#include "engine/asr_engine_if.h"
#include "engine/dialog_event_callback_if.h"

namespace orv::test {

class ScriptedAsrEngine : public AsrEngineIf {
 public:
  ScriptedAsrEngine(AsrEngineOwner* owner, DialogEventCallbackIf* events) : owner_(owner), events_(events) {}

  // Scripted answers.
  std::atomic<int32_t> initialize_result{0};
  std::atomic<int32_t> prepare_result{0};
  std::atomic<int32_t> start_result{0};
  std::atomic<int32_t> stop_result{0};
  std::atomic<int32_t> text_dialog_result{0};
  // The number the last StartTextDialog was given.
  std::atomic<uint32_t> text_dialog{0};
  // The vad mode of the configuration the last Start was given, read once
  // on_start has run.
  std::atomic<int32_t> started_vad_mode{-1};
  std::atomic<int32_t> set_param_result{0};
  std::atomic<int32_t> kiv_params_result{0};
  std::atomic<int32_t> audio_format_result{0};
  // Run inside Start (and StartTextDialog) and Stop (set them before the
  // dialog engine can call them).
  std::function<void()> on_start;
  std::function<void()> on_stop;
  // Run inside StopTextDialog and Cancel, and inside EditContext (the dialog
  // start fills the context before it starts the session).
  std::function<void()> on_stop_text;
  std::function<void()> on_cancel;
  std::function<void()> on_edit_context;

  DialogEventCallbackIf* events() { return events_; }
  AsrEngineOwner* owner() { return owner_; }

  // Every call so far, as "Name" or "Name(args)".
  std::vector<std::string> Calls() const;
  int Count(const std::string& name) const;  // calls whose name is `name`
  void ClearCalls();
  Context GetContext() const;

  int32_t Initialize(const std::vector<AudioConfig>& audio_configs, bool enable_recorder_by_user,
                     bool enable_callback_recording, bool enable_local_sr, const std::string& grammar_tag,
                     const std::string& workspace, const std::string& save_path, int32_t language,
                     int32_t service_mode, const KivConfig& kiv_config, const Context& context) override;
  int32_t Uninitialize() override;
  void EditContext(const std::function<void(Context&)>& edit) override;
  int32_t Prepare() override;
  int32_t Start(const DialogConfig& config, const char* context_text) override;
  int32_t Stop() override;
  int32_t Cancel() override;
  int32_t ResumeAsr() override;
  void SetVadMode(int32_t mode, bool cloud_vad) override;
  void PushVadFrontTimeout(int32_t ms) override;
  void PushVadBackTimeout(int32_t ms) override;
  void RestoreVadFrontTimeout() override;
  void RestoreVadBackTimeout() override;
  int32_t AddDynamicWuw(const List<Wuw>& wuws) override;
  int32_t UnloadDynamicWuw() override;
  int32_t StartTextDialog(const DialogConfig& config, const char* query, const char* context_text,
                          uint32_t text_dialog) override;
  int32_t StopTextDialog() override;
  int32_t SetParam(const std::string& json) override;
  int32_t UpdateContext(const char* context_text, bool flag) override;
  int32_t UpdateHotwords(const List<Hotword>& hotwords) override;
  int32_t SetParameter(const char* name, const char* value) override;
  std::string GetKwsVersion(const std::string& name) override;
  void ResetKwsActors() override;
  int32_t UpdateKivAsrParams(const Json::Value& params) override;
  int32_t SetEnableVoiceDetection(bool enable) override;
  int32_t SetDirectIp(const char* ip) override;
  int32_t SetHttpDnsTimeout(int32_t ms) override;
  int32_t SetLocalDnsTimeout(int32_t ms) override;
  int32_t SelectRecorder(int32_t id) override;
  int32_t SetAudioFormat(int32_t format) override;

 private:
  void Record(const std::string& call);

  AsrEngineOwner* const owner_;
  DialogEventCallbackIf* const events_;
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  Context context_;
};

// A factory that builds a ScriptedAsrEngine and leaves a pointer to it in
// `*out` (owned by the dialog engine).
AsrEngineFactory ScriptedFactory(ScriptedAsrEngine** out);

}  // namespace orv::test

#endif  // ORV_TESTS_DIALOG_SCRIPTED_ASR_ENGINE_H_
