#!/usr/bin/env bash
# The synthesis effect chain against the sox command, as whole processes on
# the same WAV files and the same work (the effects in the chain's own
# order, no dither), paired and repeated with hyperfine.
#
#   bash bench/tts/chain_vs_sox.sh [BUILD_DIR] [ROUNDS] [RUNS]
#
# BUILD_DIR (default build/dev) holds bench/tts/tts_chain_file_static (the
# layers linked in) and tts_chain_file_shared (the layer as a shared library). For each
# chain and each input length (15, 60 and 240 s of speech-like audio) the
# script first checks that both programs write the very bytes sox writes,
# then runs ROUNDS (default 5) hyperfine sessions of RUNS (default 10) runs of
# each of the three commands. A round's ratio is our mean CPU time (user +
# system) over sox's; the table gives the median over the rounds, for CPU and
# for wall time, and the CPU milliseconds per second of audio (linear cost
# keeps it flat across lengths). Target: CPU ratio at most 0.95 everywhere.
set -euo pipefail

build=${1:-build/dev}
rounds=${2:-5}
runs=${3:-10}
bin="$build/bench/tts"
for tool in hyperfine sox python3; do
  command -v "$tool" >/dev/null || { echo "chain_vs_sox: $tool is missing (scripts/install-deps.sh)" >&2; exit 1; }
done
for program in tts_chain_file_static tts_chain_file_shared; do
  [ -x "$bin/$program" ] || { echo "chain_vs_sox: $bin/$program is not built" >&2; exit 1; }
done

work=$(mktemp -d /tmp/orv-chain-vs-sox.XXXXXX)
trap 'rm -rf "$work"' EXIT

# name | our option text | the sox command's effects in the chain's order
chains=(
  "pitch300-tempo1.2|pitch 300 tempo 1.2|tempo 1.2 pitch 300 rate 16000"
  "pitch100-tempo-s1.5|pitch 100 tempo -s 1.5|tempo -s 1.5 pitch 100 rate 16000"
  "eight-effects|highpass 100 tempo -s 1.2 pitch -200 equalizer 1000 2q 3 echo 0.8 0.7 60 0.25 reverb 30 lowpass 5000|lowpass 5000 reverb 30 channels 1 echo 0.8 0.7 60 0.25 equalizer 1000 2q 3 pitch -200 rate 16000 tempo -s 1.2 highpass 100"
)
lengths=(15 60 240)

for seconds in "${lengths[@]}"; do
  "$bin/tts_chain_file_static" --speech "$seconds" "$work/in$seconds.wav"
done

echo "load: $(uptime)"
printf '%-22s %5s  %-7s %10s %10s %10s %9s %9s\n' chain len_s linked ours_ms sox_ms ours_ms/s cpu_ratio wall_ratio
for entry in "${chains[@]}"; do
  IFS='|' read -r name options effects <<<"$entry"
  for seconds in "${lengths[@]}"; do
    in="$work/in$seconds.wav"
    sox -D -V1 "$in" "$work/sox.wav" $effects
    for program in tts_chain_file_static tts_chain_file_shared; do
      "$bin/$program" "$in" "$work/ours.wav" "$options" >/dev/null
      if ! cmp -s "$work/ours.wav" "$work/sox.wav"; then
        echo "chain_vs_sox: $program and sox differ for \"$options\" on $seconds s" >&2
        exit 1
      fi
    done
    for round in $(seq "$rounds"); do
      hyperfine -N --style none --warmup 1 --runs "$runs" --export-json "$work/round$round.json" \
        -n static "$bin/tts_chain_file_static $in $work/ours.wav '$options'" \
        -n shared "$bin/tts_chain_file_shared $in $work/ours.wav '$options'" \
        -n sox "sox -D -V1 $in $work/sox.wav $effects" >/dev/null 2>&1
    done
    python3 - "$work" "$rounds" "$name" "$seconds" <<'EOF'
import json, statistics, sys
work, rounds, name, seconds = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
per = {"static": [], "shared": []}
for r in range(1, rounds + 1):
    res = {x["command"]: x for x in json.load(open(f"{work}/round{r}.json"))["results"]}
    sox_cpu = res["sox"]["user"] + res["sox"]["system"]
    for side in per:
        cpu = res[side]["user"] + res[side]["system"]
        per[side].append((cpu, sox_cpu, cpu / sox_cpu, res[side]["median"] / res["sox"]["median"]))
for side, rows in per.items():
    ours = statistics.median(r[0] for r in rows) * 1000
    sox = statistics.median(r[1] for r in rows) * 1000
    print(f"{name:22s} {seconds:5d}  {side:7s} {ours:10.1f} {sox:10.1f} {ours / seconds:10.2f} "
          f"{statistics.median(r[2] for r in rows):9.3f} {statistics.median(r[3] for r in rows):9.3f}")
EOF
  done
done
