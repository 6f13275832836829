#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the main job need. Idempotent:
# packages already present are skipped, so a second run makes no network calls.
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev clang-format git
  # libraries
  nlohmann-json3-dev libexpected-dev libssl-dev libcurl4-openssl-dev libcpp-httplib-dev
  libcli11-dev libical-dev libglib2.0-dev libnotify-dev
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev khal procps dbus
  # the sidecar
  nodejs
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
