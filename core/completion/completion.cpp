#include "core/completion/completion.hpp"

#include <fmt/format.h>

#include "core/base/quote.hpp"

namespace qob::core::completion {
namespace {

// One position of the tree: the words leading to it, what may follow.
struct Entry {
  std::string prefix;              // command words joined by blanks; empty at the top
  std::vector<std::string> words;  // sorted by byte order
  bool files = false;              // file names may follow
};

bool IsPlain(std::string_view w) {
  auto alnum = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  if (w.empty() || !alnum(w.front())) return false;
  for (char c : w) {
    if (!alnum(c) && c != '.' && c != '_' && c != ':' && c != '+' && c != '-') return false;
  }
  return true;
}

base::Error Flatten(const Tree& tree, const std::string& prefix, std::vector<Entry>& out) {
  Entry e{prefix, {}, false};
  for (const auto& [word, sub] : tree.Words) {
    if (word == kFiles) {
      e.files = true;
      continue;
    }
    if (!IsPlain(word)) {
      return base::Errorf("completion: command name {} is not a plain word", base::Quote(word));
    }
    e.words.push_back(word);  // the map keeps byte order
  }
  out.push_back(e);
  for (const std::string& word : e.words) {
    const Tree& sub = tree.Words.at(word);
    if (sub.Words.empty()) continue;
    if (base::Error err = Flatten(sub, prefix.empty() ? word : prefix + " " + word, out)) {
      return err;
    }
  }
  return {};
}

std::string Join(const std::vector<std::string>& words, std::string_view sep,
                 std::string_view quote = "") {
  std::string out;
  for (const std::string& w : words) {
    if (!out.empty()) out += sep;
    out += quote;
    out += w;
    out += quote;
  }
  return out;
}

std::string Zsh(std::string_view p, std::string_view f, const std::vector<Entry>& entries) {
  std::string s;
  s += fmt::format("#compdef {}\n", p);
  s += fmt::format("# {} zsh completion. Install with:\n", p);
  s += fmt::format("#   source <({} completion zsh)\n", p);
  s += fmt::format("{}() {{\n", f);
  s += "  local prefix=\"${words[2,CURRENT-1]}\" files=0\n";
  s += "  local -a completions\n";
  s += "  case \"$prefix\" in\n";
  bool any_files = false;
  for (const Entry& e : entries) {
    any_files = any_files || e.files;
    s += fmt::format("  {}) completions=({}){} ;;\n", base::Quote(e.prefix), Join(e.words, " "),
                     e.files ? "; files=1" : "");
  }
  s += "  *) completions=() ;;\n";
  s += "  esac\n";
  s += "  _describe 'command' completions\n";
  if (any_files) s += "  (( files )) && _files\n";
  s += "}\n";
  s += "if (( $+functions[compdef] )); then\n";
  s += fmt::format("  compdef {} {}\n", f, p);
  s += "else\n";
  s += fmt::format(
      "  echo '{}: zsh completion needs \"autoload -U compinit && compinit\" run first (e.g. in "
      "~/.zshrc)' >&2\n",
      p);
  s += "fi\n";
  return s;
}

std::string Bash(std::string_view p, std::string_view f, const std::vector<Entry>& entries) {
  std::string s;
  s += fmt::format("# {} bash completion. Install with:\n", p);
  s += fmt::format(
      "#   eval \"$({} completion bash)\"   (bash 3.2 on macOS cannot source <(...))\n", p);
  s += fmt::format("{}() {{\n", f);
  s += "  local cur prefix\n";
  s += "  cur=\"${COMP_WORDS[COMP_CWORD]}\"\n";
  s += "  prefix=\"${COMP_WORDS[*]:1:COMP_CWORD-1}\"\n";
  s += "  case \"$prefix\" in\n";
  for (const Entry& e : entries) {
    s += fmt::format("  {}) COMPREPLY=($(compgen -W {} -- \"$cur\"))", base::Quote(e.prefix),
                     base::Quote(Join(e.words, " ")));
    if (e.files) {
      s += "\n    local IFS=$'\\n'; COMPREPLY+=($(compgen -f -- \"$cur\")); compopt -o filenames "
           "2>/dev/null";
    }
    s += "; return ;;\n";
  }
  s += "  *) COMPREPLY=() ;;\n";
  s += "  esac\n";
  s += "}\n";
  s += fmt::format("complete -F {} {}\n", f, p);
  return s;
}

std::string Fish(std::string_view p, std::string_view f, const std::vector<Entry>& entries) {
  std::string s;
  s += fmt::format("# {} fish completion. Install with:\n", p);
  s += fmt::format("#   {} completion fish | source\n", p);
  s += fmt::format("function {}\n", f);
  s += "  set -l tokens (commandline -opc)\n";
  s += "  set -l prefix (string join ' ' -- $tokens[2..-1])\n";
  s += "  switch \"$prefix\"\n";
  for (const Entry& e : entries) {
    s += e.prefix.empty() ? std::string("    case ''\n")
                          : fmt::format("    case {}\n", base::Quote(e.prefix));
    s += "      printf '%s\\n' ";
    s += Join(e.words, " ", "\"");
    s += "\n";
    if (e.files) s += "      __fish_complete_path (commandline -ct)\n";
  }
  s += "  end\n";
  s += "end\n";
  s += fmt::format("complete -c {} -f -a '({})'\n", p, f);
  return s;
}

std::string PowerShell(std::string_view p, const std::vector<Entry>& entries) {
  std::string s;
  s += fmt::format("# {} PowerShell completion. Install with:\n", p);
  s += fmt::format("#   {} completion powershell | Out-String | Invoke-Expression\n", p);
  s += fmt::format(
      "Register-ArgumentCompleter -Native -CommandName '{}', '{}.exe' -ScriptBlock {{\n", p, p);
  s += "  param($wordToComplete, $commandAst, $cursorPosition)\n";
  s += "  $words = @($commandAst.CommandElements | Select-Object -Skip 1 | ForEach-Object { "
       "$_.ToString() })\n";
  s += "  if ($wordToComplete -ne '' -and $words.Count -gt 0) { $words = @($words | "
       "Select-Object -First ($words.Count - 1)) }\n";
  s += "  $prefix = $words -join ' '\n";
  s += "  $candidates = switch ($prefix) {\n";
  std::vector<std::string> file_prefixes;
  for (const Entry& e : entries) {
    if (e.files) file_prefixes.push_back(e.prefix);
    s += fmt::format("    '{}' {{ @({}) }}\n", e.prefix, Join(e.words, ", ", "'"));
  }
  s += "    default { @() }\n";
  s += "  }\n";
  s += "  $candidates | Where-Object { $_ -like \"$wordToComplete*\" } | ForEach-Object {\n";
  s += "    [System.Management.Automation.CompletionResult]::new($_, $_, 'ParameterValue', $_)\n";
  s += "  }\n";
  if (!file_prefixes.empty()) {
    s += fmt::format("  if (@({}) -contains $prefix) {{\n", Join(file_prefixes, ", ", "'"));
    s += "    [System.Management.Automation.CompletionCompleters]::CompleteFilename("
         "$wordToComplete)\n";
    s += "  }\n";
  }
  s += "}\n";
  return s;
}

}  // namespace

base::Error Run(std::string_view program, const Tree& tree, const std::vector<std::string>& args,
                base::Writer& w) {
  if (args.size() != 1) return ErrUsage;
  base::Result<std::string> script = Script(program, args.front(), tree);
  if (!script) return script.error();
  return w.Write(*script);
}

base::Result<std::string> Script(std::string_view program, std::string_view shell,
                                 const Tree& tree) {
  if (!IsPlain(program)) {
    return std::unexpected(
        base::Errorf("completion: program name {} is not a plain word", base::Quote(program)));
  }
  std::vector<Entry> entries;
  if (base::Error err = Flatten(tree, "", entries)) return std::unexpected(err);
  std::string function = "_";
  for (char c : program) function += (c == '-' || c == '.' || c == ':' || c == '+') ? '_' : c;
  function += "_complete";
  if (shell == "bash") return Bash(program, function, entries);
  if (shell == "zsh") return Zsh(program, function, entries);
  if (shell == "fish") return Fish(program, function, entries);
  if (shell == "powershell") return PowerShell(program, entries);
  return std::unexpected(base::Errorf("{} (unknown shell {})", ErrUsage, base::Quote(shell)));
}

}  // namespace qob::core::completion
