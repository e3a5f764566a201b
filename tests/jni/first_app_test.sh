#!/usr/bin/env bash
# The README's first application, taken from README.md itself (the Java
# listing between the "first-application listing" markers), compiled and run
# against the cloud stand-in on loopback: one voice dialog and one synthesis.
#
#   first_app_test.sh build   SOURCE_DIR BUILD_DIR JDK_BIN
#       against the build tree (liborv.so and the compiled Java classes)
#   first_app_test.sh install SOURCE_DIR BUILD_DIR JDK_BIN CC
#       after `cmake --install BUILD_DIR --prefix <scratch>`: the library, the
#       header and the Java sources come from the prefix only; a C program
#       built against the installed header and library prints the version
set -euo pipefail
mode=$1 source_dir=$2 build=$3 jdk=$4
# shellcheck source=../../standin/standin.sh
source "$source_dir/standin/standin.sh"
scratch=$(mktemp -d)
trap 'standin_stop; rm -rf "$scratch"' EXIT

# The listing, exactly as the README shows it.
awk '/<!-- first-application listing: end -->/ { inside = 0 }
     inside && !/^```/ { print }
     /<!-- first-application listing: begin -->/ { inside = 1 }' "$source_dir/README.md" >"$scratch/FirstApp.java"
grep -q "public class FirstApp" "$scratch/FirstApp.java" || { echo "no listing found in README.md" >&2; exit 1; }

case "$mode" in
  build)
    libdir=$build
    classes=$build/java/classes
    ;;
  install)
    cc=$5
    prefix=$scratch/prefix
    cmake --install "$build" --prefix "$prefix" >"$scratch/install.log"
    library=$(find "$prefix" -name liborv.so -print -quit)
    [ -n "$library" ] || { echo "cmake --install put no liborv.so under the prefix" >&2; cat "$scratch/install.log" >&2; exit 1; }
    libdir=$(dirname "$library")
    header=$prefix/include/orv/orv_api.h
    java_sources=$prefix/share/orv/java/com/corvane/xelt/orv
    for file in "$header" "$java_sources/NativeOrv.java" "$java_sources/KwsResult.java" "$java_sources/AsrResult.java"; do
      [ -f "$file" ] || { echo "cmake --install did not install $file" >&2; exit 1; }
    done
    # The header is plain C and all it needs is installed; the library links.
    cat >"$scratch/version.c" <<'C'
#include <stdio.h>
#include <orv/orv_api.h>
int main(void) {
  printf("installed liborv.so: version %s\n", orv_get_version(NULL));
  return 0;
}
C
    "$cc" -std=c99 -Wall -Wextra -Werror -I"$prefix/include" "$scratch/version.c" -L"$libdir" -lorv \
      -Wl,-rpath,"$libdir" -o "$scratch/version"
    "$scratch/version"
    classes=$scratch/classes
    "$jdk/javac" -Xlint:all -Werror -encoding UTF-8 -d "$classes" "$java_sources"/*.java
    ;;
  *)
    echo "usage: $0 build|install SOURCE_DIR BUILD_DIR JDK_BIN [CC]" >&2
    exit 2
    ;;
esac

"$jdk/javac" -Xlint:all -Werror -encoding UTF-8 -cp "$classes" -d "$scratch/app" "$scratch/FirstApp.java"
standin_start "$scratch"
url="ws://127.0.0.1:$STANDIN_WS_PORT/cloud/speak"
status=0
# The SDK's log (standard error) goes to a file, shown when something fails.
"$jdk/java" -Xcheck:jni -Djava.library.path="$libdir" -cp "$classes:$scratch/app" FirstApp "$url" "$scratch/workspace" \
  2>"$scratch/orv.log" | tee "$scratch/out.txt" || status=$?
if grep -E "WARNING in native method|WARNING: JNI local refs|FATAL ERROR in native method" "$scratch/orv.log"; then
  echo "the JVM reported JNI faults" >&2
  exit 1
fi
[ "$status" -eq 0 ] || { tail -n 50 "$scratch/orv.log" >&2; echo "the first application ended with status $status" >&2; exit 1; }
# What the README says the run shows: the recognition result that finishes
# the voice dialog, and the synthesis's end event.
grep -q "^EVENT_ASR_RESULT code 0 finish true" "$scratch/out.txt" || { echo "no finishing EVENT_ASR_RESULT" >&2; exit 1; }
grep -q "^synthesis event 1 code 0" "$scratch/out.txt" || { echo "no synthesis end event" >&2; exit 1; }
[ "$(tail -n 1 "$scratch/out.txt")" = "first application: ok" ] || { echo "the first application did not finish" >&2; exit 1; }
