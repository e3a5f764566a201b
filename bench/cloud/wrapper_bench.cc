// The cloud wrappers' own cost on loopback, against the stand-in of the
// cloud, each beside the bare request it wraps in the same run:
//   - a voice frame from KivAsr::SendAudio to the stand-in's partial result
//     at the listener, against KivRequest::sendAudio called directly
//     (counters median_us and p99_us; the wrapper should add under 50 us at
//     the median);
//   - KivVA::Start against a bare virtual-assistant KivRequest start
//     (counter median_us; the ratio should stay at most 1.1).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cloud/kiv_asr.h"
#include "cloud/kiv_client.h"
#include "cloud/kiv_va.h"
#include "cloud/wrapper_support.h"
#include "common/standin_rig.h"
#include "core/log.h"

namespace {

using Clock = std::chrono::steady_clock;

// Every call yields a new path, because the static counter n goes up before it is used: the first
// call with "everypartial" ends in /cloud/everypartial/n=1, and the next call in n=2. The counter
// has no lock, so call this from one thread only.
std::string Url(const std::string& options) {
  static int n = 0;
  return "ws://127.0.0.1:" + std::to_string(orv::bench::BenchStandin().wsPort()) + "/cloud/" + options + "/n=" + std::to_string(++n);
}

// Counts partial results; waits for the next one.
struct Partials {
  std::mutex mutex;
  std::condition_variable cv;
  int count = 0;
  // Runs inside the result callbacks. The count goes up under the mutex, so a waiter cannot test
  // the old value and then miss the notification.
  void Add() {
    std::lock_guard<std::mutex> lock(mutex);
    ++count;
    cv.notify_all();
  }
  // Waits on the running total, not on the notification itself, so a result that came in before
  // the wait began still counts and a spurious wake-up does not. Returns false after five seconds
  // without progress.
  bool WaitBeyond(int seen) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(5), [&] { return count > seen; });
  }
  int Count() {
    std::lock_guard<std::mutex> lock(mutex);
    return count;
  }
};

// Sorts the caller's samples in place and picks by index: 2000 samples give us[1000] and us[1980],
// and 300 give us[150] and us[297]. Without samples it sets no counters, which also keeps
// us.size() - 1 from wrapping.
void Report(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["median_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

// The parentheses choose the count-and-value constructor: 640 bytes, each 0x44. Both frame
// benchmarks send this buffer, so their payloads are equal.
const std::vector<uint8_t> kFrame(640, 0x44);

void BM_FrameToPartial_KivAsr(benchmark::State& state) {
  if (!orv::bench::BenchStandin().ok()) return state.SkipWithError("no stand-in");
  Partials partials;
  KivAsrListener listener;
  // Only calls with partial equal to 1 are counted; other results must not end a wait. The counter
  // arrives through user_data, as the lambda captures nothing.
  listener.on_result = [](int partial, const std::string&, void* u) {
    if (partial == 1) static_cast<Partials*>(u)->Add();
  };
  listener.user_data = &partials;
  KivConfig config;
  config.SetUrl(Url("everypartial").c_str());
  config.SetKey("bench-key");
  config.SetSrFormat("pcm");
  // Declared after partials, so it is destroyed first and the counter outlives it on the early
  // returns too.
  KivAsr asr;
  asr.Init(listener, config);
  asr.Start("", nullptr);
  std::vector<double> us;
  for (auto _ : state) {
    // Read before sending. Read afterwards, the count could already include a fast reply, and the
    // wait would then run into its timeout.
    const int seen = partials.Count();
    const auto begin = Clock::now();
    asr.SendAudio(kFrame.data(), static_cast<int>(kFrame.size()));
    if (!partials.WaitBeyond(seen)) return state.SkipWithError("no partial result");
    // The sample spans the send, the reply, the callback and the wake-up of this thread. The bare
    // benchmark times the same span, so the difference between the two medians is the wrapper's
    // share.
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
  }
  asr.End(true, nullptr);
  asr.Release();
  Report(state, us);
}
// The thread sleeps while it waits, so CPU time would leave out most of the round trip; hence real
// time. The fixed iteration count gives both sides equally many samples.
BENCHMARK(BM_FrameToPartial_KivAsr)->Iterations(2000)->UseRealTime();

// Needs no check of the kind of result, unlike the wrapper's listener, because it is registered
// for changed results alone.
void OnPartial(KivEvent* /*event*/, void* user) { static_cast<Partials*>(user)->Add(); }

void BM_FrameToPartial_KivRequest(benchmark::State& state) {
  if (!orv::bench::BenchStandin().ok()) return state.SkipWithError("no stand-in");
  Partials partials;
  const auto table = std::make_shared<KivSpeechCallback>();
  table->setOnRecognitionResultChanged(&OnPartial, &partials);
  KivClient client;
  // The unique_ptr owns the request and is declared after client, so the request is gone before
  // its client is destroyed.
  std::unique_ptr<KivRequest> request(client.createRecognizerRequest(table, nullptr));
  request->setParam("Url", Url("everypartial").c_str());
  request->setParam("appkey", "bench-key");
  request->setParam("format", "pcm");
  if (request->start() != 0) return state.SkipWithError("start failed");
  std::vector<double> us;
  for (auto _ : state) {
    const int seen = partials.Count();
    const auto begin = Clock::now();
    request->sendAudio(kFrame.data(), kFrame.size());
    if (!partials.WaitBeyond(seen)) return state.SkipWithError("no partial result");
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
  }
  request->cancel();
  Report(state, us);
}
BENCHMARK(BM_FrameToPartial_KivRequest)->Iterations(2000)->UseRealTime();


void BM_AssistantStart_KivVA(benchmark::State& state) {
  if (!orv::bench::BenchStandin().ok()) return state.SkipWithError("no stand-in");
  orv::test::NullVaListener listener;
  KivConfig config;
  config.SetUrl(Url("").c_str());
  config.SetKey("bench-key");
  // One object serves all iterations, started and cancelled in turn, so its construction and Init
  // stay out of the samples.
  KivVA va;
  va.Init(config, &listener);
  std::vector<double> us;
  for (auto _ : state) {
    VAParam param;
    param.start_tasks = 64;
    const auto begin = Clock::now();
    if (!va.Start(param)) return state.SkipWithError("start failed");
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
    state.PauseTiming();
    // Ends the session so that the next iteration starts afresh. The sample is already taken, and
    // the pause keeps this call out of the library's own time as well.
    va.Cancel();
    state.ResumeTiming();
  }
  Report(state, us);
}
BENCHMARK(BM_AssistantStart_KivVA)->Iterations(300)->UseRealTime();

void BM_AssistantStart_KivRequest(benchmark::State& state) {
  if (!orv::bench::BenchStandin().ok()) return state.SkipWithError("no stand-in");
  // Built once, so that composing the string is not timed and every iteration uses the same
  // address, as in the wrapper's benchmark.
  const std::string url = Url("");
  const auto table = std::make_shared<KivSpeechCallback>();
  KivClient client;
  std::vector<double> us;
  for (auto _ : state) {
    const auto begin = Clock::now();
    // Creating the request and setting its parameters fall inside the sample along with start(),
    // since a new request is made for each iteration.
    std::unique_ptr<KivRequest> request(client.createVirtualAssistantRequest(table));
    request->setParam("Url", url.c_str());
    request->setParam("appkey", "bench-key");
    request->setParam("start_jobs", "[\"asr|dialog\"]\n");
    if (request->start() != 0) return state.SkipWithError("start failed");
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
    state.PauseTiming();
    request->cancel();
    // Destroys the request while timing is paused. Left to the end of the scope, its destructor
    // would run after ResumeTiming and count towards the iteration.
    request.reset();
    state.ResumeTiming();
  }
  Report(state, us);
}
BENCHMARK(BM_AssistantStart_KivRequest)->Iterations(300)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
