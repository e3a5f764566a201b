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
//
// The binding runs over a recording stand-in of the C-level API, so nothing
// but the binding is measured. Each benchmark reports median_us and p99_us of
// single operations; targets: need audio median under 100 us and p99 under
// 1 ms (frames come every 10 ms), a synthesis chunk under 5 us median.
//
//   build/<dir>/bench/jni/bench_jni_callbacks [--benchmark_repetitions=3]
#include <benchmark/benchmark.h>
#include <jni.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "jni/callback_threads.h"
#include "jni/native_orv.h"
#include "jni/probe/fake_orv_api.h"

namespace {

using Clock = std::chrono::steady_clock;

JavaVM* vm = nullptr;
jobject orv_object = nullptr;  // a NativeOrv with a BenchListener, global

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

BENCHMARK(BM_NeedAudioRoundTrip)->Iterations(20000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DirectJavaCall)->Iterations(20000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TtsChunk)->Arg(640)->Arg(3200)->Iterations(50000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainCopy)->Arg(640)->Arg(3200)->Iterations(50000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
