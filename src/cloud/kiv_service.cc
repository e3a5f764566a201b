/*
 * Passes the public service calls on to one shared looper wrapper, which also supplies the state
 * they report. The wrapper is used without a check, so it must not be null.
 */
#include "cloud/kiv_service.h"

#include <utility>

#include "cloud/kiv_looper_wrapper.h"

KivService::KivService(std::shared_ptr<KivLooperWrapper> wrapper) : wrapper_(std::move(wrapper)) {}

// Runs after an explicit Release too, so the wrapper can be released twice.
KivService::~KivService() { wrapper_->Release(); }

bool KivService::UpdateConfig(const KivConfig& config) {
  wrapper_->UpdateConfig(config);
  return true;
}

void KivService::Release() { wrapper_->Release(); }

int KivService::state() const { return wrapper_->state(); }

void KivService::SetWaits(const KivWrapperWaits& waits) { wrapper_->SetWaits(waits); }

bool KivVoiceService::Start(const char* /*text*/, const orv::Context* context) {
  wrapper().StartVoice(context);
  return true;
}

// Hands back the wrapper's own answer, whereas Start and End return true regardless.
bool KivVoiceService::SendAudio(const uint8_t* bytes, int length) { return wrapper().PostVoice(bytes, length); }

bool KivVoiceService::End(bool cancel, const orv::Context* context) {
  wrapper().EndVoice(cancel, context);
  return true;
}

bool KivVoiceService::IsRunning() const { return wrapper().running(); }
