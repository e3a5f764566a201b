// The benchmarks' stand-in of the cloud: one per program, started at first
// use, stopped when the program ends. Needs the tests' support library and
// ORV_BENCH_SOURCE_DIR, the source tree the stand-in script is found in.
#ifndef ORV_BENCH_COMMON_STANDIN_RIG_H_
#define ORV_BENCH_COMMON_STANDIN_RIG_H_

#include <cstdlib>

#include "core/log.h"
#include "platform/android_log.h"
#include "support/standin.h"

namespace orv::bench {

// For the whole run: logging off, and the source tree known to the tests'
// support (ORV_SOURCE_DIR, unless already set).
inline void BenchSetUp() {
  static const bool done = [] {
    orv::platform::SetLogToStderr(false);
    SetLogLevel(kLogLevelNone);
    setenv("ORV_SOURCE_DIR", ORV_BENCH_SOURCE_DIR, 0);
    return true;
  }();
  (void)done;
}

inline orv::test::Standin& BenchStandin() {
  BenchSetUp();
  orv::test::Standin::Options options;
  options.script = "standin/kiv_cloud_standin.py";
  static orv::test::Standin standin(options);
  return standin;
}

}  // namespace orv::bench

#endif  // ORV_BENCH_COMMON_STANDIN_RIG_H_
