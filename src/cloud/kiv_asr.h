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

#include <cstdint>
#include <memory>

#include "cloud/kiv_config.h"
#include "cloud/kiv_listeners.h"
#include "cloud/kiv_wrapper_waits.h"
#include "core/context.h"

class KivAsr {
 public:
  KivAsr();
  // Releases the thread when it still runs.
  ~KivAsr();
  KivAsr(const KivAsr&) = delete;
  KivAsr& operator=(const KivAsr&) = delete;

  // Keeps the record and the configuration and starts "kiv_asr_thread".
  void Init(const KivAsrListener& listener, const KivConfig& config);
  // The next request uses it.
  bool UpdateConfig(const KivConfig& config);
  // Starts a request with a copy of the context; the text is not used.
  bool Start(const char* text, const orv::Context* context);
  // Copies `length` bytes and queues them for the request.
  bool SendAudio(const uint8_t* bytes, int length);
  // Voice end (cancel false: queued voice is sent, then the stop) or cancel
  // (queued voice is dropped; waits for the cancel). A given context is kept.
  bool End(bool cancel, const orv::Context* context);
  void Release();

  bool IsRunning() const;
  // 0 constructed, 1 initialised, 2 request started, 3 request ended.
  int state() const;
  void SetWaits(const KivWrapperWaits& waits);

 private:
  class Core;
  const std::shared_ptr<Core> core_;
};

#endif  // ORV_CLOUD_KIV_ASR_H_
