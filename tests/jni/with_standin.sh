#!/usr/bin/env bash
# Runs a command with the cloud stand-in on a free loopback port; the command
# finds its URL in ORV_STANDIN_URL (ws://127.0.0.1:<port>/cloud/speak) and
# what the stand-in received in the file ORV_STANDIN_RECORDS (JSON lines).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../../standin/standin.sh
source "$here/../../standin/standin.sh"
scratch=$(mktemp -d)
trap 'standin_stop; rm -rf "$scratch"' EXIT
export ORV_STANDIN_RECORDS="$scratch/records.jsonl"
standin_start "$scratch" "$ORV_STANDIN_RECORDS"
export ORV_STANDIN_URL="ws://127.0.0.1:$STANDIN_WS_PORT/cloud/speak"
status=0
"$@" || status=$?
exit "$status"
