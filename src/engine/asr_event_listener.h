// What the local engine reports to the speech engine, and the keyword record
// that travels with its keyword reports.
//
// The bridge AsrCeiIf (engine/asr_cei_if.h) takes the local engine's
// callbacks, copies them into messages of "cei_callback_thread" and hands
// them, one at a time and in the engine's order, to the listener registered
// last. Only the upload notice is passed on at once, on the engine's own
// thread.
//
// Thread-safety: every operation but NotifyOnZubUpload runs on
// "cei_callback_thread"; NotifyOnZubUpload runs on the local engine's thread
// with the bridge's listener lock held. Pointer arguments are valid only for
// the call: a listener that keeps audio copies it.
#ifndef ORV_ENGINE_ASR_EVENT_LISTENER_H_
#define ORV_ENGINE_ASR_EVENT_LISTENER_H_

#include <cstdint>
#include <string>

namespace orv {

// A keyword judgement of the local engine (spotted or trusted).
struct KwsEventInfo {
  int32_t type = -1;
  int32_t credibility = 0;
  int32_t third = 0;
  std::string keyword;
  int32_t fourth = 0;
  int32_t fifth = 0;
  int32_t sixth = 0;
  int32_t seventh = 0;
  float voice_length = 0.0f;
  bool dynamic_threshold = false;
};

class AsrEventListener {
 public:
  virtual ~AsrEventListener() = default;

  virtual void OnTextNote(const char* text) = 0;
  virtual void OnVoiceStart() = 0;
  virtual void NotifyOnVoiceData(const uint8_t* data, int32_t length) = 0;
  virtual void OnVoiceEnd() = 0;
  virtual void OnVoiceTimeout() = 0;
  virtual void NotifyOnLocalRecognitionResult(const std::string& text, bool partial) = 0;
  virtual void OnKwsStart(const std::string& text) = 0;
  virtual void OnKwsData(const uint8_t* data, int32_t length) = 0;
  virtual void OnKwsEnd(const std::string& text) = 0;
  virtual void OnKwsSpotted(const KwsEventInfo& info) = 0;
  virtual void OnKwsTrusted(const KwsEventInfo& info) = 0;
  virtual void OnCeiCancelled() = 0;
  virtual void OnDebugWavPath(int32_t type, const std::string& path) = 0;
  virtual void NotifyOnZubUpload(int64_t a, const char* module, int64_t b, char* buffer, int32_t length,
                                 int32_t state) = 0;
};

}  // namespace orv

#endif  // ORV_ENGINE_ASR_EVENT_LISTENER_H_
