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

// Runs `ours` and `floor` `batch` times each per iteration.
template <typename Ours, typename Floor>
void RunPaired(benchmark::State& state, int batch, Ours&& ours, Floor&& floor) {
  using Clock = std::chrono::steady_clock;
  std::vector<double> ours_ns, floor_ns, ratio;
  bool ours_first = true;
  for (auto _ : state) {
    double o = 0, f = 0;
    for (int side = 0; side < 2; ++side) {
      const bool run_ours = (side == 0) == ours_first;
      const auto t0 = Clock::now();
      for (int i = 0; i < batch; ++i) {
        if (run_ours) {
          ours();
        } else {
          floor();
        }
      }
      const double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / batch;
      (run_ours ? o : f) = ns;
    }
    ours_first = !ours_first;
    ours_ns.push_back(o);
    floor_ns.push_back(f);
    ratio.push_back(f > 0 ? o / f : 0);
  }
  state.counters["ours_ns"] = Median(ours_ns);
  state.counters["floor_ns"] = Median(floor_ns);
  state.counters["ratio"] = Median(ratio);
}

}  // namespace orv::bench

#endif  // ORV_BENCH_COMMON_PAIRED_H_
