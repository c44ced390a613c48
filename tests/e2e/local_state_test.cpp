// Pins, links, profiles and prune on installed versions, run as a user
// runs them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "core/base/context.hpp"
#include "core/base/exec.hpp"
#include "tests/e2e/qob_runner.hpp"
#include "tests/e2e/registry_fixture.hpp"
#include "tests/support/bundle.hpp"

namespace qob::tests::e2e {
namespace {

using ::testing::HasSubstr;

// One command line that must fail or pass in a known way. err is the whole of standard error, not
// a part of it, so a changed word or newline fails the case.
struct Case {
  std::vector<std::string> args;
  // In the tables below, 2 is a command that can't be carried out as written, and 3 is a package
  // that is not installed or not pinned.
  int code;
  std::string err;
};

// All cases share one Qob, so whatever a command changed would be seen by the next. Standard
// output isn't checked, and EXPECT lets the remaining cases run after a mismatch.
void ExpectCases(const Qob& qob, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    RunResult r = qob(c.args);
    EXPECT_EQ(r.code, c.code) << testing::PrintToString(c.args);
    EXPECT_EQ(r.err, c.err) << testing::PrintToString(c.args);
  }
}

// Needs no registry, as each command is refused or answered from an empty local state.
TEST(LocalState, UsageErrors) {
  Qob qob;
  ExpectCases(
      qob,
      {
          {{"pin", "a", "b"}, 2, "error: usage: qob pin [--json] [<name>[@<version>]]\n"},
          {{"pin", "acme/x@"}, 2, "error: expected <name> or <name>@<version>, got \"acme/x@\"\n"},
          {{"pin", "@1.0"}, 2, "error: expected <name> or <name>@<version>, got \"@1.0\"\n"},
          {{"unpin"}, 2, "error: usage: qob unpin <name>\n"},
          {{"unpin", "acme/x"}, 3, "error: acme/x is not pinned\n"},
          {{"link"}, 2, "error: usage: qob link [--profile name] [--force] <name>@<version>\n"},
          {{"link", "acme/x@1.0", "b"},
           2,
           "error: usage: qob link [--profile name] [--force] <name>@<version>\n"},
          {{"link", "acme/x"}, 2, "error: expected <name>@<version>, got \"acme/x\"\n"},
          {{"link", "acme/x@1.0"}, 3, "error: acme/x@1.0 is not installed\n"},
          {{"profile"}, 2, "error: usage: qob profile <list|create|remove> ...\n"},
          {{"profile", "show"},
           2,
           "error: unknown profile subcommand \"show\" (want list, create, or remove)\n"},
          {{"profile", "list", "x"}, 2, "error: usage: qob profile list [--json]\n"},
          {{"profile", "create", "work"},
           2,
           "error: usage: qob profile create --root <dir> <name>\n"},
          {{"profile", "remove"}, 2, "error: usage: qob profile remove <name>\n"},
          {{"prune", "a", "b"}, 2, "error: usage: qob prune [--dry-run] [name]\n"},
      });
  // Run after the refused commands above, so it also shows that none of them left a pin behind.
  RunResult pins = qob({"pin"});
  EXPECT_EQ(pins.out, "no packages pinned\n");
  // With --json an empty result is still an array, not the sentence for people.
  EXPECT_EQ(qob({"pin", "--json"}).out, "[]\n");
  EXPECT_EQ(qob({"prune", "--dry-run"}).out, "nothing to prune\n");
}

TEST(LocalState, Profiles) {
  Qob qob;
  RunResult create = qob({"profile", "create", "--root", "roots/work", "work"});
  ASSERT_EQ(create.code, 0) << create.err;
  // The root is echoed as it was typed, relative; the JSON list below gives it as an absolute path
  // under the work directory.
  EXPECT_EQ(create.out, "profile work now links into roots/work\n");
  nlohmann::json list = nlohmann::json::parse(qob({"profile", "list", "--json"}).out);
  // The default profile is listed without having been created, and has no root key rather than an
  // empty one.
  EXPECT_EQ(list, (nlohmann::json{{{"name", "default"}},
                                  {{"name", "work"}, {"root", qob.WorkDir() + "/roots/work"}}}));
  RunResult text = qob({"profile", "list"});
  EXPECT_THAT(text.out, HasSubstr("(bin/ + share/lib/etc. under store home, see \"qob env\")"));

  RunResult remove = qob({"profile", "remove", "work"});
  ASSERT_EQ(remove.code, 0) << remove.err;
  EXPECT_THAT(remove.out, HasSubstr("profile work no longer has a configured root"));
  // The default profile can't be given a root of its own.
  EXPECT_EQ(qob({"profile", "create", "--root", "r", "default"}).code, 2);
}

// A separate name is needed because GoogleTest does not allow TEST and TEST_F in one suite, and
// LocalState already uses TEST.
class LocalStateRegistry : public RegistryTest {};

// The steps build on each other: which version is active and what is pinned carry over from one
// command to the next, so their order matters.
TEST_F(LocalStateRegistry, PinUnpinLinkAndPrune) {
  // The version installed last becomes the active one, here 1.0.1, which the bare pin below then
  // picks.
  for (std::string version : {"1.0.0", "1.0.1"}) {
    ASSERT_EQ(Push("acme/tool", version).code, 0);
    InstallInProcess(qob, Ref("acme/tool:" + version));
  }
  RunResult pin = qob({"pin", "acme/tool"});
  ASSERT_EQ(pin.code, 0) << pin.err;
  EXPECT_EQ(pin.out, "pinned acme/tool@1.0.1\n");
  // An installed, inactive version becomes active first, and the line
  // says so.
  RunResult switched = qob({"pin", "acme/tool@1.0.0"});
  ASSERT_EQ(switched.code, 0) << switched.err;
  EXPECT_EQ(switched.out, "pinned acme/tool@1.0.0 and made it the active version (was 1.0.1)\n");
  // A package has one pin at most: the second pin replaced that of 1.0.1 instead of joining it.
  nlohmann::json pins = nlohmann::json::parse(qob({"pin", "--json"}).out);
  EXPECT_EQ(pins, (nlohmann::json{{{"name", "acme/tool"}, {"version", "1.0.0"}}}));
  // Asks another command for the active version, so the switch is checked beyond pin's own
  // message.
  nlohmann::json env = nlohmann::json::parse(qob({"env", "--json", "acme/tool"}).out);
  EXPECT_EQ(env["QOB_PKG_VERSION"], "1.0.0");
  RunResult missing = qob({"pin", "acme/tool@2.0.0"});
  EXPECT_EQ(missing.code, 3);
  // The refused pin names 1.0.0 as active, so the earlier switch still holds.
  EXPECT_EQ(missing.err,
            "error: acme/tool@2.0.0 is not installed (the installed, active version is 1.0.0)\n");

  // The version after the @ need not be the pinned one: 9 was never installed, and the pin on
  // 1.0.0 is removed.
  RunResult unpin = qob({"unpin", "acme/tool@9"});
  ASSERT_EQ(unpin.code, 0) << unpin.err;
  EXPECT_EQ(unpin.out, "unpinned acme/tool (was 1.0.0)\n");

  // A profile has to be given a root before anything can be linked into it. The same command
  // succeeds below once the root is configured.
  RunResult link = qob({"link", "--profile", "work", "acme/tool@1.0.1"});
  EXPECT_EQ(link.code, 2);
  EXPECT_EQ(link.err,
            "error: profile \"work\" has no configured root (see \"qob profile create --root\")\n");
  ASSERT_EQ(qob({"profile", "create", "--root", "roots/work", "work"}).code, 0);
  link = qob({"link", "--profile", "work", "acme/tool@1.0.1"});
  ASSERT_EQ(link.code, 0) << link.err;
  EXPECT_EQ(link.out,
            "linked acme/tool@1.0.1 into profile work (" + qob.WorkDir() + "/roots/work)\n");

  // 1.0.0 stays because it is active, even without its pin. The link into profile work does not
  // keep 1.0.1 from being pruned.
  RunResult dry = qob({"prune", "--dry-run"});
  ASSERT_EQ(dry.code, 0) << dry.err;
  EXPECT_EQ(dry.out, "would prune acme/tool@1.0.1\n");
  // The dry run removed nothing, or this would find no version to prune.
  RunResult pruned = qob({"prune", "acme/tool"});
  ASSERT_EQ(pruned.code, 0) << pruned.err;
  EXPECT_EQ(pruned.out, "pruned acme/tool@1.0.1\n");
  EXPECT_EQ(qob({"prune"}).out, "nothing to prune\n");
}

// Removing the active version leaves none active; with versions left, a
// warning names the highest and how to activate it.
TEST_F(LocalStateRegistry, RemovingTheActiveVersionSaysHowToActivateAnother) {
  // 1.0.9 comes last so that it is active although 1.0.10 is higher: installing decides what is
  // active, not the order of versions.
  for (std::string version : {"1.0.0", "1.0.10", "1.0.9"}) {
    ASSERT_EQ(Push("acme/tool", version).code, 0);
    InstallInProcess(qob, Ref("acme/tool:" + version));
  }
  RunResult inactive = qob({"remove", "acme/tool", "1.0.0"});
  ASSERT_EQ(inactive.code, 0) << inactive.err;
  EXPECT_EQ(inactive.out, "removed acme/tool@1.0.0\n");
  // Removing an inactive version leaves the active one alone, so there is nothing to warn about.
  EXPECT_EQ(inactive.err, "");

  // name@version, as use and pin write it, names the same version.
  RunResult active = qob({"remove", "acme/tool@1.0.9"});
  ASSERT_EQ(active.code, 0) << active.err;
  EXPECT_EQ(active.out, "removed acme/tool@1.0.9\n");
  // The removal succeeded, so this is a warning beside exit status 0. By now 1.0.10 is the only
  // version left.
  EXPECT_EQ(active.err,
            "warning: no version of acme/tool is active now, so its commands are gone; \"qob use "
            "acme/tool@1.0.10\" activates the highest one left\n");

  // Nothing was activated by itself, so 1.0.10 has to be made active before its removal can test
  // the last case.
  ASSERT_EQ(qob({"use", "acme/tool@1.0.10"}).code, 0);
  RunResult last = qob({"remove", "acme/tool", "1.0.10"});
  ASSERT_EQ(last.code, 0) << last.err;
  EXPECT_EQ(last.err, "") << "nothing is left to activate";
}

// After the removal, pin, manual, install and plan apply are asked in turn, since each would go
// wrong in its own way if the version still counted as active.
TEST_F(LocalStateRegistry, ARemovedVersionIsActiveForNoReader) {
  ASSERT_EQ(Push("acme/tool", "1.0.0").code, 0);
  ASSERT_EQ(qob({"install", Ref("acme/tool:1.0.0")}).code, 0);
  RunResult removed = qob({"remove", "acme/tool"});
  ASSERT_EQ(removed.code, 0) << removed.err;

  // Without a version pin takes the active one, and there is none.
  RunResult pin = qob({"pin", "acme/tool"});
  EXPECT_EQ(pin.code, 3);
  EXPECT_EQ(pin.err,
            "error: acme/tool has no active version in the default profile and no deployment "
            "(use qob pin acme/tool@<version>)\n");
  RunResult manual = qob({"manual", "--package", "acme/tool"});
  EXPECT_EQ(manual.code, 3);
  EXPECT_EQ(manual.err, "error: acme/tool is not installed (no active version)\n");

  // A new install is no upgrade of the removed version.
  std::string out = qob.tmp.Path("hook.env");
  // Appends with >> so that the output of both events would pile up in one file; a stray
  // post-upgrade run could not be overwritten. The cat reads the hook's input to its end.
  std::string script = qob.tmp.Put("hook.sh", "#!/bin/sh\nenv >> \"$1\"\ncat > /dev/null\n", 0755);
  // The same script hangs on both events, so the file shows which of them ran.
  std::string settings = qob.tmp.Put(
      "hooks.yaml", "hooks:\n  post-install:\n    - run: [" + script + ", " + out +
                        "]\n  post-upgrade:\n    - run: [" + script + ", " + out + "]\n");
  RunResult again = qob({"--config", settings, "install", Ref("acme/tool:1.0.0")});
  ASSERT_EQ(again.code, 0) << again.err;
  const std::string seen = qob.tmp.Read("hook.env");
  EXPECT_THAT(seen, HasSubstr("QOB_HOOK_EVENT=post-install\n"));
  // The newline right after the equals sign pins the value as empty; 1.0.0 here would mean that
  // the removed version was still remembered as active.
  EXPECT_THAT(seen, HasSubstr("QOB_PREVIOUS_VERSION=\n"));
  EXPECT_THAT(seen, testing::Not(HasSubstr("post-upgrade")));

  // A plan that wants the removed version installs it.
  ASSERT_EQ(qob({"remove", "acme/tool"}).code, 0);
  qob.tmp.Put("work/plan.yaml", "schema_version: 1\nname: tools\nregistry: " + registry->host() +
                                    "\ninstall:\n  - ref: acme/tool:1.0.0\n");
  RunResult apply = qob({"plan", "apply", "plan.yaml"});
  ASSERT_EQ(apply.code, 0) << apply.err;
  // The installing line shows that the plan did not take the version for one already present.
  EXPECT_EQ(apply.out, "installing acme/tool 1.0.0 ...\ninstalled acme/tool@1.0.0\n");
  EXPECT_EQ(nlohmann::json::parse(qob({"list", "--json"}).out)[0]["active"], true);
}

TEST_F(LocalStateRegistry, EnvMakesOnlyShellVariablesAndQuotesForTheShell) {
  // Holds semicolons, spaces, dots and a ${...}, none of which can be part of a shell variable's
  // name.
  const std::string hostile = "z;. ${QOB_PKG_ROOT}...X;z";
  manifest::Manifest m = support::TestManifest("acme/fonts", "1.0.0");
  // The ordinary directory beside it shows that one unusable name leaves out only itself, not the
  // rest.
  m.SharedDirs = {"fonts", hostile};
  support::WriteBundle(qob.WorkDir() + "/bundle", m,
                       {{"fonts/a.ttf", "a\n"}, {hostile + "/evil", "echo owned\n"}});
  ASSERT_EQ(qob({"push", Ref("acme/fonts:1.0.0"), "bundle"}).code, 0);
  ASSERT_EQ(qob({"install", Ref("acme/fonts:1.0.0")}).code, 0);

  // The text and the JSON form have to leave out the same directory with the same warning.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"env", "acme/fonts"}, {"env", "--json", "acme/fonts"}}) {
    RunResult env = qob(args);
    ASSERT_EQ(env.code, 0) << env.err;
    EXPECT_EQ(env.err,
              "warning: acme/fonts@1.0.0: shared directory \"z;. ${QOB_PKG_ROOT}...X;z\" makes "
              "no variable name; it is left out\n");
    EXPECT_THAT(env.out, HasSubstr("QOB_PKG_FONTS"));
    // Checks that the name wasn't cut down or cleaned up into a variable such as QOB_PKG_Z either.
    EXPECT_THAT(env.out, testing::Not(HasSubstr("QOB_PKG_Z")));
  }

  // Every value is one word for the shell, whatever it holds.
  const std::string odd = qob.tmp.Path("da$HOME ta'`id`\"x\\");
  RunResult lines = qob({"env"}, {.env = {{"QOB_DATA_HOME", odd}}});
  ASSERT_EQ(lines.code, 0) << lines.err;
  std::string seen;
  // A real shell evaluates the output, as a user's shell would. printf %s adds no newline, so the
  // result can be compared exactly with the path that went in.
  base::exec::Command sh{.path = "/bin/sh",
                         .args = {"-c", "eval \"$(cat)\"; printf %s \"$ZORVIK_DATA\""}};
  sh.stdin_from = base::exec::Input::Bytes(lines.out);
  sh.stdout_to = base::exec::Output::Capture(&seen);
  ASSERT_FALSE(base::exec::Run(base::Background(), sh));
  EXPECT_EQ(seen, odd);
  // Ordinary paths keep their double quotes.
  EXPECT_THAT(qob({"env"}).out, HasSubstr("ZORVIK_DATA=\"" + qob.DataHome() + "\"\n"));
}

TEST(Hooks, UsageListAndRefusals) {
  Qob qob;
  RunResult bare = qob({"hooks"});
  EXPECT_EQ(bare.code, 2);
  // A bare hooks prints its usage on standard output and leaves standard error empty, yet exits
  // with 2; a bare profile puts its usage on standard error.
  EXPECT_THAT(bare.out, testing::StartsWith("usage: qob hooks <command> ...\n"));
  EXPECT_EQ(bare.err, "");
  // The first hook has no match and the second no timeout, to show both defaults. "true" is quoted
  // so that YAML reads a command and not a boolean.
  std::string settings = qob.tmp.Put("hooks.yaml",
                                     "hooks:\n  post-install:\n    - run: [echo, hi]\n"
                                     "      timeout: 2m\n    - run: [\"true\"]\n"
                                     "      match: \"acme/*\"\n");
  RunResult list = qob({"--config", settings, "hooks", "list"});
  ASSERT_EQ(list.code, 0) << list.err;
  EXPECT_THAT(list.out, HasSubstr("post-install  *       echo hi  2m0s          "));
  EXPECT_THAT(list.out, HasSubstr("post-install  acme/*  true     5m (default)  "));
  // The settings still hold two hooks, but --no-hooks empties the list and says so in disabled.
  RunResult off = qob({"--config", settings, "--no-hooks", "hooks", "list", "--json"});
  EXPECT_EQ(nlohmann::json::parse(off.out),
            (nlohmann::json{{"disabled", true}, {"hooks", nlohmann::json::array()}}));
  // acme/x is not installed in any of these, so the cases also fix the order of the checks: an
  // unknown event or hooks that are off exit with 2 before the package is looked up, which gives
  // 3.
  ExpectCases(qob,
              {
                  {{"hooks", "frob"}, 2, "error: unknown hooks command \"frob\" (list, run)\n"},
                  {{"hooks", "run", "x"},
                   2,
                   "error: usage: qob hooks run [--version V] <event> <package>\n"},
                  {{"hooks", "run", "install", "acme/x"},
                   2,
                   "error: unknown event \"install\" (one of pre-install, post-install, "
                   "post-upgrade, post-remove)\n"},
                  {{"--no-hooks", "hooks", "run", "post-install", "acme/x"},
                   2,
                   "error: hooks are off (--no-hooks or QOB_NO_HOOKS=1)\n"},
                  {{"hooks", "run", "post-install", "acme/x"},
                   3,
                   "error: acme/x is not installed (or has no active version; --version)\n"},
              });
}

TEST_F(LocalStateRegistry, HooksRunByHandSeeTheRunnersEnvironment) {
  ASSERT_EQ(Push("acme/tool", "1.0.0").code, 0);
  InstallInProcess(qob, Ref("acme/tool:1.0.0"));
  std::string out = qob.tmp.Path("hook.out");
  // Writes the environment first and then appends its input, so the one file shows both ways in
  // which a hook is told about the event.
  std::string script = qob.tmp.Put("hook.sh", "#!/bin/sh\nenv > \"$1\"\ncat >> \"$1\"\n");
  // Put is given no mode here, and the script must be executable to be run directly.
  ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
  std::string settings = qob.tmp.Put(
      "hooks.yaml", "hooks:\n  post-upgrade:\n    - run: [" + script + ", " + out + "]\n");
  // Only post-upgrade is configured, so this event finds no hook and says so.
  RunResult none = qob({"--config", settings, "hooks", "run", "post-install", "acme/tool"});
  EXPECT_EQ(none.out, "no post-install hooks for acme/tool\n");
  // No version is given, so the hook runs for the active one, 1.0.0, as the message below shows.
  // SECRET_TOKEN is set for qob itself to see whether it reaches the hook.
  RunResult ran = qob({"--config", settings, "hooks", "run", "post-upgrade", "acme/tool"},
                      {.env = {{"SECRET_TOKEN", "x"}}});
  ASSERT_EQ(ran.code, 0) << ran.err;
  EXPECT_EQ(ran.out, "post-upgrade hooks for acme/tool@1.0.0 ran\n");
  std::string seen = qob.tmp.Read("hook.out");
  EXPECT_THAT(seen, HasSubstr("QOB_HOOK=1\n"));
  EXPECT_THAT(seen, HasSubstr("QOB_PACKAGE=acme/tool\n"));
  // This comes from the hook's input, which is JSON, and not from its environment.
  EXPECT_THAT(seen, HasSubstr("\"event\":\"post-upgrade\""));
  EXPECT_THAT(seen, testing::Not(HasSubstr("SECRET_TOKEN")));
  // A version given by hand must be installed, even though the package has an active one.
  EXPECT_EQ(
      qob({"--config", settings, "hooks", "run", "--version", "9.0.0", "post-upgrade", "acme/tool"})
          .code,
      3);
}

}  // namespace
}  // namespace qob::tests::e2e
