// The keyword actors: what a spotted keyword means.
//
// Each actor serves one keyword type and receives the choreographer's events
// for it (engine/kws_choreographer.h):
// - DebugKwsActor (-1, a listener): writes the keyword audio to
//   "<save path>/<local time>_wwv_debug".
// - BaseKwsActor (-1) and ActionKwsActor (1): decide locally.
// - MainKwsActorWwv (0) and CommonKwsActorWwv (5): the main wake word,
//   verified by the wake-word verifier KivWwv (or by the dialog service
//   KivUds when that is in service and the dialog asks for it); they report
//   the final decision to the engine with the report map.
// - MainKwsActorVa (0): the main wake word verified by the virtual-assistant
//   request KivVA, which then continues into recognition; it hands the
//   dialog engine the wake-word result.
// - ActionKwsActorWwv (1): action words, verified by KivWwv unless they are
//   dynamic wake words.
// - PrefixKwsActor (2): a command prefix that opens a virtual-assistant
//   request continuing into recognition.
// The engine's set-up asks MakeKwsActorFactory for them by KwsActorKind.
//
// Threads: keyword events on "cei_callback_thread", check results on the
// cloud receive threads, OnCancel on "asr_thread".
//
// Locking: each actor's mutex guards its fields; waits are predicate waits
// on the actor's condition variable under that mutex. No cloud call and no
// report is made under the mutex: the flags (and the report-once check)
// change under it, the call follows once it is released, so a verification
// result arriving on a receive thread while a cancel waits for that thread
// cannot deadlock.
// The SDK's marks, waits and give-ups are mapped in docs/threads.md.
#ifndef ORV_ENGINE_KWS_ACTORS_H_
#define ORV_ENGINE_KWS_ACTORS_H_

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "cloud/va_param.h"
#include "core/thread_safety.h"
#include "engine/kws_actor.h"
#include "engine/kws_engine_if.h"

namespace orv {

// The actors' waits; the defaults are the product's.
struct KwsActorWaits {
  // MainKwsActorWwv: for the verifier to finish after the verdict wait.
  std::chrono::milliseconds wwv_stop{5000};
  // MainKwsActorVa and ActionKwsActorWwv: for the verification result.
  std::chrono::milliseconds result{3000};
};

// Decides locally, never asks the cloud.
class BaseKwsActor : public IKwsActor {
 public:
  BaseKwsActor() : BaseKwsActor("BaseKwsActor") {}

  bool OnKwsStart(KwsEventInfo& event, KwsInfo& info) override;
  bool OnKwsData(const uint8_t* data, int32_t length) override;
  bool OnKwsEnd() override;
  bool OnKwsTrusted(KwsEventInfo& event, KwsInfo& info) override;
  bool OnSessionStarted(std::string&) override { return true; }
  bool OnKwsCheckResult(bool) override { return true; }
  bool OnKwsCheckInterrupt(std::string&) override { return true; }
  bool OnCancel() override;
  int32_t GetType() override { return kKwsTypeListener; }
  const char* GetName() override { return "std_base_kws"; }
  void SetOwner(KwsChoreographerIf* owner) override { owner_ = owner; }

 protected:
  explicit BaseKwsActor(const char* tag) : tag_(tag) {}

  // Takes the keyword in service (copies of the event and the parameters,
  // nothing reported yet); the start of every actor begins with it.
  void TakeKeyword(const KwsEventInfo& event, const KwsInfo& info);
  KwsEngineIf* Engine() const;
  DialogEventCallbackIf* EventCallback() const;
  // Reports `decision` on the keyword in progress unless it was reported
  // already ("wwv already reported"). Call without mutex_.
  void Report(int32_t decision, const KwsReport& report) EXCLUDES(mutex_);
  // Under mutex_: claims the keyword's one report; false (logged) when it
  // was made already.
  bool ClaimReport() REQUIRES(mutex_);
  // The wake-word result to the dialog engine. Call without mutex_.
  void SendWwvResult(bool accepted) EXCLUDES(mutex_);
  void SendWarning(int32_t code);
  // Logs the credibility as a local judgement; false for the invalid one.
  bool LogLocalJudgement(int32_t credibility, const char* other);
  // The request context of the engine (empty without an engine).
  Context EngineContext() const;
  // False (logged) for keyword audio that cannot be read.
  bool AudioUsable(const uint8_t* data, int32_t length) const;
  // Under mutex_: whether a keyword is in service; when not, logs
  // `not_in_service` as a warning.
  bool InServiceLocked(const char* not_in_service) const REQUIRES(mutex_);

  const char* const tag_;
  KwsChoreographerIf* owner_ = nullptr;
  orv::Mutex mutex_;
  KwsEventInfo event_ GUARDED_BY(mutex_);
  bool in_service_ GUARDED_BY(mutex_) = false;
  bool reported_ GUARDED_BY(mutex_) = false;
  int32_t credibility_ GUARDED_BY(mutex_) = kAsrKeywordNeedDoubleCheck;
  KwsInfo info_ GUARDED_BY(mutex_);
};

class ActionKwsActor : public BaseKwsActor {
 public:
  int32_t GetType() override { return kKwsTypeAction; }
  const char* GetName() override { return "std_action_kws"; }
};

// The main wake word with cloud verification.
class MainKwsActorWwv : public BaseKwsActor {
 public:
  explicit MainKwsActorWwv(const KwsActorWaits& waits = {}) : BaseKwsActor("MainKwsActorWwv"), waits_(waits) {}

  bool OnKwsStart(KwsEventInfo& event, KwsInfo& info) override;
  bool OnKwsData(const uint8_t* data, int32_t length) override;
  bool OnKwsEnd() override;
  bool OnKwsTrusted(KwsEventInfo& event, KwsInfo& info) override;
  bool OnKwsCheckResult(bool accepted) override;
  bool OnKwsCheckInterrupt(std::string& reason) override;
  bool OnCancel() override;
  int32_t GetType() override { return kKwsTypeMain; }
  const char* GetName() override { return "std_main_kws_wwv"; }

 private:
  bool DoWwv();
  // The report map of `decision` at this moment.
  KwsReport ReportMap(int32_t decision);
  void ReportWithMap(int32_t decision) { Report(decision, ReportMap(decision)); }
  void StartVerification();
  // Stops the running request; false ("no wwv request running") without one.
  bool StopVerification();
  // Cancels the running request (a cancel, or a keyword rejected locally);
  // false without one.
  bool CancelVerification();
  // Under `lock`: waits for the verification result; true when it arrived.
  bool WaitResult(orv::UniqueLock& lock, std::chrono::milliseconds limit) REQUIRES(mutex_);
  // After the verdict (or its time-out), for the verifier to finish.
  void WaitVerifierStop();

  const KwsActorWaits waits_;
  orv::CondVar changed_;
  std::chrono::steady_clock::time_point start_time_ GUARDED_BY(mutex_);
  int32_t data_size_ GUARDED_BY(mutex_) = 0;
  bool accepted_ GUARDED_BY(mutex_) = false;
  bool do_wwv_ GUARDED_BY(mutex_) = false;
  bool result_arrived_ GUARDED_BY(mutex_) = false;
  bool request_running_ GUARDED_BY(mutex_) = false;
  bool use_uds_ GUARDED_BY(mutex_) = false;  // the verifier of the running request
};

class CommonKwsActorWwv : public MainKwsActorWwv {
 public:
  explicit CommonKwsActorWwv(const KwsActorWaits& waits = {}) : MainKwsActorWwv(waits) {}
  int32_t GetType() override { return kKwsTypeCommon; }
  const char* GetName() override { return "std_common_kws_wwv"; }
};

// The main wake word through the virtual-assistant request.
class MainKwsActorVa : public BaseKwsActor {
 public:
  explicit MainKwsActorVa(const KwsActorWaits& waits = {}) : BaseKwsActor("MainKwsActorVA"), waits_(waits) {}

  bool OnKwsStart(KwsEventInfo& event, KwsInfo& info) override;
  bool OnKwsData(const uint8_t* data, int32_t length) override;
  bool OnKwsEnd() override;
  bool OnKwsTrusted(KwsEventInfo& event, KwsInfo& info) override;
  bool OnKwsCheckResult(bool accepted) override;
  bool OnKwsCheckInterrupt(std::string& reason) override;
  bool OnCancel() override;
  int32_t GetType() override { return kKwsTypeMain; }
  const char* GetName() override { return "std_main_kws_va"; }

 private:
  // Opens a request with `mask` (the vpr ids only when `with_vpr`); false
  // when the mask is empty or the start failed.
  bool OpenRequest(const KwsInfo& info, int32_t mask, bool with_vpr);
  // Closes the verification; true when recognition continues on the request.
  bool CloseVerification();
  // Cancels the actor's request when one runs (a keyword rejected locally).
  void CancelRequest();

  const KwsActorWaits waits_;
  orv::CondVar changed_;
  bool accepted_ GUARDED_BY(mutex_) = false;
  bool need_verification_ GUARDED_BY(mutex_) = false;
  bool verification_requested_ GUARDED_BY(mutex_) = false;  // the start asked the cloud's wwv job
  bool request_running_ GUARDED_BY(mutex_) = false;
  bool result_arrived_ GUARDED_BY(mutex_) = false;
};

// Action words, verified by KivWwv unless they are dynamic wake words.
class ActionKwsActorWwv : public BaseKwsActor {
 public:
  explicit ActionKwsActorWwv(const KwsActorWaits& waits = {})
      : BaseKwsActor("ActionKwsActorWwv"), waits_(waits) {}

  bool OnKwsStart(KwsEventInfo& event, KwsInfo& info) override;
  bool OnKwsData(const uint8_t* data, int32_t length) override;
  bool OnKwsEnd() override;
  bool OnKwsTrusted(KwsEventInfo& event, KwsInfo& info) override;
  bool OnKwsCheckResult(bool accepted) override;
  bool OnKwsCheckInterrupt(std::string& reason) override;
  bool OnCancel() override;
  int32_t GetType() override { return kKwsTypeAction; }
  const char* GetName() override { return "std_action_kws_wwv"; }

 private:
  // Cancels the verifier's request when one runs.
  void CancelVerification();

  const KwsActorWaits waits_;
  orv::CondVar changed_;
  bool notified_ GUARDED_BY(mutex_) = false;
  bool accepted_ GUARDED_BY(mutex_) = false;
  bool dynamic_ GUARDED_BY(mutex_) = false;
  bool verifying_ GUARDED_BY(mutex_) = false;  // the verifier's request runs
};

// A command prefix: the request continues into recognition.
class PrefixKwsActor : public BaseKwsActor {
 public:
  PrefixKwsActor() : BaseKwsActor("PrefixKwsActor") {}

  bool OnKwsStart(KwsEventInfo& event, KwsInfo& info) override;
  bool OnKwsData(const uint8_t* data, int32_t length) override;
  bool OnKwsEnd() override;
  bool OnKwsTrusted(KwsEventInfo& event, KwsInfo& info) override;
  bool OnKwsCheckResult(bool accepted) override;
  bool OnKwsCheckInterrupt(std::string& reason) override;
  bool OnCancel() override;
  int32_t GetType() override { return kKwsTypePrefix; }
  const char* GetName() override { return "std_prefix_kws"; }

 private:
  orv::CondVar changed_;
  bool request_started_ GUARDED_BY(mutex_) = false;
};

// A listener that writes the keyword audio to a debug file.
class DebugKwsActor : public IKwsActor {
 public:
  ~DebugKwsActor() override;
  bool OnKwsStart(KwsEventInfo& event, KwsInfo& info) override;
  bool OnKwsData(const uint8_t* data, int32_t length) override;
  bool OnKwsEnd() override;
  bool OnKwsTrusted(KwsEventInfo&, KwsInfo&) override { return true; }
  bool OnSessionStarted(std::string&) override { return true; }
  bool OnKwsCheckResult(bool) override { return true; }
  bool OnKwsCheckInterrupt(std::string&) override { return true; }
  bool OnCancel() override;
  int32_t GetType() override { return kKwsTypeListener; }
  const char* GetName() override { return "std_debug_kws"; }
  void SetOwner(KwsChoreographerIf* owner) override { owner_ = owner; }

 private:
  void Close() REQUIRES(mutex_);

  KwsChoreographerIf* owner_ = nullptr;
  orv::Mutex mutex_;
  FILE* file_ GUARDED_BY(mutex_) = nullptr;  // owner-only, it holds the keyword's voice
};

// The actor factory of the engine's set-up.
KwsActorFactory MakeKwsActorFactory(const KwsActorWaits& waits = {});

}  // namespace orv

#endif  // ORV_ENGINE_KWS_ACTORS_H_
