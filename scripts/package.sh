#!/usr/bin/env bash
# Builds the Debian package of every program: scripts/package.sh [BUILD_DIR]
# (default build-deb/). The build gets Debian's usual compiler and linker
# hardening flags (dpkg-buildflags), scripts/screenshots.sh takes the
# screenshots the software-centre listings show (shipped in the package's doc
# folder), cpack makes lumacast_*.deb in BUILD_DIR and lintian checks it:
# an error or a warning fails. The last lines are the package's path, its
# size and lintian's summary.
# Install it with: apt-get install ./BUILD_DIR/lumacast_*.deb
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

scripts/screenshots.sh "$build" >/dev/null || fail "taking the screenshots failed"

rm -f "$build"/lumacast_*.deb
(cd "$build" && cpack -G DEB) || fail "cpack failed"
debs=("$build"/lumacast_*.deb)
[ -f "${debs[0]}" ] || fail "cpack made no package"

# The listings' screenshots are in the package.
dpkg-deb --contents "${debs[0]}" | awk '{ print $6 }' >"$build/package-contents.txt"
for listing in "$build"/*/org.*.metainfo.xml "$build"/*/*/org.*.metainfo.xml; do
  [ -e "$listing" ] || continue
  for image in $(sed -n 's|.*<image>.*/\([^/<]*\.png\)</image>.*|\1|p' "$listing"); do
    grep -qx "\./usr/share/doc/lumacast/screenshots/$image" "$build/package-contents.txt" ||
      fail "the package lacks the screenshot $image"
  done
done

echo "==> lintian"
rc=0
report=$(lintian --fail-on error,warning --info "${debs[0]}" 2>&1) || rc=$?
report=$(grep -v 'running with root privileges' <<<"$report" || true)
[ -z "$report" ] || echo "$report"
count() { grep -c "^$1: " <<<"$report" || true; }
summary="$(count E) errors, $(count W) warnings, $(count I) infos"
[ "$rc" -eq 0 ] || fail "lintian reports errors or warnings in ${debs[0]} ($summary)"
echo
echo "package: ${debs[0]}"
echo "size:    $(du -k "${debs[0]}" | cut -f1) KiB ($(stat -c %s "${debs[0]}") bytes)"
echo "lintian: $summary"
