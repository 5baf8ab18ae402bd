#!/usr/bin/env bash
# Builds and runs every test stage:
#   native    unit and black-box tests, the reference runner end to end
#   sanitize  the same suite with AddressSanitizer and UndefinedBehaviorSanitizer
#   fuzz      the libFuzzer targets, each for VQ_FUZZ_SECONDS (default 60) from the kept corpus
#   package   the .deb built by CPack: its contents, man page lint, a job cycle, completion
#   windows   the client and runner cross-built with mingw-w64: the zip, the black-box suite
#             and the whole job cycle under wine
#   cluster   the reference runner's Slurm backend on a single-node cluster of our own (as root)
# VQ_STAGES picks stages (default: all of them, in that order).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
vq_ensure_packages || exit 1
jobs=$(nproc)
stages=${VQ_STAGES:-native sanitize fuzz package windows cluster}

stage_native() {
  cmake --preset native >/dev/null
  cmake --build build
  ctest --test-dir build --output-on-failure -j "$jobs"
}

stage_sanitize() {
  cmake --preset sanitize >/dev/null
  cmake --build build-sanitize
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir build-sanitize --output-on-failure -j "$jobs"
}

stage_fuzz() {
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DVQ_FUZZ=ON -DVQ_WERROR=ON \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build-fuzz
  local scratch status
  for target in quoting options record cron crontab args listing sbatch; do
    # New inputs go to a scratch copy; the kept corpus changes only by hand.
    scratch=$(mktemp -d)
    mkdir "$scratch/corpus" "$scratch/artifacts"
    cp tests/fuzz/corpus/"$target"/* "$scratch/corpus/"
    status=0
    build-fuzz/tests/fuzz/fuzz_"$target" -max_total_time="${VQ_FUZZ_SECONDS:-60}" \
      -print_final_stats=1 -artifact_prefix="$scratch/artifacts/" "$scratch/corpus" \
      >"$scratch/log" 2>&1 || status=$?
    grep -E "^Done|stat::number_of_executed_units" "$scratch/log" || true
    if [ "$status" != 0 ]; then
      tail -n 40 "$scratch/log"
      echo "fuzz_$target failed; the input that failed:"
      ls "$scratch/artifacts"
      od -c "$scratch"/artifacts/* | head -n 20
      return 1
    fi
    rm -rf "$scratch"
  done
}

stage_package() {
  cmake --preset release >/dev/null
  cmake --build build-release
  (cd build-release && rm -f ./*.deb && cpack -G DEB >/dev/null)
  bash tests/package_test.sh build-release/velquint-cli-pipeline_*_amd64.deb
}

stage_windows() {
  cmake --preset windows >/dev/null
  cmake --build build-windows
  # The zip a Windows user installs from: what it holds, and that its programs are Windows ones.
  rm -f build-windows/velquint-cli-pipeline-*-windows-x64.zip
  cmake --build build-windows --target windows_zip >/dev/null
  bash tests/windows_zip_test.sh build-windows/velquint-cli-pipeline-*-windows-x64.zip
  # A prefix of our own, made fresh, so that nothing of a user's wine setup leaks in.
  export WINEDEBUG=-all
  export WINEPREFIX="${WINEPREFIX:-$(mktemp -d /tmp/vq-wine.XXXXXX)}"
  trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
  # One wine server for the whole stage: one that quits while idle races the next start.
  wineserver -p || true
  wineboot --init >/dev/null 2>&1 || true
  # Without address space randomisation: now and then a randomised process has something where
  # wine must map its shared user data, and dies before a line of it runs ("failed to map the
  # shared user data", about one start in 2,000 here).
  setarch "$(uname -m)" -R ctest --test-dir build-windows --output-on-failure -j "$jobs"
}

stage_cluster() {
  cmake --preset native >/dev/null
  cmake --build build
  # One test at a time: they share the cluster. Where Slurm cannot start, cluster.sh fails
  # with the daemons' word.
  VQ_CLIENT=$PWD/build/velquint-cli-pipeline VQ_RUNNER_BIN=$PWD/build/runner/bin \
    bash tests/cluster/cluster.sh run /usr/bin/python3 -m pytest -q -p no:cacheprovider \
    tests/cluster
}

for stage in $stages; do
  echo "== $stage"
  start=$SECONDS
  "stage_$stage"
  echo "== $stage: $((SECONDS - start)) s"
done
