#!/usr/bin/env bash
# Configures and builds one configuration: release (default) or asan.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
config=${1:-release}
case "$config" in
  release) dir=build/release; args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
  asan) dir=build/asan; args=(-DCMAKE_BUILD_TYPE=Debug -DQUIBEX_SANITIZE=ON -DQUIBEX_BUILD_BENCH=OFF) ;;
  fuzz) dir=build/fuzz; args=(-DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
          -DQUIBEX_SANITIZE=ON -DQUIBEX_FUZZ=ON -DQUIBEX_BUILD_TESTS=OFF -DQUIBEX_BUILD_BENCH=OFF) ;;
  *) echo "usage: $0 [release|asan|fuzz]" >&2; exit 2 ;;
esac
# ccache in every configuration. The base folder makes paths relative to the checkout, so a
# fresh clone elsewhere on this machine hits the cache an earlier clone filled.
launcher=()
if command -v ccache >/dev/null 2>&1; then
  export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
  export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-10G}
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$dir" -G Ninja "${args[@]}" "${launcher[@]}" >/dev/null
if [[ "$config" == fuzz ]]; then
  cmake --build "$dir" --target quibex_fuzzers
else
  cmake --build "$dir"
fi
