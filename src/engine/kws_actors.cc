// The local actors (base, action, debug), what every actor shares, and the
// factory.
#include "engine/kws_actors.h"

#include "core/log.h"
#include "core/orv_codes.h"
#include "core/private_file.h"
#include "core/text_utils.h"
#include "core/thread_safety.h"
#include "engine/dialog_event_callback_if.h"

namespace orv {

// A value outside the cases gives an empty string, not null, so the result can be printed as it
// is.
const char* KwsDecisionName(int32_t decision) {
  switch (decision) {
    case kKwsRemoteReject:
      return "remote_reject";
    case kKwsLocalReject:
      return "local_reject";
    case kKwsLocalTrust:
      return "local_trust";
    case kKwsRemoteConfirm:
      return "remote_confirm";
    case kKwsRemoteTimeout:
      return "remote_timeout";
    default:
      return "";
  }
}

// --- what every actor shares ---------------------------------------------------

KwsEngineIf* BaseKwsActor::Engine() const {
  // Asked of the owner on each call instead of being kept, so a later Initialize of the
  // choreographer takes effect at the next call. The result is null without an owner or an engine,
  // and callers must test for it.
  KwsEngineIf* engine = owner_ != nullptr ? owner_->GetEngine() : nullptr;
  if (engine == nullptr) LogE(tag_, "no engine set");
  return engine;
}

DialogEventCallbackIf* BaseKwsActor::EventCallback() const {
  DialogEventCallbackIf* callback = owner_ != nullptr ? owner_->GetEventCallback() : nullptr;
  if (callback == nullptr) LogE(tag_, "no event callback set");
  return callback;
}

// The first caller after TakeKeyword gets true; later ones get false until the next TakeKeyword
// clears the flag.
bool BaseKwsActor::ClaimReport() {
  if (reported_) {
    LogW(tag_, "wwv already reported");
    return false;
  }
  reported_ = true;
  return true;
}

void BaseKwsActor::Report(int32_t decision, const KwsReport& report) {
  KwsEventInfo event;
  {
    orv::MutexLock lock(mutex_);
    // The claim and the copy share one lock, so when two threads decide the same keyword, one gets
    // through, with that keyword's event. The claim is spent even if no engine is found
    // afterwards.
    if (!ClaimReport()) return;
    event = event_;
  }
  // With the mutex released, a new start may already be overwriting event_, so only the copy is
  // used from here.
  KwsEngineIf* engine = Engine();
  if (engine != nullptr) engine->NotifyOnKwsReuslt(event, decision, report);
}

void BaseKwsActor::SendWwvResult(bool accepted) {
  int32_t type;
  {
    orv::MutexLock lock(mutex_);
    type = event_.type;
  }
  DialogEventCallbackIf* callback = EventCallback();
  if (callback != nullptr) callback->SendWwvResult(type, accepted);
}

void BaseKwsActor::SendWarning(int32_t code) {
  DialogEventCallbackIf* callback = EventCallback();
  if (callback != nullptr) callback->SendWarning(code, "{}");
}

// BaseKwsActor's OnKwsTrusted and OnKwsEnd return this result, so in the choreographer's walk true
// consumes the event, while false, for the invalid credibility, passes it on to the next actor.
bool BaseKwsActor::LogLocalJudgement(int32_t credibility, const char* other) {
  switch (credibility) {
    case kKwsCredAccepted:
      LogI(tag_, "kws local accept");
      return true;
    case kKwsCredRejected:
      LogI(tag_, "kws local reject");
      return true;
    case kKwsCredInvalid:
      LogE(tag_, "bad cred sth must wrong");
      return false;
    default:
      LogI(tag_, "%s", other);
      return true;
  }
}

Context BaseKwsActor::EngineContext() const {
  KwsEngineIf* engine = Engine();
  return engine != nullptr ? engine->GetContext() : Context();
}

bool BaseKwsActor::AudioUsable(const uint8_t* data, int32_t length) const {
  // Zero length with a non-null pointer passes; a null pointer is refused even with length 0.
  if (data != nullptr && length >= 0) return true;
  LogW(tag_, "keyword audio dropped: %s", data == nullptr ? "no data" : "negative length");
  return false;
}

bool BaseKwsActor::InServiceLocked(const char* not_in_service) const {
  if (in_service_) return true;
  LogW(tag_, "%s", not_in_service);
  return false;
}

// --- BaseKwsActor ----------------------------------------------------------------

void BaseKwsActor::TakeKeyword(const KwsEventInfo& event, const KwsInfo& info) {
  // One lock covers all four fields, so a thread holding mutex_ cannot see the new event with the
  // old report flag.
  orv::MutexLock lock(mutex_);
  event_ = event;
  info_ = info;
  in_service_ = true;
  reported_ = false;
}

bool BaseKwsActor::OnKwsStart(KwsEventInfo& event, KwsInfo& info) {
  // Must come before Report, which reads reported_ and event_: the other way round, the previous
  // keyword's claim could block this report, or its event would go out.
  TakeKeyword(event, info);
  // Without verification the local spotting is the keyword's decision.
  if (!info.do_wwv) Report(kKwsLocalTrust, {});
  return true;
}

bool BaseKwsActor::OnKwsTrusted(KwsEventInfo& event, KwsInfo&) {
  orv::MutexLock lock(mutex_);
  if (!InServiceLocked("service not in work")) return true;
  // Kept for OnKwsEnd, which logs the same judgement once the audio is over.
  credibility_ = event.credibility;
  return LogLocalJudgement(credibility_, "local need wwv but wwv disabled");
}

bool BaseKwsActor::OnKwsData(const uint8_t*, int32_t) {
  orv::MutexLock lock(mutex_);
  if (!in_service_) LogW(tag_, "service not in work");
  return true;
}

bool BaseKwsActor::OnKwsEnd() {
  LogI(tag_, "OnKwsEnd");
  orv::MutexLock lock(mutex_);
  if (!InServiceLocked("service not in work")) return true;
  // Cleared before the judgement, so a second end without a new start stops at the service check
  // above.
  in_service_ = false;
  return LogLocalJudgement(credibility_, "local need wwv but wwv disabled");
}

bool BaseKwsActor::OnCancel() {
  LogE(tag_, "wwv cancel");
  orv::MutexLock lock(mutex_);
  in_service_ = false;
  return true;
}

// --- DebugKwsActor ---------------------------------------------------------------

namespace {
constexpr const char* kDebugTag = "DebugKwsActor";
}  // namespace

// Covers an actor destroyed in mid-keyword, before an end or a cancel closed the file.
DebugKwsActor::~DebugKwsActor() { Close(); }

bool DebugKwsActor::OnKwsStart(KwsEventInfo&, KwsInfo&) {
  KwsEngineIf* engine = owner_ != nullptr ? owner_->GetEngine() : nullptr;
  const std::string path =
      (engine != nullptr ? engine->GetSavePath() : std::string()) + "/" + TextUtils::GetTimeString() + "_wwv_debug";
  LogI(kDebugTag, "save debug wwv to %s", path.c_str());
  orv::MutexLock lock(mutex_);
  // The choreographer sends a cancel to the current type's actors and not to the listeners as
  // such, so a cancelled keyword can leave its file open. Closing it first keeps that handle from
  // being lost when file_ is overwritten.
  Close();
  WarnIfOpenToOthers(engine != nullptr ? engine->GetSavePath() : std::string(), kDebugTag);
  file_ = OpenPrivateFile(path, "wbx");  // a fresh file
  return true;
}

bool DebugKwsActor::OnKwsData(const uint8_t* data, int32_t length) {
  if (data == nullptr || length < 0) {
    LogW(kDebugTag, "keyword audio dropped: %s", data == nullptr ? "no data" : "negative length");
    return true;
  }
  orv::MutexLock lock(mutex_);
  // The stream's error flag stays set, so after one failed write the remaining audio of this
  // keyword is dropped; the next start opens a new stream.
  if (file_ == nullptr || std::ferror(file_) != 0) {
    LogW(kDebugTag, "cannot write to file stream close");
    return true;
  }
  // Negative lengths returned above; cast to size_t, -1 would become a huge count.
  std::fwrite(data, 1, static_cast<size_t>(length), file_);
  return true;
}

bool DebugKwsActor::OnKwsEnd() {
  orv::MutexLock lock(mutex_);
  Close();
  return true;
}

bool DebugKwsActor::OnCancel() {
  orv::MutexLock lock(mutex_);
  Close();
  return true;
}

void DebugKwsActor::Close() {
  // Closed also after a failed write, so that the next keyword's file opens.
  if (file_ != nullptr) std::fclose(file_);
  // Makes a repeated Close do nothing, as when the destructor follows OnKwsEnd.
  file_ = nullptr;
}

// --- the factory -----------------------------------------------------------------

KwsActorFactory MakeKwsActorFactory(const KwsActorWaits& waits) {
  // The waits are captured by value, so the factory may outlive the caller's object.
  return [waits](KwsActorKind kind) -> std::shared_ptr<IKwsActor> {
    switch (kind) {
      case KwsActorKind::kDebug:
        return std::make_shared<DebugKwsActor>();
      case KwsActorKind::kMainVa:
        return std::make_shared<MainKwsActorVa>(waits);
      case KwsActorKind::kCommonWwv:
        return std::make_shared<CommonKwsActorWwv>(waits);
      case KwsActorKind::kActionWwv:
        return std::make_shared<ActionKwsActorWwv>(waits);
      case KwsActorKind::kAction:
        return std::make_shared<ActionKwsActor>();
      case KwsActorKind::kPrefix:
        return std::make_shared<PrefixKwsActor>();
    }
    // Reached only for a value outside the cases; the choreographer's AddActor logs a null actor
    // and ignores it.
    return nullptr;
  };
}

}  // namespace orv
