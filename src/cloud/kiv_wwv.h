// `KivWwv`: the cloud wake-word verification service (WakeWordVerifier),
// behind its looper thread "kiv_wwv_thread" (the pattern is in
// cloud/kiv_looper_wrapper.h).
//
// The keyword-spotting actors start one request per spotted wake word with
// the wake word and its model id, stream the keyword audio, end it, and
// learn the verdict through on_completed. Start does not wait; End with
// cancel waits at most the end wait (8 s) for the cancel. A server close is
// forwarded to on_closed (dropped after a cancel). It has no running flag.
//
// Messages of its thread: 0 start (text: the wake word; payload: the model
// id), 1 voice, 2 end (argument 1 cancel, 0 stop), 3 release.
//
// Thread-safety: as `KivAsr`.
#ifndef ORV_CLOUD_KIV_WWV_H_
#define ORV_CLOUD_KIV_WWV_H_

#include <cstdint>
#include <string>

#include "cloud/kiv_config.h"
#include "cloud/kiv_listeners.h"
#include "cloud/kiv_service.h"
#include "core/context.h"

class KivWwv : public KivService {
 public:
  KivWwv();

  // Starts "kiv_wwv_thread"; false when it could not start.
  bool Init(const KivWwvListener& listener, const KivConfig& config);
  // Queues the start of a verification; does not wait.
  bool Start(const std::string& wake_word, const std::string& model_id, const orv::Context* context);
  bool SendAudio(const uint8_t* bytes, int length);
  // cancel false: queues the stop (the verdict follows); true: drops the
  // queued work and waits for the cancel.
  bool End(bool cancel);

  bool IsInitialised() const;

  // The verdict of a VerificationCompleted text: payload "accepted" read as
  // a boolean; false for a text that cannot be read (logged).
  static bool ParseVerdict(const std::string& text, const char* tag);

 private:
  class Core;
  Core& core() const;
};

#endif  // ORV_CLOUD_KIV_WWV_H_
