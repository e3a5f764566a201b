// Clocks shared by the message loop and its users.
//
// `GetUptimeNs` is the time base of every due time and every bounded wait: it
// reads the monotonic clock, so stepping the wall clock (network time, the
// user, a time-zone sync) neither fires timers early nor freezes them.
// `GetCurrentTimeMs` is wall-clock time for time stamps that leave the process.
//
// Thread-safety: all functions are pure or read a clock; call from any thread.
#ifndef ORV_CORE_TIME_UTILS_H_
#define ORV_CORE_TIME_UTILS_H_

#include <cstdint>

namespace orv {

// Monotonic time in nanoseconds (CLOCK_MONOTONIC; unrelated to the epoch).
int64_t GetUptimeNs();

// Milliseconds from `now_ns` until `due_ns`, rounded up: 0 when the due time
// has come, -1 when the wait is too long for a 32-bit millisecond time-out
// (more than kMaxTimeoutDelayNs away), which callers treat as "no limit".
constexpr int64_t kMaxTimeoutDelayNs = 2147483646000000LL;
int TimeoutDelayMs(int64_t now_ns, int64_t due_ns);

// Wall-clock milliseconds since the epoch, with sub-millisecond digits
// dropped (seconds * 1000 + microseconds / 1000).
double GetCurrentTimeMs();

}  // namespace orv

// The helpers are also reached unqualified, like the log printers.
using orv::GetCurrentTimeMs;
using orv::GetUptimeNs;
using orv::TimeoutDelayMs;

#endif  // ORV_CORE_TIME_UTILS_H_
