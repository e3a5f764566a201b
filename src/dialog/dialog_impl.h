// One voice dialog and its state machine.
//
// DialogImpl keeps a dialog's identity, a copy of its configuration, its
// state, the results gathered so far (info kinds 0, 2, 3 and 4) and the cloud
// task ids it accepts. ProcessEvent decides for each internal event whether
// the dialog accepts it, what it stores, which state follows and whether the
// dialog has finished. The dialog is given the speech engine's operations
// and the product configuration when it is made.
//
// Thread-safety: every operation takes the dialog lock for the fields it
// touches. The speech-engine calls of Prepare, Start, Stop and Cancel run
// without it; those of ProcessEvent (events 15, 20 and 28) run while it is
// held. Lock order: scheduler lock, then dialog lock.
#ifndef ORV_DIALOG_DIALOG_IMPL_H_
#define ORV_DIALOG_DIALOG_IMPL_H_

#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <utility>

#include "core/thread_safety.h"
#include "dialog/dialog_listener.h"
#include "engine/dialog_config.h"

class OrvConfig;

namespace orv {

class AsrEngineIf;

enum DialogState {
  kDialogStateInit = 1,
  kDialogStateStarted = 2,
  kDialogStateWuw = 3,
  kDialogStateVadStart = 4,
  kDialogStateVadEnd = 5,
  kDialogStateAsrResult = 6,
  kDialogStateDialogResult = 7,
  kDialogStateCancel = 8,
  kDialogStateStop = 9,
  kDialogStateError = 10,
  kDialogStateFinish = 11,
};

// What an event handler hands to the scheduler. The state machine may replace
// the event (an error becomes kEventWuwError or kEventDialogError).
struct DialogEventRecord {
  DialogEventRecord() = default;
  DialogEventRecord(int32_t event_number, std::string event_task_id, std::string event_text)
      : event(event_number), task_id(std::move(event_task_id)), text(std::move(event_text)) {}

  int32_t event = 0;
  std::string task_id;  // empty when the event has none
  std::string text;     // the event's payload text
  // Set by the state machine: a sentence start the dialog kept until the
  // speech's results became its own, to be delivered before this event.
  bool sentence_start_first = false;
  std::string sentence_start_text;
};

class DialogImpl {
 public:
  // Takes the next id of the process-wide dialog counter (0 first).
  // `asr` runs the dialog's voice session; `product_config` (may be null)
  // is the product configuration the dialog reads. Both outlive the dialog.
  DialogImpl(AsrEngineIf& asr, OrvConfig* product_config, const DialogConfig& config);
  DialogImpl(const DialogImpl&) = delete;
  DialogImpl& operator=(const DialogImpl&) = delete;

  uint32_t GetId() const { return id_; }
  const std::string& GetUuid() const { return uuid_; }
  int32_t GetState();

  // Per-dialog preparation of the speech engine; 0 or its code.
  int32_t Prepare();
  // Starts the speech engine's session; state 2 on success.
  int32_t Start(const char* text);
  // State 9 (the state before is kept), then the speech engine's stop code.
  // A dialog already in state 9 (a stop has begun, its end is on the way)
  // answers 0 and keeps the state the first stop put aside; the speech
  // engine is not stopped again.
  int32_t Stop();
  // True in state 9 while less than `ms` have passed since the stop.
  bool StoppedWithin(int64_t ms);
  // State 8, then the speech engine's cancel (its code is not used).
  int32_t Cancel();
  void ResetOnParallelMode();
  bool HasSpottedWuw();

  // Kinds 0, 2, 3, 4: text length + 1, or -1 when empty; other kinds -1.
  int32_t GetInfoLength(int32_t kind);
  // Kinds 0, 2, 3, 4: copies the text and a zero when the buffer is longer
  // than the text.
  bool GetInfo(int32_t kind, InfoBuffer* buffer);

  // The state machine: true when the dialog accepts the event; `finished` is
  // set when the dialog has ended with it.
  bool ProcessEvent(DialogEventRecord& record, bool* finished);

 private:
  enum class PostAction { kNone, kResetParallel };

  bool ProcessLocked(DialogEventRecord& record, bool* finished, PostAction* post) REQUIRES(mutex_);
  bool HasSpottedWuwLocked() REQUIRES(mutex_);
  bool IsParallelLocked() const REQUIRES(mutex_);
  bool ExpectsDialogResult() const;
  int32_t ServiceMode() const;
  std::string* ResultOfKind(int32_t kind) REQUIRES(mutex_);
  // A vad-mode-2 dialog not yet woken keeps the start of the sentence in
  // progress (its end drops it again); the first of the speech's results it
  // then takes carries it (HandOverSentenceStartLocked).
  void KeepSentenceStartLocked(const DialogEventRecord& record, int32_t state) REQUIRES(mutex_);
  void HandOverSentenceStartLocked(DialogEventRecord& record) REQUIRES(mutex_);

  const uint32_t id_;
  AsrEngineIf& asr_;
  OrvConfig* const product_config_;
  DialogConfig config_ GUARDED_BY(mutex_);
  Wuw spotted_wuw_ GUARDED_BY(mutex_);
  int32_t state_ GUARDED_BY(mutex_) = kDialogStateInit;
  int32_t previous_state_ GUARDED_BY(mutex_) = kDialogStateInit;
  std::chrono::steady_clock::time_point stopped_at_ GUARDED_BY(mutex_);  // when state 9 was entered
  std::string keyword_result_ GUARDED_BY(mutex_);
  std::string asr_result_ GUARDED_BY(mutex_);
  std::string vpr_result_ GUARDED_BY(mutex_);
  std::string dialog_result_ GUARDED_BY(mutex_);
  std::set<std::string> task_ids_ GUARDED_BY(mutex_);
  bool sentence_start_kept_ GUARDED_BY(mutex_) = false;
  std::string kept_sentence_start_ GUARDED_BY(mutex_);
  const std::string uuid_;
  orv::Mutex mutex_;
};

}  // namespace orv

#endif  // ORV_DIALOG_DIALOG_IMPL_H_
