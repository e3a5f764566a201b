/*
 * Filters voice starts and results by the listener's service type and mode, moves the state
 * machine with those that pass and reports them as sentence notifications. Init must come first,
 * because events are dropped while no listener is stored.
 */
#include "engine/speech_transcriber.h"

#include "core/orv_config.h"
#include "engine/asr_engine_states.h"

namespace orv {

void SpeechTranscriber::Init(TranscriberListener* listener) {
  listener_.store(listener);
  BuildTranscriberStateTable(&machine_);
}

bool SpeechTranscriber::Active() const {
  TranscriberListener* listener = listener_.load();
  if (listener == nullptr || listener->GetServiceType() != kServiceTypeTranscription) return false;
  const int32_t mode = listener->GetServiceMode();
  return mode == kModeFullLocal || mode == kModeAsrLocal;
}

void SpeechTranscriber::OnSentenceStart() {
  if (!Active()) return;
  machine_.Fire("SentenceStart");
  listener_.load()->NotifyOnSentenceStarted("");
}

void SpeechTranscriber::OnResult(const std::string& text, bool is_partial, bool) {
  if (!Active()) return;
  TranscriberListener* listener = listener_.load();
  if (is_partial) {
    machine_.Fire("SentenceRecognizing");
  } else {
    // The listener is told before the machine moves, so GetState called from within this
    // notification still gives the earlier state.
    listener->NotifyOnSentenceEnded(text);
    machine_.Fire("SentenceEnd");
  }
  // Read after the event has fired, so a result that moves the machine to kTranscriberStateEnding
  // reports completion in the same call.
  if (machine_.GetState() == kTranscriberStateEnding) listener->NotifyOnTranscriberCompleted("");
}

}  // namespace orv
