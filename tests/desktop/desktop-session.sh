#!/usr/bin/env bash
# Runs a command on a private desktop: its own Xvfb on a free display, a private D-Bus
# session bus, the openbox window manager and, with --atspi, the accessibility bus. Nothing
# of the machine's own session is used, and everything started here is stopped when the
# command ends. The command's exit status is this script's.
#
#   desktop-session.sh [--atspi] [--keyring] [--wayland | --gnome | --no-display]
#                      [--screen WxH] [--bus-config FILE] -- command [args...]
#
# --no-display gives the command the private session bus (and what else is asked for) but
# no display at all: DISPLAY and WAYLAND_DISPLAY are unset.
#
# --bus-config FILE runs the session bus with that dbus-daemon configuration (for example
# one without activatable services, so only what the test starts is on the bus).
#
# --wayland runs a Wayland session instead: headless sway (wlroots) with XWayland, started
# as an unprivileged user when run as root (sway refuses root), with its own XDG_RUNTIME_DIR.
# Inside, WAYLAND_DISPLAY (the socket's name in XDG_RUNTIME_DIR), XDG_RUNTIME_DIR, SWAYSOCK,
# DISPLAY (XWayland) and
# XDG_SESSION_TYPE=wayland are set; QUIBEX_TEST_COMPOSITOR=sway names the compositor.
#
# --gnome runs a GNOME Wayland session instead: headless GNOME Shell (mutter) with one virtual
# monitor and the XWayland it starts, on the session bus the command gets. GNOME offers no
# layer-shell, so programs like ours stay on XWayland there. The shell asks logind on the
# system bus when this machine has systemd's folders; a private, empty system bus answers it
# in place of the machine's. Its settings live in memory and its home is a temporary one; run
# as root, the shell and that bus run as nobody (the session bus admits every local user).
# Inside, WAYLAND_DISPLAY, XDG_RUNTIME_DIR, DISPLAY and XAUTHORITY (XWayland),
# XDG_SESSION_TYPE=wayland and XDG_CURRENT_DESKTOP=GNOME are set; QUIBEX_TEST_COMPOSITOR=gnome
# names the compositor and the shell's log is $QUIBEX_TEST_COMPOSITOR_LOG.
#
# --keyring starts gnome-keyring's Secret Service with an unlocked login keyring of its own
# (as after a desktop login), so nothing waits for a keyring prompt.
#
# Inside, DISPLAY names the private display and QUIBEX_TEST_DESKTOP=1 is set.
set -euo pipefail

atspi=0
keyring=0
wayland=0
gnome=0
nodisplay=0
bus_config=""
screen=1440x900
while [[ $# -gt 0 ]]; do
  case "$1" in
    --atspi) atspi=1; shift ;;
    --keyring) keyring=1; shift ;;
    --wayland) wayland=1; shift ;;
    --gnome) gnome=1; shift ;;
    --no-display) nodisplay=1; shift ;;
    --bus-config) bus_config=$2; shift 2 ;;
    --screen) screen=$2; shift 2 ;;
    --) shift; break ;;
    *)
      echo "usage: $0 [--atspi] [--keyring] [--wayland | --gnome | --no-display] [--screen WxH]" \
        "[--bus-config FILE] -- command [args...]" >&2
      exit 2
      ;;
  esac
done
[[ $# -gt 0 ]] || { echo "$0: no command" >&2; exit 2; }

# What the inner half is told, and how the session bus is started.
inner_args=()
[[ $atspi == 1 ]] && inner_args+=(--atspi)
[[ $keyring == 1 ]] && inner_args+=(--keyring)
[[ $wayland == 1 ]] && inner_args+=(--wayland)
[[ $gnome == 1 ]] && inner_args+=(--gnome --screen "$screen")
[[ $nodisplay == 1 ]] && inner_args+=(--no-display)
bus=(dbus-run-session)
# GNOME's shell runs as nobody when this runs as root (as a person's session would not run
# as root): the bus admits it.
[[ $gnome == 1 && -z "$bus_config" && $(id -u) == 0 ]] &&
  bus_config="$(dirname "$0")/dbus-gnome-session.conf"
[[ -n "$bus_config" ]] && bus+=(--config-file="$bus_config")
if [[ "${QUIBEX_DESKTOP_INNER:-}" != 1 ]]; then
  unset DBUS_SESSION_BUS_ADDRESS
fi

if [[ "${QUIBEX_DESKTOP_INNER:-}" != 1 && ($nodisplay == 1 || $gnome == 1) ]]; then
  # The GNOME session starts on the inner half's session bus: the shell's services are there.
  unset DISPLAY WAYLAND_DISPLAY XAUTHORITY
  set +e
  QUIBEX_DESKTOP_INNER=1 "${bus[@]}" -- "$0" "${inner_args[@]}" -- "$@"
  status=$?
  set -e
  exit "$status"
fi

if [[ "${QUIBEX_DESKTOP_INNER:-}" != 1 && $wayland == 1 ]]; then
  # Outer half of a Wayland session: sway on its own runtime folder, then this script
  # again inside a fresh session bus.
  user_args=()
  owner=$(id -u)
  if [[ $owner == 0 ]]; then
    owner=65534
    user_args=(setpriv --reuid=65534 --regid=65534 --clear-groups)
  fi
  runtime=$(mktemp -d /tmp/quibex-wayland-XXXXXX)
  chmod 700 "$runtime"
  sway_pid=""
  cleanup() {
    # sway and what it started (XWayland, the programs run through it).
    if [[ -n "$sway_pid" ]]; then
      pkill -KILL -g "$sway_pid" 2>/dev/null || true
      for _ in $(seq 100); do
        kill -0 "$sway_pid" 2>/dev/null || break
        sleep 0.02
      done
    fi
    rm -rf "$runtime"
    return 0
  }
  trap cleanup EXIT
  printf '%s\n' "xwayland force" \
    "output HEADLESS-1 resolution ${screen} position 0 0" \
    "default_border none" "default_floating_border none" "focus_follows_mouse no" \
    >"$runtime/config"
  chown -R "$owner" "$runtime"
  setsid env -i PATH="$PATH" HOME="$runtime" XDG_RUNTIME_DIR="$runtime" WLR_BACKENDS=headless \
    WLR_LIBINPUT_NO_DEVICES=1 WLR_RENDERER=pixman "${user_args[@]}" \
    sway -c "$runtime/config" >"$runtime/sway.log" 2>&1 &
  sway_pid=$!
  # Not a job of this shell's: its end, by the kill above, is nothing to report.
  disown "$sway_pid"
  socket=""
  for _ in $(seq 200); do
    socket=$(cd "$runtime" && ls sway-ipc.*.sock 2>/dev/null | head -n1 || true)
    [[ -n "$socket" && -S "$runtime/wayland-1" ]] && break
    kill -0 "$sway_pid" 2>/dev/null || break
    sleep 0.05
  done
  if [[ -z "$socket" || ! -S "$runtime/wayland-1" ]]; then
    echo "sway did not start" >&2
    cat "$runtime/sway.log" >&2
    exit 1
  fi
  # The clients' own runtime folder; the compositor's socket by its full path.
  client_runtime=$(mktemp -d /tmp/quibex-wayland-client-XXXXXX)
  chmod 700 "$client_runtime"
  trap 'cleanup; rm -rf "$client_runtime"' EXIT
  # A bare socket name, as a desktop session gives it: WebKit's sandboxed processes look for
  # the socket only in the runtime folder.
  ln -s "$runtime/wayland-1" "$client_runtime/wayland-1"
  export XDG_RUNTIME_DIR="$client_runtime" WAYLAND_DISPLAY=wayland-1
  export SWAYSOCK="$runtime/$socket"
  # XWayland's display: the one sway gives the programs it starts. XWayland admits only
  # its own user; let this one in as well.
  printf '%s\n' "xhost +si:localuser:$(id -un) >$runtime/xhost.log 2>&1" "echo \"\$DISPLAY\" >$runtime/x-display" \
    >"$runtime/xwayland-ready.sh"
  swaymsg exec "sh $runtime/xwayland-ready.sh" >/dev/null
  for _ in $(seq 200); do
    [[ -s "$runtime/x-display" ]] && break
    sleep 0.05
  done
  DISPLAY=$(cat "$runtime/x-display" 2>/dev/null || true)
  export DISPLAY
  if [[ -z "$DISPLAY" ]]; then
    echo "XWayland did not start" >&2
    cat "$runtime/sway.log" >&2
    exit 1
  fi
  for _ in $(seq 200); do
    xprop -root >/dev/null 2>&1 && break
    sleep 0.05
  done
  export XDG_SESSION_TYPE=wayland XDG_CURRENT_DESKTOP=sway QUIBEX_TEST_COMPOSITOR=sway
  set +e
  QUIBEX_DESKTOP_INNER=1 "${bus[@]}" -- "$0" "${inner_args[@]}" -- "$@"
  status=$?
  set -e
  exit "$status"
fi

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
  unset WAYLAND_DISPLAY
  set +e
  QUIBEX_DESKTOP_INNER=1 "${bus[@]}" -- "$0" "${inner_args[@]}" -- "$@"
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

if [[ $gnome == 1 ]]; then
  gnome_runtime=$(mktemp -d /tmp/quibex-gnome-XXXXXX)
  chmod 700 "$gnome_runtime"
  # As after an earlier login: the warning that the screen cannot lock (no GNOME display
  # manager) was shown then, and does not cover the desktop now.
  mkdir -p "$gnome_runtime/home/.local/share/gnome-shell"
  touch "$gnome_runtime/home/.local/share/gnome-shell/lock-warning-shown"
  gnome_user=()
  if [[ $(id -u) == 0 ]]; then
    # GNOME Shell would run as root, but shows a lasting warning about it over the desktop.
    chown -R 65534:65534 "$gnome_runtime"
    gnome_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
  fi
  # The system bus, then the shell, each in a process group of its own (the shell's holds
  # XWayland and what else it starts).
  gnome_pids=()
  stop_group() {
    pkill -KILL -g "$1" 2>/dev/null || true
    for _ in $(seq 100); do
      kill -0 "$1" 2>/dev/null || break
      sleep 0.02
    done
  }
  gnome_cleanup() {
    for pid in "${gnome_pids[@]}"; do stop_group "$pid"; done
    rm -rf "$gnome_runtime"
    return 0
  }
  trap 'cleanup; gnome_cleanup' EXIT
  setsid "${gnome_user[@]}" dbus-daemon \
    --config-file="$(dirname "$0")/../platform/dbus-session.conf" \
    --address="unix:path=$gnome_runtime/system_bus" --nofork --nopidfile \
    >"$gnome_runtime/system-bus.log" 2>&1 &
  gnome_pids+=($!)
  disown "${gnome_pids[-1]}"
  for _ in $(seq 200); do
    [[ -S "$gnome_runtime/system_bus" ]] && break
    sleep 0.02
  done
  export XDG_RUNTIME_DIR="$gnome_runtime" XDG_SESSION_TYPE=wayland XDG_CURRENT_DESKTOP=GNOME
  export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$gnome_runtime/system_bus"
  export QUIBEX_TEST_COMPOSITOR_LOG="$gnome_runtime/gnome-shell.log"
  # Starts the shell and waits, with a deadline, until it is up: it owns its bus name, has
  # said it started, XWayland answers (its display is in the shell's log) and the shell
  # answers a call. GNOME Shell 43 runs script code in the child it forks for the input method
  # daemon, and that child now and then hangs on a lock another thread held at the fork, with
  # the shell waiting for it; a start that hangs is stopped and made again. The shell gets no
  # accessibility bridge, which makes that hang far more likely (and its bus is not this
  # user's). False when the shell is not up.
  start_gnome_shell() {
    setsid env HOME="$gnome_runtime/home" XDG_CONFIG_HOME="$gnome_runtime/home/.config" \
      XDG_DATA_HOME="$gnome_runtime/home/.local/share" GSETTINGS_BACKEND=memory NO_AT_BRIDGE=1 \
      "${gnome_user[@]}" gnome-shell --headless --wayland --wayland-display=wayland-0 \
      --virtual-monitor "$screen" >"$QUIBEX_TEST_COMPOSITOR_LOG" 2>&1 &
    gnome_pids+=($!)
    disown "${gnome_pids[-1]}"
    local shell=${gnome_pids[-1]} display="" end=$((SECONDS + 20))
    while ((SECONDS < end)); do
      kill -0 "$shell" 2>/dev/null || return 1
      display=$(sed -n 's/.*Using public X11 display \(:[0-9]*\).*/\1/p' \
        "$QUIBEX_TEST_COMPOSITOR_LOG")
      [[ -n "$display" && -S "$gnome_runtime/wayland-0" ]] &&
        grep -q "GNOME Shell started" "$QUIBEX_TEST_COMPOSITOR_LOG" && break
      sleep 0.05
    done
    [[ -n "$display" ]] || return 1
    export WAYLAND_DISPLAY=wayland-0 DISPLAY="$display"
    XAUTHORITY=$(ls "$gnome_runtime"/.mutter-Xwaylandauth.* 2>/dev/null | head -n1 || true)
    export XAUTHORITY
    while ((SECONDS < end)); do
      timeout 2 xprop -root >/dev/null 2>&1 &&
        timeout 2 gdbus call --session --dest org.gnome.Shell --object-path /org/gnome/Shell \
          --method org.freedesktop.DBus.Properties.Get org.gnome.Shell ShellVersion \
          >/dev/null 2>&1 && return 0
      sleep 0.05
    done
    return 1
  }
  started=0
  for _ in 1 2 3; do
    start_gnome_shell && { started=1; break; }
    stop_group "${gnome_pids[-1]}"
    unset 'gnome_pids[-1]'
    rm -f "$gnome_runtime"/wayland-0* "$gnome_runtime"/.mutter-Xwaylandauth.*
    echo "GNOME Shell was not up in time; starting it again" >&2
  done
  if [[ $started == 0 ]]; then
    echo "GNOME Shell did not start" >&2
    cat "$QUIBEX_TEST_COMPOSITOR_LOG" >&2
    exit 1
  fi
  # Programs without the cookie (WebKit's sandboxed processes) come in as this user.
  timeout 10 xhost "+si:localuser:$(id -un)" >/dev/null
  # A session starts in the overview; the desktop is what the tests look at.
  timeout 10 gdbus call --session --dest org.gnome.Shell --object-path /org/gnome/Shell \
    --method org.freedesktop.DBus.Properties.Set org.gnome.Shell OverviewActive "<false>" \
    >/dev/null
  export QUIBEX_TEST_COMPOSITOR=gnome
fi

if [[ $wayland == 0 && $gnome == 0 && $nodisplay == 0 ]]; then
  openbox --sm-disable >/dev/null 2>&1 &
  pids+=($!)
  for _ in $(seq 200); do
    xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id" && break
    sleep 0.05
  done
fi

export QUIBEX_TEST_DESKTOP=1
set +e
"$@"
status=$?
set -e
exit "$status"
