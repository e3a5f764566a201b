// AsrLocalEvents: the speech engine's handling of the local engine's reports
// (on "cei_callback_thread"; the upload notice on the local engine's
// thread), of the keyword actors' decisions and of the recorder's errors.
//
// Each report checks and moves the state machine under the state lock and
// releases it before anything that may wait: the cloud wrapper calls, the
// recorder, the audio process and the keyword choreographer. The
// choreographer gets a copy of the keyword record and is called with no
// engine lock held: its actors report back at once and read that record.
#ifndef ORV_ENGINE_ASR_LOCAL_EVENTS_H_
#define ORV_ENGINE_ASR_LOCAL_EVENTS_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/asr_engine_parts.h"
#include "engine/kws_engine_if.h"

namespace orv {

class AsrLocalEvents : private AsrEnginePiece {
 public:
  explicit AsrLocalEvents(const AsrEngineParts& parts);
  AsrLocalEvents(const AsrLocalEvents&) = delete;
  AsrLocalEvents& operator=(const AsrLocalEvents&) = delete;

  void OnVoiceStart();
  void NotifyOnVoiceData(const uint8_t* data, int32_t length);
  void OnVoiceEnd();
  void OnVoiceTimeout();
  void NotifyOnLocalRecognitionResult(const std::string& text, bool is_partial);
  void OnKwsStart(const std::string& text);
  void OnKwsData(const uint8_t* data, int32_t length);
  void OnKwsEnd(const std::string& text);
  void OnKwsSpotted(const KwsEventInfo& event);
  void OnKwsTrusted(const KwsEventInfo& event);
  void OnCeiCancelled();
  void OnDebugWavPath(int32_t type, const std::string& path);
  void NotifyOnZubUpload(const char* tag, char* buffer, int32_t length, int32_t state);
  // The keyword actors' decision (on their threads).
  void NotifyOnKwsReuslt(const KwsEventInfo& event, int32_t decision, const KwsReport& report);
  void PauseForWuwHint();
  void NotifyOnMicError(int32_t code);

 private:
  const OrvConfig& Config() const { return control_.Config(); }
  RecorderManager& Recorder() { return control_.Recorder(); }
  int32_t PauseAudioProcess() { return control_.PauseAudioProcess(); }
  void ResetRingBuffers() { control_.ResetRingBuffers(); }
  bool RequestUpdateDialog(std::string* user_data) { return control_.RequestUpdateDialog(user_data); }
  bool ArmTimeout(int32_t what, int32_t delay_ms) { return commands_.ArmTimeout(what, delay_ms, record_.Session()); }
  Context GetContext() const { return settings_.GetContext(); }
  void SendTraceException() { orv::SendTraceException(tracer_, event_callback_); }

};

// A seam for tests that need something to happen between a local voice end
// and the end of the cloud request it brings: called on the local engine's
// callback thread once the voice end has paused the recorder. It may wait;
// the voice end goes on once it returns. Without a hook (the default)
// nothing is called. Set and read atomically.
using VoiceEndHook = void (*)();
void SetVoiceEndHook(VoiceEndHook hook);

}  // namespace orv

#endif  // ORV_ENGINE_ASR_LOCAL_EVENTS_H_
