#!/usr/bin/env bash
# Installs what is missing, builds the normal and the sanitizer build, and runs
# every test in both. Needs no standard input; stops at the first failing step.
set -euo pipefail
cd "$(dirname "$0")"
jobs=$(nproc 2>/dev/null || echo 2)

step() { echo; echo "==> $*"; }
fail() { echo "error: $*" >&2; exit 1; }

step "Checking Debian packages"
scripts/install-deps.sh </dev/null || fail "installing packages failed"

# A compiler cache makes the second build of the same sources (another
# clone, the next run) take a fraction of the first.
if command -v ccache >/dev/null 2>&1; then
  export CMAKE_CXX_COMPILER_LAUNCHER=ccache CMAKE_C_COMPILER_LAUNCHER=ccache
fi

step "Building (normal build in build/)"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null || fail "configuring build/ failed"
cmake --build build -j"$jobs" || fail "building build/ failed"

step "Building (sanitizer build in build-asan/)"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DLUMA_SANITIZE=ON >/dev/null || fail "configuring build-asan/ failed"
cmake --build build-asan -j"$jobs" || fail "building build-asan/ failed"

# The window tests need a display: start a private Xvfb unless one is given.
. scripts/xvfb.sh
xvfb_pid=""
cleanup() { [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true; }
trap cleanup EXIT
if [ -z "${DISPLAY:-}" ] || ! xdpyinfo >/dev/null 2>&1; then
  start_private_xvfb 91 120 1280x1024x24 || fail "could not start Xvfb"
fi
export NO_AT_BRIDGE=1

status=0
step "Running tests (normal build)"
(cd build && ctest --output-on-failure -j"$jobs" --timeout 600) || status=1

step "Running tests (sanitizer build)"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"
export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp:${LSAN_OPTIONS:-}"
(cd build-asan && ctest --output-on-failure -j"$jobs" --timeout 900) || status=1

[ "$status" -eq 0 ] || fail "some tests failed"
echo
echo "All tests passed in both builds."
