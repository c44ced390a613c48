# qob bash completion. Install with:
#   eval "$(qob completion bash)"   (bash 3.2 on macOS cannot source <(...))
_qob_complete() {
  local cur prefix="" w n i skip=0 keep=0 words="" flags="" files=0 packages=0
  local -a globals=()
  cur="${COMP_WORDS[COMP_CWORD]}"
  # The command words typed so far, without options and their values (bash
  # splits --name=value into three words).
  for ((i = 1; i < COMP_CWORD; i++)); do
    w="${COMP_WORDS[i]}"
    if ((skip)); then
      [[ $w == "=" ]] && continue
      skip=0; ((keep)) && globals+=("$w"); keep=0; continue
    fi
    case "$w" in
    =) skip=1 ;;
    -*=*) [[ " --config " == *" ${w%%=*} "* ]] && globals+=("$w") ;;
    -*) n="${w#-}"; n="${n#-}"; [[ " config profile " == *" $n "* ]] && skip=1
      [[ " --config --system " == *" $w "* ]] && globals+=("$w") && keep=$skip ;;
    *) prefix="${prefix:+$prefix }$w" ;;
    esac
  done
  case "$prefix" in
  "") words="build config registry remove version"; flags="" ;;
  "build") words=""; flags=""; files=1 ;;
  "config") words="create show"; flags="" ;;
  "config show") words=""; flags="--json" ;;
  "registry") words="login source"; flags="" ;;
  "registry source") words="add list"; flags="" ;;
  "registry source add") words=""; flags=""; files=1 ;;
  "remove") words=""; flags="--json --profile -w"; packages=1 ;;
  *) COMPREPLY=(); return ;;
  esac
  if [[ $cur == -* ]]; then COMPREPLY=($(compgen -W "$flags" -- "$cur")); return; fi
  COMPREPLY=($(compgen -W "$words" -- "$cur"))
  if ((packages)); then
    COMPREPLY+=($(compgen -W "$("${COMP_WORDS[0]}" "${globals[@]}" list 2>/dev/null | awk 'NR == 1 { next } NF == 0 { exit } { print $1 }' | uniq)" -- "$cur"))
  fi
  if ((files)); then
    local IFS=$'\n'; COMPREPLY+=($(compgen -f -- "$cur")); compopt -o filenames 2>/dev/null
  fi
}
complete -F _qob_complete qob
