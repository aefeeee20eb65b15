#!/usr/bin/env bash
# Runs the watch-mode soak (a compressed week of changes against
# songsweep-cli --watch) and prints its figures: first hour vs last hour of
# memory, descriptors and threads, and whether every change reached the
# database. Not part of ./test.sh; takes a few minutes.
#   scripts/watch-soak.sh [build folder (default: build)] [watch_soak options]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
shift || true
cmake --build "$build" -j2 --target watch_soak songsweep-cli
exec "$build/bench/watch_soak" "$@"
