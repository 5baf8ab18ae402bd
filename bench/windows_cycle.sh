#!/usr/bin/env bash
# The cycle (client run, then wait, of a job that does nothing) with the Windows client and
# runner under wine against the same on Linux, and the start-up of a runner tool under wine, each
# beside the driver's ceiling (bench/windows_cycle.py says what is measured). Not run in CI.
# Builds the Linux release and the Windows build first; wine gets a prefix of its own, removed
# at the end. WINDOWS_CYCLE_ROUNDS sets the rounds (default 30).
# Needs: what the Windows test stage needs (scripts/packages.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
here=$PWD

cmake --preset release >/dev/null
cmake --build build-release >/dev/null
cmake --preset windows >/dev/null
cmake --build build-windows >/dev/null

work=$(mktemp -d "${BENCH_DIR:-/var/tmp}/vq-wine-bench.XXXXXX")
export WINEDEBUG=-all WINEPREFIX=$work/prefix
# One wine server for the whole run, up before the first measure, as in the tests.
trap 'wineserver -k >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
mkdir -p "$WINEPREFIX"
wineserver -p
wineboot --init >/dev/null 2>&1
mkdir -p "$work/bench"
python3 bench/windows_cycle.py "$here/build-release/velquint-cli-pipeline" \
  "$here/build-release/runner/bin" "$here/build-windows/velquint-cli-pipeline.exe" \
  "$here/build-windows/runner/bin" "$here/build-windows/tests/vq_agent.exe" "$work/bench" \
  "${WINDOWS_CYCLE_ROUNDS:-30}"
