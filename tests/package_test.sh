#!/usr/bin/env bash
# Checks the .deb: unpacks it into a temp root, checks what it holds, lints the man pages, runs a
# full job cycle with the installed client and runner, and asks the bash completion.
# Usage: tests/package_test.sh PACKAGE.deb
set -euo pipefail
deb=$1
tests=$(cd "$(dirname "$0")" && pwd)
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
passes=0
failures=0
check() { # check DESCRIPTION COMMAND...
  if "${@:2}"; then
    echo "ok: $1"
    passes=$((passes + 1))
  else
    echo "FAILED: $1"
    failures=$((failures + 1))
  fi
}

dpkg -x "$deb" "$root"
usr=$root/usr
for file in bin/velquint-cli-pipeline bin/velquint-runner \
  bin/velquint-runner-{submit,jump,kill,top,register,prune} \
  share/man/man1/velquint-cli-pipeline.1.gz share/man/man1/velquint-runner.1.gz \
  share/man/man1/velquint-runner-{submit,jump,kill,top,register,prune}.1.gz \
  share/doc/velquint-cli-pipeline/copyright share/doc/velquint-cli-pipeline/changelog.gz \
  share/bash-completion/completions/velquint-cli-pipeline \
  share/zsh/vendor-completions/_velquint-cli-pipeline \
  share/velquint-cli-pipeline/completion/velquint-cli-pipeline.ps1; do
  check "installed $file" test -e "$usr/$file"
done

for page in "$usr"/share/man/man1/velquint-cli-pipeline.1.gz \
  "$usr"/share/man/man1/velquint-runner.1.gz; do
  check "man page $(basename "$page") lints clean" \
    test -z "$(mandoc -T lint "$page" 2>&1; zcat "$page" | groff -ww -z -man 2>&1)"
done

# Debian's own checker: no error and no warning.
check "lintian finds nothing to warn of" \
  lintian --fail-on error,warning "$deb"
# The programs are linked statically for their start-up; the override says why, and must still
# match both of them, or it hides nothing it was meant for and something else could slip by.
check "installed the lintian override" test -e "$usr/share/lintian/overrides/velquint-cli-pipeline"
overridden=$(lintian --show-overrides "$deb" 2>/dev/null | grep -c '^O: ' || true)
check "the lintian override is in force for both programs" test "$overridden" = 2

# A full cycle with only the installed programs on PATH.
export PATH="$usr/bin:/usr/bin:/bin"
export VQ_RUNNER_HOME=$root/home
repo=$root/repo
mkdir -p "$repo"
submitted=$(velquint-cli-pipeline run --repo "$repo" --agent sh --args '-c "echo installed ok"')
id=$(printf '%s' "$submitted" | sed -n 's/.*"id":"\([^"]*\)".*/\1/p')
check "run answers with an id" test -n "$id"
check "wait sees the job done" velquint-cli-pipeline wait --id "$id" --timeout 20
check "log prints the job's output" test "$(velquint-cli-pipeline log --id "$id")" = "installed ok"
check "runs lists the job" grep -q "\"$id\"" <(velquint-cli-pipeline runs)
check "cleanup removes it" grep -q "\"removed\":1" <(velquint-cli-pipeline cleanup)

# The bash completion, as bash itself would call it.
complete_words() { # complete_words WORD... : the candidates for the last word
  bash -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))
    _velquint_cli_pipeline; printf "%s\n" "${COMPREPLY[@]}"' _ \
    "$usr/share/bash-completion/completions/velquint-cli-pipeline" "$@" | sort | tr '\n' ' '
}
check "bash completion is registered" bash -c "source '$usr/share/bash-completion/completions/velquint-cli-pipeline'; complete -p velquint-cli-pipeline >/dev/null"
check "bash completes command words" test "$(complete_words velquint-cli-pipeline c)" = \
  "cleanup cron-register cron-remove cron-status "
check "bash completes options" test "$(complete_words velquint-cli-pipeline log --)" = \
  "--follow --full --id --tail "
mkdir -p "$VQ_RUNNER_HOME/jobs/running" "$VQ_RUNNER_HOME/jobs/done"
touch "$VQ_RUNNER_HOME/jobs/running/alpha.json" "$VQ_RUNNER_HOME/jobs/done/beta.json"
check "bash completes job ids" test "$(complete_words velquint-cli-pipeline wait --id '')" = \
  "alpha beta "
# A job id is a file name anybody who can write in the store may have chosen: completing it must
# never run it. The store lies in a folder of its own, where a file made by code would show.
hostile=$root/hostile
mkdir -p "$hostile/home/jobs/done"
touch "$hostile/home/jobs/done/\$(touch PWNED)\`touch PWNED2\`.json"
check "bash completes a hostile id as it stands" test "$(cd "$hostile" &&
  VQ_RUNNER_HOME=home complete_words velquint-cli-pipeline log --id '')" = \
  "\$(touch PWNED)\`touch PWNED2\` "
check "bash completion runs nothing from the store" test ! -e "$hostile/PWNED" -a ! -e "$hostile/PWNED2"

# The zsh completion, typed into a real interactive zsh.
zsh_complete() { # zsh_complete LINE : the line as Tab left it
  timeout 60 zsh "$tests/zsh_complete.zsh" "$usr/share/zsh/vendor-completions" "$1"
}
check "zsh completion parses" zsh -n "$usr/share/zsh/vendor-completions/_velquint-cli-pipeline"
check "zsh completes command words" test "$(zsh_complete 'velquint-cli-pipeline cl')" = \
  "velquint-cli-pipeline cleanup"
check "zsh completes options" test "$(zsh_complete 'velquint-cli-pipeline log --ta')" = \
  "velquint-cli-pipeline log --tail"
check "zsh completes --follow" test "$(zsh_complete 'velquint-cli-pipeline peek --fo')" = \
  "velquint-cli-pipeline peek --follow"
check "zsh completes job ids" test "$(zsh_complete 'velquint-cli-pipeline wait --id al')" = \
  "velquint-cli-pipeline wait --id alpha"
check "zsh completes a hostile id as it stands" test "$(cd "$hostile" &&
  VQ_RUNNER_HOME=home zsh_complete 'velquint-cli-pipeline kill --id ')" = \
  "velquint-cli-pipeline kill --id \$(touch PWNED)\`touch PWNED2\`"
check "zsh completion runs nothing from the store" test ! -e "$hostile/PWNED" -a ! -e "$hostile/PWNED2"

echo "$passes passed, $failures failed"
[ "$failures" = 0 ]
