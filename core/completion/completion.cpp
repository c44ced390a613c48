/*
 * Turns a tree of command words and options into a completion script for bash, zsh, fish or
 * PowerShell. Script checks the names, flattens the tree into one entry for each position that
 * something can follow, and passes the entries to the writer for the chosen shell; Run writes the
 * finished text out. The generated scripts work alike: they rebuild the command prefix from the
 * words before the cursor and look it up in a switch with one arm per entry. The checks must come
 * before the writers, which paste names into shell code without escaping all of them.
 */
#include "core/completion/completion.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/base/quote.hpp"

namespace qob::core::completion {
namespace {

// One position of the tree: the words leading to it, what may follow.
struct Entry {
  std::string prefix;              // command words joined by blanks; empty at the top
  std::vector<std::string> words;  // sorted by byte order
  bool files = false;              // file names may follow
  bool packages = false;           // installed package names may follow
  std::vector<std::string> flags;  // the options, as typed, without "=" for a value
};

// The options of every position that take a value, without their dashes
// and each once: the scripts skip the word after one of them.
std::vector<std::string> Valued(const Tree& tree) {
  std::vector<std::string> out;
  std::vector<std::string> typed = tree.Flags;
  typed.insert(typed.end(), tree.Globals.begin(), tree.Globals.end());
  for (const std::string& f : typed) {
    if (!f.ends_with('=')) continue;
    // Cuts the dashes in front and the "=" at the end: for "--name=" the first other character is
    // at 2, so 7 - 1 - 2 = 4 characters are taken, "name". This relies on Script having passed the
    // options through OptionName first.
    out.push_back(f.substr(f.find_first_not_of('-'), f.size() - 1 - f.find_first_not_of('-')));
  }
  for (const auto& [word, sub] : tree.Words) {
    for (std::string& name : Valued(sub)) out.push_back(std::move(name));
  }
  // unique only drops neighbours that are equal, so an option used by several commands must be
  // sorted together first.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// The awk program that keeps the first column of the package table of
// "<program> list": no header, nothing after the first empty line.
constexpr std::string_view kListNames = "'NR == 1 { next } NF == 0 { exit } { print $1 }'";

// Accepts ASCII letters and digits, and after the first character also . _ : + and -. Blanks,
// quotes, "$" and brackets are refused because the writers put these words into shell lists, in
// places with no quotes around them. The empty word is refused too.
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

// An option as typed without its "="; one or two dashes and a plain word,
// else an error.
base::Result<std::string> OptionName(const std::string& f) {
  const std::string name = f.ends_with('=') ? f.substr(0, f.size() - 1) : f;
  const std::size_t dashes = name.find_first_not_of('-');
  // "--name=" has 2 dashes and leaves "name", which passes; "name" has 0 and "---name" has 3, and
  // both fail. For "--" the search finds nothing and returns npos, which is greater than 2, so it
  // fails before substr is reached.
  if (dashes == 0 || dashes > 2 || !IsPlain(name.substr(std::min(dashes, name.size())))) {
    return std::unexpected(
        base::Errorf("completion: option {} is not a plain word", base::Quote(f)));
  }
  return name;
}

// Walks the tree depth first and appends each position before the ones below it. The top always
// gets an entry, with the empty prefix. On an error out may already hold some entries, so the
// caller has to drop it.
base::Error Flatten(const Tree& tree, const std::string& prefix, std::vector<Entry>& out) {
  Entry e{.prefix = prefix};
  for (const std::string& f : tree.Flags) {
    base::Result<std::string> name = OptionName(f);
    if (!name) return name.error();
    e.flags.push_back(*name);
  }
  for (const auto& [word, sub] : tree.Words) {
    // kFiles and kPackages are marker keys in the word map, not commands. They are tested before
    // IsPlain and set a flag, so they never show up as candidates or as part of a prefix.
    if (word == kFiles) {
      e.files = true;
      continue;
    }
    if (word == kPackages) {
      e.packages = true;
      continue;
    }
    if (!IsPlain(word)) {
      return base::Errorf("completion: command name {} is not a plain word", base::Quote(word));
    }
    e.words.push_back(word);  // the map keeps byte order
  }
  // Pushes a copy, as e.words is still needed by the loop below.
  out.push_back(e);
  for (const std::string& word : e.words) {
    const Tree& sub = tree.Words.at(word);
    // A command with nothing after it gets no entry; its prefix then falls to the default arm of
    // the scripts, which offers nothing. One that takes only files still has a marker in Words and
    // is kept.
    if (sub.Words.empty() && sub.Flags.empty()) continue;
    // The prefix must have the form the scripts build while scanning: single blanks between words
    // and none in front, so "a" below the top and "a b" one level further down.
    if (base::Error err = Flatten(sub, prefix.empty() ? word : prefix + " " + word, out)) {
      return err;
    }
  }
  return {};
}

// The separator goes in only once out has text. With a quote, even an empty word adds text: "" and
// "a" with sep ", " and quote "'" give '', 'a', which the PowerShell list of file prefixes needs
// for the top position.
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

// The global options of the tree, as typed and without "=": those that
// take a value, and all of them.
struct GlobalNames {
  std::vector<std::string> valued;
  std::vector<std::string> all;
};

// Unlike Valued this keeps the dashes, since the scripts compare these names with the typed word
// itself: "--name=" goes into both lists as "--name".
GlobalNames Globals(const Tree& tree) {
  GlobalNames g;
  for (const std::string& f : tree.Globals) {
    const bool value = f.ends_with('=');
    g.all.push_back(value ? f.substr(0, f.size() - 1) : f);
    if (value) g.valued.push_back(g.all.back());
  }
  return g;
}

// The arms of the bash and zsh loops over the typed words: an option with
// its value attached is passed over, one that takes a value skips the next
// word, and any other word is a command word of the prefix. A global
// option is kept, with its value, for the "<program> list" the script runs.
std::string WordArms(const std::vector<std::string>& valued, const GlobalNames& globals) {
  // Both loops handle a pending skip before they reach these arms, so skip is 0 on entry. The
  // order matters: "--name=x" also matches -* and would wrongly reach the second arm if that came
  // first. The lists have a blank at each end so that only whole names match, not parts of longer
  // ones.
  std::string s;
  s += fmt::format("    -*=*) [[ {} == *\" ${{w%%=*}} \"* ]] && globals+=(\"$w\") ;;\n",
                   base::Quote(" " + Join(globals.valued, " ") + " "));
  s += fmt::format("    -*) n=\"${{w#-}}\"; n=\"${{n#-}}\"; [[ {} == *\" $n \"* ]] && skip=1\n",
                   base::Quote(" " + Join(valued, " ") + " "));
  // Must follow the line that sets skip: keep takes its value, so the next word joins globals only
  // when this global option takes one. For a plain switch keep stays 0.
  s += fmt::format("      [[ {} == *\" $w \"* ]] && globals+=(\"$w\") && keep=$skip ;;\n",
                   base::Quote(" " + Join(globals.all, " ") + " "));
  s += "    *) prefix=\"${prefix:+$prefix }$w\" ;;\n";
  return s;
}

std::string Zsh(std::string_view p, std::string_view f, const std::vector<Entry>& entries,
                const std::vector<std::string>& valued, const GlobalNames& globals) {
  std::string s;
  s += fmt::format("#compdef {}\n", p);
  s += fmt::format("# {} zsh completion. Install with:\n", p);
  s += fmt::format("#   source <({} completion zsh)\n", p);
  s += fmt::format("{}() {{\n", f);
  s += "  local prefix=\"\" w n i skip=0 keep=0 files=0 packages=0 cur=\"${words[CURRENT]}\"\n";
  s += "  local -a completions flags names globals\n";
  s += "  # The command words typed so far, without options and their values.\n";
  // zsh counts words from 1 and the program is words[1], so the scan starts at 2. It stops before
  // CURRENT, the word still being typed.
  s += "  for ((i = 2; i < CURRENT; i++)); do\n";
  s += "    w=\"${words[i]}\"\n";
  s += "    if ((skip)); then skip=0; ((keep)) && globals+=(\"$w\"); keep=0; continue; fi\n";
  s += "    case \"$w\" in\n";
  s += WordArms(valued, globals);
  s += "    esac\n";
  s += "  done\n";
  s += "  case \"$prefix\" in\n";
  bool any_files = false;
  for (const Entry& e : entries) {
    any_files = any_files || e.files;
    // The words stand unquoted in a zsh array, which works because IsPlain lets no blank or
    // pattern character through.
    s += fmt::format("  {}) completions=({}); flags=({}){}{} ;;\n", base::Quote(e.prefix),
                     Join(e.words, " "), Join(e.flags, " "), e.files ? "; files=1" : "",
                     e.packages ? "; packages=1" : "");
  }
  s += "  *) return ;;\n";
  s += "  esac\n";
  s += "  if [[ $cur == -* ]]; then compadd -a flags; return; fi\n";
  s += "  _describe 'command' completions\n";
  // Runs the program as it was typed, with the global options collected above, so that "list" sees
  // the same settings as the command being completed. The (f) flag splits the output into one name
  // per line, and uniq drops names repeated on neighbouring lines.
  s += fmt::format(
      "  (( packages )) && names=(${{(f)\"$(${{words[1]}} \"${{globals[@]}}\" list 2>/dev/null | "
      "awk {} "
      "| uniq)\"}}) "
      "&& compadd -a names\n",
      kListNames);
  if (any_files) s += "  (( files )) && _files\n";
  s += "}\n";
  // compdef exists only after compinit has run; without this test, sourcing the script too early
  // would end in a bare "command not found" instead of the hint.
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

std::string Bash(std::string_view p, std::string_view f, const std::vector<Entry>& entries,
                 const std::vector<std::string>& valued, const GlobalNames& globals) {
  std::string s;
  s += fmt::format("# {} bash completion. Install with:\n", p);
  s += fmt::format(
      "#   eval \"$({} completion bash)\"   (bash 3.2 on macOS cannot source <(...))\n", p);
  s += fmt::format("{}() {{\n", f);
  s += "  local cur prefix=\"\" w n i skip=0 keep=0 words=\"\" flags=\"\" files=0 packages=0\n";
  s += "  local -a globals=()\n";
  s += "  cur=\"${COMP_WORDS[COMP_CWORD]}\"\n";
  s += "  # The command words typed so far, without options and their values (bash\n";
  s += "  # splits --name=value into three words).\n";
  s += "  for ((i = 1; i < COMP_CWORD; i++)); do\n";
  s += "    w=\"${COMP_WORDS[i]}\"\n";
  s += "    if ((skip)); then\n";
  // For --name=x bash hands over "--name", "=" and "x". The first sets skip, and the "=" must
  // leave it set so that "x" is the word passed over.
  s += "      [[ $w == \"=\" ]] && continue\n";
  s += "      skip=0; ((keep)) && globals+=(\"$w\"); keep=0; continue\n";
  s += "    fi\n";
  s += "    case \"$w\" in\n";
  // Reached when the option before the "=" is not known to take a value; what follows is still its
  // value and must not be read as a command word.
  s += "    =) skip=1 ;;\n";
  s += WordArms(valued, globals);
  s += "    esac\n";
  s += "  done\n";
  s += "  case \"$prefix\" in\n";
  for (const Entry& e : entries) {
    s += fmt::format("  {}) words={}; flags={}{}{} ;;\n", base::Quote(e.prefix),
                     base::Quote(Join(e.words, " ")), base::Quote(Join(e.flags, " ")),
                     e.files ? "; files=1" : "", e.packages ? "; packages=1" : "");
  }
  s += "  *) COMPREPLY=(); return ;;\n";
  s += "  esac\n";
  s += "  if [[ $cur == -* ]]; then COMPREPLY=($(compgen -W \"$flags\" -- \"$cur\")); return; fi\n";
  s += "  COMPREPLY=($(compgen -W \"$words\" -- \"$cur\"))\n";
  s += "  if ((packages)); then\n";
  s += fmt::format(
      "    COMPREPLY+=($(compgen -W \"$(\"${{COMP_WORDS[0]}}\" \"${{globals[@]}}\" list "
      "2>/dev/null | "
      "awk {} | uniq)\" -- \"$cur\"))\n",
      kListNames);
  s += "  fi\n";
  s += "  if ((files)); then\n";
  // IFS may change only here, after the compgen -W calls, which split their blank-separated lists
  // on it. With a newline as the only separator, file names with blanks stay whole. The error
  // output is dropped because bash 3.2 has no compopt.
  s += "    local IFS=$'\\n'; COMPREPLY+=($(compgen -f -- \"$cur\")); compopt -o filenames "
       "2>/dev/null\n";
  s += "  fi\n";
  s += "}\n";
  s += fmt::format("complete -F {} {}\n", f, p);
  return s;
}

std::string Fish(std::string_view p, std::string_view f, const std::vector<Entry>& entries,
                 const std::vector<std::string>& valued, const GlobalNames& globals) {
  std::string s;
  s += fmt::format("# {} fish completion. Install with:\n", p);
  s += fmt::format("#   {} completion fish | source\n", p);
  s += fmt::format("function {}\n", f);
  // tokens holds the finished words before the cursor, with the program first; cur is the word
  // being typed. The loop below makes the same decisions as WordArms, written in fish syntax.
  s += "  set -l tokens (commandline -opc)\n";
  s += "  set -l cur (commandline -ct)\n";
  s += "  # The command words typed so far, without options and their values.\n";
  s += "  set -l typed\n";
  s += "  set -l globals\n";
  s += "  set -l skip 0\n";
  s += "  set -l keep 0\n";
  s += "  for w in $tokens[2..-1]\n";
  s += "    if test $skip = 1\n";
  s += "      set skip 0\n";
  s += "      test $keep = 1; and set -a globals $w\n";
  s += "      set keep 0\n";
  s += "      continue\n";
  s += "    end\n";
  s += "    switch $w\n";
  s += "      case '-*=*'\n";
  s += fmt::format("        if contains -- (string split -m 1 = -- $w)[1] {}\n",
                   Join(globals.valued, " ", "\""));
  s += "          set -a globals $w\n";
  s += "        end\n";
  s += "      case '-*'\n";
  s += fmt::format("        if contains -- (string replace -r -- '^--?' '' $w) {}\n",
                   Join(valued, " ", "\""));
  s += "          set skip 1\n";
  s += "        end\n";
  s += fmt::format("        if contains -- $w {}\n", Join(globals.all, " ", "\""));
  s += "          set -a globals $w\n";
  // skip was set just above if the option takes a value, so keep marks the next word as the value
  // of a global option.
  s += "          set keep $skip\n";
  s += "        end\n";
  s += "      case '*'\n";
  s += "        set -a typed $w\n";
  s += "    end\n";
  s += "  end\n";
  s += "  switch (string join ' ' -- $typed)\n";
  for (const Entry& e : entries) {
    s += e.prefix.empty() ? std::string("    case ''\n")
                          : fmt::format("    case {}\n", base::Quote(e.prefix));
    if (!e.flags.empty()) {
      // Flags are offered only once a dash has been typed. The candidates are not matched against
      // cur here, since fish filters what the function prints.
      s += "      if string match -q -- '-*' \"$cur\"\n";
      s += "        printf '%s\\n' " + Join(e.flags, " ", "\"") + "\n";
      s += "        return\n";
      s += "      end\n";
    }
    // Without the test for an empty list, printf would still run its format once and print an
    // empty line as a candidate.
    if (!e.words.empty()) s += "      printf '%s\\n' " + Join(e.words, " ", "\"") + "\n";
    if (e.packages) {
      s += fmt::format("      $tokens[1] $globals list 2>/dev/null | awk {} | uniq\n", kListNames);
    }
    if (e.files) s += "      __fish_complete_path (commandline -ct)\n";
  }
  s += "  end\n";
  s += "end\n";
  // -f turns off the file names fish offers by default, so they appear only where an entry calls
  // __fish_complete_path.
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
  // A partly typed word is the last command element and must not count towards the prefix: for
  // "prog a b" with the cursor after "b", $words shrinks from a, b to a. After a blank
  // $wordToComplete is empty and all the words are kept.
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
  // The filter is needed because PowerShell shows what a native completer returns without matching
  // it against the typed word.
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
  // The whole script is built before anything is written, so an error leaves no half script in the
  // output.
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
  // Flatten looks at Flags and Words but not at Globals, so these are checked here, before Valued
  // and Globals cut them up.
  for (const std::string& f : tree.Globals) {
    if (base::Result<std::string> name = OptionName(f); !name) return std::unexpected(name.error());
  }
  std::string function = "_";
  // IsPlain has already limited the characters, so replacing these four leaves letters, digits and
  // underscores: "my-tool" gives "_my_tool_complete".
  for (char c : program) function += (c == '-' || c == '.' || c == ':' || c == '+') ? '_' : c;
  function += "_complete";
  const std::vector<std::string> valued = Valued(tree);
  const GlobalNames globals = Globals(tree);
  if (shell == "bash") return Bash(program, function, entries, valued, globals);
  if (shell == "zsh") return Zsh(program, function, entries, valued, globals);
  if (shell == "fish") return Fish(program, function, entries, valued, globals);
  if (shell == "powershell") return PowerShell(program, entries);
  return std::unexpected(base::Errorf("{} (unknown shell {})", ErrUsage, base::Quote(shell)));
}

}  // namespace qob::core::completion
