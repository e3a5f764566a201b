// The keyword path's own cost, each beside the bare operation it adds to in
// the same run:
//   - a 20 ms keyword block through the choreographer and MainKwsActorWwv to
//     KivWwv::SendAudio, against KivWwv::SendAudio called directly, with a
//     verification running against the stand-in (counters median_us and
//     p99_us; the path should add under 20 us at the median);
//   - OnCancel ending an OnKwsEnd that waits for the verdict (from the call
//     to the end's return), against a bare condition-variable hand-off
//     (counters median_us and p99_us; under 1 ms at the median).
//
//   build/<dir>/bench/engine/engine_kws_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "cloud/wrapper_support.h"
#include "common/latency.h"
#include "common/standin_rig.h"
#include "core/log.h"
#include "engine/kws_actors.h"
#include "engine/kws_choreographer.h"
#include "engine/kws_support.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kBlockBytes = 640;

std::string Url() {
  static int n = 0;
  return "ws://127.0.0.1:" + std::to_string(orv::bench::BenchStandin().wsPort()) + "/cloud/verdict=absent/n=" + std::to_string(++n);
}

void Report(benchmark::State& state, const std::vector<int64_t>& ns) {
  state.counters["median_us"] = orv::bench::PercentileUs(ns, 0.5);
  state.counters["p99_us"] = orv::bench::PercentileUs(ns, 0.99);
}

int64_t Since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
}

orv::KwsInfo VerifiedKeyword() {
  orv::KwsInfo info;
  info.keyword = "hello orv";
  info.do_wwv = true;
  info.wwv_timeout = 60000;
  return info;
}

// A verification running against the stand-in, fed through the keyword
// path (`through_path`) or straight into the verifier.
void KeywordBlock(benchmark::State& state, bool through_path) {
  if (!orv::bench::BenchStandin().ok()) return state.SkipWithError("no stand-in");
  orv::test::TestKwsEngine engine;
  orv::KwsChoreographer choreographer;
  engine.SetChoreographer(&choreographer);
  engine.wwv.SetWaits(orv::test::ShortWaits());
  engine.wwv.Init(engine.WwvRecord(), orv::test::MakeConfig(Url(), {{"kws_format", "pcm"}}));
  choreographer.Initialize(nullptr, &engine);
  choreographer.AddActor(std::make_shared<orv::MainKwsActorWwv>());
  choreographer.Reset();
  orv::KwsEventInfo event = orv::test::KeywordEvent(0, orv::kAsrKeywordNeedDoubleCheck);
  orv::KwsInfo info = VerifiedKeyword();
  choreographer.OnKwsStart(event, info);
  std::vector<uint8_t> block(kBlockBytes, 7);
  std::vector<int64_t> ns;
  for (auto _ : state) {
    const auto start = Clock::now();
    if (through_path) {
      choreographer.OnKwsData(block.data(), kBlockBytes);
    } else {
      engine.wwv.SendAudio(block.data(), kBlockBytes);
    }
    ns.push_back(Since(start));
  }
  choreographer.OnCancel();
  engine.wwv.Release();
  Report(state, ns);
}

void BM_KeywordBlockThroughActor(benchmark::State& state) { KeywordBlock(state, true); }
void BM_KeywordBlockToVerifier(benchmark::State& state) { KeywordBlock(state, false); }

// The end waits for a verdict that never comes; the cancel ends it.
void BM_CancelEndsWaitingEnd(benchmark::State& state) {
  orv::bench::BenchSetUp();
  orv::test::TestKwsEngine engine;  // its verifier is not started: requests are dropped
  orv::KwsChoreographer choreographer;
  choreographer.Initialize(nullptr, &engine);
  choreographer.AddActor(std::make_shared<orv::MainKwsActorWwv>());
  std::vector<int64_t> ns;
  for (auto _ : state) {
    state.PauseTiming();
    choreographer.Reset();
    orv::KwsEventInfo event = orv::test::KeywordEvent(0, orv::kAsrKeywordNeedDoubleCheck);
    orv::KwsInfo info = VerifiedKeyword();
    choreographer.OnKwsStart(event, info);
    std::atomic<int64_t> ended_ns{0};
    std::thread end([&] {
      choreographer.OnKwsEnd();
      ended_ns.store(Clock::now().time_since_epoch().count());
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // the end is waiting by now
    state.ResumeTiming();
    const auto start = Clock::now();
    choreographer.OnCancel();
    end.join();
    ns.push_back(ended_ns.load() - start.time_since_epoch().count());
  }
  Report(state, ns);
}

void BM_BareHandOff(benchmark::State& state) {
  std::vector<int64_t> ns;
  for (auto _ : state) {
    state.PauseTiming();
    std::mutex mutex;
    std::condition_variable cv;
    bool set = false;
    std::atomic<int64_t> woke_ns{0};
    std::thread waiter([&] {
      std::unique_lock<std::mutex> lock(mutex);
      cv.wait_for(lock, std::chrono::seconds(60), [&] { return set; });
      woke_ns.store(Clock::now().time_since_epoch().count());
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    state.ResumeTiming();
    const auto start = Clock::now();
    {
      std::lock_guard<std::mutex> lock(mutex);
      set = true;
      cv.notify_all();
    }
    waiter.join();
    ns.push_back(woke_ns.load() - start.time_since_epoch().count());
  }
  Report(state, ns);
}

BENCHMARK(BM_KeywordBlockThroughActor)->Iterations(5000);
BENCHMARK(BM_KeywordBlockToVerifier)->Iterations(5000);
BENCHMARK(BM_CancelEndsWaitingEnd)->Iterations(300)->UseRealTime();
BENCHMARK(BM_BareHandOff)->Iterations(300)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
