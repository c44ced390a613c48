// The program's entry and its local commands, run as a user runs them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/base/exec.hpp"
#include "core/base/fs.hpp"
#include "core/base/fs_by_path.hpp"
#include "core/base/json.hpp"
#include "internal/store/lock.hpp"
#include "tests/e2e/qob_runner.hpp"

namespace qob::tests::e2e {
namespace {

using ::testing::AllOf;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Ends with its line feed, so a StartsWith match pins the whole first line of the general usage
// and not just a part of it.
constexpr std::string_view kTitle = "qob - the Zorvik CLI (build, package, registry)\n";

// An empty command line and a lone --config without its value get the same answer as help: the
// general usage on standard output with exit code 0.
TEST(Entry, GeneralUsageAndUnknownWords) {
  Qob qob;
  // The first element spells out its type because a nested brace list gives the range-for nothing
  // to deduce; the other elements then convert to it.
  for (std::vector<std::string> args :
       {std::vector<std::string>{}, {"--config"}, {"help"}, {"-h"}, {"--help"}}) {
    RunResult r = qob(args);
    EXPECT_EQ(r.code, 0) << testing::PrintToString(args);
    EXPECT_THAT(r.out, AllOf(StartsWith(kTitle), HasSubstr("\nPackage authoring:\n"),
                             EndsWith("install-store-and-profiles\".\n")));
    EXPECT_THAT(r.err, IsEmpty());
  }
  // Command words match exactly: --versions is not --version, Install differs from install by
  // case, and -v is not the -V that prints the version.
  for (std::string word : {"--versions", "Install", "-v"}) {
    RunResult r = qob({word});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, "error: unknown command \"" + word + "\" (run qob help)\n");
  }
  // Without a terminal on standard input and standard error the UI does
  // not start.
  RunResult tui = qob({"tui"});
  EXPECT_EQ(tui.code, 2);
  EXPECT_EQ(tui.err, "error: qob tui needs an interactive terminal (stdin and stderr)\n");
}

TEST(Entry, PerCommandHelpTakesNoLockAndRunsNoCommand) {
  Qob qob;
  // The aliases rm and uninstall answer with the page of remove, whether the help flag follows the
  // command word directly or comes behind a package name.
  for (std::vector<std::string> args : {std::vector<std::string>{"rm", "--help"},
                                        {"uninstall", "x", "--help"},
                                        {"remove", "x", "-h"}}) {
    RunResult r = qob(args);
    EXPECT_EQ(r.code, 0);
    EXPECT_THAT(r.out, StartsWith("usage: qob remove <name>[@<version>]   (aliases: rm, "
                                  "uninstall)\n\nuninstall a package"));
  }
  // The lock file in the data directory is the evidence here: had one of the help calls gone on to
  // take the store lock, it would have been left behind.
  EXPECT_FALSE(std::filesystem::exists(qob.DataHome() + "/qob.lock"));
  // Behind "--" the help flag is an ordinary argument. So remove gets more than the one name it
  // accepts and answers with its usage error, exit code 2, instead of the help page.
  RunResult past = qob({"remove", "x", "--", "--help"});
  EXPECT_EQ(past.code, 2);
  EXPECT_EQ(past.err, "error: usage: qob remove <name>[@<version>]\n");

  // A command's own option parser answers the rest on standard error,
  // with the usage line that names the positional arguments too.
  RunResult init = qob({"init", "--help"});
  EXPECT_EQ(init.code, 0);
  EXPECT_THAT(init.out, IsEmpty());
  EXPECT_THAT(init.err,
              HasSubstr("[--list] [file]\n\n  -list\n    \tlist the available templates"));
  // The first_line is compared as a prefix of standard error, because a listing of the options may
  // follow the usage line.
  struct Case {
    std::vector<std::string> args;
    std::string first_line;
  };
  const Case cases[] = {
      {{"use", "--help"}, "usage: qob use [--profile name] <name>@<version>\n"},
      {{"install", "-h"},
       "usage: qob install [--force] [--move] [--trust] [--platform os/arch] [--profile name] "
       "[--progress json] <reference>\n"},
      {{"outdated", "--help"}, "usage: qob outdated [--json] [name...]\n"},
      {{"pull", "--help"}, "usage: qob pull [--output dir] [--platform os/arch] <reference>\n"},
      {{"trust", "sign", "--help"},
       "usage: qob trust sign --key path|secret://name [--password-stdin] [--signer name] "
       "<reference>\n"},
      {{"update", "--help"}, "usage: qob update\n"},
  };
  for (const Case& c : cases) {
    RunResult r = qob(c.args);
    EXPECT_EQ(r.code, 0) << testing::PrintToString(c.args);
    EXPECT_THAT(r.err, StartsWith(c.first_line)) << testing::PrintToString(c.args);
  }
  // The table's row for update would still pass if text followed the usage line; comparing the
  // whole stream rules that out.
  EXPECT_EQ(qob({"update", "--help"}).err, "usage: qob update\n") << "no options, no listing";
}

// A newcomer's habits: --version and -V, "qob help <command>", and
// --help after a command word that has subcommands. Each answers without
// the store lock and runs no command.
TEST(Entry, NewcomersHabitsAreAnswered) {
  Qob qob;
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;  // the start of standard output
    std::string err;  // the start of standard error
  };
  const std::string remove = "usage: qob remove <name>[@<version>]   (aliases: rm, uninstall)\n";
  const std::string installer = "usage: qob installer build [options]\n\nbuild packed product";
  // The rows also fix the stream. Commands whose own option parser answers, such as install, trust
  // sign and installer build, print help on standard error; remove, cache and installer print it
  // on standard output. Asking help about itself gives the general usage.
  const Case cases[] = {
      {{"--version"}, 0, "qob version ", ""},
      {{"-V"}, 0, "qob version ", ""},
      {{"--version", "--json"}, 0, "{\n  \"program\": \"qob\"", ""},
      {{"help", "remove"}, 0, remove, ""},
      {{"help", "rm"}, 0, remove, ""},
      {{"help", "install"}, 0, "", "usage: qob install [--force] [--move] [--trust]"},
      {{"help", "trust", "sign"}, 0, "", "usage: qob trust sign --key"},
      {{"help", "cache"}, 0, "usage: qob cache <command> ...\n", ""},
      {{"help", "help"}, 0, std::string(kTitle), ""},
      {{"help", "--help"}, 0, std::string(kTitle), ""},
      {{"installer", "--help"}, 0, installer, ""},
      {{"help", "installer"}, 0, installer, ""},
      {{"installer", "build", "--help"}, 0, "", "usage: qob installer build [--file Duzerazuvi]"},
      {{"help", "nosuch"}, 2, "", "error: unknown command \"nosuch\" (run qob help)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    RunResult r = qob(c.args);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_THAT(r.out, StartsWith(c.out));
    EXPECT_THAT(r.err, StartsWith(c.err));
    // StartsWith with an empty string matches everything, so an empty expectation needs this
    // separate check that the stream really is empty.
    if (c.out.empty()) {
      EXPECT_THAT(r.out, IsEmpty());
    }
    if (c.err.empty()) {
      EXPECT_THAT(r.err, IsEmpty());
    }
  }
  EXPECT_FALSE(std::filesystem::exists(qob.DataHome() + "/qob.lock"));
}

// A deploy into the system's own directories, given as they are or through
// a link, asks for --force: run as root, a deploy to / writes into
// /usr/bin. Nothing is pulled before the refusal.
TEST(Entry, DeployIntoASystemDirectoryNeedsForce) {
  Qob qob;
  std::filesystem::create_directories(qob.WorkDir());
  // The link lets the table reach /usr under a name that does not look like a system directory,
  // both as a relative path and with a further element behind the link.
  std::filesystem::create_directory_symlink("/usr", qob.WorkDir() + "/usr-link");
  const std::string ref = "127.0.0.1:1/acme/tool:1.0.0";  // nothing listens there
  struct Case {
    std::string target;
    // The path is shown normalized: /usr/bin/ loses its slash and /etc/../usr becomes /usr. If a
    // link was followed, the target as the user typed it is added in parentheses, so usr-link
    // gives "/usr (where usr-link leads)".
    std::string shown;  // how the message names it
  };
  const Case cases[] = {
      {"/", "/"},
      {"/usr/bin/", "/usr/bin"},
      {"/etc/../usr", "/usr"},
      {"usr-link", "/usr (where usr-link leads)"},
      {qob.WorkDir() + "/usr-link/bin",
       "/usr/bin (where " + qob.WorkDir() + "/usr-link/bin leads)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    RunResult r = qob({"deploy", "--target", c.target, ref});
    // Exit code 2 and a message compared in full show that the refusal comes before the pull: once
    // the registry is tried, the command ends with 1, as the loop below expects.
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, "error: refusing to deploy into " + c.shown +
                         ": it is a system directory, and the package's files would go among "
                         "the system's (pass --force to deploy there anyway)\n");
  }
  // Below a system directory, or with --force, the deploy goes on (and here
  // fails for want of a registry).
  for (std::vector<std::string> args :
       {std::vector<std::string>{"deploy", "--target", "/usr/share/acme", ref},
        {"deploy", "--force", "--target", "/", ref}}) {
    // The unreachable registry is what keeps this harmless: with --force and the target /, a
    // reference that could be pulled would put files into the real root directory. Exit code 1
    // instead of 2 shows that the directory check let the command pass.
    RunResult r = qob(args);
    EXPECT_EQ(r.code, 1) << testing::PrintToString(args);
    EXPECT_THAT(r.err, Not(HasSubstr("system directory"))) << r.err;
  }
}

// The option parser prints its message and the usage line first, then the program repeats the
// message behind "error: ". The option is named with one dash even when it was typed with two.
TEST(Entry, OptionErrorsPrintTwiceAndExitTwo) {
  Qob qob;
  RunResult r = qob({"env", "--bogus"});
  EXPECT_EQ(r.code, 2);
  EXPECT_THAT(r.err, StartsWith("flag provided but not defined: -bogus\nusage: qob env "));
  EXPECT_THAT(r.err, EndsWith("\nerror: flag provided but not defined: -bogus\n"));
  RunResult bad_bool = qob({"deployments", "--json=maybe"});
  EXPECT_EQ(bad_bool.code, 2);
  EXPECT_THAT(bad_bool.err,
              EndsWith("error: invalid boolean value \"maybe\" for -json: parse error\n"));
}

TEST(Entry, VersionReport) {
  Qob qob;
  RunResult r = qob({"version"});
  EXPECT_EQ(r.code, 0);
  EXPECT_THAT(r.out, StartsWith("qob version "));
  RunResult json = qob({"version", "--json"});
  // A fatal assertion, so that a failed command ends the test here instead of handing its output
  // to the JSON parser.
  ASSERT_EQ(json.code, 0);
  base::json::Value v = base::json::Value::parse(json.out);
  EXPECT_EQ(v["program"], "qob");
  EXPECT_FALSE(v["version"].get<std::string>().empty());
  // The help of version is one line on standard output, unlike that of init, which goes to
  // standard error.
  RunResult help = qob({"version", "-h"});
  EXPECT_EQ(help.code, 0);
  EXPECT_EQ(help.out, "usage: qob version [--json]\n");
  // A surplus argument still exits with 2, but here without the "error: " prefix that other usage
  // errors carry.
  RunResult extra = qob({"version", "extra"});
  EXPECT_EQ(extra.code, 2);
  EXPECT_THAT(extra.err, Not(HasSubstr("error:")));
}

TEST(Entry, BrokenSettingsStopOnlyIntolerantCommands) {
  Qob qob;
  // The list opened by the bracket is never closed, so the file is not valid YAML and fails as
  // soon as it is read.
  std::string broken = qob.tmp.Put("broken.yaml", "registries: [unclosed\n");
  RunResult list = qob({"--config", broken, "env"});
  EXPECT_EQ(list.code, 1);
  EXPECT_THAT(list.err, StartsWith("error: "));
  for (std::vector<std::string> args :
       {std::vector<std::string>{"version"}, {"help"}, {"rm", "--help"}, {}}) {
    // Appending the flag to the empty list leaves a command line of one global flag and no
    // command, which must still print the general usage in spite of the broken file.
    args.push_back("--config=" + broken);
    EXPECT_EQ(qob(args).code, 0) << testing::PrintToString(args);
  }
  // "--config=" with nothing behind it is no settings file at all.
  EXPECT_EQ(qob({"env", "--config="}).code, 0);
}

TEST(Entry, GlobalFlagsAnywhere) {
  Qob qob;
  std::string settings = qob.tmp.Put("settings.yaml", "insecure_store: true\n");
  RunResult before = qob({"--config", settings, "--no-hooks", "env", "--json"});
  RunResult after = qob({"env", "--json", "--config=" + settings, "--no-hooks"});
  // Unlike --help, global flags still count behind "--". Had env received these words as package
  // names it would have failed, since two names already exit with 2; instead it prints what a
  // plain env prints.
  RunResult behind = qob({"env", "--", "--no-hooks", "--config", settings});
  ASSERT_EQ(before.code, 0) << before.err;
  EXPECT_EQ(after.out, before.out);
  EXPECT_EQ(after.code, 0);
  EXPECT_EQ(behind.code, 0) << behind.err;
  EXPECT_EQ(behind.out, qob({"env"}).out);

  // --system switches every directory to the system scope, wherever it
  // stands; after --config it is that flag's value instead.
  // The cache home is left to the scope's own rules here (nothing is written).
  RunOptions scoped_cache{.env = {{"QOB_CACHE_HOME", ""}}};
  RunResult system_first = qob({"--system", "env", "--json"}, scoped_cache);
  RunResult system_last = qob({"env", "--json", "--system"}, scoped_cache);
  RunResult user = qob({"env", "--json"}, scoped_cache);
  ASSERT_EQ(system_first.code, 0) << system_first.err;
  EXPECT_EQ(system_last.out, system_first.out);
  // Without this check the equality above would also hold if --system were ignored in both places.
  EXPECT_NE(system_first.out, user.out);
  RunResult as_path = qob({"--config", "--system", "env"});
  EXPECT_EQ(as_path.code, 1);
  EXPECT_EQ(as_path.err, "error: config: explicit path --system does not exist\n");
}

TEST(Entry, StoreChangingCommandsFromAHookAreRefused) {
  Qob qob;
  // This variable is how a qob process learns that it was started from a hook.
  RunOptions in_hook{.env = {{"QOB_HOOK", "1"}}};
  RunResult r = qob({"remove", "x"}, in_hook);
  // Code 4 and not 3: the refusal comes before remove looks for the package, which is not
  // installed. Waiting for the lock instead would never end, because its holder is itself waiting
  // for the hook.
  EXPECT_EQ(r.code, 4);
  EXPECT_THAT(r.err, StartsWith("error: a hook cannot run \"qob remove\": the qob that runs the "
                                "hook holds the store lock"));
  // Commands that only read go on inside a hook.
  EXPECT_EQ(qob({"env"}, in_hook).code, 0);
  EXPECT_EQ(qob({"deployments"}, in_hook).code, 0);
}

TEST(Entry, BrokenHooksStopStoreChangingCommandsOnly) {
  Qob qob;
  // The YAML is well formed, so the settings load; it is the hook's empty run list that is
  // rejected. That is why env-like commands can go on with this file, while broken.yaml above
  // stops them.
  std::string settings = qob.tmp.Put("hooks.yaml", "hooks:\n  pre-install:\n    - run: []\n");
  // The faulty hook belongs to pre-install, yet it stops remove as well: the hooks are checked as
  // a whole before a command changes the store.
  RunResult remove = qob({"--config", settings, "remove", "x"});
  EXPECT_EQ(remove.code, 1);
  EXPECT_THAT(remove.err,
              AllOf(StartsWith("error: hooks: "), EndsWith("(fix it, or run with --no-hooks)\n")));
  EXPECT_EQ(qob({"--config", settings, "deployments"}).code, 0);
  // Without hooks nothing reads them: the command itself answers.
  EXPECT_EQ(qob({"--config", settings, "--no-hooks", "remove", "x"}).code, 3);
  // The environment variable has the same effect as --no-hooks; code 3 is remove's own answer that
  // x is not installed.
  RunOptions no_hooks{.env = {{"QOB_NO_HOOKS", "1"}}};
  EXPECT_EQ(qob({"--config", settings, "remove", "x"}, no_hooks).code, 3);
}

// The test holds the store lock in its own process, starts qob as a child, reads the line it
// prints while waiting, then releases the lock and checks that the child finishes its command.
TEST(Entry, WaitsForTheStoreLockHolder) {
  Qob qob;
  ASSERT_FALSE(base::fs::MkdirAll(qob.DataHome()));
  base::Result<store::Lock> held = store::TryLock(qob.DataHome(), "qob test holder");
  ASSERT_TRUE(held) << held.error().message();

  // The waiting line says who holds the lock; releasing it lets the
  // command run to its own answer.
  std::mutex mu;
  std::condition_variable cv;
  std::string err;
  // Started by hand because calling qob(...) gives a result only after the program has ended, and
  // this test has to see output while it still runs. The environment is copied over so that the
  // child uses the same data directory.
  base::exec::Command cmd{.path = QOB_BINARY, .args = {"remove", "nothing"}};
  for (const auto& [name, value] : qob.env()) cmd.env.push_back(name + "=" + value);
  // Output arrives in chunks that may split a line, so they are collected in err and searched
  // there as one text. Returning an empty error lets the reading go on.
  cmd.stderr_to = base::exec::Output::Call([&](std::string_view chunk) {
    std::lock_guard lock(mu);
    err.append(chunk);
    cv.notify_all();
    return base::Error();
  });
  base::Result<base::exec::Process> p = base::exec::Process::Start(base::Background(), cmd);
  ASSERT_TRUE(p) << p.error().message();
  base::Error status;
  // Waiting happens on a second thread because the child cannot end until this one releases the
  // lock. The status may be read only after the join.
  std::thread waiter([&] { status = p->Wait(); });
  {
    std::unique_lock lock(mu);
    // Waits for the end of the line, not its beginning, so that the comparison below sees it
    // complete. The 60 seconds are a bound for failure, not an expected duration.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60),
                            [&] { return err.find(") ...\n") != std::string::npos; }));
    // The pid is the test's own, since this process took the lock, and the text after it is the
    // description given to TryLock.
    EXPECT_THAT(err, StartsWith("waiting for another qob operation to finish (pid " +
                                std::to_string(::getpid()) + ": qob test holder, since "));
  }
  // Comes after the block above has let go of mu; the callback needs it to record what the child
  // prints next.
  ASSERT_FALSE(held->Unlock());
  waiter.join();
  // A nonzero exit arrives as an error from Wait; the cast gives null if the child ended in some
  // other way.
  const base::exec::ExitError* exit = base::As<base::exec::ExitError>(status);
  ASSERT_NE(exit, nullptr);
  EXPECT_EQ(exit->code, 3);
  EXPECT_THAT(err, EndsWith("error: package nothing is not installed\n"));
  // Two line feeds mean one waiting line and one error line: the notice is not repeated while the
  // command waits.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2);
  EXPECT_FALSE(std::filesystem::exists(qob.DataHome() + "/qob.lock.info"));
}

TEST(Entry, ErrorLinesCarryNoTerminalEscapes) {
  Qob qob;
  RunResult r = qob({"remove", "\x1b]0;owned\a\x1b[2J"});
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.err, "error: package ?]0;owned??[2J is not installed\n");
}

TEST(Entry, BootstrapContextOnFirstUse) {
  Qob qob;
  // The missing sources file is what makes the next command a first use.
  ASSERT_FALSE(base::fs::RemoveAll(qob.DataHome() + "/sources.json"));
  // An unknown context name fails, as not found, before any registry is
  // asked.
  RunResult first = qob({"pull", "nope::x"});
  EXPECT_EQ(first.code, 3);
  // The notice says what the context is and how to replace it.
  EXPECT_EQ(first.err,
            "no registry configured yet; added \"zorvik\" (registry.zorvik.dev) as the current "
            "context (\"qob registry remove zorvik\" to undo)\n"
            "  registry.zorvik.dev is the public registry of qob's packages: short names such as "
            "acme/tool now mean registry.zorvik.dev/acme/tool, and \"qob update\" checks that it "
            "answers.\n"
            "  To use your own registry instead: \"qob registry add <name> <registry>\", then "
            "\"qob registry use <name>\" (and \"qob registry remove zorvik\"). This note is shown "
            "once.\n"
            "error: no source named \"nope\"\n");
  // The first command failed, yet it had already saved the new context, so the same command now
  // prints its error without the notice.
  RunResult second = qob({"pull", "nope::x"});
  EXPECT_EQ(second.err, "error: no source named \"nope\"\n");
  base::json::Value sources = base::json::Value::parse(qob.tmp.Read("data/sources.json"));
  ASSERT_EQ(sources.size(), 1u);
  EXPECT_EQ(sources[0]["name"], "zorvik");
  EXPECT_EQ(sources[0]["registry"], "registry.zorvik.dev");
  EXPECT_EQ(sources[0]["default"], true);
}

TEST(Init, WritesTheTemplateOnceAndNeverOverwrites) {
  Qob qob;
  RunResult first = qob({"init"});
  ASSERT_EQ(first.code, 0) << first.err;
  EXPECT_EQ(first.out, "created Duzerazuvi\ncreated package.sh\ncreated README.md\n");
  std::string recipe = qob.tmp.Read("work/Duzerazuvi");
  EXPECT_THAT(recipe, AllOf(HasSubstr("name: example/package\n"), HasSubstr("type: generic\n")));

  // An existing recipe stops init with code 4 before another template can replace it; the
  // comparison below shows that its content is untouched.
  RunResult again = qob({"init", "--template", "full"});
  EXPECT_EQ(again.code, 4);
  EXPECT_EQ(again.err, "error: Duzerazuvi already exists\n");
  EXPECT_EQ(qob.tmp.Read("work/Duzerazuvi"), recipe);

  // Only the recipe's presence refuses the whole command. With it gone, init runs again and merely
  // skips other files that exist, which the README with its own text puts to the test.
  ASSERT_FALSE(base::fs::RemoveAll(qob.WorkDir() + "/Duzerazuvi"));
  qob.tmp.Put("work/README.md", "mine\n");
  RunResult full = qob({"init", "--template", "full", "--name", "acme/hello"});
  ASSERT_EQ(full.code, 0) << full.err;
  // The directory below cmd takes the last element of the package name: acme/hello gives
  // cmd/hello.
  EXPECT_EQ(full.out,
            "created Duzerazuvi\nREADME.md already exists, leaving it alone\n"
            "created cmd/hello/main.go\n");
  EXPECT_EQ(qob.tmp.Read("work/README.md"), "mine\n");
  EXPECT_THAT(qob.tmp.Read("work/cmd/hello/main.go"), HasSubstr("package main"));
}

TEST(Init, UsageErrors) {
  Qob qob;
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The name matters beyond the recipe, because the full template builds a path from it; one that
  // climbs out with ".." has to be refused before any file is made.
  const Case cases[] = {
      {{"a", "b"},
       "error: usage: qob init [--name name] [--type type] [--template "
       "minimal|full|multi-platform|auto-version] [--list] [file]\n"},
      {{"--template", "Full"},
       "error: --template must be one of minimal|full|multi-platform|auto-version, got "
       "\"Full\"\n"},
      {{"--name", "../../escape", "--template", "full"},
       "error: invalid package name \"../../escape\"\n"},
      {{"--name", "acme//x"},
       "error: invalid package name \"acme//x\": empty or \".\" path element\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "init");
    RunResult r = qob(args);
    EXPECT_EQ(r.code, 2) << testing::PrintToString(c.args);
    EXPECT_EQ(r.err, c.err);
  }
  // After all the failed calls the working directory is still empty, so the arguments are checked
  // before the first file is written.
  base::Result<std::vector<base::fs::DirEntry>> left = base::fs::ReadDir(qob.WorkDir());
  ASSERT_TRUE(left);
  EXPECT_THAT(*left, IsEmpty());
  // With --list further arguments are ignored, although two file names without it are a usage
  // error.
  RunResult list = qob({"init", "--list", "extra", "args"});
  EXPECT_EQ(list.code, 0);
  EXPECT_THAT(list.out, StartsWith("minimal         generic  a static file list, nothing to "
                                   "compile\nfull            pkg      "));
}

TEST(Build, BuildsInspectsAndRefusesToOverwrite) {
  Qob qob;
  ASSERT_EQ(qob({"init", "--name", "acme/hello"}).code, 0);
  RunResult built = qob({"build"});
  ASSERT_EQ(built.code, 0) << built.err;
  // The default output directory joins name and version, with the slash of the name turned into a
  // dash: acme/hello at 0.1.0 becomes acme-hello-0.1.0.
  EXPECT_EQ(built.out, "built acme/hello@0.1.0 in dist/acme-hello-0.1.0\n");
  // A single build does not replace or skip an existing output; it fails with code 1.
  RunResult again = qob({"build"});
  EXPECT_EQ(again.code, 1);
  EXPECT_THAT(again.err, HasSubstr("output already exists: "));

  RunResult inspect = qob({"inspect", "dist/acme-hello-0.1.0"});
  ASSERT_EQ(inspect.code, 0) << inspect.err;
  base::json::Value m = base::json::Value::parse(inspect.out);
  EXPECT_EQ(m["name"], "acme/hello");
  EXPECT_EQ(m["version"], "0.1.0");
  EXPECT_EQ(m["type"], "generic");
  ASSERT_EQ(m["files"].size(), 2u);
  EXPECT_EQ(m["files"][0]["path"], "README.md");
  EXPECT_EQ(m["files"][1]["path"], "bin/hello");
  // An octal literal on this side; the JSON holds the same mode as a plain number, 493 in decimal.
  EXPECT_EQ(m["files"][1]["mode"], 0755);
  EXPECT_EQ(m["entrypoints"]["hello"], "bin/hello");
  EXPECT_EQ(qob({"inspect"}).code, 3);  // the working directory is no bundle
  EXPECT_EQ(qob({"inspect", "a", "b"}).code, 2);

  // Changing a payload file behind the manifest's back makes inspect fail, so it checks the files
  // as well as reading the manifest.
  qob.tmp.Put("work/dist/acme-hello-0.1.0/payload/README.md", "changed\n");
  EXPECT_EQ(qob({"inspect", "dist/acme-hello-0.1.0"}).code, 1);
}

TEST(Build, MultiPlatformBuildsSkipWhatIsBuilt) {
  Qob qob;
  qob.tmp.Put("work/Duzerazuvi",
              "name: acme/multi\nversion: 1.0.0\ntype: generic\n"
              "platforms: [linux/amd64, linux/arm64]\n"
              "files:\n  - source: data.txt\n    target: data.txt\n");
  qob.tmp.Put("work/data.txt", "data\n");
  // With several platforms the output path is a parent directory that gets one bundle per
  // platform, linux/amd64 going to out/linux-amd64.
  RunResult first = qob({"build", "--output", "out"});
  ASSERT_EQ(first.code, 0) << first.err;
  EXPECT_EQ(first.out,
            "built acme/multi@1.0.0 for linux/amd64 in out/linux-amd64\n"
            "built acme/multi@1.0.0 for linux/arm64 in out/linux-arm64\n");
  // Here an existing bundle is skipped with success, where a build for a single output fails. The
  // value all selects the same platforms as giving no option.
  RunResult second = qob({"build", "--output", "out", "--platform", "all"});
  ASSERT_EQ(second.code, 0) << second.err;
  EXPECT_EQ(second.out,
            "acme/multi@1.0.0 for linux/amd64 already built in out/linux-amd64, skipping\n"
            "acme/multi@1.0.0 for linux/arm64 already built in out/linux-arm64, skipping\n");
  // The word all has its meaning only when it stands alone; beside another platform it is parsed
  // as one and rejected.
  RunResult mixed = qob({"build", "--platform", "all", "--platform", "linux/amd64"});
  EXPECT_EQ(mixed.code, 2);
  EXPECT_EQ(mixed.err, "error: invalid platform \"all\" (want os/arch[/variant])\n");
}

TEST(Build, CheckReportsAndUsageErrors) {
  Qob qob;
  // The position in the warning is that of the unknown key: bogus is on the fourth line, first
  // column, hence 4:1. The check passes although the source file a was never created, and a
  // warning leaves the exit code at 0.
  RunResult warn = qob({"build", "--check", "--file", "-"},
                       {.input = "name: acme/x\nversion: 1.0.0\ntype: generic\nbogus: 1\n"
                                 "files:\n  - source: a\n    target: a\n"});
  EXPECT_EQ(warn.code, 0) << warn.err;
  EXPECT_THAT(warn.out, AllOf(StartsWith("<stdin>:4:1: warning: "), EndsWith("<stdin>: ok\n")));

  // The report goes to standard output as JSON even for an invalid recipe, and the short error
  // line goes to standard error, so a script can parse the one without the other.
  RunResult invalid = qob({"build", "--check", "--json", "--file", "-"},
                          {.input = "name: acme/x\ntype: generic\n"});
  EXPECT_EQ(invalid.code, 1);
  base::json::Value report = base::json::Value::parse(invalid.out);
  EXPECT_EQ(report["valid"], false);
  EXPECT_TRUE(report["error"]["message"].is_string());
  EXPECT_EQ(invalid.err, "error: <stdin>: recipe is not valid\n");

  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"build", "extra"},
       "error: usage: qob build [--file recipe] [--output dir] [--platform os/arch]... "
       "[--no-cache] [-v|--verbose] | qob build --check [--json] [--file recipe|-]\n"},
      {{"build", "--json"}, "error: --json and --file - need --check\n"},
      {{"build"}, "error: no Duzerazuvi or qob.json found; run qob init first\n"},
  };
  for (const Case& c : cases) {
    RunResult r = qob(c.args);
    EXPECT_EQ(r.code, 2) << testing::PrintToString(c.args);
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_EQ(qob({"build", "--check"}).code, 1);  // no recipe: the same text, exit 1
}

TEST(Env, ProgramAndPackageVariables) {
  Qob qob;
  RunResult json = qob({"env", "--json", "--profile", "work"});
  ASSERT_EQ(json.code, 0) << json.err;
  base::json::Value v = base::json::Value::parse(json.out);
  std::vector<std::string> names;
  for (const auto& [name, value] : v.items()) names.push_back(name);
  // Pins the full set of names and their order, so adding a variable to env means adding it here.
  EXPECT_THAT(names,
              testing::ElementsAre("ZORVIK_BIN", "ZORVIK_CACHE", "ZORVIK_DATA", "ZORVIK_DOC",
                                   "ZORVIK_ETC", "ZORVIK_INCLUDE", "ZORVIK_LIB", "ZORVIK_LIBEXEC",
                                   "ZORVIK_MAN", "ZORVIK_PROFILE", "ZORVIK_SHARE", "ZORVIK_STORE"));
  EXPECT_EQ(v["ZORVIK_DATA"], qob.DataHome());
  EXPECT_EQ(v["ZORVIK_SHARE"], qob.DataHome() + "/share");
  EXPECT_EQ(v["ZORVIK_PROFILE"], "work");
  RunResult text = qob({"env"});
  EXPECT_THAT(text.out, HasSubstr("ZORVIK_DATA=\"" + qob.DataHome() + "\"\n"));

  RunResult missing = qob({"env", "acme/none"});
  EXPECT_EQ(missing.code, 3);
  EXPECT_EQ(missing.err, "error: acme/none is not installed in profile \"default\"\n");
  // An "@" with nothing behind it still counts as asking for a version, so the message names no
  // profile, unlike the one for the bare name above.
  RunResult empty_version = qob({"env", "acme/none@"});
  EXPECT_EQ(empty_version.code, 3);
  EXPECT_EQ(empty_version.err, "error: acme/none@ is not installed\n");
  EXPECT_EQ(qob({"env", "a", "b"}).code, 2);
}

TEST(RemoveAndUse, Errors) {
  Qob qob;
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  // Code 2 stands for arguments of the wrong form or number, 3 for a well-formed name that is not
  // installed. So remove, which reads --force as a package name, answers with 3. A bare name is
  // enough for remove, while use insists on a version.
  const Case cases[] = {
      {{"remove"}, 2, "error: usage: qob remove <name>[@<version>]\n"},
      {{"remove", "--force", "x"}, 3, "error: package --force is not installed\n"},
      {{"remove", "acme/x@1.0.0"}, 3, "error: package acme/x is not installed\n"},
      {{"remove", "acme/x@1.0.0", "1.0.0"}, 2, "error: usage: qob remove <name>[@<version>]\n"},
      {{"remove", "acme/x@"}, 2, "error: expected <name> or <name>@<version>, got \"acme/x@\"\n"},
      {{"remove", "@1.0.0"}, 2, "error: expected <name> or <name>@<version>, got \"@1.0.0\"\n"},
      {{"use"}, 2, "error: usage: qob use [--profile name] <name>@<version>\n"},
      {{"use", "acme/x"}, 2, "error: expected <name>@<version>, got \"acme/x\"\n"},
      {{"use", "acme/x@"}, 2, "error: expected <name>@<version>, got \"acme/x@\"\n"},
      {{"use", "acme/x@1.0.0"}, 3, "error: acme/x@1.0.0 is not installed\n"},
  };
  for (const Case& c : cases) {
    RunResult r = qob(c.args);
    EXPECT_EQ(r.code, c.code) << testing::PrintToString(c.args);
    EXPECT_EQ(r.err, c.err);
  }
}

}  // namespace
}  // namespace qob::tests::e2e
