#!/usr/bin/env bash
# Runs clang-tidy with the repository's .clang-tidy over the sources we ship (the libraries, the
# JNI bridges, the virtual module and the CLI), with the compile database of a build, in
# parallel. The tests and benchmarks are left out: GoogleTest's macros make them the slowest
# files to analyse, for checks written for production code.
# Any finding fails the run (exit 1); the findings are listed, file:line first.
#
#   bash scripts/tidy.sh              every source (uses build/debug, configured when missing)
#   bash scripts/tidy.sh PATH...      these sources, or the sources under these directories
#   KARVELLO_TIDY_BUILD=DIR ...       another build's compile database
#
# clang-tidy 14 (Debian 12): the checks it knows and what it reports differ between versions.
set -euo pipefail
cd "$(dirname "$0")/.."

build="${KARVELLO_TIDY_BUILD:-build/debug}"
tidy="$(command -v clang-tidy-14 || true)"
runner="$(command -v run-clang-tidy-14 || true)"
if [[ -z "$tidy" || -z "$runner" ]]; then
  echo "tidy: clang-tidy-14 not found (bash scripts/install-deps.sh installs it)" >&2
  exit 2
fi
if [[ ! -f "$build/compile_commands.json" ]]; then
  cmake --preset debug -B "$build" >/dev/null
fi
# javac writes the JNI headers some sources include: the build must have run once.
if [[ ! -d "$build/lib/java/include" ]] && grep -q 'KARVELLO_BUILD_JAVA:BOOL=ON' "$build/CMakeCache.txt"; then
  cmake --build "$build" --target karvello_java >/dev/null
fi

# Our sources in the database, as a regular expression of their paths.
files=("$@")
if ((${#files[@]} == 0)); then
  regex="$PWD/(lib|layers|sim|apps)/.*\\.(c|cpp)\$"
else
  paths=("${files[@]%/}")
  regex="($(printf '%s|' "${paths[@]/#/$PWD/}" | sed 's/|$//; s/\./\\./g'))(/.*\\.(c|cpp))?\$"
fi

# Targets built in batches (karvello_unity) appear in the database as their batch files; each
# source of a batch gets the batch's command back, so that clang-tidy sees every file.
db="$build"
if grep -q '/Unity/unity_[0-9]*_cxx\.cxx"' "$build/compile_commands.json"; then
  db="$(mktemp -d)"
  trap 'rm -rf "$db"' EXIT
  jq -c '.[]' "$build/compile_commands.json" | while IFS= read -r entry; do
    batch="$(jq -r .file <<<"$entry")"
    if [[ "$batch" =~ /Unity/unity_[0-9]+_cxx\.cxx$ ]]; then
      sed -n 's/^#include "\(.*\)"$/\1/p' "$batch" | while IFS= read -r src; do
        jq -c --arg b "$batch" --arg s "$src" '.file = $s | .command = (.command | split($b) | join($s))' <<<"$entry"
      done
    else
      echo "$entry"
    fi
  done | jq -s . >"$db/compile_commands.json"
fi

log="$build/tidy.log"
start=$(date +%s)
status=0
# The database holds GCC's commands: a GCC-only warning option set on a file (-Wno-...) must not
# stop clang from reading it.
"$runner" -clang-tidy-binary "$tidy" -p "$db" -j "$(nproc)" -quiet \
  -extra-arg=-Wno-unknown-warning-option "$regex" >"$log" 2>&1 ||
  status=$?
# Findings are file:line: warning|error: ... [check]; the colours come off first.
findings="$(sed 's/\x1b\[[0-9;]*m//g' "$log" | grep -E '^/.*: (warning|error): ' | sed "s|^$PWD/||" |
            sort -u || true)"
if [[ -z "$findings" && "$status" == 0 ]]; then
  echo "tidy: no findings ($(($(date +%s) - start)) s; log: $log)"
  exit 0
fi
if [[ -z "$findings" ]]; then
  tail -20 "$log"
  echo "tidy: clang-tidy failed (above; log: $log)"
  exit 1
fi
echo "$findings"
echo "tidy: $(wc -l <<<"$findings") findings above (log: $log). Fix them, or, for a check that"
echo "tidy: does not fit this code, take it out of .clang-tidy with the reason in HACKING.md"
exit 1
