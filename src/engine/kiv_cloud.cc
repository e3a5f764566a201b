/*
 * Forwards the speech engine's cloud calls to the wrappers that carry them out. SetUp initialises
 * the wrappers through the host, after which voice requests go to the selection object, while
 * assistant stops and text dialogs go directly to their own wrapper. Results are passed back
 * unchanged.
 */
#include "engine/kiv_cloud.h"

#include "cloud/va_param.h"
#include "core/orv_codes.h"

namespace orv {

void KivWrappers::SetWaits(const KivWrapperWaits& waits) {
  asr.SetWaits(waits);
  wwv.SetWaits(waits);
  va.SetWaits(waits);
  st.SetWaits(waits);
  uds.SetWaits(waits);
  da.SetWaits(waits);
}

// The selection gets the same host that SetUp uses, so both act on one set of wrappers.
KivCloud::KivCloud(KivWrapperHost* host, KivUds* uds, KivVAListener* va_listener, const KivCloudRecords& records)
    : host_(host), uds_(uds), va_listener_(va_listener), records_(records), wrapper_(host) {}

// The || chain fixes the order: recognition, verification if enabled, then transcription. A
// failure skips the later ones, and the assistant and text-dialog wrappers are then not
// initialised either.
int32_t KivCloud::SetUp(const KivConfig& config, bool enable_wwv) {
  // A wrapper without its thread could never run a request: the set-up
  // stops at the first one.
  if (!host_->GetKivAsr().Init(records_.asr, config) ||
      (enable_wwv && !host_->GetKivWwv().Init(records_.wwv, config)) || !host_->GetKivSt().Init(records_.st, config)) {
    return kOrvErrThreadCreate;
  }
  // Neither of these two calls influences the returned 0.
  host_->GetKivVA().Init(config, va_listener_);
  host_->GetKivDAManager().Init(records_.da, config);
  return 0;
}

void KivCloud::Release() { wrapper_.Release(); }

// The selection hands the engine's current copy to the wrappers it serves.
void KivCloud::UpdateConfig(const KivConfig&) { wrapper_.UpdateConfig(); }

bool KivCloud::IsRunning() { return wrapper_.IsRunning(); }

bool KivCloud::ExpireStart() { return wrapper_.ExpireStart(); }

void KivCloud::Cancel() { wrapper_.Cancel(); }

void KivCloud::End(const Context& context) { wrapper_.End(context); }

void KivCloud::StopAssistant(const VAParam& param) { host_->GetKivVA().Stop(param); }

bool KivCloud::EndAssistantStop() { return host_->GetKivVA().EndStop(); }

void KivCloud::Start() { wrapper_.Start(); }

void KivCloud::SendAudio(const uint8_t* bytes, int32_t length) { wrapper_.SendAudio(bytes, length); }

void KivCloud::EndWithContext(const Context& context) { wrapper_.EndWithContext(context); }

// Unpacks the request into separate arguments, whose order differs from a plain reading of the
// record: the dialog id precedes the query parameters.
bool KivCloud::StartTextDialog(const TextDialogRequest& request) {
  return host_->GetKivDAManager().StartRequest(request.query, request.query_context, request.dialog_id,
                                               request.query_params, request.context, request.task_id);
}

bool KivCloud::CancelTextDialog() { return host_->GetKivDAManager().Cancel(); }

void KivCloud::FinishTextDialog() { host_->GetKivDAManager().Finish(); }

void KivCloud::UpdateTextDialogConfig(const KivConfig& config) { host_->GetKivDAManager().UpdateConfig(config); }

int32_t KivCloud::GetMaxLatency() { return uds_->GetMaxLatency(); }

}  // namespace orv
