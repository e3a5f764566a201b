/*
 * Runs one dialog as a state machine between its caller and the speech engine. Prepare loads the
 * engine's settings and puts the dialog in init, Start opens it to events, and Stop or Cancel sets
 * the state before calling the engine. ProcessEvent weighs each report against that state, keeps
 * the result texts GetInfo later copies out, and tells its caller whether the event is accepted
 * and whether the dialog is over. State, configuration, task ids and texts are shared under
 * mutex_, which the helpers named Locked expect to be held already.
 */
#include "dialog/dialog_impl.h"

#include <atomic>
#include <cstring>
#include <utility>

#include "core/log.h"
#include "core/orv_config.h"
#include "core/shipped_text.h"
#include "core/thread_safety.h"
#include "dialog/dialog_events.h"
#include "engine/asr_engine_if.h"
#include "engine/vad_modes.h"

namespace orv {

namespace {

constexpr const char* kTag = "DialogImpl";

// Service modes whose cloud results carry task ids the dialog checks.
constexpr int32_t kModeFullCloudValue = kModeFullCloud;
constexpr int32_t kModeAsrCloudValue = kModeAsrCloud;
constexpr int32_t kDefaultServiceMode = kModeAsrCloudValue;

// For this type a confirmed or rejected wake word puts the dialog back to started instead of
// leaving it in the wake word state or ending it.
constexpr int32_t kWuwTypeAction = 1;
constexpr int32_t kWuwTypeNone = -1;
constexpr int32_t kServiceTypeAsrOnly = kServiceTypeAsr;

// The process-wide dialog counter; the first dialog has id 0.
std::atomic<uint32_t> g_next_dialog_id{0};

bool StateIn(int32_t s, std::initializer_list<int32_t> states) {
  for (int32_t x : states) {
    if (s == x) return true;
  }
  return false;
}

}  // namespace

// The configuration is copied, so later changes such as the parallel reset touch this dialog's
// copy. A null uuid becomes an empty string, because a std::string must not be built from null.
DialogImpl::DialogImpl(AsrEngineIf& asr, OrvConfig* product_config, const DialogConfig& config)
    : id_(g_next_dialog_id.fetch_add(1)),
      asr_(asr),
      product_config_(product_config),
      config_(config),
      uuid_(config.GetUuid() != nullptr ? config.GetUuid() : "") {
  spotted_wuw_.Reset();
}

int32_t DialogImpl::GetState() {
  orv::MutexLock lock(mutex_);
  return state_;
}

// Without a product configuration the dialog counts as cloud recognition, so the task id check in
// ProcessLocked applies then too.
int32_t DialogImpl::ServiceMode() const {
  OrvConfig* product = product_config_;
  return product != nullptr ? product->GetServiceMode() : kDefaultServiceMode;
}

int32_t DialogImpl::Prepare() {
  AsrEngineIf* asr = &asr_;
  DialogConfig config;
  {
    // The engine calls below work from this copy, so mutex_ is not held across them.
    orv::MutexLock lock(mutex_);
    config = config_;
  }
  int32_t rc = asr->Prepare();
  // A failure here returns before the state is touched; init is set only once all settings have
  // been handed over.
  if (rc != 0) {
    LogE(kTag, "dialog prepare failed %d", rc);
    return rc;
  }
  const List<Wuw>& wuws = config.GetWuws();
  if (!wuws.empty()) {
    // Only enabled, named words of the action type go to the engine. Unloading first makes the
    // list replace the earlier one; if no word qualifies, an empty list is still handed over. A
    // configuration without any wake words skips this and leaves the engine's words alone.
    List<Wuw> actions;
    for (const Wuw& wuw : wuws) {
      if (wuw.IsEnabled() && wuw.GetName()[0] != '\0' && wuw.GetType() == kWuwTypeAction) {
        actions.PushBack(wuw);
      }
    }
    asr->UnloadDynamicWuw();
    asr->AddDynamicWuw(actions);
  }
  OrvConfig* product = product_config_;
  // Either side can switch cloud vad on; the dialog's own setting cannot switch off what the
  // product forces.
  bool force_cloud_vad = product != nullptr && product->IsForceCloudVad();
  asr->SetVadMode(config.GetVadMode(), force_cloud_vad || config.IsEnableCloudVad());
  int32_t back = config.GetVadBackTimeout();
  // Zero or a negative value means no timeout of its own. The restore call is still made, so that
  // a value pushed for an earlier dialog does not stay in force.
  if (back < 1) {
    asr->RestoreVadBackTimeout();
  } else {
    LogI(kTag, "set vad back sil timeout %d", back);
    asr->PushVadBackTimeout(back);
  }
  int32_t front = config.GetVadFrontTimeout();
  if (front < 1) {
    asr->RestoreVadFrontTimeout();
  } else {
    LogI(kTag, "set vad front sil timeout %d", front);
    asr->PushVadFrontTimeout(front);
  }
  orv::MutexLock lock(mutex_);
  state_ = kDialogStateInit;
  previous_state_ = kDialogStateInit;
  return 0;
}

int32_t DialogImpl::Start(const char* text) {
  // Started before the speech engine is: what the start sets off (the cloud
  // announcing its session, an early voice start) can reach the event thread
  // before the engine's Start returns, and belongs to this dialog.
  // The configuration as it is now: the event thread may change its vad
  // mode (the parallel mode's reset) while the engine starts.
  DialogConfig config;
  {
    orv::MutexLock lock(mutex_);
    state_ = kDialogStateStarted;
    previous_state_ = kDialogStateStarted;
    config = config_;
  }
  int32_t rc = asr_.Start(config, text);
  if (rc != 0) {
    LogE(kTag, "start dialog failed %d", rc);
    // Back in init, ProcessLocked refuses whatever the failed start may still report.
    orv::MutexLock lock(mutex_);
    state_ = kDialogStateInit;
    previous_state_ = kDialogStateInit;
    return rc;
  }
  return 0;
}

int32_t DialogImpl::Stop() {
  {
    orv::MutexLock lock(mutex_);
    if (state_ == kDialogStateStop) {
      // Stopped already (two stops that meet): the end the first one set
      // off is on its way, and the state it put aside stays.
      LogI(kTag, "dialog already stopping, its end is on the way");
      return 0;
    }
    // Saved before it is overwritten, since ProcessLocked needs to know how far the dialog had
    // come: an error after the stop is a dialog error only if the final recognition result was
    // already in.
    previous_state_ = state_;
    state_ = kDialogStateStop;
    stopped_at_ = std::chrono::steady_clock::now();
  }
  return asr_.Stop();
}

// The time counts only while the state is still stop; a dialog result arriving after the stop
// moves the state on and makes this false. The bound is exclusive: for 500, an age of 499 ms
// passes and exactly 500 ms does not.
bool DialogImpl::StoppedWithin(int64_t ms) {
  orv::MutexLock lock(mutex_);
  return state_ == kDialogStateStop && std::chrono::steady_clock::now() - stopped_at_ < std::chrono::milliseconds(ms);
}

// The state changes before the engine is called, so events processed while the engine cancels are
// already refused.
int32_t DialogImpl::Cancel() {
  {
    orv::MutexLock lock(mutex_);
    state_ = kDialogStateCancel;
    previous_state_ = kDialogStateCancel;
  }
  asr_.Cancel();
  return 0;
}

// With the ids cleared, events carrying a task id are refused in the checked cloud modes until the
// next session start brings a new one.
void DialogImpl::ResetOnParallelMode() {
  LogI(kTag, "ResetOnParallelMode");
  orv::MutexLock lock(mutex_);
  task_ids_.clear();
  LogI(kTag, "Reset prepare");
  config_.SetVadMode(kVadModeParallelAuto);
}

bool DialogImpl::HasSpottedWuw() {
  orv::MutexLock lock(mutex_);
  return HasSpottedWuwLocked();
}

// Only the wake-word-first mode asks for a word; other modes count as spotted. There, both a kept
// keyword text and a parsed type other than -1 are needed.
bool DialogImpl::HasSpottedWuwLocked() {
  if (config_.GetVadMode() != kVadModeWuwFirst) return true;
  LogI(kTag, "kws_result=>%s wuw type = %d", keyword_result_.c_str(), spotted_wuw_.GetType());
  return !keyword_result_.empty() && spotted_wuw_.GetType() != kWuwTypeNone;
}

bool DialogImpl::IsParallelLocked() const {
  return IsParallelVadMode(config_.GetVadMode());
}

bool DialogImpl::ExpectsDialogResult() const {
  OrvConfig* product = product_config_;
  if (product == nullptr) return true;  // the product defaults: dialog on, no service type
  // Neither a plain recognition nor a transcription gets a dialog result.
  const int32_t type = product->GetServiceType();
  return type != kServiceTypeAsrOnly && type != kServiceTypeTranscription && product->IsEnableDialog();
}

// Points into the dialog's own strings, so the result may be used only while mutex_ is held. An
// unknown kind gives null, which both callers treat like an empty text.
std::string* DialogImpl::ResultOfKind(int32_t kind) {
  switch (kind) {
    case kInfoVpr:
      return &vpr_result_;
    case kInfoWuw:
      return &keyword_result_;
    case kInfoAsr:
      return &asr_result_;
    case kInfoDialog:
      return &dialog_result_;
    default:
      return nullptr;
  }
}

// Counts the closing zero: a text of 5 bytes gives 6, the smallest buffer GetInfo accepts for it.
// No text gives -1.
int32_t DialogImpl::GetInfoLength(int32_t kind) {
  orv::MutexLock lock(mutex_);
  std::string* text = ResultOfKind(kind);
  if (text == nullptr || text->empty()) return -1;
  return static_cast<int32_t>(text->size()) + 1;
}

bool DialogImpl::GetInfo(int32_t kind, InfoBuffer* buffer) {
  if (buffer == nullptr) return false;
  orv::MutexLock lock(mutex_);
  std::string* text = ResultOfKind(kind);
  if (text == nullptr || text->empty()) return false;
  int32_t len = static_cast<int32_t>(text->size());
  if (buffer->GetLength() > len) {
    std::memcpy(buffer->GetData(), text->data(), text->size());
    buffer->GetData()[len] = 0;
    return true;
  }
  // Indexed by kind, so the order must follow the kInfo values; kinds unknown to ResultOfKind have
  // returned above.
  static const char* const kMismatch[] = {"vpr buffer expect len[%d], but[%d]", nullptr,
                                          "wuw buffer expect len[%d], but[%d]", "asr buffer expect len[%d], but[%d]",
                                          "dialog buffer expect len[%d], but[%d]"};
  LogE(kTag, kMismatch[kind], len + 1, buffer->GetLength());
  return false;
}

// Called for sentence events that ProcessLocked is about to refuse. One start is kept at most: a
// newer one replaces it, its end drops it, and semantics leave it alone.
void DialogImpl::KeepSentenceStartLocked(const DialogEventRecord& record, int32_t state) {
  // Without a wake word the speech's results are not the dialog's until the
  // stop makes them so; a sentence the service began before then ends after
  // it, and its end is delivered: so must its start be.
  if (config_.GetVadMode() != kVadModeWuwFirst || state != kDialogStateStarted) return;
  if (record.event == kEventSentenceStart) {
    LogI(kTag, "keep the sentence start until the dialog's results are its own");
    sentence_start_kept_ = true;
    kept_sentence_start_ = record.text;
  } else if (record.event == kEventSentenceEnd) {
    sentence_start_kept_ = false;  // that sentence ended before
    kept_sentence_start_.clear();
  }
}

// Attaches the kept start to the first accepted event that can follow it, once only. If "a" was
// kept before a stop, the sentence end after the stop carries sentence_start_first and the text
// "a".
void DialogImpl::HandOverSentenceStartLocked(DialogEventRecord& record) {
  if (!sentence_start_kept_) return;
  sentence_start_kept_ = false;
  record.sentence_start_first = true;
  record.sentence_start_text = std::move(kept_sentence_start_);
  kept_sentence_start_.clear();
}

// `finished` is only ever set to true here, so the caller must clear it beforehand. The record may
// come back changed: an error can get another event number, and a kept sentence start can be
// attached.
bool DialogImpl::ProcessEvent(DialogEventRecord& record, bool* finished) {
  PostAction post = PostAction::kNone;
  bool accepted;
  {
    orv::MutexLock lock(mutex_);
    accepted = ProcessLocked(record, finished, &post);
  }
  // The parallel-mode reset takes the dialog lock itself.
  if (post == PostAction::kResetParallel) ResetOnParallelMode();
  return accepted;
}

bool DialogImpl::ProcessLocked(DialogEventRecord& record, bool* finished, PostAction* post) {
  // Stays the state from before this event, even after a branch below has written state_.
  const int32_t s = state_;
  const bool parallel = IsParallelLocked();
  const int32_t vad_mode = config_.GetVadMode();
  LogI(kTag, "event = %d, current state = %d parallel_mode=%d", record.event, s, parallel ? 1 : 0);

  int32_t mode = ServiceMode();
  // With ids {"a"}, an event of task "b" is dropped and one of "a" goes on. While no id is known,
  // any event naming a task is dropped; events without an id skip the check. Session start is
  // exempt because it supplies the id.
  if ((mode == kModeFullCloudValue || mode == kModeAsrCloudValue) && record.event != kEventSessionStart &&
      !record.task_id.empty()) {
    if (!task_ids_.empty() && task_ids_.count(record.task_id) == 0) {
      LogE(kTag, "task id check failed, event task_id is %s", ShippedId(record.task_id).c_str());
      return false;
    }
    if (task_ids_.empty()) {
      LogW(kTag, "current task id is empty recv event id is %s", ShippedId(record.task_id).c_str());
      return false;
    }
  }
  if (s == kDialogStateInit) {
    LogE(kTag, "dialog in init");
    return false;
  }
  if (s == kDialogStateCancel) {
    LogI(kTag, "dialog already in cancel");
    return false;
  }

  AsrEngineIf* asr = &asr_;
  switch (record.event) {
    case kEventVadStart:
      if (s == kDialogStateWuw || (s == kDialogStateStarted && HasSpottedWuwLocked())) {
        state_ = kDialogStateVadStart;
        return true;
      }
      return false;
    case kEventVadTimeout:
      state_ = kDialogStateError;
      *finished = true;
      return true;
    case kEventVadEnd:
      if (s == kDialogStateStop) {
        LogI(kTag, "already stop keep stop state");
        return true;
      }
      if (s == kDialogStateVadStart) {
        state_ = kDialogStateVadEnd;
        return true;
      }
      return false;
    case kEventWuw:
      // Parallel mode takes a wake word without leaving the current state, so running speech goes
      // on; otherwise the dialog moves to the wake word state to await its verdict.
      if (vad_mode == kVadModeAnyStateWuw || parallel || s == kDialogStateStarted) {
        keyword_result_ = record.text;
        spotted_wuw_.ParseJson(record.text.c_str());
        spotted_wuw_.SetEnabled(true);
        if (!parallel) state_ = kDialogStateWuw;
        return true;
      }
      return false;
    case kEventWuwStart:
      return vad_mode == kVadModeAnyStateWuw || parallel || s == kDialogStateWuw;
    case kEventWuwEnd:
      // Only the text is replaced; the type parsed when the word was spotted still decides the
      // verdict below.
      keyword_result_ = record.text;
      return true;
    case kEventWuwLocalTrusted:
    case kEventWuwConfirm:
      if (s == kDialogStateWuw) {
        // Other types stay in the wake word state, from which a voice start is accepted directly.
        // An action word returns to started, where HasSpottedWuwLocked lets the voice start
        // through.
        if (spotted_wuw_.GetType() == kWuwTypeAction) state_ = kDialogStateStarted;
        return true;
      }
      if (parallel) {
        state_ = kDialogStateStarted;
        *post = PostAction::kResetParallel;
        return true;
      }
      return false;
    case kEventWuwReject:
      if (s == kDialogStateWuw) {
        if (spotted_wuw_.GetType() == kWuwTypeAction) {
          state_ = kDialogStateStarted;
        } else {
          state_ = kDialogStateFinish;
          *finished = true;
          asr->Cancel();
        }
        return true;
      }
      return parallel;
    case kEventVprResult:
      vpr_result_ = record.text;
      return true;
    case kEventAttrResult:
      return true;
    case kEventAsrPartialResult:
      // Stop is included because the engine's last results arrive after the stop; started is not,
      // so speech before an accepted voice start leaves no result.
      if (StateIn(s, {kDialogStateWuw, kDialogStateVadStart, kDialogStateVadEnd, kDialogStateStop})) {
        asr_result_ = record.text;
        HandOverSentenceStartLocked(record);
        return true;
      }
      return false;
    case kEventAsrResult:
    case kEventTranscriberComplete: {
      if (!StateIn(s, {kDialogStateWuw, kDialogStateVadStart, kDialogStateVadEnd, kDialogStateStop})) return false;
      asr_result_ = record.text;
      HandOverSentenceStartLocked(record);
      OrvConfig* product = product_config_;
      LogI(kTag, "enable_dialog %d", product != nullptr && product->IsEnableDialog() ? 1 : 0);
      bool expect_dialog = ExpectsDialogResult();
      // A stopped dialog keeps its stop state and notes the final result in previous_state_
      // instead. Stopped in vad end, it goes from vad end to asr result there, and a later error
      // is then reported as a dialog error.
      if (s == kDialogStateStop) {
        LogI(kTag, "already stop keep stop state");
        if (!expect_dialog) {
          *finished = true;
        } else {
          previous_state_ = kDialogStateAsrResult;
        }
      } else if (!expect_dialog) {
        state_ = kDialogStateFinish;
        *finished = true;
      } else {
        state_ = kDialogStateAsrResult;
        LogI(kTag, "state = %d", state_);
      }
      return true;
    }
    case kEventAsrError:
      *finished = true;
      if (s == kDialogStateStop) {
        LogI(kTag, "already stop keep state stop");
        if (previous_state_ == kDialogStateAsrResult) {
          record.event = kEventDialogError;
          // Moved on so that the rename happens once; a further error after the stop stays a
          // recognition error.
          previous_state_ = kDialogStateFinish;
        }
        return true;
      }
      // The state tells which stage failed: waiting on the wake word, waiting for the dialog
      // result, or otherwise recognition itself.
      if (s == kDialogStateWuw) {
        record.event = kEventWuwError;
      } else if (s == kDialogStateAsrResult) {
        record.event = kEventDialogError;
      }
      state_ = kDialogStateError;
      asr->Cancel();
      return true;
    case kEventDialogResult:
      if (s == kDialogStateAsrResult || s == kDialogStateStop) {
        dialog_result_ = record.text;
        // With this set the dialog stays open for the speech output, and kEventTtsComplete
        // finishes it; without it the dialog result is the end.
        if (config_.IsDoSiOut()) {
          state_ = kDialogStateDialogResult;
        } else {
          state_ = kDialogStateFinish;
          *finished = true;
        }
        return true;
      }
      return false;
    case kEventSessionStart:
      LogI(kTag, "update session %s", record.task_id.c_str());
      // Outside parallel mode ids add up. In parallel mode the first one holds: with {"a"} kept, a
      // session "b" is accepted but not added, until ResetOnParallelMode empties the set.
      if (!(parallel && !task_ids_.empty())) task_ids_.insert(record.task_id);
      return true;
    case kEventWuwHint:
      return s == kDialogStateWuw;
    case kEventWuwResume:
      if (s == kDialogStateWuw || s == kDialogStateVadStart) {
        asr->ResumeAsr();
        return true;
      }
      return false;
    case kEventBeforeConnection:
      return StateIn(s, {kDialogStateStarted, kDialogStateWuw, kDialogStateVadStart});
    case kEventTtsBinaryData:
      return s == kDialogStateDialogResult || s == kDialogStateStop;
    case kEventTtsComplete:
      if (s == kDialogStateDialogResult) {
        state_ = kDialogStateFinish;
        *finished = true;
        return true;
      }
      // Speech output that completes after a stop ends the dialog too, but the state stays stop.
      if (s == kDialogStateStop) {
        *finished = true;
        return true;
      }
      return false;
    case kEventRecorderData:
      return true;
    case kEventSentenceStart:
    case kEventSentenceEnd:
    case kEventSentenceSemantics:
      // A service that begins the sentence as soon as it answers the
      // request may do so before the voice start reaches the dialog.
      if (!StateIn(s, {kDialogStateWuw, kDialogStateVadStart, kDialogStateVadEnd, kDialogStateStop}) &&
          !(s == kDialogStateStarted && HasSpottedWuwLocked())) {
        // Refused for now, but a sentence start may be needed later, so it is offered for keeping
        // first.
        KeepSentenceStartLocked(record, s);
        return false;
      }
      if (record.event == kEventSentenceStart) {
        // Dropped here, or the older start would be attached to an event of this new sentence.
        sentence_start_kept_ = false;  // a sentence of its own begins
        kept_sentence_start_.clear();
      } else {
        HandOverSentenceStartLocked(record);
      }
      return true;
    default:
      return false;
  }
}

}  // namespace orv
