// The looper-wrapper pattern: one cloud service behind a named looper
// thread, shared by `KivAsr`, `KivWwv`, `KivSt` and `KivUds`.
//
// Every operation of the caller becomes a message for the wrapper's thread
// ("kiv_asr_thread", ...), so creating, feeding, stopping and cancelling the
// request never overlap: the thread alone makes, sends on, stops and
// destroys the request. The request's events arrive on its receive thread
// and go to the service's event functions, which read the cancel flag
// atomically: once a cancel is asked for, every event but "started" is
// dropped.
//
// Waits: a start waits (bounded) for the thread to have run it, an end with
// cancel for the cancel to be done. They wait on the thread owner's
// post-and-wait, never on a lock the thread holds while it connects or
// stops, so they return by their deadline whatever the network does; a start
// that a cancel removes from the queue ends its wait at once.
//
// Payloads: a message's `obj` is a `KivLooperPayload` (or null), allocated by
// the poster and owned by the message from the post on; the handler frees it
// after handling it, a removal or the drain at release through its
// destructor (logging its release line, e.g. "release push voice"). A post
// that the thread cannot take (it does not run) is logged and freed at once.
//
// Lifetime: the public wrappers hold their core through a shared pointer and
// so does the thread's handler, so a thread that outlives a bounded release
// only ever touches its own core; the listener is then no longer called.
// The SDK's marks, waits and give-ups are mapped in docs/threads.md.
//
// Thread: started by Init (`StartThread`), ended by Release: the release
// message stops a running request, the thread exits after it, Release joins
// it (bounded) and frees what is still queued.
#ifndef ORV_CLOUD_KIV_LOOPER_WRAPPER_H_
#define ORV_CLOUD_KIV_LOOPER_WRAPPER_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cloud/kiv_client.h"
#include "cloud/kiv_config.h"
#include "cloud/kiv_event.h"
#include "cloud/kiv_wrapper_codes.h"
#include "cloud/kiv_wrapper_waits.h"
#include "core/context.h"
#include "core/log.h"
#include "core/looper.h"
#include "core/thread_owner.h"
#include "core/thread_safety.h"
#include "transport/connect_setup.h"

// What a message carries; see the file comment.
struct KivLooperPayload {
  virtual ~KivLooperPayload();
  // Logged when the payload is freed without having been handled.
  virtual const char* ReleaseLine() const { return nullptr; }
};

// One voice frame, copied at the post.
struct KivVoicePayload : KivLooperPayload {
  std::vector<uint8_t> bytes;
  const char* ReleaseLine() const override { return "release push voice"; }
};

// The calling thread's number, for the event functions' log lines.
long KivThreadNumber();
// The event's text; an empty text without an event.
const std::string& KivEventText(const KivEvent* event);

class KivLooperWrapper : public std::enable_shared_from_this<KivLooperWrapper> {
 public:
  // How a cancel ended.
  enum class CancelResult { kDone, kAlreadySet, kTimedOut };

  // The `what` of each message.
  struct Messages {
    int32_t start = 0;
    int32_t push_voice = 1;
    int32_t end = 2;
    int32_t release = 3;
  };

  static constexpr int kStateConstructed = 0;
  static constexpr int kStateInitialised = 1;
  static constexpr int kStateStarted = 2;
  static constexpr int kStateEnded = 3;

  KivLooperWrapper(const char* tag, const char* thread_name, Messages messages);
  virtual ~KivLooperWrapper();
  KivLooperWrapper(const KivLooperWrapper&) = delete;
  KivLooperWrapper& operator=(const KivLooperWrapper&) = delete;

  // ---- the caller's side (any thread but the looper's) ----

  // Keeps the configuration, starts the thread and logs the endpoint and the
  // (hidden) application key. False, logged, when the thread does not come
  // up: the operations then log and free what they carry.
  bool StartThread(const KivConfig& config);
  void UpdateConfig(const KivConfig& config);
  void SetWaits(const KivWrapperWaits& waits);
  // Copies the context (when given) for the next request.
  void SetContext(const orv::Context* context);
  // Posts the start message; with `wait`, waits at most the start wait for
  // the thread to have run it ("wait start timeout").
  void PostStart(orv::EasyMessage message, bool wait);
  // Copies the frame and posts it. Null or negative audio is refused.
  bool PostVoice(const uint8_t* bytes, int length);
  // Sets the cancel flag once: false (logged "cancel flag already set") when
  // it was set already. Then removes every queued message, freeing what they
  // carry, and only then lets a start that is still connecting give up at
  // once (see RunCancellable): a start let go first would free the thread
  // to send the queued voice before it is removed.
  bool SetCancelOnce();
  // Posts `message`; with `wait`, waits at most the end wait for it and
  // answers false when the deadline passed.
  bool PostEnd(orv::EasyMessage message, bool wait) { return PostMessage(std::move(message), wait, "end"); }
  // As PostEnd, for any message (`operation` names it in the log line of a
  // thread that does not run).
  bool PostMessage(orv::EasyMessage message, bool wait, const char* operation);
  // The cancel of an end: sets the cancel flag once, removes every queued
  // message and posts the end with argument 1, waiting at most the end wait.
  CancelResult PostCancel();
  // The stop of an end: posts the end with argument 0; queued voice goes
  // first.
  void PostStop();
  // The start of a voice request (recognition, transcription): running set,
  // the context copied, the start posted and waited for.
  void StartVoice(const orv::Context* context);
  // Their end: running cleared, the context kept, then the stop or the
  // cancel ("wait end with cancel[1] timeout" when it is not done in time).
  void EndVoice(bool cancel, const orv::Context* context);
  // Stops the request (the release message), ends and joins the thread,
  // frees what is left; a no-op when the thread does not run. A start that
  // is still connecting gives up at once, so the release is not held up.
  void Release();
  // Waits at most `wait_ms` until the thread has handled every message
  // queued before the call; false when it has not by then, or does not run.
  // (The set-up abort hook below uses it to let the thread run first.)
  bool AwaitQueued(int wait_ms);

  bool running() const { return running_.load(); }
  void set_running(bool on) { running_.store(on); }
  bool cancelled() const { return cancel_.load(); }
  int state() const { return state_.load(); }
  bool thread_running() const { return owner_.IsRunning(); }
  const char* tag() const { return tag_; }
  const Messages& messages() const { return messages_; }
  // Whether listener calls are still allowed (false once released).
  bool listener_live() const { return listener_live_.load(); }

 protected:
  // ---- the looper thread's side ----

  // Creates the request for `start` over `callbacks()` (registering the
  // service's event functions) and sets its parameters; null when it cannot
  // be created. The common part (a held request cancelled first, the cancel
  // flag cleared, the start and its failure) is done around it.
  virtual std::unique_ptr<KivRequest> MakeRequest(orv::EasyMessage& start, const KivConfig& config) = 0;
  // After a successful start, before the waiter is woken.
  virtual void OnRequestStarted() {}
  // After a failed start.
  virtual void OnStartFailed() {}
  // The end message; the default cancels (argument 1) or stops the request,
  // destroys it and wakes the waiter.
  virtual void HandleEnd(orv::EasyMessage& message);
  // The release message's treatment of a held request; the default stops one
  // that runs (state 2).
  virtual void ReleaseRequest();
  // Messages beyond start, voice, end and release; false for an unknown one.
  virtual bool HandleOther(orv::EasyMessage& /*message*/) { return false; }
  // The start log line's extra fields and the like come from the service.

  // Helpers for the services, on the looper thread.
  KivSpeechCallback& callbacks() { return callbacks_; }
  // The table as a request is given it: it holds this core for each
  // delivery, so a receive thread left by the request's end (on the looper
  // thread) never calls into a core that is gone.
  KivCallbackTable table() { return KivCallbackTable(shared_from_this(), &callbacks_); }
  KivClient& client() { return client_; }
  KivRequest* request() { return request_.get(); }
  // Runs `run` (the start or execute of the held request) so that a cancel
  // or a release from another thread reaches the connection it sets up: the
  // connect, TLS handshake or upgrade in progress then fails at once and the
  // request reports no failure for it. Answers run's result.
  int RunCancellable(const std::function<int(KivRequest&)>& run);
  // Cancels (or stops) and destroys the held request.
  void CancelRequest();
  void StopRequest();
  void DropRequest() { request_.reset(); }
  void set_state(int state) { state_.store(state); }
  void set_cancelled(bool on) { cancel_.store(on); }
  // The current context as JSON text.
  std::string ContextJson();
  // Answers the waiter of `message` (if any).
  void Answer(const orv::EasyMessage& message) { owner_.Answer(message, 0); }
  // Sets one parameter; an empty text is passed as an absent value.
  static void SetParam(KivRequest* request, const char* key, const std::string& value);
  // Sets one parameter only when the text is not empty, logged
  // "set param %s: %s".
  void SetParamIfSet(KivRequest* request, const char* key, const std::string& value);
  // Logs the endpoint, the (hidden) key, the recognition format and the
  // sample rate a request is made for ("connect to ...").
  void LogConnect(const KivConfig& config);
  // The endpoint, key, recognition format and sample rate, in this order.
  static void SetVoiceParams(KivRequest* request, const KivConfig& config);
  // The configured host (logged), or the log line that there is none.
  void SetHostParam(KivRequest* request, const KivConfig& config);
  // The members of `extend_config` that are texts, each under its own name.
  void SetExtendConfig(KivRequest* request, const std::string& extend_config);
 private:
  class Handler;
  friend class Handler;

  void Dispatch(orv::EasyMessage& message);
  void HandleStart(orv::EasyMessage& message);
  void HandleVoice(orv::EasyMessage& message);
  void HandleRelease(orv::EasyMessage& message);
  bool Post(const orv::EasyMessage& message, const char* operation);
  KivConfig ConfigCopy();
  // Cancels the set-up of the connection a start is making, if any.
  void AbortSetup();
  // Removes every queued message, freeing what they carry.
  void RemoveQueued();

  const char* const tag_;
  const Messages messages_;
  orv::ThreadOwner owner_;

  std::atomic<bool> running_{false};
  std::atomic<bool> cancel_{false};
  std::atomic<int> state_{kStateConstructed};
  std::atomic<bool> listener_live_{true};

  orv::Mutex mutex_;
  KivConfig config_ GUARDED_BY(mutex_);
  orv::Context context_ GUARDED_BY(mutex_);
  KivWrapperWaits waits_ GUARDED_BY(mutex_);

  // The cancel of the connection being set up, while RunCancellable runs.
  orv::Mutex setup_mutex_;
  std::shared_ptr<transport::ConnectAbort> setup_abort_ GUARDED_BY(setup_mutex_);

  // The looper thread's alone.
  KivSpeechCallback callbacks_;
  KivClient client_;
  std::unique_ptr<KivRequest> request_;
  // Voice without a request is logged once per start, not once per frame.
  bool null_voice_logged_ = false;
};

// A seam for tests that need the looper thread to run at one moment of a
// cancel or a release: called on the cancelling (or releasing) thread right
// after it has told a start that is still setting up its connection to give
// up, with that start's wrapper. It may wait (`AwaitQueued`); the cancel goes
// on once it returns. Without a hook (the default) nothing is called. Set
// and read atomically.
using KivSetupAbortHook = void (*)(KivLooperWrapper& wrapper);
void SetKivSetupAbortHook(KivSetupAbortHook hook);

// The steps the services' event functions share, for a service core `Core`
// (a KivLooperWrapper with a public `listener` record). They run on the
// request's receive thread.
template <typename Core>
struct KivEvents {
  using Listener = decltype(Core::listener);
  using TextSlot = void (*Listener::*)(const std::string&, void*);

  // The core behind an event function's user data; null (`missing` logged
  // when there is none) once it may no longer call its listener.
  static Core* Of(void* user_data, const char* tag, const char* missing = "sdk is null") {
    auto* self = static_cast<Core*>(user_data);
    if (self == nullptr) {
      LogE(tag, "%s", missing);
      return nullptr;
    }
    return self->listener_live() ? self : nullptr;
  }

  // As Of, and null (`dropped` logged) once a cancel was asked for.
  static Core* Live(void* user_data, const char* tag, const char* dropped, const char* missing = "sdk is null") {
    Core* self = Of(user_data, tag, missing);
    if (self != nullptr && self->cancelled()) {
      LogE(tag, "%s", dropped);
      return nullptr;
    }
    return self;
  }

  // "started" reaches on_started even after a cancel.
  static void Started(KivEvent* event, void* user_data, const char* tag) {
    Core* self = Of(user_data, tag);
    if (self == nullptr) return;
    if (self->listener.on_started == nullptr) {
      LogE(tag, "session_start_callback is null");
      return;
    }
    self->listener.on_started(KivEventText(event), self->listener.user_data);
  }

  // The event's text to the listener function `slot`.
  static void Text(KivEvent* event, void* user_data, const char* tag, const char* dropped, TextSlot slot,
                   const char* missing = "sdk is null") {
    Core* self = Live(user_data, tag, dropped, missing);
    if (self == nullptr) return;
    auto fn = self->listener.*slot;
    if (fn != nullptr) fn(KivEventText(event), self->listener.user_data);
  }

  static void Result(KivEvent* event, void* user_data, const char* tag, int is_partial, const char* dropped,
                     const char* missing = "sdk is null") {
    Core* self = Live(user_data, tag, dropped, missing);
    if (self != nullptr && self->listener.on_result != nullptr) {
      self->listener.on_result(is_partial, KivEventText(event), self->listener.user_data);
    }
  }

  // The failure, its status translated to the SDK's code.
  static void Failed(KivEvent* event, void* user_data, const char* tag, const char* dropped) {
    Core* self = Live(user_data, tag, dropped);
    if (self != nullptr && self->listener.on_failed != nullptr) {
      self->listener.on_failed(kiv_wrapper::TranslateFailure(event), KivEventText(event), self->listener.user_data);
    }
  }
};

#endif  // ORV_CLOUD_KIV_LOOPER_WRAPPER_H_
