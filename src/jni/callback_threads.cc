#include "jni/callback_threads.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "audio/audio_manager_if.h"
#include "core/log.h"
#include "core/secrets.h"
#include "core/thread_safety.h"
#include "jni/java_calls.h"
#include "jni/jni_text.h"

namespace orvjni {

// The binding's wait for Java's need-audio answer ends before the audio
// source's own wait for that request: the source gets the binding's answer
// (a zeroed buffer at worst), never a time-out of its own.
static_assert(kNeedAudioWaitMs < orv::AudioManagerIf::kDefaultRequestWaitMs,
              "the need-audio wait stays below the audio source's own wait");

namespace {

constexpr const char* kTag = "NativeOrv";
// The audio state that opens the application's recorder.
constexpr int32_t kAudioOpen = 0;
constexpr int64_t kDropWarnEveryMs = 1000;
constexpr auto kLeftoverPopLimit = std::chrono::nanoseconds(100);

std::atomic<int> need_audio_wait_ms{kNeedAudioWaitMs};
std::atomic<int> release_wait_ms{kReleaseWaitMs};

// True on "audio_callback_thread".
thread_local bool t_audio_thread = false;
// The callback thread this code runs on (from its attach to its detach),
// null elsewhere.
thread_local JavaCallbackThread* t_callback_thread = nullptr;
// Native methods the Java audio callbacks are inside now (JavaAudioCallIn).
std::atomic<int> audio_calls_in{0};
// Dialog releases under way now (JavaDialogRelease).
std::atomic<int> dialog_releases{0};
// On "audio_callback_thread": the request the Java callback running now
// answers (need audio, audio state), else null.
thread_local AudioExchange* t_answering = nullptr;

// The exchanges whose engine thread waits now, woken when a call from the
// audio callbacks begins. Each waiter keeps its exchange alive while it is
// listed.
orv::Mutex& WaitingMutex() {
  static orv::Mutex* mutex = new orv::Mutex;
  return *mutex;
}
std::vector<AudioExchange*>& Waiting() REQUIRES(WaitingMutex()) {
  static std::vector<AudioExchange*>* waiting = new std::vector<AudioExchange*>;
  return *waiting;
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct CallbackQueue {
  CallbackQueue(uint32_t capacity, const char* queue_name) : queue(capacity), name(queue_name) {}
  RingQueue queue;
  const char* name;
  std::atomic<int64_t> last_warn_ms{INT64_MIN / 2};
  std::atomic<uint32_t> dropped{0};
};

CallbackQueue& QueueInfo(CallbackKind kind) {
  static CallbackQueue event_queue(1024, "event_queue");
  static CallbackQueue audio_queue(1024, "audio_queue");
  static CallbackQueue tts_queue(1024, "tts_queue");
  static CallbackQueue vpr_queue(512, "vpr_queue");
  switch (kind) {
    case CallbackKind::kEvent:
      return event_queue;
    case CallbackKind::kAudio:
      return audio_queue;
    case CallbackKind::kTts:
      return tts_queue;
    case CallbackKind::kVpr:
      break;
  }
  return vpr_queue;
}

const char* ThreadName(CallbackKind kind) {
  switch (kind) {
    case CallbackKind::kEvent:
      return "event_callback_thread";
    case CallbackKind::kAudio:
      return "audio_callback_thread";
    case CallbackKind::kTts:
      return "tts_callback_thread";
    case CallbackKind::kVpr:
      break;
  }
  return "vpr_callback_thread";
}

enum class Awaited { kAnswered, kTimedOut, kCallingIn, kReleasing };

// Whether a request stops waiting for Java at once: a Java audio callback
// is inside a native method, or a dialog release runs (its wait for the
// audio thread holds the waits for that thread's answers). A kept request
// waits for its callback as ever.
bool AnswerNotAwaited(const AudioExchange& exchange) REQUIRES(exchange.mutex) {
  return (audio_calls_in.load() > 0 || dialog_releases.load() > 0) && !exchange.kept;
}

// Wakes every request waiting now, each under its own lock: a waiter listed
// after the change the caller made sees it when it first looks.
void WakeWaiters() {
  orv::MutexLock lock(WaitingMutex());
  for (AudioExchange* exchange : Waiting()) {
    orv::MutexLock exchange_lock(exchange->mutex);
    exchange->answered_cv.notify_all();
  }
}

// Waits for the answer of a queued request, at most the need-audio wait and
// not while a Java audio callback is inside a native method or a dialog
// release runs. A request not answered is abandoned: a late answer writes
// nothing.
Awaited AwaitAnswer(AudioExchange& exchange, int32_t* answered_length) {
  {
    orv::MutexLock lock(WaitingMutex());
    Waiting().push_back(&exchange);
  }
  Awaited awaited = Awaited::kAnswered;
  {
    orv::UniqueLock lock(exchange.mutex);
    const auto limit = std::chrono::milliseconds(std::max(0, need_audio_wait_ms.load()));
    exchange.answered_cv.wait_for(lock, limit, [&]() REQUIRES(exchange.mutex) {
      return exchange.answered || AnswerNotAwaited(exchange);
    });
    if (exchange.answered) {
      *answered_length = exchange.answered_length;
    } else {
      exchange.abandoned = true;
      awaited = audio_calls_in.load() > 0    ? Awaited::kCallingIn
                : dialog_releases.load() > 0 ? Awaited::kReleasing
                                             : Awaited::kTimedOut;
    }
  }
  orv::MutexLock lock(WaitingMutex());
  std::vector<AudioExchange*>& waiting = Waiting();
  waiting.erase(std::find(waiting.begin(), waiting.end(), &exchange));
  return awaited;
}

// ---------------------------------------------------------------------------
// Calls into Java (the rest in java_calls.cc)

void CallNeedAudio(JNIEnv* env, jobject object, JniMessage& message) {
  const std::shared_ptr<AudioExchange> exchange = message.exchange;
  const int32_t wanted = message.a;
  if (!exchange) return;
  if (object == nullptr || Cache().on_need_audio == nullptr || wanted <= 0) {
    exchange->Answer(0);
    return;
  }
  jbyteArray array = env->NewByteArray(wanted);
  if (ClearJavaException(env, "NewByteArray") || array == nullptr) {
    exchange->Answer(0);
    return;
  }
  t_answering = exchange.get();
  const jint count = env->CallIntMethod(object, Cache().on_need_audio, array, static_cast<jint>(wanted));
  t_answering = nullptr;
  if (ClearJavaException(env, "onOrvNeedAudioData_")) {
    exchange->Answer(0);
  } else if (count < 1) {
    LogI(kTag, "user return invalid len=%d", count);
    exchange->Answer(count);
  } else {
    const int32_t copied = std::min<int32_t>(count, wanted);
    orv::MutexLock lock(exchange->mutex);
    // A waiter that gave up has its buffer back: nothing is written into it.
    if (!exchange->answered && !exchange->abandoned) {
      env->GetByteArrayRegion(array, 0, copied, reinterpret_cast<jbyte*>(exchange->destination));
      exchange->answered_length = ClearJavaException(env, "GetByteArrayRegion") ? 0 : copied;
      exchange->answered = true;
      exchange->answered_cv.notify_all();
    }
  }
  env->DeleteLocalRef(array);
}

void CallAudioState(JNIEnv* env, jobject object, JniMessage& message) {
  if (message.a == kAudioOpen && dialog_releases.load() > 0) {
    // The application has called the release: no recorder is opened now.
    LogI(kTag, "audio state %d not delivered: a release runs", message.a);
    if (message.exchange) message.exchange->Answer(0);
    return;
  }
  LogI(kTag, "123audio state callback with %d", message.a);
  if (object != nullptr && Cache().on_audio_state != nullptr) {
    t_answering = message.exchange.get();
    env->CallVoidMethod(object, Cache().on_audio_state, static_cast<jint>(message.a));
    t_answering = nullptr;
    ClearJavaException(env, "onOrvAudioStateChanged_");
  }
  LogI(kTag, "audio state callback done");
  if (message.exchange) message.exchange->Answer(0);
}

// Calls Java for `message` with `env`, the delivering thread's own.
void Deliver(JNIEnv* env, jobject object, JniMessage& message) {
  switch (message.type) {
    case JNI_MSG_NEED_AUDIO:
      CallNeedAudio(env, object, message);
      return;
    case JNI_MSG_AUDIO_STATE:
      CallAudioState(env, object, message);
      return;
    default:
      CallJava(env, object, message);
      return;
  }
}

// Delivers, in order, messages a thread was to deliver and a release took
// for it (`how` says where: "inside the release", "by the release").
void DeliverTakenMessages(JNIEnv* env, jobject object, CallbackKind kind,
                          std::vector<std::unique_ptr<JniMessage>>* messages, const char* how) {
  for (auto& message : *messages) {
    if (message->type == JNI_MSG_AUDIO_STATE) {
      LogI(kTag, "audio state %d delivered %s", message->a, how);
    } else if (message->type == JNI_MSG_TTS_EVENT) {
      LogI(kTag, "tts event %d delivered %s", message->a, how);
    } else {
      LogI(kTag, "event %d delivered %s", message->a, how);
    }
    try {
      Deliver(env, object, *message);
    } catch (const std::exception& e) {
      LogE(kTag, "%s: message %d failed: %s", ThreadName(kind), message->type, e.what());
    }
    message.reset();
  }
  messages->clear();
}

}  // namespace

JavaAudioCallIn::JavaAudioCallIn(bool calls_off) : active_(t_audio_thread) {
  if (!active_) return;
  if (calls_off && t_answering != nullptr) {
    // Before the count: its waiter never sees the call as one to give way
    // to (the SDK stops waiting for that request as it counts the call).
    orv::MutexLock lock(t_answering->mutex);
    if (!t_answering->kept) {
      t_answering->kept = true;
      kept_ = t_answering;
    }
  }
  audio_calls_in.fetch_add(1);
  // Counted first, then every waiter woken.
  WakeWaiters();
}

JavaAudioCallIn::~JavaAudioCallIn() {
  if (!active_) return;
  audio_calls_in.fetch_sub(1);
  if (kept_ != nullptr) {
    // The SDK has counted the call by now: a later call of the same callback
    // (a start after its cancel) is one to give way to, as any. The
    // callback's thread holds the request for the callback's length.
    orv::MutexLock lock(kept_->mutex);
    kept_->kept = false;
    kept_->answered_cv.notify_all();
  }
}

JavaDialogRelease::JavaDialogRelease() {
  dialog_releases.fetch_add(1);
  WakeWaiters();
}

JavaDialogRelease::~JavaDialogRelease() { dialog_releases.fetch_sub(1); }

void SetNeedAudioWaitMs(int wait_ms) { need_audio_wait_ms.store(wait_ms); }
int NeedAudioWaitMs() { return need_audio_wait_ms.load(); }
void SetReleaseWaitMs(int wait_ms) { release_wait_ms.store(wait_ms); }
int ReleaseWaitMs() { return release_wait_ms.load(); }

RingQueue& QueueFor(CallbackKind kind) { return QueueInfo(kind).queue; }

bool PushMessage(CallbackKind kind, JniMessage* message) {
  CallbackQueue& info = QueueInfo(kind);
  if (info.queue.Push(message)) return true;
  delete message;
  const uint32_t dropped = info.dropped.fetch_add(1) + 1;
  const int64_t now = NowMs();
  int64_t last = info.last_warn_ms.load();
  if (now - last >= kDropWarnEveryMs && info.last_warn_ms.compare_exchange_strong(last, now)) {
    const uint32_t count = info.dropped.exchange(0);
    LogW(kTag, "%s is full: %u callbacks dropped", info.name, count != 0 ? count : dropped);
  }
  return false;
}

void DrainQueue(CallbackKind kind) {
  QueueFor(kind).Drain([](void* message) { delete static_cast<JniMessage*>(message); });
}

// ---------------------------------------------------------------------------
// Producers

void OnEventCallback(void* /*user_data*/, int32_t event, int64_t /*dialog_event*/, const char* kws_result,
                     const char* asr_result, bool finish, int32_t code) {
  LogI(kTag, "got event %d", event);
  auto* message = new JniMessage(JNI_MSG_EVENT);
  message->a = event;
  message->b = code;
  message->c = finish ? 1 : 0;
  const char* text = nullptr;
  if (IsKeywordEvent(event)) {
    text = kws_result;
  } else if (IsRecognitionEvent(event)) {
    text = asr_result;
  }
  if (text != nullptr) message->text = text;
  PushMessage(CallbackKind::kEvent, message);
}

int32_t OnNeedAudioData(void* /*user_data*/, char* buffer, int32_t length) {
  if (buffer == nullptr || length <= 0) {
    LogE(kTag, "need audio without buffer, len=%d", length);
    return 0;
  }
  auto exchange = std::make_shared<AudioExchange>(buffer, length);
  auto* message = new JniMessage(JNI_MSG_NEED_AUDIO);
  message->a = length;
  message->exchange = exchange;
  int32_t answered = 0;
  if (!PushMessage(CallbackKind::kAudio, message)) {
    std::memset(buffer, 0, static_cast<size_t>(length));
    return 0;
  }
  switch (AwaitAnswer(*exchange, &answered)) {
    case Awaited::kAnswered:
      break;
    case Awaited::kTimedOut:
      LogE(kTag, "need audio not answered within %d ms", need_audio_wait_ms.load());
      std::memset(buffer, 0, static_cast<size_t>(length));
      return 0;
    case Awaited::kCallingIn:
      LogD(kTag, "need audio answered 0: a Java audio callback is calling the SDK");
      std::memset(buffer, 0, static_cast<size_t>(length));
      return 0;
    case Awaited::kReleasing:
      LogD(kTag, "need audio answered 0: a release runs");
      std::memset(buffer, 0, static_cast<size_t>(length));
      return 0;
  }
  if (answered <= 0) {
    LogE(kTag, "result len is %d", answered);
    std::memset(buffer, 0, static_cast<size_t>(length));
  }
  return answered;
}

void OnAudioStateChanged(void* /*user_data*/, int32_t state) {
  auto exchange = std::make_shared<AudioExchange>();
  auto* message = new JniMessage(JNI_MSG_AUDIO_STATE);
  message->a = state;
  message->exchange = exchange;
  LogI(kTag, "audio state change to %d", state);
  if (!PushMessage(CallbackKind::kAudio, message)) return;
  int32_t ignored = 0;
  switch (AwaitAnswer(*exchange, &ignored)) {
    case Awaited::kAnswered:
      break;
    case Awaited::kTimedOut:
      LogE(kTag, "audio state %d not answered within %d ms", state, need_audio_wait_ms.load());
      break;
    case Awaited::kCallingIn:
      LogI(kTag, "audio state %d queued: a Java audio callback is calling the SDK, it follows that callback", state);
      break;
    case Awaited::kReleasing:
      LogI(kTag, "audio state %d queued: a release runs, it follows the audio callback under way", state);
      break;
  }
}

void OnRmsChanged(void* /*user_data*/, float* level, int32_t unused) {
  auto* message = new JniMessage(JNI_MSG_RMS);
  message->a = unused;
  if (level != nullptr) {
    message->data.resize(sizeof(float));
    std::memcpy(message->data.data(), level, sizeof(float));
    message->has_data = true;
  }
  PushMessage(CallbackKind::kAudio, message);
}

void OnVprEvent(void* /*user_data*/, int32_t event) {
  auto* message = new JniMessage(JNI_MSG_VPR_EVENT);
  message->a = event;
  PushMessage(CallbackKind::kVpr, message);
}

void OnTtsEvent(void* /*user_data*/, int event, const char* task_id, int code) {
  LogI(kTag, "tts event callback ...");
  auto* message = new JniMessage(JNI_MSG_TTS_EVENT);
  message->a = event;
  message->b = code;
  if (task_id != nullptr) message->text = task_id;
  PushMessage(CallbackKind::kTts, message);
  LogI(kTag, "tts event callback done");
}

void ttsUserDataCallback(void* /*user_data*/, const char* info, int info_len, const char* audio, int audio_len,
                         const char* /*task_id*/) {
  LogI(kTag, "ttsUserDataCallback[begin]");
  auto* message = new JniMessage(JNI_MSG_TTS_DATA);
  if (info != nullptr && info_len > 0) {
    message->text.assign(info, strnlen(info, static_cast<size_t>(info_len)));
    message->a = info_len;
  }
  if (audio != nullptr && audio_len > 0) {
    message->data.assign(audio, audio + audio_len);
    message->has_data = true;
    message->b = audio_len;
  }
  PushMessage(CallbackKind::kTts, message);
  LogI(kTag, "ttsUserDataCallback[done]");
}

void OnTtsVolume(void* /*user_data*/, int volume, int /*reserved*/) {
  auto* message = new JniMessage(JNI_MSG_TTS_VOLUME);
  message->a = volume;
  PushMessage(CallbackKind::kTts, message);
}

// ---------------------------------------------------------------------------
// JavaCallbackThread

std::shared_ptr<JavaCallbackThread> JavaCallbackThread::Start(CallbackKind kind, std::shared_ptr<JavaObject> object) {
  std::shared_ptr<JavaCallbackThread> thread;
  try {
    thread = std::make_shared<JavaCallbackThread>(kind, std::move(object));
  } catch (const std::exception&) {
    thread.reset();
  }
  if (thread) {
    // The running thread keeps its object alive, so one left running by a
    // release touches nothing freed under it.
    thread->SetSelf(thread);
    if (thread->Run(ThreadName(kind), 0) != kRunOk) {
      thread->ClearSelf();
      thread.reset();
    }
  }
  if (!thread) {
    switch (kind) {
      case CallbackKind::kAudio:
        LogE(kTag, "pthread_create audio_callback_thread failed");
        break;
      case CallbackKind::kEvent:
        LogI(kTag, "pthread_create event_callback_thread failed");
        break;
      case CallbackKind::kVpr:
        LogI(kTag, "pthread_create vpr_callback_thread failed");
        break;
      case CallbackKind::kTts:
        LogI(kTag, "pthread_create tts_callback_thread failed");
        break;
    }
  }
  return thread;
}

JavaCallbackThread::JavaCallbackThread(CallbackKind kind, std::shared_ptr<JavaObject> object)
    : kind_(kind), object_(std::move(object)) {}

JavaCallbackThread::~JavaCallbackThread() = default;

// Not by the thread's id: an ended thread's id may come back on another
// thread (one a release left is not joined).
bool JavaCallbackThread::IsCurrent() const { return t_callback_thread == this; }

JavaCallbackThread::WaitingForLifecycle::WaitingForLifecycle() : thread_(t_callback_thread) {
  if (thread_ == nullptr) return;
  orv::MutexLock lock(thread_->wait_mutex_);
  ++thread_->in_lifecycle_;
  thread_->wait_cv_.notify_all();
}

JavaCallbackThread::WaitingForLifecycle::~WaitingForLifecycle() {
  if (thread_ == nullptr) return;
  orv::MutexLock lock(thread_->wait_mutex_);
  --thread_->in_lifecycle_;
}

void JavaCallbackThread::TakeDeliverable(std::vector<std::unique_ptr<JniMessage>>* out) {
  const JniMessageType delivered = kind_ == CallbackKind::kAudio ? JNI_MSG_AUDIO_STATE
                                   : kind_ == CallbackKind::kEvent ? JNI_MSG_EVENT
                                   : kind_ == CallbackKind::kTts   ? JNI_MSG_TTS_EVENT
                                                                   : JNI_MSG_VPR_EVENT;
  void* raw = nullptr;
  while (QueueFor(kind_).Pop(&raw, kLeftoverPopLimit) == 0) {
    if (raw == nullptr) continue;
    std::unique_ptr<JniMessage> message(static_cast<JniMessage*>(raw));
    if (message->type == JNI_MSG_AUDIO_STATE && message->a == kAudioOpen) {
      // The application has called the release: no recorder is opened now.
      LogI(kTag, "audio state %d not delivered: a release runs", message->a);
    } else if (message->type == delivered) {
      out->push_back(std::move(message));
    } else if (message->type == JNI_MSG_EXIT) {
      exit_asked_.store(true);
    }
    // Need-audio requests are answered 0 as their messages go; levels go,
    // and so do synthesis audio and volumes: the released text is not to be
    // heard, and a listener that writes each piece to a blocking audio
    // output would hold the release for as long as that audio lasts.
  }
}

void JavaCallbackThread::TakeQueuedForRelease() {
  if (!IsCurrent()) return;
  std::vector<std::unique_ptr<JniMessage>> taken;
  TakeDeliverable(&taken);
  orv::MutexLock lock(wait_mutex_);
  for (auto& message : taken) handed_over_.push_back(std::move(message));
}

void JavaCallbackThread::DeliverQueuedForRelease() {
  if (IsCurrent()) DeliverHandedOver("inside the release");
}

void JavaCallbackThread::DeliverHandedOver(const char* how) {
  std::vector<std::unique_ptr<JniMessage>> messages;
  {
    orv::MutexLock lock(wait_mutex_);
    messages.swap(handed_over_);
  }
  DeliverTakenMessages(env_, object_ ? object_->get() : nullptr, kind_, &messages, how);
}

void JavaCallbackThread::DeliverQueuedForReleaseHere() {
  if (t_callback_thread != nullptr) t_callback_thread->DeliverQueuedForRelease();
}

void JavaCallbackThread::AskExit() {
  if (IsCurrent()) {
    // A release from inside one of this thread's own callbacks: it ends as
    // soon as that callback returns and leaves the queue to the thread of
    // the next init, which may already run (an init from the same callback).
    LogI(kTag, "%s ends after its current callback", ThreadName(kind_));
    left_running_.store(true);
    exit_asked_.store(true);
    return;
  }
  auto* exit_message = new JniMessage(JNI_MSG_EXIT);
  if (QueueFor(kind_).Push(exit_message)) return;
  delete exit_message;
  // A full queue refused the exit message (it is freed): the thread still
  // ends after its current message, as it looks at exit_asked_ after each
  // one, and a full queue gives it one at once.
  LogW(kTag, "%s: queue full, exit flagged", ThreadName(kind_));
  exit_asked_.store(true);
}

bool JavaCallbackThread::WaitEnd(int wait_ms, Taken* taken) {
  if (IsCurrent()) return false;  // it ends when the caller's callback returns (AskExit)
  const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(0, wait_ms));
  bool ended = false;
  bool in_lifecycle = false;
  size_t handed = 0;
  size_t took = 0;
  {
    orv::UniqueLock lock(wait_mutex_);
    wait_cv_.wait_until(lock, limit, [this]() REQUIRES(wait_mutex_) { return ended_ || in_lifecycle_ > 0; });
    ended = ended_;
    in_lifecycle = in_lifecycle_ > 0;
    if (!ended) {
      // Marked under this mutex, under which the thread takes each message:
      // it takes none from now on, and one it took before is its own (it
      // began that callback).
      left_running_.store(true);
      exit_asked_.store(true);
      if (in_callback_) {
        // Inside a callback (stuck in the application's code, or inside an
        // init or a release made there): what it was handed by now goes to
        // it, to deliver itself once that init or release has let go of its
        // lock, or else once its callback returns, one after the other on
        // its own thread (the queue may be the next init's by then); the
        // rest goes as at a release from inside its own callback. Nothing
        // is delivered beside that callback.
        TakeDeliverable(&handed_over_);
        handed = handed_over_.size();
      } else {
        // Between two callbacks: it begins none from now on, so what it was
        // handed goes to the caller, which delivers it on its own thread
        // before its release returns.
        const size_t before = taken->size();
        TakeDeliverable(taken);
        took = taken->size() - before;
        // It may sleep on the queue just emptied: a message of its own
        // wakes it to end (it takes nothing more).
        auto* wake = new JniMessage(JNI_MSG_EXIT);
        if (!QueueFor(kind_).Push(wake)) delete wake;  // a full queue wakes it anyway
      }
    }
  }
  // Ended: it touches nothing more, and what is left of its exit takes no
  // time.
  if (ended && JoinFor(wait_ms) != kJoinTimeout) return true;
  // It ends after the call it is in, delivering nothing more but what it
  // was handed.
  left_running_.store(true);
  exit_asked_.store(true);
  if (in_lifecycle && !ended) {
    // Its callback is inside an init or a release (or waits for one's
    // lock), of either side, whose end may wait for the caller: it is not
    // waited for.
    LogI(kTag, "%s waits inside a callback for an init or a release, left to end after it", ThreadName(kind_));
    if (handed > 0) {
      LogI(kTag, "%s delivers the %zu events handed to it once it has that lock", ThreadName(kind_), handed);
    }
  } else {
    LogE(kTag, "%s did not end within %d ms, left running", ThreadName(kind_), wait_ms);
    if (took > 0) LogI(kTag, "the release delivers the %zu events handed to %s", took, ThreadName(kind_));
    if (handed > 0) {
      LogI(kTag, "%s delivers the %zu events handed to it once its callback returns", ThreadName(kind_), handed);
    }
  }
  return false;
}

void JavaCallbackThread::DeliverTaken(JNIEnv* env, jobject object, CallbackKind kind, Taken* taken) {
  if (env == nullptr) {
    // Not a Java thread: nobody to call them on.
    if (!taken->empty()) LogE(kTag, "%zu events of %s lost: no Java thread", taken->size(), ThreadName(kind));
    taken->clear();
    return;
  }
  DeliverTakenMessages(env, object, kind, taken, "by the release");
}

void JavaCallbackThread::MarkEnded() {
  orv::MutexLock lock(wait_mutex_);
  ended_ = true;
  wait_cv_.notify_all();
}

int JavaCallbackThread::ReadyToRun() {
  t_audio_thread = kind_ == CallbackKind::kAudio;
  JavaVM* vm = GetJavaVm();
  JNIEnv* env = nullptr;
  JavaVMAttachArgs args{kJniVersion, const_cast<char*>(ThreadName(kind_)), nullptr};
  if (vm == nullptr || vm->AttachCurrentThreadAsDaemon(reinterpret_cast<void**>(&env), &args) != JNI_OK ||
      env == nullptr) {
    LogE(kTag, "callback thread attach vm failed");
    MarkEnded();
    return 1;
  }
  env_ = env;
  t_callback_thread = this;
  return 0;
}

std::unique_ptr<JniMessage> JavaCallbackThread::Next() {
  RingQueue& queue = QueueFor(kind_);
  for (;;) {
    bool handed = false;
    {
      // One lock hold a message: the callback before ends for a release,
      // the release's mark is seen, and the message is taken.
      orv::MutexLock lock(wait_mutex_);
      // First what a release that gave up on it handed it meanwhile, one
      // after the other: the callback ends only with the last of them, under
      // the mutex under which a release hands it more.
      handed = !handed_over_.empty();
      if (!handed) {
        in_callback_ = false;
        // Left by a release: the queue is no longer its own.
        if (left_running_.load()) return nullptr;
        void* raw = nullptr;
        if (queue.TryPop(&raw)) {
          if (raw != nullptr) {
            std::unique_ptr<JniMessage> message(static_cast<JniMessage*>(raw));
            in_callback_ = message->type != JNI_MSG_EXIT;
            return message;
          }
          LogE(kTag, "read event null");
          continue;
        }
      }
    }
    if (handed) {
      DeliverHandedOver("after the callback");
      continue;
    }
    // Nothing queued: sleeps until a message comes (another consumer may
    // take it first), outside the lock, where a release that leaves the
    // thread now sees it out of a callback.
    queue.WaitReady();
  }
}

bool JavaCallbackThread::ThreadLoop() {
  std::unique_ptr<JniMessage> message = Next();
  if (message && message->type != JNI_MSG_EXIT) {
    try {
      Handle(*message);
    } catch (const std::exception& e) {
      LogE(kTag, "%s: message %d failed: %s", ThreadName(kind_), message->type, e.what());
    }
    message.reset();
    // Next delivers first what a release that gave up on it handed it
    // meanwhile, if its callback did not deliver it itself (inside an init
    // or a release it made).
    if (!exit_asked_.load()) return true;
    // Left, or asked to end: what it was handed, after its last callback,
    // then it ends. Its callback ends with the last of them, under the mutex
    // under which a release hands it more: a release that gives up on it
    // after that (while it ends) takes what is queued for its own caller.
    for (;;) {
      {
        orv::MutexLock lock(wait_mutex_);
        if (handed_over_.empty()) {
          in_callback_ = false;
          break;
        }
      }
      DeliverHandedOver("after the callback");
    }
  }
  message.reset();
  Finish();
  return false;
}

void JavaCallbackThread::Handle(JniMessage& message) { Deliver(env_, object_ ? object_->get() : nullptr, message); }

void JavaCallbackThread::Finish() {
  switch (kind_) {
    case CallbackKind::kEvent:
      LogI(kTag, "dialog event thread exit");
      break;
    case CallbackKind::kAudio:
      LogI(kTag, "audio thread exit");
      break;
    case CallbackKind::kVpr:
      LogI(kTag, "vpr thread exit");
      break;
    case CallbackKind::kTts:
      LogI(kTag, "tts msg exit");
      LogI(kTag, "tts exit");
      break;
  }
  // A thread a release gave up on leaves the queue alone: by now it may
  // belong to a thread of a later init.
  for (;;) {
    void* raw = nullptr;
    int popped = -1;
    if (left_running_.load()) break;
    if (kind_ == CallbackKind::kEvent) LogI(kTag, "dialog event queue pop");
    if (kind_ == CallbackKind::kAudio) LogI(kTag, "audio event queue pop");
    if (kind_ == CallbackKind::kVpr) LogI(kTag, "vpr event queue pop");
    {
      // Taken under the mutex, as each message is: once a release has given
      // up on the thread, the rest is that release's.
      orv::MutexLock lock(wait_mutex_);
      if (left_running_.load()) break;
      popped = QueueFor(kind_).Pop(&raw, kLeftoverPopLimit);
    }
    switch (kind_) {
      case CallbackKind::kEvent:
        LogI(kTag, "dialog event queue left %d", popped);
        break;
      case CallbackKind::kAudio:
        LogI(kTag, "audio event queue left = %d", popped);
        break;
      case CallbackKind::kVpr:
        LogI(kTag, "vpr event queue left = %d", popped);
        break;
      case CallbackKind::kTts:
        LogI(kTag, "tte event queue left = %d", popped);
        break;
    }
    if (popped != 0) break;
    if (raw == nullptr) {
      if (kind_ == CallbackKind::kEvent || kind_ == CallbackKind::kAudio) LogE(kTag, "msg is nullptr");
      continue;
    }
    delete static_cast<JniMessage*>(raw);
  }
  switch (kind_) {
    case CallbackKind::kEvent:
      LogI(kTag, "dialog event queue clear out");
      break;
    case CallbackKind::kAudio:
      LogI(kTag, "audio event queue clear out");
      break;
    case CallbackKind::kVpr:
      LogI(kTag, "vpr event queue clear out");
      break;
    case CallbackKind::kTts:
      LogI(kTag, "tte event queue clear out");
      break;
  }
  // The object's reference goes while the thread can still delete it.
  object_.reset();
  const jint detached = GetJavaVm()->DetachCurrentThread();
  env_ = nullptr;
  t_callback_thread = nullptr;
  switch (kind_) {
    case CallbackKind::kEvent:
      LogI(kTag, "dialog event thread detach return %d", detached);
      LogI(kTag, "dialog event thread exit");
      break;
    case CallbackKind::kAudio:
      LogI(kTag, "audio event thread detach return %d", detached);
      LogI(kTag, "audio event thread exit");
      break;
    case CallbackKind::kVpr:
      LogI(kTag, "vpr event thread exit");
      break;
    case CallbackKind::kTts:
      LogI(kTag, "tts event thread exit");
      break;
  }
  MarkEnded();
}

}  // namespace orvjni
