# qob fish completion. Install with:
#   qob completion fish | source
function _qob_complete
  set -l tokens (commandline -opc)
  set -l cur (commandline -ct)
  # The command words typed so far, without options and their values.
  set -l typed
  set -l globals
  set -l skip 0
  set -l keep 0
  for w in $tokens[2..-1]
    if test $skip = 1
      set skip 0
      test $keep = 1; and set -a globals $w
      set keep 0
      continue
    end
    switch $w
      case '-*=*'
        if contains -- (string split -m 1 = -- $w)[1] "--config"
          set -a globals $w
        end
      case '-*'
        if contains -- (string replace -r -- '^--?' '' $w) "config" "profile"
          set skip 1
        end
        if contains -- $w "--config" "--system"
          set -a globals $w
          set keep $skip
        end
      case '*'
        set -a typed $w
    end
  end
  switch (string join ' ' -- $typed)
    case ''
      printf '%s\n' "build" "config" "registry" "remove" "version"
    case "build"
      __fish_complete_path (commandline -ct)
    case "config"
      printf '%s\n' "create" "show"
    case "config show"
      if string match -q -- '-*' "$cur"
        printf '%s\n' "--json"
        return
      end
    case "registry"
      printf '%s\n' "login" "source"
    case "registry source"
      printf '%s\n' "add" "list"
    case "registry source add"
      __fish_complete_path (commandline -ct)
    case "remove"
      if string match -q -- '-*' "$cur"
        printf '%s\n' "--json" "--profile" "-w"
        return
      end
      $tokens[1] $globals list 2>/dev/null | awk 'NR == 1 { next } NF == 0 { exit } { print $1 }' | uniq
  end
end
complete -c qob -f -a '(_qob_complete)'
