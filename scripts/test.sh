#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test:
#   1. the normal build, warnings as errors, all tests;
#   2. AddressSanitizer + UndefinedBehaviorSanitizer build, all tests but the
#      JVM ones;
#   3. ThreadSanitizer build, the same tests;
#   4. the aarch64 cross build, its tests under qemu-user;
#   5. a short run of every fuzz target.
# Any failure, or any sanitizer report, fails the run.
#
#   scripts/test.sh [stage ...]     stages: normal asan tsan aarch64 fuzz
# ORV_JOBS limits the parallel build and test jobs (default: the core count).
# The arm64 cross toolchain is installed only when the aarch64 stage runs.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

stages=("$@")
[ "${#stages[@]}" -gt 0 ] || stages=(normal asan tsan aarch64 fuzz)

deps=()
for stage in "${stages[@]}"; do
  if [ "$stage" = aarch64 ]; then deps=(--arm64); fi
done
bash scripts/install-deps.sh "${deps[@]}"

jobs=${ORV_JOBS:-$(nproc)}
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:halt_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
export CTEST_OUTPUT_ON_FAILURE=1

configure_and_build() {
  local dir=$1; shift
  cmake -S "$root" -B "$root/build/$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORV_WERROR=ON "$@" >/dev/null
  cmake --build "$root/build/$dir" -j "$jobs"
}

stage_start=0
begin_stage() {
  stage_start=$SECONDS
  echo "=== stage: $1"
}
end_stage() {
  echo "=== stage $1 took $((SECONDS - stage_start)) s"
}

run_ctest() {
  local dir=$1; shift
  (cd "$root/build/$dir" && ctest -j "$jobs" --timeout 300 "$@")
}

for stage in "${stages[@]}"; do
  begin_stage "$stage"
  case "$stage" in
    normal)
      configure_and_build ci-normal
      run_ctest ci-normal
      ;;
    asan)
      # -O1: what the sanitizers are made for, and much quicker to build.
      configure_and_build ci-asan -DORV_SANITIZE=address -DORV_BUILD_BENCH=OFF -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g"
      run_ctest ci-asan -LE jvm
      ;;
    tsan)
      configure_and_build ci-tsan -DORV_SANITIZE=thread -DORV_BUILD_BENCH=OFF -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g"
      run_ctest ci-tsan -LE jvm
      ;;
    aarch64)
      if [ -f cmake/toolchains/aarch64-linux-gnu.cmake ]; then
        # The release build without debug information keeps this stage short.
        configure_and_build ci-aarch64 -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/aarch64-linux-gnu.cmake" \
          -DCMAKE_BUILD_TYPE=Release -DORV_BUILD_BENCH=OFF
        file -L "$root/build/ci-aarch64/liborv.so"
        run_ctest ci-aarch64
      else
        echo "no aarch64 toolchain file yet"
      fi
      ;;
    fuzz)
      if [ -f fuzz/CMakeLists.txt ]; then
        configure_and_build ci-fuzz -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DORV_BUILD_FUZZ=ON \
          -DORV_BUILD_TESTS=OFF -DORV_BUILD_BENCH=OFF
        bash scripts/run-fuzz.sh "$root/build/ci-fuzz"
      else
        echo "no fuzz targets yet"
      fi
      ;;
    *)
      echo "unknown stage $stage" >&2
      exit 2
      ;;
  esac
  end_stage "$stage"
done
echo "=== all stages passed"
