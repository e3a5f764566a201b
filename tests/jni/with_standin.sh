#!/usr/bin/env bash
# Runs a command with the cloud stand-in on a free loopback port; the command
# finds its URL in ORV_STANDIN_URL (ws://127.0.0.1:<port>/cloud/speak).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../../standin/standin.sh
source "$here/../../standin/standin.sh"
scratch=$(mktemp -d)
trap 'standin_stop; rm -rf "$scratch"' EXIT
standin_start "$scratch"
export ORV_STANDIN_URL="ws://127.0.0.1:$STANDIN_WS_PORT/cloud/speak"
status=0
"$@" || status=$?
exit "$status"
