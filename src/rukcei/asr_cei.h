// The only way into the local recognition engine. The facade holds no
// state: every operation forwards to the one process-wide engine object, or
// answers 4 (no engine) while none exists.
//
// Calling order: Create, SetListener, Initialize, then rounds of Start,
// UpdateAudioData..., Stop or Cancel, then Uninitialize and Destroy.
// SetParam and GetParam may come at any time after Create.
//
// Thread-safety: the engine object serialises its control and audio calls
// (see AsrCeiImpl). Create and Destroy must not run while another call is
// in progress; the instance pointer itself is atomic.
#ifndef ORV_RUKCEI_ASR_CEI_H_
#define ORV_RUKCEI_ASR_CEI_H_

#include <cstdint>

#include "rukcei/asr_cei_listener.h"

namespace rukcei {

class AsrCei {
 public:
  AsrCei() = default;

  void Create();
  void Destroy();
  void SetListener(AsrCeiListener* listener);
  // language: 0 Mandarin, 1 Cantonese. The packed file is ignored.
  int32_t Initialize(const char* sys_path, const char* save_path, const char* packed_file, int32_t language);
  int32_t Uninitialize();
  int32_t CompileGrammar(const char* name, const char* grammar, const char* vocabulary, bool flag_a, bool flag_b,
                         int32_t language);
  // Only bit 0 of `need_result` counts.
  int32_t Start(const char* grammar_tag, int32_t need_result);
  int32_t Stop();
  // Stops and calls the listener's OnCancelled on this thread before it returns.
  int32_t Cancel();
  // One 20 ms block; `count` is in samples.
  int32_t UpdateAudioData(const int16_t* samples, int32_t count);
  int32_t CustomizeKeywords(const char* keywords, int32_t kind);
  int32_t UnloadDynamicKeywords(int32_t flag);
  int32_t SetKeywordsParams(const char* params);
  const char* GetKeywordsParams();
  int32_t SetParam(const char* name, const char* value, int32_t length);
  int32_t GetParam(const char* name, char* buffer, int32_t length);
  int32_t CheckPackedFile(const char* path);
};

}  // namespace rukcei

#endif  // ORV_RUKCEI_ASR_CEI_H_
