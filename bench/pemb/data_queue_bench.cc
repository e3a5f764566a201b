// Reading 20 ms frames (320 samples) out of the recognizer's sample queue
// with a backlog of 1, 60 or 240 s queued, as 20 ms chunks (mode 0) or as
// one chunk (mode 1), paired with the floor: a flat buffer of the same
// samples behind a mutex, read frame by frame with a running offset.
//
//   build/<dir>/bench/pemb/pemb_data_queue_bench
//
// Every iteration fills both sides with the backlog and then writes a buffer
// twice the size of the last-level cache (not timed), so that every backlog
// is read from memory alike, then reads half a second (25 frames) from each
// side, the order alternating. Counters: ours_ns
// and floor_ns per frame (median over the iterations), ours_min_ns, ratio
// (median of the per-iteration ratios). Target: ours_ns flat within 1.2x
// from 1 s to 240 s, in both modes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "common/paired.h"
#include "pemb/data_queue.h"

namespace {

constexpr int32_t kFrame = 320;        // 20 ms at 16 kHz
constexpr int32_t kFramesTimed = 25;   // half a second: even 1 s of backlog never runs dry
constexpr int32_t kSamplesPerSecond = 16000;
constexpr size_t kEvictBytes = size_t{64} << 20;

// The floor: the samples in one array, a read offset, a mutex per read.
class FlatQueue {
 public:
  void Fill(const std::vector<short>& samples) {
    std::lock_guard<std::mutex> lock(mutex_);
    samples_ = samples;
    next_ = 0;
  }
  int32_t ReadExact(short* out, int32_t count) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (samples_.size() - next_ < static_cast<size_t>(count)) return 0;
    std::memcpy(out, samples_.data() + next_, sizeof(short) * static_cast<size_t>(count));
    next_ += static_cast<size_t>(count);
    return count;
  }

 private:
  std::mutex mutex_;
  std::vector<short> samples_;
  size_t next_ = 0;
};

double NowNs() {
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void BM_FramesOutOfBacklog(benchmark::State& state) {
  const bool one_chunk = state.range(0) != 0;
  const int32_t seconds = static_cast<int32_t>(state.range(1));
  std::vector<short> samples(static_cast<size_t>(seconds) * kSamplesPerSecond);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<short>(i * 7);
  pemb::DataBase<short> queue;
  FlatQueue flat;
  std::vector<short> frame(kFrame);
  std::vector<unsigned char> evict(kEvictBytes);
  std::vector<double> ours, floor, ratio;
  bool ours_first = true;
  for (auto _ : state) {
    queue.Clear();
    if (one_chunk) {
      queue.Push(samples.data(), static_cast<int32_t>(samples.size()));
    } else {
      for (size_t at = 0; at < samples.size(); at += kFrame) queue.Push(samples.data() + at, kFrame);
    }
    flat.Fill(samples);
    std::memset(evict.data(), static_cast<int>(evict[0] + 1), evict.size());
    benchmark::ClobberMemory();
    double o = 0, f = 0;
    for (int side = 0; side < 2; ++side) {
      const bool run_ours = (side == 0) == ours_first;
      const double t0 = NowNs();
      for (int32_t k = 0; k < kFramesTimed; ++k) {
        int32_t chunk = 0, offset = 0;
        const int32_t n = run_ours ? queue.ReadExact(frame.data(), kFrame, &chunk, &offset, true)
                                   : flat.ReadExact(frame.data(), kFrame);
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(frame.data());
      }
      (run_ours ? o : f) = (NowNs() - t0) / kFramesTimed;
    }
    ours_first = !ours_first;
    ours.push_back(o);
    floor.push_back(f);
    ratio.push_back(f > 0 ? o / f : 0);
  }
  if (queue.Size() != static_cast<int32_t>(samples.size()) - kFrame * kFramesTimed) {
    state.SkipWithError("the queue lost samples");
  }
  state.counters["ours_ns"] = orv::bench::Median(ours);
  state.counters["ours_min_ns"] = ours.empty() ? 0 : *std::min_element(ours.begin(), ours.end());
  state.counters["floor_ns"] = orv::bench::Median(floor);
  state.counters["ratio"] = orv::bench::Median(ratio);
}
BENCHMARK(BM_FramesOutOfBacklog)
    ->ArgNames({"one_chunk", "s"})
    ->ArgsProduct({{0, 1}, {1, 60, 240}})
    ->Iterations(200)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
