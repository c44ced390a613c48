#compdef qob
# qob zsh completion. Install with:
#   source <(qob completion zsh)
_qob_complete() {
  local prefix="${words[2,CURRENT-1]}" files=0
  local -a completions
  case "$prefix" in
  "") completions=(build config registry version) ;;
  "build") completions=(); files=1 ;;
  "config") completions=(create show) ;;
  "registry") completions=(login source) ;;
  "registry source") completions=(add list) ;;
  "registry source add") completions=(); files=1 ;;
  *) completions=() ;;
  esac
  _describe 'command' completions
  (( files )) && _files
}
if (( $+functions[compdef] )); then
  compdef _qob_complete qob
else
  echo 'qob: zsh completion needs "autoload -U compinit && compinit" run first (e.g. in ~/.zshrc)' >&2
fi
