#include "tts/tts_player_thread.h"

#include <chrono>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

#include "core/err_mgr.h"
#include "core/log.h"
#include "core/private_file.h"
#include "core/thread_safety.h"
#include "core/time_utils.h"
#include "core/write_failure.h"
#include "tts/tts_audio_player.h"
#include "tts/tts_caller.h"
#include "tts/tts_codes.h"
#include "tts/tts_fault.h"
#include "tts/tts_params.h"
#include "tts/tts_sound_mgr.h"

namespace CorvTts {

namespace {

const char kTag[] = "TtsPlayerThread";

struct Transition {
  int from;
  const char* call;
  int to;
};
constexpr Transition kTransitions[] = {
    {0, "Initialize", 1}, {1, "Release", 0},    {1, "StartPlay", 3}, {2, "StartPlay", 3},
    {2, "Release", 0},    {3, "StartPlay", 2},  {3, "CancelPlay", 2}, {3, "Release", 0},
    {3, "PausePlay", 4},  {4, "ResumePlay", 3}, {4, "CancelPlay", 2},
};

// How long a pre-empting PreSpeak waits for the earlier task to let go.
constexpr int kReadyPollMs = 5;
constexpr int kReadyWaitMs = 2000;

const char* DumpExtension(const std::string& encode_type) {
  if (encode_type == "pcm") return ".pcm";
  if (encode_type == "wav") return ".wav";
  if (encode_type == "alaw") return ".alaw";
  if (encode_type == "mp3") return ".mp3";
  return ".unknown";
}

}  // namespace

int64_t ElapsedMsSince(int64_t start_ns) { return (GetUptimeNs() - start_ns) / 1000000; }

// ---------------------------------------------------------------------------
// TtsStateTable

int TtsStateTable::NextLocked(const char* call) const {
  const int from = state_.load();
  for (const Transition& t : kTransitions) {
    if (t.from == from && std::strcmp(t.call, call) == 0) return t.to;
  }
  return -1;
}

int TtsStateTable::Check(const char* call) {
  orv::MutexLock lock(mutex_);
  return NextLocked(call);
}

bool TtsStateTable::Apply(const char* call) {
  orv::MutexLock lock(mutex_);
  const int next = NextLocked(call);
  if (next < 0) return false;
  state_.store(next);
  return true;
}

void TtsStateTable::Set(int state) {
  orv::MutexLock lock(mutex_);
  state_.store(state);
}

// ---------------------------------------------------------------------------
// TtsPlayerThread

TtsPlayerThread::TtsPlayerThread(int64_t handle, TextToSpeechListener* listener)
    : handle_(handle), listener_(listener) {
  start_ns_.store(GetUptimeNs());
}

TtsPlayerThread::~TtsPlayerThread() {
  Release();
  orv::MutexLock lock(dump_mutex_);
  CloseDumpLocked();
}

int TtsPlayerThread::Initialize(const TtsParams& params) {
  const long long h = static_cast<long long>(handle_);
  mode_.store(params.mode_type);
  int code = 0;
  if (table_.Check("Initialize") < 0) {
    if (table_.state() == TtsStateTable::kInitialized) {
      LogI(kTag, "re-call %s, ignoring(%lld)", "Init", h);
    } else {
      ErrMgr::ReportError(kTtsErrInvalidState, kTag, "call %s from invalid state(%lld)", "Init", h);
    }
    code = kTtsErrInvalidState;
  }
  LogV(kTag, "init play audio ...");
  if (code == 0) {
    audio_player_ = std::make_unique<TtsAudioPlayer>(handle_, listener_, params.sample_rate);
    if (!audio_player_->Init(params.smart_engine)) {
      LogI(kTag, "init play audio failed(%lld)", h);
      code = kTtsErrAudioPlayerInit;
    }
  }
  LogV(kTag, "init play audio done");
  if (code == 0) {
    table_.Apply("Initialize");
    code = synthesizer_.Init(handle_, &TtsPlayerThread::DataCallBack, &params, this, table_.state_ptr(),
                             weak_from_this());
    if (code != 0) ErrMgr::ReportError(code, kTag, "init synthesizer failed");
    LogV(kTag, "init synthesizer done");
  }
  return code;
}

TtsPlayerThread::Delivery::Delivery(TtsPlayerThread* player) : player_(player) {
  orv::MutexLock lock(player_->gate_mutex_);
  if (player_->task_settled_) return;
  ok_ = true;
  ++player_->deliveries_;
  task_id_ = player_->task_id_;
  EnterTtsCallback(player_, true);
}

TtsPlayerThread::Delivery::~Delivery() {
  if (!ok_) return;
  LeaveTtsCallback();
  std::shared_ptr<TtsKeptEnd> left;
  {
    orv::MutexLock lock(player_->gate_mutex_);
    --player_->deliveries_;
    // The last delivery a release gave up on takes the end it left.
    if (player_->deliveries_ == 0) left.swap(player_->left_end_);
  }
  player_->gate_idle_.notify_all();
  // An end a call made inside this callback handed over comes after it, as
  // does the end a release left to it.
  if (left) {
    SendLeftEndAfterCallback(std::move(left));
  } else {
    SendKeptEndsIfOutside();
  }
}

bool TtsPlayerThread::Settle(std::string* task_id) {
  orv::MutexLock lock(gate_mutex_);
  if (task_settled_) return false;
  task_settled_ = true;
  if (task_id != nullptr) *task_id = task_id_;
  return true;
}

int TtsPlayerThread::WaitDeliveries(TtsCaller* caller, std::shared_ptr<TtsCaller>* blocked) {
  const int own = OwnTtsDeliveries(this);
  const int wait_ms = BoundedWaitMs(GetTtsCloudWaits().cancel_wait_ms);
  orv::UniqueLock lock(gate_mutex_);
  // The deliveries of the callback this thread serves a call for wait for
  // that call: they are not waited for; nor are those of the callbacks
  // whose calls are queued meanwhile (they wait for the call served here).
  auto lent = [&]() { return caller != nullptr ? caller->LentDeliveries(this) : 0; };
  auto held = [&]() { return blocked != nullptr ? BlockedDeliveries(this, caller) : 0; };
  // A release does not wait for the callbacks inside an init or a release
  // (tts_caller.h): it gives up on them at once.
  const bool release = InBoundedWaits();
  auto inside = [&]() { return release ? LifecycleDeliveries(this, caller) : 0; };
  if (gate_idle_.wait_for(lock, std::chrono::milliseconds(wait_ms), [&]() REQUIRES(gate_mutex_) {
        return deliveries_ <= own + lent() + held() + inside();
      })) {
    if (deliveries_ <= own) return kIdle;
    if (release && deliveries_ > own + lent() + held()) {
      LogW(kTag, "(%lld)a callback is inside an init or a release: not waited for", static_cast<long long>(handle_));
      return kBusy;
    }
    if (caller != nullptr && caller->LentDeliveries(this) > 0) return kCallerOnly;
    if (blocked != nullptr) *blocked = BlockedCallerOf(this, caller);
    return kBlockedOnly;
  }
  LogE(kTag, "(%lld)a callback did not return within %d ms", static_cast<long long>(handle_), wait_ms);
  return kBusy;
}

void TtsPlayerThread::EndTask(bool settled_here, const std::string& task_id, int event, int code) {
  if (!settled_here || listener_ == nullptr) return;
  TtsCaller* caller = ServedTtsCaller();
  // Only the callback whose call this thread serves, or callbacks blocked on
  // their calls, are under way: the end goes to one of those callers, which
  // sends it after that callback (or inside its release). A caller may stop
  // waiting just as its end is handed over: a few rounds, then the wait for
  // every delivery.
  bool busy = false;
  for (int round = 0; round < 3; ++round) {
    std::shared_ptr<TtsCaller> blocked;
    // A release waits for the blocked callers too (within its bound).
    const int waited = WaitDeliveries(caller, InBoundedWaits() ? nullptr : &blocked);
    busy = waited == kBusy;
    if (waited == kIdle || waited == kBusy) break;
    TtsCaller* to = waited == kCallerOnly ? caller : blocked.get();
    if (to != nullptr) {
      RunTtsFaultHook("handover", task_id.c_str());
      if (to->HandOver(TtsHandedEnd{listener_, handle_, task_id, event, code})) return;
    }
    if (waited == kCallerOnly) caller = nullptr;  // the caller stopped waiting meanwhile
    if (round == 2) busy = WaitDeliveries(nullptr, nullptr) == kBusy;
  }
  // A release past its bound: the callbacks still under way keep the
  // application; the end follows the last of them, on its thread.
  if (busy && InBoundedWaits() && LeaveEnd(TtsHandedEnd{listener_, handle_, task_id, event, code})) return;
  TtsCallbackScope scope(this, false);
  listener_->OnEvent(handle_, event, task_id.c_str(), code);
}

bool TtsPlayerThread::LeaveEnd(TtsHandedEnd end) {
  std::shared_ptr<TtsKeptEnd> left = LeftTtsEnd(std::move(end));
  orv::MutexLock lock(gate_mutex_);
  // Those deliveries may have returned since the wait gave up.
  if (deliveries_ <= OwnTtsDeliveries(this)) return false;
  LogW(kTag, "(%lld)the end of %s follows the callback still under way", static_cast<long long>(handle_),
       left->end.task_id.c_str());
  left_end_ = std::move(left);
  return true;
}

bool TtsPlayerThread::PreSpeak(int mode, const std::string& task_id, const char* text) {
  const long long h = static_cast<long long>(handle_);
  LogV(kTag, "pre-speak(%s) ...", task_id.c_str());
  bool cancel_first = false;
  {
    orv::MutexLock speak_lock(speak_mutex_);
    if (table_.Check("StartPlay") < 0) {
      if (table_.state() == TtsStateTable::kPlaying) {
        LogI(kTag, "(%lld)re-call %s, ignoring", h, "PreSpeak");
      } else {
        ErrMgr::ReportError(kTtsErrInvalidState, kTag, "(%lld)call %s from invalid state", h, "PreSpeak");
      }
      return false;
    }
    cancel_first = table_.state() == TtsStateTable::kPlaying;
  }
  if (cancel_first) {
    // An earlier task is still marked as playing: it ends as cancelled first
    // (its event 2 is sent with no lock held).
    LogI(kTag, "(%lld)cancel original task", h);
    CancelPlay();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReadyWaitMs);
    while (ready_.load() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(kReadyPollMs));
    }
  }
  // The copies are made before anything of the new task is handed over, so
  // that one failing for memory leaves the player as it was.
  RunTtsFaultHook("prepare", task_id.c_str());
  std::string id = task_id;
  std::string copy = text != nullptr ? text : "";
  orv::MutexLock speak_lock(speak_mutex_);
  // The new task's flags: nothing of the task has been sent, nothing is
  // cancelled yet.
  reserved_.store(false);
  delivered_.store(0);
  start_ns_.store(GetUptimeNs());
  mode_.store(mode);
  synthesizer_.set_task_mode(mode);
  {
    // Under the cancel lock: a cancel comes wholly before the hand-over
    // (and finds the player stopped) or wholly after it.
    orv::MutexLock cancel_lock(cancel_mutex_);
    synthesizer_.Prepare();
    {
      orv::MutexLock gate_lock(gate_mutex_);
      task_id_.swap(id);
      text_.swap(copy);
      task_started_ = false;
      task_settled_ = false;
    }
    play_status_.store(kStatusPrepared);
    LogV(kTag, "(%lld)current state:%d", h, table_.state());
    table_.Apply("StartPlay");
    ready_.store(true);
  }
  if (text != nullptr) LogI(kTag, "(%lld)pre-speak text:%s done", h, text);
  data_source_.store(0);
  LogV(kTag, "pre-speak done");
  return true;
}

int TtsPlayerThread::Speak(TtsParams& params) {
  const long long h = static_cast<long long>(handle_);
  {
    orv::MutexLock speak_lock(speak_mutex_);
    LogV(kTag, "Speak ...");
    params.is_playing = true;
  }
  if (listener_ == nullptr) {
    LogI(kTag, "(%lld)ttsorv_listener:nullptr", h);
  } else {
    // Not sent for a task cancelled before it began: event 2 alone.
    Delivery delivery(this);
    if (delivery.ok()) {
      LogI(kTag, "(%lld)on play", h);
      {
        orv::MutexLock gate_lock(gate_mutex_);
        task_started_ = true;
      }
      listener_->OnEvent(handle_, kTtsEventStart, delivery.task_id().c_str(), 0);
    }
  }
  int code = 0;
  bool settled_here = false;
  std::string ended_id;
  {
    orv::MutexLock speak_lock(speak_mutex_);
    std::string text;
    std::string task_id;
    {
      orv::MutexLock gate_lock(gate_mutex_);
      text = text_;
      task_id = task_id_;
    }
    if (text.empty()) {
      LogW(kTag, "size=%d; or params=nullptr(%lld)", 0, h);
      code = kTtsErrTextEmpty;
    } else if (!ready_.load()) {
      ErrMgr::ReportError(kTtsErrPlayerNotReady, kTag, "Speak(%lld):not ready", h);
      code = kTtsErrPlayerNotReady;
    }
    if (code == 0) RunTtsFaultHook("audio", task_id.c_str());
    if (code == 0 && (!audio_player_ || !audio_player_->Start(&data_source_, &params))) {
      LogW(kTag, "audio player start failed.mode_type=%d", params.mode_type);
      code = kTtsErrAudioPlayerStart;
    }
    if (code == 0 && !ready_.load()) {
      // Cancelled between the check above and the audio player's start,
      // whose cancel came before it: the task ends here (its end was sent by
      // the cancel), not after a synthesis nothing waits for.
      audio_player_->Cancel();
      code = kTtsErrPlayerNotReady;
    }
    if (code == 0) {
      {
        orv::MutexLock lock(dump_mutex_);
        save_wav_ = params.save_wav;
      }
      if (params.save_wav) OpenDebugWavFile(params);
      last_event_.store(kTtsDataEventData);
      play_status_.store(kStatusSynthesising);
      LogV(kTag, "synthetise, curstate_id:%d", table_.state());
      RunTtsFaultHook("speak", task_id.c_str());
      code = synthesizer_.Synthetise(&data_source_, params.mode_type, task_id, text, params);
      LogV(kTag, "synthetise(code:%d) done.", code);
      if (code == 0) {
        // The completion was handed on before the request ended; a bounded
        // check that the audio player saw it.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAudioEndWaitMs);
        while (!audio_player_->idle() && !audio_player_->cancelled() &&
               std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(std::chrono::milliseconds(kReadyPollMs));
        }
      }
    }
    {
      orv::MutexLock lock(dump_mutex_);
      CloseDumpLocked();
    }
    // Whatever happened, the task is over: state 2, not ready.
    orv::MutexLock cancel_lock(cancel_mutex_);
    ready_.store(false);
    if (play_status_.load() != kStatusCancelled) play_status_.store(kStatusEnded);
    table_.Set(TtsStateTable::kStopped);
    LogV(kTag, "state:%d", play_status_.load());
    settled_here = Settle(&ended_id);
  }
  EndTask(settled_here, ended_id, code != 0 ? kTtsEventError : kTtsEventEnd, code);
  params.is_playing = false;
  SwitchFont(params);
  if (audio_player_) audio_player_->Reset();
  LogV(kTag, "Speak done");
  return code;
}

void TtsPlayerThread::EndFailedTask(const std::string& task_id, int code, bool taken) {
  {
    orv::MutexLock lock(dump_mutex_);
    CloseDumpLocked();
  }
  std::string id = task_id;
  bool settled_here = false;
  std::string ended_id;
  {
    orv::MutexLock cancel_lock(cancel_mutex_);
    {
      // A failure before the preparation took the task (whatever the id of
      // the task before it): the task is taken here, so that it ends all the
      // same.
      orv::MutexLock gate_lock(gate_mutex_);
      if (!taken) {
        task_id_.swap(id);
        task_started_ = false;
        task_settled_ = false;
      }
    }
    ready_.store(false);
    if (play_status_.load() != kStatusCancelled) play_status_.store(kStatusEnded);
    if (table_.state() != TtsStateTable::kNone) table_.Set(TtsStateTable::kStopped);
    settled_here = Settle(&ended_id);
  }
  EndTask(settled_here, ended_id, kTtsEventError, code);
  if (audio_player_) audio_player_->Reset();
}

void TtsPlayerThread::SwitchFont(TtsParams& params) {
  orv::MutexLock speak_lock(speak_mutex_);
  const int state = table_.state();
  LogV(kTag, "switch font(state:%d)...", state);
  if (ready_.load() || (state != TtsStateTable::kInitialized && state != TtsStateTable::kStopped)) {
    LogV(kTag, "thread is not idle");
    return;
  }
  if (params.extend_font_pending) {
    if (synthesizer_.SwitchFont() == 0) {
      params.font_name = params.extend_font_name;
    } else {
      LogW(kTag, "switch failed. use default");
    }
    params.extend_font_pending = false;
  } else {
    LogV(kTag, "skip switch");
  }
  LogV(kTag, "switch font done");
}

int TtsPlayerThread::CancelPlay() {
  const long long h = static_cast<long long>(handle_);
  LogV(kTag, "(%lld)cancel ...", h);
  bool settled_here = false;
  std::string task_id;
  uint64_t synthesis = 0;
  {
    orv::MutexLock cancel_lock(cancel_mutex_);
    if (table_.Check("CancelPlay") < 0) {
      LogV(kTag, "call cancel from invalid state(%d).skip", table_.state());
      return 0;
    }
    table_.Apply("CancelPlay");
    // The task's end is settled before anything is stopped: nothing of the
    // task reaches the application after its event 2.
    play_status_.store(kStatusCancelled);
    settled_here = Settle(&task_id);
    LogV(kTag, "audio player cancel(%lld) ...", h);
    if (audio_player_) audio_player_->Cancel();
    LogV(kTag, "audio player cancel(%lld) done", h);
    synthesizer_.Cancel(&synthesis);
    ready_.store(false);
    reserved_.store(false);
  }
  EndTask(settled_here, task_id, kTtsEventCancel, 0);
  // The receive thread may still be handing on (and dropping) the task's
  // last events; the wait is for this task's synthesis alone. A callback
  // does not wait for the thread it runs on, nor a call served for a
  // callback for the thread that callback runs on.
  // Nor for a synthesis whose audio a callback blocked on its call delivers.
  // Nor, in a release, for one whose audio a callback inside an init or a
  // release delivers.
  if (!InTtsCallback() && ServedTtsCaller() == nullptr &&
      (InBoundedWaits() ? LifecycleDeliveries(this, nullptr) == 0 : BlockedDeliveries(this, nullptr) == 0)) {
    synthesizer_.WaitCancelled(synthesis);
  }
  LogV(kTag, "(%lld)cancel done", h);
  return 0;
}

int TtsPlayerThread::PausePlay() {
  const long long h = static_cast<long long>(handle_);
  LogV(kTag, "pause ...");
  std::unique_ptr<Delivery> delivery;
  {
    orv::MutexLock cancel_lock(cancel_mutex_);
    if (table_.Check("PausePlay") < 0) {
      if (table_.state() == TtsStateTable::kPaused) {
        LogI(kTag, "re-call %s, ignoring(%lld)", "Pause", h);
        return 0;
      }
      ErrMgr::ReportError(kTtsErrInvalidState, kTag, "(%lld)call %s from invalid state", h, "Pause");
      return kTtsErrPlayerNotReady;
    }
    table_.Apply("PausePlay");
    LogV(kTag, "stateid=%d, mode_type_=%d", table_.state(), mode_.load());
    if (audio_player_) audio_player_->SetStateId(table_.state());
    // Begun under the cancel lock, so that pause and resume events keep
    // the order of the calls.
    if (listener_ != nullptr) delivery = std::make_unique<Delivery>(this);
  }
  if (delivery && delivery->ok()) listener_->OnEvent(handle_, kTtsEventPause, delivery->task_id().c_str(), 0);
  LogV(kTag, "Pause done");
  return 0;
}

int TtsPlayerThread::ResumePlay() {
  LogV(kTag, "resume ...");
  std::unique_ptr<Delivery> delivery;
  {
    orv::MutexLock cancel_lock(cancel_mutex_);
    if (table_.Check("ResumePlay") < 0) {
      ErrMgr::ReportError(kTtsErrInvalidState, kTag, "call %s from invalid state:%d", "Resume", table_.state());
      return kTtsErrPlayerNotReady;
    }
    table_.Apply("ResumePlay");
    if (audio_player_) audio_player_->SetStateId(table_.state());
    if (listener_ != nullptr) delivery = std::make_unique<Delivery>(this);
  }
  if (delivery && delivery->ok()) listener_->OnEvent(handle_, kTtsEventResume, delivery->task_id().c_str(), 0);
  LogV(kTag, "Resume done");
  return 0;
}

bool TtsPlayerThread::Release() {
  const long long h = static_cast<long long>(handle_);
  {
    orv::MutexLock cancel_lock(cancel_mutex_);
    if (table_.Check("Release") < 0) {
      if (table_.state() != TtsStateTable::kNone) {
        ErrMgr::ReportError(kTtsErrInvalidState, kTag, "call %s from invalid state(%lld)", "Release", h);
      }
      return false;
    }
    table_.Apply("Release");
    // Nothing reaches the application after a release.
    Settle(nullptr);
  }
  if (!synthesizer_.Release()) {
    ErrMgr::ReportError(kTtsErrReleaseSynthesizer, kTag, "release(%lld) failed", h);
    return false;
  }
  if (audio_player_) {
    LogI(kTag, "audio player release(%lld)[begin]", h);
    // A delivery still under way uses the audio player: it is then freed
    // with the player.
    const bool idle = WaitDeliveries(nullptr, nullptr) == kIdle;
    audio_player_->Release();
    if (idle) audio_player_.reset();
    LogI(kTag, "audio player release(%lld)[done]", h);
  }
  return true;
}

void TtsPlayerThread::WakeDeliveryWait() {
  { orv::MutexLock lock(gate_mutex_); }  // a wait that has just checked its condition waits by now
  gate_idle_.notify_all();
}

bool TtsPlayerThread::IsPlaying() {
  LogV(kTag, "state %d", table_.state());
  return table_.state() == TtsStateTable::kPlaying;
}

bool TtsPlayerThread::IsPause() {
  LogV(kTag, "state %d", table_.state());
  return table_.state() == TtsStateTable::kPaused;
}

void TtsPlayerThread::DataCallBack(void* player, int event, const char* info, int info_len, const char* audio,
                                   int audio_len, int) {
  auto* self = static_cast<TtsPlayerThread*>(player);
  if (self == nullptr) return;
  if (event == kTtsDataEventData) {
    self->DistributeData(event, info, info_len, audio, audio_len);
  } else if (event == kTtsDataEventCompleted || event == kTtsDataEventFailed) {
    LogI(kTag, "DataCallBack: get all data.evt:%d", event);
    self->DistributeData(event, nullptr, 0, nullptr, 0);
  }
}

void TtsPlayerThread::DistributeData(int event, const char* info, int info_len, const char* audio, int audio_len) {
  const long long h = static_cast<long long>(handle_);
  if (audio != nullptr && audio_len > 0) delivered_.fetch_add(audio_len);
  last_event_.store(event);
  bool delivered = false;
  {
    // Once the task's end is settled nothing more of it is handed on.
    Delivery delivery(this);
    if (delivery.ok()) {
      delivered = true;
      if (audio_player_) {
        audio_player_->Distribute(false, event, delivery.task_id().c_str(), info, info_len, audio, audio_len);
      } else {
        LogW(kTag, "aplayer is null");
      }
    }
  }
  {
    orv::MutexLock lock(dump_mutex_);
    if (delivered && save_wav_ && dump_ != nullptr) {
      if (audio != nullptr && audio_len > 0) {
        LogV(kTag, "write debug_wav, size length=%d(%lld)", audio_len, h);
        const int error = orv::WriteToFile(dump_, audio, static_cast<size_t>(audio_len), false);
        if (error != 0) {
          // Said once: the task goes on without its dump.
          LogE(kTag, "%s", orv::WriteFailureText(dump_path_, error).c_str());
          std::fclose(dump_);
          dump_ = nullptr;
        }
      }
      if (event == kTtsDataEventCompleted || event == kTtsDataEventFailed) CloseDumpLocked();
    }
  }
  LogV(kTag, "DistributeData(%lld), type=%d, event=%d, len=%d", h, mode_.load(), event, audio_len);
}

void TtsPlayerThread::CloseDumpLocked() {
  if (dump_ == nullptr) return;
  LogV(kTag, "close debug_wav(%lld)", static_cast<long long>(handle_));
  const int error = orv::CloseFile(dump_);
  if (error != 0) LogE(kTag, "%s", orv::WriteFailureText(dump_path_, error).c_str());
  dump_ = nullptr;
}

void TtsPlayerThread::OpenDebugWavFile(const TtsParams& params) {
  const long long h = static_cast<long long>(handle_);
  char stamp[32] = {0};
  const std::time_t now = std::time(nullptr);
  std::tm local {};
  localtime_r(&now, &local);
  std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &local);
  LogD(kTag, "debug_wav_time_string = %s. encode:%s", stamp, params.encode_type.c_str());
  std::string dir = params.debug_path.empty() ? "./" : params.debug_path;
  if (dir.back() != '/') dir += '/';
  orv::MutexLock lock(dump_mutex_);
  // Several tasks within one second: "_1", "_2", ... before the extension.
  std::string name = stamp;
  if (dump_stamp_ == stamp) {
    name += "_" + std::to_string(++dump_serial_);
  } else {
    dump_stamp_ = stamp;
    dump_serial_ = 0;
  }
  const std::string path = dir + name + DumpExtension(params.encode_type);
  LogD(kTag, "OpenDebugWavFile = %s(%lld)[done]", path.c_str(), h);
  CloseDumpLocked();
  orv::WarnIfOpenToOthers(dir, kTag);
  dump_ = orv::OpenPrivateFile(path, "wbx");  // the synthesized voice, a fresh file
  if (dump_ == nullptr) {
    ErrMgr::ReportError(kTtsErrOpenFile, kTag, "open %s failed(%lld)", path.c_str(), h);
    return;
  }
  dump_path_ = path;
}

std::string TtsPlayerThread::dump_path() {
  orv::MutexLock lock(dump_mutex_);
  return dump_path_;
}

}  // namespace CorvTts
