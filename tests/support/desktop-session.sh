#!/usr/bin/env bash
# Runs a command inside a private desktop of its own: Xvfb on a display it picks itself
# (-displayfd, so parallel tests never collide), openbox as the window manager and a
# private session bus (no activatable services: only what the test starts is on it).
#   desktop-session.sh DBUS_CONFIG COMMAND [ARGS...]
set -euo pipefail
config=$1
shift
work=$(mktemp -d)
cleanup() {
  [[ -n "${xvfb:-}" ]] && kill "$xvfb" 2>/dev/null && wait "$xvfb" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" 2>/dev/null &
xvfb=$!
for _ in $(seq 1 200); do
  [[ -s "$work/display" ]] && break
  sleep 0.05
done
if [[ ! -s "$work/display" ]]; then
  echo "desktop-session: Xvfb did not start" >&2
  exit 1
fi
export DISPLAY=":$(head -n1 "$work/display")"
unset DBUS_SESSION_BUS_ADDRESS XDG_CURRENT_DESKTOP
# No accessibility bus in this session: keep GTK from asking for one.
export NO_AT_BRIDGE=1
# openbox lives as long as the session bus; the test command's status is the session's.
dbus-run-session --config-file="$config" -- bash -c '
  openbox --sm-disable >/dev/null 2>&1 &
  wm=$!
  for _ in $(seq 1 100); do
    xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id" && break
    sleep 0.05
  done
  "$@"
  status=$?
  kill $wm 2>/dev/null
  exit $status
' desktop-session "$@"
