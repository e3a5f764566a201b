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
// stop), 3 control (sets the configuration's customization_id on a running
// request; nothing posts it), 4 release.
//
// Thread-safety: as `KivAsr`.
#ifndef ORV_CLOUD_KIV_ST_H_
#define ORV_CLOUD_KIV_ST_H_

#include <cstdint>
#include <memory>

#include "cloud/kiv_config.h"
#include "cloud/kiv_listeners.h"
#include "cloud/kiv_wrapper_waits.h"
#include "core/context.h"

class KivSt {
 public:
  KivSt();
  ~KivSt();
  KivSt(const KivSt&) = delete;
  KivSt& operator=(const KivSt&) = delete;

  void Init(const KivStListener& listener, const KivConfig& config);
  bool UpdateConfig(const KivConfig& config);
  bool Start(const char* text, const orv::Context* context);
  bool SendAudio(const uint8_t* bytes, int length);
  bool End(bool cancel, const orv::Context* context);
  void Release();

  bool IsRunning() const;
  int state() const;
  void SetWaits(const KivWrapperWaits& waits);

 private:
  class Core;
  const std::shared_ptr<Core> core_;
};

#endif  // ORV_CLOUD_KIV_ST_H_
