/*
 * Reads the monotonic and the wall clock, and turns the gap between two nanosecond times into a
 * millisecond wait.
 */
#include "core/time_utils.h"

#include <sys/time.h>
#include <time.h>

namespace orv {

namespace {
constexpr int64_t kNsPerSecond = 1000000000LL;
constexpr int64_t kNsPerMs = 1000000LL;
}  // namespace

int64_t GetUptimeNs() {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * kNsPerSecond + ts.tv_nsec;
}

int TimeoutDelayMs(int64_t now_ns, int64_t due_ns) {
  if (now_ns >= due_ns) return 0;
  // Unsigned: due - now cannot overflow even for the extreme 64-bit values.
  const uint64_t delay = static_cast<uint64_t>(due_ns) - static_cast<uint64_t>(now_ns);
  if (delay > static_cast<uint64_t>(kMaxTimeoutDelayNs)) return -1;
  // Rounding up keeps a wait from ending before the due time: 1 ns left gives (1 + 999999) /
  // 1000000 = 1 ms, not 0.
  return static_cast<int>((delay + kNsPerMs - 1) / kNsPerMs);
}

double GetCurrentTimeMs() {
  struct timeval tv {};
  gettimeofday(&tv, nullptr);
  return static_cast<double>(tv.tv_sec) * 1000.0 + static_cast<double>(tv.tv_usec / 1000);
}

}  // namespace orv
