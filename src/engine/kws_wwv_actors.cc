// The actors that verify with the wake-word verifier: MainKwsActorWwv (and
// CommonKwsActorWwv) and ActionKwsActorWwv.
#include <algorithm>
#include <vector>

#include "cloud/kiv_uds.h"
#include "cloud/kiv_wwv.h"
#include "core/log.h"
#include "core/orv_codes.h"
#include "core/orv_config.h"
#include "core/thread_safety.h"
#include "engine/kws_actors.h"

namespace orv {

namespace {

void LogWuwModel(const char* tag, const std::string& model) {
  if (model.empty()) {
    LogI(tag, "empty wuw_model");
  } else {
    LogI(tag, "do wwv with kws_model %s", model.c_str());
  }
}

}  // namespace

// --- MainKwsActorWwv ---------------------------------------------------------------

bool MainKwsActorWwv::DoWwv() {
  // Takes mutex_ itself, so callers ask before locking. When it returns false, the handlers pass
  // the event on to BaseKwsActor and take no further part.
  orv::MutexLock lock(mutex_);
  return do_wwv_;
}

KwsReport MainKwsActorWwv::ReportMap(int32_t decision) {
  // Locks mutex_ itself and so must be called without it; the handlers release the lock before
  // they report.
  orv::MutexLock lock(mutex_);
  KwsReport report;
  report["final_decision"] = KwsDecisionName(decision);
  // Only decisions that involved the cloud carry a time. It runs from OnKwsStart on the steady
  // clock, so a change of the system time cannot distort it: a start at 1000 ms and a decision at
  // 1350 ms give "350".
  if (decision == kKwsRemoteReject || decision == kKwsRemoteConfirm || decision == kKwsRemoteTimeout) {
    const auto cost = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_time_);
    report["time_cost"] = std::to_string(cost.count());
  }
  // Counts what OnKwsData passed for the verifier since the start: two buffers of length 640 give
  // "1280", and a keyword that was never verified gives "0".
  report["data_size"] = std::to_string(data_size_);
  return report;
}

bool MainKwsActorWwv::OnKwsStart(KwsEventInfo& event, KwsInfo& info) {
  {
    orv::MutexLock lock(mutex_);
    // Set before the base start runs, so that DoWwv already answers for this keyword and not for
    // the previous one.
    do_wwv_ = info.do_wwv;
    credibility_ = event.credibility;
    start_time_ = std::chrono::steady_clock::now();
    data_size_ = 0;
  }
  BaseKwsActor::OnKwsStart(event, info);
  if (!info.do_wwv) return true;
  // A locally accepted keyword is reported at once and starts no verification; only the
  // double-check value opens a request.
  if (event.credibility == kKwsCredAccepted) ReportWithMap(kKwsLocalTrust);
  LogI(tag_, "OnKwsStart kw_cred %d", event.credibility);
  if (event.credibility == kAsrKeywordNeedDoubleCheck) StartVerification();
  return true;
}

void MainKwsActorWwv::StartVerification() {
  KwsEngineIf* engine = Engine();
  if (engine == nullptr) return;
  KwsInfo info;
  bool uds = false;
  {
    orv::MutexLock lock(mutex_);
    info = info_;
    // The dialog service verifies only while it is in service; otherwise
    // (always in this SDK) the wake-word verifier does.
    const bool dialog_service = info.service_type != kServiceTypeAsr && !info.parallel && info.vad_mode != kVadModeAnyStateWuw;
    // The choice is stored in use_uds_, so the audio, the end and the cancel go to the same
    // service that was started.
    uds = dialog_service && engine->GetKivUds().IsInService();
    if (dialog_service && !uds) LogI(tag_, "dialog service not in service, verify with wwv");
    use_uds_ = uds;
    // The old verdict is cleared and the request marked as running before either Start is called.
    // A verdict or audio that comes right after the start then meets the new state.
    accepted_ = false;
    result_arrived_ = false;
    request_running_ = true;
  }
  const Context context = engine->GetContext();
  if (uds) {
    LogI(tag_, "start with uuid[%s] vad_mode=%d sr_model=%s", info.dialog_uuid.c_str(), info.vad_mode,
         info.sr_model.c_str());
    LogI(tag_, "user_data=%s", info.user_data.c_str());
    const std::vector<std::string> hot_words(info.hot_words.begin(), info.hot_words.end());
    engine->GetKivUds().Start(info.sr_model, hot_words, info.keyword, info.wuw_model, false, info.user_data,
                              info.dialog_uuid, info.vpr_group_id, info.vpr_service_id, info.task_id, false, &context,
                              info.cloud_vad, info.cloud_vad_front_silence, info.cloud_vad_back_silence);
  } else {
    LogWuwModel(tag_, info.wuw_model);
    engine->GetKivWwv().Start(info.keyword, info.wuw_model, &context);
  }
}

// Tells the service that the audio is complete but does not cancel it, so a verdict may still
// come. Returns false if no request was running, which tells OnKwsEnd that there is nothing to
// wait for.
bool MainKwsActorWwv::StopVerification() {
  bool uds = false;
  {
    orv::MutexLock lock(mutex_);
    if (!request_running_) {
      LogI(tag_, "no wwv request running");
      return false;
    }
    // Cleared before the service is called, so a later stop or cancel does not end the same
    // request again, and OnKwsData stops sending.
    request_running_ = false;
    uds = use_uds_;
  }
  KwsEngineIf* engine = Engine();
  if (engine == nullptr) return true;
  if (uds) {
    engine->GetKivUds().End(false, true, nullptr, false);
  } else {
    engine->GetKivWwv().End(false);
  }
  return true;
}

bool MainKwsActorWwv::OnKwsData(const uint8_t* data, int32_t length) {
  if (!DoWwv()) return BaseKwsActor::OnKwsData(data, length);
  if (!AudioUsable(data, length)) return true;
  bool send = false;
  bool uds = false;
  {
    orv::MutexLock lock(mutex_);
    // Both flags are needed: a locally accepted keyword is in service without a request, and its
    // audio must be neither sent nor counted.
    send = in_service_ && request_running_;
    uds = use_uds_;
    if (send) data_size_ += length;
  }
  if (!send) {
    LogW(tag_, "OnKwsData:not in service");
    return true;
  }
  KwsEngineIf* engine = Engine();
  if (engine == nullptr) return true;
  if (uds) {
    engine->GetKivUds().SendAudio(data, length);
  } else {
    engine->GetKivWwv().SendAudio(data, length);
  }
  return true;
}

bool MainKwsActorWwv::OnKwsTrusted(KwsEventInfo& event, KwsInfo& info) {
  if (!DoWwv()) return BaseKwsActor::OnKwsTrusted(event, info);
  int32_t decision = 0;
  {
    orv::MutexLock lock(mutex_);
    if (!InServiceLocked("OnKwsTrusted:not in service")) return true;
    credibility_ = event.credibility;
    switch (credibility_) {
      case kKwsCredAccepted:
        decision = kKwsLocalTrust;
        break;
      case kKwsCredRejected:
        decision = kKwsLocalReject;
        break;
      case kKwsCredInvalid:
        LogE(tag_, "bad cred sth must wrong");
        return false;
      default:
        LogI(tag_, "continue for wwv");
        // No decision yet: OnKwsEnd reports once the verdict or the timeout is there.
        return true;
    }
  }
  ReportWithMap(decision);
  // A keyword rejected here needs no verdict: the verifier's connection ends now.
  if (decision == kKwsLocalReject) CancelVerification();
  return true;
}

bool MainKwsActorWwv::WaitResult(orv::UniqueLock& lock, std::chrono::milliseconds limit) {
  // The caller holds the lock, which is released while waiting. The predicate covers early
  // wake-ups and a result that came before the call; false means that the limit passed with no
  // result.
  return changed_.wait_for(lock, limit, [this]() REQUIRES(mutex_) { return result_arrived_; });
}

// Used once the keyword's decision has been reported. Here the result merely signals that the
// verifier has finished, and its value is not looked at. Must be called without the lock.
void MainKwsActorWwv::WaitVerifierStop() {
  {
    orv::UniqueLock lock(mutex_);
    if (result_arrived_ || WaitResult(lock, waits_.wwv_stop)) return;
    LogE(tag_, "wait wwv stop timeout");
  }
  // Sent outside the locked block; a verifier that does not finish leads to a warning and leaves
  // the reported decision as it is.
  SendWarning(kAsrWarnWwvStopTimeout);
}

bool MainKwsActorWwv::OnKwsEnd() {
  if (!DoWwv()) return BaseKwsActor::OnKwsEnd();
  orv::UniqueLock lock(mutex_);
  if (!InServiceLocked("OnKwsEnd: not in service")) return true;
  LogE(tag_, "timeout for wwv is %d", info_.wwv_timeout);
  // A negative setting is raised to 0: with -5 the wait lasts 0 ms, and only a result that is
  // already there avoids the timeout.
  const std::chrono::milliseconds wwv_timeout(std::max(0, info_.wwv_timeout));
  switch (credibility_) {
    case kKwsCredRejected:
      in_service_ = false;
      lock.unlock();
      ReportWithMap(kKwsLocalReject);
      CancelVerification();
      return true;
    case kAsrKeywordNeedDoubleCheck: {
      // StopVerification takes mutex_ itself and calls the engine, so the lock is given up around
      // it. A verdict may land in that gap, which is why result_arrived_ is tested after locking
      // again.
      lock.unlock();
      const bool stopped = StopVerification();
      lock.lock();
      in_service_ = false;
      LogI(tag_, "OnKwsEnd kAsrKeywordNeedDoubleCheck before wait wwv");
      // The tests run from left to right and the wait comes last. Without a running request, or
      // with a result already in, accepted_ is used as it stands.
      if (!stopped || result_arrived_ || WaitResult(lock, wwv_timeout)) {
        const bool accepted = accepted_;
        LogI(tag_, "wwv=%d", accepted ? 1 : 0);
        lock.unlock();
        ReportWithMap(accepted ? kKwsRemoteConfirm : kKwsRemoteReject);
        return true;
      }
      LogE(tag_, "wait wwv result timeout");
      // A verdict that is late does not block the user: the keyword counts as accepted and is
      // reported as kKwsRemoteTimeout, not as a confirm. With limits of, say, 500 ms for the
      // verdict and 1000 ms for the stop, the two waits take up to about 1500 ms.
      accepted_ = true;
      lock.unlock();
      ReportWithMap(kKwsRemoteTimeout);
      WaitVerifierStop();
      return true;
    }
    case kKwsCredAccepted: {
      lock.unlock();
      ReportWithMap(kKwsLocalTrust);
      // A request is running here if the keyword began as double check and was trusted later; it
      // is then ended and waited for. A keyword accepted from the start has none, so stopped is
      // false and the wait is skipped.
      const bool stopped = StopVerification();
      lock.lock();
      in_service_ = false;
      lock.unlock();
      if (stopped) WaitVerifierStop();
      return true;
    }
    default:
      LogE(tag_, "local wwv cred no set!!!!");
      return false;
  }
}

bool MainKwsActorWwv::OnKwsCheckResult(bool accepted) {
  if (!DoWwv()) return BaseKwsActor::OnKwsCheckResult(accepted);
  LogI(tag_, "OnKwsCheckResult %d", accepted ? 1 : 0);
  {
    orv::MutexLock lock(mutex_);
    // The result is stored and the waiter woken under the lock, while the report below follows
    // after it is released.
    result_arrived_ = true;
    accepted_ = accepted;
    changed_.notify_all();
  }
  ReportWithMap(accepted ? kKwsRemoteConfirm : kKwsRemoteReject);
  return true;
}

bool MainKwsActorWwv::OnKwsCheckInterrupt(std::string& reason) {
  if (!DoWwv()) return BaseKwsActor::OnKwsCheckInterrupt(reason);
  LogE(tag_, "wwv occur error:%s", reason.c_str());
  orv::MutexLock lock(mutex_);
  in_service_ = false;
  // Marks the result as arrived so that a waiting OnKwsEnd returns early. accepted_ keeps its
  // value, which is false since StartVerification unless a verdict came first, so the keyword is
  // then reported as kKwsRemoteReject.
  result_arrived_ = true;
  changed_.notify_all();
  return true;
}

bool MainKwsActorWwv::OnCancel() {
  if (!DoWwv()) return BaseKwsActor::OnCancel();
  LogE(tag_, "onCancel");
  bool was_in_service = false;
  {
    orv::MutexLock lock(mutex_);
    was_in_service = in_service_;
    in_service_ = false;
    // The cancel overrides any earlier verdict, so an OnKwsEnd woken by it sees a rejection.
    accepted_ = false;
    result_arrived_ = true;
    changed_.notify_all();
  }
  if (was_in_service && !CancelVerification()) LogI(tag_, "no wwv request running");
  return true;
}

bool MainKwsActorWwv::CancelVerification() {
  bool uds = false;
  {
    orv::MutexLock lock(mutex_);
    // The flag is tested and cleared in one locked step, so a rejection in OnKwsTrusted followed
    // by OnKwsEnd cancels the request once. False means that there was nothing to cancel.
    if (!request_running_) return false;
    request_running_ = false;
    uds = use_uds_;
  }
  // The cancel waits for the verifier's thread, which may be delivering a
  // verdict to this actor: it runs without the lock.
  KwsEngineIf* engine = Engine();
  if (engine == nullptr) return true;
  if (uds) {
    LogI(tag_, "wwv cancel");
    engine->GetKivUds().End(true, false, nullptr, false);
    LogI(tag_, "wwv cancel done");
  } else {
    engine->GetKivWwv().End(true);
  }
  return true;
}

// --- ActionKwsActorWwv -----------------------------------------------------------------

// An action word is decided once: by the verifier at the end (a dynamic word
// by its trusted judgement), never by a local trust at the start, since
// there are no verification settings for action words.
bool ActionKwsActorWwv::OnKwsStart(KwsEventInfo& event, KwsInfo& info) {
  TakeKeyword(event, info);
  bool verify = false;
  {
    orv::MutexLock lock(mutex_);
    accepted_ = false;
    // The event's own credibility is not used at the start. If no trusted judgement follows,
    // OnKwsEnd finds this value and handles the word as still undecided.
    credibility_ = kAsrKeywordNeedDoubleCheck;
    notified_ = false;
    dynamic_ = false;
    verifying_ = false;
    // Three cases: parallel mode does nothing further, a word listed in dynamic_words is left to
    // the local judgement, and any other word goes to the verifier.
    if (info_.parallel) {
      LogE(tag_, "not support prefix in parallel mode");
    } else if (std::find(info_.dynamic_words.begin(), info_.dynamic_words.end(), info_.keyword) !=
               info_.dynamic_words.end()) {
      LogI(tag_, "in dynamic action wuw routine");
      dynamic_ = true;
    } else {
      LogI(tag_, "not in dynamic action wuw routine");
      verify = true;
    }
  }
  if (!verify) return true;
  KwsEngineIf* engine = Engine();
  if (engine == nullptr) return true;
  LogWuwModel(tag_, info.wuw_model);
  {
    orv::MutexLock lock(mutex_);
    // Set once the engine is known and before Start, so that audio and an end arriving during the
    // start already find the verification.
    verifying_ = true;
  }
  const Context context = engine->GetContext();
  engine->GetKivWwv().Start(info.keyword, info.wuw_model, &context);
  return true;
}

void ActionKwsActorWwv::CancelVerification() {
  {
    orv::MutexLock lock(mutex_);
    // Does nothing for dynamic words, which have no verification, or when OnKwsEnd has already
    // ended it.
    if (!verifying_) return;
    verifying_ = false;
  }
  KwsEngineIf* engine = Engine();
  if (engine != nullptr) engine->GetKivWwv().End(true);
}

bool ActionKwsActorWwv::OnKwsTrusted(KwsEventInfo& event, KwsInfo&) {
  bool send = false;
  bool accepted = false;
  {
    orv::MutexLock lock(mutex_);
    if (!InServiceLocked("service not in work")) return true;
    if (info_.parallel) {
      LogE(tag_, "not support prefix in parallel mode");
      return true;
    }
    credibility_ = event.credibility;
    switch (credibility_) {
      // A local rejection is final for dynamic and other words alike.
      case kKwsCredRejected:
        LogI(tag_, "kws local reject");
        send = true;
        break;
      case kKwsCredAccepted:
        // A local accept settles a dynamic word here. For any other word it is just logged, and
        // the result waits for the verifier in OnKwsEnd.
        if (dynamic_) {
          LogI(tag_, "kws local accept in dynamic wuw");
          send = true;
          accepted = true;
        } else {
          LogI(tag_, "kws local accept but action kws always do wwv");
        }
        break;
      case kKwsCredInvalid:
        LogE(tag_, "bad cred sth must wrong");
        return false;
      default:
        LogI(tag_, "continue for wwv");
        break;
    }
  }
  if (send) SendWwvResult(accepted);
  // A keyword rejected here needs no verdict: the verifier's connection ends now.
  if (send && !accepted) CancelVerification();
  return true;
}

bool ActionKwsActorWwv::OnKwsData(const uint8_t* data, int32_t length) {
  if (!AudioUsable(data, length)) return true;
  {
    orv::MutexLock lock(mutex_);
    if (!InServiceLocked("service not in work")) return true;
    if (info_.parallel) {
      LogE(tag_, "not support prefix in parallel mode");
      return true;
    }
    // Dynamic words stop here, since no verifier is running to take their audio.
    if (!verifying_) return true;
  }
  KwsEngineIf* engine = Engine();
  if (engine != nullptr) engine->GetKivWwv().SendAudio(data, length);
  return true;
}

bool ActionKwsActorWwv::OnKwsEnd() {
  orv::UniqueLock lock(mutex_);
  if (!InServiceLocked("service not in work")) return true;
  if (info_.parallel) {
    LogE(tag_, "not support prefix in parallel mode");
    in_service_ = false;
    return true;
  }
  const bool dynamic = dynamic_;
  const int32_t credibility = credibility_;
  // The rejection was already sent by OnKwsTrusted, so the end just closes the word and sends no
  // second result.
  if (credibility == kKwsCredRejected) {
    in_service_ = false;
    lock.unlock();
    CancelVerification();
    return true;
  }
  if (credibility != kKwsCredAccepted && credibility != kAsrKeywordNeedDoubleCheck) {
    LogE(tag_, "local wwv cred no set!!!!");
    return false;
  }
  bool send = true;
  bool accepted = true;
  if (!dynamic) {
    // The flag is taken over and cleared under the lock, so a cancel arriving during End does not
    // end the verifier a second time.
    const bool verifying = verifying_;
    verifying_ = false;
    lock.unlock();
    KwsEngineIf* engine = verifying ? Engine() : nullptr;
    if (engine != nullptr) engine->GetKivWwv().End(false);
    lock.lock();
    // Tested after the lock is taken again, because the verdict may have come while End ran
    // without it.
    if (notified_) {
      LogI(tag_, "wwv already notified");
    } else {
      LogI(tag_, "wwv not notified wait it");
      // A cancel or a failed check ends the keyword and the wait with it.
      if (!changed_.wait_for(lock, waits_.result, [this]() REQUIRES(mutex_) { return notified_ || !in_service_; })) {
        LogE(tag_, "wait wwv result timeout");
        // With no verdict in time the word is accepted. A cancel or an error ends the wait without
        // reaching this line, so accepted_ keeps the value it had.
        accepted_ = true;
      }
    }
    accepted = accepted_;
    LogI(tag_, "wwv=%d", accepted ? 1 : 0);
  } else {
    // A dynamic word that was trusted as accepted (0) has had its result sent. One that received
    // no judgement still has 1 and is sent as accepted now.
    send = credibility == kAsrKeywordNeedDoubleCheck;
  }
  in_service_ = false;
  accepted_ = false;
  lock.unlock();
  if (send) SendWwvResult(accepted);
  return true;
}

bool ActionKwsActorWwv::OnKwsCheckResult(bool accepted) {
  LogI(tag_, "OnKwsCheckResult accept=%d", accepted ? 1 : 0);
  orv::MutexLock lock(mutex_);
  accepted_ = accepted;
  // The verdict is just kept here; OnKwsEnd sends the result, whether it is already waiting or
  // comes later.
  notified_ = true;
  changed_.notify_all();
  return true;
}

bool ActionKwsActorWwv::OnKwsCheckInterrupt(std::string& reason) {
  LogE(tag_, "wwv occur error:%s", reason.c_str());
  orv::MutexLock lock(mutex_);
  // notified_ stays false because no verdict came; leaving service is what ends the wait in
  // OnKwsEnd.
  in_service_ = false;
  changed_.notify_all();
  return true;
}

bool ActionKwsActorWwv::OnCancel() {
  LogE(tag_, "wwv cancel");
  bool was_in_service = false;
  {
    orv::MutexLock lock(mutex_);
    was_in_service = in_service_;
    in_service_ = false;
    accepted_ = false;
    changed_.notify_all();
  }
  // Called after the lock is released, because CancelVerification takes it again. A word that has
  // already left service has nothing cancelled.
  if (was_in_service) CancelVerification();
  return true;
}

}  // namespace orv
