#!/usr/bin/env bash
# Runs a command on a private desktop: its own Xvfb on a free display, a private D-Bus
# session bus, the openbox window manager and, with --atspi, the accessibility bus. Nothing
# of the machine's own session is used, and everything started here is stopped when the
# command ends. The command's exit status is this script's.
#
#   desktop-session.sh [--atspi] [--keyring] [--screen WxH] -- command [args...]
#
# --keyring starts gnome-keyring's Secret Service with an unlocked login keyring of its own
# (as after a desktop login), so nothing waits for a keyring prompt.
#
# Inside, DISPLAY names the private display and QUIBEX_TEST_DESKTOP=1 is set.
set -euo pipefail

atspi=0
keyring=0
screen=1440x900
while [[ $# -gt 0 ]]; do
  case "$1" in
    --atspi) atspi=1; shift ;;
    --keyring) keyring=1; shift ;;
    --screen) screen=$2; shift 2 ;;
    --) shift; break ;;
    *) echo "usage: $0 [--atspi] [--keyring] [--screen WxH] -- command [args...]" >&2; exit 2 ;;
  esac
done
[[ $# -gt 0 ]] || { echo "$0: no command" >&2; exit 2; }

if [[ "${QUIBEX_DESKTOP_INNER:-}" != 1 ]]; then
  # Outer half: the X server, then this script again inside a fresh session bus.
  work=$(mktemp -d /tmp/quibex-desktop-XXXXXX)
  xvfb_pid=""
  cleanup() {
    [[ -n "$xvfb_pid" ]] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
    rm -rf "$work"
  }
  trap cleanup EXIT
  mkfifo "$work/display"
  Xvfb -displayfd 3 -screen 0 "${screen}x24" -nolisten tcp -noreset 3>"$work/display" \
    >"$work/xvfb.log" 2>&1 &
  xvfb_pid=$!
  read -r -t 20 number <"$work/display" || { echo "Xvfb did not start" >&2; cat "$work/xvfb.log" >&2; exit 1; }
  export DISPLAY=":$number"
  args=()
  [[ $atspi == 1 ]] && args+=(--atspi)
  [[ $keyring == 1 ]] && args+=(--keyring)
  set +e
  QUIBEX_DESKTOP_INNER=1 dbus-run-session -- "$0" "${args[@]}" -- "$@"
  status=$?
  set -e
  exit "$status"
fi

# Inner half: on the private session bus.
unset QUIBEX_DESKTOP_INNER
pids=()
cleanup() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  [[ -n "${keyring_home:-}" ]] && rm -rf "$keyring_home"
  return 0
}
trap cleanup EXIT

if [[ $atspi == 1 ]]; then
  /usr/libexec/at-spi-bus-launcher --launch-immediately >/dev/null 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do
    dbus-send --session --print-reply --dest=org.freedesktop.DBus / \
      org.freedesktop.DBus.NameHasOwner string:org.a11y.Bus 2>/dev/null | grep -q "boolean true" && break
    sleep 0.05
  done
  export GTK_A11Y=atspi
else
  # No accessibility bus: keep GTK from asking the session bus to start one.
  export NO_AT_BRIDGE=1
fi

if [[ $keyring == 1 ]]; then
  keyring_home=$(mktemp -d /tmp/quibex-keyring-XXXXXX)
  # No display for the daemon: it must never prompt.
  printf "%s" quibex-test | env -u DISPLAY XDG_DATA_HOME="$keyring_home" \
    gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
  pids+=($!)
  for _ in $(seq 200); do
    dbus-send --session --print-reply --dest=org.freedesktop.DBus / \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
      grep -q "boolean true" && break
    sleep 0.05
  done
fi

openbox --sm-disable >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 200); do
  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id" && break
  sleep 0.05
done

export QUIBEX_TEST_DESKTOP=1
set +e
"$@"
status=$?
set -e
exit "$status"
