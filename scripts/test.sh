#!/usr/bin/env bash
# Builds and runs every test: the native build (unit and black-box tests, the reference runner
# end to end), then the Windows build cross-compiled with mingw-w64 and run under wine.
# Set VQ_SKIP_WINDOWS=1 to run the native stage alone.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

echo "== native"
cmake --preset native >/dev/null
cmake --build build
ctest --test-dir build --output-on-failure -j "$jobs"

if [ "${VQ_SKIP_WINDOWS:-0}" != 1 ]; then
  echo "== windows (mingw-w64, under wine)"
  cmake --preset windows >/dev/null
  cmake --build build-windows
  # A prefix of our own, made fresh, so that nothing of a user's wine setup leaks in.
  export WINEDEBUG=-all
  export WINEPREFIX="${WINEPREFIX:-$(mktemp -d /tmp/vq-wine.XXXXXX)}"
  trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
  start=$SECONDS
  wineboot --init >/dev/null 2>&1 || true
  ctest --test-dir build-windows --output-on-failure -j "$jobs"
  echo "windows stage: $((SECONDS - start)) s"
fi
