// The local engine's callback interface and its result codes.
//
// The engine calls the listener from two places: the recognizer adapter, on
// the recognizer's callback thread (voice start, data, end, results, debug
// WAV paths), and Cancel, on the thread that called it while the engine's
// mutex is held (OnCancelled must therefore not call back into the engine's
// locked operations). The callback-thread calls must not call Start, Stop,
// Cancel, UpdateAudioData, Initialize or Uninitialize either: Stop and Cancel
// join that thread while holding the engine's mutex, so such a call would
// wait for a Stop that waits for it (or, being Stop, join its own thread).
// Nothing in the engine calls the keyword operations,
// the text note, the reserved operation or OnZubUpload. Every pointer
// argument is valid only during the call; the receiver copies what it keeps.
#ifndef ORV_RUKCEI_ASR_CEI_LISTENER_H_
#define ORV_RUKCEI_ASR_CEI_LISTENER_H_

#include <cstdint>

namespace rukcei {

// Result codes of the engine facade.
constexpr int32_t kCeiOk = 0;
constexpr int32_t kCeiRefused = -1;        // the record refused the name, or a null argument
constexpr int32_t kCeiInvalidArgument = 2; // language, name, family, module refusal, block size
constexpr int32_t kCeiNoEngine = 4;        // no instance, or recognition mode 1 without a recognizer
constexpr int32_t kCeiNoListener = 5;
constexpr int32_t kCeiUploadRefused = 6;
constexpr int32_t kCeiRecognizerInitFailed = 20;
constexpr int32_t kCeiNoResource = 21;
constexpr int32_t kCeiRecognizerStartFailed = 24;
constexpr int32_t kCeiRecognizerStopFailed = 25;  // logged only
constexpr int32_t kCeiInvalidState = 26;
constexpr int32_t kCeiMultichannelWithoutAsp = 91;  // logged only

// Debug WAV files of the recognizer arrive with this type.
constexpr int32_t kCeiDebugWavTypeRecognizer = 5;

// A spotted keyword. No producer exists in this engine; the layout is kept.
struct CeiKeywordInfo {
  int32_t type;
  int32_t credibility;
  char keyword[128];
  int32_t values[6];  // copied unchanged by the receiver
  uint8_t is_dynamic_threshold;
};

class AsrCeiListener {
 public:
  AsrCeiListener() = default;
  virtual ~AsrCeiListener() = default;
  AsrCeiListener(const AsrCeiListener&) = delete;
  AsrCeiListener& operator=(const AsrCeiListener&) = delete;

  virtual void OnTextNote(const char* text) = 0;
  virtual void OnReserved() = 0;
  virtual void OnVoiceStart() = 0;
  // Raw 16-bit PCM or encoded bytes, as the recognizer's encoder setting gives.
  virtual void OnVoiceData(const unsigned char* data, int32_t length) = 0;
  virtual void OnVoiceEnd() = 0;
  // State 0 time-out or empty result, 1 partial, 2 final.
  virtual void OnSrResult(const char* text, int32_t state) = 0;
  virtual void OnKeywordSpotted(CeiKeywordInfo* info) = 0;
  virtual void OnKeywordStart(const char* text) = 0;
  virtual void OnKeywordData(const unsigned char* data, int32_t length) = 0;
  virtual void OnKeywordTrusted(CeiKeywordInfo* info) = 0;
  virtual void OnKeywordEnd(const char* text) = 0;
  virtual void OnCancelled() = 0;
  // state 1: write device information into `buffer`; 2: the module's audio
  // was uploaded.
  virtual void OnZubUpload(int64_t ignored_a, const char* module, int64_t ignored_b, char* buffer, int32_t length,
                           int32_t state) = 0;
  virtual void OnDebugWavPath(int32_t type, const char* path) = 0;
};

}  // namespace rukcei

#endif  // ORV_RUKCEI_ASR_CEI_LISTENER_H_
