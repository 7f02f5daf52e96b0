#!/usr/bin/env bash
# Installs the Debian 12 packages a job needs; skips what is already there.
#
#   bash scripts/install-deps.sh build      building the libraries and the CLI, running the CLI
#                                           (what scripts/quickstart.sh needs)
#   bash scripts/install-deps.sh test       also the tests, benchmarks, fuzzing and checks
#   bash scripts/install-deps.sh package    also the Debian packages and their checks
#   bash scripts/install-deps.sh            all of these (what scripts/test.sh needs)
#   KARVELLO_CROSS=1 ...                    also the ARM cross compilers and qemu-user
set -euo pipefail

build=(
  cmake ninja-build g++ pkg-config
  android-liblog-dev         # Android's liblog on Linux
  libcli11-dev nlohmann-json3-dev
)
# The karvello tool's libraries, needed to build it: the shell's line editor (BSD licence, not
# GPL readline) and the serial port list of `karvello ports`.
build+=(libedit-dev libserialport-dev)
test=(
  libgtest-dev libgmock-dev libbenchmark-dev
  libssl-dev                 # OpenSSL libcrypto: the test oracle for SM4
  openjdk-17-jdk-headless junit5
  gnuplot-nox
  jq                         # scripts/bench.sh reads the benchmarks' JSON
  clang libclang-rt-14-dev   # libFuzzer and the sanitizer runtimes
  clang-format-14 clang-tidy-14
  help2man man-db            # the man pages, from the programs' --help, and man to read them
  zsh                        # the zsh completion is checked by zsh itself
)
package=(
  dpkg-dev file              # cpack's DEB generator: dpkg-shlibdeps, and file to find binaries
  lintian
)

groups=("$@")
if ((${#groups[@]} == 0)); then
  groups=(build test package)
fi
packages=()
for g in "${groups[@]}"; do
  case "$g" in
    build) packages+=("${build[@]}") ;;
    test) packages+=("${build[@]}" "${test[@]}") ;;
    package) packages+=("${build[@]}" "${package[@]}") ;;
    *) echo "install-deps: unknown group '$g' (build, test or package)" >&2; exit 2 ;;
  esac
done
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
