// SpeechTranscriber: the sentence events of a transcription made with the
// local engine only (service type 4 in the local service modes 2 and 5).
//
// A sentence starts at each voice start, is recognised with the partial
// results and ends with the final one; the transcriber reports through its
// listener (the speech engine's sentence notifications, which post them to
// the dialog's event thread). In every other set-up both operations return at once.
//
// Thread-safety: the state machine has its own lock; the operations run on
// the threads that deliver the voice start ("cei_callback_thread") and the
// arbitrated results, one at a time as the engine orders them.
#ifndef ORV_ENGINE_SPEECH_TRANSCRIBER_H_
#define ORV_ENGINE_SPEECH_TRANSCRIBER_H_

#include <atomic>
#include <string>

#include "engine/state_machine.h"
#include "engine/transcriber_listener.h"

namespace orv {

class SpeechTranscriber {
 public:
  SpeechTranscriber() = default;
  SpeechTranscriber(const SpeechTranscriber&) = delete;
  SpeechTranscriber& operator=(const SpeechTranscriber&) = delete;

  // Keeps the listener (not owned) and resets the state to Idle; the table is
  // built once.
  void Init(TranscriberListener* listener);
  void OnSentenceStart();
  void OnResult(const std::string& text, bool is_partial, bool is_local);
  int GetState() const { return machine_.GetState(); }

 private:
  bool Active() const;

  std::atomic<TranscriberListener*> listener_{nullptr};
  StateMachine machine_;
};

}  // namespace orv

#endif  // ORV_ENGINE_SPEECH_TRANSCRIBER_H_
