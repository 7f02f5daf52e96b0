#!/usr/bin/env bash
# Uses the library as its users do, outside our build.
#
#   consumer.sh installed ROOT PREFIX VERSION WORK
#       ROOT+PREFIX holds an install (DESTDIR=ROOT cmake --install, or the Debian packages
#       unpacked into ROOT). Builds consumer.c with pkg-config and the CMake project in project/
#       with find_package against it, runs both and the installed karvello against the
#       installed karvello-sim, checks --version, the man pages and the shell completions.
#   consumer.sh subdirectory SOURCE WORK
#       Builds the project in subdirectory/, which takes SOURCE in with add_subdirectory, and
#       checks that our tree added the libraries only and looked for none of the test, tool or
#       Java dependencies.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
fail() { echo "consumer: $*" >&2; exit 1; }

installed() {
  local root=$1 prefix=$2 version=$3 work=$4
  local usr="$root$prefix"
  rm -rf "$work" && mkdir -p "$work"
  local lib
  lib="$(find "$usr" -name 'libKarvelloAPI2.so.*.*' -path '*/lib*' | head -1)"
  [[ -n "$lib" ]] || fail "no libKarvelloAPI2.so.* under $usr"
  local libdir="${lib%/*}"
  export LD_LIBRARY_PATH="$libdir"

  echo "== pkg-config"
  local flags
  flags="$(PKG_CONFIG_PATH="$libdir/pkgconfig" PKG_CONFIG_SYSROOT_DIR="$root" \
           pkg-config --cflags --libs "karvello >= $version")"
  echo "pkg-config --cflags --libs karvello: $flags"
  # shellcheck disable=SC2086
  cc -std=c11 -Wall -Wextra -Werror -o "$work/consumer-pkgconfig" "$here/consumer.c" $flags

  echo "== find_package"
  cmake -S "$here/project" -B "$work/project" -DCMAKE_PREFIX_PATH="$usr" \
    -DCMAKE_C_FLAGS="-Wall -Wextra -Werror" >"$work/project.log" 2>&1 ||
    { cat "$work/project.log"; fail "find_package(Karvello) project did not configure"; }
  cmake --build "$work/project" >>"$work/project.log" 2>&1 ||
    { cat "$work/project.log"; fail "find_package(Karvello) project did not build"; }

  echo "== against the installed karvello-sim"
  "$usr/bin/karvello-sim" --link "$work/reader" >"$work/sim.out" 2>&1 &
  local sim=$!
  # The process id goes into the trap now: the function's locals are gone when a failure's exit
  # runs it.
  trap "kill $sim 2>/dev/null || true" EXIT
  for _ in $(seq 100); do [[ -e "$work/reader" ]] && break; sleep 0.1; done
  [[ -e "$work/reader" ]] || { cat "$work/sim.out"; fail "karvello-sim made no link"; }
  "$work/consumer-pkgconfig" "$work/reader" "$version"
  "$work/project/consumer" "$work/reader" "$version"
  local reply
  reply="$("$usr/bin/karvello" -p "$work/reader" --json power get)"
  [[ "$reply" == '{"power":27}' ]] || fail "karvello power get said '$reply', expected power 27"
  echo "karvello -p READER --json power get: $reply"
  kill "$sim"
  wait "$sim" || true
  trap - EXIT

  echo "== versions"
  [[ "$("$usr/bin/karvello" --version)" == "karvello $version" ]] ||
    fail "karvello --version says '$("$usr/bin/karvello" --version)', the build is $version"
  [[ "$("$usr/bin/karvello-sim" --version)" == "karvello-sim $version" ]] ||
    fail "karvello-sim --version disagrees with $version"

  echo "== man pages"
  local page
  for page in karvello karvello-sim; do
    local file="$usr/share/man/man1/$page.1"
    [[ -f "$file" || -f "$file.gz" ]] ||
      fail "no man page $file (help2man was missing when the build was configured: install it, configure again)"
    if [[ -f "$file.gz" ]]; then file="$file.gz"; fi
    man -l "$file" 2>/dev/null | grep -q -- "--version" || fail "$file does not render"
  done
  man -l "$usr/share/man/man1/karvello.1"* 2>/dev/null | grep -q "karvello power set" ||
    fail "karvello.1 lacks the subcommands"
  man -l "$usr/share/man/man1/karvello.1"* 2>/dev/null |
    grep -q "^ *karvello inventory --loop --duration 10$" ||
    fail "karvello.1 runs its examples together: each must keep its line"
  man -l "$usr/share/man/man1/karvello.1"* 2>/dev/null | grep -q "^ *KARVELLO_PORT$" ||
    fail "karvello.1 does not name KARVELLO_PORT under ENVIRONMENT"

  echo "== completions"
  local bash_completion="$usr/share/bash-completion/completions/karvello"
  [[ -f "$bash_completion" ]] || fail "no bash completion at $bash_completion"
  PATH="$usr/bin:$PATH" bash -c '
    source "$1"
    complete -p karvello >/dev/null
    check() {
      local want=$1; shift
      COMP_WORDS=("$@"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); COMPREPLY=()
      _karvello
      [[ "${COMPREPLY[*]}" == "$want" ]] || { echo "completing \"$*\": \"${COMPREPLY[*]}\", expected \"$want\""; exit 1; }
    }
    check "power" karvello pow
    check "get set" karvello -p /dev/null power ""
    check "reserved epc tid user" karvello read --bank ""
    check "9600 19200 57600 115200" karvello power get -b ""
    check "uhf 14443a 15693" karvello sim --front-end ""
    check "uhf 14443a 15693" karvello sim front-end ""
    check "/dev/null" karvello -p /dev/nul' _ "$bash_completion" ||
    fail "the bash completion is wrong (above)"
  local zsh_completion
  zsh_completion="$(find "$usr/share/zsh" -name _karvello | head -1)"
  [[ -n "$zsh_completion" ]] || fail "no zsh completion under $usr/share/zsh"
  command -v zsh >/dev/null || fail "zsh is missing (bash scripts/install-deps.sh test)"
  zsh -n "$zsh_completion" || fail "$zsh_completion does not parse"
  echo "consumer: the installed tree works"
}

subdirectory() {
  local source=$1 work=$2
  rm -rf "$work"
  cmake -S "$here/subdirectory" -B "$work" -DKARVELLO_SOURCE_DIR="$source" >"$work.log" 2>&1 ||
    { cat "$work.log"; fail "add_subdirectory project did not configure"; }
  local ours
  ours="$(LC_ALL=C sort "$work/targets.txt" | tr '\n' ' ')"
  echo "targets of our tree: $ours"
  # The C API's library and what it is made of, and the C++ layers' libraries: nothing else.
  local t
  for t in $ours; do
    case "$t" in
      KarvelloAPI2 | karvello_core | karvello_log | karvello_epc | karvello_tags | karvello_reader) ;;
      *) fail "add_subdirectory added more than the libraries: $ours" ;;
    esac
  done
  [[ "$ours" == *"KarvelloAPI2 "* ]] || fail "add_subdirectory did not add KarvelloAPI2: $ours"
  local looked
  looked="$(grep -E '^(GTest|benchmark|CLI11|nlohmann_json|OpenSSL|Java|JNI)[A-Za-z_]*(_DIR|_EXECUTABLE|_LIBRARY)[:=]' \
            "$work/CMakeCache.txt" | grep -v NOTFOUND || true)"
  [[ -z "$looked" ]] || fail "add_subdirectory looked for test or tool dependencies: $looked"
  cmake --build "$work" --parallel 2 >>"$work.log" 2>&1 ||
    { tail -30 "$work.log"; fail "add_subdirectory project did not build"; }
  echo "consumer: add_subdirectory builds the libraries only"
}

mode=$1
shift
"$mode" "$@"
