// `KivService`: what the public cloud service wrappers (`KivAsr`, `KivSt`,
// `KivWwv`, `KivUds`) offer alike over their looper-wrapper core (the
// pattern is in cloud/kiv_looper_wrapper.h); `KivVoiceService` adds the
// operations the voice services `KivAsr` and `KivSt` share.
//
// Thread-safety: that of the services (see cloud/kiv_asr.h).
#ifndef ORV_CLOUD_KIV_SERVICE_H_
#define ORV_CLOUD_KIV_SERVICE_H_

#include <cstdint>
#include <memory>

#include "cloud/kiv_config.h"
#include "cloud/kiv_wrapper_waits.h"
#include "core/context.h"

class KivLooperWrapper;

class KivService {
 public:
  KivService(const KivService&) = delete;
  KivService& operator=(const KivService&) = delete;

  // The next request uses it.
  bool UpdateConfig(const KivConfig& config);
  void Release();
  // 0 constructed, 1 initialised, 2 request started, 3 request ended.
  int state() const;
  void SetWaits(const KivWrapperWaits& waits);

 protected:
  explicit KivService(std::shared_ptr<KivLooperWrapper> wrapper);
  // Releases the thread when it still runs.
  ~KivService();

  KivLooperWrapper& wrapper() const { return *wrapper_; }

 private:
  const std::shared_ptr<KivLooperWrapper> wrapper_;
};

class KivVoiceService : public KivService {
 public:
  // Starts a request with a copy of the context; the text is not used.
  bool Start(const char* text, const orv::Context* context);
  // Copies `length` bytes and queues them for the request.
  bool SendAudio(const uint8_t* bytes, int length);
  // Voice end (cancel false: queued voice is sent, then the stop) or cancel
  // (queued voice is dropped; waits for the cancel). A given context is kept.
  bool End(bool cancel, const orv::Context* context);
  bool IsRunning() const;

 protected:
  using KivService::KivService;
};

#endif  // ORV_CLOUD_KIV_SERVICE_H_
