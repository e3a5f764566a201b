#!/usr/bin/env bash
# Runs the demo against a built tree: $1 is the build directory. It starts the
# local stand-in of the cloud service on a free loopback port (and always
# stops it), makes the speech for the voice dialog with espeak-ng (16 kHz
# mono 16-bit), and runs the Java demo (demo/java/.../demo/Demo.java) under
# -Xcheck:jni: it loads liborv.so as an application does, runs a voice
# dialog, a text dialog and a synthesis, and ends with "demo finished". Its
# files (workspace, WAV, the SDK's log) stay in a /tmp/orv-demo.* folder.
# ORV_LOG_LEVEL (0 verbose to 5 none, default 3) sets the SDK's log level;
# with ORV_DEMO_EXPECT_SILENT=1 (and level 5) the run fails when the SDK's log
# holds any line but those written before the level is known (README,
# "Initialising").
set -euo pipefail
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
readonly sentence="navigate to the nearest charging station"
# shellcheck source=../standin/standin.sh
source "$root/standin/standin.sh"

out=$(mktemp -d)
finish() {
  standin_stop
  rm -rf "$out"
}
trap finish EXIT
trap 'exit 130' INT TERM

for tool in java espeak-ng sox "$standin_python"; do
  command -v "$tool" >/dev/null || { echo "demo: $tool is missing (run scripts/install-deps.sh)" >&2; exit 1; }
done
for built in "$build/liborv.so" "$build/java/classes/com/corvane/xelt/orv/NativeOrv.class" \
    "$build/demo/classes/com/corvane/xelt/orv/demo/Demo.class"; do
  [ -e "$built" ] || { echo "demo: $built is not built" >&2; exit 1; }
done

# Speech for the voice dialog: 16 kHz mono 16-bit.
espeak-ng -w "$out/speech.wav" "$sentence"
sox -D "$out/speech.wav" -r 16000 -c 1 -b 16 -e signed-integer -L -t raw "$out/speech.raw"

# The stand-in of the cloud, on loopback, plain ws on a free port; its
# synthesizer speaks the text, and it detects the end of speech (vadafter)
# at a voice message that comes about a second after the speech (the local
# engine sends some 60 ms of voice in each).
standin_start "$out" || exit 1
voice_messages=$(( $(stat -c %s "$out/speech.raw") / 1280 + 3 ))
url="ws://127.0.0.1:$STANDIN_WS_PORT/cloud/speak/vadafter=$voice_messages"
echo "stand-in of the cloud service: $url (pid $STANDIN_PID)"

# The Java demo; the SDK's log goes to a file in its folder, not the terminal.
keep=$(mktemp -d "${TMPDIR:-/tmp}/orv-demo.XXXXXX")
if [ "${ORV_DEMO_CLEAN:-0}" = 1 ]; then
  trap 'finish; rm -rf "$keep"' EXIT
else
  echo "the demo's files stay in $keep"
fi
status=0
java -Xcheck:jni -Dorv.library="$build/liborv.so" -Dorv.log_level="${ORV_LOG_LEVEL:-3}" -cp "$build/java/classes:$build/demo/classes" \
  com.corvane.xelt.orv.demo.Demo "$url" "$out/speech.raw" "$sentence" "$keep" 2>"$keep/orv.log" | tee "$keep/demo.txt" || status=$?
# JNI's own checks write to the standard output or error: both must be clean.
if grep -E "WARNING in native method|WARNING: JNI local refs|FATAL ERROR in native method" "$keep/orv.log"; then
  echo "demo: the JVM reported JNI faults (see $keep/orv.log)" >&2
  exit 1
fi
[ "$status" -eq 0 ] || { echo "demo: exit status $status (the SDK's log: $keep/orv.log)" >&2; exit "$status"; }
[ "$(tail -n 1 "$keep/demo.txt")" = "demo finished" ] || { echo "demo: did not finish" >&2; exit 1; }
# The demo's debug folder is owner-only: no warning says otherwise.
if grep -F "is open to other users" "$keep/orv.log"; then
  echo "demo: the SDK warns of the demo's debug folder (see $keep/orv.log)" >&2
  exit 1
fi
if [ "${ORV_DEMO_EXPECT_SILENT:-0}" = 1 ]; then
  # The log's lines (logcat-shaped); before the first init sets the level only
  # the library's load and the version the demo asks for first are written.
  lines=$(grep -E '^[0-9]{2}-[0-9]{2} [0-9:.]+ +[0-9]+ +[0-9]+ [VDIWEF] ' "$keep/orv.log" || true)
  early='Xelt::NativeOrv: (register_native_method|init_jni enter|init_jni exit|native_get_version:.*)|Xelt::Utils: TextUtils::GetVersion .*'
  count=$(printf '%s' "$lines" | grep -c . || true)
  late=$(printf '%s\n' "$lines" | grep -vE "^[^ ]+ [^ ]+ +[0-9]+ +[0-9]+ [VDIWEF] ($early)\$" | grep . || true)
  if [ -n "$late" ] || [ "$count" -gt 6 ]; then
    echo "demo: lines in the SDK's log at a silent level ($count):" >&2
    printf '%s\n' "$lines" >&2
    exit 1
  fi
fi
