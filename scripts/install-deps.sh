#!/usr/bin/env bash
# Installs the Debian 12 packages that building and testing need; skips what is already there.
# With --tests, also the Node.js oracles that some tests run (scripts/install-test-oracles.sh).
set -euo pipefail

if [[ "${1:-}" == --tests ]]; then
  bash "$0"
  exec bash "$(dirname "$0")/install-test-oracles.sh"
fi

packages=(
  cmake ninja-build g++ pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libssl-dev                 # OpenSSL libcrypto: the test oracle for SM4
  android-liblog-dev         # Android's liblog on Linux
  openjdk-17-jdk-headless junit5
  libcli11-dev nlohmann-json3-dev
  gnuplot-nox
  jq                         # scripts/bench.sh reads the benchmarks' JSON
  clang libclang-rt-14-dev   # libFuzzer and the sanitizer runtimes
)
if [[ "${KARVELLO_CROSS:-0}" == 1 ]]; then
  packages+=(g++-aarch64-linux-gnu g++-arm-linux-gnueabihf qemu-user-static)
  # The target's libraries for the cross-built tests, from Debian's multiarch packages.
  packages+=(libssl-dev:arm64 libssl-dev:armhf android-liblog-dev:arm64 android-liblog-dev:armhf)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]} == 0)); then
  exit 0
fi
if [[ $(id -u) -ne 0 ]]; then
  echo "missing packages: ${missing[*]} (run this script as root, or install them)" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
if [[ "${KARVELLO_CROSS:-0}" == 1 ]]; then
  dpkg --add-architecture arm64
  dpkg --add-architecture armhf
fi
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
