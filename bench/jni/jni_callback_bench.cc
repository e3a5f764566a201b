// The Java binding's hot paths, with a real JVM embedded in this program:
//
//   BM_NeedAudioRoundTrip   one 640-byte need-audio request from an engine
//                           thread (not attached to the VM) through the audio
//                           queue, "audio_callback_thread" and Java's
//                           onOrvNeedAudioData_, back into the engine's buffer
//   BM_DirectJavaCall       the floor: the same Java method called directly
//                           from an attached thread (array, call, copy out)
//   BM_TtsChunk/<bytes>     a synthesis chunk's cost on the engine's thread:
//                           message, copy and push into the synthesis queue
//                           (a consumer thread empties it)
//   BM_PlainCopy/<bytes>    the floor: copying the chunk into a new buffer
//   BM_DialogEvents/<n>     n dialog events (n = 1: a single callback) from
//                           an engine thread through the event queue and
//                           "event_callback_thread" into the listener's
//                           onEvent, against a bare peer: a deque behind a
//                           mutex and a condition variable, emptied by a
//                           thread of its own attached to the VM making the
//                           same Java call
//   BM_TtsEvents/<n>        the same for synthesis events (onTtsEvent, the
//                           task id as a byte array) on "tts_callback_thread"
//   BM_TtsChunks/<n>        the same for 640-byte synthesis chunks (onTtsData)
//
// The binding runs over a recording stand-in of the C-level API, so nothing
// but the binding is measured. Each benchmark reports median_us and p99_us of
// single operations; targets: need audio median under 100 us and p99 under
// 1 ms (frames come every 10 ms), a synthesis chunk under 5 us median.
// BM_DialogEvents, BM_TtsEvents and BM_TtsChunks time both sides in every
// round, one after the other (bench/common/paired.h), each side until the
// listener has had all of its messages: binding_us and peer_us are the
// median times of n messages, of_peer the median of the rounds' peer time
// over the binding's (1.0: as fast as the peer). Targets: bursts of 64
// dialog events at 0.80 of the peer or more, synthesis events at 0.79 or
// more; single callbacks (n = 1, a wake-up on either side) at the peer's
// cost. A burst times the take and delivery of each message while the
// consumer runs, after one wake-up.
//
//   build/<dir>/bench/jni/bench_jni_callbacks [--benchmark_repetitions=3]
//
// On a shared machine the paired figures want two processors of their own
// (wake-ups and other programs' time slices decide them otherwise: per-run
// medians 0.2-4 at load 12-16):
//
//   nice -n -20 taskset -c 13,14 build/<dir>/bench/jni/bench_jni_callbacks
//
// Last figures (two sets of six runs so, load 3.4-6.7; medians of the
// runs' of_peer): dialog events 1.00 and 1.03 in bursts, 0.96-1.00 single;
// synthesis events 0.99 and 1.00, 0.96-1.00; chunks 1.00 in bursts,
// 0.93-1.00 single. In the same interleaved runs the tree whose callback
// threads took each message with a wait, a timed pop and two more holds of
// their wait mutex: 0.91-0.93 and 0.88-0.94 in bursts; the tree before it
// 1.03-1.06 and 0.97-0.99.
#include <benchmark/benchmark.h>
#include <jni.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/paired.h"
#include "core/log.h"
#include "jni/callback_threads.h"
#include "jni/native_orv.h"
#include "jni/probe/fake_orv_api.h"

namespace {

using Clock = std::chrono::steady_clock;

JavaVM* vm = nullptr;
jobject orv_object = nullptr;  // a NativeOrv with a BenchListener, global

// Messages the listener has had (BenchListener.delivered).
std::atomic<int64_t> delivered{0};
void JNICALL Delivered(JNIEnv* /*env*/, jclass /*listener_class*/) {
  delivered.fetch_add(1, std::memory_order_release);
}

void Fail(const char* what) {
  std::fprintf(stderr, "bench_jni_callbacks: %s\n", what);
  std::exit(1);
}

// Starts the VM, registers the binding and initialises the dialog side.
void StartJvm() {
  if (vm != nullptr) return;
  std::string classpath = std::string("-Djava.class.path=") + ORV_BENCH_CLASSPATH;
  JavaVMOption options[1];
  options[0].optionString = &classpath[0];
  JavaVMInitArgs args{};
  args.version = JNI_VERSION_1_8;
  args.nOptions = 1;
  args.options = options;
  JNIEnv* env = nullptr;
  if (JNI_CreateJavaVM(&vm, reinterpret_cast<void**>(&env), &args) != JNI_OK) Fail("no JVM");
  if (orvjni::OnLoad(vm) < 0) Fail("the binding did not load");
  jclass listener_class = env->FindClass("BenchListener");
  jclass orv_class = env->FindClass("com/corvane/xelt/orv/NativeOrv");
  if (listener_class == nullptr || orv_class == nullptr) Fail("classes not found");
  JNINativeMethod delivered_method{const_cast<char*>("delivered"), const_cast<char*>("()V"),
                                   reinterpret_cast<void*>(&Delivered)};
  if (env->RegisterNatives(listener_class, &delivered_method, 1) != JNI_OK) Fail("delivered not registered");
  jobject listener = env->NewObject(listener_class, env->GetMethodID(listener_class, "<init>", "()V"));
  jmethodID make = env->GetMethodID(orv_class, "<init>", "(Lcom/corvane/xelt/orv/NativeOrv$Listener;)V");
  jobject orv = env->NewObject(orv_class, make, listener);
  if (orv == nullptr) Fail("no NativeOrv");
  orv_object = env->NewGlobalRef(orv);
  jmethodID init = env->GetMethodID(orv_class, "native_init", "(Ljava/lang/String;IZ)I");
  jstring params = env->NewStringUTF("{\"workspace\":\"/tmp\",\"device_id\":\"bench\"}");
  if (env->CallIntMethod(orv_object, init, params, 3, JNI_FALSE) != 0) Fail("native_init failed");
  SetLogLevel(kLogLevelWarning);
}

void Report(benchmark::State& state, std::vector<double>& samples_us) {
  if (samples_us.empty()) return;
  std::sort(samples_us.begin(), samples_us.end());
  state.counters["median_us"] = samples_us[samples_us.size() / 2];
  state.counters["p99_us"] = samples_us[std::min(samples_us.size() - 1, samples_us.size() * 99 / 100)];
}

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

void BM_NeedAudioRoundTrip(benchmark::State& state) {
  StartJvm();
  OrvDialogCallbacks callbacks{};
  if (!fakeapi::DialogCallbacks(&callbacks) || callbacks.need_audio == nullptr) Fail("no need-audio callback");
  std::vector<char> frame(640);
  std::vector<double> samples;
  samples.reserve(1 << 16);
  for (auto _ : state) {
    const auto start = Clock::now();
    const int32_t got = callbacks.need_audio(nullptr, frame.data(), 640);
    samples.push_back(Micros(Clock::now() - start));
    if (got != 640) state.SkipWithError("need audio did not answer 640");
  }
  Report(state, samples);
}

void BM_DirectJavaCall(benchmark::State& state) {
  StartJvm();
  JNIEnv* env = nullptr;
  if (vm->AttachCurrentThreadAsDaemon(reinterpret_cast<void**>(&env), nullptr) != JNI_OK) Fail("attach failed");
  jclass orv_class = env->GetObjectClass(orv_object);
  jmethodID method = env->GetMethodID(orv_class, "onOrvNeedAudioData_", "([BI)I");
  std::vector<char> frame(640);
  std::vector<double> samples;
  samples.reserve(1 << 16);
  for (auto _ : state) {
    const auto start = Clock::now();
    jbyteArray array = env->NewByteArray(640);
    const jint got = env->CallIntMethod(orv_object, method, array, 640);
    env->GetByteArrayRegion(array, 0, got, reinterpret_cast<jbyte*>(frame.data()));
    env->DeleteLocalRef(array);
    samples.push_back(Micros(Clock::now() - start));
  }
  env->DeleteLocalRef(orv_class);
  vm->DetachCurrentThread();
  Report(state, samples);
}

// Empties the synthesis queue while a chunk benchmark runs.
class Drainer {
 public:
  Drainer()
      : thread_([this] {
          while (running_.load()) {
            void* message = nullptr;
            if (orvjni::QueueFor(orvjni::CallbackKind::kTts).Pop(&message, std::chrono::milliseconds(10)) == 0) {
              delete static_cast<orvjni::JniMessage*>(message);
            }
          }
          orvjni::DrainQueue(orvjni::CallbackKind::kTts);
        }) {}
  ~Drainer() {
    running_.store(false);
    thread_.join();
  }

 private:
  std::atomic<bool> running_{true};
  std::thread thread_;
};

void BM_TtsChunk(benchmark::State& state) {
  SetLogLevel(kLogLevelWarning);
  const int bytes = static_cast<int>(state.range(0));
  std::vector<char> chunk(static_cast<size_t>(bytes), 7);
  Drainer drainer;
  std::vector<double> samples;
  samples.reserve(1 << 16);
  for (auto _ : state) {
    const auto start = Clock::now();
    orvjni::ttsUserDataCallback(nullptr, nullptr, 0, chunk.data(), bytes, "bench");
    samples.push_back(Micros(Clock::now() - start));
  }
  Report(state, samples);
}

void BM_PlainCopy(benchmark::State& state) {
  const size_t bytes = static_cast<size_t>(state.range(0));
  std::vector<char> chunk(bytes, 7);
  std::vector<double> samples;
  samples.reserve(1 << 16);
  for (auto _ : state) {
    const auto start = Clock::now();
    std::vector<char> copy(chunk.begin(), chunk.end());
    benchmark::DoNotOptimize(copy.data());
    samples.push_back(Micros(Clock::now() - start));
  }
  Report(state, samples);
}

// Waits until the listener has had `target` messages in all; false after
// 10 s. It looks without sleeping (a sleep would add a wake-up to both
// sides), and yields between looks after the first few, so that a consumer
// placed on this thread's processor runs at once rather than at the end of
// a time slice.
bool AwaitDelivered(int64_t target) {
  constexpr int kSpins = 256;
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  for (int looks = 0; delivered.load(std::memory_order_acquire) < target; ++looks) {
    if (looks < kSpins) continue;
    if ((looks & 255) == 0 && Clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// Initialises the synthesis side (its callback thread) once.
void StartTts() {
  static bool started = false;
  if (started) return;
  StartJvm();
  // Attached again: BM_DirectJavaCall detaches this thread when it ends.
  JNIEnv* env = nullptr;
  if (vm->AttachCurrentThread(reinterpret_cast<void**>(&env), nullptr) != JNI_OK) Fail("attach failed");
  jclass orv_class = env->GetObjectClass(orv_object);
  jmethodID init = env->GetMethodID(orv_class, "native_tts_init", "(Ljava/lang/String;IZ)I");
  jstring params = env->NewStringUTF("{}");
  if (env->CallIntMethod(orv_object, init, params, 3, JNI_FALSE) != 0) Fail("native_tts_init failed");
  SetLogLevel(kLogLevelWarning);
  started = true;
}

// The bare peer: what an application would write without the binding's
// queues. Producers put messages into a deque under a mutex and notify a
// condition variable; one thread attached to the VM takes them and makes the
// binding's Java call for each (the same method, arguments and local
// references).
class BarePeer {
 public:
  BarePeer() : thread_([this] { Run(); }) {}
  ~BarePeer() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    ready_.notify_one();
    thread_.join();
  }
  BarePeer(const BarePeer&) = delete;
  BarePeer& operator=(const BarePeer&) = delete;

  void Push(orvjni::JniMessage* message) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      messages_.push_back(message);
    }
    ready_.notify_one();
  }

 private:
  void Run() {
    JNIEnv* env = nullptr;
    if (vm->AttachCurrentThreadAsDaemon(reinterpret_cast<void**>(&env), nullptr) != JNI_OK) Fail("attach failed");
    jclass orv_class = env->GetObjectClass(orv_object);
    on_event_ = env->GetMethodID(orv_class, "onOrvEventCallback_",
                                 "(IIILcom/corvane/xelt/orv/KwsResult;Lcom/corvane/xelt/orv/AsrResult;)V");
    on_tts_event_ = env->GetMethodID(orv_class, "onOrvTtsEventCallback_", "(I[BI)V");
    on_tts_data_ = env->GetMethodID(orv_class, "onOrvTtsDataCallback_", "([BI[B)V");
    env->DeleteLocalRef(orv_class);
    if (on_event_ == nullptr || on_tts_event_ == nullptr || on_tts_data_ == nullptr) Fail("callbacks not found");
    for (;;) {
      orvjni::JniMessage* message = nullptr;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait(lock, [this] { return stop_ || !messages_.empty(); });
        if (messages_.empty()) break;
        message = messages_.front();
        messages_.pop_front();
      }
      Call(env, *message);
      delete message;
    }
    vm->DetachCurrentThread();
  }

  static jbyteArray Bytes(JNIEnv* env, const char* bytes, size_t size) {
    jbyteArray array = env->NewByteArray(static_cast<jsize>(size));
    if (size > 0) env->SetByteArrayRegion(array, 0, static_cast<jsize>(size), reinterpret_cast<const jbyte*>(bytes));
    return array;
  }

  void Call(JNIEnv* env, const orvjni::JniMessage& message) const {
    switch (message.type) {
      case orvjni::JNI_MSG_EVENT:
        env->CallVoidMethod(orv_object, on_event_, message.a, message.b, message.c, nullptr, nullptr);
        break;
      case orvjni::JNI_MSG_TTS_EVENT: {
        jbyteArray task_id = Bytes(env, message.text.data(), message.text.size());
        env->CallVoidMethod(orv_object, on_tts_event_, message.a, task_id, message.b);
        env->DeleteLocalRef(task_id);
        break;
      }
      case orvjni::JNI_MSG_TTS_DATA: {
        jbyteArray audio = Bytes(env, message.data.data(), message.data.size());
        jbyteArray info = Bytes(env, message.text.data(), message.text.size());
        env->CallVoidMethod(orv_object, on_tts_data_, info, message.a, audio);
        env->DeleteLocalRef(info);
        env->DeleteLocalRef(audio);
        break;
      }
      default:
        break;
    }
    if (env->ExceptionCheck()) env->ExceptionClear();
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<orvjni::JniMessage*> messages_;
  bool stop_ = false;
  jmethodID on_event_ = nullptr;
  jmethodID on_tts_event_ = nullptr;
  jmethodID on_tts_data_ = nullptr;
  std::thread thread_;  // last: starts once the rest is there
};

constexpr int kRoundsPerRun = 100;
constexpr const char* kTaskId = "bench-task";

// Spins for `micros` (an untimed rest: the consumers go to sleep).
void Rest(double micros) {
  const auto until = Clock::now() + std::chrono::duration<double, std::micro>(micros);
  while (Clock::now() < until) {
  }
}

// Times `count` messages through the binding (`through_binding` queues one)
// against the same through the peer (`to_peer` makes one for it), paired
// round by round. Each side's time runs from its first message queued to
// its last delivered. A single message (count 1) comes after a rest long
// enough for the consumer to sleep, as an engine's callback after a quiet
// moment does, and so costs a wake-up on either side; bursts follow each
// other at once, so they time what it costs to take and deliver each
// message while the consumer runs.
template <typename ThroughBinding, typename ToPeer>
void RunAgainstPeer(benchmark::State& state, ThroughBinding&& through_binding, ToPeer&& to_peer) {
  const int64_t count = state.range(0);
  // About 2048 messages a side in each round, at most 128 rests.
  const int batch = static_cast<int>(std::min<int64_t>(128, std::max<int64_t>(1, 2048 / count)));
  const double rest_us = count == 1 ? 50 : 0;
  BarePeer peer;
  bool lost = false;
  double timed_us = 0;  // the stopwatch: the sum of the timed spans
  auto deliver = [&](auto&& queue_one) {
    Rest(rest_us);
    const auto start = Clock::now();
    const int64_t target = delivered.load() + count;
    for (int64_t i = 0; i < count; ++i) queue_one();
    if (!AwaitDelivered(target)) lost = true;
    timed_us += Micros(Clock::now() - start);
  };
  // Each side before the rounds: methods compiled, the peer attached.
  for (int warm = 0; warm < 200; ++warm) {
    deliver(through_binding);
    deliver([&] { peer.Push(to_peer()); });
  }
  // The peer as "ours" in paired.h's terms: its ratio is then peer / binding.
  const orv::bench::PairedFigures figures = orv::bench::MeasurePaired(
      state, batch, [&] { return timed_us; }, [&] { deliver([&] { peer.Push(to_peer()); }); },
      [&] { deliver(through_binding); });
  if (lost) state.SkipWithError("messages lost");
  state.counters["binding_us"] = figures.floor;
  state.counters["peer_us"] = figures.ours;
  state.counters["of_peer"] = figures.ratio;
}

void BM_DialogEvents(benchmark::State& state) {
  StartJvm();
  RunAgainstPeer(
      state, [] { orvjni::OnEventCallback(nullptr, 1, 0, nullptr, nullptr, false, 0); },
      [] {
        auto* message = new orvjni::JniMessage(orvjni::JNI_MSG_EVENT);
        message->a = 1;
        return message;
      });
}

void BM_TtsEvents(benchmark::State& state) {
  StartTts();
  RunAgainstPeer(
      state, [] { orvjni::OnTtsEvent(nullptr, 1, kTaskId, 0); },
      [] {
        auto* message = new orvjni::JniMessage(orvjni::JNI_MSG_TTS_EVENT);
        message->a = 1;
        message->text = kTaskId;
        return message;
      });
}

void BM_TtsChunks(benchmark::State& state) {
  StartTts();
  static const std::vector<char> chunk(640, 7);
  RunAgainstPeer(
      state, [] { orvjni::ttsUserDataCallback(nullptr, nullptr, 0, chunk.data(), 640, kTaskId); },
      [] {
        auto* message = new orvjni::JniMessage(orvjni::JNI_MSG_TTS_DATA);
        message->data.assign(chunk.begin(), chunk.end());
        message->has_data = true;
        message->b = 640;
        return message;
      });
}

BENCHMARK(BM_NeedAudioRoundTrip)->Iterations(20000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DirectJavaCall)->Iterations(20000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TtsChunk)->Arg(640)->Arg(3200)->Iterations(50000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainCopy)->Arg(640)->Arg(3200)->Iterations(50000)->Unit(benchmark::kMicrosecond);
// After BM_TtsChunk: its drainer takes the synthesis queue alone.
BENCHMARK(BM_DialogEvents)->Arg(1)->Arg(64)->Iterations(kRoundsPerRun)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TtsEvents)->Arg(1)->Arg(64)->Iterations(kRoundsPerRun)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TtsChunks)->Arg(1)->Arg(64)->Iterations(kRoundsPerRun)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
