#!/usr/bin/env bash
# Takes a picture of each scanner window on a private X server, so the
# layout can be checked by eye: scripts/screenshots.sh [build folder]
# Writes <build>/screenshots/songsweep.png and songsweep2.png (each after a
# scan of a small demo library, pressed with Enter, so the log list shows
# lines and the result), songsweep-save-as.png (its Save As chooser in a
# folder of databases named in both letter cases), songsweep2-folder.png
# (the folder chooser opened from the keyboard at Music Folder 1), and
# deckhand-*.png (Deckhand disconnected, connected to a practice bot with
# requests in its list, with its mnemonics underlined while Alt is held, its
# three dialogs, and deckhand-notification.png: the whole screen with the
# desktop notification of requests that came while Deckhand was in the
# background, shown by a real notification daemon on a session bus of the
# script's own). Then every window again at twice the size (GDK_SCALE=2 and
# a 20-point default font: big-*.png) and in the dark theme (dark-*.png),
# opened from the keyboard.
# Uses a throw-away HOME and data folder; the user's own files are not read.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
out=$build/screenshots
fail() { echo "error: $*" >&2; exit 1; }
for tool in Xvfb xdotool import sox xdpyinfo xwininfo dbus-daemon dbus-send; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/install-deps.sh installs it)"
done
for prog in songsweep songsweep2; do
  [ -x "$build/$prog/$prog" ] || fail "$build/$prog/$prog is not built"
done
notifyd=/usr/lib/notification-daemon/notification-daemon
[ -x "$notifyd" ] || fail "$notifyd is missing (scripts/install-deps.sh installs it)"
for prog in deckhand/deckhand deckhand/deckhand-practice-setup tools/stagehand-sim; do
  [ -x "$build/$prog" ] || fail "$build/$prog is not built"
done
mkdir -p "$out"

. scripts/xvfb.sh
tmp=$(mktemp -d)
xvfb_pid=""
prog_pid=""
cleanup() {
  [ -n "$prog_pid" ] && kill "$prog_pid" 2>/dev/null || true
  [ -n "${sim_pid:-}" ] && kill "$sim_pid" 2>/dev/null || true
  [ -n "${notifyd_pid:-}" ] && kill "$notifyd_pid" 2>/dev/null || true
  [ -n "${bus_pid:-}" ] && kill "$bus_pid" 2>/dev/null || true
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
# A long output path: the field shows its end, the result line is wider
# than the list.
outdir="$tmp/station/databases/for the bot/nightly"
mkdir -p "$outdir"
printf 'Main {\n\tOutFile %s\n\tCompress 0\n\tuseJSON 0\n\tMusicFolder0 %s\n};\n\n' \
  "$outdir/music.lmd" "$tmp/music/" > "$XDG_DATA_HOME/Lumacast/scanner.conf"
# What the Save As chooser lists (it opens in the working folder).
touch "$tmp/music.lmd" "$tmp/OLDER.LMZ" "$tmp/notes.txt"
build_abs=$(cd "$build" && pwd)

# shoot <program> <picture> <keys to press before it> [<title of the window to take>]
shoot() {
  local prog=$1 pic=$2 keys=$3 title=${4:-} wid
  (cd "$tmp" && exec "$build_abs/$prog/$prog") >"$tmp/$prog.log" 2>&1 &
  prog_pid=$!
  wid=$(timeout 20 xdotool search --sync --onlyvisible --name "Cuewire Songsweep" | head -1) \
    || fail "$prog showed no window"
  sleep 0.5
  if [ -n "$keys" ]; then
    xdotool windowfocus --sync "$wid" key --delay 150 $keys
    sleep 1.5
  fi
  if [ -n "$title" ]; then
    wid=$(timeout 20 xdotool search --sync --onlyvisible --name "$title" | head -1) \
      || fail "$prog showed no window \"$title\""
    sleep 1
  fi
  import -window "$wid" "$out/$pic.png"
  kill "$prog_pid" 2>/dev/null || true
  wait "$prog_pid" 2>/dev/null || true
  prog_pid=""
  echo "$out/$pic.png"
}

shoot songsweep songsweep "Return"
shoot songsweep songsweep-save-as "Tab Tab Tab Tab Tab Tab Tab Tab space" "Select an output file..."
shoot songsweep2 songsweep2 "Return"
shoot songsweep2 songsweep2-folder "Tab Tab Tab space" "Select a folder..."

# Deckhand: the main dialog disconnected, then connected to a practice bot
# on loopback that sends status and requests every second, then its three
# dialogs. Buttons are clicked at their places in the fixed layout.
click() { xdotool mousemove --window "$1" "$2" "$3" click 1; }
window_of() { timeout 20 xdotool search --sync --onlyvisible --name "$1" | head -1; }
# A session bus of the script's own (nothing started on demand) with the
# notification daemon on it, so Deckhand's notification is really shown.
cat >"$tmp/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF
dbus-daemon --config-file="$tmp/bus.conf" --nofork --print-address=1 >"$tmp/bus.addr" 2>/dev/null &
bus_pid=$!
for _ in $(seq 1 50); do [ -s "$tmp/bus.addr" ] && break; sleep 0.1; done
[ -s "$tmp/bus.addr" ] || fail "dbus-daemon did not start"
export DBUS_SESSION_BUS_ADDRESS=$(head -1 "$tmp/bus.addr")
"$notifyd" >"$tmp/notifyd.log" 2>&1 &
notifyd_pid=$!
for _ in $(seq 1 100); do
  dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner \
    string:org.freedesktop.Notifications 2>/dev/null | grep -q 'boolean true' && break
  sleep 0.1
done
"$build/tools/stagehand-sim" --port 0 --account mira:practice-pw:3 --keep-running --duration 300 \
  --status-every 1 --requests-every 1 >"$tmp/sim.log" 2>&1 </dev/null &
sim_pid=$!
for _ in $(seq 1 50); do grep -q '^listening ' "$tmp/sim.log" && break; sleep 0.1; done
port=$(sed -n 's/^listening .* port=\([0-9]*\).*/\1/p' "$tmp/sim.log" | head -1)
[ -n "$port" ] || fail "stagehand-sim did not start"
echo practice-pw | "$build/deckhand/deckhand-practice-setup" Practice 127.0.0.1 "$port" mira 2 >/dev/null \
  || fail "could not write Deckhand's settings"
deckhand=$(cd "$build/deckhand" && pwd)/deckhand
(cd "$tmp" && exec "$deckhand" >"$tmp/deckhand.log" 2>&1) &
prog_pid=$!
wid=$(window_of "Stagehand Client 3.0") || fail "deckhand showed no window"
sleep 0.5
import -window "$wid" "$out/deckhand-disconnected.png" && echo "$out/deckhand-disconnected.png"
click "$wid" 75 75   # the connect button
for _ in $(seq 1 50); do grep -q '^Connected' "$tmp/deckhand.log" && break; sleep 0.1; done
sleep 3.5            # a few status packets and requests
import -window "$wid" "$out/deckhand-connected.png" && echo "$out/deckhand-connected.png"
# The mnemonics are underlined while Alt is held.
xdotool windowfocus --sync "$wid" keydown Alt_L
sleep 0.7
import -window "$wid" "$out/deckhand-mnemonics.png" && echo "$out/deckhand-mnemonics.png"
xdotool keyup Alt_L
# shoot_dialog <button x> <button y> <window title> <picture> <close x> <close y>
shoot_dialog() {
  local d
  click "$wid" "$1" "$2"
  d=$(window_of "$3") || fail "no window \"$3\""
  sleep 0.7
  import -window "$d" "$out/$4.png" && echo "$out/$4.png"
  click "$d" "$5" "$6"
  # A layout that grew moves the close button: Escape closes what the click missed.
  for _ in $(seq 1 10); do xdotool search --onlyvisible --name "$3" >/dev/null 2>&1 || break; sleep 0.1; done
  xdotool search --onlyvisible --name "$3" >/dev/null 2>&1 && xdotool windowfocus --sync "$d" key Escape
  for _ in $(seq 1 30); do xdotool search --onlyvisible --name "$3" >/dev/null 2>&1 || break; sleep 0.1; done
  sleep 0.3
}
shoot_dialog 75 31 "Connection Manager" deckhand-connections 547 428
shoot_dialog 656 398 "Client Options" deckhand-options 147 176
shoot_dialog 756 398 "About Stagehand" deckhand-about 376 314

# The DJ works elsewhere (the keyboard goes to the screen itself): the next
# requests are shown as a desktop notification.
xdotool mousemove 1000 700
xdotool windowfocus "$(xwininfo -root | awk '/Window id:/ { print $4 }')"
timeout 30 xdotool search --sync --onlyvisible --pid "$notifyd_pid" '' >/dev/null 2>&1 ||
  fail "no notification was shown"
sleep 1
import -window root "$out/deckhand-notification.png" && echo "$out/deckhand-notification.png"

kill "$prog_pid" 2>/dev/null || true
wait "$prog_pid" 2>/dev/null || true
prog_pid=""
# The variants bring X servers of their own, one at a time.
kill "$notifyd_pid" 2>/dev/null || true
notifyd_pid=""
kill "$xvfb_pid" 2>/dev/null || true
wait "$xvfb_pid" 2>/dev/null || true
xvfb_pid=""

# variant <prefix> <VAR=value>...: the three programs and Deckhand's dialogs
# with these settings, on an X server of their own large enough for them.
variant() {
  local prefix=$1 d w
  shift
  (
    xvfb_pid=""
    trap '[ -n "$prog_pid" ] && kill "$prog_pid" 2>/dev/null; [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null' EXIT
    start_private_xvfb 130 160 3200x2000x24 || fail "could not start Xvfb"
    export "$@"
    for prog in songsweep songsweep2; do
      (cd "$tmp" && exec "$build_abs/$prog/$prog") >"$tmp/$prog.log" 2>&1 &
      prog_pid=$!
      w=$(timeout 20 xdotool search --sync --onlyvisible --name "Cuewire Songsweep" | head -1) ||
        fail "$prog showed no window"
      sleep 0.5
      xdotool windowfocus --sync "$w" key Return  # a scan, for lines in the log
      sleep 2
      import -window "$w" "$out/$prefix-$prog.png" && echo "$out/$prefix-$prog.png"
      kill "$prog_pid" 2>/dev/null || true
      wait "$prog_pid" 2>/dev/null || true
      prog_pid=""
    done
    (cd "$tmp" && exec "$deckhand" >"$tmp/deckhand-$prefix.log" 2>&1) &
    prog_pid=$!
    w=$(window_of "Stagehand Client 3.0") || fail "deckhand showed no window"
    sleep 0.5
    xdotool windowfocus --sync "$w" key alt+o  # the connect button
    for _ in $(seq 1 50); do grep -q '^Connected' "$tmp/deckhand-$prefix.log" && break; sleep 0.1; done
    sleep 3.5
    import -window "$w" "$out/$prefix-deckhand.png" && echo "$out/$prefix-deckhand.png"
    # key title picture: the dialog opened with key, taken, closed with Escape
    for dialog in "alt+c|Connection Manager|connections" "alt+p|Client Options|options" \
                  "alt+a|About Stagehand|about"; do
      IFS='|' read -r key title pic <<<"$dialog"
      xdotool windowfocus --sync "$w" key "$key"
      d=$(window_of "$title") || fail "no window \"$title\""
      sleep 0.7
      import -window "$d" "$out/$prefix-deckhand-$pic.png" && echo "$out/$prefix-deckhand-$pic.png"
      xdotool windowfocus --sync "$d" key Escape
      for _ in $(seq 1 30); do xdotool search --onlyvisible --name "$title" >/dev/null 2>&1 || break; sleep 0.1; done
    done
  )
}
mkdir -p "$tmp/config-big/gtk-3.0"
printf '[Settings]\ngtk-font-name=Sans 20\n' >"$tmp/config-big/gtk-3.0/settings.ini"
variant big GDK_SCALE=2 XDG_CONFIG_HOME="$tmp/config-big"
variant dark GTK_THEME=Adwaita:dark
