#!/usr/bin/env bash
# Deckhand through a twelve-hour show compressed in time (the soak of
# bench/deckhand_live_bench.cpp) against the bot simulator: builds both in
# build/ when needed, starts a private Xvfb unless a display answers, and
# prints the process's memory, descriptors, threads, the request list and the
# click-to-wire times per show hour, then the growth from the first hour to
# the last beyond what the request list holds. Not part of ./test.sh: the
# default show takes about 13 minutes (60 s a show hour).
#
#   scripts/soak-deckhand.sh [--hour-seconds S] [--hours N] [--requests N]
#                            [--statuses N] [--drops N] [--click-ms MS] [--ssl]
set -euo pipefail
cd "$(dirname "$0")/.."
fail() { echo "error: $*" >&2; exit 1; }

if [ ! -f build/CMakeCache.txt ]; then
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null || fail "configuring build/ failed"
fi
cmake --build build -j"$(nproc 2>/dev/null || echo 2)" --target deckhand_live_bench stagehand-sim >/dev/null ||
  fail "building the benchmark failed"

. scripts/xvfb.sh
xvfb_pid=""
cleanup() { [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true; }
trap cleanup EXIT
if [ -z "${DISPLAY:-}" ] || ! xdpyinfo >/dev/null 2>&1; then
  start_private_xvfb 161 190 1280x1024x24 || fail "could not start Xvfb"
fi

# No accessibility bus or desktop settings daemon in the measured process;
# GLib's slice allocator hands its blocks to the C heap, so the heap figures
# see what the request list gives back when it is cleared.
export NO_AT_BRIDGE=1 GTK_A11Y=none GSETTINGS_BACKEND=memory GDK_BACKEND=x11 G_SLICE=always-malloc
build/bench/deckhand_live_bench soak "$@"
