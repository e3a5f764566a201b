// The dialog side's operations behind the API layer's requests, and the
// process-wide state they keep.
//
// Each operation reads its arguments from the request's parameter map and
// answers a result code; all but GetParam and RestartLastDialog run on
// "abs_handler_thread", so the state below is written only there:
// - the initialised flag, the result-text mode (want_orig_result "false"
//   turns text results on; release keeps it);
// - the application's four callbacks and their user data, and the dialog
//   engine handle the listener uses; set before the listener is registered,
//   forgotten after the facade's release has ended the engine's threads;
// - the count of cancels and releases called (any thread), which calls off
//   the voice dialog starts and stops queued before each; the starts called,
//   and those a stop's deadline called off;
// - the last start-dialog request (own lock; the restart after a rejected
//   wake word copies it on the dialog event thread);
// - the recognition model name ("ParamSrModel").
//
// Thread-safety: see each operation; the listener's reads are lock-free.
#ifndef ORV_API_ORV_DIALOG_OPS_H_
#define ORV_API_ORV_DIALOG_OPS_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "api/orv_api_request.h"
#include "core/thread_safety.h"
#include "dialog/dialog_engine.h"
#include "dialog/dialog_listener.h"

namespace orvsdk {

class OrvAbsLayer;

class OrvDialogOps {
 public:
  static OrvDialogOps& Instance();

  // On "abs_handler_thread".
  int32_t Init(OrvApiRequest& request);
  int32_t Release(OrvApiRequest& request);
  int32_t StartDialog(OrvAbsLayer& layer, OrvApiRequest& request);
  int32_t CancelDialog(OrvApiRequest& request);
  int32_t StopDialog(OrvApiRequest& request);
  int32_t ResumeDialog(OrvApiRequest& request);
  int32_t SetParam(OrvApiRequest& request);
  int32_t SetParams(OrvApiRequest& request);
  int32_t TextDialog(OrvAbsLayer& layer, OrvApiRequest& request);
  int32_t TextDialogCancel(OrvApiRequest& request);
  // At process exit: forgets the initialised flag (no release).
  void LayerExit();

  // Any thread: the engine's parameter text, or false without an engine.
  bool GetParam(const std::string& name, std::string* value);
  // Any thread (the caller of a cancel or a release, before the request is
  // queued): ends a voice dialog's start that "abs_handler_thread" runs and
  // a stop's wait there, so that the request queued behind them runs at
  // once, and calls off every start and stop queued before it (each answers
  // 240013 without reaching the engine).
  void CancelInProgress();
  // Any thread: counts a cancel or a release without waiting for anything,
  // as CancelInProgress does first (a stop's wait ends, a voice dialog's
  // start in progress sees it); the engine counts it too
  // (DialogEngine::CountCancel). A cancel or a release made through the
  // C-level API is counted here three times, once per step, as each step
  // can be reached without the others and lets go on something that must
  // have seen the call:
  // 1. the C-level API (api/orv_api.cc) counts it before the call is marked
  //    as made from inside an audio callback, which lets the audio source's
  //    thread go on: the start whose audio-open callback makes it sees it
  //    and answers 240013 (on any other thread the next count would do);
  // 2. CancelInProgress, on the caller's thread, before it calls the audio
  //    source off and ends the start in progress (the layer called without
  //    the C-level API counts here first);
  // 3. the note of the call's turn (OrvAbsLayer::TakeTurn) calls this
  //    again: a start or a stop noted after step 2 and queued before the
  //    call is called off, one noted after it is not.
  // The counts are compared only for change, so a count more changes
  // nothing; the engine counts a fourth time as the call runs there.
  // The SDK's marks, waits and give-ups are mapped in docs/threads.md.
  void CallOff();
  // The caller's thread of a start (before it is queued): notes the call.
  void NoteStart(OrvApiRequest& request);
  // The caller's thread of a stop (as it is queued): notes the call and
  // what the stop finds then (DialogEngine::NoteStop). The stop is queued at
  // once, behind the calls made before it and before those made after it,
  // and its wait ends with its stop wait from here on, the wait behind a
  // voice dialog's start in progress included. `deadline`: the end of that
  // wait, counted from the stop's call.
  void NoteStop(OrvApiRequest& request, std::chrono::steady_clock::time_point deadline);
  // The caller's thread of a synchronous stop whose wait has ended before it
  // began: every voice dialog start called before it that has not begun
  // yet is called off (each answers 240013 without reaching the engine);
  // when it waits behind a start that runs (which still waits, for the
  // cloud say), cancels that start, which answers 240013, and marks the stop
  // timed out (it will cancel its dialog and answer 240084). Nothing when it
  // has begun.
  void StopWaitEnded(OrvApiRequest& request);
  // The stop wait in milliseconds; 0 without an engine.
  int StopWaitMs();
  // The caller's thread of a synchronous stop made on the dialog event
  // thread (inside the event callback): true when the dialog is already
  // stopping, so the stop has nothing to add and answers 0 at once, without
  // queueing behind the stop that waits for this thread to deliver the end.
  bool StopsAlreadyOnEventThread(const OrvApiRequest& request);
  // The caller's thread of any call but a cancel or a release (which end a
  // stop's wait themselves), before it is queued: a synchronous call made on
  // the dialog event thread is counted until it has run on
  // "abs_handler_thread" (EventThreadCallBegun there, or on the caller's
  // thread once it stops waiting): a stop waiting there for the dialog's end
  // stops waiting, as that end comes only after this call, and a start made
  // there does not wait for a stopped dialog's end. True when counted.
  bool NoteEventThreadCall(int32_t what, OrvApiRequest& request);
  void EventThreadCallBegun(OrvApiRequest& request);
  // The dialog event thread, after public event 6: posts a copy of the last
  // start-dialog request without its completion and without waiting.
  void RestartLastDialog(OrvAbsLayer& layer);

  // For the listener (lock-free reads).
  bool WantText() const { return want_text_.load(); }
  OrvDialogEventFn EventCallback() const { return on_event_.load(); }
  OrvNeedAudioFn NeedAudioCallback() const { return on_need_audio_.load(); }
  OrvAudioStateFn AudioStateCallback() const { return on_audio_state_.load(); }
  OrvRmsFn RmsCallback() const { return on_rms_.load(); }
  void* CallbacksUserData() const { return user_data_.load(); }
  std::shared_ptr<DialogEngine> Handle();

  bool IsInitialized() const { return initialized_.load(); }

  // How "ParamUserData" reaches the synthesis side as its "context"
  // parameter: the synthesis interface's set-parameter function unless a
  // test replaces it; null: it is not handed on.
  using SynthesisParamFn = int32_t (*)(const char* name, const char* value);
  void SetSynthesisParamFn(SynthesisParamFn fn) { synthesis_param_.store(fn); }

 private:
  OrvDialogOps();
  void ForgetCallbacks();
  void SetSynthesisContext(const std::string& context);
  // StartDialog once no stop's deadline has called it off.
  int32_t RunStart(OrvAbsLayer& layer, OrvApiRequest& request);
  // Cancel (null) or the stop `stop`, with their shared checks.
  int32_t StopOrCancel(OrvApiRequest* stop, int32_t no_engine_code);

  struct SavedStart {
    std::map<std::string, std::string> params;
    OrvApiCompletionFn on_completion = nullptr;
    void* completion_user_data = nullptr;
    OrvDialogEventFn on_event = nullptr;
    OrvNeedAudioFn on_need_audio = nullptr;
    OrvAudioStateFn on_audio_state = nullptr;
    OrvRmsFn on_rms = nullptr;
    void* callbacks_user_data = nullptr;
    bool async = false;
    bool valid = false;  // false until the first start
  };

  std::atomic<bool> initialized_{false};
  std::atomic<bool> want_text_{false};
  std::atomic<OrvDialogEventFn> on_event_{nullptr};
  std::atomic<OrvNeedAudioFn> on_need_audio_{nullptr};
  std::atomic<OrvAudioStateFn> on_audio_state_{nullptr};
  std::atomic<OrvRmsFn> on_rms_{nullptr};
  std::atomic<void*> user_data_{nullptr};
  orv::Mutex handle_mutex_;
  std::shared_ptr<DialogEngine> handle_ GUARDED_BY(handle_mutex_);
  orv::Mutex last_start_mutex_;
  SavedStart last_start_ GUARDED_BY(last_start_mutex_);
  std::string model_name_;  // "abs_handler_thread" only
  std::atomic<SynthesisParamFn> synthesis_param_{nullptr};
  // Cancels and releases called so far (CancelInProgress).
  std::atomic<uint64_t> call_offs_{0};
  // Voice dialog starts called so far (NoteStart). Under starts_mutex_: the
  // number of the start that runs (0 for none) and the highest number a
  // stop's deadline called off (StopWaitEnded), so that such a start either
  // answers 240013 or is cancelled.
  std::atomic<uint64_t> starts_called_{0};
  orv::Mutex starts_mutex_;
  uint64_t start_running_ GUARDED_BY(starts_mutex_) = 0;
  uint64_t starts_called_off_ GUARDED_BY(starts_mutex_) = 0;
  // Synchronous calls the dialog event thread waits for that have not begun
  // (NoteEventThreadCall); the engine's stop wait reads it.
  std::atomic<int32_t> event_thread_calls_{0};
  // True when a cancel or a release was called after `request` was.
  bool CalledOff(const OrvApiRequest& request) const { return call_offs_.load() != request.call_offs_seen; }
};

// The listener registered with the dialog engine (public events and texts).
orv::DialogListener MakeDialogListener(void* user_data);

// Maps one internal event and delivers it; exposed for the event table test.
void dialogListenerOnEvent(int64_t user_data, const char* dialog_uuid, int32_t event, bool finish);
int32_t dialogListenerOnNeedAudio(void* engine, void* buffer, int32_t length);
void dialogListenerOnAudioState(void* engine, int32_t state);
// The application's audio-state callback and user data of the moment, for
// the audio states a release leaves to the audio source's thread.
std::function<void(int32_t)> dialogListenerAudioStateTarget(void* engine);
void dialogListenerOnRms(void* engine, float* level, int32_t value);
// True while the application's event callback runs on this thread.
bool InEventCallback();
// True while any of the application's dialog callbacks runs on this thread
// (event, need audio, audio state, level), whichever thread of the SDK
// calls it.
bool InApplicationCallback();
// Test seam: called inside each C-level call once it is marked as made from
// an audio callback (when it is one) and before its body runs; a cancel or
// a release has been counted by then (api/orv_api.cc).
using AudioCallInHook = void (*)();
void SetAudioCallInHook(AudioCallInHook hook);

}  // namespace orvsdk

#endif  // ORV_API_ORV_DIALOG_OPS_H_
