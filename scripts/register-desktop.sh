#!/usr/bin/env bash
# Registers Quibex with the desktop for the current user: copies the desktop file and the
# icons into $XDG_DATA_HOME and makes Quibex the handler of quibex:// links (xdg-mime), so a
# link clicked in a browser reaches the running host or starts it.
#   scripts/register-desktop.sh [SHARE_DIR]
# SHARE_DIR holds applications/quibex.desktop and icons/ (default: build/release/share).
set -euo pipefail
cd "$(dirname "$0")/.."
share=${1:-build/release/share}
data_home=${XDG_DATA_HOME:-$HOME/.local/share}
desktop="$share/applications/quibex.desktop"
if [[ ! -f "$desktop" ]]; then
  echo "register-desktop: $desktop not found (build first)" >&2
  exit 1
fi
mkdir -p "$data_home/applications"
install -m 0644 "$desktop" "$data_home/applications/quibex.desktop"
if [[ -d "$share/icons/hicolor" ]]; then
  mkdir -p "$data_home/icons"
  cp -r "$share/icons/hicolor" "$data_home/icons/"
  if command -v gtk-update-icon-cache >/dev/null 2>&1; then
    gtk-update-icon-cache -q -t "$data_home/icons/hicolor" 2>/dev/null || true
  fi
fi
if command -v update-desktop-database >/dev/null 2>&1; then
  update-desktop-database -q "$data_home/applications" 2>/dev/null || true
fi
# Every MIME type the desktop file declares goes to Quibex.
mime_types=$(sed -n 's/^MimeType=//p' "$desktop" | tr ';' ' ')
for type in $mime_types; do
  xdg-mime default quibex.desktop "$type"
done
