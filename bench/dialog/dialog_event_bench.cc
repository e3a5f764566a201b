// A report from the speech engine's side to the listener's callback on
// "dialog_event_callback": latency of one report (median and p99, in µs) and
// reports per second through the dialog engine. Logging is off, as in a
// release set-up at level 5; the speech engine is the tests' scripted one.
//   build/<dir>/bench/dialog/dialog_event_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "cloud/kiv_config.h"
#include "core/log.h"
#include "core/orv_config.h"
#include "dialog/dialog_engine_impl.h"
#include "dialog/scripted_asr_engine.h"
#include "engine/dialog_config.h"

namespace {

using Clock = std::chrono::steady_clock;

// Never reset, so it carries over from one benchmark to the next. Waiters therefore aim at the
// current value plus what they send, not at a fixed number.
std::atomic<uint64_t> g_delivered{0};
std::atomic<int64_t> g_last_delivery_ns{0};

// The time is stored before the count is raised with release order. A reader that sees the new
// count through an acquire load thus also sees its time; in the other order it could pair a new
// count with the previous delivery's time.
void OnEvent(int64_t, const char*, int32_t, bool) {
  g_last_delivery_ns.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  g_delivered.fetch_add(1, std::memory_order_release);
}

// An initialised engine with a dialog in its speech state, where partial
// results are accepted again and again.
struct QuietLog {
  QuietLog() { SetLogLevel(kLogLevelNone); }
};

struct Rig {
  // The engine receives the addresses of product and asr, so both are declared before it: they are
  // initialised earlier and destroyed later.
  Rig() : engine(&product, orv::test::ScriptedFactory(&asr)) {
    product.SetServiceMode(0);
    orv::DialogListener listener;
    listener.on_event_callback = &OnEvent;
    listener.on_need_audio_data = [](void*, void*, int32_t) -> int32_t { return 0; };
    listener.on_audio_state_changed = [](void*, int32_t) {};
    engine.RegisterDialogListener(listener);
    KivConfig kiv;
    kiv.SetUrl("wss://127.0.0.1:1/v1");
    kiv.SetKey("bench");
    kiv.SetToken("bench");
    ok = engine.Initialize({}, &product, kiv, "") == 0;
    orv::DialogConfig config;
    config.SetUuid("bench");
    config.SetVadMode(1);
    // Short-circuits, so no dialog is started after a failed Initialize. The constructor only
    // records the outcome; callers must check ok before using the engine.
    ok = ok && engine.StartDialog(config, nullptr, nullptr) == 0;
    engine.GetEventCallback()->SendAsrEventVadStart();
    WaitFor(g_delivered.load() + 1);
  }
  // Runs before any member is destroyed, so product and the log setting are still in place during
  // Release.
  ~Rig() { engine.Release(); }

  // Polls without sleeping and gives up after five seconds. The acquire load pairs with the
  // release in OnEvent, and a count beyond the target also satisfies it.
  static bool WaitFor(uint64_t count) {
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (g_delivered.load(std::memory_order_acquire) < count) {
      if (Clock::now() > deadline) return false;
    }
    return true;
  }

  QuietLog quiet;  // first: the engine's construction logs too
  OrvConfig product;
  orv::test::ScriptedAsrEngine* asr = nullptr;
  orv::DialogEngineImpl engine;
  bool ok = false;
};

const std::string kResult = "{\"header\":{\"task_id\":\"t\"},\"payload\":{\"result\":\"turn on the light\"}}";

void BM_ReportToListenerLatency(benchmark::State& state) {
  Rig rig;
  if (!rig.ok) {
    state.SkipWithError("engine did not start");
    return;
  }
  orv::DialogEventCallbackIf* events = rig.engine.GetEventCallback();
  std::vector<double> latencies_us;
  // Room for 65536 samples, more than the 20000 iterations, so push_back never reallocates during
  // the run.
  latencies_us.reserve(1 << 16);
  for (auto _ : state) {
    // Taken before the report is sent: with 41 deliveries so far the wait is for 42, even if the
    // callback runs before the wait begins.
    const uint64_t target = g_delivered.load() + 1;
    const auto sent = Clock::now();
    events->SendAsrEventRecognitionResult(kResult, true, false);
    if (!Rig::WaitFor(target)) {
      state.SkipWithError("delivery timed out");
      // Leaves the loop but not the function, so samples gathered before the timeout still reach
      // the counters.
      break;
    }
    // Only one report is under way at a time, so this stamp belongs to it. Using the callback's
    // own stamp keeps the polling delay out of the figure.
    const int64_t delivered_ns = g_last_delivery_ns.load(std::memory_order_relaxed);
    latencies_us.push_back(static_cast<double>(delivered_ns - sent.time_since_epoch().count()) / 1000.0);
  }
  if (latencies_us.empty()) return;
  std::sort(latencies_us.begin(), latencies_us.end());
  // With 20000 samples these are the sorted entries 10000 and 19800.
  state.counters["median_us"] = latencies_us[latencies_us.size() / 2];
  state.counters["p99_us"] = latencies_us[std::min(latencies_us.size() - 1, latencies_us.size() * 99 / 100)];
}
BENCHMARK(BM_ReportToListenerLatency)->Iterations(20000)->UseRealTime();

void BM_EventsPerSecond(benchmark::State& state) {
  Rig rig;
  if (!rig.ok) {
    state.SkipWithError("engine did not start");
    return;
  }
  orv::DialogEventCallbackIf* events = rig.engine.GetEventCallback();
  const int64_t burst = state.range(0);
  for (auto _ : state) {
    const uint64_t target = g_delivered.load() + static_cast<uint64_t>(burst);
    // Sends the whole burst without waiting in between, so reports may queue up; the iteration
    // ends once the count has risen by the burst size.
    for (int64_t i = 0; i < burst; ++i) events->SendAsrEventRecognitionResult(kResult, true, false);
    if (!Rig::WaitFor(target)) {
      state.SkipWithError("delivery timed out");
      break;
    }
  }
  // With a burst of 1000, ten iterations count as 10000 items, which the library divides by real
  // time to give reports per second.
  state.SetItemsProcessed(state.iterations() * burst);
}
BENCHMARK(BM_EventsPerSecond)->Arg(1000)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
