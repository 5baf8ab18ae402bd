#!/usr/bin/env bash
# Builds the client and the reference runner, then runs the main job through the client: a job
# submitted, waited for and its log printed. The runner home is build/demo-home.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja >/dev/null
cmake --build build >/dev/null

export VQ_RUNNER_HOME="$PWD/build/demo-home"
export PATH="$PWD/build/runner/bin:$PATH"
client=build/velquint-cli-pipeline

echo "\$ velquint-cli-pipeline run --repo $PWD --agent sh --args '-c \"...\"' -e GREETING=hello"
submitted=$($client run --repo "$PWD" --agent sh -e GREETING=hello \
  --args '-c "echo $GREETING from the reference runner in $PWD; git log --oneline -1 2>/dev/null || true"')
echo "$submitted"
id=$(printf '%s' "$submitted" | sed -n 's/.*"id":"\([^"]*\)".*/\1/p')

echo "\$ velquint-cli-pipeline wait --id $id --timeout 30"
$client wait --id "$id" --timeout 30

echo "\$ velquint-cli-pipeline log --id $id"
$client log --id "$id"
