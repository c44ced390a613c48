/*
 * Checks the generated scripts first as text, against golden files and single expected lines, and
 * then by running the bash, zsh and fish ones in the real shells. Most tests share SmallTree, so a
 * change to it moves the golden files and the expected completions together. The shell tests write
 * the script to a temporary directory, put a shell function named qob in the program's place, and
 * compare what the shell prints with the words wanted; a shell that is not found is skipped. The
 * golden paths are relative, so the tests need testdata in the directory they run from.
 */
#include "core/completion/completion.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/base/exec.hpp"
#include "tests/support/temp_dir.hpp"

namespace qob::core::completion {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A small tree: a command taking files, one with subcommands, a two-level
// family, a command with nothing after it, one with options and package
// names, and two global options.
Tree SmallTree() {
  // The braces fill Words alone, since that is all Tree's constructor takes; Flags and Globals are
  // assigned afterwards. Words is a sorted map, so the order written here has no effect, and
  // config completes to create before show.
  Tree tree{
      {"version", {}},
      {"build", {{"<files>", {}}}},
      {"config", {{"show", {}}, {"create", {}}}},
      {"registry", {{"source", {{"list", {}}, {"add", {{"<files>", {}}}}}}, {"login", {}}}},
      {"remove", {{"<packages>", {}}}},
  };
  // One option that takes a value and two that take none, so that the cases can tell a skipped
  // value from a command word. operator[] adds a missing key, so a misspelt word here would grow
  // the tree instead of failing.
  tree.Words["remove"].Flags = {"--json", "--profile=", "-w"};
  tree.Words["config"].Words["show"].Flags = {"--json"};
  // Again one with a value and one without: the cases check that --config travels to the list call
  // with its value and --system alone.
  tree.Globals = {"--config=", "--system"};
  return tree;
}

// A file that cannot be opened yields an empty string, so a missing golden file shows up as a
// mismatch against nothing. Binary mode keeps line endings as they are on disk.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Compares whole scripts, so any intended change to the output needs the golden files renewed as
// well. Their suffix is the shell's name as given to Script, hence qob.powershell.
TEST(Script, GoldenFiles) {
  for (const char* shell : {"bash", "zsh", "fish", "powershell"}) {
    SCOPED_TRACE(shell);
    base::Result<std::string> got = Script("qob", shell, SmallTree());
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, ReadFile(std::string("testdata/qob.") + shell));
  }
}

// Without a "<files>" key in the tree the scripts must not mention the shell's file completion at
// all.
TEST(Script, WithoutFilesAnywhere) {
  const Tree tree{{"a", {{"b", {}}}}};
  base::Result<std::string> zsh = Script("qob", "zsh", tree);
  ASSERT_TRUE(zsh.has_value());
  EXPECT_THAT(*zsh, Not(HasSubstr("_files")));
  base::Result<std::string> ps = Script("qob", "powershell", tree);
  ASSERT_TRUE(ps.has_value());
  EXPECT_THAT(*ps, Not(HasSubstr("CompleteFilename")));
  // Entries are keyed by the words typed so far: '' is the position right after the program name,
  // 'a' the one after the word a.
  EXPECT_THAT(*ps, HasSubstr("    '' { @('a') }\n    'a' { @('b') }\n"));
}

// Successes and failures share one table: want is looked for in the script if there is one,
// otherwise in the error's text.
TEST(Script, NamesAndErrors) {
  struct Case {
    const char* name;
    std::string program;
    std::string shell;
    Tree tree;
    std::string want;  // error text, or a line the script holds
  };
  // Some cases break several rules at once to pin the order of the checks: "program first" has a
  // bad program, a bad word and an unknown shell, and the program must be the one reported. The
  // first case shows that both "-" and "." of the program name turn into "_" in the function name.
  const Case cases[] = {
      {"function name",
       "my-tool.x",
       "bash",
       {{"a", {}}},
       "complete -F _my_tool_x_complete my-tool.x\n"},
      {"program with a blank",
       "my tool",
       "bash",
       {},
       "completion: program name \"my tool\" is not a plain word"},
      {"program first",
       "-x",
       "Bash",
       {{"bad word", {}}},
       "completion: program name \"-x\" is not a plain word"},
      {"word with a blank",
       "qob",
       "bash",
       {{"my tool", {}}},
       "completion: command name \"my tool\" is not a plain word"},
      {"flag word deep in the tree",
       "qob",
       "zsh",
       {{"a", {{"--force", {}}}}},
       "completion: command name \"--force\" is not a plain word"},
      {"tree before shell",
       "qob",
       "tcsh",
       {{"--force", {}}},
       "completion: command name \"--force\" is not a plain word"},
      {"Bash",
       "qob",
       "Bash",
       {},
       "usage: completion <bash|zsh|fish|powershell> (unknown shell \"Bash\")"},
      {"pwsh",
       "qob",
       "pwsh",
       {},
       "usage: completion <bash|zsh|fish|powershell> (unknown shell \"pwsh\")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<std::string> got = Script(c.program, c.shell, c.tree);
    EXPECT_THAT(got.has_value() ? *got : got.error().message(), HasSubstr(c.want));
  }
  // The table compares only text; this checks that the unknown-shell error really wraps ErrUsage,
  // so that callers can test for it with Is.
  base::Result<std::string> unknown = Script("qob", "pwsh", {});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(base::Is(unknown.error(), ErrUsage));
}

TEST(Script, EntriesOfFilesOnlyAndEmptySubtrees) {
  // "build" takes only files: an entry without words. "version" has nothing
  // after it: no entry.
  base::Result<std::string> got = Script("qob", "zsh", SmallTree());
  ASSERT_TRUE(got.has_value());
  EXPECT_THAT(*got, HasSubstr("  \"build\") completions=(); flags=(); files=1 ;;\n"));
  // The pattern, with its closing parenthesis, is the label of a case entry; version must still be
  // offered as a word at the top.
  EXPECT_THAT(*got, Not(HasSubstr("\"version\")")));
}

// No argument and one too many both give the bare usage error, without the unknown-shell suffix,
// and leave the writer untouched.
TEST(Run, ArgumentsAndWriting) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{"bash", "zsh"}}) {
    base::StringWriter w;
    base::Error err = completion::Run("qob", SmallTree(), args, w);
    EXPECT_EQ(err.message(), "usage: completion <bash|zsh|fish|powershell>");
    EXPECT_TRUE(base::Is(err, ErrUsage));
    EXPECT_EQ(w.str(), "");
  }
  // Here the argument is fine but Script rejects the tree. An Error is true when it holds a
  // failure, and nothing of a script may have been written by then.
  base::StringWriter bad;
  EXPECT_TRUE(completion::Run("qob", Tree{{"a b", {}}}, {"bash"}, bad));
  EXPECT_EQ(bad.str(), "");

  base::StringWriter w;
  ASSERT_FALSE(completion::Run("qob", SmallTree(), {"fish"}, w));
  EXPECT_EQ(w.str(), ReadFile("testdata/qob.fish"));
}

// The shells themselves: the scripts parse, and bash and fish complete the
// words of the tree.
std::optional<std::string> Shell(const char* name) {
  // Whatever error LookPath gives counts as not installed, so callers skip the shell rather than
  // fail.
  base::Result<std::string> path = base::exec::LookPath(name);
  if (!path) return std::nullopt;
  return *path;
}

// Runs the shell with just the three named variables taken from the parent, and returns its
// standard output; standard error appears only in the failure message. The captured strings are
// locals that have to outlive the Run call.
std::string RunShell(const std::string& shell, std::vector<std::string> args) {
  base::exec::Command cmd{.path = shell, .args = std::move(args)};
  cmd.env = base::exec::FromParent({"PATH", "HOME", "LANG"});
  std::string out;
  cmd.stdout_to = base::exec::Output::Capture(&out);
  std::string err;
  cmd.stderr_to = base::exec::Output::Capture(&err);
  base::Error e = base::exec::Run(base::Background(), cmd);
  // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
  // function that returns a string.
  EXPECT_FALSE(e) << shell << ": " << e.message() << "\n" << err;
  return out;
}

// With -n each of these shells parses the script without executing it.
TEST(Shells, ScriptsParse) {
  tests::support::TempDir tmp;
  const std::pair<const char*, const char*> shells[] = {
      {"bash", "bash"}, {"zsh", "zsh"}, {"fish", "fish"}};
  for (const auto& [shell, program] : shells) {
    std::optional<std::string> path = Shell(program);
    if (!path) {
      // GTEST_SKIP would leave the whole test and with it the shells still to come.
      std::cout << "skipped: " << program << " is not installed\n";
      continue;
    }
    base::Result<std::string> script = Script("qob", shell, SmallTree());
    ASSERT_TRUE(script.has_value());
    RunShell(*path, {"-n", tmp.Put(std::string("qob.") + shell, *script)});
  }
}

// Sets COMP_WORDS and COMP_CWORD as bash does before it calls a completion function, then prints
// COMPREPLY.
TEST(Shells, BashCompletesWordsAndFiles) {
  std::optional<std::string> bash = Shell("bash");
  if (!bash) GTEST_SKIP() << "bash is not installed";
  tests::support::TempDir tmp;
  base::Result<std::string> script = Script("qob", "bash", SmallTree());
  ASSERT_TRUE(script.has_value());
  const std::string file = tmp.Put("qob.bash", *script);
  // The cases change into this directory, where this is the one file beginning with "rec".
  tmp.Put("recipe.yaml", "");
  struct Case {
    std::string words;  // COMP_WORDS, the last one being completed
    std::string want;   // COMPREPLY, one per line
  };
  // A final '' is the empty word after a blank and asks for everything at that position. "--"
  // leaves out -w while "-" keeps it, and --profile is offered without the "=" it carries in
  // Flags.
  const Case cases[] = {
      {"qob ''", "build\nconfig\nregistry\nremove\nversion\n"},
      {"qob re", "registry\nremove\n"},
      {"qob config ''", "create\nshow\n"},
      {"qob registry source ''", "add\nlist\n"},
      {"qob registry source add rec", "recipe.yaml\n"},
      {"qob build rec", "recipe.yaml\n"},
      {"qob version ''", ""},
      {"qob nothing ''", ""},
      {"qob remove --", "--json\n--profile\n"},
      {"qob remove -", "--json\n--profile\n-w\n"},
      {"qob config show --j", "--json\n"},
      {"qob config --json show --", "--json\n"},
      // A value after an option that takes one is no command word, also
      // as bash splits --profile=p.
      {"qob remove --profile p ''", "acme/a\nzed\n"},
      {"qob remove --profile = p z", "zed\n"},
      {"qob remove -w ''", "acme/a\nzed\n"},
      {"qob remove acme/a ''", ""},
      // The global options typed, with their values, reach the qob list
      // that names the packages; a global option's value is no word.
      {"qob --system remove ''", "acme/a\nzed\ngiven:--system\n"},
      {"qob --config f.yaml remove ''", "acme/a\nzed\ngiven:--config,f.yaml\n"},
      {"qob --config = f.yaml remove ''", "acme/a\nzed\ngiven:--config,f.yaml\n"},
      {"qob --config=f.yaml remove ''", "acme/a\nzed\ngiven:--config=f.yaml\n"},
      {"qob remove --system --profile p ''", "acme/a\nzed\ngiven:--system\n"},
      {"qob --config f.yaml ''", "build\nconfig\nregistry\nremove\nversion\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words);
    // The program's package table, as qob list prints it: the names
    // come from the first column, each once, and not from the deployments.
    // The options given before "list" come back as one more name.
    const std::string qob =
        "qob() { [[ ${!#} == list ]] || return; printf 'NAME  VERSION\\nacme/a  1\\nacme/a  "
        "2\\nzed  1\\n'; (( $# > 1 )) && printf 'given:%s  1\\n' \"$(IFS=,; echo "
        "\"${*:1:$#-1}\")\"; printf '\\ndeployments (qob deploy):\\nNAME\\nother  1\\n'; }; ";
    // The index is zero-based: "qob config ''" has three words, so COMP_CWORD is 2. The commas in
    // the expected given: names show word boundaries, --config,f.yaml being two arguments and
    // --config=f.yaml one. A loop over an empty COMPREPLY still ends with status 0, so a case that
    // wants nothing is no failed run.
    const std::string program = qob + "source " + file + "; cd " + tmp.path() + "; COMP_WORDS=(" +
                                c.words + "); COMP_CWORD=$((${#COMP_WORDS[@]}-1)); " +
                                "_qob_complete; for w in \"${COMPREPLY[@]}\"; do echo \"$w\"; done";
    EXPECT_EQ(RunShell(*bash, {"-c", program}), c.want);
  }
}

TEST(Shells, FishCompletesWords) {
  std::optional<std::string> fish = Shell("fish");
  if (!fish) GTEST_SKIP() << "fish is not installed";
  tests::support::TempDir tmp;
  base::Result<std::string> script = Script("qob", "fish", SmallTree());
  ASSERT_TRUE(script.has_value());
  const std::string file = tmp.Put("qob.fish", *script);
  // The candidates come back sorted here, so given: stands between acme/a and zed, where the bash
  // and zsh cases have it last, in table order.
  const std::pair<const char*, const char*> cases[] = {
      {"qob ", "build\nconfig\nregistry\nremove\nversion\n"},
      {"qob config ", "create\nshow\n"},
      {"qob registry source l", "list\n"},
      {"qob remove --j", "--json\n"},
      {"qob remove --profile p z", "zed\n"},
      {"qob --system remove ", "acme/a\ngiven:--system\nzed\n"},
      {"qob --config f.yaml remove ", "acme/a\ngiven:--config,f.yaml\nzed\n"},
      {"qob --config=f.yaml remove ", "acme/a\ngiven:--config=f.yaml\nzed\n"},
      {"qob --config f.yaml ", "build\nconfig\nregistry\nremove\nversion\n"},
  };
  // The program's package table, as qob list prints it; the options given
  // before "list" come back as one more name.
  const std::string qob =
      "function qob; test \"$argv[-1]\" = list; or return; printf 'NAME  VERSION\\nacme/a  "
      "1\\nzed  1\\n'; set -l given $argv[1..-2]; set -q given[1]; and printf 'given:%s  1\\n' "
      "(string join , -- $given); printf '\\nNAME\\nother  1\\n'; end; ";
  for (const auto& [line, want] : cases) {
    SCOPED_TRACE(line);
    // complete -C prints the candidates for a given command line. The line sits in single quotes
    // to keep its trailing blank, which starts a new empty word, so no case may hold a single
    // quote itself.
    EXPECT_EQ(RunShell(*fish, {"--no-config", "-c",
                               qob + "source " + file + "; complete -C '" + line + "'"}),
              want);
  }
}

TEST(Shells, ZshCompletesWordsAndPackages) {
  std::optional<std::string> zsh = Shell("zsh");
  if (!zsh) GTEST_SKIP() << "zsh is not installed";
  tests::support::TempDir tmp;
  base::Result<std::string> script = Script("qob", "zsh", SmallTree());
  ASSERT_TRUE(script.has_value());
  const std::string file = tmp.Put("qob.zsh", *script);
  const std::pair<const char*, const char*> cases[] = {
      {"qob ''", "build\nconfig\nregistry\nremove\nversion\n"},
      {"qob config ''", "create\nshow\n"},
      {"qob remove --j", "--json\n"},
      {"qob remove --profile p ''", "acme/a\nzed\n"},
      {"qob --system remove ''", "acme/a\nzed\ngiven:--system\n"},
      {"qob --config f.yaml remove ''", "acme/a\nzed\ngiven:--config,f.yaml\n"},
      {"qob --config=f.yaml remove ''", "acme/a\nzed\ngiven:--config=f.yaml\n"},
      {"qob --config f.yaml ''", "build\nconfig\nregistry\nremove\nversion\n"},
  };
  // Outside a completion widget the completion system's functions are
  // stand-ins that print what they were given that begins with the word
  // being completed; the program's package
  // table comes back with the options given before "list" as one more name.
  const std::string stubs =
      "offer() { local w; for w in \"${(@P)1}\"; do [[ $w == ${words[CURRENT]}* ]] && print -- "
      "$w; done; true; }; "
      "compdef() { :; }; compadd() { offer $2; }; _describe() { offer $2; }; _files() { :; }; "
      "qob() { [[ ${@[-1]} == list ]] || return; print 'NAME  VERSION\\nacme/a  1\\nzed  1'; "
      "(( # > 1 )) && print \"given:${(j:,:)@[1,-2]}  1\"; print '\\nNAME\\nother  1'; }; ";
  for (const auto& [line, want] : cases) {
    SCOPED_TRACE(line);
    EXPECT_EQ(RunShell(*zsh, {"-f", "-c",
                              stubs + "source " + file + "; words=(" + line +
                                  "); CURRENT=${#words}; _qob_complete; true"}),
              want);
  }
}

}  // namespace
}  // namespace qob::core::completion
