// The recorder's audio source when the application supplies the microphone
// audio itself.
//
// AudioManagerIf turns the recorder's open, pause, close and read requests
// into calls of its host (the dialog engine, which ends them in the
// application's audio-state and need-audio callbacks). The calls run on the
// source's own callback thread, so a slow application never runs on the
// recorder's thread; each request waits for its own completion at most 3 s
// (injectable). For 16-bit audio every block read also yields a level in
// decibels, reported to the host.
//
// A read works on a buffer of its own request: the application writes into
// that buffer, never into the caller's, and the caller copies the bytes out
// only when the request completed in time. A read that timed out is dropped
// unanswered if the worker has not reached it yet, and a late answer to it
// goes nowhere (nor a level). The application's byte count is clamped to the
// size asked for.
//
// Threads: CallbackThread owns one worker thread, "audio_callback_thread"
// (the name the Java binding gives the thread that runs the same callbacks
// there). It is started by
// AudioManagerIf::Init, handles the request events in arrival order, and is
// ended and joined by AudioManagerIf::Release (or the next Init, or the
// destructor) with a bounded wait. A worker still stuck inside the
// application's callback after that wait is detached: it touches nothing but
// its own shared state and the event when the callback finally returns.
//
// Calls from inside the callback: the application may call the SDK from
// inside its need-audio or audio-state callback, on the worker (a stop when
// its source runs out, a release, a start). The SDK marks such a
// synchronous call (AudioCallIn), and while it lasts nothing waits for the
// worker, which cannot answer before the call has returned: a read answers
// no audio at once (the application's answer, when it comes, is dropped), a
// state change is queued and delivered by the worker once the callback has
// returned. The worker's end does not wait for the worker: when the call is
// the release itself (made inside the callback), or the host's states come
// in the release (AudioHost::StatesInRelease), it delivers the state changes
// still queued on the ending thread, before the release returns; any other
// release leaves them to the worker (see below).
//
// A cancel or a release does not wait for the application's audio callback
// either: CallOff, called as one is made, marks the events queued or running
// then, and while the worker is inside the application's callback for one
// of them (the open of the start being cancelled, which the application
// may take its time over, say) the requests answer as while a callback calls
// the SDK (all but an open queued after the call-off: the next start's,
// which waits for its own callback as ever), and so does the worker's end.
// A release made on another thread never calls the application beside that
// callback: what is still queued (the pause, the close) is left to the
// worker, which delivers it once its callback has returned, in order,
// through the host's StateTarget taken at the release (the application's
// audio-state callback of the release's moment, never a later
// initialisation's), and then ends; nothing else reaches the application.
// The same holds for a worker the release's wait ran out on. What the
// callback runs on stays alive until it returns (the worker holds the
// host's life for the call).
// The SDK's marks, waits and give-ups are mapped in docs/threads.md.
//
// Thread-safety: Init, Release and the requests may be called from any
// thread, but requests come from one thread at a time (the recorder thread).
// GetLevel is for the requesting thread.
#ifndef ORV_AUDIO_AUDIO_MANAGER_IF_H_
#define ORV_AUDIO_AUDIO_MANAGER_IF_H_

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "core/orv_codes.h"
#include "core/thread_safety.h"

class AudioConfig;

namespace orv {

enum AudioState {
  kAudioStateOpen = 0,
  kAudioStatePause = 1,
  kAudioStateClose = 2,
};

// Where a worker a release left behind delivers the audio states it was
// left (the application's audio-state callback of the release's moment):
// holds nothing of the host, so the host may be gone by then.
using AudioStateTarget = std::function<void(int32_t state)>;

// What the audio source needs of its host; implemented by the dialog engine.
// All three run on the source's callback thread: the level of a block right
// after the application has delivered it, so that no application callback
// ever runs on the thread that reads (the recorder thread).
class AudioHost {
 public:
  virtual ~AudioHost() = default;
  // Fills up to `length` bytes of `buffer` with microphone audio; bytes
  // written, 0 or less when none.
  virtual int32_t RequestAudioData(void* buffer, int32_t length) = 0;
  // One of AudioState.
  virtual void RequestAudioState(int32_t state) = 0;
  // `level` points to the level in decibels (-160 to 0); `value` is 0.
  virtual void OnRmsChanged(float* level, int32_t value) = 0;
  // What owns the host, for a thread of the source that calls it: held
  // while the call runs, so a host its owners let go of meanwhile is freed
  // once the call has returned, and a host already going is not called.
  // Empty (the default) for a host that outlives its source by itself.
  virtual std::weak_ptr<const void> Life() const { return {}; }
  // The target of the audio states a release leaves to a worker still
  // inside the application's callback, taken as the release ends it. Empty
  // (the default): a host that outlives its source by itself (no Life) is
  // told itself, so it must also outlive a worker a release left inside the
  // application's callback; an owned host's states are dropped.
  virtual AudioStateTarget StateTarget() const { return nullptr; }
  // True for a host whose audio-state callback never runs the application
  // beside a callback (a language binding that hands the states to its own
  // threads): a release delivers what is queued itself, before it returns,
  // whichever thread it is made on, as it does for one made inside the
  // callback.
  virtual bool StatesInRelease() const { return false; }
};

// A host and its life, as a thread of the source calls it.
class HostRef {
 public:
  HostRef() = default;
  explicit HostRef(AudioHost* host)
      : host_(host), life_(host != nullptr ? host->Life() : std::weak_ptr<const void>()),
        owned_(host != nullptr && !IsEmpty(life_)) {}

  // The host for one call, null when none is bound or its owners have let
  // it go; `*alive` then keeps it for the call.
  AudioHost* Lock(std::shared_ptr<const void>* alive) const {
    if (host_ == nullptr) return nullptr;
    if (!owned_) return host_;
    *alive = life_.lock();
    return *alive ? host_ : nullptr;
  }
  // What keeps the host alive now (null when it is going or not owned).
  std::shared_ptr<const void> Hold() const { return life_.lock(); }
  // True when the host's owners decide its life (it has a Life).
  bool owned() const { return owned_; }

 private:
  static bool IsEmpty(const std::weak_ptr<const void>& life) {
    const std::weak_ptr<const void> none;
    return !life.owner_before(none) && !none.owner_before(life);
  }

  AudioHost* host_ = nullptr;
  std::weak_ptr<const void> life_;
  bool owned_ = false;
};

// One request, shared by the requester and the callback thread.
struct AmCallbackEvent {
  enum Type : int32_t { kOpen = 1, kClose = 2, kPause = 3, kRead = 4, kExit = 5 };

  explicit AmCallbackEvent(int32_t event_type, int32_t bytes = 0, bool with_level = false)
      : type(event_type), size(bytes), level_wanted(with_level), buffer(bytes > 0 ? static_cast<size_t>(bytes) : 0) {}

  const int32_t type;
  const int32_t size;            // read: bytes asked for
  const bool level_wanted;       // read: 16-bit audio, whose level is reported
  std::vector<uint8_t> buffer;   // read: the event's own buffer, filled by the application
  float level = 1.0f;            // read: the level reported (set by the worker before done)
  uint64_t number = 0;           // its place among the events queued (from 1), set as it is queued
  // The fields below are guarded by the callback thread's completion mutex.
  int32_t result = 0;            // read: the application's count, clamped to size
  bool done = false;             // the worker has finished the event
  bool abandoned = false;        // the requester stopped waiting
};

class CallbackThread {
 public:
  static constexpr const char* kThreadName = "audio_callback_thread";

  enum RequestResult {
    kAnswered = 0,   // the worker has finished the event
    kTimedOut = 1,   // the wait ran out: the event is abandoned
    kCallingIn = 2,  // the worker's callback is calling the SDK: a read is abandoned, a state change queued
    kCalledOff = 3,  // the worker's callback runs for an event a cancel or a release called off: as kCallingIn
  };

  explicit CallbackThread(AudioHost* host);
  // Ends the worker like Exit with the default wait.
  ~CallbackThread();
  CallbackThread(const CallbackThread&) = delete;
  CallbackThread& operator=(const CallbackThread&) = delete;

  // Starts the worker; false when no thread could be made.
  bool Start();
  // Queues `event` and waits until the worker has finished it or `wait_ms`
  // have passed (an early or spurious wake-up keeps waiting), or while the
  // worker's callback calls the SDK or runs for an event called off (see
  // the file comment). A read that is not answered is abandoned.
  RequestResult Request(const std::shared_ptr<AmCallbackEvent>& event, int wait_ms);
  // A cancel or a release is made (any thread, without waiting): the events
  // queued or running now are called off. While the worker is inside the
  // application's callback for one of them, nothing waits for it.
  void CallOff();
  // Queues the exit event and waits up to `wait_ms` for the worker to end,
  // which delivers the state changes queued before it; then unbinds the host
  // and joins the worker, or detaches it when it is still inside the
  // application's callback. While the worker's callback calls the SDK or
  // runs for an event called off (also one that begins to during the wait),
  // the worker is detached at once: the state changes still queued are
  // delivered here when that call is the release itself or the host's
  // states come in the release (StatesInRelease), else left to the worker
  // (the host's StateTarget, taken here), as they are to a worker the wait
  // ran out on.
  void Exit(int wait_ms);

  // For AudioCallIn: on the worker, a call into the SDK (a release when
  // `release`) begins or ends; EnterCallIn answers false (and LeaveCallIn
  // must not follow) elsewhere.
  static bool EnterCallIn(bool release);
  static void LeaveCallIn(bool release);

  // The worker's state (defined with the worker).
  struct Shared;

 private:
  static void Work(const std::shared_ptr<Shared>& shared);
  // Delivers the state events still queued, on the calling thread; answers
  // the reads among them with no audio. `why`: the log lines' reason.
  void DeliverQueued(const char* why);
  // The worker stays inside the application's callback: what is queued is
  // left to it, delivered through the host's StateTarget once it is back.
  void LeaveQueued();

  std::shared_ptr<Shared> shared_;
  std::thread worker_;
};

// Marks, for its lifetime, a synchronous call into the SDK made on an audio
// source's callback thread (from inside the application's need-audio or
// audio-state callback): see CallbackThread. Does nothing on other threads.
// `release`: the call is a dialog release.
class AudioCallIn {
 public:
  explicit AudioCallIn(bool release = false) : release_(release), active_(CallbackThread::EnterCallIn(release)) {}
  ~AudioCallIn() {
    if (active_) CallbackThread::LeaveCallIn(release_);
  }
  AudioCallIn(const AudioCallIn&) = delete;
  AudioCallIn& operator=(const AudioCallIn&) = delete;

 private:
  const bool release_;
  const bool active_;
};

class AudioManagerIf {
 public:
  static constexpr int kDefaultRequestWaitMs = 3000;
  static constexpr int kDefaultReleaseWaitMs = 3000;
  // Sample-width code of 16-bit streams: only they get a level.
  static constexpr int32_t kSampleFormat16Bit = 2;

  AudioManagerIf() = default;
  ~AudioManagerIf();
  AudioManagerIf(const AudioManagerIf&) = delete;
  AudioManagerIf& operator=(const AudioManagerIf&) = delete;

  // Binds the host (not owned) and starts a new callback thread, ending the
  // previous one. Returns 0, or 240200 when the thread could not start (the
  // requests then answer as without a host).
  int32_t Init(AudioHost* engine, bool recorder_by_user);
  // Ends the callback thread (bounded wait). Returns 0.
  int32_t Release();
  // A cancel or a release is made (any thread, without waiting): see
  // CallbackThread::CallOff.
  void CallOff();

  // The open request's codes in the order of AudioConfig's open fields; only
  // the sample format is used. The state requests reach the host only when
  // the application supplies the audio. All return 0.
  int32_t Open(int32_t open_code1, int32_t channels, int32_t sample_rate_code, int32_t sample_format,
               int32_t open_code0, int32_t open_code2);
  int32_t Close();
  int32_t Pause();
  // Hooks of the looper source and of stopping: nothing to do.
  int32_t Stop() { return 0; }
  int32_t OpenLooper(const AudioConfig& config);
  int32_t CloseLooper() { return 0; }

  // Reads up to `size` bytes of application audio into `buffer`: the bytes
  // delivered, 0 when none (the last error is then kAudioErrNoData).
  int32_t Read(void* buffer, int32_t size);
  // 0 while no read has come back empty, else kAudioErrNoData.
  int32_t GetLastError() const { return last_error_.load(); }
  // The last level computed (1.0 when none was).
  float GetLevel() const { return level_; }

  // Test hook: the request and release waits in ms.
  void SetWaits(int request_wait_ms, int release_wait_ms);

  // The level of a block of 16-bit little-endian samples in decibels,
  // -160 (silence) to 0 (full scale); 1.0 for a null buffer or no bytes.
  static float CalculateRms(const void* samples, int32_t bytes);

 private:
  // Queues a state event and waits; `name` is used in the log lines.
  void RequestState(int32_t type, const char* name);
  std::shared_ptr<CallbackThread> GetThread(bool* by_user, bool* bound) const;

  mutable orv::Mutex mutex_;
  AudioHost* engine_ GUARDED_BY(mutex_) = nullptr;
  bool recorder_by_user_ GUARDED_BY(mutex_) = false;
  std::shared_ptr<CallbackThread> callback_thread_ GUARDED_BY(mutex_);
  int32_t sample_format_ GUARDED_BY(mutex_) = 0;
  std::atomic<int32_t> last_error_{0};
  std::atomic<int> request_wait_ms_{kDefaultRequestWaitMs};
  std::atomic<int> release_wait_ms_{kDefaultReleaseWaitMs};
  float level_ = 1.0f;  // requesting thread only
};

}  // namespace orv

#endif  // ORV_AUDIO_AUDIO_MANAGER_IF_H_
