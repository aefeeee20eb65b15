# Sourced by the scripts that need a display. start_private_xvfb FIRST LAST
# GEOMETRY starts Xvfb on the first free display number in FIRST..LAST, waits
# until it answers, and sets xvfb_pid and DISPLAY; returns 1 when none starts.
# The caller stops it with: kill "$xvfb_pid".
start_private_xvfb() {
  local n
  xvfb_pid=""
  for n in $(seq "$1" "$2"); do
    [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] && continue
    Xvfb ":$n" -screen 0 "$3" -nolisten tcp >/dev/null 2>&1 &
    xvfb_pid=$!
    export DISPLAY=":$n"
    for _ in $(seq 1 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
    xdpyinfo >/dev/null 2>&1 && return 0
    kill "$xvfb_pid" 2>/dev/null || true
    xvfb_pid=""
  done
  return 1
}
