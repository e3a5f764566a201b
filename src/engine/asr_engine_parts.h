// The pieces of the speech engine its two event handlers (the local
// engine's reports, AsrLocalEvents; the cloud's, AsrCloudEvents) work on,
// and the narrow way back to the engine for what only it does: the product
// configuration, the recorder and the audio process, and the owner's dialog
// update.
//
// The handlers hold references only; the engine owns every piece and
// outlives them. Each piece keeps its own lock and rules.
#ifndef ORV_ENGINE_ASR_ENGINE_PARTS_H_
#define ORV_ENGINE_ASR_ENGINE_PARTS_H_

#include <cstdint>
#include <memory>
#include <string>

#include "audio/recorder_manager.h"
#include "core/thread_safety.h"
#include "engine/asr_arbitration.h"
#include "engine/asr_cloud_if.h"
#include "engine/asr_command_thread.h"
#include "engine/asr_debug_output.h"
#include "engine/asr_engine_if.h"
#include "engine/asr_event_listener.h"
#include "engine/asr_session_record.h"
#include "engine/asr_settings.h"
#include "engine/asr_switches.h"
#include "engine/kws_actor.h"
#include "engine/local_engine_keys.h"
#include "engine/speech_transcriber.h"
#include "engine/text_dialogs.h"
#include "engine/tracer.h"
#include "engine/voice_start_buffer.h"
#include "engine/wake_words.h"

class OrvConfig;

namespace orv {

class DialogEventCallbackIf;

// What the event handlers ask of the engine itself.
class AsrEngineControl {
 public:
  virtual ~AsrEngineControl() = default;
  virtual const OrvConfig& Config() const = 0;
  virtual RecorderManager& Recorder() = 0;
  virtual int32_t PauseAudioProcess() = 0;
  // Empties the audio process's rings (keyword end, wake-word hint).
  virtual void ResetRingBuffers() = 0;
  // The audio process's start with its debug recordings (session start),
  // and its release.
  virtual int32_t StartAudioProcess() = 0;
  virtual int32_t ReleaseAudioProcess() = 0;
  virtual bool RequestUpdateDialog(std::string* user_data) = 0;
  // The engine as the local engine's and the arbitration's listener, its
  // recorder callbacks (the recorder's user data: the engine) and its owner.
  virtual AsrEventListener* LocalEngineListener() = 0;
  virtual AsrArbitrationListener* ArbitrationListener() = 0;
  virtual RecorderListener* RecorderCallbacks() = 0;
  virtual AsrEngineOwner* Owner() = 0;
};

struct AsrEngineParts {
  AsrEngineControl& control;
  DialogEventCallbackIf* event_callback;  // may be null
  AsrSwitches& switches;
  AsrSessionRecord& record;
  AsrCommandThread& commands;
  AsrSettings& settings;
  WakeWords& wake_words;
  AsrDebugOutput& debug;
  VoiceStartBuffer& start_buffer;
  LocalEngineKeys& keys;
  TextDialogs& text_dialogs;
  // Set once the engine is built (its cloud side may be made by the engine
  // itself, after its pieces).
  std::unique_ptr<AsrCloudIf>& cloud;
  std::unique_ptr<KwsChoreographerIf>& choreographer;
  AsrArbitration& arbitration;
  SpeechTranscriber& transcriber;
  Tracer& tracer;
  // Held by a cancel while it runs; the local engine's cancel report waits
  // for it.
  orv::Mutex& cancel_mutex;
};

// The pieces as a handler holds them: one reference to each, taken from
// AsrEngineParts when the handler is built.
class AsrEnginePiece {
 protected:
  explicit AsrEnginePiece(const AsrEngineParts& parts)
      : control_(parts.control),
        event_callback_(parts.event_callback),
        switches_(parts.switches),
        record_(parts.record),
        commands_(parts.commands),
        settings_(parts.settings),
        wake_words_(parts.wake_words),
        debug_(parts.debug),
        start_buffer_(parts.start_buffer),
        keys_(parts.keys),
        text_dialogs_(parts.text_dialogs),
        cloud_(parts.cloud),
        choreographer_(parts.choreographer),
        arbitration_(parts.arbitration),
        transcriber_(parts.transcriber),
        tracer_(parts.tracer),
        cancel_mutex_(parts.cancel_mutex) {}

  AsrEngineControl& control_;
  DialogEventCallbackIf* const event_callback_;
  AsrSwitches& switches_;
  AsrSessionRecord& record_;
  AsrCommandThread& commands_;
  AsrSettings& settings_;
  WakeWords& wake_words_;
  AsrDebugOutput& debug_;
  VoiceStartBuffer& start_buffer_;
  LocalEngineKeys& keys_;
  TextDialogs& text_dialogs_;
  std::unique_ptr<AsrCloudIf>& cloud_;
  std::unique_ptr<KwsChoreographerIf>& choreographer_;
  AsrArbitration& arbitration_;
  SpeechTranscriber& transcriber_;
  Tracer& tracer_;
  orv::Mutex& cancel_mutex_;
};

// Ends the trace of a dialog: its JSON goes to the dialog as exception.
void SendTraceException(Tracer& tracer, DialogEventCallbackIf* event_callback);

}  // namespace orv

#endif  // ORV_ENGINE_ASR_ENGINE_PARTS_H_
