#!/usr/bin/env bash
# Cross-builds the library, the virtual module and the tests for 64-bit and 32-bit ARM Linux with
# Debian's cross compilers, and runs the tests under qemu-user.
#
#   scripts/cross-test.sh                  both architectures, every test
#   scripts/cross-test.sh armhf            one architecture (aarch64 or armhf)
#   KARVELLO_CROSS_TESTS=reduced ...       only the link, frame, SM4, keystream, transaction and
#                                          argument tests (what CI runs)
#
# Needs the cross packages (KARVELLO_CROSS=1 scripts/install-deps.sh installs them, with the
# target's OpenSSL and liblog from Debian's multiarch packages). GoogleTest is built for the
# target from /usr/src/googletest inside each build. Java, the JNI tests and the benchmarks are
# left out: they need a JVM and libbenchmark of the target.
set -euo pipefail
cd "$(dirname "$0")/.."

KARVELLO_CROSS=1 bash scripts/install-deps.sh

archs=("$@")
if ((${#archs[@]} == 0)); then
  archs=(aarch64 armhf)
fi
reduced='^(test_frame|test_link|test_sm4|test_keystream|test_transaction|test_argument_safety)$'

status=0
for arch in "${archs[@]}"; do
  case "$arch" in
    aarch64) triplet=aarch64-linux-gnu ;;
    armhf) triplet=arm-linux-gnueabihf ;;
    *) echo "unknown architecture: $arch (aarch64 or armhf)" >&2; exit 2 ;;
  esac
  build="${KARVELLO_CROSS_BUILD:-build/cross}-$arch"
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKARVELLO_WERROR=ON \
    -DCMAKE_TOOLCHAIN_FILE="cmake/toolchain-$triplet.cmake" \
    -DKARVELLO_BUILD_JAVA=OFF -DKARVELLO_BUILD_BENCH=OFF -DKARVELLO_BUILD_SERVE=OFF >/dev/null
  filter=()
  if [[ "${KARVELLO_CROSS_TESTS:-all}" == reduced ]]; then
    filter=(-R "$reduced")
    targets=(test_frame test_link test_sm4 test_keystream test_transaction test_argument_safety
             KarvelloAPI2)
    cmake --build "$build" -j 2 --target "${targets[@]}"
  else
    cmake --build "$build" -j 2
  fi
  echo "== $arch: tests under $(grep -m1 '^KARVELLO_QEMU:' "$build/CMakeCache.txt" | cut -d= -f2)"
  # A test that starts another target program (the CLI tests run the karvello binary; one
  # keystream test re-executes itself to see the library as loaded) needs the kernel to hand
  # foreign binaries to qemu (binfmt_misc), which containers usually lack: those are left out.
  # qemu-user runs each test several times slower: the time limit per test grows with it.
  if ! GTEST_FILTER='-SecureBeforeInitKey.*' ctest --test-dir "$build" -j 2 --output-on-failure \
      --timeout 1200 -E '^test_cli$' "${filter[@]}"; then
    status=1
  fi
done
exit "$status"
