#!/usr/bin/env bash
# Takes a picture of each scanner window on a private X server, so the
# layout can be checked by eye: scripts/screenshots.sh [build folder]
# Writes <build>/screenshots/songsweep.png and songsweep2.png (Songsweep2
# after a scan of a small demo library, so its log list shows lines).
# Uses a throw-away HOME and data folder; the user's own files are not read.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
out=$build/screenshots
fail() { echo "error: $*" >&2; exit 1; }
for tool in Xvfb xdotool import sox xdpyinfo; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/install-deps.sh installs it)"
done
for prog in songsweep songsweep2; do
  [ -x "$build/$prog/$prog" ] || fail "$build/$prog/$prog is not built"
done
mkdir -p "$out"

. scripts/xvfb.sh
tmp=$(mktemp -d)
xvfb_pid=""
prog_pid=""
cleanup() {
  [ -n "$prog_pid" ] && kill "$prog_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

start_private_xvfb 130 160 1024x768x24 || fail "could not start Xvfb"

export HOME=$tmp/home XDG_DATA_HOME=$tmp/share XDG_CONFIG_HOME=$tmp/config XDG_CACHE_HOME=$tmp/cache
export NO_AT_BRIDGE=1 GSETTINGS_BACKEND=memory GDK_BACKEND=x11
mkdir -p "$HOME" "$XDG_DATA_HOME/Lumacast" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$tmp/music/Live Sets"
sox -n -r 44100 -c 2 "$tmp/music/tone a.flac" synth 1 sine 440 2>/dev/null
sox -n -r 44100 -c 2 "$tmp/music/Live Sets/tone b.flac" synth 2 sine 660 2>/dev/null
printf 'Main {\n\tOutFile %s\n\tCompress 0\n\tuseJSON 0\n\tMusicFolder0 %s\n};\n\n' \
  "$tmp/music.lmd" "$tmp/music/" > "$XDG_DATA_HOME/Lumacast/scanner.conf"

# shoot <program> <keys to press before the picture>
shoot() {
  local prog=$1 keys=$2 wid
  "$build/$prog/$prog" >"$tmp/$prog.log" 2>&1 &
  prog_pid=$!
  wid=$(timeout 20 xdotool search --sync --onlyvisible --name "Cuewire Songsweep" | head -1) \
    || fail "$prog showed no window"
  sleep 0.5
  if [ -n "$keys" ]; then
    xdotool windowfocus --sync "$wid" key $keys
    sleep 1.5
  fi
  import -window "$wid" "$out/$prog.png"
  kill "$prog_pid" 2>/dev/null || true
  wait "$prog_pid" 2>/dev/null || true
  prog_pid=""
  echo "$out/$prog.png"
}

shoot songsweep ""
shoot songsweep2 "Return"
