#!/usr/bin/env bash
# Builds the Debian package of every program: scripts/package.sh [BUILD_DIR]
# (default build-deb/). The build gets Debian's usual compiler and linker
# hardening flags (dpkg-buildflags), then cpack makes lumacast_*.deb in
# BUILD_DIR, lintian checks it, and the last line is the package's path.
# Install it with: apt-get install ./lumacast_*.deb
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-deb}
jobs=$(nproc 2>/dev/null || echo 2)
fail() { echo "error: $*" >&2; exit 1; }

scripts/install-deps.sh </dev/null || fail "installing packages failed"

# All of Debian's hardening, binding every symbol at start included.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
flags() { dpkg-buildflags --get "$1"; }
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMA_SANITIZE=OFF \
  -DCMAKE_C_FLAGS="$(flags CFLAGS) $(flags CPPFLAGS)" \
  -DCMAKE_CXX_FLAGS="$(flags CXXFLAGS) $(flags CPPFLAGS)" \
  -DCMAKE_EXE_LINKER_FLAGS="$(flags LDFLAGS)" >/dev/null || fail "configuring $build failed"
cmake --build "$build" -j"$jobs" || fail "building $build failed"

rm -f "$build"/lumacast_*.deb
(cd "$build" && cpack -G DEB) || fail "cpack failed"
debs=("$build"/lumacast_*.deb)
[ -f "${debs[0]}" ] || fail "cpack made no package"

echo "==> lintian"
rc=0
report=$(lintian --fail-on error --info "${debs[0]}" 2>&1) || rc=$?
grep -v 'running with root privileges' <<<"$report" || true
[ "$rc" -eq 0 ] || fail "lintian reports errors in ${debs[0]}"
echo "${debs[0]}"
