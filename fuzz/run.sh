#!/usr/bin/env bash
# Builds every libFuzzer target (named *_fuzz) in build-fuzz/ with clang and
# runs each for a bounded time. Fails when a target crashes, leaks or breaks
# one of its own checks; the reproducer is left in build-fuzz/artifacts/.
#   fuzz/run.sh [seconds per target, default 60]
# Not part of ./test.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
case "$seconds" in ''|*[!0-9]*) echo "usage: $0 [seconds-per-target]" >&2; exit 2;; esac
jobs=$(nproc 2>/dev/null || echo 2)
build=build-fuzz
# Absolute paths: a target may change its working folder.
root=$PWD

CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMA_FUZZ=ON >/dev/null
targets=$(cmake --build "$build" --target help | sed -n 's/^\.\.\. \([A-Za-z0-9_.+-]*_fuzz\)\( .*\)\{0,1\}$/\1/p' | sort -u)
[ -n "$targets" ] || { echo "error: no fuzz targets found" >&2; exit 1; }
# shellcheck disable=SC2086
cmake --build "$build" -j"$jobs" --target $targets

mkdir -p "$root/$build/artifacts"
status=0
for t in $targets; do
  exe=$(find "$build" -type f -name "$t" -perm -u+x | head -n 1)
  [ -n "$exe" ] || { echo "error: $t was not built" >&2; status=1; continue; }
  corpus="$root/$build/corpus/$t"
  mkdir -p "$corpus"
  seeds=()
  [ -d "fuzz/seeds/$t" ] && seeds=("$root/fuzz/seeds/$t")
  echo "==> $t for ${seconds}s"
  # Standard output of the target is closed: the code under test may print a
  # line per input.
  if "$exe" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -close_fd_mask=1 \
       -print_final_stats=1 -artifact_prefix="$root/$build/artifacts/$t-" \
       "$corpus" "${seeds[@]}" 2>"$build/$t.log"; then
    grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb|#[0-9]+[[:space:]]+DONE)' "$build/$t.log" || true
    echo "    $(ls "$corpus" | wc -l) inputs in the corpus"
  else
    echo "FAILED: $t (log: $build/$t.log)" >&2
    tail -n 40 "$build/$t.log" >&2
    status=1
  fi
done
exit $status
