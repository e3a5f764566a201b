#!/usr/bin/env bash
# Runs the demo program against a built tree: $1 is the build directory.
set -euo pipefail
build=$1
here=$(cd "$(dirname "$0")" && pwd)
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
javac -d "$out" "$here"/java/*.java
java -cp "$out" -Dorv.library="$build/liborv.so" Demo
