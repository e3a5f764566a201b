/*
 * Forwards the API calls to the engine behind impl_, the one piece of state held here. Without an
 * engine the commands answer kOrvErrNoEngine, the queries a neutral value such as 0, false, null
 * or -1, and the void calls do nothing. A few arguments are checked before the engine is asked, so
 * a bad one is reported even when no engine is set. ObtainBuffer and ReleaseBuffer work without an
 * engine, on the heap alone.
 */
#include "dialog/dialog_engine.h"

#include "core/log.h"
#include "core/orv_codes.h"
#include "dialog/dialog_engine_impl.h"

namespace {
constexpr const char* kTag = "DialogeEngine";
// Inclusive: 13 is passed on, 14 is refused.
constexpr uint32_t kMaxAudioFormat = 13;
}  // namespace

void DialogEngine::RegisterDialogListener(const orv::DialogListener& listener) {
  LogV(kTag, "RegisterDialogListener");
  if (impl_ != nullptr) impl_->RegisterDialogListener(listener);
}

int32_t DialogEngine::StartDialog(const orv::DialogConfig& config, uint32_t* dialog_id, const char* text) {
  LogV(kTag, "StartDialog");
  if (impl_ == nullptr) return orv::kOrvErrNoEngine;
  return impl_->StartDialog(config, dialog_id, text);
}

// `cancels_seen` is a CancelCount taken when the start was asked for. If it was 4 and a cancel has
// made it 5 by the time the engine starts the dialog, the start ends with kOrvErrIllegalState.
int32_t DialogEngine::StartDialog(const orv::DialogConfig& config, uint32_t* dialog_id, const char* text,
                                  uint64_t cancels_seen) {
  LogV(kTag, "StartDialog");
  if (impl_ == nullptr) return orv::kOrvErrNoEngine;
  return impl_->StartDialog(config, dialog_id, text, cancels_seen);
}

int32_t DialogEngine::StartTextDialog(const orv::DialogConfig& config, const char* text, const char* context_text) {
  LogV(kTag, "StartTextDialog");
  // Refuses null alone; an empty string goes on to the engine.
  if (text == nullptr) {
    LogE(kTag, "text is empty");
    return orv::kOrvErrNullArgument;
  }
  if (impl_ == nullptr) return orv::kOrvErrNoEngine;
  return impl_->StartTextDialog(config, text, context_text);
}

int32_t DialogEngine::CancelTextDialog() {
  LogV(kTag, "CancelTextDialog");
  if (impl_ == nullptr) return orv::kOrvErrNoEngine;
  return impl_->CancelTextDialog();
}

int32_t DialogEngine::ResumeDialog() {
  LogV(kTag, "ResumeDialog");
  if (impl_ == nullptr) return orv::kOrvErrNoEngine;
  return impl_->ResumeDialog();
}

int32_t DialogEngine::UpdateContext(const char* context_text, bool flag) {
  LogV(kTag, "UpdateContext");
  if (impl_ == nullptr) return orv::kOrvErrNoEngine;
  return impl_->UpdateContext(context_text, flag);
}

int32_t DialogEngine::UpdateHotwords(const orv::List<orv::Hotword>& hotwords) {
  LogV(kTag, "UpdateHotwords");
  if (impl_ == nullptr) return orv::kOrvErrNoEngine;
  return impl_->UpdateHotwords(hotwords);
}

int32_t DialogEngine::SetParam(const char* json) {
  if (json == nullptr) {
    LogE(kTag, "set param is nullptr");
    return orv::kOrvErrNullArgument;
  }
  if (impl_ == nullptr) return orv::kOrvErrNoEngine;
  return impl_->SetParam(json);
}

int32_t DialogEngine::SetParameter(const char* name, const char* value) {
  if (impl_ == nullptr) return orv::kOrvErrNoEngine;
  return impl_->SetParameter(name, value);
}

std::string DialogEngine::GetParam(const std::string& key) {
  if (impl_ == nullptr) return "";
  return impl_->GetParam(key);
}

int32_t DialogEngine::StopDialog(bool cancel) {
  LogV(kTag, "StopDialog");
  if (impl_ == nullptr) return orv::kOrvErrNoEngine;
  return impl_->StopDialog(cancel);
}

// The default StopBegun given without an engine may be handed to StopDialog, which then answers
// kOrvErrNoEngine.
orv::StopBegun DialogEngine::BeginStop() { return impl_ != nullptr ? impl_->BeginStop() : orv::StopBegun(); }
orv::StopBegun DialogEngine::NoteStop() { return impl_ != nullptr ? impl_->NoteStop() : orv::StopBegun(); }
void DialogEngine::CancelStartInProgress() {
  if (impl_ != nullptr) impl_->CancelStartInProgress();
}

int32_t DialogEngine::StopDialog(const orv::StopBegun& begun) {
  LogV(kTag, "StopDialog");
  if (impl_ == nullptr) return orv::kOrvErrNoEngine;
  return impl_->StopDialog(begun);
}

void DialogEngine::CancelInProgress() {
  if (impl_ != nullptr) impl_->CancelInProgress();
}

void DialogEngine::CountCancel() {
  if (impl_ != nullptr) impl_->CountCancel();
}

int32_t DialogEngine::StopWaitMs() const { return impl_ != nullptr ? impl_->StopWaitMs() : 0; }

uint64_t DialogEngine::CancelCount() const { return impl_ != nullptr ? impl_->CancelCount() : 0; }

bool DialogEngine::IsStoppingOnEventThread() { return impl_ != nullptr && impl_->IsStoppingOnEventThread(); }

bool DialogEngine::IsOnEventThread() const { return impl_ != nullptr && impl_->IsOnEventThread(); }

void DialogEngine::SetEventThreadCalls(const std::atomic<int32_t>* calls) {
  if (impl_ != nullptr) impl_->SetEventThreadCalls(calls);
}

void DialogEngine::WakeStopWaiters() {
  if (impl_ != nullptr) impl_->WakeStopWaiters();
}

OrvConfig* DialogEngine::GetConfig() {
  LogV(kTag, "GetConfig");
  return impl_ != nullptr ? impl_->GetConfig() : nullptr;
}

// A voice start also resets the status to 0, so 0 does not show whether an engine is set.
int32_t DialogEngine::GetStatus() { return impl_ != nullptr ? impl_->GetStatus() : 0; }

int32_t DialogEngine::GetInfoLength(int32_t kind) {
  // A failed length runs through the reading sequence without a special case: -1 makes
  // ObtainBuffer return null, and GetInfo answers false for a null buffer.
  if (kind > orv::kInfoKindMax || impl_ == nullptr) return -1;
  return impl_->GetInfoLength(kind);
}

bool DialogEngine::GetInfo(int32_t kind, orv::InfoBuffer* buffer) {
  if (buffer == nullptr || impl_ == nullptr) return false;
  if (kind < 0 || kind > orv::kInfoKindMax) return false;
  return impl_->GetInfo(kind, buffer);
}

// The caller owns the buffer and gives it back through ReleaseBuffer, which pairs this new with
// its delete.
orv::InfoBuffer* DialogEngine::ObtainBuffer(int32_t length) {
  if (length <= 0) {
    LogE(kTag, "illegal length for ObtainBuffer len=%d", length);
    return nullptr;
  }
  return new orv::InfoBuffer(length);
}

// Null is allowed, since deleting a null pointer does nothing.
void DialogEngine::ReleaseBuffer(orv::InfoBuffer* buffer) { delete buffer; }

int32_t DialogEngine::ApplyAudioFormat(uint32_t format) {
  // The format is unsigned, so a caller's -1 arrives as 4294967295 and is refused here. Checking
  // before the cast below also keeps the value within int32_t.
  if (format > kMaxAudioFormat) {
    LogE(kTag, "invalid format=>%d", static_cast<int>(format));
    return orv::kOrvErrInvalidParam;
  }
  if (impl_ == nullptr) return orv::kOrvErrNoEngine;
  return impl_->ApplyAudioFormat(static_cast<int32_t>(format));
}
