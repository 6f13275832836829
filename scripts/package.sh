#!/usr/bin/env bash
# Builds the release configuration and makes the Debian package
# build/package/quibex_<version>_<arch>.deb from its installation under /usr: the programs,
# the desktop toolkit module, the packaged sidecar and resources, the desktop file, icons,
# AppStream metainfo and the browsers' native-messaging host manifests. Dependencies come
# from the binaries (dpkg-shlibdeps) plus Node.js. When lintian is installed the package is
# checked and any error fails the build.
#   scripts/package.sh [--build-dir DIR]
# --build-dir: package that build folder as it is (already built) instead of building
# build/release.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

release=
while (($#)); do
  case "$1" in
    --build-dir) release=${2:?--build-dir needs a folder}; shift 2 ;;
    *) echo "usage: $0 [--build-dir DIR]" >&2; exit 2 ;;
  esac
done
if [[ -z $release ]]; then
  bash scripts/install-deps.sh
  bash scripts/build.sh release
  release=build/release
fi
out=build/package
stage=$out/root
if [[ ! -f $release/CMakeCache.txt ]]; then
  echo "package: $release is not configured (run scripts/build.sh release)" >&2
  exit 1
fi
for tool in dpkg-deb dpkg-shlibdeps gzip strip; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "package: $tool is missing (bash scripts/install-deps.sh installs it)" >&2
    exit 1
  fi
done

# Progress on standard error, with the seconds spent so far.
step() { echo "package: $* (${SECONDS} s)" >&2; }

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$release/CMakeCache.txt")
arch=$(dpkg --print-architecture)
maintainer=${QUIBEX_PACKAGE_MAINTAINER:-Quibex developers <packages@quibex.ai>}
deb=$out/quibex_${version}_${arch}.deb

step "installing $release into $stage"
rm -rf "$stage" "$deb"
mkdir -p "$stage"
# Files from the installation get the usual modes whatever the caller's umask.
umask 022
DESTDIR="$root/$stage" cmake --install "$release" --prefix /usr >/dev/null
DESTDIR="$root/$stage" cmake --install "$release" --prefix /usr --component browser-manifests \
  >/dev/null

find "$stage/usr/share/man" -type f -name '*.[1-9]' -exec gzip -9n {} +
doc=$stage/usr/share/doc/quibex
mkdir -p "$doc"
install -m 0644 packaging/copyright "$doc/copyright"
# A native package's changelog: one entry for this version, dated by the last commit.
date=$(git log -1 --format=%cD 2>/dev/null || date -R)
{
  printf 'quibex (%s) unstable; urgency=medium\n\n' "$version"
  printf '  * Release %s.\n\n' "$version"
  printf ' -- %s  %s\n' "$maintainer" "$date"
} | gzip -9n >"$doc/changelog.gz"
chmod 0644 "$doc/changelog.gz"

step "stripping and computing dependencies"
# Dependencies of every ELF file, then Node.js for the sidecar.
elves=()
while IFS= read -r -d '' file; do
  if [[ $(head -c 4 "$file" | od -An -c | tr -d ' ') == '177ELF' ]]; then elves+=("$file"); fi
done < <(find "$stage" -type f -print0)
# Stripped as Debian strips: no debugging symbols, no compiler notes.
for file in "${elves[@]}"; do
  if [[ $file == *.so* ]]; then
    strip --remove-section=.comment --remove-section=.note --strip-unneeded "$file"
  else
    strip --remove-section=.comment --remove-section=.note "$file"
  fi
done
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/debian"
printf 'Source: quibex\n\nPackage: quibex\nArchitecture: any\n' >"$scratch/debian/control"
abs=()
for file in "${elves[@]}"; do abs+=("$root/$file"); done
shlibs=$(cd "$scratch" && dpkg-shlibdeps -O "${abs[@]}" 2>/dev/null |
  sed -n 's/^shlibs:Depends=//p')
if [[ -z "$shlibs" ]]; then
  echo "package: dpkg-shlibdeps found no dependencies for ${elves[*]}" >&2
  exit 1
fi

mkdir -p "$stage/DEBIAN"
size=$(du -sk --exclude=DEBIAN "$stage" | cut -f1)
sed -e "s|@VERSION@|$version|" -e "s|@ARCH@|$arch|" -e "s|@MAINTAINER@|$maintainer|" \
    -e "s|@INSTALLED_SIZE@|$size|" -e "s|@DEPENDS@|$shlibs, nodejs (>= 18)|" \
    packaging/control.in >"$stage/DEBIAN/control"
install -m 0755 packaging/postinst packaging/postrm "$stage/DEBIAN/"
# Every file under /etc is a configuration file the administrator may edit.
if [[ -d $stage/etc ]]; then
  (cd "$stage" && find etc -type f -printf '/%p\n' | sort) >"$stage/DEBIAN/conffiles"
  chmod 0644 "$stage/DEBIAN/conffiles"
fi
(cd "$stage" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | sort -z |
  xargs -0 md5sum) >"$stage/DEBIAN/md5sums"
chmod 0644 "$stage/DEBIAN/md5sums"
find "$stage" -type d -exec chmod 0755 {} +

step "building $deb"
dpkg-deb --root-owner-group -Zxz --build "$stage" "$deb" >/dev/null
echo "$deb"

if command -v lintian >/dev/null 2>&1; then
  step "checking $deb with lintian"
  # Warnings are printed for the record; errors fail the package.
  lint=$(lintian --tag-display-limit 0 "$deb" 2>&1 || true)
  [[ -n "$lint" ]] && printf '%s\n' "$lint" >&2
  if grep -q '^E: ' <<<"$lint"; then
    echo "package: lintian reports errors" >&2
    exit 1
  fi
fi
