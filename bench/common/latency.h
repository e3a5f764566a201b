// Latency figures of a benchmark's samples.
#ifndef ORV_BENCH_COMMON_LATENCY_H_
#define ORV_BENCH_COMMON_LATENCY_H_

#include <algorithm>
#include <cstdint>
#include <vector>

namespace orv::bench {

// The sample at `fraction` (0.5 the median, 0.99 the 99th percentile) of
// nanosecond samples, in microseconds; 0 without samples.
inline double PercentileUs(std::vector<int64_t> ns, double fraction) {
  if (ns.empty()) return 0;
  std::sort(ns.begin(), ns.end());
  const size_t index = std::min(ns.size() - 1, static_cast<size_t>(fraction * static_cast<double>(ns.size())));
  return static_cast<double>(ns[index]) / 1000.0;
}

}  // namespace orv::bench

#endif  // ORV_BENCH_COMMON_LATENCY_H_
