// The speech engine's operations as the dialog engine calls them.
//
// The dialog engine (orv::DialogEngineImpl) owns one speech engine and drives
// it only through this interface; the speech engine orv::AsrEngine implements
// it, and tests put a scripted engine behind the same operations. The speech
// engine in turn reaches its owner through AsrEngineOwner and reports every
// event to the owner's DialogEventCallbackIf ("dialog_event_callback").
//
// Thread-safety: the dialog engine calls these operations on the API handler
// thread (under its engine lock) and on "dialog_event_callback" (the dialog's
// state machine calls Cancel and ResumeAsr there, under the scheduler and
// dialog locks). An implementation therefore never waits for
// "dialog_event_callback" inside Cancel, ResumeAsr, Stop, Prepare or the
// time-out operations: that thread may be the caller.
#ifndef ORV_ENGINE_ASR_ENGINE_IF_H_
#define ORV_ENGINE_ASR_ENGINE_IF_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <json/value.h>

#include "audio/audio_config.h"
#include "audio/audio_manager_if.h"
#include "engine/dialog_config.h"

class KivConfig;
class OrvConfig;

namespace orv {

class Context;
class DialogEventCallbackIf;

// What the speech engine needs of the dialog engine that owns it: the audio
// source's host operations (AudioHost: pull microphone audio, audio state,
// level) and these.
class AsrEngineOwner : public AudioHost {
 public:
  ~AsrEngineOwner() override;
  // The product configuration; null when none was given.
  virtual OrvConfig* GetConfig() = 0;
  // Asks the application for a new dialog-parameter text.
  virtual bool RequestUpdateDialog(std::string& out) = 0;
};

class AsrEngineIf {
 public:
  virtual ~AsrEngineIf();

  // Lifecycle. A failed Initialize leaves no thread of the speech engine
  // running; Uninitialize ends with the event callback's SendAsrDestroy,
  // which ends "dialog_event_callback".
  virtual int32_t Initialize(const std::vector<AudioConfig>& audio_configs, bool enable_recorder_by_user,
                             bool enable_callback_recording, bool enable_local_sr, const std::string& grammar_tag,
                             const std::string& workspace, const std::string& save_path, int32_t language,
                             int32_t service_mode, const KivConfig& kiv_config, const Context& context) = 0;
  virtual int32_t Uninitialize() = 0;

  // Runs `edit` on the engine's request context under the engine's context
  // lock (the dialog engine fills the network, address, field-mode and
  // dialect fields at each dialog start).
  virtual void EditContext(const std::function<void(Context&)>& edit) = 0;

  // One voice session.
  virtual int32_t Prepare() = 0;
  virtual int32_t Start(const DialogConfig& config, const char* context_text) = 0;
  virtual int32_t Stop() = 0;
  virtual int32_t Cancel() = 0;
  virtual int32_t ResumeAsr() = 0;
  // Ends the session's cloud request start that still waits for the service
  // as if its own wait had run out (its failure then ends the dialog); false
  // when no start waits.
  virtual bool ExpireCloudStart() { return false; }
  // Any thread, without waiting: a cancel or a release is made. The audio
  // source does not wait for the application's audio callback that runs now
  // (the open of the start it cancels, say), nor for one already asked for
  // (AudioManagerIf::CallOff).
  virtual void CallOffAudio() {}

  // Voice-activity mode and the silence time-outs of the local engine.
  virtual void SetVadMode(int32_t mode, bool cloud_vad) = 0;
  virtual void PushVadFrontTimeout(int32_t ms) = 0;
  virtual void PushVadBackTimeout(int32_t ms) = 0;
  virtual void RestoreVadFrontTimeout() = 0;
  virtual void RestoreVadBackTimeout() = 0;

  // Dynamic wake words.
  virtual int32_t AddDynamicWuw(const List<Wuw>& wuws) = 0;
  virtual int32_t UnloadDynamicWuw() = 0;

  // Text dialogs. The request's outcome is reported with `text_dialog`, the
  // caller's number of this text dialog.
  virtual int32_t StartTextDialog(const DialogConfig& config, const char* query, const char* context_text,
                                  uint32_t text_dialog) = 0;
  virtual int32_t StopTextDialog() = 0;

  // Parameters. SetParam takes the "wwv" array as JSON text.
  virtual int32_t SetParam(const std::string& json) = 0;
  virtual int32_t UpdateContext(const char* context_text, bool flag) = 0;
  virtual int32_t UpdateHotwords(const List<Hotword>& hotwords) = 0;
  virtual int32_t SetParameter(const char* name, const char* value) = 0;
  // "kws_engine" or "kws_model"; any other name gives an empty text. The
  // answer is the caller's own copy.
  virtual std::string GetKwsVersion(const std::string& name) = 0;
  virtual void ResetKwsActors() = 0;
  virtual int32_t UpdateKivAsrParams(const Json::Value& params) = 0;
  virtual int32_t SetEnableVoiceDetection(bool enable) = 0;
  virtual int32_t SetDirectIp(const char* ip) = 0;
  virtual int32_t SetHttpDnsTimeout(int32_t ms) = 0;
  virtual int32_t SetLocalDnsTimeout(int32_t ms) = 0;
  virtual int32_t SelectRecorder(int32_t id) = 0;
  virtual int32_t SetAudioFormat(int32_t format) = 0;
};

// Builds the speech engine of a dialog engine: the owner and the owner's event
// callback, both outliving the speech engine.
using AsrEngineFactory =
    std::function<std::unique_ptr<AsrEngineIf>(AsrEngineOwner* owner, DialogEventCallbackIf* event_callback)>;

}  // namespace orv

#endif  // ORV_ENGINE_ASR_ENGINE_IF_H_
