#!/usr/bin/env bash
# Installs what is missing, builds the SDK and runs the demo against the local
# stand-in of the cloud service.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
bash scripts/install-deps.sh
cmake -S "$root" -B "$root/build/demo" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORV_BUILD_TESTS=OFF -DORV_BUILD_BENCH=OFF >/dev/null
cmake --build "$root/build/demo" -j "${ORV_JOBS:-$(nproc)}"
exec bash "$root/demo/run.sh" "$root/build/demo"
