#!/usr/bin/env bash
# javadoc over the SDK's Java sources (java/) with every doclint check on:
# no error and no warning (a public member without a comment is one).
#   javadoc_test.sh SOURCE_DIR JDK_BIN
set -euo pipefail
source_dir=$1 jdk=$2
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
status=0
"$jdk/javadoc" -Xdoclint:all -quiet -encoding UTF-8 -d "$out/html" -sourcepath "$source_dir/java" \
  com.corvane.xelt.orv >"$out/log" 2>&1 || status=$?
cat "$out/log"
[ "$status" -eq 0 ] || { echo "javadoc exited with $status" >&2; exit 1; }
if grep -E "warning|error" "$out/log" >/dev/null; then
  echo "javadoc reported warnings or errors" >&2
  exit 1
fi
