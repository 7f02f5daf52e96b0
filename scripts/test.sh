#!/usr/bin/env bash
# Builds everything and runs every test, or runs the named stages.
#
#   bash scripts/test.sh            the README's test command: installs what is missing, builds
#                                   the debug preset and runs the whole suite (JVM, browser and
#                                   broker tests included)
#   bash scripts/test.sh all        CI (.ci/run): that suite, then every stage below
#   bash scripts/test.sh STAGE...   these stages only, in this order
#
# Stages (docs/reliability.md, HACKING.md):
#   suite     the debug build and the whole suite (KARVELLO_PRESET picks another preset)
#   format    every C/C++ file laid out by .clang-format (scripts/format.sh --check)
#   tidy      clang-tidy over the library, the JNI bridges and the virtual module (scripts/tidy.sh,
#             with the suite's build)
#   asan      the suite again under AddressSanitizer + UndefinedBehaviorSanitizer (the JVM tests,
#             the serve tests with a browser or a broker and the benchmarks' smoke runs excepted:
#             they ran in the suite)
#   tsan      the many-ports test under ThreadSanitizer
#   fuzz      a smoke run of every fuzz target (KARVELLO_FUZZ_SECONDS each, default 14)
#   cross     the link, frame, SM4, keystream, transaction and argument tests built for 32-bit
#             ARM and run under qemu-user
#   packages  the plain Release build, the Debian packages, lintian, an install simulation and
#             the consumer test on the unpacked packages (scripts/packages.sh)
# Each stage ends with its wall and CPU (user + system) time.
set -euo pipefail
cd "$(dirname "$0")/.."

all=(suite format tidy asan tsan fuzz cross packages)
stages=("$@")
if ((${#stages[@]} == 0)); then
  stages=(suite)
elif [[ "${stages[*]}" == all ]]; then
  stages=("${all[@]}")
fi
for s in "${stages[@]}"; do
  [[ " ${all[*]} " == *" $s "* ]] ||
    { echo "test: unknown stage '$s' (one of: ${all[*]}, or all)" >&2; exit 2; }
done

jobs="$(nproc)"
preset="${KARVELLO_PRESET:-debug}"

run_stage() {
  case "$1" in
    suite)
      bash scripts/install-deps.sh test
      cmake --preset "$preset"
      cmake --build --preset "$preset" -j "$jobs"
      # Two tests per core: most of the suite's time is waiting (time limits run out, paced
      # lines, a browser or a JVM starting), so one test per core leaves the cores half idle.
      # A test that compiles counts as two (PROCESSORS); the longest start first (COST).
      ctest --preset "$preset" -j "$((jobs * 2))"
      ;;
    format)
      bash scripts/install-deps.sh test
      bash scripts/format.sh --check
      ;;
    tidy)
      bash scripts/install-deps.sh test
      # The library, the JNI bridges and the virtual module. The CLI's and serve's sources
      # (CLI11, nlohmann/json, cpp-httplib) cost about a minute of CPU each to analyse, more than
      # this stage's share of CI: bash scripts/tidy.sh checks them with the rest.
      KARVELLO_TIDY_BUILD="build/$preset" bash scripts/tidy.sh lib layers/tags layers/epc \
        layers/reason sim
      ;;
    asan)
      bash scripts/install-deps.sh test
      cmake --preset asan
      cmake --build --preset asan -j "$jobs"
      ctest --preset asan -j "$((jobs * 2))"
      ;;
    tsan)
      bash scripts/install-deps.sh test
      cmake --preset tsan
      cmake --build --preset tsan -j "$jobs" --target test_many_ports
      ctest --preset tsan -R '^test_many_ports$'
      ;;
    fuzz)
      bash scripts/install-deps.sh test
      bash scripts/fuzz.sh
      ;;
    cross)
      KARVELLO_CROSS_TESTS=reduced bash scripts/cross-test.sh armhf
      ;;
    packages)
      bash scripts/packages.sh
      ;;
  esac
}

for s in "${stages[@]}"; do
  printf '\n=== %s (%s)\n' "$s" "$(date +%T)"
  # The time of the stage and of everything it ran, after its output.
  TIMEFORMAT="=== $s: %0R s wall, %0U s user + %0S s system CPU"
  time run_stage "$s"
done
printf '\n=== done (%s)\n' "$(date +%T)"
