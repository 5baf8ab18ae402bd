#!/usr/bin/env bash
# Builds the client and the reference runner, then runs the main job through the client: a job
# submitted, waited for and its log printed. Its build folder is build-demo (no tests, so that
# CMake and a compiler are all it needs), and the runner home build-demo/home.
set -euo pipefail
cd "$(dirname "$0")/.."
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
cmake -S . -B build-demo "${generator[@]}" -DVQ_BUILD_TESTS=OFF >/dev/null
cmake --build build-demo >/dev/null

# A home of its own, so that the demo leaves the user's own store (~/.velquint/runner) alone.
export VQ_RUNNER_HOME="$PWD/build-demo/home"
export PATH="$PWD/build-demo/runner/bin:$PATH"
client=build-demo/velquint-cli-pipeline
echo "# runner home: $VQ_RUNNER_HOME (this demo's own; without VQ_RUNNER_HOME, jobs are kept in ~/.velquint/runner)"

echo "\$ velquint-cli-pipeline run --repo $PWD --agent sh --args '-c \"...\"' -e GREETING=hello"
submitted=$($client run --repo "$PWD" --agent sh -e GREETING=hello \
  --args '-c "echo $GREETING from the reference runner in $PWD; git log --oneline -1 2>/dev/null || true"')
echo "$submitted"
id=$(printf '%s' "$submitted" | sed -n 's/.*"id":"\([^"]*\)".*/\1/p')

echo "\$ velquint-cli-pipeline wait --id $id --timeout 30"
$client wait --id "$id" --timeout 30

echo "\$ velquint-cli-pipeline log --id $id"
$client log --id "$id"
