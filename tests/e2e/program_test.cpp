// The commands about the program itself: config, completion, doctor and
// manual, run as a user runs them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "cmd/qob/command_record.hpp"
#include "core/base/exec.hpp"
#include "internal/store/receipt.hpp"
#include "tests/e2e/qob_runner.hpp"

namespace qob::tests::e2e {
namespace {

using ::testing::AllOf;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// Checks what these commands print, on which stream and with which exit code. Most tests list
// their cases by hand, but the two CommandTable tests walk the program's own command table
// recursively, so an entry added there is covered without a change here. The completion tests hand
// the generated scripts to real shells; for bash, a shell function calls the built program with
// the environment of the other runs. Each test has its own Qob and files, and later checks in a
// test may need the settings files or receipts put there earlier.
constexpr std::string_view kShowUsage = "usage: qob config show [--json] [--show-secrets]";

// Covers three kinds of failure: no subcommand, a settings file that does not parse, and bad
// arguments. They differ in exit code and in whether the text begins with "error: ".
TEST(ConfigCommand, RunnerPrintsItsOwnUsageAndFailures) {
  Qob qob;
  RunResult none = qob({"config"});
  EXPECT_EQ(none.code, 2);
  // A missing subcommand is answered with the plain usage on standard error, without the word
  // "error:".
  EXPECT_THAT(none.err,
              AllOf(StartsWith("usage: qob config <subcommand>"), Not(HasSubstr("error:"))));
  EXPECT_THAT(none.out, IsEmpty());
  // qob's own show prints no file per value, and its help says so.
  EXPECT_THAT(none.err, AllOf(HasSubstr("  show [--json] [--show-secrets]\n"
                                        "           print the files searched and the effective "
                                        "settings of every layer\n"),
                              Not(HasSubstr("the file every value comes from"))));

  // The bracket is never closed, so the file is not valid YAML and no setting can be read from it.
  std::string broken = qob.tmp.Put("broken.yaml", "registries: [unclosed\n");
  RunResult show = qob({"--config", broken, "config", "show", "--json"});
  EXPECT_EQ(show.code, 1);
  EXPECT_THAT(show.err, StartsWith("error: "));
  EXPECT_THAT(show.out, IsEmpty());
  RunResult validate = qob({"--config", broken, "config", "validate"});
  EXPECT_EQ(validate.code, 1);
  // The broken file is what validate was asked about, so it reports it in its own form, naming the
  // file but without the "error: " that show puts first.
  EXPECT_THAT(validate.err, AllOf(HasSubstr("broken.yaml"), Not(StartsWith("error: "))));

  for (std::vector<std::string> args :
       {std::vector<std::string>{"config", "show", "extra"}, {"config", "show", "--nope"}}) {
    RunResult r = qob(args);
    EXPECT_EQ(r.code, 2) << testing::PrintToString(args);
    // The exact text is checked for the surplus argument; for the unknown option the exit code is
    // enough.
    if (args[2] == "extra") {
      EXPECT_EQ(r.err, "error: " + std::string(kShowUsage) + "\n");
    }
  }
}

// Ties the templates to the commands that read them: what create writes must be accepted by
// validate, show and upgrade alike.
TEST(ConfigCommand, CreatedFullTemplateValidatesAndShowsTheDefaults) {
  Qob qob;
  std::string file = qob.tmp.Path("full.yaml");
  // The path does not exist yet; --output has create write it there, and --config then points the
  // other commands at it.
  RunResult create = qob({"config", "create", "--full", "--output", file});
  ASSERT_EQ(create.code, 0) << create.err;
  RunResult validate = qob({"--config", file, "config", "validate"});
  EXPECT_EQ(validate.code, 0) << validate.err;
  RunResult json = qob({"--config", file, "config", "show", "--json"});
  ASSERT_EQ(json.code, 0) << json.err;
  nlohmann::json v = nlohmann::json::parse(json.out);
  EXPECT_EQ(v["insecure_store"], false);
  // "file" is what the full template gives for the key store.
  EXPECT_EQ(v["signing"]["auto_sign_keys"], "file");
  // Every key of the full template is one the settings know.
  RunResult upgrade = qob({"--config", file, "config", "upgrade"});
  EXPECT_EQ(upgrade.code, 0) << upgrade.err;
  std::string minimal = qob.tmp.Path("minimal.yaml");
  // Without --full a smaller template is written, which has to validate as well.
  ASSERT_EQ(qob({"config", "create", "--output", minimal}).code, 0);
  EXPECT_EQ(qob({"--config", minimal, "config", "validate"}).code, 0);
}

// A checkout's ./zorvik.yaml chooses no signing setting: validate says it
// is ignored, the user's own choice stays in effect, and a file that does
// not decode is named with its line.
TEST(ConfigCommand, TheWorkingDirectorysSigningSettingsAreIgnored) {
  Qob qob;
  // The commands run in "work", so this is the ./zorvik.yaml they find without a --config option.
  qob.tmp.Put("work/zorvik.yaml", "signing:\n  auto_sign_keys: file\n");
  RunResult validate = qob({"config", "validate"});
  // An ignored setting is worth a warning, not a failure.
  EXPECT_EQ(validate.code, 0) << validate.err;
  EXPECT_THAT(validate.err, ::testing::HasSubstr("warning: ./zorvik.yaml: signing ignored: "));
  RunResult json = qob({"config", "show", "--json"});
  ASSERT_EQ(json.code, 0) << json.err;
  // This file alone set signing, so with it ignored the key is missing altogether.
  EXPECT_FALSE(nlohmann::json::parse(json.out).contains("signing")) << json.out;

  qob.tmp.Put("work/zorvik.yaml", "\nregistries: nope\n");
  // A command that has nothing to do with settings is used, since it has to read them too.
  RunResult broken = qob({"list"});
  EXPECT_NE(broken.code, 0);
  EXPECT_THAT(broken.err, ::testing::HasSubstr("config: parse ./zorvik.yaml: yaml: unmarshal "
                                               "errors:\n  line 2: cannot unmarshal !!str `nope`"));
}

// One registry has a user and password and the other neither, to tell a hidden value from one that
// was never set. Text and JSON are each checked with and without --show-secrets.
TEST(ConfigCommand, ShowHidesPasswordsUnlessAsked) {
  Qob qob;
  std::string file = qob.tmp.Put("settings.yaml",
                                 "ca_cert: /nowhere/ca.pem\n"
                                 "insecure_store: true\n"
                                 "signing:\n  quessa:\n    bin: /opt/quessa\n"
                                 "registries:\n"
                                 "  - name: work\n    registry: reg.example:5000\n"
                                 "    username: ann\n    password: s3cret\n"
                                 "  - name: open\n    registry: open.example\n");
  RunResult text = qob({"--config", file, "config", "show"});
  ASSERT_EQ(text.code, 0) << text.err;
  // The expected text stops after "ann, " where the password would follow; that it does not appear
  // anywhere is a separate check. The auto_sign_keys line shows a default, as the file does not
  // set it.
  EXPECT_THAT(text.out, AllOf(HasSubstr("\neffective configuration:\n"
                                        "  ca_cert: /nowhere/ca.pem\n"
                                        "  insecure_store: true\n"
                                        "  signing.auto_sign_keys: file\n"
                                        "  signing.quessa: bin=\"/opt/quessa\" config=\"\"\n"
                                        "  registries:\n"
                                        "    work                 reg.example:5000  (user: ann, "),
                              HasSubstr("    open                 open.example\n\n(this is "),
                              Not(HasSubstr("s3cret"))));
  RunResult shown = qob({"--config", file, "config", "show", "--show-secrets"});
  EXPECT_THAT(shown.out, HasSubstr("(user: ann, password: s3cret)\n"));

  nlohmann::json hidden =
      nlohmann::json::parse(qob({"--config", file, "config", "show", "--json"}).out);
  // The whole object is compared, so the password key has to be absent and not merely blank.
  EXPECT_EQ(
      hidden["registries"][0],
      (nlohmann::json{{"name", "work"}, {"registry", "reg.example:5000"}, {"username", "ann"}}));
  // An entry without credentials has no username key either.
  EXPECT_EQ(hidden["registries"][1],
            (nlohmann::json{{"name", "open"}, {"registry", "open.example"}}));
  EXPECT_EQ(hidden["ca_cert"], "/nowhere/ca.pem");
  EXPECT_EQ(hidden["insecure_store"], true);
  EXPECT_EQ(hidden["signing"]["quessa"]["bin"], "/opt/quessa");
  nlohmann::json revealed = nlohmann::json::parse(
      qob({"--config", file, "config", "show", "--json", "--show-secrets"}).out);
  EXPECT_EQ(revealed["registries"][0]["password"], "s3cret");
}

// A bad value in the environment must not keep the user from seeing the settings that are in
// effect.
TEST(ConfigCommand, UnknownAutoSignStoreIsShownNotFatal) {
  Qob qob;
  RunResult r = qob({"config", "show"}, {.env = {{"QOB_AUTO_SIGN_KEYS", "vault"}}});
  EXPECT_EQ(r.code, 0) << r.err;
  // The problem is shown in place of the value, and the listing goes on to the registries after
  // it.
  EXPECT_THAT(r.out, HasSubstr("\n  signing.auto_sign_keys: invalid -- "));
  EXPECT_THAT(r.out, HasSubstr("\n  registries: (none)\n"));
}

// No shell and two shells get the same message; an unknown shell has its name added to it.
TEST(CompletionCommand, UsageErrors) {
  Qob qob;
  const std::string usage = "usage: completion <bash|zsh|fish|powershell>";
  for (std::vector<std::string> args :
       {std::vector<std::string>{"completion"}, {"completion", "bash", "zsh"}}) {
    RunResult r = qob(args);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, "error: " + usage + "\n");
    EXPECT_THAT(r.out, IsEmpty());
  }
  RunResult unknown = qob({"completion", "tcsh"});
  EXPECT_EQ(unknown.code, 2);
  EXPECT_EQ(unknown.err, "error: " + usage + " (unknown shell \"tcsh\")\n");
}

// Runs a shell program with the script in a file; its exit status.
int shellCheck(const Qob& qob, const std::string& shell, const std::vector<std::string>& args,
               std::string* out = nullptr) {
  // The shell runs in the sandbox's working directory, so relative paths in a script resolve
  // there.
  base::exec::Command cmd{.path = shell, .args = args, .dir = qob.WorkDir()};
  std::string ignored;
  // Output is captured even if the caller does not want it, so that it stays out of the test's
  // own.
  cmd.stdout_to = base::exec::Output::Capture(out ? out : &ignored);
  base::Error err = base::exec::Run(base::Background(), cmd);
  if (!err) return 0;
  // An ExitError carries the shell's own status. For other failures, such as a shell that could
  // not be started, the cast gives null and the result is -1, which no exit status can be.
  const base::exec::ExitError* status = base::As<base::exec::ExitError>(err);
  return status ? status->code : -1;
}

// Syntax is checked by bash, zsh and fish themselves, so all three have to be on the PATH. The
// PowerShell script is not run; it only has to mention the program.
TEST(CompletionCommand, ScriptsParseInTheirShells) {
  Qob qob;
  for (std::string shell : {"bash", "zsh", "fish"}) {
    RunResult r = qob({"completion", shell});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_THAT(r.err, IsEmpty());
    std::string script = qob.tmp.Put("completion." + shell, r.out);
    base::Result<std::string> path = base::exec::LookPath(shell);
    ASSERT_TRUE(path) << shell;
    // With -n the shell reads the script without executing it, so 0 means that it parses.
    EXPECT_EQ(shellCheck(qob, *path, {"-n", script}), 0) << shell;
  }
  RunResult ps = qob({"completion", "powershell"});
  EXPECT_EQ(ps.code, 0);
  EXPECT_THAT(ps.out, HasSubstr("qob"));
}

// Plays the part of bash at a Tab press and compares the words offered. Receipts written halfway
// through give the later checks package names to complete.
TEST(CompletionCommand, BashOffersCommandAndSubcommandWords) {
  Qob qob;
  std::string script = qob.tmp.Put("completion.bash", qob({"completion", "bash"}).out);
  base::Result<std::string> bash = base::exec::LookPath("bash");
  ASSERT_TRUE(bash);
  // Runs the completion function registered for qob on a command line.
  // The qob the scripts run to list the installed packages: the built one,
  // with the environment of these runs.
  std::string qob_function = "qob() { env -i";
  // After env -i just these pairs reach the program, so the lists come from the sandbox and not
  // from the user's own packages.
  for (const auto& [name, value] : qob.env()) qob_function += " '" + name + "=" + value + "'";
  // A shell function is found before a program on the PATH, so the script's calls to qob end up
  // here. "$@" keeps each argument whole.
  qob_function += " " + std::string(QOB_BINARY) + " \"$@\"; }\n";
  // Returns the words offered for line, sorted, one to a line. The line is pasted into the program
  // both quoted and bare, so it must be plain words without quotes or shell characters.
  auto complete = [&](const std::string& line) {
    // Sets the variables bash gives a completion function, with the cursor at the end. "qob config
    // " ends in a blank, so an empty word is added: the words are qob, config and "", and
    // COMP_CWORD is 2. The function's name is cut out of "complete -p", and it is called with the
    // command, the current word and the one before. The final true keeps an empty reply from
    // looking like a failure.
    std::string program =
        qob_function + "source " + script + "\nCOMP_LINE='" + line + "'; COMP_WORDS=(" + line +
        "); [[ '" + line +
        "' == *' ' ]] && COMP_WORDS+=('');"
        " COMP_CWORD=$((${#COMP_WORDS[@]}-1)); COMP_POINT=${#COMP_LINE};"
        " f=$(complete -p qob | sed -E 's/.*-F ([^ ]+).*/\\1/');"
        " $f qob \"${COMP_WORDS[COMP_CWORD]}\" \"${COMP_WORDS[COMP_CWORD-1]}\";"
        " (( ${#COMPREPLY[@]} )) && printf '%s\\n' \"${COMPREPLY[@]}\" | sort; true\n";
    std::string out;
    // EXPECT and not ASSERT, because ASSERT returns without a value and this lambda has one to
    // return.
    EXPECT_EQ(shellCheck(qob, *bash, {"-c", program}, &out), 0) << line;
    return out;
  };
  // The word begun is a prefix: three commands start with "ins".
  EXPECT_EQ(complete("qob ins"), "inspect\ninstall\ninstaller\n");
  EXPECT_EQ(complete("qob registry zorvik user "), "add\ngrant\nlist\npassword\nremove\nrevoke\n");
  EXPECT_EQ(complete("qob config "), "create\npath\nshow\nupgrade\nvalidate\n");
  EXPECT_EQ(complete("qob env "), "");
  EXPECT_THAT(complete("qob manual "), HasSubstr("plan-files\n"));

  // Options where the word begins with "-", and the words after options
  // and their values.
  EXPECT_EQ(complete("qob list --"), "--json\n--wide\n");
  EXPECT_EQ(complete("qob cache prune --d"), "--dry-run\n");
  EXPECT_EQ(complete("qob --system setup --"), "");  // global options are no command words
  // "dir" is the value of --target, so the options offered are still those of deploy.
  EXPECT_EQ(complete("qob deploy --target dir --p"), "--platform\n");
  // An option between the command words is stepped over: the offer is for "trust policy", not for
  // "trust".
  EXPECT_EQ(complete("qob trust --json policy "), "allow\ndisallow\nrequire\nshow\n");
  EXPECT_EQ(complete("qob trust key export -o out --f"), "--format\n");

  // The names of installed packages where a command takes one, each once
  // (two versions of acme/tool are installed).
  for (auto [name, version] : {std::pair{"acme/tool", "1.0"}, {"acme/tool", "1.1"}, {"zed", "2"}}) {
    // WriteReceipt returns an error, so false means it worked. A receipt in the data directory is
    // enough for a package to be listed; no files or registry are needed.
    ASSERT_FALSE(store::WriteReceipt(
        qob.DataHome(),
        {.Name = name, .Version = version, .Type = "generic", .Reference = "127.0.0.1:1/x:1"}));
  }
  // Three receipts but two names, as both versions of acme/tool give one word.
  EXPECT_EQ(complete("qob remove "), "acme/tool\nzed\n");
  // --trust takes no value, so "a" is the start of a package name and leaves out zed.
  EXPECT_EQ(complete("qob upgrade --trust a"), "acme/tool\n");
  // The command is two words long here, and the package is the word after them.
  EXPECT_EQ(complete("qob setup plan "), "acme/tool\nzed\n");
  EXPECT_EQ(complete("qob install "), "") << "install takes a reference";
  EXPECT_EQ(complete("qob remove acme/tool "), "") << "one package";

  // Global options anywhere, with their values, and qob help's words.
  const std::string settings = qob.tmp.Put("zorvik.yaml", "");
  // The path after --config is its value and not the command; the empty file is valid settings.
  EXPECT_EQ(complete("qob --config " + settings + " remove "), "acme/tool\nzed\n");
  // COMP_WORDS is split at blanks here, so the option and its value arrive as a single word.
  EXPECT_EQ(complete("qob --config=" + settings + " remove "), "acme/tool\nzed\n");
  EXPECT_EQ(complete("qob remove --no-hooks "), "acme/tool\nzed\n");
  EXPECT_EQ(complete("qob help ins"), "inspect\ninstall\ninstaller\n");
  EXPECT_EQ(complete("qob --"), "--config\n--no-hooks\n--system\n");
  // The options reach the qob list the script runs: with settings it
  // cannot read, that list names nothing.
  const std::string broken = qob.tmp.Put("broken.yaml", "registries: [");
  // When the list fails, nothing is offered, and its error text must not turn up among the words.
  EXPECT_EQ(complete("qob --config " + broken + " remove "), "");
  EXPECT_EQ(complete("qob remove --config=" + broken + " "), "");
}

// Every option the command table records is one the command's option
// parser defines, and the other way round: the table (from which help and
// the completion scripts come) is checked against each command's --help
// listing.
TEST(CommandTable, OptionsAreThoseOfTheParsers) {
  Qob qob;
  // Matches an option's line in the --help listing: two blanks, one dash, the name, then perhaps a
  // blank and a type. "  -output file" gives "output" and " file"; with no type the second group
  // is empty. (?m) lets ^ match at the start of each line.
  static const RE2 kListed(R"re((?m)^  -([A-Za-z0-9-]+)( [a-z]+)?)re");
  // Commands whose options were really compared, as words joined by blanks. The check at the end
  // needs it because compare can return early.
  std::set<std::string> checked;
  // A std::function, because the lambda calls itself for subcommands and needs a name with a known
  // type to do so.
  std::function<void(const cmd::qob::Command&, const std::vector<std::string>&)> compare =
      [&](const cmd::qob::Command& c, const std::vector<std::string>& path) {
        // Subcommands come first, before the early returns below, so a family without options of
        // its own still has its members compared.
        for (const cmd::qob::Command& sub : c.subcommands) {
          std::vector<std::string> longer = path;
          longer.push_back(sub.name);
          compare(sub, longer);
        }
        if (c.flags.empty()) return;  // a family of subcommands, or no options
        std::vector<std::string> args = path;
        args.push_back("--help");
        const std::string line = testing::PrintToString(path);
        RunResult help = qob(args);
        // In a lambda, ASSERT leaves just this call; the other commands are still compared.
        ASSERT_EQ(help.code, 0) << line;
        // Commands that answer --help with a text of their own (manual,
        // doctor, version) list no options to compare.
        if (help.err.find("\n  -") == std::string::npos) return;
        // want comes from the parser's help and got from the table. Comparing whole maps shows a
        // missing option, an extra one and a wrong kind in one message.
        std::map<std::string, bool> want, got;  // option, takes a value
        // A view into help.err that FindAndConsume moves forward with each match, so the loop ends
        // when no option is left.
        re2::StringPiece listing = help.err;
        std::string name, type;
        while (RE2::FindAndConsume(&listing, kListed, &name, &type)) {
          // The listing has one dash for all names, the table two for long ones: "o" becomes "-o"
          // and "json" becomes "--json".
          want[(name.size() == 1 ? "-" : "--") + name] = !type.empty();
        }
        for (const cmd::qob::Flag& f : c.flags) {
          got[f.name] = f.kind == cmd::qob::Flag::Kind::kValue;
        }
        EXPECT_EQ(got, want) << line;
        // The usage line of these commands names every option.
        static const std::set<std::string> kWhole = {"install",  "upgrade", "pull", "undeploy",
                                                     "outdated", "list",    "link", "use",
                                                     "env",      "prune"};
        // Holds for single-word commands, so a subcommand that shares a name, such as "cache
        // prune", is not meant.
        if (path.size() == 1 && kWhole.contains(path[0])) {
          // Takes the first line of the help; without a newline, substr gives the whole text.
          const std::string usage = help.err.substr(0, help.err.find('\n'));
          for (const auto& [option, value] : want) {
            EXPECT_THAT(usage, HasSubstr(option)) << line;
          }
        }
        std::string joined;
        for (const std::string& w : path) joined += (joined.empty() ? "" : " ") + w;
        checked.insert(joined);
      };
  for (const cmd::qob::Section& s : cmd::qob::Commands()) {
    for (const cmd::qob::Command& c : s.commands) compare(c, {c.name});
  }
  // Guards against a pass that compared nothing: if the help format changed, each command could
  // return early. The four names cover paths of one, three and four words.
  for (std::string command : {"install", "list", "trust key export", "registry zorvik user add"}) {
    EXPECT_TRUE(checked.contains(command)) << command << " was not compared";
  }
}

// Every command and subcommand of the table answers --help in one form: its
// usage line first ("usage: qob <words> ..."), exit 0, whether the table,
// the command's option parser or the settings runner answers.
TEST(CommandTable, EveryHelpHasOneForm) {
  Qob qob;
  std::vector<std::vector<std::string>> paths;
  // The path is passed by value, so each branch adds to its own copy and siblings do not see each
  // other's words.
  std::function<void(const cmd::qob::Command&, std::vector<std::string>)> collect =
      [&](const cmd::qob::Command& c, std::vector<std::string> path) {
        path.push_back(c.name);
        // Families such as "trust" are added as well as their members, since they must answer
        // --help too.
        paths.push_back(path);
        for (const cmd::qob::Command& sub : c.subcommands) collect(sub, path);
      };
  for (const cmd::qob::Section& s : cmd::qob::Commands()) {
    for (const cmd::qob::Command& c : s.commands) {
      if (c.name != "help") collect(c, {});  // help --help is the general usage
    }
  }
  for (std::vector<std::string> args : paths) {
    const std::string line = testing::PrintToString(args);
    // Saved before --help is added, as that becomes the last word. args is a copy, so the list
    // itself does not change.
    const std::string last = args.back();
    args.push_back("--help");
    RunResult help = qob(args);
    EXPECT_EQ(help.code, 0) << line << "\n" << help.err;
    // Some commands print their help on standard output and others on standard error; either will
    // do.
    const std::string text = help.out.empty() ? help.err : help.out;
    const std::string first = text.substr(0, text.find('\n'));
    // The first and last words are checked, not those between: for "trust key export" the line
    // must begin with "usage: qob trust" and contain "export".
    EXPECT_THAT(first, StartsWith("usage: qob " + args[0])) << line;
    EXPECT_THAT(first, HasSubstr(last)) << line;
    EXPECT_THAT(help.err, Not(HasSubstr("error:"))) << line;
  }
}

// Options come before the positional arguments: one written after them is
// named, with the usage line, for every command that takes arguments;
// after "--" an argument that looks like an option is an argument.
TEST(CommandLine, AFlagAfterAnArgumentIsNamed) {
  Qob qob;
  // Each row is a command, enough arguments for it, and then an option too late in the line. The
  // registries, packages and files named need not exist, because the complaint must come before
  // any of them is looked up.
  const std::vector<std::vector<std::string>> lines = {
      {"init", "Duzerazuvi", "--list"},
      {"login", "reg.test", "--password-stdin"},
      {"push", "reg.test/a:1", "dir", "--no-sign"},
      {"release", "reg.test/a:1", "--no-sign"},
      {"publish", "reg.test/a:1", "--no-sign"},
      {"pull", "reg.test/a:1", "--output", "x"},
      {"search", "reg.test", "--json"},
      {"browse", "reg.test", "--json"},
      {"cp", "reg.test/a:1", "reg.test/b:1", "-v"},
      {"mv", "reg.test/a:1", "reg.test/b:1", "--json"},
      {"tag", "reg.test/a:1", "2", "--json"},
      {"registry", "add", "n", "reg.test", "--default"},
      {"registry", "user", "add", "reg.test", "bob", "--password-stdin"},
      {"registry", "user", "list", "reg.test", "--json"},
      {"registry", "zorvik", "user", "grant", "reg.test", "bob", "--repo", "x"},
      {"install", "reg.test/a:1", "--force"},
      {"list", "acme", "--json"},
      {"available", "reg.test/a", "--json"},
      {"outdated", "acme/a", "--json"},
      {"upgrade", "acme/a", "--prune"},
      {"use", "acme/a@1", "--profile", "p"},
      {"pin", "acme/a@1", "--json"},
      {"link", "acme/a@1", "--force"},
      {"profile", "create", "p", "--root", "r"},
      {"prune", "acme/a", "--dry-run"},
      {"deploy", "reg.test/a:1", "--target", "t"},
      {"deployments", "acme/a", "--json"},
      {"undeploy", "acme/a", "--all"},
      {"plan", "create", "plan.yaml", "--force"},
      {"plan", "validate", "plan.yaml", "--json"},
      {"plan", "diff", "plan.yaml", "--json"},
      {"plan", "apply", "plan.yaml", "--json"},
      {"apply", "plan.yaml", "--dry-run"},
      {"setup", "plan", "acme/a", "--json"},
      {"setup", "apply", "acme/a", "--yes"},
      {"tui", "reg.test", "--theme", "slate"},
      {"gui", "reg.test", "--theme", "slate"},
      {"trust", "keygen", "key", "--password-stdin"},
      {"trust", "sign", "reg.test/a:1", "--key", "k"},
      {"trust", "verify", "reg.test/a:1", "--json"},
      {"trust", "key", "export", "k", "--format", "pem"},
      {"trust", "key", "import", "f", "-o", "x"},
      {"trust", "policy", "allow", "k.pub", "--type", "pkg"},
      {"trust", "policy", "disallow", "id", "--namespace", "n"},
      {"trust", "known-keys", "add", "reg.test/a", "k", "--signer", "s"},
      {"trust", "known-keys", "forget", "reg.test/a", "--json"},
      {"attest", "add", "reg.test/a:1", "--type", "spdx"},
      {"attest", "list", "reg.test/a:1", "--json"},
      {"attest", "rm", "reg.test/a:1", "d", "--yes"},
      {"docker-config", "import", "reg.test", "--helper", "h"},
      {"hooks", "run", "post-install", "acme/a", "--version", "1"},
      {"env", "acme/a", "--json"},
      {"cache", "prune", "x", "--dry-run"},
      {"serve", "token", "x", "--rotate"},
  };
  for (const std::vector<std::string>& args : lines) {
    const std::string line = testing::PrintToString(args);
    // The first word with a dash is the one the message must name; words after it, such as the "x"
    // of "--output x", are its value.
    const auto flag =
        std::ranges::find_if(args, [](const std::string& a) { return a.starts_with('-'); });
    // Catches a row without an option before the iterator is dereferenced below.
    ASSERT_NE(flag, args.end()) << line;
    RunResult r = qob(args);
    EXPECT_EQ(r.code, 2) << line << "\n" << r.err;
    EXPECT_THAT(r.err, HasSubstr("flags go before the arguments\n")) << line;
    EXPECT_THAT(r.err, HasSubstr("\nusage: qob ")) << line;
    EXPECT_THAT(r.err, HasSubstr("error: flag " + *flag + " after the argument ")) << line;
  }
  RunResult late = qob({"install", "reg.test/a:1", "--force"});
  // The complaint is printed twice: ahead of the usage, and again as the closing error line that
  // is checked next.
  EXPECT_THAT(late.err,
              StartsWith("flag --force after the argument \"reg.test/a:1\": flags go before the "
                         "arguments\nusage: qob install "));
  EXPECT_THAT(late.err, EndsWith("error: flag --force after the argument \"reg.test/a:1\": flags "
                                 "go before the arguments\n"));
  // After "--" it is an argument: a package of that name.
  RunResult named = qob({"outdated", "--", "acme/a", "-x"});
  // Code 3 and not 2: "-x" was taken as an argument, and the run failed later because the first
  // package is not installed.
  EXPECT_EQ(named.code, 3) << named.err;
  EXPECT_EQ(named.err, "error: acme/a is not installed\n");
}

// Help asked for goes to standard output with 0. A wrong argument gets the same usage on standard
// error with 2, and no "error:" in front.
TEST(DoctorCommand, UsageAndUnknownArguments) {
  Qob qob;
  RunResult help = qob({"doctor", "-h"});
  EXPECT_EQ(help.code, 0);
  EXPECT_EQ(help.out, "usage: qob doctor [--json]\n");
  RunResult unknown = qob({"doctor", "--verbose"});
  EXPECT_EQ(unknown.code, 2);
  EXPECT_EQ(unknown.err, "usage: qob doctor [--json] (unknown argument \"--verbose\")\n");
}

TEST(DoctorCommand, HealthyAndBrokenStore) {
  Qob qob;
  // Puts the sandbox's bin directory ahead of the usual PATH. The healthy and the broken run both
  // use it, so the bad receipt is the one thing that differs between them.
  RunOptions on_path{.env = {{"PATH", qob.tmp.Path("bin") + ":" + qob.env().at("PATH")}}};
  RunResult healthy = qob({"doctor", "--json"}, on_path);
  EXPECT_EQ(healthy.code, 0) << healthy.out << healthy.err;
  nlohmann::json report = nlohmann::json::parse(healthy.out);
  EXPECT_EQ(report["program"], "qob");
  EXPECT_EQ(report["scope"], "user");
  ASSERT_TRUE(report["checks"].is_array());
  for (const nlohmann::json& check : report["checks"]) {
    // On failure the whole check is printed, so the message says which one was not ok.
    EXPECT_TRUE(check["ok"].get<bool>()) << check.dump();
    EXPECT_TRUE(check["name"].is_string());
  }
  RunResult text = qob({"doctor"}, on_path);
  EXPECT_EQ(text.code, 0);
  EXPECT_THAT(text.out, HasSubstr("CHECK"));

  // A receipt that is not JSON, at the place where version 1.0.0 of a package would have its own.
  qob.tmp.Put("data/packages/acme/hello/1.0.0/receipt.json", "{not json");
  RunResult broken = qob({"doctor", "--json"}, on_path);
  // Problems found give 1, yet the JSON report still comes whole on standard output and is parsed
  // below.
  EXPECT_EQ(broken.code, 1);
  // The number of problems is left open, as one bad receipt may fail more than one check.
  EXPECT_THAT(broken.err, AllOf(HasSubstr(" problem(s) found\n"), Not(HasSubstr("error:"))));
  nlohmann::json failed = nlohmann::json::parse(broken.out);
  // Starts as false, so the test fails when the check is missing or renamed as well as when it
  // reports ok.
  bool receipts_failed = false;
  for (const nlohmann::json& check : failed["checks"]) {
    if (check["name"] == "installed packages readable") receipts_failed = !check["ok"];
  }
  EXPECT_TRUE(receipts_failed) << broken.out;
}

// Covers the list of topics, one page and their JSON forms, then three wrong calls: an unknown
// topic, too many topics and an unknown option.
TEST(ManualCommand, SimpleForm) {
  Qob qob;
  RunResult list = qob({"manual"});
  ASSERT_EQ(list.code, 0) << list.err;
  EXPECT_THAT(list.out,
              AllOf(StartsWith("qob manual topics:\n  readme  "), HasSubstr("\n  plan-files  "),
                    HasSubstr("\nrun \"qob manual <topic>\" to read one\n")));
  RunResult page = qob({"manual", "plan-files"});
  EXPECT_EQ(page.code, 0);
  EXPECT_THAT(page.out, StartsWith("# "));
  nlohmann::json topics = nlohmann::json::parse(qob({"manual", "--json"}).out);
  ASSERT_TRUE(topics.is_array());
  // The readme comes first in the JSON, as it does in the text list.
  EXPECT_EQ(topics[0]["slug"], "readme");
  EXPECT_EQ(topics[0]["path"], "README.md");
  nlohmann::json one = nlohmann::json::parse(qob({"manual", "--json", "plan-files"}).out);
  EXPECT_EQ(one["slug"], "plan-files");
  // The JSON form must carry exactly the text that the plain form prints.
  EXPECT_EQ(one["markdown"], page.out);

  for (std::vector<std::string> args : {std::vector<std::string>{"manual", "no-such-topic"},
                                        {"manual", "a", "b"},
                                        {"manual", "--verbose"}}) {
    RunResult r = qob(args);
    EXPECT_EQ(r.code, 2) << testing::PrintToString(args);
    EXPECT_THAT(r.err, StartsWith("error: ")) << testing::PrintToString(args);
  }
}

// Covers the options that pick another source or viewer, and the combinations that are refused.
TEST(ManualCommand, ExtendedForm) {
  Qob qob;
  const std::string usage =
      "error: usage: qob manual [--json] [topic] | --package <name> [--json] [topic] | --tui | "
      "--gui\n";
  // Once --package is given, the usage shown is the one for that form alone.
  const std::string package_usage = "error: usage: qob manual --package <name> [--json] [topic]\n";
  // The args leave out the word "manual". Wrong combinations must be found before the package is
  // looked up: acme/x with --tui gives usage and 2, while acme/x by itself gives 3 because it is
  // not installed. The last case is a valid call that fails because these runs have no terminal.
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  } cases[] = {
      {{"--json", "--tui"}, 2, usage},
      {{"--tui", "--gui"}, 2, usage},
      {{"--tui", "readme"}, 2, usage},
      {{"--package", "acme/x", "--tui"}, 2, package_usage},
      {{"--package=acme/x", "a", "b"}, 2, package_usage},
      {{"--package", "acme/x"}, 3, "error: acme/x is not installed (no active version)\n"},
      {{"--package=acme/x", "readme"}, 3, "error: acme/x is not installed (no active version)\n"},
      {{"--tui"}, 2, "error: qob manual needs an interactive terminal (stdin and stderr)\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"manual"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = qob(args);
    EXPECT_EQ(r.code, c.code) << testing::PrintToString(args);
    EXPECT_EQ(r.err, c.err) << testing::PrintToString(args);
  }
}

}  // namespace
}  // namespace qob::tests::e2e
