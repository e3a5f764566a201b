// The actors that drive the virtual-assistant request: MainKwsActorVa and
// PrefixKwsActor.
#include "cloud/kiv_va.h"
#include "core/log.h"
#include "core/orv_codes.h"
#include "core/orv_config.h"
#include "core/thread_safety.h"
#include "engine/kws_actors.h"

namespace orv {

namespace {

// The voiceprint job needs both ids. With just one of them set it counts as not asked for, here
// and where the ids are copied into a request.
bool BothVprIds(const KwsInfo& info) { return !info.vpr_group_id.empty() && !info.vpr_service_id.empty(); }

// The voiceprint and attribute jobs the dialog asks for.
int32_t VprAttrMask(const KwsInfo& info) {
  // Gender detection alone gives kVATaskAttr, and with both voiceprint ids as well the two bits
  // are ORed. The result is 0 when neither is configured, which callers read as no job of this
  // kind.
  return (BothVprIds(info) ? kVATaskVpr : 0) | (info.gender_detection ? kVATaskAttr : 0);
}

// The recognition job that follows the keyword.
int32_t RecognitionMask(const KwsInfo& info, bool allow_plain_asr) {
  // Speech output outranks the other settings. With si_out and enable_dialog both off, the main
  // keyword (allow_plain_asr true) gets kVATaskAsr, while a prefix (false) still gets
  // kVATaskAsrDialog.
  if (info.si_out) return kVATaskAsrDialogTts;
  if (info.enable_dialog || !allow_plain_asr) return kVATaskAsrDialog;
  return kVATaskAsr;
}

// Cloud VAD, the actor's dialog parameter and the common fields.
VAParam RequestParam(const KwsInfo& info, bool auto_wakeup, const Context& context) {
  // Tasks, voiceprint ids and keyword fields are left for the caller to fill in, because they
  // differ between actors and between the start and the end of a keyword.
  VAParam param;
  // The silence limits are copied only with cloud VAD on; otherwise the VAParam keeps its own
  // defaults.
  if (info.cloud_vad) {
    param.enable_cloud_vad = true;
    param.cloud_vad_front_sil = info.cloud_vad_front_silence;
    param.cloud_vad_end_sil = info.cloud_vad_back_silence;
  }
  // The flag travels as text, not as a bool: MainKwsActorVa passes "false" and PrefixKwsActor
  // "true".
  param.dialog_params.push_back({{"name", "auto_wakeup"}, {"value", auto_wakeup ? "true" : "false"}});
  param.speech_model = info.sr_model;
  param.dialog_id = info.dialog_uuid;
  param.dialog_context = info.user_data;
  param.context = context;
  return param;
}

void SetDirectHost(const char* tag, const KwsInfo& info, VAParam* param) {
  if (!info.direct_host_on) return;
  LogI(tag, "enable direct host: %s", info.direct_host.c_str());
  param->enable_direct_host = true;
  param->host = info.direct_host;
}

}  // namespace

// --- MainKwsActorVa --------------------------------------------------------------------

bool MainKwsActorVa::OpenRequest(const KwsInfo& info, int32_t mask, bool with_vpr) {
  // Runs without the lock on the caller's copy of the settings, since Start may wait for the
  // server. OnKwsStart calls it with the verification jobs, CloseVerification with the recognition
  // job when no request is running.
  LogI(tag_, "start with uuid[%s] vad_mode=%d sr_model=%s", info.dialog_uuid.c_str(), info.vad_mode,
       info.sr_model.c_str());
  LogI(tag_, "wwv enabled %d", info.do_wwv_va ? 1 : 0);
  // An empty mask opens nothing and returns false, so request_running_ stays false and
  // CloseVerification later opens the request with the recognition job.
  if (mask == 0) {
    LogI(tag_, "no task set, not start kiv");
    return false;
  }
  KwsEngineIf* engine = Engine();
  if (engine == nullptr) return false;
  VAParam param = RequestParam(info, false, engine->GetContext());
  // The request opened at the keyword's end passes with_vpr false, as its mask holds just the
  // recognition job and needs no voiceprint ids.
  if (with_vpr && BothVprIds(info)) {
    param.vpr_group_id = info.vpr_group_id;
    param.vpr_service_id = info.vpr_service_id;
  }
  // Every hot word gets the same value, so a repeated word merely stores it again.
  for (const auto& word : info.hot_words) param.vocabulary[word] = 5;
  SetDirectHost(tag_, info, &param);
  param.wuw = info.keyword;
  param.wuw_model = info.wuw_model;
  param.start_tasks = mask;
  return engine->GetKivVA().Start(param);
}

// Opens the cloud request while the keyword is still being spoken. The state is prepared under the
// lock, the request is opened without it, and the outcome is stored under the lock again.
bool MainKwsActorVa::OnKwsStart(KwsEventInfo& event, KwsInfo& info) {
  BaseKwsActor::OnKwsStart(event, info);
  KwsInfo copy;
  int32_t mask = 0;
  {
    orv::MutexLock lock(mutex_);
    LogI(tag_, "OnKwsStart kw_cred %d", event.credibility);
    credibility_ = event.credibility;
    // Need verification belongs to this keyword alone.
    need_verification_ = event.credibility == kAsrKeywordNeedDoubleCheck;
    // The verdict fields are cleared before the request opens. Clearing them after Start could
    // wipe out a verdict already delivered by the receive thread.
    accepted_ = false;
    result_arrived_ = false;
    request_running_ = false;
    copy = info_;
    // Example: a double-check keyword with do_wwv_va, both voiceprint ids and no gender detection
    // gives kVATaskWwv | kVATaskVpr. A locally accepted one with no ids and no gender detection
    // gives 0, and no request opens yet.
    mask = (need_verification_ && copy.do_wwv_va ? kVATaskWwv : 0) | VprAttrMask(copy);
    // Only a verification asked of the cloud has a verdict to wait for.
    verification_requested_ = (mask & kVATaskWwv) != 0;
  }
  // A start that failed leaves no request: the end then opens one.
  const bool started = OpenRequest(copy, mask, true);
  orv::MutexLock lock(mutex_);
  request_running_ = started;
  return true;
}

// Ends the keyword's verification jobs and moves on to recognition where the mode has it. The
// return value tells OnKwsEnd whether to wait for a verdict: false means the mode does not
// continue into cloud recognition.
bool MainKwsActorVa::CloseVerification() {
  KwsInfo info;
  bool need = false;
  bool running = false;
  {
    orv::MutexLock lock(mutex_);
    info = info_;
    need = need_verification_;
    running = request_running_;
  }
  KwsEngineIf* engine = Engine();
  // Built from need_verification_, which is fixed at the start, not from credibility_, which
  // OnKwsTrusted may change. A keyword that started as double check (1) and was then trusted (0)
  // still has its kVATaskWwv job stopped here.
  const int32_t stop = (need && info.do_wwv_va ? kVATaskWwv : 0) | VprAttrMask(info);
  const int32_t recognition = RecognitionMask(info, true);
  bool continues = true;
  // In these modes the request is told to stop its jobs and is given no new one, so start_tasks is
  // left unset.
  if (info.vad_mode == kVadModeAnyStateWuw || info.service_mode == kModeFullLocal || info.service_mode == kModeAsrLocal) {
    if (engine != nullptr) {
      VAParam param;
      param.stop_tasks = stop;
      param.context = engine->GetContext();
      engine->GetKivVA().Control(param);
    }
    LogI(tag_, "EndWwvVpr done");
    continues = false;
  } else if (!running) {
    // With no request to continue on, a new one is opened for recognition alone; the verification
    // jobs are not asked for again.
    running = OpenRequest(info, recognition, false);
  } else if (engine != nullptr) {
    // A single Control call stops the old jobs and starts recognition on the request that is
    // already open, so no second Start is needed.
    VAParam param;
    param.stop_tasks = stop;
    param.start_tasks = recognition;
    param.context = engine->GetContext();
    engine->GetKivVA().Control(param);
    LogI(tag_, "EndWwvVprAndStartAsrRequest done");
  }
  // Leaving service here makes OnKwsData drop later audio. A verdict can still arrive, because
  // OnKwsCheckResult does not look at in_service_.
  orv::MutexLock lock(mutex_);
  request_running_ = running;
  in_service_ = false;
  return continues;
}

// Takes the local engine's judgement on a keyword in service. Accept and reject are reported at
// once; a keyword that still needs a double check is left for OnKwsEnd to decide.
bool MainKwsActorVa::OnKwsTrusted(KwsEventInfo& event, KwsInfo&) {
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
        return true;
    }
  }
  LogI(tag_, "SendWwuResult %d", decision);
  // Reported after the locked block has closed, since KwsEngineIf forbids notifying a decision
  // under an actor's lock.
  Report(decision, {});
  // A keyword rejected here needs no verdict and continues into nothing:
  // the request's connection ends now.
  if (decision == kKwsLocalReject) CancelRequest();
  return true;
}

void MainKwsActorVa::CancelRequest() {
  {
    orv::MutexLock lock(mutex_);
    // The flag is tested and cleared in one locked step, so a request is cancelled once. When
    // OnKwsTrusted rejects and cancels, the OnKwsEnd that follows finds the flag false and returns
    // here.
    if (!request_running_) return;
    request_running_ = false;
  }
  KwsEngineIf* engine = Engine();
  if (engine == nullptr) return;
  LogI(tag_, "uds cancel");
  engine->GetKivVA().Cancel();
}

bool MainKwsActorVa::OnKwsData(const uint8_t* data, int32_t length) {
  // Unusable audio, or audio outside the service, is dropped and still answered with true, so the
  // caller does not see it as a failure.
  if (!AudioUsable(data, length)) return true;
  {
    orv::MutexLock lock(mutex_);
    if (!InServiceLocked("OnKwsData:not in service")) return true;
  }
  KwsEngineIf* engine = Engine();
  if (engine != nullptr) engine->GetKivVA().UpdateAudio(data, static_cast<uint32_t>(length));
  return true;
}

// Closes the keyword by its last credibility: a reject cancels the request, an accept moves on to
// recognition, and a double check moves on and then waits for the cloud's verdict before sending
// the result.
bool MainKwsActorVa::OnKwsEnd() {
  int32_t credibility = 0;
  bool wwv = false;
  bool requested = false;
  {
    orv::MutexLock lock(mutex_);
    if (!InServiceLocked("OnKwsEnd: not in service")) return true;
    credibility = credibility_;
    wwv = info_.do_wwv_va;
    requested = verification_requested_;
    // Just the rejected keyword leaves service here. For the other two outcomes CloseVerification
    // clears the flag, after the request has been switched over.
    if (credibility == kKwsCredRejected) in_service_ = false;
  }
  if (credibility == kKwsCredRejected) {
    CancelRequest();
    return true;
  }
  if (credibility != kKwsCredAccepted && credibility != kAsrKeywordNeedDoubleCheck) {
    LogE(tag_, "local wwv cred no set!!!!");
    return false;
  }
  if (credibility == kKwsCredAccepted) {
    LogI(tag_, "OnKwsEnd trusted wwv enable %d", wwv ? 1 : 0);
    // The return value is not needed: a locally accepted keyword waits for no verdict.
    CloseVerification();
    return true;
  }
  LogI(tag_, "OnKwsEnd kAsrKeywordNeedDoubleCheck before wait wwv wwv enable %d", wwv ? 1 : 0);
  // The jobs are closed before the wait, not after it, so the request has already been told to
  // finish verifying when the clock starts.
  const bool continues = CloseVerification();
  if (!requested) {
    // No verification was asked of the cloud: the local decision reported
    // at the start is the keyword's only one.
    LogI(tag_, "no wwv asked, no result to wait for");
    return true;
  }
  bool accepted = false;
  bool timed_out = false;
  {
    orv::UniqueLock lock(mutex_);
    // The verdict may have come before this wait (it is kept).
    if (continues && !changed_.wait_for(lock, waits_.result, [this]() REQUIRES(mutex_) { return result_arrived_; })) {
      LogE(tag_, "wait wwv result timeout");
      // A missing verdict counts as a rejection here, unlike in the wake-word verifier actors,
      // where a timeout accepts the keyword.
      accepted_ = false;
      timed_out = true;
    }
    accepted = accepted_;
    LogI(tag_, "wwv=%d", accepted ? 1 : 0);
  }
  // Both calls are made after the lock is released, the warning before the result it explains.
  if (timed_out) SendWarning(kAsrWarnWwvStopTimeout);
  SendWwvResult(accepted);
  return true;
}

bool MainKwsActorVa::OnKwsCheckResult(bool accepted) {
  LogI(tag_, "OnKwsCheckResult");
  orv::MutexLock lock(mutex_);
  // The verdict is stored before the notify, so a waiting OnKwsEnd finds it, and one that begins
  // to wait later returns at once.
  accepted_ = accepted;
  result_arrived_ = true;
  changed_.notify_all();
  return true;
}

bool MainKwsActorVa::OnKwsCheckInterrupt(std::string& reason) {
  LogE(tag_, "wwv occur error:%s", reason.c_str());
  orv::MutexLock lock(mutex_);
  in_service_ = false;
  // An error counts as an arrived result so that the wait ends early. accepted_ is not touched:
  // unless a verdict came first it is still false from the start, and OnKwsEnd then sends a
  // rejection without the timeout warning.
  result_arrived_ = true;
  changed_.notify_all();
  return true;
}

bool MainKwsActorVa::OnCancel() {
  LogE(tag_, "wwv cancel");
  bool was_in_service = false;
  {
    orv::MutexLock lock(mutex_);
    // The old value decides whether the engine is cancelled below. Once CloseVerification has
    // ended the service, a cancel merely wakes the waiter and leaves the request alone.
    was_in_service = in_service_;
    in_service_ = false;
    accepted_ = false;
    result_arrived_ = true;
    changed_.notify_all();
  }
  // The cancel joins the request's receive thread, which may be delivering
  // the verdict to this actor: it runs without the lock. It also reaches a
  // start still waiting for the server.
  KwsEngineIf* engine = was_in_service ? Engine() : nullptr;
  if (engine == nullptr) return true;
  LogI(tag_, "uds cancel");
  engine->GetKivVA().Cancel();
  return true;
}

// --- PrefixKwsActor --------------------------------------------------------------------

// A prefix is decided once, by its trusted judgement or its end: never by a
// local trust at the start, since there are no verification settings for
// prefixes.
bool PrefixKwsActor::OnKwsStart(KwsEventInfo& event, KwsInfo& info) {
  TakeKeyword(event, info);
  KwsInfo copy;
  {
    orv::MutexLock lock(mutex_);
    // The event's credibility is set aside until OnKwsTrusted brings one. With no judgement, the
    // end finds 1 and sends the accept itself; after a trusted accept it finds 0 and sends nothing
    // more.
    credibility_ = kAsrKeywordNeedDoubleCheck;
    request_started_ = false;
    copy = info_;
  }
  LogI(tag_, "start with uuid[%s]", copy.dialog_uuid.c_str());
  if (copy.parallel) {
    LogE(tag_, "not support prefix in parallel mode");
    return true;
  }
  if (copy.service_type == kServiceTypeAsr) {
    LogI(tag_, "do nothing in OnKwsStart when asr mode");
    return true;
  }
  const int32_t mask = VprAttrMask(copy);
  // With no voiceprint or attribute job there is nothing to ask yet. request_started_ stays false,
  // so audio is dropped and OnKwsEnd opens the request.
  if (mask == 0) return true;
  KwsEngineIf* engine = Engine();
  if (engine == nullptr) return true;
  VAParam param = RequestParam(copy, true, engine->GetContext());
  if (BothVprIds(copy)) {
    param.vpr_group_id = copy.vpr_group_id;
    param.vpr_service_id = copy.vpr_service_id;
  }
  SetDirectHost(tag_, copy, &param);
  param.start_tasks = mask;
  // A start that failed leaves no request: the end then opens one.
  const bool started = engine->GetKivVA().Start(param);
  // Start ran without the lock, so the flag is set afterwards; audio arriving before this point is
  // dropped by OnKwsData.
  orv::MutexLock lock(mutex_);
  request_started_ = started;
  return true;
}

bool PrefixKwsActor::OnKwsTrusted(KwsEventInfo& event, KwsInfo&) {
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
    LogLocalJudgement(credibility_, "continue for wwv");
    // Just a clear accept or reject is sent from here. Any other value is stored without a result
    // and left to OnKwsEnd.
    send = credibility_ == kKwsCredAccepted || credibility_ == kKwsCredRejected;
    accepted = credibility_ == kKwsCredAccepted;
  }
  if (send) SendWwvResult(accepted);
  return true;
}

bool PrefixKwsActor::OnKwsData(const uint8_t* data, int32_t length) {
  if (!AudioUsable(data, length)) return true;
  {
    orv::MutexLock lock(mutex_);
    if (!InServiceLocked("service not in work")) return true;
    if (info_.parallel) {
      LogE(tag_, "not support prefix in parallel mode");
      return true;
    }
    if (info_.service_type == kServiceTypeAsr) {
      LogI(tag_, "do nothing in OnKwsData when asr mode");
      return true;
    }
    // Audio goes to the cloud only if OnKwsStart opened a request for it.
    if (!request_started_) return true;
  }
  KwsEngineIf* engine = Engine();
  if (engine != nullptr) engine->GetKivVA().UpdateAudio(data, static_cast<uint32_t>(length));
  return true;
}

bool PrefixKwsActor::OnKwsEnd() {
  KwsInfo info;
  int32_t credibility = 0;
  bool started = false;
  {
    orv::MutexLock lock(mutex_);
    if (!InServiceLocked("service not in work")) return true;
    if (info_.parallel) {
      LogE(tag_, "not support prefix in parallel mode");
      return true;
    }
    credibility = credibility_;
    // OnKwsTrusted has already sent this rejection, so the end sends no second result and starts
    // no recognition.
    if (credibility == kKwsCredRejected) {
      in_service_ = false;
      return true;
    }
    info = info_;
    started = request_started_;
  }
  if (credibility != kKwsCredAccepted && credibility != kAsrKeywordNeedDoubleCheck) {
    LogE(tag_, "local wwv cred no set!!!!");
    SendWwvResult(true);
    return true;
  }
  // In ASR mode the cloud part is skipped, but the keyword still leaves service and its result is
  // still sent below.
  if (info.service_type == kServiceTypeAsr) {
    LogI(tag_, "do nothing in OnKwsEnd when asr mode");
  } else if (KwsEngineIf* engine = Engine(); engine != nullptr) {
    const int32_t recognition = RecognitionMask(info, false);
    if (started) {
      // The open request is switched over in one call. The stopped jobs match those that
      // OnKwsStart began, as both masks come from VprAttrMask.
      VAParam param;
      param.start_tasks = recognition;
      param.stop_tasks = VprAttrMask(info);
      param.context = engine->GetContext();
      engine->GetKivVA().Control(param);
    } else {
      VAParam param = RequestParam(info, true, engine->GetContext());
      param.start_tasks = recognition;
      engine->GetKivVA().Start(param);
    }
  }
  {
    orv::MutexLock lock(mutex_);
    in_service_ = false;
  }
  if (credibility == kAsrKeywordNeedDoubleCheck) SendWwvResult(true);
  return true;
}

bool PrefixKwsActor::OnKwsCheckResult(bool) {
  LogI(tag_, "OnKwsCheckResult");
  orv::MutexLock lock(mutex_);
  // The verdict's value is ignored: this actor asks the cloud for no wake-word verification and
  // decides by the local judgement.
  changed_.notify_all();
  return true;
}

bool PrefixKwsActor::OnKwsCheckInterrupt(std::string&) {
  orv::MutexLock lock(mutex_);
  in_service_ = false;
  changed_.notify_all();
  return true;
}

bool PrefixKwsActor::OnCancel() {
  LogE(tag_, "wwv cancel");
  bool asr_mode = false;
  bool was_in_service = false;
  {
    orv::MutexLock lock(mutex_);
    asr_mode = info_.service_type == kServiceTypeAsr;
    was_in_service = in_service_;
    in_service_ = false;
    changed_.notify_all();
  }
  // No request is opened in ASR mode, so there is none to cancel.
  if (asr_mode) {
    LogI(tag_, "do nothing in OnCancel when asr mode");
    return true;
  }
  KwsEngineIf* engine = was_in_service ? Engine() : nullptr;
  if (engine != nullptr) engine->GetKivVA().Cancel();
  return true;
}

}  // namespace orv
