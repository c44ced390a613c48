#compdef qob
# qob zsh completion. Install with:
#   source <(qob completion zsh)
_qob_complete() {
  local prefix="" w n i skip=0 keep=0 files=0 packages=0 cur="${words[CURRENT]}"
  local -a completions flags names globals
  # The command words typed so far, without options and their values.
  for ((i = 2; i < CURRENT; i++)); do
    w="${words[i]}"
    if ((skip)); then skip=0; ((keep)) && globals+=("$w"); keep=0; continue; fi
    case "$w" in
    -*=*) [[ " --config " == *" ${w%%=*} "* ]] && globals+=("$w") ;;
    -*) n="${w#-}"; n="${n#-}"; [[ " config profile " == *" $n "* ]] && skip=1
      [[ " --config --system " == *" $w "* ]] && globals+=("$w") && keep=$skip ;;
    *) prefix="${prefix:+$prefix }$w" ;;
    esac
  done
  case "$prefix" in
  "") completions=(build config registry remove version); flags=() ;;
  "build") completions=(); flags=(); files=1 ;;
  "config") completions=(create show); flags=() ;;
  "config show") completions=(); flags=(--json) ;;
  "registry") completions=(login source); flags=() ;;
  "registry source") completions=(add list); flags=() ;;
  "registry source add") completions=(); flags=(); files=1 ;;
  "remove") completions=(); flags=(--json --profile -w); packages=1 ;;
  *) return ;;
  esac
  if [[ $cur == -* ]]; then compadd -a flags; return; fi
  _describe 'command' completions
  (( packages )) && names=(${(f)"$(${words[1]} "${globals[@]}" list 2>/dev/null | awk 'NR == 1 { next } NF == 0 { exit } { print $1 }' | uniq)"}) && compadd -a names
  (( files )) && _files
}
if (( $+functions[compdef] )); then
  compdef _qob_complete qob
else
  echo 'qob: zsh completion needs "autoload -U compinit && compinit" run first (e.g. in ~/.zshrc)' >&2
fi
