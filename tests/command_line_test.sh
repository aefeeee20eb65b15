#!/usr/bin/env bash
# The command line every program of the suite shares, run on the real
# programs: --version prints "NAME VERSION" on one line (the version of the
# newest packaging/changelog entry), --help needs no display, and a window
# program without a display says so in one line and exits 1.
#
#   command_line_test.sh version CHANGELOG NAME=PROGRAM...
#   command_line_test.sh no-display NAME=PROGRAM...
#   command_line_test.sh help NAME=PROGRAM...
set -euo pipefail

fail() { echo "FAIL: $*" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Runs PROGRAM ARGS... without any display, in a fresh HOME and data folder,
# with a bound; leaves the status in $rc and the output in $work/out, $work/err.
run() {
  rc=0
  rm -rf "$work/home" "$work/data"
  mkdir -p "$work/home" "$work/data"
  (cd "$work/home" && env -u DISPLAY -u WAYLAND_DISPLAY HOME="$work/home" XDG_DATA_HOME="$work/data" \
     timeout 60 "$@") >"$work/out" 2>"$work/err" </dev/null || rc=$?
  [ "$rc" -ne 124 ] || fail "$* did not end within 60 s"
}

# Nothing may be left in the fresh HOME or data folder.
untouched() {
  local left
  left=$(find "$work/home" "$work/data" -mindepth 1 | head -5)
  [ -z "$left" ] || fail "$1 wrote files: $left"
}

version() {
  local changelog=$1; shift
  local expected
  expected=$(sed -n '1s/^[a-z0-9.+-]* (\([^)]*\)).*/\1/p' "$changelog")
  [ -n "$expected" ] || fail "no version in the first line of $changelog"
  local pair name program
  for pair in "$@"; do
    name=${pair%%=*} program=${pair#*=}
    run "$program" --version
    [ "$rc" -eq 0 ] || { cat "$work/err"; fail "$name --version exits $rc"; }
    [ "$(cat "$work/out")" = "$name $expected" ] ||
      fail "$name --version printed '$(cat "$work/out")', not '$name $expected'"
    [ "$(wc -l <"$work/out")" -eq 1 ] || fail "$name --version printed more than one line"
    [ ! -s "$work/err" ] || { cat "$work/err"; fail "$name --version wrote to standard error"; }
    untouched "$name --version"
    echo "ok $name --version: $name $expected"
  done
}

no_display() {
  local pair name program
  for pair in "$@"; do
    name=${pair%%=*} program=${pair#*=}
    run "$program"
    [ "$rc" -eq 1 ] || { cat "$work/out" "$work/err"; fail "$name without a display exits $rc, not 1"; }
    [ "$(cat "$work/err")" = "$name: cannot open the display" ] ||
      { cat "$work/err"; fail "$name without a display did not print exactly its one line"; }
    [ ! -s "$work/out" ] || { cat "$work/out"; fail "$name without a display wrote to standard output"; }
    echo "ok $name without a display: $(cat "$work/err")"
  done
}

help() {
  local pair name program
  for pair in "$@"; do
    name=${pair%%=*} program=${pair#*=}
    run "$program" --help
    [ "$rc" -eq 0 ] || { cat "$work/err"; fail "$name --help exits $rc"; }
    [ ! -s "$work/err" ] || { cat "$work/err"; fail "$name --help wrote to standard error"; }
    grep -q "^Usage: $name " "$work/out" || { cat "$work/out"; fail "$name --help shows no usage line"; }
    local option
    for option in --help --version; do
      grep -qF -- "$option" "$work/out" || fail "$name --help does not mention $option"
    done
    untouched "$name --help"
    if [ "$name" = deckhand ]; then
      # Where this user's files are, for the data folder in effect.
      grep -qF -- --debug "$work/out" || fail "deckhand --help does not mention --debug"
      local file
      # The settings file stays in the data folder; Deckhand's own files
      # are in its folder there.
      for file in parley_deckhand.dat Lumacast/deckhand/deckhand_pins.txt Lumacast/deckhand/deckhand_options.txt \
          Lumacast/deckhand/requests/YYYY-MM-DD.csv; do
        grep -qF "$work/data/$file" "$work/out" || { cat "$work/out"; fail "deckhand --help does not show $work/data/$file"; }
      done
    fi
    echo "ok $name --help"
  done
}

cmd=${1:-}
shift || true
case "$cmd" in
  version) version "$@" ;;
  no-display) no_display "$@" ;;
  help) help "$@" ;;
  *) fail "unknown check '$cmd'" ;;
esac
