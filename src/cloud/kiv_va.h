// `KivVA`: one request of the cloud virtual-assistant service at a time,
// for the speech engine and its keyword-spotting actors.
//
// It opens the request with the jobs the `VAParam` start mask asks for,
// streams voice into it, changes the running jobs (Control), stops or
// cancels it, and hands every event of the request to the
// `orv::KivVAListener`. It has no thread of its own: every operation runs on
// the caller's thread under the wrapper's mutex (Start and Stop block until
// the request has started or ended); the events arrive on the request's
// receive thread.
//
// After a cancel, control, stop and audio are refused and every event but
// the task start is dropped, until the next start. A start while a request
// is held cancels that one first, and drops its events from then on too
// (what its connection reports then is the start's own doing). A cancel while a start
// waits for the server returns at once and ends that wait (the connection's
// set-up or the server's first event): the start then ends its request,
// answers false and drops every event of that request, the task start
// included. A release of the listener ends such a start the same way. A
// stop waits for the service to end the task only so long (the session's
// stop-answer wait); EndStop, a start, a cancel and a release of the
// listener end that wait at once, also for a stop of the request held now
// that has yet to begin: the connection is shut down (the request's results
// are in) and nothing more of it is delivered. Start, Stop and Cancel
// called inside one of the wrapper's own event deliveries are refused with a
// log line (they would wait for the thread they run on).
//
// A failure the start's own thread reports (a connection refused at its
// set-up or upgrade) reaches the listener on that thread once the start has
// let the wrapper's mutex go, before Start returns; it is dropped when
// another start, or a cancel of a request that had begun, has come since (a
// cancel after a start that failed finds no request: the engine, idle by
// then, drops the failure itself).
//
// Thread-safety: operations from any thread; the listener pointer and the
// flags are atomics. ResetListener and the destructor forget the listener,
// then cancel a held request, so no listener call runs once they return (a
// start's failure on its way to the listener is waited for, at most the
// session's receive-join wait).
//
// Lock order: no listener call runs under the wrapper's mutex or
// start_mutex_, so the listener's locks (the speech engine's state lock) are
// never taken under them. The wrapper's mutex is taken under the callers'
// locks: the speech engine's vad-mode-0 start buffer sends voice (UpdateAudio)
// under its own lock, which the engine takes under its state lock.
#ifndef ORV_CLOUD_KIV_VA_H_
#define ORV_CLOUD_KIV_VA_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cloud/kiv_client.h"
#include "cloud/kiv_config.h"
#include "cloud/kiv_event.h"
#include "cloud/kiv_va_listener.h"
#include "cloud/kiv_wrapper_waits.h"
#include "cloud/va_param.h"
#include "core/thread_safety.h"
#include "transport/connect_setup.h"

namespace orv {
class VoiceStartBuffer;
}  // namespace orv

class KivVA {
 public:
  KivVA();
  ~KivVA();
  KivVA(const KivVA&) = delete;
  KivVA& operator=(const KivVA&) = delete;

  void Init(const KivConfig& config, orv::KivVAListener* listener);
  void ResetListener();
  bool UpdateConfig(const KivConfig& config);
  bool Start(VAParam& param);
  bool Control(VAParam& param);
  bool Stop(VAParam param);
  bool UpdateAudio(const uint8_t* bytes, uint32_t length);
  void Cancel();

  // Ends the wait of a stop in progress for the service's answer, or spares
  // the stop of the request held now that wait: the connection is shut down
  // at once. False when no request is held.
  bool EndStop();

  bool IsRunning() const { return running_.load(); }
  // Ends the wait of a start in progress for the service as if it had run
  // out: the request fails and reports it. False when no start runs.
  bool ExpireStart();
  void SetWaits(const KivWrapperWaits& waits);

  // The start job array of a mask (the attributes job joined with the first
  // recognition job), and the control array (one element per set bit).
  static std::string StartJobs(int32_t mask);
  static std::string ControlJobs(int32_t mask);

  // An event reported on a start's own thread while it held the mutex.
  struct HeldEvent {
    const char* name;
    bool drop_after_cancel;
    void (orv::KivVAListener::*operation)(const std::string&);
    std::string response;
  };

 private:
  // True (logged) when called inside one of this wrapper's event deliveries.
  // The SDK's marks, waits and give-ups are mapped in docs/threads.md.
  bool InOwnDelivery(const char* operation) const;
  void CancelLocked() REQUIRES(mutex_);
  // Under mutex_: forgets the request (and the end of its stop).
  void DropRequest() REQUIRES(mutex_);
  // Under mutex_: the start itself; false when it failed or was cancelled
  // before it began.
  bool StartLocked(VAParam& param) REQUIRES(mutex_);
  // Ends the count of a start and takes (clears) a cancel left to it.
  bool EndStart();
  // Hands the events a start's own thread reported (see the file comment) to
  // the listener, outside every lock; `serial` is that start's.
  void DeliverHeld(const std::vector<HeldEvent>& events, uint64_t serial) EXCLUDES(mutex_, start_mutex_);
  // Forwards one event to the listener, unless dropped.
  static void Forward(KivEvent* event, void* user_data, const char* name, bool drop_after_cancel,
                      void (orv::KivVAListener::*operation)(const std::string&));

  static void VAOnTaskStart(KivEvent* event, void* user_data);
  static void VAOnTaskStop(KivEvent* event, void* user_data);
  static void VAOnTaskFailed(KivEvent* event, void* user_data);
  static void VAOnChannelClosed(KivEvent* event, void* user_data);
  static void VAOnRecognitionResultChange(KivEvent* event, void* user_data);
  static void VAOnRecognitionComplete(KivEvent* event, void* user_data);
  static void VAOnWakeWordVerificationCompleted(KivEvent* event, void* user_data);
  static void VAOnDialogResult(KivEvent* event, void* user_data);
  static void VAOnAttrComplete(KivEvent* event, void* user_data);
  static void VAOnVprCompleted(KivEvent* event, void* user_data);
  static void VAOnBinaryDataReceived(KivEvent* event, void* user_data);
  static void VAOnSynthesisCompleted(KivEvent* event, void* user_data);

  std::atomic<bool> running_{false};
  std::atomic<bool> cancel_{false};
  std::atomic<orv::KivVAListener*> listener_{nullptr};
  // Starts in progress (counted before mutex_ is taken) and a cancel left
  // to them; start_mutex_ is taken after mutex_ or alone.
  orv::Mutex start_mutex_ ACQUIRED_AFTER(mutex_);
  int starts_ GUARDED_BY(start_mutex_) = 0;
  bool cancel_during_start_ GUARDED_BY(start_mutex_) = false;
  // The cancel of the request a start is starting, while it starts.
  std::shared_ptr<transport::ConnectAbort> start_abort_ GUARDED_BY(start_mutex_);
  // The end of the held request's stop: raised by EndStop, read by Stop;
  // and whether that stop is under way.
  std::shared_ptr<transport::ConnectAbort> stop_abort_ GUARDED_BY(start_mutex_);
  bool stopping_ GUARDED_BY(start_mutex_) = false;
  // Numbers the starts (as each takes the mutex): a start's failure is
  // delivered only while no other start has taken it since.
  uint64_t start_serial_ GUARDED_BY(start_mutex_) = 0;
  // Calls of the listener with a start's failure under way, and how long a
  // release waits for them.
  int held_deliveries_ GUARDED_BY(start_mutex_) = 0;
  orv::CondVar held_done_;
  std::chrono::milliseconds held_wait_ GUARDED_BY(start_mutex_){KivSessionWaits().receiveJoin};
  // Names the wrapper's mutex in the speech engine's start buffer's order.
  friend class orv::VoiceStartBuffer;
  orv::Mutex mutex_;  // serialises the operations
  // The held request's table (the request keeps a weak reference to it).
  std::shared_ptr<KivSpeechCallback> callbacks_ GUARDED_BY(mutex_);
  KivClient client_ GUARDED_BY(mutex_);
  std::unique_ptr<KivRequest> request_ GUARDED_BY(mutex_);
  KivConfig config_ GUARDED_BY(mutex_);
  KivWrapperWaits waits_ GUARDED_BY(mutex_);
};

#endif  // ORV_CLOUD_KIV_VA_H_
