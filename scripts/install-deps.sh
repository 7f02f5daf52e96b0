#!/usr/bin/env bash
# Installs the Debian 12 packages (and the pinned npm packages) a job needs; skips what is
# already there.
#
#   bash scripts/install-deps.sh build      building the libraries and the CLI, running the CLI
#                                           (what scripts/quickstart.sh needs)
#   bash scripts/install-deps.sh test       also the tests, benchmarks, fuzzing and checks, with
#                                           the tests' Node.js oracles, broker and browser
#   bash scripts/install-deps.sh package    also the Debian packages and their checks
#   bash scripts/install-deps.sh            all of these (what scripts/test.sh needs)
#   KARVELLO_CROSS=1 ...                    also the ARM cross compilers and qemu-user
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

build=(
  cmake ninja-build g++ pkg-config
  android-liblog-dev         # Android's liblog on Linux
  libcli11-dev nlohmann-json3-dev
  libssl-dev                 # karvello serve: HTTPS (its HTTP server is its own)
  libmosquitto-dev           # karvello serve: MQTT
)
# The karvello tool's libraries, needed to build it: the shell's line editor (BSD licence, not
# GPL readline) and the serial port list of `karvello ports`.
build+=(libedit-dev libserialport-dev)
test=(
  libgtest-dev libgmock-dev libbenchmark-dev
  libcpp-httplib-dev         # the HTTP client of the serve tests and benchmark
  openjdk-17-jdk-headless junit5
  gnuplot-nox
  jq                         # scripts/bench.sh reads the benchmarks' JSON
  clang libclang-rt-14-dev   # libFuzzer and the sanitizer runtimes
  clang-format-14 clang-tidy-14
  lld                        # the debug build links with it (much faster with debug information)
  help2man man-db            # the man pages, from the programs' --help, and man to read them
  zsh                        # the zsh completion is checked by zsh itself
  mosquitto                  # a real MQTT broker for karvello serve's fleet test
  openssl                    # the serve tests' certificates (HTTPS, the broker's TLS)
  chromium                   # the browser the page test drives
  tshark                     # Wireshark's LLRP dissector reads a recorded LLRP session
)
package=(
  dpkg-dev file              # cpack's DEB generator: dpkg-shlibdeps, and file to find binaries
  lintian
)
# npm is needed to build too: the page of karvello serve compiles in its chart library.
command -v npm >/dev/null || build+=(nodejs npm)

groups=("$@")
if ((${#groups[@]} == 0)); then
  groups=(build test package)
fi
packages=()
with_tests=0
for g in "${groups[@]}"; do
  case "$g" in
    build) packages+=("${build[@]}") ;;
    test) packages+=("${build[@]}" "${test[@]}"); with_tests=1 ;;
    package) packages+=("${build[@]}" "${package[@]}") ;;
    *) echo "install-deps: unknown group '$g' (build, test or package)" >&2; exit 2 ;;
  esac
done
if [[ "${KARVELLO_CROSS:-0}" == 1 ]]; then
  packages+=(g++-aarch64-linux-gnu g++-arm-linux-gnueabihf qemu-user-static)
  # The target's libraries for the cross-built tests, from Debian's multiarch packages.
  packages+=(libssl-dev:arm64 libssl-dev:armhf android-liblog-dev:arm64 android-liblog-dev:armhf)
fi

# The npm packages, at the versions the lock files in the tree pin: the page's chart library
# (build), the browser driver of the page test, the tests' oracles and the LLRP client (test).
npm_packages() {
  local dirs=("$here/apps/serve/web") dir
  ((with_tests == 0)) || dirs+=("$here/tests/apps/serve/browser" "$here/tests/layers/tags/oracle" "$here/tests/apps/serve/llrp/client")
  for dir in "${dirs[@]}"; do
    # Only when the installed tree is older than the lock file (npm ci starts from scratch).
    if [[ ! "$dir/node_modules/.package-lock.json" -nt "$dir/package-lock.json" ]]; then
      npm ci --prefix "$dir" --no-audit --no-fund --loglevel=error >/dev/null
    fi
  done
}

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]} > 0)); then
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
fi
npm_packages
