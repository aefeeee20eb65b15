#!/usr/bin/env bash
# The real deckhand program, started as a DJ starts it (from a folder of its
# own, with no client certificate anywhere), logs in over SSL to the real
# bot simulator: its window is shown on the X display in DISPLAY and its
# connect button is clicked with xdotool. Nothing outside a temporary folder
# is read or written; the simulator listens on loopback only.
#
#   deckhand_ssl_login.sh full DECKHAND PRACTICE_SETUP SIM
#       Auto mode with a certificate made at start-up, the next start in
#       SSL Encrypted mode with the same certificate, and a broken client.pem
#       in the working folder that falls back to the data folder's.
#   deckhand_ssl_login.sh auto DECKHAND PRACTICE_SETUP SIM
#       the first of these only (the installed program's check).
#
# Exits 77 (skipped) without a display.
set -euo pipefail

fail() { echo "FAIL: $*" >&2; exit 1; }
[ $# -eq 4 ] || fail "usage: $0 full|auto DECKHAND PRACTICE_SETUP SIM"
what=$1 deckhand=$2 setup=$3 sim=$4
[ -n "${DISPLAY:-}" ] || { echo "no display: skipped"; exit 77; }
for tool in xdotool openssl; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/install-deps.sh installs it)"
done
[ -x "$deckhand" ] && [ -x "$setup" ] && [ -x "$sim" ] || fail "a program is missing: $deckhand $setup $sim"
deckhand=$(realpath "$deckhand") setup=$(realpath "$setup") sim=$(realpath "$sim")

work=$(mktemp -d)
sim_pid="" app_pid=""
cleanup() {
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null || true
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# A home of the test's own; the data folder stays empty but for the settings
# file that names the bot.
export HOME=$work/home XDG_DATA_HOME=$work/home/.local/share XDG_CONFIG_HOME=$work/home/.config
export XDG_CACHE_HOME=$work/home/.cache NO_AT_BRIDGE=1 GTK_A11Y=none GSETTINGS_BACKEND=memory GDK_BACKEND=x11
data=$XDG_DATA_HOME
mkdir -p "$HOME" "$data" "$work/start"

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=localhost \
  -keyout "$work/bot.key" -out "$work/bot.crt" >/dev/null 2>&1 || fail "openssl req failed"
cat "$work/bot.crt" "$work/bot.key" >"$work/bot.pem"
"$sim" --port 0 --cert "$work/bot.pem" --account mira:practice-pw:3 --keep-running --duration 600 \
  --status-every 0 --requests-every 0 >"$work/sim.log" 2>&1 </dev/null &
sim_pid=$!
for _ in $(seq 1 200); do grep -q '^listening ' "$work/sim.log" && break; sleep 0.1; done
port=$(sed -n 's/^listening .* port=\([0-9]*\).*/\1/p' "$work/sim.log" | head -1)
[ -n "$port" ] || { cat "$work/sim.log"; fail "stagehand-sim did not start"; }

clients=0
# login MODE NAME: writes the settings for MODE, starts deckhand in
# $work/start, clicks connect and waits for the login; the program's
# standard output and error are left in $work/NAME.out and NAME.err.
login() {
  local mode=$1 name=$2 wid=""
  rm -f "$data/parley_deckhand.dat"
  echo practice-pw | "$setup" Practice 127.0.0.1 "$port" mira "$mode" >/dev/null ||
    fail "could not write the settings"
  (cd "$work/start" && exec "$deckhand") >"$work/$name.out" 2>"$work/$name.err" </dev/null &
  app_pid=$!
  wid=$(timeout 60 xdotool search --sync --onlyvisible --name "Stagehand Client 3.0" | head -1) ||
    { cat "$work/$name.out" "$work/$name.err"; fail "$name: deckhand showed no window"; }
  # The connect button; clicked again while no connect began (on a loaded
  # machine the window may still be laying itself out at the first click).
  for _ in $(seq 1 10); do
    sleep 0.5
    xdotool mousemove --window "$wid" 75 75 click 1
    for _ in $(seq 1 30); do
      grep -q '^Attempting connection' "$work/$name.out" && break 2
      sleep 0.1
    done
  done
  for _ in $(seq 1 600); do
    grep -qx 'Connected\|Error connecting' "$work/$name.out" && break
    sleep 0.1
  done
  kill "$app_pid" 2>/dev/null || true
  wait "$app_pid" 2>/dev/null || true
  app_pid=""
  clients=$((clients + 1))
  grep -qx 'Connected' "$work/$name.out" ||
    { cat "$work/$name.out" "$work/$name.err" "$work/sim.log"; fail "$name: deckhand did not log in"; }
  # The upgrade was asked for and the handshake done before the login.
  local c=$clients
  awk -v c="client=$c" '
    $0 ~ "^rx " c " cmd=3 " { asked = NR }
    $0 ~ "^ssl " c " result=ok" { ssl = NR }
    $0 ~ "^login " c " result=ok" { login = NR }
    END { exit !(asked && ssl && login && asked < ssl && ssl < login) }' "$work/sim.log" ||
    { cat "$work/$name.out" "$work/sim.log"; fail "$name: the login did not go over SSL"; }
  echo "ok $name: logged in over SSL (mode $mode)"
}

# fingerprint FILE: as the trace prints it.
fingerprint() { openssl x509 -in "$1" -noout -fingerprint -sha256 | sed 's/^[^=]*=//'; }
# no_openssl_lines NAME: nothing of OpenSSL's on standard error.
no_openssl_lines() {
  if grep -E ':error:|routines' "$work/$1.err"; then fail "$1: OpenSSL lines on standard error"; fi
}

login 0 auto
cert=$data/Lumacast/deckhand/client.pem
[ -f "$cert" ] || fail "no client.pem was made in the data folder"
[ "$(stat -c %a "$cert")" = 600 ] || fail "client.pem has mode $(stat -c %a "$cert"), not 600"
fp=$(fingerprint "$cert")
grep -qxF "Client certificate: $cert (SHA-256 $fp) (new)" "$work/auto.out" ||
  { cat "$work/auto.out"; fail "the trace does not name the new certificate"; }
no_openssl_lines auto
[ -z "$(ls -A "$work/start")" ] || fail "the working folder was written: $(ls -A "$work/start")"
grep -q "^127.0.0.1:$port " "$data/Lumacast/deckhand/deckhand_pins.txt" || fail "the bot's certificate was not pinned"
echo "ok the made certificate $cert is 0600, fingerprint $fp"
[ "$what" = full ] || exit 0

cp "$cert" "$work/first.pem"
login 1 ssl
cmp -s "$cert" "$work/first.pem" || fail "the certificate was replaced on the second start"
grep -qxF "Client certificate: $cert (SHA-256 $fp)" "$work/ssl.out" ||
  { cat "$work/ssl.out"; fail "the second start did not reuse the certificate"; }
no_openssl_lines ssl

printf -- '-----BEGIN CERTIFICATE-----\nnot a certificate\n-----END CERTIFICATE-----\n' >"$work/start/client.pem"
login 0 broken
grep -q ':error:' "$work/broken.err" || fail "the broken client.pem was not reported"
grep -qxF "Client certificate: $cert (SHA-256 $fp)" "$work/broken.out" ||
  { cat "$work/broken.out"; fail "a broken client.pem in the working folder did not fall back to the data folder's"; }
echo "ok a broken client.pem in the working folder is reported and the data folder's is used"
