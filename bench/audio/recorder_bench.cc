// Recorder: latency of one microphone frame from the application's
// need-audio callback (the moment it returns its bytes) to the recorder's
// listener, through the audio manager's callback thread and
// "recorder_thread". The recorder reads every 1 ms so that both threads wake
// from idle for every frame, as they do at the real 10 ms interval.
// Reports the median and the 99th percentile in microseconds.
//
//   build/<dir>/bench/audio/audio_recorder_bench
#include <benchmark/benchmark.h>
#include <json/value.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "audio/recorder_manager.h"
#include "common/latency.h"
#include "common/paired.h"
#include "core/json_writer.h"
#include "core/log.h"

namespace {

using Clock = std::chrono::steady_clock;

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

class InstantApp : public orv::AudioHost {
 public:
  int32_t RequestAudioData(void* buffer, int32_t length) override {
    std::memset(buffer, 0x11, static_cast<size_t>(length));
    answered_ns.store(NowNs());
    return length;
  }
  void RequestAudioState(int32_t) override {}
  void OnRmsChanged(float*, int32_t) override {}
  std::atomic<int64_t> answered_ns{0};
};

struct Sink {
  static void OnFrame(void* user, const int16_t*, int32_t, int32_t) {
    auto* sink = static_cast<Sink*>(user);
    const int64_t latency = NowNs() - sink->app->answered_ns.load();
    std::lock_guard<std::mutex> lock(sink->mutex);
    sink->latencies_ns.push_back(latency);
    sink->changed.notify_all();
  }
  InstantApp* app = nullptr;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<int64_t> latencies_ns;
};

void BM_RecorderFrameHandOver(benchmark::State& state) {
  SetLogLevel(kLogLevelNone);
  InstantApp app;
  Sink sink;
  sink.app = &app;
  orv::RecorderListener listener;
  listener.on_audio_data = &Sink::OnFrame;
  listener.user_data = &sink;

  Json::Value member;
  orv::ParseJson(
      "{\"mic\":{\"name\":\"bench\",\"sample_rate\":16000,\"bits_per_sample\":16,\"channels\":1,"
      "\"recording_interval\":1,\"cei_frame_time_len\":20}}",
      orv::JsonParseMode::kLenient, &member);
  std::vector<AudioConfig> configs;
  ParseAudioConfig(0, member, &configs);

  orv::RecorderManager recorder;
  recorder.RegisterConfig(configs.at(0));
  recorder.SelectRecorder(0);
  recorder.PushNewListener(&listener);
  recorder.Initialize(&app, true, false, true, orv::RecorderDebugSave());
  recorder.Start();
  size_t seen = 0;
  for (auto _ : state) {
    std::unique_lock<std::mutex> lock(sink.mutex);
    sink.changed.wait_for(lock, std::chrono::seconds(5), [&] { return sink.latencies_ns.size() > seen; });
    seen = sink.latencies_ns.size();
  }
  recorder.Release();
  std::vector<int64_t> latencies;
  {
    std::lock_guard<std::mutex> lock(sink.mutex);
    latencies = sink.latencies_ns;
  }
  state.counters["median_us"] = orv::bench::PercentileUs(latencies, 0.5);
  state.counters["p99_us"] = orv::bench::PercentileUs(latencies, 0.99);
  state.counters["frames"] = static_cast<double>(latencies.size());
  SetLogLevel(kLogLevelVerbose);
}
BENCHMARK(BM_RecorderFrameHandOver)->Iterations(2000)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The level of one 20 ms frame, computed on every read of 16-bit audio,
// paired with the floor: a plain loop over the same frame as int16_t samples
// (sum of magnitudes, mean, 20 log10, the same scaling and clamping).
// Counters (see common/paired.h): ours_ns, floor_ns per frame, ratio.
// Target: ratio at most 1.1.
float PlainLevel(const int16_t* samples, int count) {
  float sum = 1.0f;
  for (int i = 0; i < count; ++i) sum += static_cast<float>(std::abs(static_cast<int32_t>(samples[i])));
  const float decibels = static_cast<float>(20.0 * std::log10(static_cast<double>(sum / static_cast<float>(count))));
  return std::min(0.0f, std::max(-160.0f, std::fma(decibels, 160.0f / 90.0f, -160.0f)));
}

void BM_CalculateRms(benchmark::State& state) {
  std::vector<int16_t> frame(320);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<int16_t>(i * 2731);
  if (orv::AudioManagerIf::CalculateRms(frame.data(), 640) != PlainLevel(frame.data(), 320)) {
    state.SkipWithError("the floor computes another level");
    return;
  }
  orv::bench::RunPaired(
      state, 2000, [&] { benchmark::DoNotOptimize(orv::AudioManagerIf::CalculateRms(frame.data(), 640)); },
      [&] { benchmark::DoNotOptimize(PlainLevel(frame.data(), 320)); });
}
BENCHMARK(BM_CalculateRms)->Iterations(200);

}  // namespace

BENCHMARK_MAIN();
