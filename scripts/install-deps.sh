#!/usr/bin/env bash
# Installs, from Debian's packages, whatever the build, the tests and the demo
# need and this machine does not have yet. Safe to run again: it only asks
# apt-get for packages that are missing.
#
#   scripts/install-deps.sh            native build, tests and demo
#   scripts/install-deps.sh --arm64    also the aarch64 cross toolchain and the
#                                      arm64 builds of the libraries
set -euo pipefail

want_arm64=0
for arg in "$@"; do
  case "$arg" in
    --arm64) want_arm64=1 ;;
    *) echo "usage: $0 [--arm64]" >&2; exit 2 ;;
  esac
done

native=(
  build-essential cmake pkg-config clang libclang-rt-14-dev
  libjsoncpp-dev uuid-dev libopus-dev libogg-dev libsox-dev libmbedtls-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  openjdk-17-jdk-headless python3 python3-websockets
  opus-tools sox libsox-fmt-base openssl file espeak-ng hyperfine
)
arm64=(
  g++-aarch64-linux-gnu qemu-user-static
  libjsoncpp-dev:arm64 uuid-dev:arm64 libopus-dev:arm64 libogg-dev:arm64
  libsox-dev:arm64 libmbedtls-dev:arm64 libgtest-dev:arm64 libgmock-dev:arm64
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

missing() {
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || echo "$p"
  done
}

todo=($(missing "${native[@]}"))
if [ "$want_arm64" -eq 1 ]; then
  if ! dpkg --print-foreign-architectures | grep -qx arm64; then
    $SUDO dpkg --add-architecture arm64
    updated=0
  fi
  todo+=($(missing "${arm64[@]}"))
fi

if [ "${#todo[@]}" -eq 0 ]; then
  echo "install-deps: nothing missing"
  exit 0
fi

echo "install-deps: installing ${todo[*]}"
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${todo[@]}"
