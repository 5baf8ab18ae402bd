#!/usr/bin/env zsh
# Completes command lines in a real interactive zsh, as a user pressing Tab would.
# Usage: zsh tests/zsh_complete.zsh [-l] COMPLETION_DIR LINE...
# For each LINE, types it followed by Tab, then prints the words of the line as completion left
# it, each in <>, one line of output each. The words go through the shell once, so a completion
# that inserted code unquoted would run it, and one that split a name would show two words.
# With -l, prints instead the lines of the list of matches that Tab showed (those holding " -- ",
# the separator of a match and its description), without the terminal's control sequences.
zmodload zsh/zpty
setopt extended_glob
list=
[[ $1 == -l ]] && { list=1; shift }
dir=$1
shift
zpty -b comp zsh -f -i
zpty -w comp "PS1='' RPS1=''; unsetopt beep; bindkey -e; fpath=(${(q)dir} \$fpath); autoload -Uz compinit; compinit -u -D"
for line in "$@"; do
  # Ctrl-A and Ctrl-E wrap the completed line in a printf whose markers only evaluation makes.
  zpty -w -n comp "$line"$'\t'$'\C-a''printf "<%s>" X$((40+2))X '$'\C-e'' X$((40+3))X; echo'$'\n'
  out=
  zpty -r comp out "*<X43X>*" || exit 1
  if [[ -n $list ]]; then
    out=${out//$'\e'\[[0-9;?]#[A-Za-z]/}
    out=${out//$'\r'/}
    print -rl -- ${(M)${(f)out}:#* -- *}
  else
    out=${out##*<X42X>}
    print -r -- "${out%%<X43X>*}"
  fi
done
zpty -d comp
