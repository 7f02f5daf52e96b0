#!/usr/bin/env bash
# Installs the Debian 12 packages that building and testing need; skips what is already there.
# With --tests, also the Node.js oracles that some tests run (scripts/install-test-oracles.sh).
set -euo pipefail

if [[ "${1:-}" == --tests ]]; then
  KARVELLO_WITH_TESTS=1 bash "$0"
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

# ---- karvello serve ---------------------------------------------------------------------------
# Build set: the HTTP server (with OpenSSL for HTTPS), the MQTT client library, and npm for the
# page's chart library (compiled into the program; serve_npm below).
packages+=(libcpp-httplib-dev libmosquitto-dev)
command -v npm >/dev/null || packages+=(nodejs npm)
# Test set (--tests): a real MQTT broker and the browser the page test drives.
if [[ "${KARVELLO_WITH_TESTS:-0}" == 1 ]]; then
  packages+=(mosquitto chromium)
fi
serve_npm() {
  # karvello serve: the page's chart library (build set, compiled into the program) and the
  # browser driver of the page test (test set), from the lock files in the tree.
  local here dirs dir
  here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
  dirs=("$here/src/serve/web")
  [[ "${KARVELLO_WITH_TESTS:-0}" != 1 ]] || dirs+=("$here/tests/serve/browser")
  for dir in "${dirs[@]}"; do
    # Only when the installed tree is older than the lock file (npm ci starts from scratch).
    if [[ ! "$dir/node_modules/.package-lock.json" -nt "$dir/package-lock.json" ]]; then
      npm ci --prefix "$dir" --no-audit --no-fund --loglevel=error >/dev/null
    fi
  done
}
# ---- end of karvello serve ----------------------------------------------------------------------

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]} == 0)); then
  serve_npm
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
serve_npm
