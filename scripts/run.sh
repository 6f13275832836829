#!/usr/bin/env bash
# Installs dependencies, builds the release configuration, registers the build with the
# desktop (desktop file, icons, quibex:// links) and runs the host with the packaged
# reference sidecar; without a display it runs headless.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh release
bash scripts/register-desktop.sh build/release/share || echo "run: desktop registration failed" >&2
args=("$@")
if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
  args=(--headless "${args[@]}")
fi
exec ./build/release/bin/quibex "${args[@]}"
