#!/usr/bin/env bash
# Installs what is missing, builds, and runs the main job: a scan of a small
# demo library (made here with real encoders) into a music database.
set -euo pipefail
cd "$(dirname "$0")"
jobs=$(nproc 2>/dev/null || echo 2)
fail() { echo "error: $*" >&2; exit 1; }

scripts/install-deps.sh </dev/null || fail "installing packages failed"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null || fail "configuring failed"
cmake --build build -j"$jobs" || fail "building failed"

if [ -x scripts/demo.sh ]; then
  exec scripts/demo.sh build
fi
echo "Built. The programs are in build/."
