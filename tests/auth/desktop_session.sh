#!/usr/bin/env bash
# Runs a test program as a user of its own: a temporary HOME and XDG folders and a stand-in
# browser registered as the default handler for http and https, on a private D-Bus session
# with an unlocked gnome-keyring and no display (so nothing ever prompts).
# Usage: desktop_session.sh DBUS_CONFIG FAKE_BROWSER PROGRAM [ARGS...]
set -euo pipefail
config=$1 browser=$2
shift 2
tmp=$(mktemp -d "${TMPDIR:-/tmp}/quibex-desktop-XXXXXX")
trap 'rm -rf "$tmp"' EXIT
export HOME=$tmp/home
export XDG_DATA_HOME=$HOME/.local/share XDG_CONFIG_HOME=$HOME/.config XDG_CACHE_HOME=$HOME/.cache
export XDG_STATE_HOME=$HOME/.local/state XDG_RUNTIME_DIR=$tmp/run
export XDG_DATA_DIRS=$tmp/share XDG_CONFIG_DIRS=$tmp/etc
export QUIBEX_TEST_CA_FILE=$tmp/ca.pem QUIBEX_TEST_BROWSER_LOG=$tmp/browser.log
unset DISPLAY WAYLAND_DISPLAY QUIBEX_KEYCHAIN_SERVICE
mkdir -p "$XDG_DATA_HOME/applications" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_STATE_HOME" \
  "$XDG_DATA_DIRS" "$XDG_CONFIG_DIRS"
mkdir -m 700 "$XDG_RUNTIME_DIR"
cat > "$XDG_DATA_HOME/applications/quibex-test-browser.desktop" <<DESKTOP
[Desktop Entry]
Type=Application
Name=Quibex Test Browser
Exec=$browser %u
MimeType=x-scheme-handler/http;x-scheme-handler/https;
NoDisplay=true
DESKTOP
cat > "$XDG_CONFIG_HOME/mimeapps.list" <<LIST
[Default Applications]
x-scheme-handler/http=quibex-test-browser.desktop
x-scheme-handler/https=quibex-test-browser.desktop
LIST

# The private session bus with an unlocked keyring and no display, from the one desktop
# session script.
exec "$(dirname "$0")/../desktop/desktop-session.sh" --no-display --keyring --bus-config "$config" \
  -- "$@"
