#!/usr/bin/env bash
# Builds the libFuzzer targets (the "fuzz" preset: clang, AddressSanitizer, UndefinedBehavior-
# Sanitizer) and runs each one from its seed corpus in fuzz/corpus.
#
#   scripts/fuzz.sh                      smoke run, KARVELLO_FUZZ_SECONDS (default 20) per target
#   KARVELLO_FUZZ_RUNS=10000000 scripts/fuzz.sh    long run: that many executions per target
#   scripts/fuzz.sh reply decode         only the named targets
#
# Inputs that grow coverage go to <build>/corpus/<target> (kept between runs; the committed
# seeds are only read). A crash, a sanitizer report or a violated property stops that target,
# leaves the input as <build>/artifacts/<target>-crash-* and makes the script fail. The closing
# line per target gives the executions it made.
set -euo pipefail
cd "$(dirname "$0")/.."

build="${KARVELLO_FUZZ_BUILD:-build/fuzz}"
seconds="${KARVELLO_FUZZ_SECONDS:-20}"
runs="${KARVELLO_FUZZ_RUNS:-}"
targets=("$@")
if ((${#targets[@]} == 0)); then
  targets=(receiver_plain receiver_secure frame reply decode layout epc)
fi

cmake --preset fuzz -B "$build" >/dev/null
cmake --build "$build" --target karvello_fuzz -j 2 >/dev/null

limit=(-max_total_time="$seconds")
if [[ -n "$runs" ]]; then
  limit=(-runs="$runs")
fi

status=0
for t in "${targets[@]}"; do
  corpus="$build/corpus/$t"
  mkdir -p "$corpus" "$build/artifacts"
  log="$build/fuzz_$t.log"
  # Two frames with noise around them fit in 2600 bytes; longer inputs only slow the search.
  if "$build/fuzz/fuzz_$t" "${limit[@]}" -max_len=2600 -print_final_stats=1 \
      -artifact_prefix="$build/artifacts/$t-" "$corpus" "fuzz/corpus/$t" >"$log" 2>&1; then
    result=ok
  else
    result=FAILED
    status=1
    grep -E "property violated|ERROR: |SUMMARY: " "$log" | head -5 >&2 || true
  fi
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  printf 'fuzz %-16s %s, %s executions (log: %s)\n' "$t" "$result" "${execs:-?}" "$log"
done
exit "$status"
