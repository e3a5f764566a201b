// The dialog engine's stops and cancels: a stop's wait for the dialog's
// end, a start's wait for the end of a dialog stopped on the event thread,
// and what a cancel or a release ends without waiting behind it (the start
// in progress, a stop's wait, the audio source's wait for the application's
// callback).
#include "core/thread_safety.h"
#include "dialog/dialog_engine_impl.h"

#include <chrono>

#include "core/log.h"
#include "core/orv_codes.h"

namespace orv {

namespace {

constexpr const char* kTag = "DialogEngineImpl";

}  // namespace

int32_t DialogEngineImpl::StopProcedure(bool cancel) {
  if (cancel) {
    CancelWithFallback();
    return 0;
  }
  return StopAndWait(StopBegunNow());
}

StopBegun DialogEngineImpl::StopBegunNow() {
  StopBegun begun;
  begun.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(stop_wait_ms_.load());
  begun.cancels = cancels_.load();
  begun.dialogs_finished = scheduler_.FinishedCount();
  begun.on_event_thread = event_callback_.IsOnThread();
  orv::MutexLock stop(stop_mutex_);
  begun.finishes = finish_marks_;
  return begun;
}

int32_t DialogEngineImpl::StopAndWait(const StopBegun& begun) {
  int32_t rc = scheduler_.StopDialog();
  if (rc == kOrvErrNoDialog && scheduler_.FinishedCount() != begun.dialogs_finished) {
    // The dialog finished with its own event while the stop waited for its
    // start: what the stop waits for has come.
    LogI(kTag, "the dialog ended before the stop reached it");
    return 0;
  }
  if (rc != 0) {
    LogE(kTag, "stop dialog failed, do cancel in case of asr state chaos");
    CancelWithFallback();
    return rc;
  }
  if (begun.on_event_thread) {
    // Made from inside a listener call: the dialog's end is delivered on
    // this very thread once that call has returned, so waiting for it could
    // only run out. The stop has begun; its end follows the callback, and a
    // start from another thread waits for it (WaitForStoppedDialogsEnd).
    LogI(kTag, "stop on the event thread: the dialog's end follows this callback");
    orv::MutexLock stop(stop_mutex_);
    end_due_ = true;
    end_due_finishes_ = begun.finishes;
    end_due_deadline_ = begun.deadline;
    return 0;
  }
  LogI(kTag, "StopDialog start waiting");
  orv::UniqueLock stop(stop_mutex_);
  // A finishing event delivered since the stop began ends the wait, also one
  // delivered before the wait started; so does a cancel or a release, and a
  // call the event thread made from inside a listener call and now waits
  // for behind this stop: that thread delivers the end only after it. The
  // wait ends with the stop wait from the stop's call on, also when the stop
  // waited behind a start first. So does the cancel flag (a cancel or a
  // release called after this stop was noted, queued behind it): the end,
  // dropped at delivery, never comes.
  auto cancelled = [&]() { return cancels_.load() != begun.cancels || cancel_flag_.load(); };
  auto ended = [&]() REQUIRES(stop_mutex_) {
    return finish_marks_ != begun.finishes || cancelled() || EventThreadWaitsForCall();
  };
  bool finished = stop_cond_.wait_until(stop, begun.deadline, ended);
  if (finished && finish_marks_ == begun.finishes && cancelled()) {
    LogW(kTag, "stop wait ended by a cancel");
    return kOrvErrIllegalState;
  }
  if (finished && finish_marks_ == begun.finishes) {
    LogI(kTag, "stop: the event thread waits for a call made in its callback, the dialog's end follows it");
    return 0;
  }
  if (!finished) {
    LogE(kTag, "stop timeout!");
    // Nothing of this dialog can come while its request waits for the
    // service: that start ends now, and its failure ends the dialog.
    if (asr_engine_->ExpireCloudStart()) LogW(kTag, "stop timeout while the cloud request starts, its start ends");
    return kOrvErrStopTimeout;
  }
  LogI(kTag, "StopDialog done");
  return 0;
}

void DialogEngineImpl::SetStarting(bool on) {
  {
    orv::MutexLock lock(start_mutex_);
    starting_.store(on);
  }
  start_cond_.notify_all();
}

bool DialogEngineImpl::WaitStartOver(uint64_t cancels_seen, std::chrono::steady_clock::time_point deadline) {
  orv::UniqueLock lock(start_mutex_);
  auto over = [&]() REQUIRES(start_mutex_) { return !starting_.load() || cancels_.load() != cancels_seen; };
  return start_cond_.wait_until(lock, deadline, over);
}

void DialogEngineImpl::WaitForStoppedDialogsEnd(uint64_t cancels_seen) {
  {
    orv::MutexLock stop(stop_mutex_);
    if (!end_due_) return;
    if (finish_marks_ != end_due_finishes_) {
      end_due_ = false;
      return;
    }
  }
  // Read without the stop lock (the scheduler's is taken before it): only a
  // dialog still stopping has its end to come. Nothing else replaces it
  // meanwhile: this start holds the engine lock.
  const bool stopping = scheduler_.GetForegroundState() == kDialogStateStop;
  orv::UniqueLock stop(stop_mutex_);
  if (stopping && end_due_ && finish_marks_ == end_due_finishes_) {
    LogI(kTag, "start waits for the end of the dialog stopped on the event thread");
    // A call the event thread makes from inside a listener call (queued
    // behind this start) ends the wait: the end comes only after that call,
    // and stays due, for this start (refused below) and the next.
    if (!stop_cond_.wait_until(stop, end_due_deadline_, [&]() REQUIRES(stop_mutex_) {
          return finish_marks_ != end_due_finishes_ || cancels_.load() != cancels_seen || EventThreadWaitsForCall();
        })) {
      LogW(kTag, "the stopped dialog's end did not come in the stop's wait");
    } else if (finish_marks_ == end_due_finishes_ && cancels_.load() == cancels_seen) {
      LogW(kTag, "start: the event thread waits for a call made in its callback, the stopped dialog's end follows it");
      return;
    }
  }
  end_due_ = false;
}

void DialogEngineImpl::CancelInProgress() {
  CountCancel();
  // Counted first: a start the audio source lets go on now sees the count.
  // Only here, as the cancel is made: what its own steps ask of the audio
  // source later (its pause) is waited for as ever.
  asr_engine_->CallOffAudio();
  EndStartInProgress();
}

void DialogEngineImpl::EndInProgress() {
  CountCancel();
  EndStartInProgress();
}

void DialogEngineImpl::EndStartInProgress() {
  // Counted first, then the flag read; StartDialog raises the flag, then
  // reads the count: one of the two always sees the other.
  if (!starting_.load()) return;
  LogI(kTag, "cancel the dialog start in progress");
  asr_engine_->Cancel();
}

void DialogEngineImpl::CountCancel() {
  cancels_.fetch_add(1);
  // Dropped at delivery from here on: a stop's wait that this ends, or a
  // start, leaves no event of its dialog behind.
  cancel_flag_.store(true);
  // The waiters see the count under their locks.
  { orv::MutexLock stop(stop_mutex_); }
  stop_cond_.notify_all();
  { orv::MutexLock start(start_mutex_); }
  start_cond_.notify_all();
}

bool DialogEngineImpl::IsStoppingOnEventThread() {
  return event_callback_.IsOnThread() && scheduler_.GetForegroundState() == kDialogStateStop;
}

bool DialogEngineImpl::IsOnEventThread() const { return event_callback_.IsOnThread(); }

bool DialogEngineImpl::EventThreadWaitsForCall() const {
  const std::atomic<int32_t>* calls = event_thread_calls_.load();
  return calls != nullptr && calls->load() > 0;
}

void DialogEngineImpl::WakeStopWaiters() {
  { orv::MutexLock stop(stop_mutex_); }
  stop_cond_.notify_all();
}

StopBegun DialogEngineImpl::NoteStop() {
  StopBegun begun = StopBegunNow();
  if (starting_.load()) LogI(kTag, "stop waits for the dialog start in progress");
  return begun;
}

void DialogEngineImpl::CancelStartInProgress() {
  // The stop's wait ran out behind the start: as BeginStop does, it is
  // cancelled (one that has not raised starting_ yet sees the count).
  LogE(kTag, "stop timeout behind the dialog start, cancel it");
  CancelInProgress();
}

StopBegun DialogEngineImpl::BeginStop() {
  StopBegun begun = StopBegunNow();
  if (starting_.load()) LogI(kTag, "stop waits for the dialog start in progress");
  if (!WaitStartOver(begun.cancels, begun.deadline) && cancels_.load() == begun.cancels) {
    // The start still waits for the cloud: the stop's wait ran out behind
    // it. The start is cancelled and answers an error itself.
    LogE(kTag, "stop timeout behind the dialog start, cancel it");
    EndInProgress();
    begun.start_timed_out = true;
  }
  return begun;
}

int32_t DialogEngineImpl::StopDialog(const StopBegun& begun) {
  orv::MutexLock lock(engine_mutex_);
  if (begun.start_timed_out) {
    StopProcedure(true);
    return kOrvErrStopTimeout;
  }
  if (cancels_.load() != begun.cancels) {
    // A cancel or a release came since the stop began; it ends the dialog.
    LogW(kTag, "stop overtaken by a cancel");
    return kOrvErrIllegalState;
  }
  return StopAndWait(begun);
}

int32_t DialogEngineImpl::StopDialog(bool cancel) {
  if (!cancel) return StopDialog(BeginStop());
  EndInProgress();
  orv::MutexLock lock(engine_mutex_);
  cancel_flag_.store(true);
  performance_.EndTest();  // a cancelled test gives no row
  EndTextDialog();
  return StopProcedure(true);
}

}  // namespace orv
