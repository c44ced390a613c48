# qob bash completion. Install with:
#   eval "$(qob completion bash)"   (bash 3.2 on macOS cannot source <(...))
_qob_complete() {
  local cur prefix
  cur="${COMP_WORDS[COMP_CWORD]}"
  prefix="${COMP_WORDS[*]:1:COMP_CWORD-1}"
  case "$prefix" in
  "") COMPREPLY=($(compgen -W "build config registry version" -- "$cur")); return ;;
  "build") COMPREPLY=($(compgen -W "" -- "$cur"))
    local IFS=$'\n'; COMPREPLY+=($(compgen -f -- "$cur")); compopt -o filenames 2>/dev/null; return ;;
  "config") COMPREPLY=($(compgen -W "create show" -- "$cur")); return ;;
  "registry") COMPREPLY=($(compgen -W "login source" -- "$cur")); return ;;
  "registry source") COMPREPLY=($(compgen -W "add list" -- "$cur")); return ;;
  "registry source add") COMPREPLY=($(compgen -W "" -- "$cur"))
    local IFS=$'\n'; COMPREPLY+=($(compgen -f -- "$cur")); compopt -o filenames 2>/dev/null; return ;;
  *) COMPREPLY=() ;;
  esac
}
complete -F _qob_complete qob
