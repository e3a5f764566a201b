#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for a short while.
#   scripts/run-fuzz.sh <build dir> [seconds per target, default 20]
set -euo pipefail
build=$1
seconds=${2:-20}
shopt -s nullglob
lists=("$build"/fuzz/targets/*.txt)
if [ "${#lists[@]}" -eq 0 ]; then echo "no fuzz targets"; exit 0; fi
pids=()
for list in "${lists[@]}"; do
  read -r binary corpus < "$list"
  work=$(mktemp -d)
  [ -n "${corpus:-}" ] && [ -d "$corpus" ] && cp -r "$corpus"/. "$work"/
  echo "fuzz: $(basename "$binary") for ${seconds}s"
  # A fixed seed keeps the run repeatable: a finding is a finding every time.
  "$binary" -seed=1 -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 -print_final_stats=0 "$work" \
    >"$work.log" 2>&1 &
  pids+=("$!:$binary:$work")
done
status=0
for entry in "${pids[@]}"; do
  pid=${entry%%:*}; rest=${entry#*:}; binary=${rest%%:*}; work=${rest#*:}
  if wait "$pid"; then
    echo "fuzz: $(basename "$binary") clean"
  else
    echo "fuzz: $(basename "$binary") FAILED"; tail -40 "$work.log"; status=1
  fi
  rm -rf "$work" "$work.log"
done
exit $status
