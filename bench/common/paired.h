// Paired comparison of our code with its floor in the same run: every
// iteration times a batch of calls of each side, one right after the other
// (the order alternates), so both see the same machine load. Reported as
// medians over the iterations:
//   ours_ns, floor_ns   per call
//   ratio               median of the per-iteration ratios ours / floor
#ifndef ORV_BENCH_COMMON_PAIRED_H_
#define ORV_BENCH_COMMON_PAIRED_H_

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace orv::bench {

inline double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct PairedFigures {
  double ours = 0;   // median per call, in the clock's unit
  double floor = 0;  // median per call, in the clock's unit
  double ratio = 0;  // median of the per-iteration ratios ours / floor
};

// Runs `ours` and `floor` `batch` times each per iteration, timed by `now`
// (any clock answering a double).
template <typename Now, typename Ours, typename Floor>
PairedFigures MeasurePaired(benchmark::State& state, int batch, Now&& now, Ours&& ours, Floor&& floor) {
  std::vector<double> ours_times, floor_times, ratio;
  bool ours_first = true;
  for (auto _ : state) {
    double o = 0, f = 0;
    for (int side = 0; side < 2; ++side) {
      const bool run_ours = (side == 0) == ours_first;
      const double t0 = now();
      for (int i = 0; i < batch; ++i) {
        if (run_ours) {
          ours();
        } else {
          floor();
        }
      }
      (run_ours ? o : f) = (now() - t0) / batch;
    }
    ours_first = !ours_first;
    ours_times.push_back(o);
    floor_times.push_back(f);
    ratio.push_back(f > 0 ? o / f : 0);
  }
  return {Median(ours_times), Median(floor_times), Median(ratio)};
}

// The same on the monotonic clock, reported as the counters ours_ns,
// floor_ns and ratio.
template <typename Ours, typename Floor>
void RunPaired(benchmark::State& state, int batch, Ours&& ours, Floor&& floor) {
  const PairedFigures figures = MeasurePaired(
      state, batch,
      [] {
        return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now().time_since_epoch()).count();
      },
      ours, floor);
  state.counters["ours_ns"] = figures.ours;
  state.counters["floor_ns"] = figures.floor;
  state.counters["ratio"] = figures.ratio;
}

}  // namespace orv::bench

#endif  // ORV_BENCH_COMMON_PAIRED_H_
