#!/usr/bin/env bash
# The plain CMake Release build a newcomer makes (-O3; here with warnings as errors), the three
# Debian packages from it, lintian on them, an install simulation against Debian's archive, and
# the consumer test on the packages unpacked into a temporary root.
#
#   bash scripts/packages.sh            (as root on a fresh machine: installs what is missing)
#   KARVELLO_PACKAGE_BUILD=DIR ...      build directory (default build/plain)
#
# The packages are left in the build directory: apt install ./*.deb there installs them.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh build test package
build="${KARVELLO_PACKAGE_BUILD:-build/plain}"

# What the packages hold, as the README's install command builds it: the tests and benchmarks
# are built and run by the suite and the sanitizer stages, and would double this stage's time.
echo "== plain Release build ($build)"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKARVELLO_WERROR=ON \
  -DKARVELLO_BUILD_TESTS=OFF -DKARVELLO_BUILD_BENCH=OFF -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
cmake --build "$build" -j "$(nproc)"

echo "== Debian packages"
rm -f "$build"/*.deb
(cd "$build" && cpack -G DEB >cpack.log 2>&1) || { cat "$build/cpack.log"; exit 1; }
debs=("$build"/*.deb)
if ((${#debs[@]} != 3)); then
  echo "packages: expected 3 packages, cpack made ${#debs[@]}: ${debs[*]}" >&2
  exit 1
fi
for deb in "${debs[@]}"; do
  printf '%-48s %7s bytes; Depends: %s\n' "${deb##*/}" "$(stat -c %s "$deb")" \
    "$(dpkg-deb -f "$deb" Depends)"
done

echo "== lintian"
# (lintian 2.116 exits 2 with --show-overrides even when nothing fails: the one override,
# packaging/runtime.lintian-overrides.in, is listed by a second, informational run.)
lintian --fail-on error --display-level '>=warning' "${debs[@]}"
echo "lintian: no errors"
lintian --fail-on none --show-overrides --display-level '>=error' "${debs[@]}" || true

echo "== apt-get install --simulate"
if ! apt-cache show android-liblog >/dev/null 2>&1; then
  apt-get update -qq
fi
abs=()
for deb in "${debs[@]}"; do abs+=("$(realpath "$deb")"); done
apt-get install --simulate --no-install-recommends "${abs[@]}" >"$build/simulate.log" 2>&1 ||
  { cat "$build/simulate.log"; exit 1; }
grep -E '^(Inst|Conf) ' "$build/simulate.log" | grep -E 'karvello' || true
for deb in "${debs[@]}"; do
  name="$(dpkg-deb -f "$deb" Package)"
  grep -q "^Inst $name " "$build/simulate.log" ||
    { cat "$build/simulate.log"; echo "packages: apt would not install $name" >&2; exit 1; }
done

echo "== consumer test on the unpacked packages"
root="$(mktemp -d)"
trap 'rm -rf "$root"' EXIT
for deb in "${debs[@]}"; do dpkg-deb -x "$deb" "$root"; done
version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")"
bash tests/consumer/consumer.sh installed "$root" /usr "$version" "$build/consumer"
