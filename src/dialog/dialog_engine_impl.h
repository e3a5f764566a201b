// The dialog engine: one per initialised SDK.
//
// DialogEngineImpl owns the speech engine (built by the factory it is given),
// the scheduler with the foreground dialog, the event thread
// "dialog_event_callback" with its handlers, the request context, a copy of
// the application's DialogListener and the result buffers the API layer reads
// through GetInfoLength/GetInfo.
//
// Thread-safety and locks:
// - The engine lock serialises Initialize, Release (up to the scheduler
//   cancel), StartDialog (including its direct on_event_callback calls and,
//   in vad mode 0, the cloud request's start),
//   StopDialog (including its wait), StartTextDialog, CancelTextDialog,
//   UpdateContext, UpdateHotwords, SetParam, SetParameter and SelectRecorder.
//   ResumeDialog, GetStatus, GetParam, GetInfoLength, GetInfo,
//   RegisterDialogListener and the audio forwarding take no engine lock.
//   A cancel (StopDialog(true), CancelInProgress) and Release first end
//   a voice dialog's start in progress without the engine lock (the speech
//   engine's cancel), so they do not wait behind that start's cloud wait:
//   the start then answers an error. They also end a stop's wait for the
//   dialog's end at once (the stop answers 240013), and from then on nothing
//   of the dialog reaches the application. A stop waits for such a start at
//   most its stop wait (BeginStop, which may run on another thread than the
//   rest of the stop; or NoteStop, with the wait behind the start made by
//   the API layer's queue), then cancels it the same way and answers
//   240084. The stop wait counts from the stop's call, the wait behind a
//   start included. A stop that a cancel overtook before it began to wait
//   answers 240013; one whose dialog ended while it waited for the start
//   answers 0. A stop made on the event thread (from inside a listener
//   call) does not wait for the dialog's end, which that thread delivers
//   only after the call: once the dialog is stopping it answers 0. Nor does
//   a stop whose wait that thread's own call queues behind (two stops that
//   meet): it answers 0 and the end follows that call. A start made on the
//   event thread while a stopped dialog's end is still to come (within the
//   stop wait) answers 240007; a start from another thread waits for that
//   end (at most until the stop's wait would have ended) before it replaces
//   the stopped dialog. A stop
//   whose wait for the dialog's end runs out while the dialog's cloud
//   request (started on the local engine's thread) still waits for the
//   service ends that wait as if it had run out: the request's failure
//   ends the dialog.
// - Lock order: result lock, then scheduler lock, then dialog lock. A handler
//   releases the scheduler lock before it takes the result lock, and no lock
//   is held while the listener is called from the event thread.
// - The event thread never takes the engine lock and never waits for another
//   thread (but for a text dialog's start to record it, a short wait that
//   StopDialog never holds), so a caller waiting in StopDialog under the
//   engine lock is always woken by the delivery that ends its wait.
// - A text dialog ends with its outcome (which finishes no voice dialog),
//   the application's cancel or a release, and is over once another text
//   dialog has started; the outcome of one that has ended is dropped, and so
//   is its trace. The cancel flag, which drops a cancelled voice dialog's
//   late events, lets a text dialog's outcome and trace through. A voice
//   dialog's start leaves it running; a text dialog's start cancels a voice
//   dialog.
// - A report of the speech engine posted before the foreground dialog was
//   made belongs to a session that ended before it (one waiting behind an
//   application callback that starts the next dialog, say): it is not
//   offered to that dialog, which it would end, or whose start's session it
//   would end through the dialog's own cancel (DialogScheduler::DialogsMade,
//   BeginReport).
// - An event that carries a code (an error, a warning, a text dialog's
//   outcome) is handed over with it: a voice start on another thread resets
//   the status the API layer reads, and GetStatus answers the delivered
//   event's own code while its listener runs.
// - RegisterDialogListener copies without a lock: call it before the first
//   dialog.
// The Handle* operations run on "dialog_event_callback" only.
#ifndef ORV_DIALOG_DIALOG_ENGINE_IMPL_H_
#define ORV_DIALOG_DIALOG_ENGINE_IMPL_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/looper.h"
#include "core/thread_safety.h"
#include "dialog/dialog_event_callback.h"
#include "dialog/dialog_listener.h"
#include "dialog/dialog_scheduler.h"
#include "engine/asr_engine_if.h"
#include "engine/dialog_config.h"
#include "perf/performance.h"

class KivConfig;
class OrvConfig;

namespace orv {

class DialogEngineImpl : public AsrEngineOwner, public std::enable_shared_from_this<DialogEngineImpl> {
 public:
  // How long a stop without cancel waits for the dialog's last event.
  static constexpr int32_t kDefaultStopWaitMs = 8000;

  // `product_config` (and one Initialize is given instead) is not owned
  // (may be null): it lives in `config_source` when one is given, which the
  // engine holds until it is destroyed (a thread left by a bounded join
  // keeps the engine, and with it the configuration it reads, alive after
  // a release); without one it outlives the engine. `factory` builds the
  // speech engine once, here.
  DialogEngineImpl(OrvConfig* product_config, const AsrEngineFactory& factory,
                   std::shared_ptr<const void> config_source = nullptr);
  ~DialogEngineImpl() override;
  DialogEngineImpl(const DialogEngineImpl&) = delete;
  DialogEngineImpl& operator=(const DialogEngineImpl&) = delete;

  int32_t Initialize(const std::vector<AudioConfig>& audio_configs, OrvConfig* product_config,
                     const KivConfig& kiv_config, const std::string& save_path);
  bool Release();
  void RegisterDialogListener(const DialogListener& listener);

  int32_t StartDialog(const DialogConfig& config, uint32_t* dialog_id, const char* text) {
    return StartDialog(config, dialog_id, text, cancels_.load());
  }
  // A cancel counted after `cancels_seen` (CancelCount) overtakes the start:
  // it answers 240013 without starting, or its start is cancelled, also
  // when the cancel came once the speech engine had started the session
  // (from inside the audio-open callback, which runs inside the start).
  int32_t StartDialog(const DialogConfig& config, uint32_t* dialog_id, const char* text, uint64_t cancels_seen);
  int32_t StopDialog(bool cancel);
  // A stop without cancel in two steps: BeginStop on any thread without the
  // engine lock (it waits at most the stop wait for a voice dialog's start
  // in progress, and cancels that start when it is not over by then), the
  // rest under the engine lock; the stop's wait for the dialog's end ends
  // with the stop wait from BeginStop on.
  StopBegun BeginStop();
  int32_t StopDialog(const StopBegun& begun);
  // The first step of a stop queued behind the calls made before it (the API
  // layer's): what it finds when it is made, on the caller's thread, without
  // waiting. Its wait, wherever it runs, ends with the stop wait from here.
  StopBegun NoteStop();
  // For such a stop whose wait has ended before it began, behind a voice
  // dialog's start that the API layer runs: that start is cancelled as a
  // cancel would (CancelInProgress), also one that has not reached the
  // speech engine yet (it answers 240013).
  void CancelStartInProgress();
  // Any thread, without the engine lock: ends what a cancel must not wait
  // behind: the voice dialog StartDialog is starting (it answers an error at
  // once), a stop's wait for the dialog's end (the stop answers 240013), and
  // the audio source's wait for the application's audio callback that runs
  // (or is asked for) now (the start's open, say, which the start then no
  // longer waits for); nothing of the dialog is delivered from here on. The
  // API layer calls it on the caller's thread before it queues a cancel or
  // a release, once per call: what the call's own steps ask of the audio
  // source later is waited for as ever.
  void CancelInProgress();
  // The first step of CancelInProgress, without waiting for anything: the
  // cancel is counted (a start or a stop's wait in progress sees it) and
  // what of the dialog is still to be delivered is dropped. For a caller
  // that counts its cancel again as it joins a queue, and before it lets the
  // audio source's thread go on. A release or a cancel made through the
  // C-level API is counted here four times, once per step that can be
  // reached without the others: the API layer's three (before a call from
  // an audio callback is marked, in CancelInProgress on the caller's thread,
  // and as the call is queued in its turn; OrvDialogOps::CallOff says why
  // each is needed), and this engine's own as the call runs here (Release
  // and StopDialog(true), through EndInProgress), which holds for every
  // caller of the engine, also one that does not come through the API
  // layer. The count is compared only for change: a count more costs a
  // wake of the waiters and changes nothing else.
  // The SDK's marks, waits and give-ups are mapped in docs/threads.md.
  void CountCancel();
  // The cancels counted so far.
  uint64_t CancelCount() const { return cancels_.load(); }
  // On the event thread (inside a listener call) while the foreground
  // dialog is already stopping: a stop made there has nothing to add.
  bool IsStoppingOnEventThread();
  bool IsOnEventThread() const;
  // The count, kept by the API layer, of synchronous calls the event thread
  // made from inside a listener call and waits for, not yet begun on the
  // layer's thread; while it is above 0 a stop waiting there for the
  // dialog's end stops waiting and answers 0 (that end comes only once the
  // call has returned). Set before the first dialog; `calls` outlives the
  // engine. WakeStopWaiters lets a stop's wait look at it again.
  void SetEventThreadCalls(const std::atomic<int32_t>* calls) { event_thread_calls_.store(calls); }
  void WakeStopWaiters();
  int32_t StartTextDialog(const DialogConfig& config, const char* text, const char* context_text);
  int32_t CancelTextDialog();
  int32_t ResumeDialog();
  int32_t UpdateContext(const char* context_text, bool flag);
  int32_t UpdateHotwords(const List<Hotword>& hotwords);
  int32_t SetParam(const char* json);
  int32_t SetParameter(const char* name, const char* value);
  std::string GetParam(const std::string& key);
  int32_t SelectRecorder(int32_t id);
  int32_t ApplyAudioFormat(int32_t format);
  // On the event thread while a finishing event is handed over, these answer
  // what the dialog held then (see HandedOver).
  int32_t GetStatus() const;
  int32_t GetInfoLength(int32_t kind);
  bool GetInfo(int32_t kind, InfoBuffer* buffer);

  // AsrEngineOwner and its AudioHost.
  OrvConfig* GetConfig() override { return product_config_.load(); }
  int32_t RequestAudioData(void* buffer, int32_t length) override;
  void RequestAudioState(int32_t state) override;
  void OnRmsChanged(float* level, int32_t value) override;
  bool RequestUpdateDialog(std::string& out) override;
  // An engine held by a shared pointer (the SDK's) lives on while one of
  // its threads, left behind by a bounded join, is still in a message or a
  // call of the audio source.
  std::weak_ptr<const void> Life() const override { return weak_from_this(); }
  AudioStateTarget StateTarget() const override;
  bool StatesInRelease() const override { return listener_.audio_states_in_release; }

  AsrEngineIf* GetAsrEngine() { return asr_engine_.get(); }
  DialogEventCallback* GetEventCallback() { return &event_callback_; }
  DialogScheduler* GetScheduler() { return &scheduler_; }
  // What the scheduler's DialogsMade() answers, readable until the engine's
  // last member has gone.
  uint32_t DialogsMade() const { return dialogs_made_.load(); }
  int32_t GetServiceMode() const { return service_mode_.load(); }

  // Test seam: the stop wait (kDefaultStopWaitMs unless set).
  void SetStopWaitMs(int32_t ms) { stop_wait_ms_.store(ms); }
  int32_t StopWaitMs() const { return stop_wait_ms_.load(); }

  // Event handlers, on "dialog_event_callback" (whose loop asserts the
  // role).
  void AssertOnEventThread() const ASSERT_CAPABILITY(event_thread_) {}
  // The report about to be handled was posted when the scheduler's
  // DialogsMade() was `posted_with` (its message carries it): a dialog made
  // after that is not offered it.
  void BeginReport(uint32_t posted_with) REQUIRES(event_thread_) { report_posted_with_ = posted_with; }
  void HandleVadTimeout() REQUIRES(event_thread_);
  void HandleRecognitionResult(const std::string& text, bool partial, bool local) REQUIRES(event_thread_);
  void HandleVadStart() REQUIRES(event_thread_);
  void HandleVadEnd() REQUIRES(event_thread_);
  void HandleKwsSpotted(int32_t type, int32_t credibility, const std::string& word) REQUIRES(event_thread_);
  void HandleKwsStart() REQUIRES(event_thread_);
  void HandleKwsEnd(const std::string& text) REQUIRES(event_thread_);
  void HandleKwsTrusted() REQUIRES(event_thread_);
  void HandleAsrInitDone(bool success) REQUIRES(event_thread_);
  void HandleAsrError(int32_t code, const std::string& text) REQUIRES(event_thread_);
  void HandleSessionUpdate(const std::string& text) REQUIRES(event_thread_);
  void HandleDialogResult(const std::string& text, bool flag) REQUIRES(event_thread_);
  // Delivered only while `text_dialog` is the text dialog in progress; the
  // outcome of one that has ended (cancelled, or followed by another text
  // dialog's start) is dropped.
  void HandleText2ActionResult(int32_t code, const std::string& text, uint32_t text_dialog) REQUIRES(event_thread_);
  void HandleWwvResult(int32_t keyword_type, bool accepted) REQUIRES(event_thread_);
  void HandleVprResult(const std::string& text) REQUIRES(event_thread_);
  void HandleAttrResult(const std::string& text) REQUIRES(event_thread_);
  void HandleTtsData(const uint8_t* bytes, size_t count) REQUIRES(event_thread_);
  void HandleTtsComplete(const std::string& text) REQUIRES(event_thread_);
  void HandleWuwHint() REQUIRES(event_thread_);
  void HandleBeforeConnection() REQUIRES(event_thread_);
  void HandleWarning(int32_t code, const std::string& text) REQUIRES(event_thread_);
  // A trace; `text_dialog` when a text dialog's (number `text_dialog_number`,
  // as its outcome's), which carries no uuid and is delivered after its
  // outcome, also after a cancel; that of a text dialog whose outcome was
  // dropped is dropped too.
  void HandleException(const std::string& text, bool text_dialog, uint32_t text_dialog_number = 0)
      REQUIRES(event_thread_);
  void HandleSentenceEvent(int32_t event, const std::string& text) REQUIRES(event_thread_);
  void HandleRecorderData(const int16_t* samples, size_t count, int32_t package_size) REQUIRES(event_thread_);

 private:
  struct HandedOver;
  // The stop procedure shared by StopDialog, StartTextDialog and a failed start.
  int32_t StopProcedure(bool cancel);
  // Its part without cancel: stops the dialog and waits for its end, or for
  // a cancel counted after `begun`.
  int32_t StopAndWait(const StopBegun& begun);
  StopBegun StopBegunNow();
  bool EventThreadWaitsForCall() const;
  void CancelWithFallback();
  // Ends the text dialog in progress, if any: its request is cancelled and
  // its outcome will not be delivered.
  void EndTextDialog();
  // Lets the scheduler accept or refuse a record of the report being
  // handled; true when accepted.
  bool Offer(DialogEventRecord& record, std::string* uuid, bool* finished) REQUIRES(event_thread_);
  // Hands event `event` to the listener on the calling thread (the event
  // thread); `what` labels the delivery in the log.
  void Deliver(int32_t what, int32_t event, bool finish);
  // Delivers a dialog's finishing event, with `code` (its error's): the
  // stop's waiter wakes as it is handed over, before the listener runs (see
  // HandedOver).
  void DeliverFinish(int32_t what, int32_t event, int32_t code = 0) REQUIRES(event_thread_);
  // Delivers an event that carries `code` (a text dialog's outcome, a
  // warning), handed over as a finishing event is, without the stop's wake.
  void DeliverWithCode(int32_t what, int32_t event, bool finish, int32_t code) REQUIRES(event_thread_);
  // The checks of a delivery (a listener, no cancel: the cancel flag drops a
  // voice dialog's late events, not a text dialog's); false when it is
  // dropped.
  bool MayDeliver(int32_t event, bool text_dialog = false);
  void Notify(int32_t what, int32_t event, bool finish, const std::string* uuid = nullptr,
              const HandedOver* record = nullptr);
  // The common shape of a report that only moves the foreground dialog on:
  // offered to the dialog, then delivered unfinished. `drop_line` is logged
  // when no dialog takes it, `occur_format` (given the dialog's uuid) when
  // one does.
  void OfferAndNotify(int32_t event, const std::string& text, int32_t what, const char* drop_line,
                      const char* occur_format) REQUIRES(event_thread_);
  void WakeStopWaiter();
  // The sentence start a vad-mode-2 dialog kept until the speech's results
  // became its own, delivered before the first of them (`record`'s).
  void DeliverKeptSentenceStart(const DialogEventRecord& record, const std::string& uuid);
  // Calls the listener's event callback with `uuid`; null: the handed-over
  // record's uuid, else the current dialog's.
  void CallListener(int32_t event, bool finish, const std::string* uuid = nullptr,
                    const HandedOver* record = nullptr);
  void FillDialogContext(const DialogConfig& config);
  // Stores `text` in the string buffer of `kind` under the result lock.
  void StoreText(int32_t kind, const std::string& text);
  std::string* TextBufferLocked(int32_t kind) REQUIRES(result_mutex_);

  // What a finishing event (or one that carries a code) hands the listener,
  // read as it is handed over: the stop's waiter wakes then, and a next
  // dialog started meanwhile (from the callback, once the stop returned, or
  // on another thread) clears the buffers and sets its own uuid and status.
  // While the listener runs on the event thread, the engine's reads
  // (GetInfo, GetInfoLength, GetStatus) answer from here.
  struct HandedOver {
    const DialogEngineImpl* engine = nullptr;
    std::string uuid;
    int32_t status = 0;  // the delivered event's own code
    std::map<int32_t, std::string> texts;  // by info kind, the non-empty ones
  };
  void TakeHandedOver(HandedOver* out, int32_t status);
  // The handed-over record being delivered on this thread, or null.
  const HandedOver* HandedOverHere() const;
  // The thread that delivers the events ("dialog_event_callback").
  ThreadRole event_thread_;
  HandedOver handed_over_ GUARDED_BY(event_thread_);
  uint32_t report_posted_with_ GUARDED_BY(event_thread_) = 0;  // BeginReport

  bool initialized_ GUARDED_BY(engine_mutex_) = false;
  std::atomic<int32_t> status_{0};
  DialogConfig dialog_config_ GUARDED_BY(engine_mutex_);
  // The flag of dialog_config_ the handlers read on the event thread.
  std::atomic<bool> dialog_do_si_out_{false};
  // Set by Initialize; read on the speech engine's threads too.
  std::atomic<int32_t> service_mode_;
  // What product_config_ lives in, if given; released after the members
  // below, which read the configuration.
  const std::shared_ptr<const void> config_source_;
  std::atomic<OrvConfig*> product_config_;
  DialogListener listener_;
  // The scheduler's count of dialogs made (DialogScheduler::DialogsMade),
  // kept here: every report posted to the event thread is stamped with it,
  // also one the speech engine posts as it goes, after the scheduler.
  std::atomic<uint32_t> dialogs_made_{0};
  DialogEventCallback event_callback_;
  std::unique_ptr<AsrEngineIf> asr_engine_;
  DialogScheduler scheduler_;  // after the speech engine, whose operations it is given
  Context context_ GUARDED_BY(engine_mutex_);
  std::string save_path_ GUARDED_BY(engine_mutex_);

  orv::Mutex engine_mutex_;
  orv::Mutex stop_mutex_ ACQUIRED_AFTER(engine_mutex_);
  orv::CondVar stop_cond_;
  uint64_t finish_marks_ GUARDED_BY(stop_mutex_) = 0;  // finishing events delivered so far
  std::atomic<int32_t> stop_wait_ms_{kDefaultStopWaitMs};
  std::atomic<const std::atomic<int32_t>*> event_thread_calls_{nullptr};
  std::atomic<bool> cancel_flag_{false};
  // Text dialogs: the number given to the last one started (under the engine
  // lock) and the number of the one in progress, 0 for none. The start holds
  // text_dialog_mutex_ across the speech engine's start, so the event thread
  // checks an outcome only once its start has recorded it (a short wait, and
  // never one for the engine lock).
  uint32_t text_dialogs_ GUARDED_BY(engine_mutex_) = 0;
  orv::Mutex text_dialog_mutex_ ACQUIRED_AFTER(engine_mutex_);
  uint32_t live_text_dialog_ GUARDED_BY(text_dialog_mutex_) = 0;
  // The text dialogs whose outcome was delivered and whose trace is still to
  // come.
  std::set<uint32_t> text_traces_due_ GUARDED_BY(event_thread_);
  // StartDialog is starting the speech engine's session (in vad mode 0 with
  // the cloud request's start); guarded by start_mutex_, read without it
  // where a stale value only costs a wait.
  orv::Mutex start_mutex_ ACQUIRED_AFTER(engine_mutex_);
  orv::CondVar start_cond_;
  std::atomic<bool> starting_{false};
  // Cancels made so far (CancelInProgress): a start that sees the count
  // change between its call and raising starting_ answers 240013, and a
  // stop that sees it change ends its wait.
  std::atomic<uint64_t> cancels_{0};
  void SetStarting(bool on);
  // CancelInProgress for the engine's own steps (a cancel, a release or a
  // stop as it runs), which leave the audio source's waits as they are.
  void EndInProgress();
  // Cancels the voice dialog start in progress, if any (the speech engine's
  // session).
  void EndStartInProgress();
  // Waits until `deadline` at most for a start in progress to be over, or
  // for a cancel counted after `cancels_seen`; false when the start still
  // runs.
  bool WaitStartOver(uint64_t cancels_seen, std::chrono::steady_clock::time_point deadline);
  // A stop made on the event thread answers without waiting for the dialog's
  // end, which that thread delivers after the listener call: until then (at
  // most until the stop's wait would have ended), a start from another
  // thread waits for it rather than replacing the stopped dialog, whose end
  // would be lost.
  bool end_due_ GUARDED_BY(stop_mutex_) = false;
  uint64_t end_due_finishes_ GUARDED_BY(stop_mutex_) = 0;  // the finishing events delivered when that stop was made
  std::chrono::steady_clock::time_point end_due_deadline_ GUARDED_BY(stop_mutex_){};
  // In StartDialog (not on the event thread), under the engine lock: waits
  // for such a stopped foreground dialog's end, or for a cancel counted
  // after `cancels_seen`.
  void WaitForStoppedDialogsEnd(uint64_t cancels_seen);
  // The performance flag of the latest started dialog's configuration (read
  // on the event thread), and the mode that measures it.
  std::atomic<bool> performance_flag_{false};
  PerformanceMode performance_;

  // Result buffers.
  orv::Mutex result_mutex_ ACQUIRED_AFTER(engine_mutex_);
  std::string wuw_result_ GUARDED_BY(result_mutex_);
  std::string asr_result_ GUARDED_BY(result_mutex_);
  std::string dialog_result_ GUARDED_BY(result_mutex_);
  std::string vpr_result_ GUARDED_BY(result_mutex_);
  std::string gender_result_ GUARDED_BY(result_mutex_);
  std::string transcriber_result_ GUARDED_BY(result_mutex_);
  std::string error_result_ GUARDED_BY(result_mutex_);
  uint32_t dialog_id_ GUARDED_BY(result_mutex_) = 0;
  std::string dialog_uuid_ GUARDED_BY(result_mutex_);
  std::string text_dialog_result_ GUARDED_BY(result_mutex_);
  std::vector<uint8_t> tts_cache_ GUARDED_BY(result_mutex_);
  std::vector<int16_t> recorder_cache_ GUARDED_BY(result_mutex_);
};

}  // namespace orv

#endif  // ORV_DIALOG_DIALOG_ENGINE_IMPL_H_
