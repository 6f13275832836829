#!/usr/bin/env bash
# The whole test run: installs dependencies, builds the release and the ASan+UBSan
# configurations, runs every CTest test in both, the sidecar's node tests, a short
# smoke run of each fuzzer, and checks formatting.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

jobs=$(nproc)
bash scripts/build.sh release
bash scripts/build.sh asan

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:suppressions=$PWD/tests/desktop/ubsan.supp
echo "== ctest (release)"
ctest --test-dir build/release --output-on-failure -j "$jobs" --timeout 600
echo "== ctest (asan+ubsan)"
ctest --test-dir build/asan --output-on-failure -j "$jobs" --timeout 900 -LE nosan

if [[ -d sidecar/test ]]; then
  echo "== sidecar node tests"
  (cd sidecar && node --test test/)
fi

if compgen -G "fuzz/*/CMakeLists.txt" >/dev/null; then
  echo "== fuzz smoke"
  bash scripts/build.sh fuzz
  while read -r name corpus; do
    [[ -z "$name" ]] && continue
    work=$(mktemp -d)
    cp -r "$corpus"/. "$work"/ 2>/dev/null || true
    ./build/fuzz/fuzzers/"$name" -max_total_time="${FUZZ_SECONDS:-20}" -timeout=10 -rss_limit_mb=2048 "$work" 2>&1 | tail -n 3
    rm -rf "$work"
  done < build/fuzz/fuzzers.list
fi

echo "== clang-format"
bash scripts/format.sh --check
