// `KivSt`: the cloud transcription service (SpeechTranscriber) for
// continuous transcription, behind its looper thread "kiv_st_thread" (the
// pattern is in cloud/kiv_looper_wrapper.h; the operations and waits are
// those of `KivAsr`).
//
// One request covers many sentences: sentence begin, partial results,
// sentence end (followed, when the server stashed a result, by that result
// as a partial one), semantics and the completed transcription reach the
// `KivStListener`.
//
// Messages of its thread: 0 start, 1 voice, 2 end (argument 1 cancel, 0
// stop), 3 control (sends the customization_id the running request was
// started with; posted by Control, which nothing in the product calls), 4
// release.
//
// Thread-safety: as `KivAsr`.
#ifndef ORV_CLOUD_KIV_ST_H_
#define ORV_CLOUD_KIV_ST_H_

#include "cloud/kiv_config.h"
#include "cloud/kiv_listeners.h"
#include "cloud/kiv_service.h"

class KivSt : public KivVoiceService {
 public:
  KivSt();

  // Starts "kiv_st_thread"; false when it could not start.
  bool Init(const KivStListener& listener, const KivConfig& config);
  // As KivService::UpdateConfig, logged ("update config").
  bool UpdateConfig(const KivConfig& config);
  // Sends the running request's customization_id again (the control
  // command); waits at most the end wait for the thread to have done it.
  // False when the wait ran out. Without a request or an id it sends nothing.
  bool Control();

 private:
  class Core;
  Core& core() const;
};

#endif  // ORV_CLOUD_KIV_ST_H_
