// Result arbitration: latency of one final recognition result through the
// arbitration in a mixed-mode session with a running cloud request.
//   - BM_DecisionInCaller: the cloud's final is in; the local final arrives
//     and the decision is handed on in the caller's thread (from the call to
//     the listener).
//   - BM_WaiterPickUp: the local final waits; the cloud's final arrives and
//     the waiter hands the decision on (from the cloud result's call to the
//     listener on the waiter thread).
// Reports the median and the 99th percentile in microseconds.
//
//   build/<dir>/bench/engine/engine_arbitration_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "common/latency.h"
#include "core/log.h"
#include "engine/asr_arbitration.h"

namespace {

using Clock = std::chrono::steady_clock;

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

const char kLocal[] =
    "{\"results\":[{\"source\":\"jsgf\",\"grammar_name\":\"g\",\"grammar_type\":\"t\","
    "\"nbest\":[{\"text\":\"turn on the light\",\"confidence\":91.5,\"raw_confidence\":3.2}]}]}";
const char kRemote[] =
    "{\"header\":{\"name\":\"RecognitionCompleted\",\"namespace\":\"VirtualAssistant\",\"status\":20000000,"
    "\"task_id\":\"a1\",\"message_id\":\"m1\"},\"payload\":{\"result\":\"turn on the light\"}}";

class StampListener : public orv::AsrArbitrationListener {
 public:
  void OnArbitrationAsrResult(std::string&, bool, bool) override {
    std::lock_guard<std::mutex> lock(mutex);
    delivered_ns = NowNs();
    ++count;
    changed.notify_all();
  }
  void OnArbitrationDialogResult(std::string&, bool) override {}
  std::mutex mutex;
  std::condition_variable changed;
  int64_t delivered_ns = 0;
  int count = 0;
};

void Report(benchmark::State& state, const std::vector<int64_t>& latencies) {
  state.counters["median_us"] = orv::bench::PercentileUs(latencies, 0.5);
  state.counters["p99_us"] = orv::bench::PercentileUs(latencies, 0.99);
}

void BM_DecisionInCaller(benchmark::State& state) {
  SetLogLevel(kLogLevelNone);
  StampListener listener;
  orv::AsrArbitration arbitration;
  arbitration.setListener(&listener);
  arbitration.SetMode(0);
  std::vector<int64_t> latencies;
  for (auto _ : state) {
    state.PauseTiming();
    arbitration.NewSession();
    arbitration.SetSessionReady(true);
    arbitration.CacheAsrResult(kRemote, false, false);
    state.ResumeTiming();
    const int64_t start = NowNs();
    arbitration.CacheAsrResult(kLocal, false, true);
    latencies.push_back(listener.delivered_ns - start);
  }
  arbitration.Stop();
  Report(state, latencies);
  SetLogLevel(kLogLevelVerbose);
}
BENCHMARK(BM_DecisionInCaller)->Unit(benchmark::kMicrosecond);

void BM_WaiterPickUp(benchmark::State& state) {
  SetLogLevel(kLogLevelNone);
  StampListener listener;
  orv::AsrArbitration arbitration;
  arbitration.setListener(&listener);
  arbitration.SetMode(0);
  std::vector<int64_t> latencies;
  for (auto _ : state) {
    arbitration.NewSession();
    arbitration.SetSessionReady(true);
    int before = 0;
    {
      std::lock_guard<std::mutex> lock(listener.mutex);
      before = listener.count;
    }
    arbitration.CacheAsrResult(kLocal, false, true);  // starts the waiter
    const int64_t start = NowNs();
    arbitration.CacheAsrResult(kRemote, false, false);
    std::unique_lock<std::mutex> lock(listener.mutex);
    listener.changed.wait_for(lock, std::chrono::seconds(6), [&] { return listener.count > before; });
    latencies.push_back(listener.delivered_ns - start);
  }
  arbitration.Stop();
  Report(state, latencies);
  SetLogLevel(kLogLevelVerbose);
}
BENCHMARK(BM_WaiterPickUp)->Iterations(1000)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
