# Bash helpers that run the cloud stand-in (kiv_cloud_standin.py) for a script:
# source this file, then
#   standin_start <scratch dir> [record file]
#                                 starts it on a free loopback port (plain ws)
#                                 and sets STANDIN_WS_PORT and STANDIN_PID; with
#                                 a record file it writes there what it receives
#                                 (JSON lines); it ends by itself when the
#                                 shell that started it ends
#   standin_stop                  ends it (SIGTERM, then SIGKILL after 5 s)
# The caller's EXIT trap should call standin_stop.
readonly standin_python=/usr/bin/python3   # Debian's, with python3-websockets
readonly standin_ports_wait_s=15           # for the stand-in's ports line
readonly standin_stop_wait_s=5             # for the stand-in to end after SIGTERM
standin_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
STANDIN_PID=""
STANDIN_WS_PORT=""

standin_start() {
  # This shell (taken here: inside the background command below it would be
  # that command's own pid): the stand-in ends with it, however it ends.
  local scratch=$1 ports="" record=() parent=$BASHPID
  if [ -n "${2:-}" ]; then record=(--record "$2"); fi
  "$standin_python" "$standin_dir/kiv_cloud_standin.py" --scenario cloud --port 0 --parent "$parent" "${record[@]}" \
    >"$scratch/standin.ports" 2>"$scratch/standin.log" &
  STANDIN_PID=$!
  for _ in $(seq $((standin_ports_wait_s * 10))); do
    if [ "$(wc -l <"$scratch/standin.ports")" -ge 1 ]; then ports=$(head -n 1 "$scratch/standin.ports"); break; fi
    kill -0 "$STANDIN_PID" 2>/dev/null || break
    sleep 0.1
  done
  if [ -z "$ports" ]; then
    echo "the stand-in reported no ports within ${standin_ports_wait_s} s:" >&2
    cat "$scratch/standin.log" >&2
    return 1
  fi
  STANDIN_WS_PORT=$("$standin_python" -c 'import json, sys; print(int(json.loads(sys.argv[1])["ws"]))' "$ports")
}

standin_stop() {
  if [ -n "$STANDIN_PID" ] && kill -0 "$STANDIN_PID" 2>/dev/null; then
    kill -TERM "$STANDIN_PID" 2>/dev/null || true
    for _ in $(seq $((standin_stop_wait_s * 10))); do
      kill -0 "$STANDIN_PID" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$STANDIN_PID" 2>/dev/null || true
    wait "$STANDIN_PID" 2>/dev/null || true
  fi
  STANDIN_PID=""
}
