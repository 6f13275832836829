#!/usr/bin/env bash
# Computer use on Wayland, in one run on a private headless sway: the screenshot action
# alternating with grim on the same screen (ratio printed), and click round trips on the GTK
# test window as a native Wayland client.
#   bench/computer_use/wayland_bench.sh [BUILD_DIR] [RUNS]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-build/release}" && pwd)
runs=${2:-20}
exec "$here/../../tests/desktop/desktop-session.sh" --wayland -- \
  "$build/bench/computer_use_wayland_bench" "$runs" "$build/tests/computer_use_gtk_test_app"
