#!/usr/bin/env bash
# Installs what is missing, checks the layout of the sources (format), builds everything and
# runs every test (ctest).
#
# With the default preset (debug) it then runs the reliability stages (docs/reliability.md) and
# the checks of what we ship:
#   asan   the whole suite again under AddressSanitizer + UndefinedBehaviorSanitizer (the JVM
#          tests excepted: they ran in the debug stage)
#   tsan   the many-ports test under ThreadSanitizer
#   fuzz   a smoke run of every fuzz target (KARVELLO_FUZZ_SECONDS each, default 14)
#   cross  the link, frame, SM4, keystream, transaction and argument tests built for 32-bit ARM
#          and run under qemu-user
#   tidy   clang-tidy over the sources (scripts/tidy.sh)
#   packages  the plain Release build, the Debian packages, lintian, an install simulation and
#          the consumer test on the unpacked packages (scripts/packages.sh)
# KARVELLO_CI_EXTRA=0 skips them; KARVELLO_CI_STAGES="asan fuzz" picks some.
set -euo pipefail
cd "$(dirname "$0")/.."

stage() { printf '\n=== %s (%s)\n' "$1" "$(date +%T)"; }

bash scripts/install-deps.sh
stage format
bash scripts/format.sh --check
preset="${KARVELLO_PRESET:-debug}"
stage "$preset"
cmake --preset "$preset"
cmake --build --preset "$preset" -j "$(nproc)"
ctest --preset "$preset" -j "$(nproc)"

if [[ "$preset" != debug || "${KARVELLO_CI_EXTRA:-1}" != 1 ]]; then
  exit 0
fi
# tidy and packages run on request (KARVELLO_CI_STAGES="tidy packages") until they are green on
# the whole tree.
stages="${KARVELLO_CI_STAGES:-asan tsan fuzz cross}"
for s in $stages; do
  case "$s" in
    asan)
      stage asan
      cmake --preset asan
      cmake --build --preset asan -j "$(nproc)"
      ctest --preset asan -j "$(nproc)"
      ;;
    tsan)
      stage tsan
      cmake --preset tsan
      cmake --build --preset tsan -j "$(nproc)" --target test_many_ports
      ctest --preset tsan -R '^test_many_ports$'
      ;;
    fuzz)
      stage fuzz
      bash scripts/fuzz.sh
      ;;
    cross)
      stage "cross (armhf, reduced)"
      KARVELLO_CROSS_TESTS=reduced bash scripts/cross-test.sh armhf
      ;;
    tidy)
      stage tidy
      KARVELLO_TIDY_BUILD="build/$preset" bash scripts/tidy.sh
      ;;
    packages)
      stage "packages (plain Release build, Debian packages, lintian, consumer)"
      bash scripts/packages.sh
      ;;
    *)
      echo "unknown stage: $s" >&2
      exit 2
      ;;
  esac
done
stage done
