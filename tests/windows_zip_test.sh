#!/usr/bin/env bash
# Checks the Windows zip: one folder of the package's name holding exactly the client, the runner
# under its seven names (copies of one program, since Windows has no links), README, LICENSE,
# the man pages as plain text with CRLF line ends, and the PowerShell completion; every program
# a 64-bit PE file.
# Usage: tests/windows_zip_test.sh velquint-cli-pipeline-VERSION-windows-x64.zip
set -euo pipefail
zip=$1
top=$(basename "$zip" .zip)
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

programs="velquint-cli-pipeline velquint-runner velquint-runner-submit velquint-runner-jump
  velquint-runner-kill velquint-runner-top velquint-runner-register velquint-runner-prune"
expected=$(
  for program in $programs; do echo "$top/bin/$program.exe"; done
  echo "$top/README.md"
  echo "$top/LICENSE"
  echo "$top/doc/velquint-cli-pipeline.txt"
  echo "$top/doc/velquint-runner.txt"
  echo "$top/share/velquint-cli-pipeline/completion/velquint-cli-pipeline.ps1"
)
listed=$(unzip -Z1 "$zip" | grep -v '/$' | sort)
check "the zip holds exactly its files, in one folder $top" \
  test "$listed" = "$(sort <<<"$expected")"
[ "$listed" = "$(sort <<<"$expected")" ] || diff <(sort <<<"$expected") <(echo "$listed") || true

unzip -q "$zip" -d "$root"
bin=$root/$top/bin
# A PE file: "MZ", at the offset kept at 0x3c the signature "PE\0\0", then the machine x86-64.
pe_x64() {
  local offset
  [ "$(head -c 2 "$1" 2>/dev/null)" = MZ ] || return 1
  offset=$(od -An -t u4 -j 60 -N 4 "$1" | tr -d ' ')
  [ "$(od -An -t x1 -j "$offset" -N 6 "$1" | tr -d ' ')" = 504500006486 ]
}
for program in $programs; do
  check "$program.exe is a 64-bit Windows program" pe_x64 "$bin/$program.exe"
done
# Nothing but the system's own DLLs: the zip carries no runtime of the compiler's.
for program in $programs; do
  check "$program.exe needs no DLL of the compiler's runtime" \
    test -z "$(LC_ALL=C grep -aoiE 'lib(stdc\+\+-6|gcc_s_seh-1|winpthread-1)\.dll' \
      "$bin/$program.exe" 2>/dev/null)" -a -s "$bin/$program.exe"
done
for tool in submit jump kill top register prune; do
  check "velquint-runner-$tool.exe is the runner itself" \
    cmp -s "$bin/velquint-runner.exe" "$bin/velquint-runner-$tool.exe"
done

for text in README.md LICENSE doc/velquint-cli-pipeline.txt doc/velquint-runner.txt; do
  file=$root/$top/$text
  check "$text has CRLF line ends only" \
    test "$(tr -d '\r' <"$file" | wc -l)" = "$(grep -c $'\r$' "$file")" -a -s "$file"
done
for page in velquint-cli-pipeline velquint-runner; do
  file=$root/$top/doc/$page.txt
  check "$page.txt is plain text, no escape sequences or overstriking" \
    test -z "$(LC_ALL=C grep -l $'[\x08\x1b]' "$file")"
  check "$page.txt is the rendered page" grep -q "^EXIT STATUS" "$file"
done

echo "$passes passed, $failures failed"
[ "$failures" = 0 ]
