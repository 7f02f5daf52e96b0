#!/usr/bin/env bash
# The library exports exactly the C API that the public header declares (JNI natives are
# checked against the Java method lists elsewhere).
set -euo pipefail
lib=$1
header=$2

declared=$(sed -n 's/^KARVELLO_API[^(]*[^A-Za-z0-9_]\([A-Za-z_][A-Za-z0-9_]*\)\s*(.*/\1/p; s/^KARVELLO_API extern [^;]*[^A-Za-z0-9_]\([A-Za-z_][A-Za-z0-9_]*\)\s*\(\[[^]]*\]\)\{0,1\};.*/\1/p' "$header" | sort -u)
exported=$(nm -D --defined-only "$lib" | awk '{print $3}' | grep -v '^Java_' | grep -v '^_' | sort -u)

missing=$(comm -23 <(echo "$declared") <(echo "$exported"))
extra=$(comm -13 <(echo "$declared") <(echo "$exported"))
status=0
if [[ -n "$missing" ]]; then echo "declared but not exported:"; echo "$missing"; status=1; fi
if [[ -n "$extra" ]]; then echo "exported but not declared:"; echo "$extra"; status=1; fi
echo "$(echo "$declared" | wc -l) declared, $(echo "$exported" | wc -l) exported"
exit $status
