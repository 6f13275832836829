#!/usr/bin/env bash
# The Debian package on this machine: builds it from the release build, installs it with
# apt-get, checks what a user gets (programs in /usr/bin, the desktop file and the
# quibex:// handler, the browsers' host manifests, the host reaching READY with the packaged
# sidecar), then purges it and checks that no file it installed is left. Needs root (or
# password-less sudo); the package is purged again whatever happens.
#   deb_test.sh BUILD_DIR
set -euo pipefail
cd "$(dirname "$0")/../.."
build=$(cd "$1" && pwd)
source tests/package/common.sh

sudo=()
if [[ $(id -u) -ne 0 ]]; then
  sudo -n true 2>/dev/null ||
    fail "installing a package needs root or password-less sudo; this user ($(id -un)) has neither"
  sudo=(sudo -n)
fi
for tool in apt-get dpkg dpkg-deb desktop-file-validate xdg-mime node; do
  command -v "$tool" >/dev/null || fail "$tool is missing (bash scripts/install-deps.sh installs it)"
done
if dpkg-query -W -f='${Status}' quibex 2>/dev/null | grep -q 'ok installed'; then
  fail "a quibex package is already installed; remove it first (apt-get purge quibex)"
fi

work=$(mktemp -d /tmp/quibex-deb-XXXXXX)
host_pid=
installed=0
cleanup() {
  if [[ -n $host_pid ]]; then kill -KILL "$host_pid" 2>/dev/null || true; fi
  if ((installed)); then
    DEBIAN_FRONTEND=noninteractive timeout 300 "${sudo[@]}" apt-get purge -y -qq quibex \
      >/dev/null 2>&1 || echo "deb_test: could not purge quibex" >&2
  fi
  rm -rf "$work"
}
trap cleanup EXIT

status=0
timeout 900 bash scripts/package.sh --build-dir "$build" 2>&1 | tee "$work/package.log" ||
  status=$?
((status != 124)) || fail "scripts/package.sh took more than 900 s"
((status == 0)) || fail "scripts/package.sh failed ($status)"
deb=$(grep '\.deb$' "$work/package.log" | tail -n 1)
[[ -f $deb ]] || fail "no package made"

# What was there before, to tell the package's folders from shared ones after the purge.
dpkg-deb --fsys-tarfile "$deb" | tar -t | sed -e 's|^\./|/|' -e 's|/$||' | grep -v '^/\?$' \
  >"$work/contents"
while IFS= read -r path; do
  if [[ -e $path || -L $path ]]; then echo "$path"; fi
done <"$work/contents" >"$work/present-before"

installed=1
status=0
DEBIAN_FRONTEND=noninteractive timeout 900 "${sudo[@]}" apt-get install -y -qq "./$deb" \
  >"$work/apt.log" 2>&1 || status=$?
((status == 0)) || fail "apt-get install ./$deb failed ($status): $(cat "$work/apt.log")"
dpkg -L quibex | grep -v '^/\.$' >"$work/files"

# The programs.
version=$(dpkg-deb -f "$deb" Version)
[[ $(command -v quibex) == /usr/bin/quibex ]] || fail "quibex is not found as /usr/bin/quibex"
[[ $(/usr/bin/quibex --version) == "quibex $version" ]] ||
  fail "/usr/bin/quibex --version printed '$(/usr/bin/quibex --version)', not quibex $version"
for tool in chronoquill leafquill quibex-extension-host; do
  [[ -x /usr/bin/$tool ]] || fail "/usr/bin/$tool is not installed"
done

# The desktop file runs the installed program and handles quibex:// links, for a user who
# has never registered anything.
desktop=/usr/share/applications/quibex.desktop
desktop-file-validate "$desktop" || fail "desktop-file-validate rejects $desktop"
[[ $(desktop_program "$desktop") == /usr/bin/quibex ]] ||
  fail "$desktop runs '$(desktop_program "$desktop")', not /usr/bin/quibex"
mkdir -p "$work/user"/{home,config,data}
handler=$(env -i PATH=/usr/bin:/bin HOME="$work/user/home" XDG_CONFIG_HOME="$work/user/config" \
  XDG_DATA_HOME="$work/user/data" xdg-mime query default x-scheme-handler/quibex)
[[ $handler == quibex.desktop ]] ||
  fail "xdg-mime names '$handler' as the quibex:// handler of a fresh user"

# The browsers' native-messaging host manifests.
for manifest in /usr/lib/mozilla/native-messaging-hosts/ai.quibex.extension_host.json \
                /etc/chromium/native-messaging-hosts/ai.quibex.extension_host.json; do
  [[ -f $manifest ]] || fail "no manifest at $manifest"
  node -e '
    const m = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"));
    const ids = m.allowed_extensions || m.allowed_origins || [];
    if (m.name !== "ai.quibex.extension_host" || m.type !== "stdio"
        || m.path !== "/usr/bin/quibex-extension-host" || ids.length === 0) {
      console.error(JSON.stringify(m)); process.exit(1);
    }' "$manifest" || fail "$manifest does not name the installed extension host"
done

# The host with the packaged sidecar.
READY_SECONDS=120 headless_reaches_ready /usr/bin/quibex /usr/share/quibex "$work/run"

# Purge: every file the package installed is gone, and every folder that only it made.
DEBIAN_FRONTEND=noninteractive timeout 300 "${sudo[@]}" apt-get purge -y -qq quibex \
  >"$work/purge.log" 2>&1 || fail "apt-get purge quibex failed: $(cat "$work/purge.log")"
installed=0
left=()
while IFS= read -r path; do
  if [[ -e $path || -L $path ]] && ! grep -qxF "$path" "$work/present-before"; then
    left+=("$path")
  fi
done <"$work/files"
((${#left[@]} == 0)) || fail "left after purge: ${left[*]}"
if dpkg-query -W -f='${Status}' quibex 2>/dev/null | grep -q 'installed'; then
  fail "dpkg still knows quibex after the purge"
fi
echo "PASS: $deb installs, runs and purges"
