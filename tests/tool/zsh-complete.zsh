# zsh -f zsh-complete.zsh FPATH-DIR OUT-FILE WORDS...
# Types WORDS and a Tab into an interactive zsh (on a pseudo-terminal) whose
# completion system loads from FPATH-DIR, and writes every candidate that
# completion offers for the last word to OUT-FILE, one per line, then "done".
zmodload zsh/zpty
dir=$1 out=$2
shift 2
zpty z zsh -f -i
zpty -w z "fpath=(${(q)dir} \$fpath); autoload -Uz compinit; compinit -u -D"
# compadd -O lists the candidates that match the word, without adding them.
zpty -w z "compadd() { local -a found; builtin compadd -O found \"\$@\"; print -rl -- \$found >> ${(q)out}; builtin compadd \"\$@\" }"
# The terminal echoes what is typed; only the output reads "ready-1now", and
# only the prompt "zle-2-ready".
zpty -w z "PS1=\"zle-\$((2))-ready \""
zpty -w z "print -r -- ready-\$((1))now"
zpty -r -m z line '*ready-1now*' >/dev/null
# Keys typed before the prompt meet a terminal still in line mode, where the
# ^U below would erase the whole line, Tab included.
zpty -r -m z line '*zle-2-ready *' >/dev/null
# Keys are handled in order: the line is cleared and the marker written only
# once the completion has finished.
zpty -w -n z "$*"$'\t\x15'
zpty -w z "print -r -- done >> ${(q)out}"
for i in {1..400}; do
  [[ -f $out && $(<$out) == *done ]] && break
  sleep 0.05
done
zpty -d z
[[ $(<$out) == *done ]]
