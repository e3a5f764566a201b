/*
 * Stands in for the speech engine in dialog tests by turning calls into text entries and answering
 * with codes the test has set, or with fixed values. The entries and the stored context share one
 * mutex, while the scripted codes are atomics that a test can change from another thread. Where a
 * call has a hook, it runs with that mutex free, so it can read the record or block without
 * stalling other calls. Session calls write their entry first, then run the hook, and load any
 * scripted code last, so a hook can still change the answer of the call it runs in.
 */
#include "scripted_asr_engine.h"

#include <json/value.h>

#include "core/json_writer.h"
#include "engine/dialog_config.h"

namespace orv::test {

void ScriptedAsrEngine::Record(const std::string& call) {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back(call);
}

std::vector<std::string> ScriptedAsrEngine::Calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

// Matches the whole entry or the name followed by an opening parenthesis, so a longer name with
// the same beginning is not counted. With "Start(null)" and "StartTextDialog(hi)" recorded,
// Count("Start") gives 1.
int ScriptedAsrEngine::Count(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  int n = 0;
  for (const std::string& call : calls_) {
    // Searching backwards from position 0 can only match at the very start, which makes this a
    // prefix test.
    if (call == name || call.rfind(name + "(", 0) == 0) ++n;
  }
  return n;
}

void ScriptedAsrEngine::ClearCalls() {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.clear();
}

Context ScriptedAsrEngine::GetContext() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return context_;
}

int32_t ScriptedAsrEngine::Initialize(const std::vector<AudioConfig>&, bool, bool, bool local_sr,
                                      const std::string& grammar_tag, const std::string&, const std::string&,
                                      int32_t language, int32_t service_mode, const KivConfig&,
                                      const Context& context) {
  // Only four of the arguments reach the entry: tag "g", language 1, mode 0 and no local
  // recognition give "Initialize(g,1,0,cloud)".
  Record("Initialize(" + grammar_tag + "," + std::to_string(language) + "," + std::to_string(service_mode) + "," +
         (local_sr ? "local" : "cloud") + ")");
  {
    // Record takes this same non-recursive mutex, so it has to return before the lock is taken
    // here.
    std::lock_guard<std::mutex> lock(mutex_);
    context_ = context;
  }
  return initialize_result.load();
}

int32_t ScriptedAsrEngine::Uninitialize() {
  Record("Uninitialize");
  // As the real engine does, the last report ends the event thread.
  events_->SendAsrDestroy();
  return 0;
}

// Leaves no entry in the record. The hook runs before the lock, but `edit` runs under it, so
// `edit` must not call back into methods that lock, such as GetContext or Calls, or it would
// deadlock.
void ScriptedAsrEngine::EditContext(const std::function<void(Context&)>& edit) {
  if (on_edit_context) on_edit_context();
  std::lock_guard<std::mutex> lock(mutex_);
  edit(context_);
}

int32_t ScriptedAsrEngine::Prepare() {
  Record("Prepare");
  return prepare_result.load();
}

int32_t ScriptedAsrEngine::Start(const DialogConfig& config, const char* context_text) {
  Record(std::string("Start(") + (context_text != nullptr ? context_text : "null") + ")");
  if (on_start) on_start();
  // Stored after the hook, so while on_start is running a reader still sees the previous mode, or
  // -1 before the first Start.
  started_vad_mode.store(config.GetVadMode());
  return start_result.load();
}

int32_t ScriptedAsrEngine::Stop() {
  Record("Stop");
  if (on_stop) on_stop();
  return stop_result.load();
}

int32_t ScriptedAsrEngine::Cancel() {
  Record("Cancel");
  if (on_cancel) on_cancel();
  return 0;
}

int32_t ScriptedAsrEngine::ResumeAsr() {
  Record("ResumeAsr");
  return 0;
}

void ScriptedAsrEngine::SetVadMode(int32_t mode, bool cloud_vad) {
  Record("SetVadMode(" + std::to_string(mode) + "," + (cloud_vad ? "cloud" : "local") + ")");
}

void ScriptedAsrEngine::PushVadFrontTimeout(int32_t ms) { Record("PushVadFrontTimeout(" + std::to_string(ms) + ")"); }

void ScriptedAsrEngine::PushVadBackTimeout(int32_t ms) { Record("PushVadBackTimeout(" + std::to_string(ms) + ")"); }

void ScriptedAsrEngine::RestoreVadFrontTimeout() { Record("RestoreVadFrontTimeout"); }

void ScriptedAsrEngine::RestoreVadBackTimeout() { Record("RestoreVadBackTimeout"); }

// Joins the entries as name:type pairs, for example "AddDynamicWuw(a:1,b:2)"; an empty list gives
// "AddDynamicWuw()".
int32_t ScriptedAsrEngine::AddDynamicWuw(const List<Wuw>& wuws) {
  std::string names;
  for (const Wuw& wuw : wuws) {
    if (!names.empty()) names += ",";
    names += std::string(wuw.GetName()) + ":" + std::to_string(wuw.GetType());
  }
  Record("AddDynamicWuw(" + names + ")");
  return 0;
}

int32_t ScriptedAsrEngine::UnloadDynamicWuw() {
  Record("UnloadDynamicWuw");
  return 0;
}

int32_t ScriptedAsrEngine::StartTextDialog(const DialogConfig&, const char* query, const char*,
                                           uint32_t number) {
  Record(std::string("StartTextDialog(") + (query != nullptr ? query : "null") + ")");
  // Set before the hook, so on_start can already use this dialog's number. The same hook serves
  // Start, and the record tells which call ran it.
  text_dialog.store(number);
  if (on_start) on_start();
  return text_dialog_result.load();
}

int32_t ScriptedAsrEngine::StopTextDialog() {
  Record("StopTextDialog");
  if (on_stop_text) on_stop_text();
  return 0;
}

int32_t ScriptedAsrEngine::SetParam(const std::string& json) {
  Record("SetParam(" + json + ")");
  return set_param_result.load();
}

int32_t ScriptedAsrEngine::UpdateContext(const char* context_text, bool flag) {
  Record(std::string("UpdateContext(") + (context_text != nullptr ? context_text : "null") + "," +
         (flag ? "1" : "0") + ")");
  return 0;
}

int32_t ScriptedAsrEngine::UpdateHotwords(const List<Hotword>& hotwords) {
  std::string names;
  for (const Hotword& hotword : hotwords) {
    if (!names.empty()) names += ",";
    names += hotword.GetName();
  }
  Record("UpdateHotwords(" + names + ")");
  return 0;
}

// Both pointers must be non-null, since they are appended to a std::string without the "null"
// fallback used in other calls.
int32_t ScriptedAsrEngine::SetParameter(const char* name, const char* value) {
  Record(std::string("SetParameter(") + name + "," + value + ")");
  return 0;
}

std::string ScriptedAsrEngine::GetKwsVersion(const std::string& name) {
  Record("GetKwsVersion(" + name + ")");
  if (name == "kws_engine") return "engine-1.0";
  if (name == "kws_model") return "model-2.0";
  return "";
}

void ScriptedAsrEngine::ResetKwsActors() { Record("ResetKwsActors"); }

int32_t ScriptedAsrEngine::UpdateKivAsrParams(const Json::Value& params) {
  Record("UpdateKivAsrParams(" + WriteJsonLine(params) + ")");
  return kiv_params_result.load();
}

int32_t ScriptedAsrEngine::SetEnableVoiceDetection(bool enable) {
  Record(std::string("SetEnableVoiceDetection(") + (enable ? "true" : "false") + ")");
  return 0;
}

int32_t ScriptedAsrEngine::SetDirectIp(const char* ip) {
  Record(std::string("SetDirectIp(") + (ip != nullptr ? ip : "null") + ")");
  return 0;
}

int32_t ScriptedAsrEngine::SetHttpDnsTimeout(int32_t ms) {
  Record("SetHttpDnsTimeout(" + std::to_string(ms) + ")");
  return 0;
}

int32_t ScriptedAsrEngine::SetLocalDnsTimeout(int32_t ms) {
  Record("SetLocalDnsTimeout(" + std::to_string(ms) + ")");
  return 0;
}

int32_t ScriptedAsrEngine::SelectRecorder(int32_t id) {
  Record("SelectRecorder(" + std::to_string(id) + ")");
  return 0;
}

int32_t ScriptedAsrEngine::SetAudioFormat(int32_t format) {
  Record("SetAudioFormat(" + std::to_string(format) + ")");
  return audio_format_result.load();
}

// The returned factory keeps `out` itself, so the pointed-to variable must outlive it. Each run
// overwrites the variable with the newest engine.
AsrEngineFactory ScriptedFactory(ScriptedAsrEngine** out) {
  return [out](AsrEngineOwner* owner, DialogEventCallbackIf* events) {
    // Ownership leaves with the return value, so the raw pointer in `*out` is valid only as long
    // as the receiver keeps the engine.
    auto engine = std::make_unique<ScriptedAsrEngine>(owner, events);
    *out = engine.get();
    return engine;
  };
}

}  // namespace orv::test
