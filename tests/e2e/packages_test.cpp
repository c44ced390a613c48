// install, upgrade, list, outdated and update run as a user runs them,
// against docker-registry on loopback: the main road with its JSON
// outputs, usage errors, missing references, existing versions, registry
// authentication and trust refusals.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <optional>

#include "core/base/base64/base64.hpp"
#include "core/base/context.hpp"
#include "core/base/exec.hpp"
#include "core/base/fs.hpp"
#include "core/base/fs_by_path.hpp"
#include "core/base/json.hpp"
#include "tests/e2e/qob_runner.hpp"
#include "tests/e2e/registry_fixture.hpp"
#include "tests/support/bundle.hpp"
#include "tests/support/files.hpp"
#include "tests/support/registry.hpp"

namespace qob::tests::e2e {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Adds to the registry fixture a package whose registry has gone away. The tests run qob step by
// step against state that builds up within one test, so most steps depend on the ones before. They
// compare the exit code, standard output and standard error separately, because which stream a
// message lands on is part of what is checked.
class PackagesTest : public RegistryTest {
 protected:
  // Publishes name@1.0.0 to a registry of its own, installs it from there
  // (and deploys it into the work directory's "site" when asked), and stops
  // that registry: the package can no longer be checked.
  void FromAStoppedRegistry(const std::string& name, bool deploy = false) {
    // Nothing here stops the registry by a call: it ends with this local when the function
    // returns. Whatever needs it up, the push, the install and the deploy, therefore has to run
    // inside this function.
    base::Result<support::Registry> down = support::Registry::Start();
    ASSERT_TRUE(down) << down.error().message();
    const std::string ref = down->host() + "/" + name + ":1.0.0";
    ASSERT_EQ(qob({"push", ref, Bundle("bundle-" + name, name, "1.0.0")}).code, 0);
    ASSERT_EQ(qob({"install", ref}).code, 0);
    if (deploy) {
      // The target is relative and resolves against the work directory, so outputs later name it
      // as qob.WorkDir() + "/site". The deploy adds a second thing that can no longer be checked,
      // beside the installed package.
      ASSERT_EQ(qob({"deploy", "--target", "site", ref}).code, 0);
    }
    // Copied before the registry goes away, because the expected messages still name its host and
    // port. It stays empty until this function has run, so build expected texts from it only
    // afterwards.
    gone_host = down->host();
  }

  std::string gone_host;  // of the stopped registry
};

// Follows one package through its life: installed at 1.0.0, nothing newer, 1.1.0 published,
// noticed by outdated and update, then upgraded. The order matters: the "up to date" checks hold
// only before the second push, and the update hint only before the upgrade.
TEST_F(PackagesTest, InstallListOutdatedUpdateUpgrade) {
  ASSERT_EQ(Push("acme/tool", "1.0.0").code, 0);
  RunResult install = qob({"install", Ref("acme/tool:1.0.0")});
  ASSERT_EQ(install.code, 0) << install.err;
  EXPECT_EQ(install.out, "installed acme/tool@1.0.0\n");

  // Installing the same version twice is refused with exit code 4. The forced run after it
  // succeeds, and the list below must still hold one entry, so a reinstall replaces the package
  // and does not add a duplicate.
  RunResult again = qob({"install", Ref("acme/tool:1.0.0")});
  EXPECT_EQ(again.code, 4);
  EXPECT_EQ(again.err, "error: acme/tool@1.0.0 is already installed (use --force to reinstall)\n");
  EXPECT_EQ(qob({"install", "--force", Ref("acme/tool:1.0.0")}).code, 0);

  base::json::Value list = Parse(qob({"list", "--json"}));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["name"], "acme/tool");
  EXPECT_EQ(list[0]["version"], "1.0.0");
  EXPECT_EQ(list[0]["reference"], Ref("acme/tool:1.0.0"));
  EXPECT_EQ(list[0]["active"], true);
  // No newer version exists yet, so the key is left out altogether, not set to null or to the
  // current version. After the update run further down the same listing carries "latest": "1.1.0".
  EXPECT_FALSE(list[0].contains("latest"));
  base::json::Value wide = Parse(qob({"list", "--json", "-w", "acme/*"}));
  ASSERT_EQ(wide.size(), 1u);
  EXPECT_EQ(wide[0]["file_count"], 1);
  EXPECT_EQ(wide[0]["size"], 6);
  EXPECT_EQ(Parse(qob({"list", "--json", "other*"})), base::json::Value::array());
  EXPECT_EQ(Parse(qob({"list", "--json", ""})),
            base::json::Value::array());  // an empty pattern matches none
  // acme/tool is installed at this point. The message appears because an empty pattern is still a
  // pattern, and it matches nothing; it is not the same as giving no pattern, which lists
  // everything.
  EXPECT_EQ(qob({"list", ""}).out, "no packages installed\n");
  // An opening bracket that is never closed is a malformed glob. It must end as invalid input with
  // exit code 2, not as an empty listing with exit code 0 like the patterns above.
  RunResult bad_pattern = qob({"list", "["});
  EXPECT_EQ(bad_pattern.code, 2);
  EXPECT_EQ(bad_pattern.err, "error: syntax error in pattern\n");

  // Nothing newer yet.
  EXPECT_EQ(qob({"outdated", "--json"}).out, "[]\n");
  EXPECT_EQ(qob({"outdated", "--json", "acme/tool"}).out, "[]\n");
  EXPECT_EQ(qob({"outdated", "acme/tool"}).out, "up to date\n");
  EXPECT_EQ(qob({"upgrade", "acme/tool"}).out, "acme/tool is already up to date\n");

  ASSERT_EQ(Push("acme/tool", "1.1.0").code, 0);
  base::json::Value outdated = Parse(qob({"outdated", "--json"}));
  ASSERT_EQ(outdated.size(), 1u);
  EXPECT_EQ(outdated[0], base::json::Value::parse(
                             R"({"name":"acme/tool","installed":"1.0.0","latest":"1.1.0"})"));
  // Naming the package must give the same JSON as asking about all of them, as it is the only one
  // installed.
  EXPECT_EQ(Parse(qob({"outdated", "--json", "acme/tool"})), outdated);
  RunResult table = qob({"outdated"});
  // Only the beginning is compared, which leaves the padding and the empty last column after 1.1.0
  // open. The column widths follow from the longest cell, here "acme/tool" with nine characters.
  EXPECT_THAT(table.out, StartsWith("NAME       INSTALLED  LATEST  DEPLOYED TO\n"
                                    "acme/tool  1.0.0      1.1.0"));

  RunResult update = qob({"update"});
  ASSERT_EQ(update.code, 0) << update.err;
  // The first line shows that update needs no configured registry to find the new version: the
  // package was installed by its full reference and is checked all the same. The run succeeds in
  // spite of that notice.
  EXPECT_EQ(update.out,
            "no registries configured (see \"qob registry add\")\n"
            "acme/tool: 1.0.0 -> 1.1.0\n"
            "1 update(s) available; run \"qob upgrade\" to install\n");
  // Read straight from disk, so a change of the file's place or its keys fails here even if the
  // commands still agree among themselves.
  base::json::Value cache = base::json::Value::parse(qob.tmp.Read("cache/updates.json"));
  EXPECT_EQ(
      cache["updates"],
      base::json::Value::parse(R"([{"name":"acme/tool","installed":"1.0.0","latest":"1.1.0"}])"));
  EXPECT_EQ(Parse(qob({"list", "--json"}))[0]["latest"], "1.1.0");
  EXPECT_THAT(qob({"list"}).out,
              StartsWith("NAME       VERSION  TYPE     PLATFORM  ACTIVE  UPDATE "));

  // The JSON progress mode: only JSON lines on standard output, ending in done.
  RunResult upgrade = qob({"upgrade", "--progress", "json"});
  ASSERT_EQ(upgrade.code, 0) << upgrade.err;
  // With JSON progress the sentence meant for people moves to standard error, which keeps standard
  // output parseable line by line.
  EXPECT_THAT(upgrade.err, HasSubstr("upgraded acme/tool: 1.0.0 -> 1.1.0\n"));
  std::vector<base::json::Value> lines;
  std::size_t start = 0;
  // Cuts the output at each newline and parses the piece before it. For "{}\n[]\n" the first round
  // has start 0 and end 2 and gives "{}", the second has 3 and 5 and gives "[]", and from 6 no
  // newline is found. A line that is not JSON makes the parse fail the test.
  for (std::size_t end; (end = upgrade.out.find('\n', start)) != std::string::npos;
       start = end + 1) {
    lines.push_back(base::json::Value::parse(upgrade.out.substr(start, end - start)));
  }
  // Must be an assertion that stops the test, since back() on an empty vector is undefined.
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back()["event"], "done");
  EXPECT_EQ(lines.back()["message"], "1 upgraded");
  EXPECT_EQ(qob({"upgrade"}).out, "everything is up to date\n");
  EXPECT_EQ(qob({"list"}).out.find("UPDATE"), std::string::npos);  // the hint is for 1.0.0

  // Not installed is exit code 3 for both commands, but upgrade has already announced its check on
  // standard error before it fails, while outdated prints the error alone.
  RunResult missing = qob({"upgrade", "nope"});
  EXPECT_EQ(missing.code, 3);
  EXPECT_EQ(missing.err, "checking nope for updates ...\nerror: package nope is not installed\n");
  RunResult not_installed = qob({"outdated", "nope"});
  EXPECT_EQ(not_installed.code, 3);
  EXPECT_EQ(not_installed.err, "error: nope is not installed\n");
}

// A registry that is down: the package it serves cannot be checked, and
// an upgrade that could not check is no success, named or not; the other
// registry's package is upgraded all the same.
TEST_F(PackagesTest, AnUpgradeThatCouldNotCheckFails) {
  // The older version is installed before the newer one is pushed, so acme/tool has an upgrade
  // waiting while acme/gone cannot be checked. The run without a name below then meets both
  // situations at once.
  ASSERT_EQ(Push("acme/tool", "1.0.0").code, 0);
  ASSERT_EQ(qob({"install", Ref("acme/tool:1.0.0")}).code, 0);
  ASSERT_EQ(Push("acme/tool", "1.1.0").code, 0);
  FromAStoppedRegistry("acme/gone");
  const std::string unchecked =
      "acme/gone: could not check for updates: registry " + gone_host + ": connection refused\n";

  // The reason is printed on standard output as the result for this package, and the closing error
  // goes to standard error. Exit code 1 keeps a failed check apart from a package that is not
  // installed, which gives 3.
  RunResult named = qob({"upgrade", "acme/gone"});
  EXPECT_EQ(named.code, 1) << named.err;
  EXPECT_EQ(named.out, unchecked);
  EXPECT_THAT(named.err, HasSubstr("error: could not check acme/gone for updates: "));
  EXPECT_THAT(named.err, HasSubstr("connection refused"));
  EXPECT_THAT(named.out + named.err, Not(HasSubstr("up to date")));

  RunResult progress = qob({"upgrade", "--progress", "json", "acme/gone"});
  EXPECT_EQ(progress.code, 1) << progress.err;
  // Takes the last line of an output that ends in a newline. The search starts at size - 2 to step
  // over that final newline: in "a\nbc\n" it starts at 3, finds the newline at 1 and yields
  // "bc\n". With a single line nothing is found, and npos + 1 wraps to 0, which takes the whole
  // text.
  std::string last = progress.out.substr(progress.out.rfind('\n', progress.out.size() - 2) + 1);
  EXPECT_EQ(base::json::Value::parse(last)["event"], "error");

  RunResult all = qob({"upgrade"});
  EXPECT_EQ(all.code, 1) << all.err;
  EXPECT_EQ(all.out, unchecked +
                         "upgrading acme/tool: 1.0.0 -> 1.1.0 ...\n"
                         "upgraded acme/tool: 1.0.0 -> 1.1.0\n");
  EXPECT_THAT(all.err, EndsWith("error: could not check 1 package for updates: registry " +
                                gone_host + ": connection refused\n"));
  base::json::Value list = Parse(qob({"list", "--json", "acme/tool"}));
  // The upgrade keeps the earlier version installed, so the package is listed twice, with the new
  // version second and active.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1]["version"], "1.1.0");
  EXPECT_EQ(list[1]["active"], true);

  // By now acme/tool is current, so there is nothing to upgrade. The run must still fail, because
  // acme/gone remains unknown.
  RunResult again = qob({"upgrade"});
  EXPECT_EQ(again.code, 1);
  EXPECT_EQ(again.out, unchecked) << "no \"everything is up to date\"";
  RunResult checked = qob({"upgrade", "acme/tool"});
  EXPECT_EQ(checked.code, 0) << checked.err;
  EXPECT_EQ(checked.out, "acme/tool is already up to date\n")
      << "a named upgrade asks about its own package only";
}

// A registry that is down is no "up to date": outdated and update name
// what they could not check and why, and fail; --json is an array that
// marks those entries. The first run of this test against the old code
// printed "everything is up to date" and exited 0.
TEST_F(PackagesTest, OutdatedAndUpdateThatCouldNotCheckFail) {
  ASSERT_EQ(Push("acme/tool", "1.0.0").code, 0);
  ASSERT_EQ(qob({"install", Ref("acme/tool:1.0.0")}).code, 0);
  ASSERT_EQ(Push("acme/tool", "1.1.0").code, 0);
  // Deployed as well as installed, so acme/gone counts as two entries that cannot be checked: the
  // installed package and the copy in "site". The counts of 2 and 3 below rest on this.
  FromAStoppedRegistry("acme/gone", true);
  const std::string package = "acme/gone: could not check for updates: ";
  const std::string deployed =
      "acme/gone (" + qob.WorkDir() + "/site): could not check for updates: ";

  RunResult table = qob({"outdated"});
  EXPECT_EQ(table.code, 1) << table.err;
  EXPECT_THAT(table.out, StartsWith(package));
  // The leading newline pins the text to the start of a line and, with the check before it, puts
  // the installed package ahead of its deployment.
  EXPECT_THAT(table.out, HasSubstr("\n" + deployed));
  EXPECT_THAT(table.out, HasSubstr("connection refused"));
  EXPECT_THAT(table.out, HasSubstr("\nNAME       INSTALLED  LATEST  DEPLOYED TO\n"
                                   "acme/tool  1.0.0      1.1.0"));
  EXPECT_EQ(table.err, "error: could not check 2 packages for updates (registry unreachable?)\n");

  RunResult listed = qob({"outdated", "--json"});
  EXPECT_EQ(listed.code, 1);
  base::json::Value list = Parse(listed);
  // One outdated package and two unchecked entries, in that order. Both unchecked ones have the
  // same name, so only "target" tells the deployment from the installed package.
  ASSERT_EQ(list.size(), 3u) << listed.out;
  EXPECT_EQ(list[0], base::json::Value::parse(
                         R"({"name":"acme/tool","installed":"1.0.0","latest":"1.1.0"})"));
  EXPECT_EQ(list[1]["name"], "acme/gone");
  EXPECT_EQ(list[1]["unchecked"], true);
  EXPECT_FALSE(list[1].contains("target"));
  EXPECT_THAT(list[1]["error"].get<std::string>(), HasSubstr("connection refused"));
  EXPECT_EQ(list[2]["name"], "acme/gone");
  EXPECT_EQ(list[2]["target"], qob.WorkDir() + "/site");
  EXPECT_EQ(list[2]["unchecked"], true);

  RunResult named = qob({"outdated", "acme/gone"});
  EXPECT_EQ(named.code, 1);
  EXPECT_THAT(named.err, StartsWith("error: could not check acme/gone for updates: "));
  // --json is an array whatever could be checked: it marks what was not.
  RunResult named_json = qob({"outdated", "--json", "acme/gone"});
  EXPECT_EQ(named_json.code, 1);
  base::json::Value marked = Parse(named_json);
  ASSERT_EQ(marked.size(), 1u) << named_json.out;
  EXPECT_EQ(marked[0]["name"], "acme/gone");
  EXPECT_EQ(marked[0]["unchecked"], true);

  // Nothing outdated among what could be checked is still no "up to date".
  ASSERT_EQ(qob({"upgrade", "acme/tool"}).code, 0);
  // With acme/tool upgraded only the unchecked entries are left. The closing sentence then has to
  // limit its claim to what could be checked, and the JSON below shrinks from three entries to
  // two.
  RunResult none = qob({"outdated"});
  EXPECT_EQ(none.code, 1);
  EXPECT_THAT(none.out, EndsWith("\nno updates found for the packages that could be checked\n"));
  EXPECT_THAT(none.out, Not(HasSubstr("up to date")));
  RunResult empty = qob({"outdated", "--json"});
  EXPECT_EQ(empty.code, 1);
  EXPECT_EQ(Parse(empty).size(), 2u);

  RunResult update = qob({"update"});
  EXPECT_EQ(update.code, 1);
  EXPECT_THAT(update.out, HasSubstr("\n" + package));
  EXPECT_THAT(update.out, EndsWith("\nno updates found for the packages that could be checked\n"));
  // The count is 1 here where outdated said 2 for the same state: update's total does not include
  // the deployment in "site".
  EXPECT_EQ(update.err, "error: could not check 1 package for updates: registry " + gone_host +
                            ": connection refused\n");
  EXPECT_TRUE(support::Exists(qob.tmp.Path("cache/updates.json"))) << "the cache is still written";
}

TEST_F(PackagesTest, InstallProgressAndMissingReferences) {
  ASSERT_EQ(Push("acme/tool", "1.0.0").code, 0);
  RunResult install = qob({"install", "--progress", "json", Ref("acme/tool:1.0.0")});
  ASSERT_EQ(install.code, 0) << install.err;
  EXPECT_THAT(install.err, HasSubstr("installed acme/tool@1.0.0\n"));
  ASSERT_THAT(install.out, EndsWith("\n"));
  // Starting at size - 2 skips the final newline, which the assertion above has made sure of; what
  // follows the newline found is the last event. The failing install below is read in the same
  // way.
  std::string last = install.out.substr(install.out.rfind('\n', install.out.size() - 2) + 1);
  base::json::Value done = base::json::Value::parse(last);
  EXPECT_EQ(done["event"], "done");
  EXPECT_EQ(done["package"], "acme/tool");
  EXPECT_EQ(done["version"], "1.0.0");

  RunResult missing = qob({"install", "--progress", "json", Ref("acme/tool:9.9.9")});
  EXPECT_EQ(missing.code, 3) << missing.err;
  base::json::Value error = base::json::Value::parse(
      missing.out.substr(missing.out.rfind('\n', missing.out.size() - 2) + 1));
  EXPECT_EQ(error["event"], "error");
  // The failure event carries no package, unlike the done event above, so a reader of these lines
  // must not expect the key in both.
  EXPECT_FALSE(error.contains("package"));
  // A repository that does not exist gives the same exit code as a missing tag in one that does.
  EXPECT_EQ(qob({"install", Ref("acme/other:1.0.0")}).code, 3);

  // Without a tag the install asks for "latest", which publishing never
  // makes: the error says how to find a version.
  RunResult untagged = qob({"install", Ref("acme/tool")});
  EXPECT_EQ(untagged.code, 3);
  EXPECT_THAT(untagged.err, StartsWith("error: "));
  EXPECT_THAT(untagged.err, EndsWith(":latest: not found (no tag \"latest\"; \"qob available " +
                                     Ref("acme/tool") + "\" lists its versions)\n"));
}

TEST_F(PackagesTest, InstallProgressOutlivesItsReader) {
  ASSERT_EQ(Push("acme/tool", "1.0.0").code, 0);
  // Runs qob with a standard output whose reader is gone before the first
  // line; a death by signal fails the run's check.
  auto without_reader = [&](const std::string& ref) {
    // The reading end is closed before qob starts, so already its first write to standard output
    // meets a broken pipe. By default that raises SIGPIPE, which would kill the process in the
    // middle of the install.
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    base::exec::Command cmd{.path = QOB_BINARY, .args = {"install", "--progress", "json", ref}};
    // Passes on the fixture's environment, so this run works on the same data home as the ordinary
    // calls; the list below relies on that to see the installed package.
    for (const auto& [name, value] : qob.env()) cmd.env.push_back(name + "=" + value);
    cmd.dir = qob.WorkDir();
    RunResult result;
    cmd.stdout_to = base::exec::Output::Fd(fds[1]);
    cmd.stderr_to = base::exec::Output::Capture(&result.err);
    base::Error err = base::exec::Run(base::Background(), cmd);
    ::close(fds[1]);
    // The pointer is null both when the run succeeded and when the error is not an exit status, so
    // it is tested before each use.
    const base::exec::ExitError* status = base::As<base::exec::ExitError>(err);
    EXPECT_EQ(status ? status->signal : 0, 0) << result.err;
    // No error gives 0, an exit status gives its own code, and any other failure gives -1, which
    // no expectation below accepts. For the missing tag 9.9.9 the status holds 3, and that is
    // returned.
    result.code = !err ? 0 : status ? status->code : -1;
    return result;
  };
  RunResult installed = without_reader(Ref("acme/tool:1.0.0"));
  EXPECT_EQ(installed.code, 0) << installed.err;
  EXPECT_THAT(installed.err, HasSubstr("installed acme/tool@1.0.0\n"));
  EXPECT_EQ(Parse(qob({"list", "--json"}))[0]["version"], "1.0.0");
  // The lock's info file must not be left behind, which shows that the install ran to its end
  // after losing its reader.
  EXPECT_FALSE(support::Exists(qob.DataHome() + "/qob.lock.info"));
  // A failed install still fails, with its own exit code.
  EXPECT_EQ(without_reader(Ref("acme/tool:9.9.9")).code, 3);
}

TEST_F(PackagesTest, UsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::string install_usage =
      "error: usage: qob install [--force] [--move] [--trust] [--platform os/arch] [--profile "
      "name] [--progress json] <reference>\n";
  // Nothing has been pushed in this test, so a lookup of these references would end in "not found"
  // and exit code 3. Getting 2 shows that arguments are checked first. Each message is compared
  // whole, so a new flag in a usage line has to be added here too; ls shares the usage line of
  // list.
  const Case cases[] = {
      {{"install"}, install_usage},
      {{"install", Ref("acme/tool:1.0.0"), "more"}, install_usage},
      {{"install", "--progress", "xml", Ref("acme/tool:1.0.0")},
       "error: --progress takes json, not \"xml\"\n"},
      {{"install", "--platform", "linux", Ref("acme/tool:1.0.0")},
       "error: invalid platform \"linux\" (want os/arch[/variant])\n"},
      {{"upgrade", "a", "b"},
       "error: usage: qob upgrade [--prune] [--trust] [--progress json] [name]\n"},
      {{"list", "a", "b"}, "error: usage: qob list [--json] [--wide] [name-pattern]\n"},
      {{"ls", "a", "b"}, "error: usage: qob list [--json] [--wide] [name-pattern]\n"},
      {{"update", "x"}, "error: usage: qob update\n"},
  };
  for (const Case& c : cases) {
    RunResult r = qob(c.args);
    EXPECT_EQ(r.code, 2) << testing::PrintToString(c.args);
    EXPECT_EQ(r.err, c.err) << testing::PrintToString(c.args);
  }
  RunResult unknown = qob({"outdated", "--nope"});
  EXPECT_EQ(unknown.code, 2);
  // The flag is typed with two dashes but reported with one, and the usage text follows the error.
  // Only the beginning is compared, up to the first flag listed.
  EXPECT_THAT(unknown.err,
              StartsWith("flag provided but not defined: -nope\nusage: qob outdated [--json] "
                         "[name...]\n\n  -json\n"));
  // None of the refused commands left anything installed. The three empty results differ in
  // wording and form: a sentence for list, an empty array for JSON, and "everything is up to date"
  // for outdated.
  EXPECT_EQ(qob({"list"}).out, "no packages installed\n");
  EXPECT_EQ(qob({"list", "--json"}).out, "[]\n");
  EXPECT_EQ(qob({"outdated"}).out, "everything is up to date\n");
}

// An invalid reference is invalid input (exit 2) in every command that
// takes one, whatever part of it is wrong.
TEST_F(PackagesTest, InvalidReferencesAreInvalidInputInEveryCommand) {
  // Each entry is a command line that lacks only its reference, which the loop appends last. With
  // seven commands and four references this makes 28 runs, so a new command that takes a reference
  // needs one more entry here.
  const std::vector<std::vector<std::string>> commands = {
      {"install"},         {"pull", "--output", "out"},
      {"available"},       {"deploy", "--target", "site"},
      {"trust", "verify"}, {"attest", "list"},
      {"browse"},
  };
  // Each reference is wrong in a single part: an upper-case letter in the repository, a ".."
  // segment, an empty tag after the colon, and a digest far shorter than SHA-256's 64 hexadecimal
  // digits. The host is put in front by Ref, so the message has to quote just the faulty part.
  const std::pair<std::string, std::string> refs[] = {
      {"Acme/tool:1.0.0", "invalid repository \"Acme/tool\""},
      {"acme/../tool:1.0.0", "invalid repository \"acme/../tool\""},
      {"acme/tool:", "invalid tag \"\""},
      {"acme/tool@sha256:abc", "invalid digest \"sha256:abc\""},
  };
  for (const std::vector<std::string>& command : commands) {
    for (const auto& [ref, why] : refs) {
      std::vector<std::string> args = command;
      args.push_back(Ref(ref));
      RunResult r = qob(args);
      EXPECT_EQ(r.code, 2) << testing::PrintToString(args);
      EXPECT_THAT(r.err, HasSubstr("invalid reference: " + why)) << testing::PrintToString(args);
    }
  }
  EXPECT_EQ(qob({"list", "--json"}).out, "[]\n");
}

TEST_F(PackagesTest, TrustRefusalsInstallNothing) {
  ASSERT_EQ(Push("acme/unsigned", "1.0.0", {"--no-sign"}).code, 0);
  // The policy stays in force for the rest of the test. It is written after the unsigned push, and
  // the signed package further down has to satisfy it as well.
  qob.tmp.Put("data/trust-policy.json", "{\"require_signatures\": true, \"rules\": null}\n");
  RunResult unsigned_install = qob({"install", Ref("acme/unsigned:1.0.0")});
  EXPECT_EQ(unsigned_install.code, 6) << unsigned_install.err;
  EXPECT_EQ(qob({"list", "--json"}).out, "[]\n");

  ASSERT_EQ(Push("acme/keyed", "1.0.0").code, 0);
  ASSERT_EQ(qob({"install", Ref("acme/keyed:1.0.0")}).code, 0);
  // With the signing keys removed, 2.0.0 cannot be signed with the key that 1.0.0 was signed with.
  // RemoveAll returns an error, so false means that it succeeded.
  ASSERT_FALSE(base::fs::RemoveAll(qob.DataHome() + "/signing-keys"));
  ASSERT_EQ(Push("acme/keyed", "2.0.0").code, 0);
  RunResult changed = qob({"install", Ref("acme/keyed:2.0.0")});
  EXPECT_EQ(changed.code, 6) << changed.err;
  // The upgrade has to refuse the same version with the same code, otherwise it would be a way
  // round the check that install makes. The list then shows 1.0.0 alone, untouched by both
  // attempts.
  RunResult upgrade = qob({"upgrade"});
  EXPECT_EQ(upgrade.code, 6) << upgrade.err;
  base::json::Value list = Parse(qob({"list", "--json"}));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["version"], "1.0.0");
}

class AuthPackagesTest : public PackagesTest {
 protected:
  // Takes the place of the inherited SetUp without calling it, so the registry of these tests is
  // started with a login required.
  void SetUp() override { StartAuthenticated(); }
};

TEST_F(AuthPackagesTest, InstallNeedsTheRegistryLogin) {
  std::string host = registry->host();
  // Used twice: before the push, which needs credentials too, and again after the anonymous
  // attempts. The password goes in on standard input, ended by a newline.
  auto login = [&] {
    return qob({"login", "-u", "alice", "--password-stdin", "--insecure-store", host},
               {.input = "s3cret\n"});
  };
  ASSERT_EQ(login().code, 0);
  ASSERT_EQ(Push("acme/private", "1.0.0").code, 0);
  // Drops the stored login, so the runs in the loop below are anonymous although the package
  // exists on the registry.
  ASSERT_EQ(qob({"logout", host}).code, 0);
  // Each refusal says what it is and names the login that mends it;
  // install and pull exit with 5, push with 1 (its registry errors are not
  // classified).
  const std::string refused = host + " refused the credentials (run \"qob login " + host + "\")";
  struct Case {
    std::vector<std::string> args;
    int code;
  };
  const Case cases[] = {
      {{"install", Ref("acme/private:1.0.0")}, 5},
      {{"pull", "--output", qob.WorkDir() + "/pulled", Ref("acme/private:1.0.0")}, 5},
      {{"push", Ref("acme/private:1.0.1"), Bundle("bundle-1.0.1", "acme/private", "1.0.1")}, 1},
  };
  for (const Case& c : cases) {
    RunResult anonymous = qob(c.args);
    EXPECT_EQ(anonymous.code, c.code) << testing::PrintToString(c.args) << anonymous.err;
    EXPECT_THAT(anonymous.err, HasSubstr(refused)) << testing::PrintToString(c.args);
  }
  // The same install that was refused now works, so the login named in the message is indeed what
  // mends it.
  ASSERT_EQ(login().code, 0);
  RunResult install = qob({"install", Ref("acme/private:1.0.0")});
  ASSERT_EQ(install.code, 0) << install.err;
  EXPECT_THAT(Parse(qob({"outdated", "--json", "acme/private"})), base::json::Value::array());
}

// Stored credentials that the registry refuses are no unreachable
// registry: every update check names the refusal and the login that mends
// it, and exits 5. Before, upgrade said "registry unreachable?" and exited
// 1, and so did the closing line of outdated and update.
TEST_F(AuthPackagesTest, RefusedCredentialsAreNamedByEveryUpdateCheck) {
  const std::string host = registry->host();
  // The package is installed while the login still works, since an update check needs something
  // installed to ask about.
  ASSERT_EQ(qob({"login", "-u", "alice", "--password-stdin", "--insecure-store", host},
                {.input = "s3cret\n"})
                .code,
            0);
  ASSERT_EQ(Push("acme/private", "1.0.0").code, 0);
  ASSERT_EQ(qob({"install", Ref("acme/private:1.0.0")}).code, 0);
  // The password changed on the registry's side.
  base::json::Value stored = base::json::Value::object();
  // The stored form is the Base64 of "user:password" under the registry's host. Replacing it with
  // a password the registry does not know has the same effect as a change on the other side,
  // without restarting the registry. The missing levels of the object are created by the access
  // itself.
  stored["auths"][host]["auth"] = base::base64::Encode("alice:expired");
  qob.tmp.Put("data/credentials.json", stored.dump());

  const std::string login = "run qob login " + host;
  // Covers the three commands with and without a name, and the JSON form, which has to report the
  // refusal on standard error too. The first entry spells out its type because the bare braces
  // after it give the compiler nothing to deduce one from.
  for (std::vector<std::string> args : {std::vector<std::string>{"upgrade"},
                                        {"upgrade", "acme/private"},
                                        {"outdated"},
                                        {"outdated", "acme/private"},
                                        {"outdated", "--json", "acme/private"},
                                        {"update"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    RunResult r = qob(args);
    EXPECT_EQ(r.code, 5) << r.out << r.err;
    EXPECT_THAT(r.err, HasSubstr("credentials refused (401 Unauthorized); " + login + "\n"));
    EXPECT_THAT(r.out + r.err, Not(HasSubstr("unreachable")));
  }
}

// A directory of the data home that someone else replaced by a link to
// one outside: the upgrade and the switch refuse, naming the path, and write
// nothing where it leads.
TEST_F(PackagesTest, NothingIsWrittenThroughALinkInTheDataHome) {
  for (const char* replaced : {"share", "profiles", "profiles/default"}) {
    for (bool upgrade : {true, false}) {
      SCOPED_TRACE(std::string(upgrade ? "upgrade" : "use") + " with " + replaced + " replaced");
      // The six rounds share one data home, and each leaves a link and installed versions behind.
      // Without this clearing the next round's install of 1.0.0 would meet the remains of the last
      // one.
      ASSERT_FALSE(base::fs::RemoveAll(qob.DataHome() + "/store"));
      for (const char* dir : {"packages", "profiles", "share"}) {
        ASSERT_FALSE(base::fs::RemoveAll(qob.DataHome() + "/" + dir));
      }
      ASSERT_FALSE(base::fs::RemoveAll(qob.tmp.Path("outside")));
      // The file serves as a marker: at the end it must be the only name in the directory and hold
      // the same text, so both a new file and an overwritten one would show.
      qob.tmp.Put("outside/keep", "not qob's");
      ASSERT_EQ(Push("acme/tool", "1.0.0").code, 0);
      ASSERT_EQ(Push("acme/tool", "2.0.0").code, 0);
      ASSERT_EQ(qob({"install", Ref("acme/tool:1.0.0")}).code, 0);
      // The switch needs both versions installed, with 2.0.0 put in last, so that going back to
      // 1.0.0 has something to change. In the upgrade round 2.0.0 must still be absent, because
      // installing it is the step under test.
      if (!upgrade) {
        ASSERT_EQ(qob({"install", Ref("acme/tool:2.0.0")}).code, 0);
      }
      const std::string at = qob.DataHome() + "/" + replaced;
      // The link can only be made once the real directory is gone, as symlink fails on a path that
      // exists. For "profiles/default" the parent stays a real directory, so that round tests a
      // link one level further down.
      ASSERT_FALSE(base::fs::RemoveAll(at));
      ASSERT_EQ(::symlink(qob.tmp.Path("outside").c_str(), at.c_str()), 0);
      RunResult r =
          upgrade ? qob({"install", Ref("acme/tool:2.0.0")}) : qob({"use", "acme/tool@1.0.0"});
      EXPECT_NE(r.code, 0);
      // Named by the path it refused on, which goes through the link.
      EXPECT_THAT(r.err, HasSubstr(at));
      EXPECT_THAT(r.err, HasSubstr(": path goes through a symbolic link"));
      EXPECT_EQ(support::Names(qob.tmp.Path("outside")), std::vector<std::string>{"keep"});
      EXPECT_EQ(qob.tmp.Read("outside/keep"), "not qob's");
    }
  }
}

}  // namespace
}  // namespace qob::tests::e2e
