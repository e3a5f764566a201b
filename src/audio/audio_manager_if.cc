#include "audio/audio_manager_if.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "core/log.h"
#include "core/thread.h"
#include "core/thread_safety.h"

namespace orv {

namespace {

constexpr char kTag[] = "AudioManagerIf";
constexpr float kMinLevel = -160.0f;
constexpr float kMaxLevel = 0.0f;
// The single-precision value nearest to 16/9: maps 0..90 dB onto 0..160.
constexpr float kLevelScale = 1.7777778f;
constexpr float kNoLevel = 1.0f;

bool IsStateEvent(int32_t type) {
  return type == AmCallbackEvent::kOpen || type == AmCallbackEvent::kClose || type == AmCallbackEvent::kPause;
}

// The audio state a state event reports.
int32_t StateOf(int32_t type) {
  return type == AmCallbackEvent::kOpen ? kAudioStateOpen
         : type == AmCallbackEvent::kClose ? kAudioStateClose
                                           : kAudioStatePause;
}

const char* StateName(int32_t state) {
  return state == kAudioStateOpen ? "kAudioStateOpen" : state == kAudioStateClose ? "kAudioStateClose" : "kAudioStatePause";
}

// Tells `host` (when bound) of the state change of `type`.
void TellState(AudioHost* host, int32_t type) {
  const int32_t state = StateOf(type);
  LogI(kTag, "%s", StateName(state));
  if (host == nullptr) {
    LogW(kTag, "request audio state with null itf");
  } else {
    host->RequestAudioState(state);
  }
}

// Why nothing waits for the worker (the log lines' reasons).
constexpr char kWhyCallingIn[] = "the application's callback calls the SDK";
constexpr char kWhyCalledOff[] = "a cancel or a release came while the application's callback runs";

}  // namespace

// The worker's state; shared so that a detached worker keeps it alive.
struct CallbackThread::Shared {
  explicit Shared(AudioHost* bound_host) : host(bound_host), bound(bound_host != nullptr) {}

  // The host for one call, null once unbound or going; `*alive` keeps it
  // for the call.
  AudioHost* Host(std::shared_ptr<const void>* alive) const { return bound.load() ? host.Lock(alive) : nullptr; }

  const HostRef host;
  std::atomic<bool> bound;  // cleared by the exit request
  orv::Mutex queue_mutex;
  orv::CondVar queue_cv;
  std::deque<std::shared_ptr<AmCallbackEvent>> queue GUARDED_BY(queue_mutex);
  uint64_t queued GUARDED_BY(queue_mutex) = 0;  // events queued so far (their numbers)
  orv::Mutex completion_mutex;
  orv::CondVar completion_cv;
  bool finished GUARDED_BY(completion_mutex) = false;  // the worker has ended
  // Synchronous calls into the SDK that the application's callback on the
  // worker is making now (AudioCallIn).
  int calls_in GUARDED_BY(completion_mutex) = 0;
  int releases_in GUARDED_BY(completion_mutex) = 0;  // those of them that are a release
  // Set by a release that left the queued state changes to the worker
  // (LeaveQueued): where it delivers them (empty: nowhere).
  bool left GUARDED_BY(completion_mutex) = false;
  AudioStateTarget left_target GUARDED_BY(completion_mutex);
  // The number of the event the worker handles now (0: none), the highest
  // number a cancel or a release called off (CallOff), and the highest one
  // the worker was handling as one did.
  uint64_t running GUARDED_BY(completion_mutex) = 0;
  uint64_t called_off GUARDED_BY(completion_mutex) = 0;
  uint64_t running_at_call_off GUARDED_BY(completion_mutex) = 0;

  // The worker is inside the application's callback for an event it was
  // handling when a cancel or a release was made: nothing waits for it (the
  // application may take its time there). An event it took up later is
  // waited for as ever, so that the release does not deliver the states
  // queued behind it beside its callback.
  bool Held() const REQUIRES(completion_mutex) { return running != 0 && running <= running_at_call_off; }
  // Nothing waits for the worker now: its callback calls the SDK, or runs
  // for an event called off.
  bool HeldBack() const REQUIRES(completion_mutex) { return calls_in > 0 || Held(); }
  // As HeldBack, for a request: an open queued after the call-off is a new
  // start's, which waits for its own callback as ever (the one called off
  // returns first), and so sees a cancel made from inside it.
  bool HeldBackFrom(const AmCallbackEvent& event) const REQUIRES(completion_mutex) {
    return calls_in > 0 || (Held() && (event.type != AmCallbackEvent::kOpen || event.number <= called_off));
  }
  // The reason of the log lines of a worker held back.
  const char* Why() const REQUIRES(completion_mutex) {
    return calls_in > 0 ? kWhyCallingIn : kWhyCalledOff;
  }
  void Push(std::shared_ptr<AmCallbackEvent> event) EXCLUDES(queue_mutex) {
    {
      orv::MutexLock lock(queue_mutex);
      event->number = ++queued;
      queue.push_back(std::move(event));
    }
    queue_cv.notify_one();
  }
};

namespace {

// The shared state of the worker running on this thread, else null. A
// worker's state outlives its thread, which holds a reference to it.
thread_local CallbackThread::Shared* t_worker = nullptr;

}  // namespace

CallbackThread::CallbackThread(AudioHost* host) : shared_(std::make_shared<Shared>(host)) {}

CallbackThread::~CallbackThread() { Exit(AudioManagerIf::kDefaultReleaseWaitMs); }

bool CallbackThread::Start() {
  if (worker_.joinable()) return true;
  try {
    worker_ = std::thread(&CallbackThread::Work, shared_);
    NameThread(worker_, kThreadName);
  } catch (const std::exception& e) {
    LogE(kTag, "cannot start callback thread: %s", e.what());
    return false;
  }
  return true;
}

CallbackThread::RequestResult CallbackThread::Request(const std::shared_ptr<AmCallbackEvent>& event, int wait_ms) {
  if (!worker_.joinable()) return kTimedOut;
  shared_->Push(event);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  orv::UniqueLock lock(shared_->completion_mutex);
  // The completion condition is shared by all events: only this event's own
  // flag ends the wait, or a call the worker's callback makes into the SDK
  // (it cannot answer before that call returns, and the call may wait for
  // this very request), or a cancel or a release that called off the event
  // whose callback the worker runs (it is not waited for); only the
  // deadline ends it otherwise.
  auto woken = [&]() REQUIRES(shared_->completion_mutex) { return event->done || shared_->HeldBackFrom(*event); };
  if (shared_->completion_cv.wait_until(lock, deadline, woken) &&
      event->done) {
    return kAnswered;
  }
  const bool calling_in = shared_->calls_in > 0;
  const bool held = !calling_in && shared_->HeldBackFrom(*event);
  // A state change stays queued: the worker delivers it once the callback
  // has returned (or the release delivers it, Exit).
  if ((!calling_in && !held) || event->type == AmCallbackEvent::kRead) event->abandoned = true;
  return calling_in ? kCallingIn : held ? kCalledOff : kTimedOut;
}

void CallbackThread::CallOff() {
  uint64_t last = 0;
  {
    orv::MutexLock lock(shared_->queue_mutex);
    last = shared_->queued;
  }
  {
    orv::MutexLock lock(shared_->completion_mutex);
    if (last > shared_->called_off) shared_->called_off = last;
    if (shared_->running > shared_->running_at_call_off) shared_->running_at_call_off = shared_->running;
  }
  shared_->completion_cv.notify_all();
}

bool CallbackThread::EnterCallIn(bool release) {
  Shared* shared = t_worker;
  if (shared == nullptr) return false;
  {
    orv::MutexLock lock(shared->completion_mutex);
    ++shared->calls_in;
    if (release) ++shared->releases_in;
  }
  shared->completion_cv.notify_all();
  return true;
}

void CallbackThread::LeaveCallIn(bool release) {
  Shared* shared = t_worker;
  if (shared == nullptr) return;
  orv::MutexLock lock(shared->completion_mutex);
  --shared->calls_in;
  if (release) --shared->releases_in;
}

void CallbackThread::LeaveQueued() {
  // Taken while the host is bound (the release's moment), before it is
  // unbound: a worker that finds the host unbound finds the target too.
  AudioStateTarget target;
  {
    std::shared_ptr<const void> alive;
    AudioHost* host = shared_->Host(&alive);
    if (host != nullptr) {
      target = host->StateTarget();
      if (!target && !shared_->host.owned()) target = [host](int32_t state) { host->RequestAudioState(state); };
    }
  }
  orv::MutexLock lock(shared_->completion_mutex);
  shared_->left = true;
  shared_->left_target = std::move(target);
}

void CallbackThread::DeliverQueued(const char* why) {
  std::deque<std::shared_ptr<AmCallbackEvent>> queued;
  {
    orv::MutexLock lock(shared_->queue_mutex);
    queued.swap(shared_->queue);
  }
  for (const std::shared_ptr<AmCallbackEvent>& event : queued) {
    if (!event) continue;
    if (IsStateEvent(event->type)) {
      LogI(kTag, "%s: audio state %d delivered on the releasing thread", why, StateOf(event->type));
      try {
        std::shared_ptr<const void> alive;
        TellState(shared_->Host(&alive), event->type);
      } catch (...) {
        LogE(kTag, "audio callback threw");
      }
    }
    // Reads are answered with no audio; an earlier exit event is replaced
    // by the one that follows.
    orv::MutexLock lock(shared_->completion_mutex);
    event->done = true;
  }
  shared_->completion_cv.notify_all();
}

void CallbackThread::Exit(int wait_ms) {
  if (!worker_.joinable()) return;
  // Null while something waits for the worker; else why nothing does.
  // `own`: the callback's call into the SDK is a release (this one), or the
  // host's states come in the release whatever thread makes it.
  bool in_release = false;
  {
    std::shared_ptr<const void> alive;
    if (AudioHost* host = shared_->Host(&alive)) in_release = host->StatesInRelease();
  }
  bool own = false;
  auto held_back = [&]() -> const char* {
    orv::MutexLock lock(shared_->completion_mutex);
    own = in_release || shared_->releases_in > 0;
    return shared_->HeldBack() ? shared_->Why() : nullptr;
  };
  auto queue_exit = [&] { shared_->Push(std::make_shared<AmCallbackEvent>(AmCallbackEvent::kExit)); };
  // The application's callback is calling the SDK, or runs for an event a
  // cancel or a release called off (it may take its time): the worker is
  // not back before it returns. When its call is this release, what it
  // would still deliver (the pause, the close) is delivered here, while the
  // host is bound, before the release returns; else the worker delivers it
  // once its callback has returned (LeaveQueued), never beside it.
  const char* why = held_back();
  if (why != nullptr && own) DeliverQueued(why);
  queue_exit();
  bool finished = false;
  if (why == nullptr) {
    // The worker delivers what is queued before the exit event (a state
    // change left to it while its callback called the SDK) with the host
    // still bound; a callback that begins to call the SDK meanwhile (from
    // one of those states) is not waited for, as above.
    orv::UniqueLock lock(shared_->completion_mutex);
    shared_->completion_cv.wait_for(lock, std::chrono::milliseconds(wait_ms),
                                    [&]() REQUIRES(shared_->completion_mutex) {
                                      return shared_->finished || shared_->HeldBack();
                                    });
    finished = shared_->finished;
    why = !finished && shared_->HeldBack() ? shared_->Why() : nullptr;
    own = in_release || shared_->releases_in > 0;
    lock.unlock();
    if (why != nullptr && own) {
      DeliverQueued(why);  // the exit event goes with the rest: queued again
      queue_exit();
    }
  }
  if (!finished && !in_release) LeaveQueued();
  shared_->bound = false;
  if (finished) {
    worker_.join();
  } else if (why != nullptr) {
    // It ends at the exit event once its callback has returned and it has
    // delivered what was left to it; the host is unbound.
    LogI(kTag, "callback_thread ends after the application's callback that %s",
         why == kWhyCallingIn ? "calls the SDK" : "a cancel or a release called off");
    worker_.detach();
  } else {
    // Still inside the application's callback: the host is unbound, so the
    // worker finishes its event, delivers what was left to it and ends at
    // the exit event.
    LogE(kTag, "callback_thread did not exit in %d ms, left to end on its own", wait_ms);
    worker_.detach();
  }
}

void CallbackThread::Work(const std::shared_ptr<Shared>& shared) {
  t_worker = shared.get();
  bool running = true;
  while (running) {
    std::shared_ptr<AmCallbackEvent> event;
    try {
      orv::UniqueLock lock(shared->queue_mutex);
      shared->queue_cv.wait(lock, [&]() REQUIRES(shared->queue_mutex) { return !shared->queue.empty(); });
      event = shared->queue.front();
      shared->queue.pop_front();
    } catch (const std::exception&) {
      LogI(kTag, "pop element from queue occur exceptions");
      break;
    }
    if (!event) {
      LogE(kTag, "event is nullptr");
      continue;
    }
    {
      orv::MutexLock lock(shared->completion_mutex);
      shared->running = event->number;
    }
    int32_t result = 0;
    try {
      // Held for the event: a host let go of while the application's
      // callback runs is freed once it has returned.
      std::shared_ptr<const void> alive;
      AudioHost* host = shared->Host(&alive);
      switch (event->type) {
        case AmCallbackEvent::kOpen:
        case AmCallbackEvent::kClose:
        case AmCallbackEvent::kPause: {
          bool left = false;
          AudioStateTarget target;
          {
            orv::MutexLock lock(shared->completion_mutex);
            left = shared->left;
            if (left) target = shared->left_target;
          }
          if (!left) {
            TellState(host, event->type);
          } else if (event->type == AmCallbackEvent::kOpen) {
            // A next dialog's open, queued behind the callback: after the
            // release nothing is opened, only the pause and the close follow.
            LogI(kTag, "audio open left by a release dropped");
          } else if (target) {
            // Left by a release while the application's callback ran on
            // this thread: delivered now that it has returned.
            LogI(kTag, "audio state %d delivered after the application's callback, on its thread",
                 StateOf(event->type));
            target(StateOf(event->type));
          } else {
            LogW(kTag, "audio state %d left by a release: no target", StateOf(event->type));
          }
          break;
        }
        case AmCallbackEvent::kRead: {
          bool abandoned = false;
          {
            orv::MutexLock lock(shared->completion_mutex);
            abandoned = event->abandoned;
          }
          if (abandoned) break;  // nobody waits for it any more: do not ask the application
          if (host == nullptr) {
            LogW(kTag, "request audio data with null itf");
          } else {
            result = host->RequestAudioData(event->buffer.data(), event->size);
            if (result > event->size) {
              LogW(kTag, "application answered %d bytes for %d asked, clamped", result, event->size);
              result = event->size;
            }
            {
              orv::MutexLock lock(shared->completion_mutex);
              abandoned = event->abandoned;
            }
            // A read given up on gets no level, nor one after a release made
            // inside the callback (the host is unbound by then).
            AudioHost* bound = shared->bound.load() ? host : nullptr;
            if (result > 0 && event->level_wanted && !abandoned && bound != nullptr) {
              // Levels are never above 0 dB; the pointed-to value lives for the call.
              float level = AudioManagerIf::CalculateRms(event->buffer.data(), result);
              event->level = level;
              bound->OnRmsChanged(&level, 0);
            }
          }
          break;
        }
        case AmCallbackEvent::kExit:
          LogI(kTag, "exit");
          running = false;
          break;
        default:
          LogE(kTag, "unknown event!!");
          break;
      }
    } catch (const std::exception& e) {
      LogE(kTag, "audio callback threw: %s", e.what());
    } catch (...) {
      LogE(kTag, "audio callback threw");
    }
    orv::MutexLock lock(shared->completion_mutex);
    event->result = result;
    event->done = true;
    shared->running = 0;
    shared->completion_cv.notify_all();
  }
  orv::MutexLock lock(shared->completion_mutex);
  shared->finished = true;
  shared->completion_cv.notify_all();
}

AudioManagerIf::~AudioManagerIf() { Release(); }

int32_t AudioManagerIf::Init(AudioHost* engine, bool recorder_by_user) {
  LogI(kTag, "Init");
  std::shared_ptr<CallbackThread> previous;
  auto next = std::make_shared<CallbackThread>(engine);
  const bool started = next->Start();
  {
    orv::MutexLock lock(mutex_);
    engine_ = engine;
    recorder_by_user_ = recorder_by_user;
    previous = std::move(callback_thread_);
    if (started) callback_thread_ = next;
  }
  // Events still queued on the previous worker end unanswered there.
  if (previous) previous->Exit(release_wait_ms_.load());
  return started ? 0 : kOrvErrThreadCreate;
}

int32_t AudioManagerIf::Release() {
  std::shared_ptr<CallbackThread> thread;
  {
    orv::MutexLock lock(mutex_);
    thread = std::move(callback_thread_);
    engine_ = nullptr;
  }
  if (!thread) return 0;
  LogI(kTag, "Release");
  LogI(kTag, "wait callback_thread exit...");
  thread->Exit(release_wait_ms_.load());
  return 0;
}

void AudioManagerIf::SetWaits(int request_wait_ms, int release_wait_ms) {
  request_wait_ms_ = request_wait_ms;
  release_wait_ms_ = release_wait_ms;
}

std::shared_ptr<CallbackThread> AudioManagerIf::GetThread(bool* by_user, bool* bound) const {
  orv::MutexLock lock(mutex_);
  *by_user = recorder_by_user_;
  *bound = engine_ != nullptr;
  return callback_thread_;
}

void AudioManagerIf::RequestState(int32_t type, const char* name) {
  bool by_user = false;
  bool bound = false;
  auto thread = GetThread(&by_user, &bound);
  if (!thread) return;
  auto event = std::make_shared<AmCallbackEvent>(type);
  switch (thread->Request(event, request_wait_ms_.load())) {
    case CallbackThread::kAnswered:
      LogI(kTag, "wait %s complete", name);
      break;
    case CallbackThread::kTimedOut:
      LogI(kTag, "wait %s timeout", name);
      break;
    case CallbackThread::kCallingIn:
      LogI(kTag, "%s queued: the application's audio callback calls the SDK, it follows that callback", name);
      break;
    case CallbackThread::kCalledOff:
      LogI(kTag, "%s not waited for: a cancel or a release came while the application's audio callback runs", name);
      break;
  }
}

void AudioManagerIf::CallOff() {
  std::shared_ptr<CallbackThread> thread;
  {
    orv::MutexLock lock(mutex_);
    thread = callback_thread_;
  }
  if (thread) thread->CallOff();
}

int32_t AudioManagerIf::Open(int32_t /*open_code1*/, int32_t /*channels*/, int32_t /*sample_rate_code*/,
                             int32_t sample_format, int32_t /*open_code0*/, int32_t /*open_code2*/) {
  bool by_user = false;
  {
    orv::MutexLock lock(mutex_);
    sample_format_ = sample_format;
    by_user = recorder_by_user_;
  }
  if (by_user) RequestState(AmCallbackEvent::kOpen, "open");
  return 0;
}

int32_t AudioManagerIf::Close() {
  bool by_user = false;
  bool bound = false;
  GetThread(&by_user, &bound);
  if (by_user) RequestState(AmCallbackEvent::kClose, "close");
  return 0;
}

int32_t AudioManagerIf::Pause() {
  bool by_user = false;
  bool bound = false;
  GetThread(&by_user, &bound);
  if (by_user && bound) RequestState(AmCallbackEvent::kPause, "pause");
  return 0;
}

int32_t AudioManagerIf::OpenLooper(const AudioConfig& /*config*/) { return 0; }

int32_t AudioManagerIf::Read(void* buffer, int32_t size) {
  if (buffer == nullptr || size <= 0) {
    LogW(kTag, "AudioManagerIf Read with nullptr or invalid size(%d)", size);
    return 0;
  }
  int32_t sample_format = 0;
  std::shared_ptr<CallbackThread> thread;
  {
    orv::MutexLock lock(mutex_);
    if (!recorder_by_user_ || engine_ == nullptr || !callback_thread_) return 0;
    sample_format = sample_format_;
    thread = callback_thread_;
  }

  auto event = std::make_shared<AmCallbackEvent>(AmCallbackEvent::kRead, size, sample_format == kSampleFormat16Bit);
  int32_t result = -1;
  switch (thread->Request(event, request_wait_ms_.load())) {
    case CallbackThread::kAnswered:
      result = event->result;  // done was seen under the completion mutex
      break;
    case CallbackThread::kTimedOut:
      LogI(kTag, "wait read timeout");
      break;
    case CallbackThread::kCallingIn:
      // No audio yet, not a failing source: the application is inside its
      // callback, calling the SDK.
      LogD(kTag, "read skipped: the application's audio callback calls the SDK");
      return 0;
    case CallbackThread::kCalledOff:
      LogD(kTag, "read skipped: a cancel or a release came while the application's audio callback runs");
      return 0;
  }
  if (result <= 0) {
    last_error_ = kAudioErrNoData;
    return 0;
  }
  std::memcpy(buffer, event->buffer.data(), static_cast<size_t>(result));
  // The worker has reported the level of 16-bit audio already.
  level_ = sample_format == kSampleFormat16Bit ? event->level : kNoLevel;
  return result;
}

float AudioManagerIf::CalculateRms(const void* samples, int32_t bytes) {
  if (samples == nullptr) {
    LogE(kTag, "OnRmsChanged buffer is nullptr!");
    return kNoLevel;
  }
  if (bytes <= 0) return kNoLevel;
  const int32_t count = bytes / 2;
  // A block shorter than one sample has an infinite mean: full scale.
  if (count == 0) return kMaxLevel;
  const uint8_t* raw = static_cast<const uint8_t*>(samples);
  float sum = 1.0f;
  for (int32_t i = 0; i < count; ++i) {
    const int16_t sample = static_cast<int16_t>(static_cast<uint16_t>(raw[2 * i] | (raw[2 * i + 1] << 8)));
    sum += static_cast<float>(std::abs(static_cast<int32_t>(sample)));
  }
  const float mean = sum / static_cast<float>(count);
  const float decibels = static_cast<float>(20.0 * std::log10(static_cast<double>(mean)));
  float level = std::fma(decibels, kLevelScale, -160.0f);
  if (level > kMaxLevel) level = kMaxLevel;
  if (level < kMinLevel) level = kMinLevel;
  return level;
}

}  // namespace orv
