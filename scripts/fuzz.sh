#!/usr/bin/env bash
# Builds the libFuzzer targets (the "fuzz" preset: clang, AddressSanitizer, UndefinedBehavior-
# Sanitizer) and runs each one from its seed corpus in fuzz/corpus.
#
#   scripts/fuzz.sh                      smoke run, KARVELLO_FUZZ_SECONDS (default 14) per target,
#                                        as many targets at a time as there are cores
#   scripts/fuzz.sh reply decode         only the named targets
#   scripts/fuzz.sh --long [RUNS] [TARGET...]
#                                        long run: RUNS executions per target (default ten
#                                        million), one target after another, recorded in
#                                        docs/reliability.md; KARVELLO_FUZZ_LIMIT=SECONDS stops
#                                        a slow target earlier (the row says how far it got)
#
# Inputs that grow coverage go to <build>/corpus/<target> (kept between runs; the committed
# seeds are only read). The long run then merges them into fuzz/corpus/<target> with
# -merge=1, which adds only inputs that bring coverage the committed corpus lacks, and rewrites
# its row of the table between the fuzz-long markers in docs/reliability.md: executions, their
# rate, coverage (libFuzzer's cov: edges and ft: features at the end), corpus size, time.
# A crash, a sanitizer report or a violated property stops that target, leaves the input as
# <build>/artifacts/<target>-crash-* and makes the script fail. The closing line per target
# gives the executions it made.
set -euo pipefail
cd "$(dirname "$0")/.."

build="${KARVELLO_FUZZ_BUILD:-build/fuzz}"
seconds="${KARVELLO_FUZZ_SECONDS:-14}"
runs="${KARVELLO_FUZZ_RUNS:-}"
limit_seconds="${KARVELLO_FUZZ_LIMIT:-}"
long=0
if [[ "${1:-}" == "--long" ]]; then
  long=1
  shift
  runs=10000000
  if [[ "${1:-}" =~ ^[0-9]+$ ]]; then
    runs="$1"
    shift
  fi
fi
targets=("$@")
if ((${#targets[@]} == 0)); then
  targets=(receiver_plain receiver_secure frame reply decode layout epc field serve_request
           mqtt_url llrp)
fi

# Quiet unless something fails: then the configure or build output says what.
mkdir -p "$build"
cmake --preset fuzz -B "$build" >"$build/configure.log" 2>&1 ||
  { cat "$build/configure.log" >&2; echo "fuzz: configuring $build failed" >&2; exit 1; }
cmake --build "$build" --target karvello_fuzz -j 2 >"$build/build.log" 2>&1 ||
  { tail -n 40 "$build/build.log" >&2; echo "fuzz: building the fuzz targets failed (all of it: $build/build.log)" >&2; exit 1; }

limit=(-max_total_time="$seconds")
if [[ -n "$runs" ]]; then
  limit=(-runs="$runs")
  [[ -n "$limit_seconds" ]] && limit+=(-max_total_time="$limit_seconds")
fi

doc=docs/reliability.md
# Puts ROW in place of TARGET's row of the long-run table (or after the last one).
record() {
  local target="$1" row="$2"
  awk -v key="| \`$target\` |" -v row="$row" '
    /<!-- fuzz-long:begin -->/ { inside = 1 }
    inside && index($0, key) == 1 { print row; done = 1; next }
    /<!-- fuzz-long:end -->/ { if (!done) print row; inside = 0 }
    { print }' "$doc" >"$doc.new"
  mv "$doc.new" "$doc"
}

# Runs TARGET's fuzzer within the run's limits, its output in its log.
fuzz_run() {
  local t="$1"
  mkdir -p "$build/corpus/$t" "$build/artifacts"
  # Two frames with noise around them fit in 2600 bytes; longer inputs only slow the search.
  "$build/fuzz/fuzz_$t" "${limit[@]}" -max_len=2600 -print_final_stats=1 \
    -artifact_prefix="$build/artifacts/$t-" "$build/corpus/$t" "fuzz/corpus/$t" \
    >"$build/fuzz_$t.log" 2>&1
}

# The smoke run: the targets side by side, one a core (each fuzzer is one process on one core).
if ((!long)); then
  for t in "${targets[@]}"; do
    [[ -x "$build/fuzz/fuzz_$t" ]] || continue
    while (($(jobs -rp | wc -l) >= $(nproc))); do wait -n || true; done
    { fuzz_run "$t" && echo ok || echo FAILED; } >"$build/fuzz_$t.result" &
  done
  wait
fi

status=0
for t in "${targets[@]}"; do
  bin="$build/fuzz/fuzz_$t"
  if [[ ! -x "$bin" ]]; then
    echo "fuzz $t: not built (karvello serve and the tools are needed for it)" >&2
    status=1
    continue
  fi
  corpus="$build/corpus/$t"
  mkdir -p "$corpus" "$build/artifacts"
  log="$build/fuzz_$t.log"
  start=$(date +%s)
  if ((!long)); then
    result="$(cat "$build/fuzz_$t.result")"
  elif fuzz_run "$t"; then
    result=ok
  else
    result=FAILED
  fi
  if [[ "$result" != ok ]]; then
    status=1
    grep -E "property violated|ERROR: |SUMMARY: " "$log" | head -5 >&2 || true
  fi
  took=$(($(date +%s) - start))
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  printf 'fuzz %-16s %s, %s executions (log: %s)\n' "$t" "$result" "${execs:-?}" "$log"
  ((long)) || continue

  # Keep what the run found that the committed corpus does not cover (not after a finding:
  # the finding is fixed first, with its input as a seed).
  before=$(find "fuzz/corpus/$t" -type f | wc -l)
  if [[ "$result" == ok ]] &&
      ! "$bin" -merge=1 -max_len=2600 "fuzz/corpus/$t" "$corpus" >"$build/merge_$t.log" 2>&1; then
    echo "fuzz $t: merging into fuzz/corpus/$t failed (log: $build/merge_$t.log)" >&2
    status=1
  fi
  files=$(find "fuzz/corpus/$t" -type f | wc -l)
  kib=$(($(cat "fuzz/corpus/$t"/* | wc -c) / 1024))
  last=$(grep -E '^#[0-9]+.*cov: [0-9]+ ft: [0-9]+' "$log" | tail -1)
  cov=$(sed -E 's/.*cov: ([0-9]+).*/\1/' <<<"$last")
  ft=$(sed -E 's/.*ft: ([0-9]+).*/\1/' <<<"$last")
  rate=$((${execs:-0} / (took > 0 ? took : 1)))
  if [[ "$result" == ok && "${execs:-0}" -lt "$runs" ]]; then
    result="stopped at ${limit_seconds} s"
  fi
  record "$t" "$(printf '| `%s` | %s | %s | %s | %s | %s files, %s KiB (+%s) | %s s | %s | %s |' \
    "$t" "${execs:-?}" "$rate" "${cov:-?}" "${ft:-?}" "$files" "$kib" "$((files - before))" \
    "$took" "$result" "$(date -u +%Y-%m-%d)")"
done
exit "$status"
