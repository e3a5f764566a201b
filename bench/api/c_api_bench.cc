// The C-level API's own cost, each next to its baseline in the same run:
// - a synchronous C-level call (orv_tts_set_param, through
//   "tts_abs_handler_thread") against the same operation called directly
//   (ttssdk_set_param);
// - a speech engine report to the application's C event callback (public
//   event 8, its text fetched from the engine) against the dialog engine's
//   report-to-listener latency;
// - one 640-byte audio frame through the dialog engine in performance mode
//   (test audio replaces the application's) against the plain path.
// Each reports median_us and p99_us; logging is off. The speech engine is
// the tests' scripted one.
//   build/<dir>/bench/api/api_c_api_bench
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "api/orv_api.h"
#include "cloud/kiv_config.h"
#include "core/log.h"
#include "core/orv_config.h"
#include "dialog/dialog_engine_impl.h"
#include "dialog/scripted_asr_engine.h"
#include "engine/dialog_config.h"
#include "sdk/orv.h"
#include "tts/ttssdk_itf.h"

namespace {

using Clock = std::chrono::steady_clock;

// Returns raw steady_clock ticks with no cast, so the result is nanoseconds only where the clock's
// period is one nanosecond, as in libstdc++ and libc++. The divisions by 1000.0 below depend on
// that.
int64_t NowNs() { return Clock::now().time_since_epoch().count(); }

// Sorts the caller's samples in place and picks by index, without interpolation: 20000 samples
// give index 10000 for the median and 19800 for the 99th percentile. With no samples no counter is
// set.
void Report(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["median_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

// A private folder for the run, removed at process exit.
const std::string& Workspace() {
  // Made on first use and shared by every benchmark in the process. The string is never deleted,
  // so references to it stay valid during static destruction. mkdtemp rewrites the template in
  // place, hence the writable array; if it fails, /tmp itself is the workspace.
  static const std::string* path = [] {
    char templ[] = "/tmp/orv-bench-XXXXXX";
    const char* made = mkdtemp(templ);
    return new std::string(made != nullptr ? made : "/tmp");
  }();
  return *path;
}

// Replaces the whole file. A path that cannot be opened is skipped without telling the caller.
void Write(const std::string& path, const std::string& text) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return;
  std::fwrite(text.data(), 1, text.size(), file);
  std::fclose(file);
}

// ---- a synchronous C-level call against the direct call --------------------

bool InitSynthesis() {
  // A function-local static runs the set-up once, whichever benchmark asks first, and keeps its
  // result: after a failure each later caller gets false again, without a retry.
  static const bool ok = [] {
    SetLogLevel(kLogLevelNone);
    const std::string ws = Workspace();
    // The folder has to exist before the next step, since fopen creates files but not directories.
    mkdir((ws + "/tts").c_str(), 0700);
    Write(ws + "/tts/parameter.cfg",
          R"({"mode_type":2,"encode_type":"pcm","common_info":{"sample_rate":16000,"play_audio":1,"agc":0},)"
          R"("debug_info":{"debug_path":")" + ws + R"(","save_wav":false}})");
    const std::string params = R"({"workspace":")" + ws +
                               R"(","device_id":"bench","url":"ws://127.0.0.1:1/cloud","app_key":"k","token":"t"})";
    return orv_tts_initialize(params.c_str(), nullptr, nullptr, kLogLevelNone, false) == 0;
  }();
  return ok;
}

// Taking the callable by its own type lets the compiler inline it, so no std::function indirection
// is added to the measured span. The sample is stored after the second clock reading, and the
// 65536 reserved places exceed the 20000 iterations registered below, so the vector never
// reallocates during a run.
template <class Call>
void TimeCalls(benchmark::State& state, Call call) {
  std::vector<double> us;
  us.reserve(1 << 16);
  for (auto _ : state) {
    const int64_t begin = NowNs();
    benchmark::DoNotOptimize(call());
    us.push_back(static_cast<double>(NowNs() - begin) / 1000.0);
  }
  Report(state, us);
}

void BM_SyncCCall(benchmark::State& state) {
  if (!InitSynthesis()) {
    state.SkipWithError("synthesis did not initialise");
    return;
  }
  TimeCalls(state, [] { return orv_tts_set_param("speed_level", "1.0", nullptr); });
}
BENCHMARK(BM_SyncCCall)->Iterations(20000)->UseRealTime();

void BM_DirectCall(benchmark::State& state) {
  if (!InitSynthesis()) {
    state.SkipWithError("synthesis did not initialise");
    return;
  }
  TimeCalls(state, [] { return ttssdk_set_param("speed_level", "1.0"); });
}
BENCHMARK(BM_DirectCall)->Iterations(20000)->UseRealTime();

// ---- a report to the C event callback against the dialog listener ---------

std::atomic<uint64_t> g_delivered{0};
// Written before g_delivered is raised, and to be read only after that increment has been seen.
std::atomic<int64_t> g_delivered_ns{0};

// The order matters: the relaxed time store comes first and the release increment publishes it. A
// waiter whose acquire load sees the new count therefore also sees this time.
void Delivered() {
  g_delivered_ns.store(NowNs(), std::memory_order_relaxed);
  g_delivered.fetch_add(1, std::memory_order_release);
}

// Spins without sleeping until the count is reached, and gives up after five seconds so that a
// lost report cannot hang the run.
bool WaitDelivered(uint64_t count) {
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (g_delivered.load(std::memory_order_acquire) < count) {
    if (Clock::now() > deadline) return false;
  }
  return true;
}

// No task id: a dialog of the product's default service mode has none to match.
const std::string kResult = R"({"header":{"status":20000000},"payload":{"result":"turn on the light"}})";

// Keeps one report in flight: with 7 delivered so far the target is 8, and the next send waits for
// it, so the stored time belongs to this report. The end time is taken inside the callback, which
// keeps the waiting loop's own delay out of the sample. A timeout ends the loop, as a late
// delivery would be counted for the wrong report.
template <class Send>
void TimeReports(benchmark::State& state, Send send) {
  std::vector<double> us;
  us.reserve(1 << 16);
  for (auto _ : state) {
    const uint64_t target = g_delivered.load() + 1;
    const int64_t sent = NowNs();
    send();
    if (!WaitDelivered(target)) {
      state.SkipWithError("delivery timed out");
      break;
    }
    us.push_back(static_cast<double>(g_delivered_ns.load(std::memory_order_relaxed) - sent) / 1000.0);
  }
  Report(state, us);
}

// Not owned: the factory in InitDialogApi sets it before handing the engine's unique_ptr over. It
// is null until that factory has run.
orv::test::ScriptedAsrEngine* g_api_asr = nullptr;

// Counts only event 8 with non-empty text, so other events cannot satisfy the waiter in
// TimeReports early.
void OnPublicEvent(void*, int32_t event, int64_t, const char*, const char* asr, bool, int32_t) {
  if (event == 8 && asr != nullptr && asr[0] != 0) Delivered();
}

bool InitDialogApi() {
  static const bool ok = [] {
    SetLogLevel(kLogLevelNone);
    OrvEngineParts parts;
    parts.make_speech_engine = [](orv::AsrEngineOwner* owner, orv::DialogEventCallbackIf* events) {
      auto engine = std::make_unique<orv::test::ScriptedAsrEngine>(owner, events);
      // The address must be taken before the move on the next line empties the pointer.
      g_api_asr = engine.get();
      return std::unique_ptr<orv::AsrEngineIf>(std::move(engine));
    };
    parts.init_local_engine = [] { return 0; };
    parts.uninit_local_engine = [] {};
    Orv::GetInstance()->SetEngineParts(parts);
    const std::string ws = Workspace();
    const std::string audio = R"({"module_type":"internal","push_frame_time_len":100,"mic":{"name":"builtin",)"
                              R"("sample_rate":16000,"bits_per_sample":16,"channels":1,"cei_frame_time_len":20,)"
                              R"("recording_interval":10},"speaker":{"name":"spk","sample_rate":16000,)"
                              R"("bits_per_sample":16,"channels":1,"volume":80}})";
    Write(ws + "/orv.json", R"({"audio_config":{"a16k":)" + audio +
                                R"(},"kiv_config":{"url":"wss://127.0.0.1:1/v1","key":"k","token":"t"}})");
    OrvDialogCallbacks callbacks{&OnPublicEvent,
                                 nullptr,
                                 [](void*, char*, int32_t) -> int32_t { return 0; },
                                 [](void*, int32_t) {},
                                 nullptr,
                                 nullptr,
                                 nullptr};
    const std::string params = R"({"workspace":")" + ws + R"(","device_id":"bench"})";
    if (orv_initialize(params.c_str(), &callbacks, nullptr, kLogLevelNone, false) != 0) return false;
    // The null check confirms that the scripted engine's factory ran, since the next line
    // dereferences the pointer.
    if (orv_dialog_start(1, nullptr, nullptr) != 0 || g_api_asr == nullptr) return false;
    g_api_asr->events()->SendAsrEventVadStart();
    return true;
  }();
  return ok;
}

void BM_ReportToCCallback(benchmark::State& state) {
  if (!InitDialogApi()) {
    state.SkipWithError("dialog side did not start");
    return;
  }
  orv::DialogEventCallbackIf* events = g_api_asr->events();
  TimeReports(state, [events] { events->SendAsrEventRecognitionResult(kResult, true, false); });
}
BENCHMARK(BM_ReportToCCallback)->Iterations(20000)->UseRealTime();

// The listener's counterpart of OnPublicEvent: here the result arrives as event 18, and the text
// is not checked.
void OnListenerEvent(int64_t, const char*, int32_t event, bool) {
  if (event == 18) Delivered();
}

// A dialog engine of its own, with the listener called directly.
struct EngineRig {
  // The engine is given the addresses of product and asr, so both are declared before it: they are
  // initialised first and outlive it on destruction.
  EngineRig() : engine(&product, orv::test::ScriptedFactory(&asr)) {
    SetLogLevel(kLogLevelNone);
    product.SetServiceMode(0);
    orv::DialogListener listener;
    listener.on_event_callback = &OnListenerEvent;
    // Fills the whole buffer and reports the full length, so the plain path has a complete frame
    // for each request.
    listener.on_need_audio_data = [](void*, void* buffer, int32_t length) -> int32_t {
      std::memset(buffer, 0x55, static_cast<size_t>(length));
      return length;
    };
    listener.on_audio_state_changed = [](void*, int32_t) {};
    engine.RegisterDialogListener(listener);
    KivConfig kiv;
    kiv.SetUrl("wss://127.0.0.1:1/v1");
    kiv.SetKey("bench");
    kiv.SetToken("bench");
    // A constructor has no return value, so the outcome is kept for Start, which refuses to run a
    // dialog when it is false.
    ok = engine.Initialize({}, &product, kiv, Workspace()) == 0;
  }
  ~EngineRig() { engine.Release(); }
  // The list path is used only when performance is true; plain callers pass an empty string.
  bool Start(bool performance, const std::string& list) {
    orv::DialogConfig config;
    config.SetUuid("bench");
    config.SetVadMode(1);
    if (performance) config.SetPerformanceMode(true, list.c_str());
    return ok && engine.StartDialog(config, nullptr, nullptr) == 0;
  }

  OrvConfig product;
  orv::test::ScriptedAsrEngine* asr = nullptr;
  orv::DialogEngineImpl engine;
  bool ok = false;
};

void BM_ReportToListener(benchmark::State& state) {
  EngineRig rig;
  if (!rig.Start(false, "")) {
    state.SkipWithError("engine did not start");
    return;
  }
  orv::DialogEventCallbackIf* events = rig.engine.GetEventCallback();
  events->SendAsrEventVadStart();
  TimeReports(state, [events] { events->SendAsrEventRecognitionResult(kResult, true, false); });
}
BENCHMARK(BM_ReportToListener)->Iterations(20000)->UseRealTime();

// ---- one audio frame in performance mode against the plain path -----------

constexpr int32_t kFrame = 640;
// Sets the iteration count, the reserved samples and the size of the test audio together, so that
// they cannot drift apart.
constexpr int kFrames = 20000;

// Times RequestAudioData on the benchmark's own thread, reusing one buffer. The returned length is
// not checked.
template <class Rig>
void TimeFrames(benchmark::State& state, Rig& rig) {
  std::vector<uint8_t> frame(kFrame);
  std::vector<double> us;
  us.reserve(kFrames);
  for (auto _ : state) {
    const int64_t begin = NowNs();
    benchmark::DoNotOptimize(rig.engine.RequestAudioData(frame.data(), kFrame));
    us.push_back(static_cast<double>(NowNs() - begin) / 1000.0);
  }
  Report(state, us);
}

void BM_FramePlain(benchmark::State& state) {
  EngineRig rig;
  if (!rig.Start(false, "")) {
    state.SkipWithError("engine did not start");
    return;
  }
  TimeFrames(state, rig);
}
BENCHMARK(BM_FramePlain)->Iterations(kFrames)->UseRealTime();

void BM_FramePerformanceMode(benchmark::State& state) {
  // Both files must be in place before the rig starts with the list. The audio holds 640 * 20010 =
  // 12806400 bytes, ten frames more than the loop requests.
  const std::string ws = Workspace();
  // Enough test audio for every frame (no label on the way).
  Write(ws + "/perf.pcm", std::string(static_cast<size_t>(kFrame) * (kFrames + 10), '\x11'));
  std::string line = ws + "/perf.pcm\thello\tturn on the light";
  // The counter is the zero-based column: path, hello and the sentence fill 0 to 2, eight fillers
  // take 3 to 10, and the next line therefore puts ASR in column 11.
  for (int i = 3; i <= 10; ++i) line += "\tx";
  Write(ws + "/perf_list.txt", "header\n" + line + "\tASR\t/\t[1000.0][1001.0]\n");
  EngineRig rig;
  if (!rig.Start(true, ws + "/perf_list.txt")) {
    state.SkipWithError("performance mode did not start");
    return;
  }
  TimeFrames(state, rig);
}
BENCHMARK(BM_FramePerformanceMode)->Iterations(kFrames)->UseRealTime();

}  // namespace

// All benchmarks share one process, so the set-up done by InitSynthesis and InitDialogApi persists
// between them, while each EngineRig lives for one benchmark run.
BENCHMARK_MAIN();
