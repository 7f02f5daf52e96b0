#!/usr/bin/env bash
# Lays out the C and C++ sources with the repository's .clang-format.
#
#   bash scripts/format.sh                    reformat every tracked C/C++ file in place
#   bash scripts/format.sh --check            list the files that drift; exit 1 if any does
#   bash scripts/format.sh [--check] FILE...  only these files
#
# The layout is clang-format 14's (Debian 12): another version lays out some lines otherwise, so
# the check insists on 14. Java files keep their own layout (see .clang-format).
set -euo pipefail
cd "$(dirname "$0")/.."

check=0
if [[ "${1:-}" == --check ]]; then
  check=1
  shift
fi
cf="$(command -v clang-format-14 || true)"
if [[ -z "$cf" ]]; then
  echo "format: clang-format-14 not found (bash scripts/install-deps.sh installs it)" >&2
  exit 2
fi

files=("$@")
if ((${#files[@]} == 0)); then
  mapfile -t files < <(git ls-files -- '*.c' '*.h' '*.cpp' ':!:fuzz/corpus/*')
fi

if ((check == 0)); then
  printf '%s\0' "${files[@]}" | xargs -0 -n 16 -P "$(nproc)" "$cf" -i --style=file
  exit 0
fi

# Each file against its formatted self; the names of those that differ.
drift="$(printf '%s\0' "${files[@]}" | xargs -0 -n 16 -P "$(nproc)" sh -c \
  'for f; do "$0" --style=file "$f" | cmp -s - "$f" || echo "$f"; done' "$cf" | sort)"
if [[ -n "$drift" ]]; then
  echo "format: $(wc -l <<<"$drift") of ${#files[@]} files drift from .clang-format:"
  sed 's/^/  /' <<<"$drift"
  echo "format: run 'bash scripts/format.sh' (or with the file names) and commit the result"
  exit 1
fi
echo "format: all ${#files[@]} C/C++ files follow .clang-format"
