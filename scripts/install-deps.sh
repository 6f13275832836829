#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the main job need. Idempotent:
# packages already present are skipped, so a second run makes no network calls.
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev clang-format git ccache
  # libraries
  nlohmann-json3-dev libexpected-dev libssl-dev libcurl4-openssl-dev libcpp-httplib-dev
  libcli11-dev libical-dev libglib2.0-dev libnotify-dev libsimdjson-dev libpng-dev
  # desktop: panel and web view, tray, secrets, accessibility, X11 input and capture, audio, speech
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libsecret-1-dev
  libatspi2.0-dev libx11-dev libxtst-dev libxi-dev libxfixes-dev libxcomposite-dev libxext-dev
  libxrandr-dev
  libasound2-dev libpocketsphinx-dev libsphinxbase-dev pocketsphinx-en-us
  # fast PNG compression for computer-use screenshots (zlib for the part of the stream a
  # second thread compresses)
  libdeflate-dev zlib1g-dev
  # the tray menu's exported items (icons on check items, open and close of the menu)
  libdbusmenu-glib-dev
  # activating the browser's window through the window manager (XCB: per-request X errors)
  libxcb1-dev
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev khal procps dbus
  # the sign-in tests make a throw-away TLS certificate for their fake identity provider
  openssl
  # desktop tests: X server, window manager, accessibility bus, keyring, notifications, sound
  xvfb openbox at-spi2-core gnome-keyring notification-daemon x11-utils xdg-utils xclip
  desktop-file-utils espeak-ng sox imagemagick
  # Wayland desktop tests: headless sway with XWayland (and xhost to let the tests into it),
  # its screenshot tool, a native Wayland terminal, the layer-shell library for the panel
  sway xwayland x11-xserver-utils grim foot libgtk-layer-shell-dev wayland-protocols libwayland-dev
  libxkbcommon-dev
  # GNOME Wayland desktop tests: headless GNOME Shell (it starts its own XWayland)
  gnome-shell
  # the sidecar's end-to-end test plays the user typing into the panel
  xdotool
  # the benchmarks read peak memory with time(1)
  time
  # the sidecar
  nodejs
  # the Debian package: its dependencies, its checks
  dpkg-dev lintian appstream
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# A machine that already has a newer Node.js (not from Debian) keeps it.
if command -v node >/dev/null 2>&1; then
  missing=("${missing[@]/nodejs}")
fi
filtered=()
for p in "${missing[@]}"; do [[ -n "$p" ]] && filtered+=("$p"); done

if ((${#filtered[@]})); then
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO=sudo; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${filtered[@]}"
fi
