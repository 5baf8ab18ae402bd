#!/usr/bin/env zsh
# Completes command lines in a real interactive zsh, as a user pressing Tab would.
# Usage: zsh tests/zsh_complete.zsh COMPLETION_DIR LINE...
# For each LINE, types it followed by Tab, then prints the line as completion left it, one line
# of output each. The printed words go through the shell once, so a completion that inserted
# code unquoted would run it.
zmodload zsh/zpty
dir=$1
shift
zpty -b comp zsh -f -i
zpty -w comp "PS1='' RPS1=''; unsetopt beep; bindkey -e; fpath=(${(q)dir} \$fpath); autoload -Uz compinit; compinit -u -D"
for line in "$@"; do
  # Ctrl-A and Ctrl-E wrap the completed line in a print whose markers only evaluation makes.
  zpty -w -n comp "$line"$'\t'$'\C-a''print -r -- X$((40+2))X '$'\C-e'' X$((40+3))X'$'\n'
  out=
  zpty -r comp out "*X43X*" || exit 1
  out=${out##*X42X }
  print -r -- "${out%% X43X*}"
done
zpty -d comp
