// `KivAsr`: the cloud recognition service (SpeechRecognizer) for plain
// recognition, behind its looper thread "kiv_asr_thread" (the pattern is in
// cloud/kiv_looper_wrapper.h).
//
// The speech engine initialises it once with its `KivAsrListener`, starts a
// request at voice start, pushes the voice frames, ends it at voice end or
// cancels it, and releases it with itself. Every operation answers true
// (refused audio excepted); failures reach the engine only through
// on_failed. Only Start (at most the start wait, 8 s), End with cancel (at
// most the end wait, 8 s) and Release (the thread's end, bounded) wait.
//
// Messages of its thread: 0 start, 1 voice (a copied frame), 2 end
// (argument 1 cancel, 0 stop), 3 release.
//
// Thread-safety: the operations may be called from any thread but the
// looper's and the request's receive thread (End with cancel and Release
// wait for work that needs those threads); IsRunning reads an atomic.
#ifndef ORV_CLOUD_KIV_ASR_H_
#define ORV_CLOUD_KIV_ASR_H_

#include "cloud/kiv_config.h"
#include "cloud/kiv_listeners.h"
#include "cloud/kiv_service.h"

// The operations beyond Init are those of `KivVoiceService`.
class KivAsr : public KivVoiceService {
 public:
  KivAsr();

  // Keeps the record and the configuration and starts "kiv_asr_thread";
  // false when the thread could not start.
  bool Init(const KivAsrListener& listener, const KivConfig& config);

 private:
  class Core;
  Core& core() const;
};

#endif  // ORV_CLOUD_KIV_ASR_H_
