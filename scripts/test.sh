#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test:
#   1. the normal build, warnings as errors, all tests;
#   2. AddressSanitizer + UndefinedBehaviorSanitizer build, all tests but the
#      JVM ones;
#   3. ThreadSanitizer build, the same tests;
#   4. the aarch64 cross build, its tests under qemu-user;
#   5. a short run of every fuzz target;
#   6. the library built with clang's thread-safety analysis (ORV_THREAD_SAFETY):
#      a lock rule broken in src/ fails the build.
# Any failure, or any sanitizer report, fails the run.
#
#   scripts/test.sh [stage ...]     stages: normal asan tsan aarch64 fuzz threadsafety
# ORV_JOBS=N limits the parallel build and test jobs to about N at once:
# while a stage's tests run beside the next stage's build, each gets half
# of them (at least 1); a build or a test run alone gets all N (a build
# that started beside tests is restarted with all N once they end: make
# goes on from what is built). Without ORV_JOBS, each gets the core count,
# overlapping or not (so up to about twice the core count at once; the
# tests mostly wait on threads and sockets). Each build's log says its job
# count.
# The arm64 cross toolchain is installed only when the aarch64 stage runs.
# ORV_CLEAN_BUILDS=1 (set by .ci/run) removes a stage's build tree once its
# tests have passed, so that no more than two trees are on the disk at once;
# 0 (or unset) keeps every tree.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

case "${ORV_CLEAN_BUILDS:-0}" in
  0) clean_builds=false ;;
  1) clean_builds=true ;;
  *) echo "ORV_CLEAN_BUILDS must be 0 or 1, not \"$ORV_CLEAN_BUILDS\"" >&2; exit 2 ;;
esac

stages=("$@")
[ "${#stages[@]}" -gt 0 ] || stages=(normal asan tsan aarch64 fuzz threadsafety)

deps=()
for stage in "${stages[@]}"; do
  if [ "$stage" = aarch64 ]; then deps=(--arm64); fi
done
bash scripts/install-deps.sh "${deps[@]}"

jobs=${ORV_JOBS:-$(nproc)}
if [ -n "${ORV_JOBS:-}" ]; then overlap_jobs=$(( jobs > 1 ? jobs / 2 : 1 )); else overlap_jobs=$jobs; fi
build_jobs=$jobs
test_jobs=$jobs
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:halt_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
export CTEST_OUTPUT_ON_FAILURE=1

configure_and_build() {
  local dir=$1; shift
  cmake -S "$root" -B "$root/build/$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORV_WERROR=ON "$@" >/dev/null
  cmake --build "$root/build/$dir" -j "$build_jobs"
}

run_ctest() {
  local dir=$1; shift
  (cd "$root/build/$dir" && ctest -j "$test_jobs" --timeout 300 "$@")
}

# Each stage is a build and a run. The build of the next stage goes on in
# the background while this stage's tests run (they mostly wait on threads
# and sockets, and hold when the machine is busy), so the stages' builds
# cost little more than the first one.
build_stage() {
  case "$1" in
    normal)
      configure_and_build ci-normal
      ;;
    asan)
      # -O1: what the sanitizers are made for, and much quicker to build.
      configure_and_build ci-asan -DORV_SANITIZE=address -DORV_BUILD_BENCH=OFF -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g"
      ;;
    tsan)
      configure_and_build ci-tsan -DORV_SANITIZE=thread -DORV_BUILD_BENCH=OFF -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g"
      ;;
    aarch64)
      if [ -f cmake/toolchains/aarch64-linux-gnu.cmake ]; then
        # The release build without debug information keeps this stage short.
        configure_and_build ci-aarch64 -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/aarch64-linux-gnu.cmake" \
          -DCMAKE_BUILD_TYPE=Release -DORV_BUILD_BENCH=OFF
      fi
      ;;
    fuzz)
      if [ -f fuzz/CMakeLists.txt ]; then
        configure_and_build ci-fuzz -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DORV_BUILD_FUZZ=ON \
          -DORV_BUILD_TESTS=OFF -DORV_BUILD_BENCH=OFF
      fi
      ;;
    threadsafety)
      # The library targets only: the analysis runs as they compile.
      cmake -S "$root" -B "$root/build/ci-threadsafety" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORV_WERROR=ON \
        -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DORV_THREAD_SAFETY=ON \
        -DORV_BUILD_TESTS=OFF -DORV_BUILD_BENCH=OFF >/dev/null
      cmake --build "$root/build/ci-threadsafety" -j "$build_jobs" --target orv
      ;;
    *)
      echo "unknown stage $1" >&2
      return 2
      ;;
  esac
}

run_stage() {
  case "$1" in
    normal) run_ctest ci-normal ;;
    asan) run_ctest ci-asan -LE jvm ;;
    tsan) run_ctest ci-tsan -LE jvm ;;
    aarch64)
      if [ -f cmake/toolchains/aarch64-linux-gnu.cmake ]; then
        file -L "$root/build/ci-aarch64/liborv.so"
        run_ctest ci-aarch64
      else
        echo "no aarch64 toolchain file yet"
      fi
      ;;
    fuzz)
      if [ -f fuzz/CMakeLists.txt ]; then
        bash scripts/run-fuzz.sh "$root/build/ci-fuzz"
      else
        echo "no fuzz targets yet"
      fi
      ;;
    threadsafety) echo "the lock rules hold (checked by the build)" ;;
  esac
}

for stage in "${stages[@]}"; do
  case "$stage" in
    normal|asan|tsan|aarch64|fuzz|threadsafety) ;;
    *) echo "unknown stage $stage" >&2; exit 2 ;;
  esac
done

mkdir -p "$root/build"
df -h "$root/build" | tail -1 | awk '{print "=== disk: " $4 " free for build/"}'
build_pid=""
build_log=""
build_name=""
# start_build STAGE JOBS [again]: builds STAGE in the background with JOBS
# jobs; "again" adds to the log of a build that was stopped.
start_build() {
  build_name=$1
  build_log="$root/build/$1.build.log"
  build_jobs=$2
  [ "${3:-}" = again ] || : >"$build_log"
  echo "=== building $1 with $2 jobs (log: build/$1.build.log)"
  echo "=== building $1 with $2 jobs" >>"$build_log"
  # Its own process group (job control on for this one job), so that a
  # failed run can end the whole build with it.
  set -m
  build_stage "$1" >>"$build_log" 2>&1 &
  build_pid=$!
  set +m
}
finish_build() {
  local status=0
  wait "$build_pid" || status=$?
  build_pid=""
  if [ "$status" -ne 0 ]; then
    tail -60 "$build_log"
    echo "=== build of $1 FAILED"
    exit "$status"
  fi
}
stop_build() {
  if [ -n "$build_pid" ]; then
    kill -- "-$build_pid" 2>/dev/null || true
    wait "$build_pid" 2>/dev/null || true
  fi
}
trap stop_build EXIT
# Once the tests beside it have ended, a build that runs with half the jobs
# is stopped and started again with all of them (make keeps what it built).
widen_build() {
  if [ -n "$build_pid" ] && [ "$build_jobs" -lt "$jobs" ] && kill -0 "$build_pid" 2>/dev/null; then
    stop_build
    build_pid=""
    start_build "$build_name" "$jobs" again
  fi
}

start_build "${stages[0]}" "$jobs"
for i in "${!stages[@]}"; do
  stage=${stages[$i]}
  stage_start=$SECONDS
  finish_build "$stage"
  echo "=== stage: $stage (built in $((SECONDS - stage_start)) s more)"
  next=$((i + 1))
  test_jobs=$jobs
  if [ "$next" -lt "${#stages[@]}" ]; then
    start_build "${stages[$next]}" "$overlap_jobs"
    test_jobs=$overlap_jobs
  fi
  run_stage "$stage"
  widen_build
  if [ "$clean_builds" = true ]; then rm -rf "$root/build/ci-$stage"; fi
  echo "=== stage $stage took $((SECONDS - stage_start)) s"
done
echo "=== all stages passed"
