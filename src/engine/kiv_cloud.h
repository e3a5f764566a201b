// The speech engine's cloud side over the real cloud wrappers.
//
// `KivWrappers` holds the engine's cloud wrappers (recognition, wake-word
// verification, the virtual assistant, transcription, the dialog service and
// the text dialogs); the engine owns one for its lifetime and reaches it as
// the `KivWrapperHost` of the wrapper selection. `KivCloud` is the engine's
// `AsrCloudIf` over them: every voice-dialog call goes through the selection
// (`AsrKivWrapper`), the assistant's stop and the text dialogs straight to
// their wrapper.
//
// Threads: the wrappers' own (see cloud/kiv_*.h); KivCloud adds none.
// Thread-safety: as the wrappers; KivCloud keeps no state of its own.
#ifndef ORV_ENGINE_KIV_CLOUD_H_
#define ORV_ENGINE_KIV_CLOUD_H_

#include <string>
#include <vector>

#include "cloud/asr_kiv_wrapper.h"
#include "cloud/kiv_asr.h"
#include "cloud/kiv_da.h"
#include "cloud/kiv_listeners.h"
#include "cloud/kiv_st.h"
#include "cloud/kiv_uds.h"
#include "cloud/kiv_va.h"
#include "cloud/kiv_va_listener.h"
#include "cloud/kiv_wrapper_host.h"
#include "cloud/kiv_wrapper_waits.h"
#include "cloud/kiv_wwv.h"
#include "engine/asr_cloud_if.h"

namespace orv {

struct KivWrappers {
  KivAsr asr;
  KivWwv wwv;
  KivVA va;
  KivSt st;
  KivUds uds;
  KivDAManager da;

  void SetWaits(const KivWrapperWaits& waits);
};

// The callback records the engine hands to the wrappers' Init.
struct KivCloudRecords {
  KivAsrListener asr;
  KivWwvListener wwv;
  KivStListener st;
  KivDAListener da;
};

class KivCloud : public AsrCloudIf {
 public:
  // Not owned; all outlive the cloud side. `uds` is the host's dialog
  // service (its latency read-out).
  KivCloud(KivWrapperHost* host, KivUds* uds, KivVAListener* va_listener, const KivCloudRecords& records);

  int32_t SetUp(const KivConfig& config, bool enable_wwv) override;
  void Release() override;
  void UpdateConfig(const KivConfig& config) override;
  bool IsRunning() override;
  bool ExpireStart() override;
  void Cancel() override;
  void End(const Context& context) override;
  void StopAssistant(const VAParam& param) override;
  bool EndAssistantStop() override;
  void Start() override;
  void SendAudio(const uint8_t* bytes, int32_t length) override;
  void EndWithContext(const Context& context) override;
  bool StartTextDialog(const TextDialogRequest& request) override;
  bool CancelTextDialog() override;
  void FinishTextDialog() override;
  void UpdateTextDialogConfig(const KivConfig& config) override;
  int32_t GetMaxLatency() override;

 private:
  KivWrapperHost* const host_;
  KivUds* const uds_;
  KivVAListener* const va_listener_;
  const KivCloudRecords records_;
  AsrKivWrapper wrapper_;
};

}  // namespace orv

#endif  // ORV_ENGINE_KIV_CLOUD_H_
