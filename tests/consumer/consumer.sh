#!/usr/bin/env bash
# Uses the library as its users do, outside our build.
#
#   consumer.sh installed ROOT PREFIX VERSION WORK
#       ROOT+PREFIX holds an install (DESTDIR=ROOT cmake --install, or the Debian packages
#       unpacked into ROOT). Builds consumer.c with pkg-config and the CMake project in project/
#       with find_package against it, and the complete examples of docs/cpp.md (pkg-config
#       karvello-reader, and Karvello::Reader in project/) and docs/java.md (the installed
#       jars); runs them all and the installed karvello against the installed karvello-sim,
#       checks --version, the jars' class version, the man pages and the shell completions.
#   consumer.sh subdirectory SOURCE WORK
#       Builds the project in subdirectory/, which takes SOURCE in with add_subdirectory, and
#       checks that our tree added the libraries only and looked for none of the test, tool or
#       Java dependencies.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
fail() { echo "consumer: $*" >&2; exit 1; }

# example FILE OUT: the fenced block of a doc whose first line is "// FILE", written to OUT.
example() {
  local doc=$1 name=$2 out=$3
  awk -v first="// $name" '
    /^```/ { if (inside) exit; fence = 1; next }
    fence && $0 == first { inside = 1 }
    { fence = 0 }
    inside { print }' "$doc" >"$out"
  [[ -s "$out" ]] || fail "$doc has no example that starts with \"// $name\""
}

# until_seen PATTERN SECONDS LOG COMMAND...: runs COMMAND until it has printed PATTERN (within
# SECONDS), then interrupts it as Ctrl-C does; fails when it never printed it or did not end
# cleanly.
until_seen() {
  local pattern=$1 seconds=$2 log=$3
  shift 3
  # Line-buffered, as on a terminal: the lines show while it runs.
  stdbuf -oL "$@" >"$log" 2>&1 &
  local pid=$!
  local waited=0
  until grep -q -- "$pattern" "$log"; do
    if ! kill -0 "$pid" 2>/dev/null || ((waited >= seconds * 10)); then
      kill -INT "$pid" 2>/dev/null || true
      wait "$pid" || true
      cat "$log"
      fail "$* did not print '$pattern' within $seconds s"
    fi
    sleep 0.1
    waited=$((waited + 1))
  done
  kill -INT "$pid"
  local rc=0
  wait "$pid" || rc=$?
  ((rc == 0)) || { cat "$log"; fail "$* exited with $rc on SIGINT"; }
  sed -n 1,3p "$log"
}

installed() {
  local root=$1 prefix=$2 version=$3 work=$4
  local usr="$root$prefix"
  rm -rf "$work" && mkdir -p "$work"
  work="$(cd "$work" && pwd)"  # the CMake project takes the example by an absolute path
  local lib
  lib="$(find "$usr" -name 'libKarvelloAPI2.so.*.*' -path '*/lib*' | head -1)"
  [[ -n "$lib" ]] || fail "no libKarvelloAPI2.so.* under $usr"
  local libdir="${lib%/*}"
  export LD_LIBRARY_PATH="$libdir"

  echo "== pkg-config"
  local flags
  # No PKG_CONFIG_SYSROOT_DIR: the files find their prefix from where they are.
  flags="$(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --cflags --libs "karvello >= $version")"
  echo "pkg-config --cflags --libs karvello: $flags"
  # shellcheck disable=SC2086
  cc -std=c11 -Wall -Wextra -Werror -o "$work/consumer-pkgconfig" "$here/consumer.c" $flags

  echo "== pkg-config karvello-reader: the example of docs/cpp.md"
  example "$here/../../docs/cpp.md" tags.cpp "$work/tags.cpp"
  flags="$(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --cflags --libs "karvello-reader >= $version")"
  echo "pkg-config --cflags --libs karvello-reader: $flags"
  # shellcheck disable=SC2086
  c++ -std=c++20 -Wall -Wextra -Werror -o "$work/tags-pkgconfig" "$work/tags.cpp" $flags

  echo "== the Java layer: the example of docs/java.md"
  local jars="$usr/share/java"
  local jar
  for jar in karvello karvello-reader; do
    [[ -f "$jars/$jar.jar" ]] || fail "no $jars/$jar.jar"
    [[ -f "$jars/$jar-sources.jar" ]] || fail "no $jars/$jar-sources.jar"
  done
  local pair name class major
  for pair in "karvello.jar com.kelpra.ModuleControl" "karvello-reader.jar com.karvello.reader.Reader"; do
    read -r name class <<<"$pair"
    major="$(javap -v -cp "$jars/$name" "$class" | sed -n 's/^ *major version: //p')"
    [[ "$major" == 52 ]] ||
      fail "$class in $name is class version $major; Java 8 (52) is what Android takes"
  done
  [[ -f "$libdir/jni/libKarvelloReason.so" ]] || fail "no libKarvelloReason.so in $libdir/jni"
  mkdir -p "$work/java"
  example "$here/../../docs/java.md" Tags.java "$work/java/Tags.java"
  javac --release 8 -Xlint:all -Werror -d "$work/java" \
    -cp "$jars/karvello.jar:$jars/karvello-reader.jar" "$work/java/Tags.java"

  echo "== find_package"
  cmake -S "$here/project" -B "$work/project" -DCMAKE_PREFIX_PATH="$usr" \
    -DKARVELLO_TAGS_SOURCE="$work/tags.cpp" \
    -DCMAKE_C_FLAGS="-Wall -Wextra -Werror" -DCMAKE_CXX_FLAGS="-Wall -Wextra -Werror" \
    >"$work/project.log" 2>&1 ||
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
  # The C++ example: arrivals with their GS1 element string, and at Ctrl-C the departures.
  local gs1="300833B2DDD9014000000001  1 reads  (01)00867360217055(21)1"
  until_seen "^arrive .*$gs1" 20 "$work/tags-pkgconfig.log" "$work/tags-pkgconfig" "$work/reader"
  until_seen "^arrive .*$gs1" 20 "$work/tags-project.log" "$work/project/tags" "$work/reader"
  grep -q "^depart .*300833B2DDD9014000000001" "$work/tags-project.log" ||
    { cat "$work/tags-project.log"; fail "the C++ example did not end with the departures"; }
  # The Java example ends by itself after the seconds given.
  timeout 120 java -Djava.library.path="$libdir/jni" \
    -cp "$jars/karvello.jar:$jars/karvello-reader.jar:$work/java" Tags "$work/reader" 3 \
    >"$work/tags-java.log" 2>&1 || { cat "$work/tags-java.log"; fail "the Java example failed"; }
  grep -q "^ARRIVE 300833B2DDD9014000000001 1 reads (01)00867360217055(21)1" \
    "$work/tags-java.log" ||
    { cat "$work/tags-java.log"; fail "the Java example saw no tag arrive with its GS1 forms"; }
  sed -n 1,3p "$work/tags-java.log"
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
      KarvelloAPI2 | karvello_protocol | karvello_log | karvello_epc | karvello_tags | karvello_reader) ;;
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
