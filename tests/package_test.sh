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

# What of the package the system holds before: the test leaves it so, since a later run on this
# machine must find the programs it built, not ones the test left behind.
system_state() {
  dpkg-query -W -f='${Status} ${Version}\n' velquint-cli-pipeline 2>/dev/null || true
  ls -l /usr/bin/velquint* /usr/local/bin/velquint* 2>/dev/null || true
  crontab -l 2>/dev/null || true
}
system_before=$(system_state)

dpkg -x "$deb" "$root"
usr=$root/usr
# Debian's measure of what is installed: each regular file its size in KiB rounded up, each link
# and folder 1 KiB; the links are not copies.
measured=$(find "$root" \( -type f -printf '%s\n' \) -o \( ! -type f -printf '1\n' \) |
  awk '{ kib += int(($1 + 1023) / 1024) } END { print kib }')
check "Installed-Size ($(dpkg-deb -f "$deb" Installed-Size) KiB) is what the files take ($measured)" \
  test "$(dpkg-deb -f "$deb" Installed-Size)" = "$measured"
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
    test -z "$(mandoc -T lint "$page" 2>&1; zcat "$page" | groff -t -ww -z -man 2>&1)"
  check "man page $(basename "$page") renders without a warning" \
    test -z "$(LANG=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)"
  # A reader looks for the exit statuses at the end, in one table.
  check "man page $(basename "$page") ends with its exit statuses, in a table" \
    test "$(zcat "$page" | grep -E '^\.(SH|TS|TE)' | tail -n 3 | tr '\n' ' ')" = \
    ".SH EXIT STATUS .TS .TE "
done

# Debian's own checker: no error and no warning.
check "lintian finds nothing to warn of" \
  lintian --fail-on error,warning "$deb"
# The programs are linked statically for their start-up; the override says why, and must still
# match both of them, or it hides nothing it was meant for and something else could slip by.
check "installed the lintian override" test -e "$usr/share/lintian/overrides/velquint-cli-pipeline"
overridden=$(lintian --show-overrides "$deb" 2>/dev/null | grep -c '^O: ' || true)
check "the lintian override is in force for both programs" test "$overridden" = 2
check "the package recommends bash-completion" \
  test "$(dpkg-deb -f "$deb" Recommends)" = bash-completion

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

# Every example of the pages, pasted as it reads, against the installed programs.
for page in "$usr"/share/man/man1/velquint-cli-pipeline.1.gz \
  "$usr"/share/man/man1/velquint-runner.1.gz; do
  check "the examples of $(basename "$page") run as shown" \
    python3 "$tests/man_examples.py" "$page" "$usr/bin"
done

# Completion, typed into a real interactive bash (with bash-completion loaded) and zsh, in a
# folder of its own. Each prints the words of the completed line, each in <>.
bash_file=$usr/share/bash-completion/completions/velquint-cli-pipeline
zsh_dir=$usr/share/zsh/vendor-completions
bash_complete() { timeout 60 zsh "$tests/bash_complete.zsh" "$bash_file" "$@"; }
zsh_complete() { timeout 60 zsh "$tests/zsh_complete.zsh" "$zsh_dir" "$@"; }
zsh_list() { timeout 60 zsh "$tests/zsh_complete.zsh" -l "$zsh_dir" "$@"; }
both_complete() { # both_complete DESCRIPTION LINE EXPECTED: the same from either shell
  check "bash: $1" test "$(bash_complete "$2")" = "$3"
  check "zsh: $1" test "$(zsh_complete "$2")" = "$3"
}
check "bash completion is registered" bash -c "source '$bash_file'; complete -p velquint-cli-pipeline >/dev/null"
check "zsh completion parses" zsh -n "$zsh_dir/_velquint-cli-pipeline"

work=$root/work
mkdir -p "$work/my proj/sub dir" "$work/my proj/other" "$work/odd'\$(touch PWNED)&"
touch "$work/afile" "$work/my proj/a file"
cd "$work"
both_complete "completes command words" "velquint-cli-pipeline cl" \
  "<velquint-cli-pipeline><cleanup>"
check "bash: completes options" test "$(bash_complete 'velquint-cli-pipeline log --fu')" = \
  "<velquint-cli-pipeline><log><--full>"
check "zsh: completes options" test "$(zsh_complete 'velquint-cli-pipeline log --ta')" = \
  "<velquint-cli-pipeline><log><--tail>"
check "zsh: completes --follow" test "$(zsh_complete 'velquint-cli-pipeline peek --fo')" = \
  "<velquint-cli-pipeline><peek><--follow>"
# zsh takes back the "/" it added once the cursor moves on; bash keeps it.
check "bash: --repo keeps a folder with a space one word" \
  test "$(bash_complete 'velquint-cli-pipeline run --repo my')" = \
  "<velquint-cli-pipeline><run><--repo><my proj/>"
check "zsh: --repo keeps a folder with a space one word" \
  test "$(zsh_complete 'velquint-cli-pipeline run --repo my')" = \
  "<velquint-cli-pipeline><run><--repo><my proj>"
check "bash: --repo descends one level at a time" \
  test "$(bash_complete 'velquint-cli-pipeline run --repo my\ proj/s')" = \
  "<velquint-cli-pipeline><run><--repo><my proj/sub dir/>"
check "zsh: --repo descends one level at a time" \
  test "$(zsh_complete 'velquint-cli-pipeline run --repo my\ proj/s')" = \
  "<velquint-cli-pipeline><run><--repo><my proj/sub dir>"
check "bash: --repo quotes special characters" \
  test "$(bash_complete 'velquint-cli-pipeline run --repo o')" = \
  "<velquint-cli-pipeline><run><--repo><odd'\$(touch PWNED)&/>"
check "zsh: --repo quotes special characters" \
  test "$(zsh_complete 'velquint-cli-pipeline run --repo o')" = \
  "<velquint-cli-pipeline><run><--repo><odd'\$(touch PWNED)&>"
both_complete "--repo offers folders only" "velquint-cli-pipeline run --repo af" \
  "<velquint-cli-pipeline><run><--repo><af>"
both_complete "--repo offers folders only, one level down" \
  "velquint-cli-pipeline run --repo my\\ proj/a" "<velquint-cli-pipeline><run><--repo><my proj/a>"
check "completing a folder runs nothing in its name" test ! -e PWNED

# Ids from the default home, $HOME/.velquint/runner, when neither variable is set.
store=$root/user/.velquint/runner/jobs
mkdir -p "$store"/{starting,running,done,failed,killed}
printf '{"id":"alpha","repo":"/r","agent":"make","args":""}' >"$store/running/alpha.json"
printf '{"id":"beta","repo":"/r","agent":"sh"}' >"$store/done/beta.json"
printf '{"id":"gamma","repo":"/r","agent":"sh"}' >"$store/killed/gamma.json"
# A record written to mislead: an "agent" inside another value, and a control character.
printf '{"id":"delta","repo":"x\\",\\"agent\\":\\"decoy","agent":"tr\\u001b\\"ue\\"\033[31m"}' \
  >"$store/starting/delta.json"
mkfifo "$store/failed/epsilon.json" # would hang a reader that opened it
mkdir -p "$store/../schedules"
printf '{"id":"s42","repo":"/r","agent":"backup","cron":"0 4 * * *"}' >"$store/../schedules/s42.json"
unset VQ_RUNNER_HOME LOCALAPPDATA
saved_home=$HOME
export HOME=$root/user
both_complete "--id completes ids from \$HOME/.velquint/runner" \
  "velquint-cli-pipeline wait --id b" "<velquint-cli-pipeline><wait><--id><beta>"
for word in kill jump; do
  both_complete "$word --id offers no finished job" "velquint-cli-pipeline $word --id al" \
    "<velquint-cli-pipeline><$word><--id><alpha>"
  both_complete "$word --id offers no finished job, even as the only match" \
    "velquint-cli-pipeline $word --id b" "<velquint-cli-pipeline><$word><--id><b>"
done
for word in kill jump; do
  both_complete "$word --id offers schedules" "velquint-cli-pipeline $word --id s" \
    "<velquint-cli-pipeline><$word><--id><s42>"
done
both_complete "wait --id offers no schedule" "velquint-cli-pipeline wait --id s" \
  "<velquint-cli-pipeline><wait><--id><s>"
for word in wait log peek; do
  both_complete "$word --id offers finished jobs" "velquint-cli-pipeline $word --id g" \
    "<velquint-cli-pipeline><$word><--id><gamma>"
done
listing=$(zsh_list 'velquint-cli-pipeline wait --id ')
for row in "alpha +-- running +make" "beta +-- done +sh" "gamma +-- killed +sh" \
  "delta +-- starting +tr\\\\u001b\"ue\"\\?\\[31m" "epsilon +-- failed"; do
  check "zsh shows state and agent: $row" grep -Eq "^$row" <<<"$listing"
done
check "zsh shows no decoy agent" test -z "$(grep decoy <<<"$listing")"
listing=$(zsh_list 'velquint-cli-pipeline kill --id ')
check "zsh lists only queued and running jobs and schedules for kill" \
  test "$(grep -Eo '^[a-z0-9]+ +-- [a-z]+' <<<"$listing" | tr -s ' ' | sort | tr '\n' ,)" = \
  "alpha -- running,delta -- starting,s42 -- schedule,"
export HOME=$saved_home

# A job id is a file name anybody who can write in the store may have chosen: completing it must
# never run it, and it must reach the command line as one word, as it stands.
hostile=$root/hostile
mkdir -p "$hostile/home/jobs/done"
touch "$hostile/home/jobs/done/\$(touch PWNED)\`touch PWNED2\` x.json"
cd "$hostile"
export VQ_RUNNER_HOME=home
both_complete "completes a hostile id as it stands" "velquint-cli-pipeline log --id " \
  "<velquint-cli-pipeline><log><--id><\$(touch PWNED)\`touch PWNED2\` x>"
check "completing an id runs nothing from the store" test ! -e PWNED -a ! -e PWNED2

cd /
check "the system holds what it held before: no package installed, no program left, the crontab as it was" \
  test "$(system_state)" = "$system_before"

echo "$passes passed, $failures failed"
[ "$failures" = 0 ]
