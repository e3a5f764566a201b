#!/usr/bin/env bash
# Runs the demo against a built tree: $1 is the build directory.
#   1. the Java program loads liborv.so as an application does;
#   2. the native demo (demo/native/orv_demo.cc, linked against liborv.so)
#      runs a voice turn and a synthesis against the local stand-in of the
#      cloud service, which this script starts on a free loopback port and
#      always stops.
set -euo pipefail
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
readonly python=/usr/bin/python3   # Debian's, with python3-websockets
readonly ports_wait_s=15           # for the stand-in's ports line
readonly stop_wait_s=5             # for the stand-in to end after SIGTERM
readonly sentence="navigate to the nearest charging station"

out=$(mktemp -d)
standin_pid=""
stop_standin() {
  if [ -n "$standin_pid" ] && kill -0 "$standin_pid" 2>/dev/null; then
    kill -TERM "$standin_pid" 2>/dev/null || true
    for _ in $(seq $((stop_wait_s * 10))); do
      kill -0 "$standin_pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$standin_pid" 2>/dev/null || true
    wait "$standin_pid" 2>/dev/null || true
  fi
  rm -rf "$out"
}
trap stop_standin EXIT
trap 'exit 130' INT TERM

for tool in javac java espeak-ng sox "$python"; do
  command -v "$tool" >/dev/null || { echo "demo: $tool is missing (run scripts/install-deps.sh)" >&2; exit 1; }
done
[ -x "$build/demo/orv_demo" ] || { echo "demo: $build/demo/orv_demo is not built" >&2; exit 1; }

# 1. The Java loader.
javac -d "$out/java" "$here"/java/*.java
java -cp "$out/java" -Dorv.library="$build/liborv.so" Demo

# The stand-in of the cloud, on loopback, plain ws on a free port.
"$python" "$root/standin/kiv_cloud_standin.py" --scenario cloud --port 0 >"$out/ports" 2>"$out/standin.log" &
standin_pid=$!
ports=""
for _ in $(seq $((ports_wait_s * 10))); do
  if [ "$(wc -l <"$out/ports")" -ge 1 ]; then ports=$(head -n 1 "$out/ports"); break; fi
  kill -0 "$standin_pid" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$ports" ]; then
  echo "demo: the stand-in reported no ports within ${ports_wait_s} s:" >&2
  cat "$out/standin.log" >&2
  exit 1
fi
ws_port=$("$python" -c 'import json, sys; print(int(json.loads(sys.argv[1])["ws"]))' "$ports")
echo "stand-in of the cloud service: ws://127.0.0.1:$ws_port (pid $standin_pid)"

# Speech for the voice turn: 16 kHz mono 16-bit.
espeak-ng -w "$out/speech.wav" "$sentence"
sox -D "$out/speech.wav" -r 16000 -c 1 -b 16 -e signed-integer -L -t raw "$out/speech.raw"

# 2. The native demo. Its files stay in a folder of their own.
keep=$(mktemp -d "${TMPDIR:-/tmp}/orv-demo.XXXXXX")
"$build/demo/orv_demo" "ws://127.0.0.1:$ws_port/cloud" "$out/speech.raw" "$sentence" "$keep"
echo "demo finished"
