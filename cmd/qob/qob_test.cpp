// The program's decisions that need no process: which arguments are help
// requests, which commands take the store lock, what reaches a terminal,
// how registry errors map to exit codes, and that every starter template
// renders into a valid recipe.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "cmd/qob/command_record.hpp"
#include "cmd/qob/commands.hpp"
#include "cmd/qob/frame.hpp"
#include "cmd/qob/help.hpp"
#include "cmd/qob/helpers.hpp"
#include "cmd/qob/init_templates.hpp"
#include "cmd/qob/program_info.hpp"
#include "core/base/context.hpp"
#include "core/base/exec.hpp"
#include "internal/cliutil/coded.hpp"
#include "internal/manifest/manifest.hpp"
#include "internal/oci/errors.hpp"
#include "internal/recipe/check.hpp"
#include "internal/source/source.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace qob::cmd::qob {
namespace {

using ::testing::HasSubstr;

// The whole argument has to match: one or more dashes, then exactly "h" or "help" in lower case.
// Three dashes still count, so the number of dashes has no upper limit of one or two.
TEST(IsHelpFlag, DashesThenHOrHelp) {
  for (std::string_view yes : {"-h", "--h", "-help", "--help", "---help"}) {
    EXPECT_TRUE(IsHelpFlag(yes)) << yes;
  }
  // Near misses that a prefix or case-blind comparison would let through: "-hh" and "-helpme"
  // begin like help flags, "-H" differs in case, "help" and "h" lack the dash. Bare dashes and the
  // empty string have no word left to compare.
  for (std::string_view no : {"-H", "-hh", "help", "h", "-", "--", "-helpme", ""}) {
    EXPECT_FALSE(IsHelpFlag(no)) << no;
  }
}

TEST(CommandHelp, WhichArgumentsAreLookedAt) {
  struct Case {
    Args args;
    bool answered;
  };
  // An absent result means the command line goes on to the command itself. How far the arguments
  // are searched depends on the command: remove accepts the flag after a name but stops at "--",
  // while cache looks at its first argument alone.
  const Case cases[] = {
      {{"rm", "--help"}, true},
      {{"uninstall", "x", "--help"}, true},
      {{"remove", "x", "-h"}, true},
      {{"remove", "x", "--", "--help"}, false},  // reaches the command
      {{"logout", "reg", "-help"}, true},
      {{"cache", "--help"}, true},
      {{"cache", "status", "--help"}, false},  // only the first argument
      {{"install", "--help"}, false},          // no table entry
      {{"inspect"}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CommandHelp(c.args).has_value(), c.answered) << testing::PrintToString(c.args);
  }
  // Asked through an alias, the text still opens with the main name and lists the aliases after
  // it.
  EXPECT_THAT(*CommandHelp({"rm", "--help"}),
              testing::StartsWith("usage: qob remove <name>[@<version>]   (aliases: rm, "
                                  "uninstall)\n\n"));
}

TEST(LockingCommand, StoreChangingCommandLines) {
  struct Case {
    Args args;
    bool locking;
  };
  // Words match exactly, aliases included, so "Install" takes no lock. Some commands also depend
  // on their arguments: pin locks once it has a positional argument, even an empty one, and merely
  // lists without it. For apply, --dry-run lifts the lock only before the first positional
  // argument; in "apply f.yaml --dry-run" it comes too late. An empty command line must be
  // answered without reading a first word.
  const Case cases[] = {
      {{}, false},
      {{"install", "x"}, true},
      {{"rm", "x"}, true},
      {{"prune", "--dry-run"}, true},
      {{"list"}, false},
      {{"pin"}, false},
      {{"pin", "--json"}, false},
      {{"pin", "x"}, true},
      {{"pin", ""}, true},
      {{"apply", "f.yaml"}, true},
      {{"apply", "--dry-run", "f.yaml"}, false},
      {{"apply", "--json", "--dry-run", "f.yaml"}, false},
      {{"apply", "--", "--dry-run"}, true},  // a plan file named --dry-run
      {{"apply", "f.yaml", "--dry-run"}, true},
      {{"plan", "apply", "f"}, true},
      {{"plan", "diff", "f"}, false},
      {{"setup", "apply"}, true},
      {{"cache", "prune"}, true},
      {{"cache", "status"}, false},
      {{"profile", "create", "--root", "d", "p"}, true},
      {{"profile", "list"}, false},
      {{"profile", "remove", "p"}, true},
      {{"Install", "x"}, false},
      {{"uninstall", "x"}, true},
      {{"undeploy", "--all", "x"}, true},
      {{"registry", "add", "r", "h"}, false},
      // The trust files have a lock of their own.
      {{"trust", "policy", "allow", "x"}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LockingCommand(c.args), c.locking) << testing::PrintToString(c.args);
  }
}

// A command written once, in the table, is dispatched, listed in the
// general usage and answered by its help, locked when it changes the store,
// run without settings when it needs none, and completed with its options
// and arguments; also by its alias.
TEST(CommandTable, ACommandAddedInOnePlaceReachesEveryUse) {
  // This is a copy, so the command added below stays local to the test; the last three checks rely
  // on that.
  std::vector<Section> table = Commands();
  // The run function below writes to these two by reference, which lets the test see both that it
  // ran and what it received.
  Args ran_with;
  bool ran = false;
  // The designated initializers have to keep the order in which Command declares its fields, or
  // this does not compile.
  table.back().commands.push_back({.name = "frob",
                                   .aliases = {"fb"},
                                   .summary = "frobnicate the store",
                                   .help = "usage: qob frob <name>\n",
                                   .help_anywhere = true,
                                   .flags = {{"--json"}, {"--depth", Flag::Kind::kValue}},
                                   .changes_store = AlwaysChangesStore,
                                   .needs_settings = false,
                                   .completes = Completes::kPackages,
                                   .run = [&](const base::Context&, const Args& args) {
                                     ran = true;
                                     ran_with = args;
                                     return base::Error();
                                   }});

  // An Error converts to true when it holds a failure, so EXPECT_FALSE states success here and in
  // the tests below. Dispatching {"fb", "x"} finds the command by its alias and hands over {"x"},
  // without the command word.
  EXPECT_FALSE(DispatchIn(table, base::Background(), {"fb", "x"}));
  EXPECT_TRUE(ran);
  EXPECT_EQ(ran_with, Args{"x"});
  // The main name with an argument and the alias without one must give the same answers: locking
  // comes from AlwaysChangesStore, running without settings from needs_settings being false.
  for (Args args : {Args{"frob", "x"}, Args{"fb"}}) {
    EXPECT_TRUE(LockingCommandIn(table, args)) << testing::PrintToString(args);
    EXPECT_TRUE(ConfigTolerantIn(table, args)) << testing::PrintToString(args);
  }
  EXPECT_THAT(UsageText(table), HasSubstr("\n  frob          frobnicate the store (alias: fb)\n"));
  // The flag follows the argument "x" and is still found because help_anywhere is set.
  EXPECT_EQ(CommandHelpIn(table, {"fb", "x", "--help"}), "usage: qob frob <name>\n");

  core::completion::Tree tree = CompletionTreeOf(table, {});
  for (std::string word : {"frob", "fb"}) {
    ASSERT_TRUE(tree.Words.contains(word)) << word;
    const core::completion::Tree& node = tree.Words.at(word);
    // A flag that takes a value is completed with a trailing "=", so "--depth" in the table
    // becomes "--depth=" here, while the plain "--json" stays as it is.
    EXPECT_EQ(node.Flags, (std::vector<std::string>{"--json", "--depth="})) << word;
    // The kind of argument a command completes is stored as a marker word among the node's own
    // words.
    EXPECT_TRUE(node.Words.contains(std::string(core::completion::kPackages))) << word;
    EXPECT_TRUE(tree.Words.at("help").Words.contains(word)) << "qob help " << word;
  }

  // The program's own table knows nothing of it.
  EXPECT_EQ(cliutil::ExitCode(DispatchIn(Commands(), base::Background(), {"frob"})),
            cliutil::ExitUsage);
  EXPECT_FALSE(LockingCommand({"frob"}));
  EXPECT_FALSE(CompletionTreeOf(Commands(), {}).Words.contains("frob"));
}

// Each word names one command; only top-level commands run on their own;
// every option is one or two dashes and a word.
TEST(CommandTable, WordsAreUniqueAndCommandsComplete) {
  // Names and aliases from all sections go into this one set, so a clash between two sections is
  // found too. Subcommands get a fresh set per parent, which lets "remove" and "profile remove"
  // exist side by side.
  std::set<std::string> words;
  // A std::function rather than auto, because the lambda calls itself for nested subcommands and
  // needs a name it can capture.
  std::function<void(const Command&, const std::string&, bool)> check =
      [&](const Command& c, const std::string& path, bool top) {
        // Checked in both directions: a top-level command without a run function fails, and so
        // does a subcommand that has one.
        EXPECT_EQ(static_cast<bool>(c.run), top) << path;
        for (const Flag& f : c.flags) {
          // The table holds the bare name; the "=" of a value flag is added when the completion
          // tree is built.
          EXPECT_TRUE(f.name.starts_with("-") && !f.name.ends_with("=")) << path << " " << f.name;
        }
        std::set<std::string> subs;
        for (const Command& sub : c.subcommands) {
          for (const std::string& w : sub.aliases) EXPECT_TRUE(subs.insert(w).second) << path;
          EXPECT_TRUE(subs.insert(sub.name).second) << path << " " << sub.name;
          check(sub, path + " " + sub.name, false);
        }
      };
  for (const Section& s : Commands()) {
    for (const Command& c : s.commands) {
      EXPECT_TRUE(words.insert(c.name).second) << c.name;
      for (const std::string& a : c.aliases) EXPECT_TRUE(words.insert(a).second) << a;
      check(c, c.name, true);
    }
  }
  // The words of the program, and qob help offers each plain one.
  core::completion::Tree tree = CompletionTree();
  for (std::string word : {"install", "rm", "ls", "trust", "completion", "version"}) {
    EXPECT_TRUE(tree.Words.contains(word)) << word;
    EXPECT_TRUE(tree.Words.at("help").Words.contains(word)) << word;
  }
  EXPECT_FALSE(tree.Words.contains("--version"));
  EXPECT_EQ(tree.Globals, (std::vector<std::string>{"--config=", "--system", "--no-hooks"}));
}

// Text keeps its lines; a line or a cell keeps none of its own.
TEST(Output, TextKeepsLinesAndOneLineKeepsNone) {
  struct Case {
    std::string_view in;
    std::string_view text;
    std::string_view line;
  };
  // Each refused character becomes one "?", and what follows it stays visible: of "\x1b[31m" only
  // the escape byte goes, leaving "?[31m". The two-byte U+009B gives a single "?", as does a lone
  // 0x9b byte that is not valid UTF-8. Tab and newline survive in text but not in a line;
  // printable non-ASCII characters survive in both.
  const Case cases[] = {
      {"plain text", "plain text", "plain text"},
      {"tab\tand\nline", "tab\tand\nline", "tab?and?line"},
      {"\x1b[31mred\x1b[0m", "?[31mred?[0m", "?[31mred?[0m"},
      {"bell\a cr\r del\x7f", "bell? cr? del?", "bell? cr? del?"},
      {"c1 \u009b1m", "c1 ?1m", "c1 ?1m"},  // CSI as one C1 rune
      {"raw \x9b byte", "raw ? byte", "raw ? byte"},
      {"bidi \u202e evil", "bidi ? evil", "bidi ? evil"},
      {"ünïcödé 日本", "ünïcödé 日本", "ünïcödé 日本"},
  };
  for (const Case& c : cases) {
    base::StringWriter to;
    TextWriter w(to);
    EXPECT_FALSE(w.Write(c.in));
    EXPECT_EQ(to.str(), c.text) << c.in;
    EXPECT_EQ(OneLine(c.in), c.line) << c.in;
  }
}

// A character split across writes reaches the stream whole; one that is
// never finished shows as broken when the writer is flushed.
TEST(Output, TextWriterJoinsSplitCharacters) {
  base::StringWriter to;
  TextWriter w(to);
  const std::string check = "\xe2\x9c\x93";  // U+2713
  // The three bytes of the character arrive in three separate writes, and the last write also
  // begins a second character that stays incomplete.
  EXPECT_FALSE(w.Write("a" + check.substr(0, 1)));
  EXPECT_FALSE(w.Write(check.substr(1, 1)));
  EXPECT_FALSE(w.Write(check.substr(2) + "b\xe2\x9c"));
  // The unfinished bytes e2 9c are held back, so the output ends at "b" until the flush, which
  // then shows one "?" for each of the two bytes.
  EXPECT_EQ(to.str(), "a" + check + "b");
  EXPECT_FALSE(w.Flush());
  EXPECT_EQ(to.str(), "a" + check + "b??");
}

TEST(RegistryArguments, ThroughTheNamedContexts) {
  tests::support::TempDir tmp;
  tests::support::ScopedEnv env;
  // Points the data home at the temporary directory, so the contexts used below are the ones this
  // test writes there.
  env.Set("QOB_DATA_HOME", tmp.path());
  // A list without contexts: the user removed them all.
  tmp.Put("sources.json", "[]\n");
  // A registry given by address needs no context: surrounding spaces, the scheme and the final
  // slash are dropped, the host is lowered in case, and the port is kept.
  base::Result<std::string> host = ResolveRegistryArg(" https://Registry.Test:5000/ ");
  ASSERT_TRUE(host) << host.error().message();
  EXPECT_EQ(*host, "registry.test:5000");
  base::Result<std::string> none = ResolveRegistryArg("");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "no registry given and no default context configured (see \"qob registry use\")");
  EXPECT_EQ(cliutil::ExitCode(none.error()), cliutil::ExitUsage);
  base::Result<std::string> def = DefaultRegistryHost();
  ASSERT_FALSE(def);
  EXPECT_EQ(def.error().message(), none.error().message());
  // Same message as above but a different exit code: leaving out the argument is a usage error,
  // while asking for the default host when none is set is an ordinary failure.
  EXPECT_EQ(cliutil::ExitCode(def.error()), cliutil::ExitError);
  EXPECT_TRUE(base::Is(ResolveReference("hello").error(), source::ErrNoDefaultSource));

  ASSERT_FALSE(source::Add(tmp.path(), "work", "127.0.0.1:5000", "team", true));
  struct Case {
    std::string ref;
    std::string full;
  };
  // A bare name, or one behind an empty context as in "::hello", takes the host and the "team"
  // prefix of the default context. A first segment that looks like a host, with a dot or a port,
  // bypasses the contexts, but only when a slash follows: "registry.test" alone is a package name.
  const Case cases[] = {
      {"hello", "127.0.0.1:5000/team/hello"},
      {"work::hello:1", "127.0.0.1:5000/team/hello:1"},
      {"::hello", "127.0.0.1:5000/team/hello"},
      {"localhost:5000/hello", "localhost:5000/hello"},
      {"registry.test/hello", "registry.test/hello"},
      {"registry.test", "127.0.0.1:5000/team/registry.test"},
  };
  for (const Case& c : cases) EXPECT_EQ(ResolveReference(c.ref).value_or("?"), c.full) << c.ref;
  // The same text that is a package name as a reference is a host when read as a registry path.
  EXPECT_EQ(ResolveRegistryPath("registry.test").value_or("?"), "registry.test");
  EXPECT_EQ(ResolveRegistryArg("work").value_or("?"), "127.0.0.1:5000");  // not its prefix
  EXPECT_EQ(DefaultRegistryHost().value_or("?"), "127.0.0.1:5000");
  base::Result<std::string> unknown = ResolveReference("other::acme/x");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "no source named \"other\"");

  base::flags::FlagSet fs("user");
  // The set is parsed again on each round, so the split must see the latest positional arguments
  // alone. With one argument it is the name and the registry stays empty; with two the registry
  // comes first.
  for (std::vector<std::string> args : {std::vector<std::string>{"bob"}, {"reg", "bob"}}) {
    ASSERT_FALSE(fs.Parse(args));
    base::Result<RegistryName> split = SplitRegistryName(fs, "usage: x");
    ASSERT_TRUE(split);
    EXPECT_EQ(split->name, "bob");
    EXPECT_EQ(split->registry, args.size() == 2 ? "reg" : "");
  }
  ASSERT_FALSE(fs.Parse({}));
  base::Result<RegistryName> bad = SplitRegistryName(fs, "usage: x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "usage: x");
  EXPECT_EQ(cliutil::ExitCode(bad.error()), cliutil::ExitUsage);
}

TEST(InitTemplates, TheAutoVersionHostBuildIsForThisMachineOnly) {
  tests::support::TempDir dir;
  for (const auto& [path, content] :
       renderInitTemplate(*findInitTemplate("auto-version"), "acme/hello", "pkg")) {
    dir.Put("project/" + path, content);
  }
  // A stand-in for the Go tool the recipe builds with.
  dir.Put("bin/go", "#!/bin/sh\n[ \"$2\" = GOOS ] && echo plan9 || echo arm64\n", 0755);
  std::string out;
  // With -n make prints the commands instead of running them, so no qob program is needed, yet the
  // platform values still come from the go script.
  base::exec::Command make{.path = "/usr/bin/make", .args = {"-n", "build-host"}};
  make.dir = dir.Path("project");
  // The script's directory comes first, so it hides an installed go. Its plan9/arm64 answer then
  // shows in the output whatever machine runs the test.
  make.env = {"PATH=" + dir.Path("bin") + ":/usr/bin:/bin"};
  ASSERT_FALSE(base::exec::CombinedOutput(base::Background(), make, &out)) << out;
  EXPECT_EQ(out, "qob build --platform plan9/arm64 --output dist/host\n");
}

TEST(InitTemplates, EveryTemplateRendersAValidRecipe) {
  ASSERT_EQ(initTemplateNames(), "minimal|full|multi-platform|auto-version");
  for (const InitTemplate& t : initTemplates()) {
    auto files = renderInitTemplate(t, "acme/hello", t.DefaultType);
    // The recipe is picked by file name; the assertion after it must stop the test, because the
    // iterator is dereferenced next.
    auto recipe = std::find_if(files.begin(), files.end(),
                               [](const auto& f) { return f.first == "Duzerazuvi"; });
    ASSERT_NE(recipe, files.end()) << t.Name;
    recipe::CheckResult result = recipe::Check(recipe->second);
    EXPECT_TRUE(result.Valid) << t.Name << "\n" << recipe::FormatCheckText(result, t.Name);
    EXPECT_THAT(result.Warnings, testing::IsEmpty()) << recipe::FormatCheckText(result, t.Name);
    for (const auto& [path, content] : files) {
      // Paths may hold no "@" at all, whereas content is searched for the one placeholder
      // "@NAME@".
      EXPECT_EQ(path.find('@'), std::string::npos) << path;
      EXPECT_EQ(content.find("@NAME@"), std::string::npos) << t.Name << " " << path;
      EXPECT_FALSE(path.ends_with(".tmpl")) << path;
    }
  }
  auto full = renderInitTemplate(*findInitTemplate("full"), "acme/hello", "pkg");
  std::vector<std::string> paths;
  for (const auto& f : full) paths.push_back(f.first);
  // The order counts too, and the directory under cmd takes the last segment of "acme/hello".
  EXPECT_THAT(paths, testing::ElementsAre("Duzerazuvi", "README.md", "cmd/hello/main.go"));
}

// qob init takes the package name rule for the paths it writes.
TEST(ValidateInitName, RefusesNamesThatAreNoSafePath) {
  for (std::string_view ok : {"hello", "acme/hello", "a.b/c-d_e"}) {
    EXPECT_FALSE(manifest::ValidatePackageName(ok)) << ok;
  }
  // Dots inside a segment are fine, as in "a.b", but a segment that is empty, "." or ".." is
  // refused, and so are a leading slash, upper case and spaces.
  for (std::string_view bad : {"", "/abs", "../x", "a/../b", "a//b", "a/", "a/./b", "A/b", "a b"}) {
    EXPECT_TRUE(manifest::ValidatePackageName(bad)) << bad;
  }
}

}  // namespace
}  // namespace qob::cmd::qob
