#!/usr/bin/env bash
# Compares the JNI natives a library exports with a method list.
#
#   check_natives.sh api    LIB LIST   the Java_com_kelpra_ModuleControl_ natives are exactly LIST
#   check_natives.sh sample LIB LIST   libKarvello: it exports exactly the
#       Java_com_sample_ModuleControl_ natives of LIST and nothing else; it needs
#       libKarvelloAPI2 and is bound immediately; and every function it calls besides the C
#       library's is one of the API functions named in LIST, left for libKarvelloAPI2 to
#       provide (so none of the API's code is linked into it)
set -euo pipefail
mode=$1
lib=$2
list=$3

expected=$(grep -v '^#' "$list" | sort -u)
status=0

compare() {  # compare WHAT ACTUAL
    local missing extra
    missing=$(comm -23 <(echo "$expected") <(echo "$2"))
    extra=$(comm -13 <(echo "$expected") <(echo "$2"))
    if [[ -n "$missing" ]]; then echo "$1: missing:"; echo "$missing"; status=1; fi
    if [[ -n "$extra" ]]; then echo "$1: not in the list:"; echo "$extra"; status=1; fi
    echo "$1: $(echo "$2" | grep -c .) of $(echo "$expected" | grep -c .)"
}

defined=$(nm -D --defined-only "$lib" | awk '{print $3}')
case "$mode" in
api)
    compare "exported natives" \
        "$(echo "$defined" | sed -n 's/^Java_com_kelpra_ModuleControl_//p' | sort -u)"
    ;;
sample)
    compare "exported natives" \
        "$(echo "$defined" | sed -n 's/^Java_com_sample_ModuleControl_//p' | sort -u)"
    others=$(echo "$defined" | grep -v '^Java_com_sample_ModuleControl_' || true)
    if [[ -n "$others" ]]; then echo "exports besides the natives:"; echo "$others"; status=1; fi

    # Unversioned undefined functions are the API's; versioned ones are the C library's, and
    # those starting with __ the compiler runtime's (sanitizer builds).
    compare "API functions bound at load" \
        "$(nm -D --undefined-only "$lib" | awk '$1 == "U" && $2 !~ /@/ && $2 !~ /^__/ {print $2}' | sort -u)"

    dynamic=$(readelf -d "$lib")
    # Versioned (libKarvelloAPI2.so.N) on Linux, unversioned where apps ship libraries (Android).
    if ! grep -Eq 'NEEDED.*\[libKarvelloAPI2\.so(\.[0-9]+)?\]' <<<"$dynamic"; then
        echo "libKarvelloAPI2.so is not a needed library"; status=1
    fi
    if ! grep -Eq 'FLAGS.*(BIND_NOW|NOW)' <<<"$dynamic"; then
        echo "not marked for immediate binding"; status=1
    fi
    ;;
*)
    echo "usage: $0 api|sample LIB LIST" >&2
    exit 2
    ;;
esac
if grep -q 'JNI_OnLoad' <<<"$defined"; then echo "has JNI_OnLoad"; status=1; fi
exit $status
