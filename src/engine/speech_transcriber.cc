#include "engine/speech_transcriber.h"

#include "engine/asr_engine.h"
#include "engine/asr_engine_states.h"

namespace orv {

namespace {
constexpr int32_t kServiceTypeTranscription = 4;
constexpr int32_t kModeFullLocal = 2;
constexpr int32_t kModeAsrLocal = 5;
}  // namespace

void SpeechTranscriber::Init(AsrEngine* engine) {
  engine_.store(engine);
  BuildTranscriberStateTable(&machine_);
}

bool SpeechTranscriber::Active() const {
  AsrEngine* engine = engine_.load();
  if (engine == nullptr || engine->GetServiceType() != kServiceTypeTranscription) return false;
  const int32_t mode = engine->GetServiceMode();
  return mode == kModeFullLocal || mode == kModeAsrLocal;
}

void SpeechTranscriber::OnSentenceStart() {
  if (!Active()) return;
  machine_.Fire("SentenceStart");
  engine_.load()->NotifyOnSentenceStarted("");
}

void SpeechTranscriber::OnResult(const std::string& text, bool is_partial, bool) {
  if (!Active()) return;
  AsrEngine* engine = engine_.load();
  if (is_partial) {
    machine_.Fire("SentenceRecognizing");
  } else {
    engine->NotifyOnSentenceEnded(text);
    machine_.Fire("SentenceEnd");
  }
  if (machine_.GetState() == kTranscriberStateEnding) engine->NotifyOnTranscriberCompleted("");
}

}  // namespace orv
