// The dialog scheduler: owns the one foreground dialog, creates, starts, stops
// and cancels it, and passes it every event the engine's handlers receive.
//
// Thread-safety: every operation but StartDialog runs under the scheduler
// lock, which is held while the speech engine works (each speech-engine
// command may wait for its own thread); StartDialog runs under the dialog
// engine's engine lock. Lock order: result lock, then scheduler lock, then
// dialog lock. The dialog counter is touched only under the scheduler lock;
// the count of dialogs made is read anywhere.
#ifndef ORV_DIALOG_DIALOG_SCHEDULER_H_
#define ORV_DIALOG_DIALOG_SCHEDULER_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/thread_safety.h"
#include "dialog/dialog_impl.h"
#include "engine/asr_engine_if.h"

namespace orv {

class DialogScheduler {
 public:
  // `asr` outlives the scheduler and its dialogs; `made` (the count of
  // dialogs made, DialogsMade) outlives the scheduler too: the event
  // thread's poster reads it while the speech engine goes, after the
  // scheduler.
  DialogScheduler(AsrEngineIf& asr, std::atomic<uint32_t>& made);
  ~DialogScheduler();
  DialogScheduler(const DialogScheduler&) = delete;
  DialogScheduler& operator=(const DialogScheduler&) = delete;

  // A new, prepared foreground dialog, or null while the foreground dialog is
  // in states 1 to 6 or when the preparation fails. The scheduler holds the
  // dialog until it finishes or is cancelled; the caller's reference keeps
  // it alive for as long as the caller uses it (its start, which an event
  // or a cancel may end meanwhile).
  std::shared_ptr<DialogImpl> NewDialog(const DialogConfig& config);
  // Starts `dialog` when it is still the foreground dialog; the caller
  // holds it across the call.
  int32_t StartDialog(const std::shared_ptr<DialogImpl>& dialog, const char* text);
  int32_t StopDialog();
  // Cancels and destroys the foreground dialog.
  int32_t CancelDialog();
  // True when the foreground dialog accepted the record; `finished` (set false
  // by the caller) is set when it finished with it, and the dialog is then
  // destroyed. `uuid` receives the accepting dialog's uuid (empty otherwise).
  // `posted_with`: DialogsMade() when the report was posted; a report posted
  // before the foreground dialog was made belongs to a session that ended
  // before it (its start's session begins once it is made) and is refused.
  bool ProcessEvent(DialogEventRecord& record, std::string* uuid, bool* finished,
                    std::optional<uint32_t> posted_with = std::nullopt);
  int32_t GetInfoLength(int32_t kind);
  bool GetInfo(int32_t kind, InfoBuffer* buffer);

  // The foreground dialog's state, 0 when there is none (for tests and logs).
  int32_t GetForegroundState();
  // The foreground dialog, not held (for tests).
  std::weak_ptr<DialogImpl> Foreground();
  // Dialogs made so far (wraps); any thread, without the scheduler lock.
  uint32_t DialogsMade() const { return made_.load(); }
  // True when the foreground dialog was stopped less than `ms` ago and has
  // not ended yet (its end is still to be delivered).
  bool ForegroundStoppedWithin(int64_t ms);
  // Dialogs that finished with an event so far (not the cancelled ones).
  uint64_t FinishedCount();
  // The product configuration handed to each new dialog (may be null).
  void SetProductConfig(OrvConfig* product_config);

 private:
  AsrEngineIf& asr_;
  OrvConfig* product_config_ GUARDED_BY(mutex_) = nullptr;
  std::shared_ptr<DialogImpl> foreground_ GUARDED_BY(mutex_);
  uint32_t foreground_number_ GUARDED_BY(mutex_) = 0;  // the foreground's count of DialogsMade
  std::atomic<uint32_t>& made_;
  uint64_t finished_ GUARDED_BY(mutex_) = 0;
  orv::Mutex mutex_;
};

}  // namespace orv

#endif  // ORV_DIALOG_DIALOG_SCHEDULER_H_
