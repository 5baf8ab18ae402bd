#!/bin/sh
# Runs os_files_test under wine: its own cases, then what only a POSIX shell can plant in a home
# under wine (a Unix link to a folder; a folder of another user, where this user may chown).
# Wine hands every process it starts our standard streams: they go to files, never a pipe.
# Usage: os_files.sh EMULATOR PROGRAM
set -u
emulator=$1
program=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

run() {
  "$emulator" "$program" "$@" <"/dev/null" >"$scratch/out" 2>"$scratch/err"
  status=$?
  cat "$scratch/out" "$scratch/err"
  return $status
}

mkdir "$scratch/cases"
run "$(winepath -w "$scratch/cases")" || exit 1

home=$scratch/home
mkdir -m 700 "$home" "$home/real"
ln -s real "$home/link"
foreign=0
mkdir -m 700 "$home/owned"
if chown nobody "$home/owned" 2>/dev/null; then
  foreign=1
fi
run --planted "$(winepath -w "$home")" "$foreign"
