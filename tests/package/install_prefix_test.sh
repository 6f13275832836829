#!/usr/bin/env bash
# `cmake --install` into a prefix other than the configured one (with a space in it): the
# installed files find each other by that prefix. The desktop file runs the installed
# program, the helpers link to the installed tools, the host reaches READY with the
# installed sidecar, nothing lands outside the prefix, and the browser manifests (asked for
# separately) name the installed extension host.
#   install_prefix_test.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
source "$(dirname "$0")/common.sh"

work=$(mktemp -d /tmp/quibex-prefix-XXXXXX)
host_pid=
cleanup() {
  if [[ -n $host_pid ]]; then kill -KILL "$host_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

prefix="$work/my prefix"
cmake --install "$build" --prefix "$prefix" >"$work/install.log" ||
  fail "cmake --install failed: $(cat "$work/install.log")"

desktop=$prefix/share/applications/quibex.desktop
[[ -f $desktop ]] || fail "no desktop file at $desktop"
desktop-file-validate "$desktop" || fail "desktop-file-validate rejects $desktop"
program=$(desktop_program "$desktop")
[[ $program == "$prefix/bin/quibex" ]] ||
  fail "the desktop file runs '$program', not the installed $prefix/bin/quibex"
[[ -x $program ]] || fail "$program is not executable"
grep -qx 'MimeType=x-scheme-handler/quibex;' "$desktop" || fail "no quibex:// handler in $desktop"
version=$("$program" --version) || fail "$program --version failed"
[[ $version == "quibex "* ]] || fail "$program --version printed '$version'"

for tool in chronoquill leafquill; do
  link=$prefix/share/quibex/helpers/$tool
  [[ -L $link ]] || fail "$link is not a link to the installed program"
  [[ $(readlink -f "$link") == "$(readlink -f "$prefix/bin/$tool")" ]] ||
    fail "$link leads to $(readlink -f "$link")"
done
metainfo=$prefix/share/metainfo/ai.quibex.quibex.metainfo.xml
appstreamcli validate --no-net "$metainfo" >"$work/appstream.log" 2>&1 ||
  fail "appstreamcli rejects $metainfo: $(cat "$work/appstream.log")"

# Every installed file is inside the prefix.
outside=$(grep -v "^$prefix/" "$build/install_manifest.txt" || true)
[[ -z $outside ]] || fail "installed outside the prefix: $outside"

headless_reaches_ready "$prefix/bin/quibex" "$prefix/share/quibex" "$work/run"

# The system-wide browser manifests, staged: they name the extension host of the prefix.
DESTDIR="$work/stage" cmake --install "$build" --prefix "$prefix" \
  --component browser-manifests >"$work/manifests.log" ||
  fail "installing the browser manifests failed: $(cat "$work/manifests.log")"
firefox=$(grep -h '^QUIBEX_FIREFOX_MANIFEST_DIR:' "$build/CMakeCache.txt" | cut -d= -f2-)
chromium=$(grep -h '^QUIBEX_CHROMIUM_MANIFEST_DIR:' "$build/CMakeCache.txt" | cut -d= -f2-)
for manifest in "$work/stage$firefox/ai.quibex.extension_host.json" \
                "$work/stage$chromium/ai.quibex.extension_host.json"; do
  [[ -f $manifest ]] || fail "no manifest at $manifest"
  node -e '
    const m = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"));
    const ids = m.allowed_extensions || m.allowed_origins || [];
    if (m.name !== "ai.quibex.extension_host" || m.type !== "stdio" || m.path !== process.argv[2]
        || ids.length === 0) { console.error(JSON.stringify(m)); process.exit(1); }
  ' "$manifest" "$prefix/bin/quibex-extension-host" || fail "wrong manifest $manifest"
done
echo "PASS: installation under '$prefix'"
