#!/usr/bin/env zsh
# Completes command lines in a real interactive bash with bash-completion loaded, as a user
# pressing Tab would (zsh drives it through a pseudo-terminal).
# Usage: zsh tests/bash_complete.zsh COMPLETION_FILE LINE...
# For each LINE, types it followed by Tab, then prints the words of the line as completion left
# it, each in <>, one line of output each. The words go through the shell once, so a completion
# that inserted code unquoted would run it, and one that split a name would show two words.
zmodload zsh/zpty
file=$1
shift
zpty -b comp bash --norc --noprofile -i
zpty -w comp "unset HISTFILE; PS1=''; bind 'set bell-style none'; source /usr/share/bash-completion/bash_completion; source ${(qq)file}"
for line in "$@"; do
  # Ctrl-A and Ctrl-E wrap the completed line in a printf whose markers only evaluation makes.
  zpty -w -n comp "$line"$'\t'$'\C-a''printf "<%s>" X$((40+2))X '$'\C-e'' X$((40+3))X; echo'$'\n'
  out=
  zpty -r comp out "*<X43X>*" || exit 1
  out=${out##*<X42X>}
  print -r -- "${out%%<X43X>*}"
done
zpty -d comp
