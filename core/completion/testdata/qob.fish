# qob fish completion. Install with:
#   qob completion fish | source
function _qob_complete
  set -l tokens (commandline -opc)
  set -l prefix (string join ' ' -- $tokens[2..-1])
  switch "$prefix"
    case ''
      printf '%s\n' "build" "config" "registry" "version"
    case "build"
      printf '%s\n' 
      __fish_complete_path (commandline -ct)
    case "config"
      printf '%s\n' "create" "show"
    case "registry"
      printf '%s\n' "login" "source"
    case "registry source"
      printf '%s\n' "add" "list"
    case "registry source add"
      printf '%s\n' 
      __fish_complete_path (commandline -ct)
  end
end
complete -c qob -f -a '(_qob_complete)'
