#include "dialog/dialog_scheduler.h"

#include "core/log.h"
#include "core/orv_codes.h"
#include "core/thread_safety.h"
#include "dialog/dialog_events.h"

namespace orv {

namespace {
constexpr const char* kTag = "DialogSched";
}  // namespace

DialogScheduler::DialogScheduler(AsrEngineIf& asr, std::atomic<uint32_t>& made) : asr_(asr), made_(made) {}

DialogScheduler::~DialogScheduler() = default;

void DialogScheduler::SetProductConfig(OrvConfig* product_config) {
  orv::MutexLock lock(mutex_);
  product_config_ = product_config;
}

std::shared_ptr<DialogImpl> DialogScheduler::NewDialog(const DialogConfig& config) {
  orv::MutexLock lock(mutex_);
  if (foreground_ != nullptr) {
    int32_t state = foreground_->GetState();
    if (state >= kDialogStateInit && state <= kDialogStateAsrResult) {
      LogE(kTag, "foreground dialog state in reserved and asr result[%d]", state);
      LogE(kTag, "a dialog is still running: wait for its event with the finish flag, or stop or cancel it, "
                 "before starting another");
      return nullptr;
    }
  }
  auto dialog = std::make_shared<DialogImpl>(asr_, product_config_, config);
  if (dialog->Prepare() != 0) {
    LogE(kTag, "dialog prepare failed");
    return nullptr;
  }
  // Counted as it becomes the foreground: what was posted before this (the
  // reports of the sessions before it) is not its.
  foreground_number_ = made_.fetch_add(1) + 1;
  foreground_ = dialog;
  return dialog;
}

int32_t DialogScheduler::StartDialog(const std::shared_ptr<DialogImpl>& dialog, const char* text) {
  // The start runs without the scheduler lock: an event that finishes the
  // dialog meanwhile (a failure of its cloud request) drops the scheduler's
  // hold, not the caller's.
  bool foreground;
  {
    orv::MutexLock lock(mutex_);
    foreground = dialog != nullptr && foreground_ == dialog;
  }
  if (!foreground) {
    LogE(kTag, "dialog is null");
    return kOrvErrNoDialog;
  }
  int32_t state = dialog->GetState();
  if (state != kDialogStateInit) {
    LogE(kTag, "start dialog with illegal state[%d]", state);
    return kOrvErrIllegalState;
  }
  return dialog->Start(text);
}

int32_t DialogScheduler::StopDialog() {
  orv::MutexLock lock(mutex_);
  if (foreground_ == nullptr) {
    LogE(kTag, "foreground_dialog and background_dialog is null");
    return kOrvErrNoDialog;
  }
  return foreground_->Stop();
}

int32_t DialogScheduler::CancelDialog() {
  orv::MutexLock lock(mutex_);
  LogD(kTag, "[DialogScheduler::CancelDialog]");
  if (foreground_ == nullptr) {
    LogE(kTag, "foreground_dialog and background_dialog is null");
    return kOrvErrNoDialog;
  }
  foreground_->Cancel();
  foreground_.reset();
  return 0;
}

bool DialogScheduler::ProcessEvent(DialogEventRecord& record, std::string* uuid, bool* finished,
                                   std::optional<uint32_t> posted_with) {
  orv::MutexLock lock(mutex_);
  if (foreground_ == nullptr) {
    uuid->clear();
    LogE(kTag, "foreground_dialog is empty cannot process event[%d]", record.event);
    return false;
  }
  // Per-frame events are not logged.
  const bool quiet = record.event == kEventRecorderData || record.event == kEventImageData;
  if (posted_with && *posted_with != foreground_number_) {
    // Reported by a session that ended before this dialog was made (queued
    // behind an application callback, say, while the next start ran): it
    // would end this dialog, or its session through the dialog's own cancel.
    uuid->clear();
    if (!quiet) LogW(kTag, "event %d of a session before the foreground dialog dropped", record.event);
    return false;
  }
  if (!quiet) LogD(kTag, "test foreground_dialog[event:%d]", record.event);
  if (!foreground_->ProcessEvent(record, finished)) {
    uuid->clear();
    LogW(kTag, "foreground dialog ignore event %d", record.event);
    return false;
  }
  *uuid = foreground_->GetUuid();
  if (!quiet) {
    LogD(kTag, "foreground accepted foreground_dialog state set %d sched[%d]", foreground_->GetState(),
         *finished ? 1 : 0);
  }
  if (*finished) {
    LogI(kTag, "forground accepted dialog_finish = true.");
    ++finished_;
    foreground_.reset();
  }
  return true;
}

int32_t DialogScheduler::GetInfoLength(int32_t kind) {
  orv::MutexLock lock(mutex_);
  return foreground_ != nullptr ? foreground_->GetInfoLength(kind) : -1;
}

bool DialogScheduler::GetInfo(int32_t kind, InfoBuffer* buffer) {
  orv::MutexLock lock(mutex_);
  return foreground_ != nullptr && foreground_->GetInfo(kind, buffer);
}

uint64_t DialogScheduler::FinishedCount() {
  orv::MutexLock lock(mutex_);
  return finished_;
}

bool DialogScheduler::ForegroundStoppedWithin(int64_t ms) {
  orv::MutexLock lock(mutex_);
  return foreground_ != nullptr && foreground_->StoppedWithin(ms);
}

std::weak_ptr<DialogImpl> DialogScheduler::Foreground() {
  orv::MutexLock lock(mutex_);
  return foreground_;
}

int32_t DialogScheduler::GetForegroundState() {
  orv::MutexLock lock(mutex_);
  return foreground_ != nullptr ? foreground_->GetState() : 0;
}

}  // namespace orv
