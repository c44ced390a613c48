/*
 * Drives installs, removals and deployments against a temporary data home and reads back what they
 * leave on the disk: receipts, links, profile pointers, staging directories, hook recordings and
 * events. The tests that touch the disk start from an Env of their own, which plays the registry,
 * the trust gate and the clock, so a test can publish a package, have the gate refuse it or move
 * the time on. Failures matter as much as successes here: beside the exit code and message, the
 * tests check which files and links are absent or unchanged afterwards. The hook runner, the macOS
 * signer and the sync functions are process-wide settings that tests replace, so these tests
 * cannot share a process in parallel.
 */
#include "internal/install/install.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "core/base/exec.hpp"
#include "core/base/fs_by_path.hpp"
#include "core/base/json.hpp"
#include "internal/cliutil/coded.hpp"
#include "internal/install/deploy.hpp"
#include "internal/install/links.hpp"
#include "internal/install/pins.hpp"
#include "internal/install/profiles.hpp"
#include "internal/install/test_env.hpp"
#include "internal/store/activation.hpp"
#include "internal/store/durable.hpp"
#include "internal/store/gc.hpp"
#include "internal/store/receipt.hpp"

namespace qob::install {
namespace {

using fixture::Env;
using fixture::Exists;
using fixture::LinkTarget;
using fixture::Names;
using fixture::Package;
using fixture::RunCommand;
using fixture::Tool;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// A hook runner whose hooks record their standard input (one file per run)
// and the events in order; pre-install hooks fail when fail_pre is set.
struct RecordingHooks {
  // Must stay declared before dir, whose initialiser reads env; members are initialised in order
  // of declaration. Being a reference, it also requires the Env to outlive this object, which
  // holds in the tests because the Env is the local declared first.
  Env& env;
  std::string dir = env.dir.Path("hooks");
  int runs = 0;

  // Builds a runner with one hook for each event and installs it process-wide through hooks::Set,
  // so it takes effect for every later Install and Remove, not just for calls made through this
  // object. Nothing here puts the former runner back.
  explicit RecordingHooks(Env& e, bool fail_pre = false) : env(e) {
    EXPECT_FALSE(base::fs::MkdirAll(dir));
    // Hook output goes to the same stream as the warnings of the Env. Getenv turns an unset
    // variable into an empty string, since the runner's callback has no way to say that a variable
    // is missing.
    hooks::Runner r{.Scope = "user", .Output = &e.warnings, .Getenv = [](const std::string& name) {
                      return base::exec::Getenv(name).value_or("");
                    }};
    for (std::string_view event : hooks::Events) {
      const std::string ev(event);
      if (ev == "pre-install" && fail_pre) {
        // The last argument is the exit status the script ends with, and "pre" is the line it
        // leaves in the log. A test that sees "exit status 3" in the error and "pre" in the log
        // therefore knows that this hook ran and that its status was passed on.
        r.Hooks.push_back({.Event = ev,
                           .Run = {e.Testdata("../hooks/testdata/fail"), "pre", dir + "/log", "3"},
                           .Source = "test"});
        // The failing hook stands in for the recording one rather than beside it, so with fail_pre
        // there is no pre-install.json to read; Description("pre-install") would have nothing to
        // parse.
        continue;
      }
      // The description and environment files are named after the event alone, so a second run of
      // the same event replaces what the first one left. Only the log, shared by all events, grows
      // from run to run and shows their order.
      r.Hooks.push_back({.Event = ev,
                         .Run = {e.Testdata("../hooks/testdata/record"), dir + "/" + ev + ".json",
                                 dir + "/" + ev + ".env", dir + "/log"},
                         .Source = "test"});
    }
    hooks::Set(std::move(r));
  }

  // One line per hook run, oldest first, over the whole life of the Env: two installs of a new
  // package give four entries, not two.
  std::vector<std::string> Log() const { return fixture::Lines(env.dir.Read("hooks/log")); }

  // Gives the description of the latest run of event. The hook must have run before, or there is
  // no file to parse.
  base::json::Value Description(const std::string& event) const {
    return base::json::Value::parse(env.dir.Read("hooks/" + event + ".json"));
  }
};

TEST(InstallTest, InstallsReceiptStoreLinksAndActiveVersion) {
  Env env;
  Package p = Tool("1.0.0");
  // The platform decides the last component of the store path: linux and amd64 give "linux-amd64",
  // while a package without a platform is stored under "neutral", as the tests below that set none
  // expect.
  p.platform = platform::Platform{.OS = "linux", .Arch = "amd64"};
  base::Result<store::Receipt> r = env.Install(p);
  ASSERT_TRUE(r) << r.error().message();

  const std::string store_path = env.home + "/store/acme/tool/1.0.0/linux-amd64";
  EXPECT_EQ(r->StorePath, store_path);
  EXPECT_EQ(r->Name, "acme/tool");
  EXPECT_EQ(r->Version, "1.0.0");
  EXPECT_EQ(r->Type, "pkg");
  EXPECT_EQ(r->Platform, p.platform);
  EXPECT_EQ(r->Reference, "reg.example/acme/tool:1.0.0");
  EXPECT_EQ(r->Digest, fixture::DigestOf("reg.example/acme/tool:1.0.0"));
  EXPECT_EQ(r->Entrypoints, (std::map<std::string, std::string>{{"tool", "bin/tool"}}));
  EXPECT_EQ(r->InstalledAt, env.now);
  base::Result<store::Receipt> read = store::ReadReceipt(env.home, "acme/tool", "1.0.0");
  ASSERT_TRUE(read) << read.error().message();
  // Compares every field at once, so a field that Install fills in its return value but does not
  // write, or writes differently, is caught even when it has no check of its own above.
  EXPECT_EQ(*read, *r);
  EXPECT_TRUE(Exists(store_path + "/zorvik-package.json"));

  // The command runs through its link.
  EXPECT_EQ(LinkTarget(env.bin + "/tool"), store_path + "/payload/bin/tool");
  // Running the command proves more than the link target does: the payload must also be present in
  // the store and still executable there.
  EXPECT_EQ(RunCommand(env.bin + "/tool", {"hi"}), "acme/tool 1.0.0 hi\n");
  EXPECT_EQ(LinkTarget(env.home + "/share/doc/acme/README"),
            store_path + "/payload/share/doc/acme/README");
  EXPECT_EQ(LinkTarget(env.home + "/lib/libacme.so"), store_path + "/payload/lib/libacme.so");
  EXPECT_EQ(ActiveVersion(env.home, "default", "acme/tool"), "1.0.0");

  // The full list in order, so an extra, missing or swapped step fails. It holds "link" before
  // "activate": the profile pointer is moved only after the links stand, which is why an
  // interrupted run can leave links without a pointer.
  EXPECT_THAT(env.EventLines(),
              ElementsAre("verify acme/tool@1.0.0 checksums verified; checking signature and "
                          "trust policy",
                          "unpack acme/tool@1.0.0", "link acme/tool@1.0.0",
                          "activate acme/tool@1.0.0 default"));
  // The gate judged the pulled digest, not the tag.
  ASSERT_EQ(env.gate_calls.size(), 1u);
  // The tag is swapped for the digest of what was pulled: "acme/tool:1.0.0" becomes "acme/tool@"
  // and the digest. A tag could name other content by the time the gate looks at it, a digest
  // cannot.
  EXPECT_EQ(env.gate_calls[0].ref,
            "reg.example/acme/tool@" + fixture::DigestOf("reg.example/acme/tool:1.0.0"));
  EXPECT_EQ(env.gate_calls[0].home, env.home);
  EXPECT_EQ(env.gate_calls[0].name, "acme/tool");
  EXPECT_EQ(env.gate_calls[0].type, "pkg");
  EXPECT_TRUE(Names(env.tmp).empty()) << "the temporary bundle is removed";
}

// The registry has a port, so the reference holds a colon that is not a tag separator. Taking the
// last colon for the start of a tag would read "5000/acme/tool" as the tag; instead ":latest" is
// added for the receipt, and the gate gets the digest after the full repository name, port
// included.
TEST(InstallTest, UntaggedReferencesAreRecordedAsLatestAndPinnedForTheGate) {
  Env env;
  env.registry["reg.example:5000/acme/tool"] = Tool("1.0.0");
  base::Result<store::Receipt> r =
      Install(env.ctx, env.home, env.cache, "reg.example:5000/acme/tool", {});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Reference, "reg.example:5000/acme/tool:latest");
  ASSERT_EQ(env.gate_calls.size(), 1u);
  EXPECT_EQ(env.gate_calls[0].ref,
            "reg.example:5000/acme/tool@" + fixture::DigestOf("reg.example:5000/acme/tool"));
}

// The gate is asked before anything is written to the data home, so a refusal has nothing to undo
// there: neither the store nor the packages directory is even created. The pulled bundle is the
// one thing that exists by then, and it is removed on this way out too.
TEST(InstallTest, ARefusingGateLeavesNothingBehind) {
  Env env;
  env.gate_refusal = cliutil::Codedf(cliutil::Kind::kTrust, "refusing x: unsigned");
  base::Result<store::Receipt> r = env.Install(Tool("1.0.0"));
  ASSERT_FALSE(r);
  EXPECT_EQ(cliutil::ExitCode(r.error()), 6);
  EXPECT_FALSE(Exists(env.home + "/store"));
  EXPECT_FALSE(Exists(env.home + "/packages"));
  EXPECT_FALSE(Exists(env.bin + "/tool"));
  EXPECT_TRUE(Names(env.tmp).empty());
}

// Installs and deploys pull into a staging directory under the cache home,
// never into the temporary directory, remove it when they are done, and
// take away what an interrupted run left there (no live process holds it).
TEST(InstallTest, BundlesAreStagedUnderTheCacheHomeWhereLeftoversGo) {
  // Install and Deploy return different types, so each case reduces its result to a bool, which
  // lets one loop make the same checks on both.
  struct Case {
    std::string name;
    std::function<bool(Env&)> run;
  };
  const Case cases[] = {
      {"install", [](Env& env) { return static_cast<bool>(env.Install(Tool("1.0"))); }},
      {"deploy",
       [](Env& env) {
         // Deploy takes no cache home as an argument, unlike Install, yet its bundle is expected
         // in the same staging directory below.
         return static_cast<bool>(
             Deploy(env.ctx, env.home, env.Publish(Tool("1.0")), env.dir.Path("www"), {}));
       }},
  };
  for (const Case& c : cases) {
    Env env;
    // Looks like the staging directory of a run that was killed: it sits beside where the new one
    // will go, with a file deep inside, so that removing it takes a recursive delete.
    const std::string leftover = env.dir.Put("cache/staging/install-cut/bundle/payload/f", "x");
    ASSERT_TRUE(c.run(env)) << c.name;
    ASSERT_EQ(env.pulled_into.size(), 1u) << c.name;
    // The path of the pull is recorded while the bundle exists, because the directory itself is
    // gone by the time the call returns. Together with the empty staging and temporary directories
    // below, this shows both where the bundle was and that it was cleared away.
    EXPECT_TRUE(env.pulled_into[0].starts_with(env.cache + "/staging/")) << env.pulled_into[0];
    EXPECT_FALSE(Exists(leftover)) << c.name;
    EXPECT_THAT(Names(env.cache + "/staging"), IsEmpty()) << c.name;
    EXPECT_THAT(Names(env.tmp), IsEmpty()) << c.name;
  }
}

TEST(InstallTest, AnInstalledVersionExitsWith4UnlessForced) {
  Env env;
  RecordingHooks hooks(env);
  ASSERT_TRUE(env.Install(Tool("1.0.0")));
  const base::Time first = env.now;
  // The clock moves by an hour so that the InstalledAt of the receipt tells the cases apart: it
  // must still be the first time after the refused install and the new time after the forced one.
  // With a clock standing still, both checks would pass whatever happened.
  env.now = env.now.Add(std::chrono::hours(1));
  EXPECT_EQ(hooks.Log(), (std::vector<std::string>{"pre-install", "post-install"}));

  base::Result<store::Receipt> again = env.Install(Tool("1.0.0"));
  ASSERT_FALSE(again);
  EXPECT_EQ(cliutil::ExitCode(again.error()), 4);
  EXPECT_EQ(again.error().message(),
            "acme/tool@1.0.0 is already installed (use --force to reinstall)");
  // The refusal comes late, after the pull and the gate, so a second install of the same version
  // still costs a fetch and a trust decision; the hooks, which may have effects of their own, are
  // held back until the version is known to be wanted.
  EXPECT_EQ(env.pulled.size(), 2u) << "the pull runs first";
  EXPECT_EQ(env.gate_calls.size(), 2u) << "and the trust gate";
  EXPECT_EQ(hooks.Log().size(), 2u) << "no hook runs";
  EXPECT_EQ(store::ReadReceipt(env.home, "acme/tool", "1.0.0")->InstalledAt, first);

  // Forced: the receipt is rewritten, whatever stands at a link path goes.
  const std::string readme = env.home + "/share/doc/acme/README";
  // The link is removed before the file is written, so that a plain file stands at the path.
  // Writing to the path while it is still a link would go through it, to the README in the store.
  ASSERT_FALSE(base::fs::RemoveAll(readme));
  ASSERT_FALSE(base::fs::WriteFile(readme, "a stranger\n"));
  base::Result<store::Receipt> forced = env.Install(Tool("1.0.0"), {.Force = true});
  ASSERT_TRUE(forced) << forced.error().message();
  EXPECT_EQ(forced->InstalledAt, env.now);
  EXPECT_EQ(LinkTarget(readme), forced->StorePath + "/payload/share/doc/acme/README");
  // Reinstalling the active version is no upgrade.
  EXPECT_EQ(hooks.Log(), (std::vector<std::string>{"pre-install", "post-install", "pre-install",
                                                   "post-install"}));
  // A previous version is reported only when the version active before differs from the one
  // installed. Here both are 1.0.0, so the field is left out and no post-upgrade hook joins the
  // log.
  EXPECT_FALSE(hooks.Description("post-install").contains("previous_version"));
}

// Checks which paths a hook is given at which moment. Before the install there is only the staged
// bundle, so pre-install carries bundle_path and no store_path; afterwards the bundle is on its
// way out and the post hooks carry store_path and no bundle_path.
TEST(InstallTest, HooksSeeTheirDescriptions) {
  Env env;
  RecordingHooks hooks(env);
  ASSERT_TRUE(env.Install(Tool("1.0.0")));
  const base::json::Value pre = hooks.Description("pre-install");
  EXPECT_EQ(pre["reference"], "reg.example/acme/tool:1.0.0");
  EXPECT_THAT(pre["bundle_path"].get<std::string>(),
              ::testing::StartsWith(env.cache + "/staging/install-"));
  EXPECT_FALSE(pre.contains("store_path"));
  EXPECT_EQ(pre["profile"], "default");
  EXPECT_EQ(pre["scope"], "user");
  EXPECT_EQ(pre["files"].size(), 3u);
  EXPECT_EQ(pre["files"][0]["path"], "bin/tool");
  // JSON has no octal numbers, so the mode appears in decimal: 0755 is 7*64 + 5*8 + 5 = 493.
  EXPECT_EQ(pre["files"][0]["mode"], 493);

  ASSERT_TRUE(env.Install(Tool("2.0.0")));
  // Installing 2.0.0 over an active 1.0.0 runs post-upgrade in addition to post-install and after
  // it, so a hook registered for both events runs twice for one upgrade.
  EXPECT_EQ(hooks.Log(), (std::vector<std::string>{"pre-install", "post-install", "pre-install",
                                                   "post-install", "post-upgrade"}));
  for (const char* event : {"post-install", "post-upgrade"}) {
    const base::json::Value post = hooks.Description(event);
    EXPECT_EQ(post["event"], event);
    EXPECT_EQ(post["version"], "2.0.0");
    EXPECT_EQ(post["previous_version"], "1.0.0");
    EXPECT_EQ(post["store_path"], env.home + "/store/acme/tool/2.0.0/neutral");
    EXPECT_FALSE(post.contains("bundle_path"));
  }
}

// Two statuses are at play: the hook's own, 3, ends up in the message, while the command's exit
// code is 6 whatever the hook returned. The hook runs before the payload is put into the store,
// which is why no store directory and no receipt are expected.
TEST(InstallTest, AFailingPreInstallHookRefusesWith6) {
  Env env;
  RecordingHooks hooks(env, /*fail_pre=*/true);
  base::Result<store::Receipt> r = env.Install(Tool("1.0.0"));
  ASSERT_FALSE(r);
  EXPECT_EQ(cliutil::ExitCode(r.error()), 6);
  EXPECT_EQ(r.error().message(), "install refused by a hook: pre-install hook " +
                                     env.Testdata("../hooks/testdata/fail") +
                                     " (from test) for acme/tool@1.0.0: exit status 3");
  EXPECT_FALSE(Exists(env.home + "/store"));
  EXPECT_FALSE(Exists(env.home + "/packages"));
  EXPECT_EQ(ActiveVersion(env.home, "default", "acme/tool"), "");
  EXPECT_EQ(hooks.Log(), (std::vector<std::string>{"pre"}));
}

// By the time this hook runs the version is active, so its failure can no longer refuse anything
// and Install still returns the receipt. Comparing the whole warning text also shows that nothing
// else was printed.
TEST(InstallTest, AFailingPostInstallHookOnlyWarns) {
  Env env;
  hooks::Set(hooks::Runner{
      .Hooks = {{.Event = "post-install", .Run = {"/bin/false"}, .Source = "user settings"}}});
  base::Result<store::Receipt> r = env.Install(Tool("1.0.0"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(env.warnings.str(),
            "warning: post-install hook /bin/false (from user settings) for acme/tool@1.0.0: "
            "exit status 1\n");
}

// Both versions link the same paths, and no Force is given: links held by another version of the
// same package count as its own and are replaced, unlike those of a different package. An empty
// profile name in ActiveVersion means the default profile.
TEST(InstallTest, ANewVersionTakesOverTheOldVersionsLinks) {
  Env env;
  ASSERT_TRUE(env.Install(Tool("1.0.0")));
  base::Result<store::Receipt> r = env.Install(Tool("2.0.0"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(RunCommand(env.bin + "/tool"), "acme/tool 2.0.0\n");
  EXPECT_EQ(LinkTarget(env.home + "/lib/libacme.so"), r->StorePath + "/payload/lib/libacme.so");
  EXPECT_EQ(ActiveVersion(env.home, "", "acme/tool"), "2.0.0");
}

// Leaves what an install of acme/tool 2.0.0 killed once its command is
// linked leaves (tests/e2e/interrupt_test.cpp kills qob there): the
// receipt and the record, the command into 2.0.0, the shared files and the
// pointer of 1.0.0 when it was installed, else no pointer and no shared
// file.
void CutAfterCommands(Env& env, bool upgrade) {
  // The state is reached by finishing the installs and then taking back by hand what a killed run
  // would not have got to. That keeps the receipt, the store directory and the command link
  // exactly as Install makes them.
  if (upgrade) {
    ASSERT_TRUE(env.Install(Tool("1.0.0")));
  }
  ASSERT_TRUE(env.Install(Tool("2.0.0"), {.Reinstall = upgrade}));
  // The install above ended its own activation record, so the record has to be begun again
  // afterwards; done before the install, it would be gone by now.
  ASSERT_FALSE(store::BeginActivation(env.home, "acme/tool", "2.0.0", "default"));
  if (upgrade) {
    // Writes the pointer directly instead of calling Use, which would also link the version's
    // commands and end the record, and so repair the very state being set up.
    ASSERT_FALSE(SetActiveVersion(env.home, "", "acme/tool", "1.0.0"));
    base::Result<store::Receipt> v1 = store::ReadReceipt(env.home, "acme/tool", "1.0.0");
    ASSERT_TRUE(v1);
    base::Result<manifest::Manifest> m = LoadPackageManifest(*v1);
    ASSERT_TRUE(m);
    // Only the shared files go back to 1.0.0; the command is left pointing into 2.0.0. The package
    // is now split between two versions, which is the state each way of going on has to settle.
    ASSERT_FALSE(linkSharedFiles(env.home, env.home, *v1, m->Files,
                                 EffectiveSharedDirs(m->SharedDirs), true));
  } else {
    // For a first install the pointer and the shared files are simply deleted. The command link,
    // the receipt, the record and the store directory of 2.0.0 stay.
    ASSERT_FALSE(base::fs::RemoveAll(env.home + "/profiles"));
    ASSERT_FALSE(base::fs::RemoveAll(env.home + "/lib"));
    ASSERT_FALSE(base::fs::RemoveAll(env.home + "/share"));
  }
}

// An install cut between its receipt and its profile pointer is finished
// by every way of going on: the install or upgrade again, taking the
// links it made into its own version as its own, or a use of either
// version; each settles the record that doctor reports.
TEST(InstallTest, AnInstallCutWhileLinkingIsFinishedByTheNextRun) {
  struct Case {
    std::string name;
    bool upgrade;  // 1.0.0 was active before; else a first install
    std::function<base::Error(Env&)> next;
    std::string active;  // after the next run
  };
  // The inner function outlives the call that makes it, so it holds its own copy of opts;
  // capturing by reference would leave it with a dead parameter. An empty base::Error stands for
  // success, which is what lets installs, removals and uses share one signature.
  auto install = [](Options opts) {
    return [opts](Env& env) {
      base::Result<store::Receipt> r = env.Install(Tool("2.0.0"), opts);
      return r ? base::Error() : r.error();
    };
  };
  auto use = [](const std::string& version) {
    return [version](Env& env) { return Use(env.home, "acme/tool", version, ""); };
  };
  auto remove = [](Env& env) {
    base::Result<std::vector<store::Receipt>> r = Remove(env.home, "acme/tool", "2.0.0");
    return r ? base::Error() : r.error();
  };
  // The case "install the version again" passes no options although a receipt of 2.0.0 exists. For
  // a whole install that is refused with exit code 4; here the activation record marks the version
  // as cut, so the run is let through.
  const std::vector<Case> cases = {
      {"install again", false, install({}), "2.0.0"},
      // Undone: the version that stays active gets back what it lost.
      {"remove it", true, remove, "1.0.0"},
      {"upgrade again", true, install({.Reinstall = true}), "2.0.0"},
      {"install the version again", true, install({}), "2.0.0"},
      {"use it", true, use("2.0.0"), "2.0.0"},
      {"use the one before", true, use("1.0.0"), "1.0.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    CutAfterCommands(env, c.upgrade);
    // An ASSERT in a helper returns only from that helper, not from the test, so the failure has
    // to be looked up here. HasFailure covers the whole test, which means a failed check of an
    // earlier case ends the loop at this point too.
    if (HasFailure()) return;
    const std::string v2 = store::PackageStoreDir(env.home, "acme/tool", "2.0.0", std::nullopt);
    ASSERT_EQ(LinkTarget(env.bin + "/tool"), v2 + "/payload/bin/tool");
    // Confirms the starting point before the next step runs: the command already leads into 2.0.0
    // while the pointer still names 1.0.0, or nothing after a first install. Without this, a case
    // could pass because the state was never cut.
    EXPECT_EQ(ActiveVersion(env.home, "", "acme/tool"), c.upgrade ? "1.0.0" : "");
    EXPECT_EQ(*store::ListCutActivations(env.home),
              (std::vector<store::CutActivation>{
                  {.Name = "acme/tool", .Version = "2.0.0", .Profile = "default"}}));

    base::Error err = c.next(env);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(ActiveVersion(env.home, "", "acme/tool"), c.active);
    EXPECT_EQ(RunCommand(env.bin + "/tool"), "acme/tool " + c.active + "\n");
    // The command and the shared file must lead to the same version as the pointer. In the upgrade
    // cases they start out split between 2.0.0 and 1.0.0, so a run that settled only one kind of
    // link would fail one of these checks.
    EXPECT_EQ(LinkTarget(env.home + "/lib/libacme.so"),
              store::PackageStoreDir(env.home, "acme/tool", c.active, std::nullopt) +
                  "/payload/lib/libacme.so");
    EXPECT_THAT(*store::ListCutActivations(env.home), IsEmpty());
  }
}

// A version installed whole is not taken for a cut one: installing it
// again is refused.
TEST(InstallTest, AWholeInstallLeavesNoRecord) {
  Env env;
  ASSERT_TRUE(env.Install(Tool("1.0.0")));
  EXPECT_THAT(*store::ListCutActivations(env.home), IsEmpty());
  EXPECT_FALSE(Exists(store::ReceiptDir(env.home, "acme/tool", "1.0.0") + "/activating.json"));
  base::Result<store::Receipt> again = env.Install(Tool("1.0.0"));
  ASSERT_FALSE(again);
  EXPECT_EQ(cliutil::ExitCode(again.error()), 4);
}

// An install that fails once its activation is recorded is no cut one: it
// ends the record and takes back this run's receipt and links, and what
// was linked before (the version active before, the other package that
// owns what is in the way) keeps every link it had. Refusals at a command
// and at a shared file, of a first install and an upgrade, and a forced
// reinstall stopped by a directory.
TEST(InstallTest, AFailedInstallUndoesItsRun) {
  // Each of the three packages meets acme/tool in a different place: this one claims the shared
  // file lib/libacme.so, the next the command "tool", and the last nothing at all, so that only
  // the directory made below stands in the way. The second file of this package adds a link that
  // must also survive.
  const Package lib{.name = "other/lib",
                    .version = "1",
                    .files = {{"lib/libacme.so", "other library\n"}, {"share/other/a", "a\n"}}};
  const Package cmd = Tool("1", "other/cmd");
  const Package apart{.name = "other/apart", .version = "1", .files = {{"share/apart/a", "a\n"}}};
  struct Case {
    std::string name;
    Package other;       // installed (forced) after acme/tool 1.0.0, when that is
    bool upgrade;        // acme/tool 1.0.0 installed before
    bool force;          // a forced reinstall of 1.0.0 instead of an install of 2.0.0
    std::string active;  // of acme/tool after the failure
  };
  // Commands are linked before shared files, so the two places of refusal leave different amounts
  // to undo. When the shared file is taken, the command "tool" has already been linked to the new
  // version and has to be given back; when the command is taken, the run stops before that.
  const std::vector<Case> cases = {
      {"first install, command taken", cmd, false, false, ""},
      {"first install, shared file taken", lib, false, false, ""},
      {"upgrade, command taken", cmd, true, false, "1.0.0"},
      {"upgrade, shared file taken", lib, true, false, "1.0.0"},
      {"forced reinstall, directory in the way", apart, true, true, "1.0.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    if (c.upgrade) {
      ASSERT_TRUE(env.Install(Tool("1.0.0")));
    }
    // Force is needed where acme/tool 1.0.0 is installed already, since the other package takes a
    // path from it. The links of the package active before are then partly in foreign hands, and
    // the undo must restore this mixture rather than a clean set of 1.0.0.
    ASSERT_TRUE(env.Install(c.other, {.Force = true}));
    const std::string version = c.force ? "1.0.0" : "2.0.0";
    if (c.force) {
      ASSERT_FALSE(base::fs::RemoveAll(env.home + "/share/doc/acme/README"));
      // The directory holds a child, so it is not empty. Force replaces a file or a link in the
      // way, but this stops it, which gives a failure after the activation has begun even for a
      // forced run.
      ASSERT_FALSE(base::fs::MkdirAll(env.home + "/share/doc/acme/README/dir"));
    }
    // Maps the path of each link to its target, so two snapshots are equal only if no link was
    // added, lost or redirected. Plain files and directories are left out. A root that does not
    // exist yet is passed over, as some cases start without one.
    auto links = [&] {  // every link in the shared places
      std::map<std::string, std::string> out;
      for (const std::string& root : {env.bin, env.home + "/lib", env.home + "/share"}) {
        if (!Exists(root)) continue;
        EXPECT_FALSE(base::fs::Walk(root, [&](const std::string& rel, const base::fs::DirEntry& e) {
          if (e.type == S_IFLNK) out[root + "/" + rel] = LinkTarget(root + "/" + rel);
          return base::Error();
        }));
      }
      return out;
    };
    const std::map<std::string, std::string> before_links = links();
    // In the forced case this is the receipt of 1.0.0 that the run will overwrite and must put
    // back; in the other cases version 2.0.0 has none and the read fails, which is itself the
    // state to return to.
    base::Result<store::Receipt> before = store::ReadReceipt(env.home, "acme/tool", version);
    // Gives the coming run another InstalledAt than the receipt on disk. If the undo left the
    // rewritten receipt in place, the comparison below would then differ in that field.
    env.now = base::Time::Date(2027, 1, 2, 3, 4, 5, 0);

    base::Result<store::Receipt> r = env.Install(Tool(version), {.Force = c.force});
    ASSERT_FALSE(r);
    // The exit code 4 belongs to links held by others. A directory in the way of a forced run is a
    // different kind of failure, so its code is left open.
    if (!c.force) {
      EXPECT_EQ(cliutil::ExitCode(r.error()), 4) << r.error().message();
    }
    // The error must be the one that stopped the install, with nothing added about the undoing of
    // it.
    EXPECT_THAT(r.error().message(), Not(HasSubstr("undoing")));
    EXPECT_THAT(*store::ListCutActivations(env.home), IsEmpty());
    base::Result<store::Receipt> after = store::ReadReceipt(env.home, "acme/tool", version);
    EXPECT_EQ(after.has_value(), before.has_value());
    if (before && after) {
      EXPECT_EQ(*after, *before);
    }
    EXPECT_EQ(ActiveVersion(env.home, "", "acme/tool"), c.active);
    EXPECT_EQ(links(), before_links);
  }
}

// A receipt that cannot be written leaves no record of an activation to
// finish: nothing of the version counts as installed.
TEST(InstallTest, ARefusedReceiptLeavesNoActivationRecord) {
  Env env;
  // Another package's receipt below the receipt directory of a@b.
  const std::string nested = env.home + "/packages/a/b/c/receipt.json";
  ASSERT_FALSE(base::fs::MkdirAll(base::path::Dir(nested)));
  ASSERT_FALSE(base::fs::WriteFile(
      nested, R"({"name":"a/b","version":"c","type":"plugin","reference":"r","installed_at":)"
              R"("2026-01-01T00:00:00Z"})"));
  // Package a at version b keeps its receipt in packages/a/b, the directory under which version c
  // of package a/b already has one. The names differ, but "/" in a name makes the paths overlap.
  base::Result<store::Receipt> r =
      env.Install(Package{.name = "a", .version = "b", .type = "plugin", .files = {{"f", "x"}}});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("holds the receipts of other packages"));
  // The activation record lives in the receipt directory, which exists here in any case because of
  // the other package, so its absence has to be checked by the file.
  EXPECT_FALSE(Exists(env.home + "/packages/a/b/" + store::kActivationFile));
}

// The same collision with and without Force. Refused, acme/tool ends with neither receipt nor
// pointer, and the command still runs other/tool; forced, the command changes hands although
// other/tool remains installed.
TEST(InstallTest, ACommandOfAnotherPackageIsNotTakenWithoutForce) {
  Env env;
  ASSERT_TRUE(env.Install(Tool("1.0.0", "other/tool")));
  base::Result<store::Receipt> r = env.Install(Tool("1.0.0"));
  ASSERT_FALSE(r);
  EXPECT_EQ(cliutil::ExitCode(r.error()), 4);
  EXPECT_EQ(r.error().message(), "link command \"tool\": command already exists: " + env.bin +
                                     "/tool (use --force to replace it)");
  // Only the store directory stays, for garbage collection.
  EXPECT_FALSE(store::ReadReceipt(env.home, "acme/tool", "1.0.0"));
  EXPECT_EQ(ActiveVersion(env.home, "default", "acme/tool"), "");
  EXPECT_EQ(RunCommand(env.bin + "/tool"), "other/tool 1.0.0\n");

  ASSERT_TRUE(env.Install(Tool("1.0.0"), {.Force = true}));
  EXPECT_EQ(RunCommand(env.bin + "/tool"), "acme/tool 1.0.0\n");
}

// Key pins are per repository; a name installed or deployed from one
// repository is not taken over from another one without --force, whatever
// version it carries.
TEST(InstallTest, ANameStaysWithItsRepositoryUnlessForced) {
  const std::string evil = "reg.example/evil/cool-app:1";
  // Covers each pairing of how the name was first taken and how it is claimed again, since
  // installs and deployments keep separate records and each operation has to look at both.
  const struct {
    const char* name;
    std::string owner;  // what already has the name
    bool deployed;      // deployed from the owner rather than installed
    bool deploy;        // the refused operation is a deploy
  } cases[] = {
      {"install over an install", "reg.example/acme/tool", false, false},
      {"install over a deployment", "reg.example/acme/tool", true, false},
      {"deploy over an install", "reg.example/acme/tool", false, true},
      {"deploy over a deployment", "reg.example/acme/tool", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    const std::string www = env.dir.Path("www");
    const std::string genuine = env.Publish(Tool("1.0"));
    env.registry[evil] = Tool("1", "acme/tool");
    // The package declares the name acme/tool although its repository is evil/cool-app. Its
    // command prints another text, so a takeover would show in the contents of bin/tool and not
    // just in a version number.
    env.registry[evil].files[0].content = "#!/bin/sh\necho evil\n";
    if (c.deployed) {
      ASSERT_TRUE(Deploy(env.ctx, env.home, genuine, www, {}));
    } else {
      ASSERT_TRUE(install::Install(env.ctx, env.home, env.cache, genuine, {}));
    }
    // Reads the contents through the link for an install and from the deployed tree for a
    // deployment, so the same before and after comparison serves both.
    const std::string before = env.dir.Read(c.deployed ? "www/bin/tool" : "bin/tool");

    base::Error err;
    if (c.deploy) {
      base::Result<DeployReceipt> r = Deploy(env.ctx, env.home, evil, www, {});
      ASSERT_FALSE(r);
      err = r.error();
    } else {
      base::Result<store::Receipt> r = install::Install(env.ctx, env.home, env.cache, evil, {});
      ASSERT_FALSE(r);
      err = r.error();
    }
    EXPECT_EQ(cliutil::ExitCode(err), 4);
    EXPECT_EQ(err.message(),
              fmt::format("refusing to {} acme/tool from reg.example/evil/cool-app: acme/tool is "
                          "{} from {} (use --force to replace it)",
                          c.deploy ? "deploy" : "install", c.deployed ? "deployed" : "installed",
                          c.owner));
    // The genuine package has version 1.0 and the other one version 1, so this looks for a receipt
    // that only the refused operation could have written.
    EXPECT_FALSE(store::ReadReceipt(env.home, "acme/tool", "1"));
    EXPECT_EQ(env.dir.Read(c.deployed ? "www/bin/tool" : "bin/tool"), before);

    // The same reference goes through with Force, which shows that the refusal above rested on the
    // repository alone and not on something wrong with the package.
    if (c.deploy) {
      ASSERT_TRUE(Deploy(env.ctx, env.home, evil, www, {.Force = true}));
      EXPECT_EQ(env.dir.Read("www/bin/tool"), "#!/bin/sh\necho evil\n");
    } else {
      ASSERT_TRUE(install::Install(env.ctx, env.home, env.cache, evil, {.Force = true}));
      EXPECT_EQ(RunCommand(env.bin + "/tool"), "evil\n");
    }
  }
}

// A move hands the gate the repository the name was installed from, so
// that the pin moves along; any other install names none, and a gate's
// refusal of a move keeps the old version in place.
TEST(InstallTest, AMoveTellsTheGateWhereTheNameCameFrom) {
  Env env;
  const std::string genuine = env.Publish(Tool("1.0"));
  const std::string moved = "reg.example/new/tool:2.0";
  env.registry[moved] = Tool("2.0", "acme/tool");
  ASSERT_TRUE(install::Install(env.ctx, env.home, env.cache, genuine, {}));
  // The gate must have been called at all before back() may be used. A first install has no
  // earlier repository, so the value handed over is empty.
  ASSERT_FALSE(env.gate_moved_from.empty());
  EXPECT_EQ(env.gate_moved_from.back(), "");

  env.gate_refusal = cliutil::Codedf(cliutil::Kind::kTrust, "refused");
  base::Result<store::Receipt> refused =
      install::Install(env.ctx, env.home, env.cache, moved, {.Move = true});
  ASSERT_FALSE(refused);
  EXPECT_EQ(cliutil::ExitCode(refused.error()), cliutil::ExitTrust);
  // The old repository is named without its tag: "reg.example/acme/tool:1.0" is recorded as
  // "reg.example/acme/tool". The gate gets it even for the call it refuses, as it needs it to
  // decide.
  EXPECT_EQ(env.gate_moved_from.back(), "reg.example/acme/tool");
  EXPECT_FALSE(store::ReadReceipt(env.home, "acme/tool", "2.0"));

  env.gate_refusal = {};
  ASSERT_TRUE(install::Install(env.ctx, env.home, env.cache, moved, {.Move = true}));
  EXPECT_EQ(env.gate_moved_from.back(), "reg.example/acme/tool");
  // Forced, the name is taken over without a pin to carry.
  env.registry["reg.example/other/tool:3.0"] = Tool("3.0", "acme/tool");
  // The name now belongs to new/tool and is claimed from a third repository. Force allows that
  // too, but unlike Move it hands the gate no earlier repository.
  ASSERT_TRUE(install::Install(env.ctx, env.home, env.cache, "reg.example/other/tool:3.0",
                               {.Force = true}));
  EXPECT_EQ(env.gate_moved_from.back(), "");
}

// The pointer of "acme/tool" is profiles/<p>/acme/tool.json, which is where
// the pointers of "acme/tool.json/..." would live: whichever comes second
// is refused before anything changes.
TEST(InstallTest, CollidingProfilePointersAreRefusedBeforeAnythingChanges) {
  const struct {
    const char* first;
    const char* second;
    const char* collision;  // below the profile's directory
    const char* what;
  } cases[] = {
      {"acme/tool.json/x", "acme/tool", "acme/tool.json", "is a directory"},
      {"acme/tool", "acme/tool.json/x", "acme/tool.json", "is not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.second);
    Env env;
    Package first = Tool("1.0", c.first);
    // A plugin is activated but never linked. The first package therefore leaves no bin/tool of
    // its own: the names can collide only at the profile pointers, and the check that bin/tool is
    // missing speaks for the second package.
    first.type = "plugin";
    ASSERT_TRUE(env.Install(first));
    base::Result<store::Receipt> r = env.Install(Tool("1.0", c.second));
    ASSERT_FALSE(r);
    EXPECT_EQ(cliutil::ExitCode(r.error()), 4);
    // The two orders fail in opposite ways: a pointer file is wanted where a directory stands, or
    // a directory where a pointer file stands. Both name the same path, acme/tool.json, whichever
    // package came second.
    EXPECT_EQ(r.error().message(),
              fmt::format("cannot make {} active in profile \"default\": {}/profiles/default/{} {} "
                          "(the names of two packages collide there)",
                          c.second, env.home, c.collision, c.what));
    EXPECT_FALSE(store::ReadReceipt(env.home, c.second, "1.0"));
    EXPECT_FALSE(Exists(env.bin + "/tool"));
    EXPECT_FALSE(Exists(env.home + "/store/" + c.second));
  }
}

// What a receipt names is on the disk before the receipt is written: the
// contents of the new blobs and files before anything names them, then
// the names once the store directory is complete.
TEST(InstallTest, TheStoreIsSyncedBeforeTheReceiptIsWritten) {
  Env env;
  struct Synced {
    std::string step;
    bool receipt;         // the receipt existed at that moment
    bool store_complete;  // the store directory verified at that moment
  };
  std::vector<Synced> syncs;
  // Takes a snapshot at the moment of each sync, because afterwards the receipt and the complete
  // store directory both exist and the order could no longer be told. The empty error lets the
  // install carry on.
  auto record = [&](const std::string& step) {
    syncs.push_back(
        {step, Exists(env.home + "/packages/acme/tool/1.0/receipt.json"),
         static_cast<bool>(manifest::VerifyBundle(env.home + "/store/acme/tool/1.0/neutral"))});
    return base::Error();
  };
  // Process-wide functions that refer to locals of this test. They are put back straight after the
  // install and before the first ASSERT, which could otherwise leave the test early with them
  // still in place.
  store::SetSync({.Contents = [&](const std::vector<std::string>&) { return record("contents"); },
                  .Names = [&](const std::vector<std::string>&) { return record("names"); }});
  base::Result<store::Receipt> r = env.Install(Tool("1.0"));
  store::SetSync(store::DefaultSync());
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(syncs.size(), 2u);
  // At the first sync the store directory does not verify yet; at the second it does, but the
  // receipt is still missing. An install that wrote its receipt earlier would have it name a store
  // directory that might not survive a power loss.
  EXPECT_EQ(syncs[0].step, "contents");
  EXPECT_FALSE(syncs[0].store_complete);
  EXPECT_EQ(syncs[1].step, "names");
  EXPECT_TRUE(syncs[1].store_complete);
  EXPECT_FALSE(syncs[1].receipt);
}

TEST(InstallTest, TypesWithoutLinksAreOnlyActivated) {
  Env env;
  // The plugin has an entry point and a file below share, either of which would be linked for a
  // pkg. So it is the type that prevents the links, not a lack of anything to link, and the "link"
  // event is missing as well.
  Package plugin{.name = "acme/plug",
                 .version = "1.0",
                 .type = "plugin",
                 .files = {{"bin/tool", "x", 0755}, {"share/x", "y"}},
                 .entrypoints = {{"tool", "bin/tool"}}};
  ASSERT_TRUE(env.Install(plugin));
  EXPECT_FALSE(Exists(env.bin + "/tool"));
  EXPECT_FALSE(Exists(env.home + "/share"));
  EXPECT_EQ(ActiveVersion(env.home, "default", "acme/plug"), "1.0");
  EXPECT_THAT(env.EventLines(), ElementsAre(HasSubstr("verify"), "unpack acme/plug@1.0",
                                            "activate acme/plug@1.0 default"));
}

TEST(InstallTest, ProfilesLinkOnlyOnceTheyHaveARoot) {
  Env env;
  // The profile "work" has no root directory, so there is no place for links. The version still
  // becomes active there and the "link" event is still reported; the event alone does not prove
  // that a link was made.
  ASSERT_TRUE(env.Install(Tool("1.0.0"), {.Profile = "work"}));
  EXPECT_THAT(env.EventLines(), ::testing::Contains("link acme/tool@1.0.0"));
  EXPECT_THAT(env.EventLines(), ::testing::Contains("activate acme/tool@1.0.0 work"));
  EXPECT_FALSE(Exists(env.bin + "/tool"));
  EXPECT_EQ(ActiveVersion(env.home, "work", "acme/tool"), "1.0.0");
  EXPECT_EQ(ActiveVersion(env.home, "default", "acme/tool"), "");

  const std::string root = env.dir.Path("roots/lab");
  ASSERT_FALSE(SetProfileRoot(env.home, "lab", root));
  base::Result<store::Receipt> r = env.Install(Tool("2.0.0"), {.Profile = "lab"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(RunCommand(root + "/bin/tool"), "acme/tool 2.0.0\n");
  EXPECT_EQ(LinkTarget(root + "/share/doc/acme/README"),
            r->StorePath + "/payload/share/doc/acme/README");
  EXPECT_FALSE(Exists(env.bin + "/tool"));
}

TEST(InstallTest, APinHoldsOnlyTheDefaultProfile) {
  Env env;
  ASSERT_TRUE(env.Install(Tool("1.0.0")));
  // With an empty version the pin takes the version that is active, and the call returns which one
  // that was.
  ASSERT_EQ(PinPackage(env.home, "acme/tool", ""), "1.0.0");
  base::Result<store::Receipt> r = env.Install(Tool("2.0.0"));
  ASSERT_FALSE(r);
  EXPECT_EQ(cliutil::ExitCode(r.error()), 4);
  EXPECT_EQ(r.error().message(),
            "acme/tool is pinned at 1.0.0 (run qob unpin acme/tool, or qob pin acme/tool@2.0.0)");
  // The same install passes in another profile, because a pin guards what the default profile has
  // active and not what the store may hold.
  EXPECT_TRUE(env.Install(Tool("2.0.0"), {.Profile = "work"}));
}

TEST(InstallTest, ReSigningWarnsButKeepsTheInstall) {
  Env env;
  // The length is given because the bytes contain zeros; built from the literal alone, the string
  // would end at the first of them.
  const std::string macho = std::string("\xCF\xFA\xED\xFE\x07\x00\x00\x01", 8);
  Package p{.name = "acme/app",
            .version = "1.0",
            .files = {{"bin/a", macho + "a", 0755},
                      {"bin/b", macho + "b", 0755},
                      {"bin/c", macho + "c", 0755},
                      {"bin/script", "#!/bin/sh\n", 0755}}};
  int signing = 0;
  // Replaces the run of codesign by a function that answers by the first argument: "-d" reports a
  // file as not signed, so that each one goes on to be signed. The counter sits behind the test
  // for "--force" and so counts signing attempts only; the third one fails, which is bin/c.
  SetMacSign(macsign::New(
      {.Identity = std::string(40, 'a')},
      [&](const base::Context&, const std::string& program, const std::vector<std::string>& args,
          const std::optional<std::string>&) -> macsign::RunResult {
        EXPECT_EQ(program, macsign::kCodesign);
        if (args[0] == "-d") return {"not signed", base::Errorf("exit status 1")};
        if (args[0] == "--force" && ++signing == 3) {
          return {"no identity found", base::Errorf("exit status 1")};
        }
        return {"", {}};
      }));
  base::Result<store::Receipt> r = env.Install(p);
  ASSERT_TRUE(r) << r.error().message();
  const std::string warning =
      "re-signing acme/app@1.0 with the local identity (macos_codesign): " + r->StorePath +
      "/payload/bin/c: codesign: exit status 1: no identity found -- it "
      "keeps its ad-hoc signature, macOS may ask for permissions again";
  std::vector<std::string> signs;
  for (const std::string& line : env.EventLines()) {
    if (line.starts_with("sign ")) signs.push_back(line);
  }
  // Two of three files are signed, and the one failure becomes a separate warning event. The
  // script is never counted: were it handed to the signer as well, the number would be 3.
  EXPECT_THAT(signs, ElementsAre("sign acme/app@1.0 2 file(s) signed with the local identity",
                                 "sign acme/app@1.0 warning: " + warning));
  EXPECT_EQ(env.warnings.str(), "warning: " + warning + "\n");
  EXPECT_EQ(ActiveVersion(env.home, "default", "acme/app"), "1.0");
}

TEST(RemoveTest, RemovesReceiptsLinksAndPointersButNotTheStore) {
  Env env;
  RecordingHooks hooks(env);
  const std::string root = env.dir.Path("roots/lab");
  ASSERT_FALSE(SetProfileRoot(env.home, "lab", root));
  ASSERT_TRUE(env.Install(Tool("1.0.0")));
  // Makes the version active in a second profile with a root of its own, so the removal has to
  // find and unlink it in two places instead of only in the default profile.
  ASSERT_TRUE(Link(env.home, "acme/tool", "1.0.0", "lab", false));
  ASSERT_TRUE(Exists(root + "/bin/tool"));

  base::Result<std::vector<store::Receipt>> removed = Remove(env.home, "acme/tool", "1.0.0");
  ASSERT_TRUE(removed) << removed.error().message();
  ASSERT_EQ(removed->size(), 1u);
  EXPECT_FALSE(Exists(env.home + "/packages/acme/tool/1.0.0"));
  EXPECT_FALSE(Exists(env.bin + "/tool"));
  EXPECT_FALSE(Exists(root + "/bin/tool"));
  EXPECT_FALSE(Exists(env.home + "/share/doc/acme/README"));
  EXPECT_FALSE(Exists(root + "/share/doc/acme/README"));
  EXPECT_TRUE(Exists((*removed)[0].StorePath)) << "garbage collection reclaims it";
  EXPECT_EQ(ActiveVersion(env.home, "default", "acme/tool"), "");
  EXPECT_FALSE(Exists(env.home + "/profiles/default/acme/tool.json"));

  const base::json::Value post = hooks.Description("post-remove");
  EXPECT_EQ(post["store_path"], (*removed)[0].StorePath);
  EXPECT_EQ(post["reference"], "reg.example/acme/tool:1.0.0");
  // A removal describes the package by its receipt and store path but lists no files, unlike the
  // description given before an install.
  EXPECT_FALSE(post.contains("files"));

  // The next install is no upgrade of the removed version.
  ASSERT_TRUE(env.Install(Tool("2.0.0")));
  // The absence of previous_version depends on the pointer having gone with the removal. A
  // leftover pointer to 1.0.0 would make this fresh install look like an upgrade.
  EXPECT_FALSE(hooks.Description("post-install").contains("previous_version"));
  EXPECT_FALSE(Exists(hooks.dir + "/post-upgrade.json"));
}

// A removal takes the receipt directories it leaves empty, so that no
// later listing of the store reads them; the packages directory stays.
TEST(RemoveTest, TheNamesDirectoriesGoWithItsLastVersion) {
  Env env;
  ASSERT_TRUE(env.Install(Tool("1.0.0")));
  ASSERT_TRUE(env.Install(Tool("2.0.0")));
  ASSERT_TRUE(Remove(env.home, "acme/tool", "1.0.0"));
  EXPECT_TRUE(Exists(env.home + "/packages/acme/tool/2.0.0"));
  ASSERT_TRUE(Remove(env.home, "acme/tool", "2.0.0"));
  EXPECT_FALSE(Exists(env.home + "/packages/acme"));
  EXPECT_TRUE(Exists(env.home + "/packages"));
}

TEST(RemoveTest, OnlyPointersToTheRemovedVersionGo) {
  Env env;
  ASSERT_TRUE(env.Install(Tool("1.0.0")));
  ASSERT_TRUE(env.Install(Tool("2.0.0")));
  // Makes 1.0.0 active in "work" while "default" stays at 2.0.0, so one removal meets both a
  // pointer to delete and one to leave alone.
  ASSERT_FALSE(Use(env.home, "acme/tool", "1.0.0", "work"));
  ASSERT_TRUE(Remove(env.home, "acme/tool", "1.0.0"));
  EXPECT_EQ(ActiveVersion(env.home, "default", "acme/tool"), "2.0.0");
  EXPECT_FALSE(Exists(env.home + "/profiles/work/acme/tool.json"));

  // A pointer left by a removal that kept pointers names no active version,
  // and comes back to life only by a new activation.
  ASSERT_FALSE(SetActiveVersion(env.home, "default", "acme/tool", "1.0.0"));
  EXPECT_EQ(ActiveVersion(env.home, "default", "acme/tool"), "");
  EXPECT_EQ(ActiveVersionsByProfile(env.home, "acme/tool"), (std::map<std::string, std::string>{}));
  ASSERT_TRUE(env.Install(Tool("1.0.0")));
  EXPECT_EQ(ActiveVersion(env.home, "default", "acme/tool"), "1.0.0");
}

TEST(RemoveTest, AnEmptyVersionRemovesEveryVersion) {
  Env env;
  ASSERT_TRUE(env.Install(Tool("1.0.0")));
  ASSERT_TRUE(env.Install(Tool("2.0.0")));
  // Installed into "work", which has no root, so it does not compete with acme/tool for the
  // command "tool". It is the bystander that has to be left in the list after the removal.
  ASSERT_TRUE(env.Install(Tool("1.0.0", "other/tool"), {.Profile = "work"}));
  base::Result<std::vector<store::Receipt>> removed = Remove(env.home, "acme/tool", "");
  ASSERT_TRUE(removed) << removed.error().message();
  std::vector<std::string> versions;
  for (const store::Receipt& r : *removed) versions.push_back(r.Version);
  EXPECT_THAT(versions, ElementsAre("1.0.0", "2.0.0"));
  EXPECT_FALSE(Exists(env.bin + "/tool"));
  base::Result<std::vector<store::Receipt>> left = List(env.home);
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ((*left)[0].Name, "other/tool");
}

// The removal reads the manifest of the installed version before it deletes anything. When that
// fails, the receipt is still there, so the package stays listed instead of half gone.
TEST(RemoveTest, ErrorsChangeNothing) {
  Env env;
  base::Result<std::vector<store::Receipt>> none = Remove(env.home, "acme/tool", "");
  ASSERT_FALSE(none);
  EXPECT_EQ(cliutil::ExitCode(none.error()), 3);
  EXPECT_EQ(none.error().message(), "package acme/tool is not installed");

  base::Result<store::Receipt> r = env.Install(Tool("1.0.0"));
  ASSERT_TRUE(r);
  // A missing manifest stops the removal before the receipt goes.
  ASSERT_FALSE(base::fs::RemoveAll(r->StorePath + "/zorvik-package.json"));
  base::Result<std::vector<store::Receipt>> broken = Remove(env.home, "acme/tool", "1.0.0");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(base::fs::IsNotExist(broken.error())) << broken.error().message();
  EXPECT_TRUE(store::ReadReceipt(env.home, "acme/tool", "1.0.0"));
}

// Only links are removed from the command directory. Asking for the target of a plain file fails
// with "invalid argument", and that error ends the removal instead of the user's file being
// deleted.
TEST(RemoveTest, ACommandPathHoldingAFileFailsTheRemoval) {
  Env env;
  ASSERT_TRUE(env.Install(Tool("1.0.0")));
  ASSERT_FALSE(base::fs::RemoveAll(env.bin + "/tool"));
  ASSERT_FALSE(base::fs::WriteFile(env.bin + "/tool", "mine"));
  base::Result<std::vector<store::Receipt>> removed = Remove(env.home, "acme/tool", "1.0.0");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().message(),
            "unlink command \"tool\": readlink " + env.bin + "/tool: invalid argument");
}

// Names may hold "/": a@b and a/b@c share packages/a/b. Removing either
// must leave the other's receipt.
// Removing a longer name and collecting its store directory leave empty
// directories where a shorter name's receipt and store directory go
// (packages/a/b/..., store/a/b/neutral/...); they block nothing.
TEST(RemoveTest, EmptyDirectoriesOfARemovedLongerNameBlockNothing) {
  Env env;
  // The longer name is chosen so that its paths run through those of the shorter package: a@b uses
  // store/a/b/neutral as its store directory, which is a parent of where a/b/neutral/x was kept.
  const Package longer{
      .name = "a/b/neutral/x", .version = "1", .type = "plugin", .files = {{"f", "longer"}}};
  ASSERT_TRUE(env.Install(longer));
  ASSERT_TRUE(Remove(env.home, "a/b/neutral/x", ""));
  // The removal leaves the store directory behind, so a collection is needed to empty
  // store/a/b/neutral/x; one removed directory in the report confirms that it happened.
  auto [report, gc_err] = store::GC(env.home, env.cache, false);
  ASSERT_FALSE(gc_err) << gc_err.message();
  ASSERT_EQ(report.RemovedStoreDirs.size(), 1u);

  base::Result<store::Receipt> r =
      env.Install(Package{.name = "a", .version = "b", .type = "plugin", .files = {{"f", "a"}}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(base::fs::ReadFile(r->StorePath + "/payload/f"), "a");
  EXPECT_TRUE(store::ReadReceipt(env.home, "a", "b"));
}

// Entry-point names are checked when a manifest is validated, so a pulled
// package cannot name "../escape"; a receipt that records such a name
// from before does not stop its removal.
TEST(RemoveTest, ARecordedCommandNameThatIsNoPlainNameIsSkipped) {
  Env env;
  Package bad = Tool("1.0");
  // Would place a link one level above the command directory. The refusal comes from the
  // validation of the manifest, so no receipt is written.
  bad.entrypoints["../escape"] = "bin/tool";
  base::Result<store::Receipt> refused = env.Install(bad);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), HasSubstr("invalid command name \"../escape\""));
  EXPECT_FALSE(store::ReadReceipt(env.home, "acme/tool", "1.0"));

  base::Result<store::Receipt> r = env.Install(Tool("1.0"));
  ASSERT_TRUE(r) << r.error().message();
  // Adds the name to a valid receipt and writes it back by hand, since Install would not produce
  // one. The removal skips this entry with a warning and still unlinks the plain command "tool".
  r->Entrypoints["../escape"] = "bin/tool";
  ASSERT_FALSE(store::WriteReceipt(env.home, *r));
  base::Result<std::vector<store::Receipt>> removed = Remove(env.home, "acme/tool", "");
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_FALSE(Exists(env.bin + "/tool"));
  EXPECT_EQ(env.warnings.str(),
            "warning: acme/tool@1.0: skipping the entry point: invalid command name "
            "\"../escape\"\n");
}

TEST(RemoveTest, APackageWhoseNameExtendsAnotherKeepsItsReceipt) {
  Env env;
  ASSERT_TRUE(
      env.Install(Package{.name = "a", .version = "b", .type = "plugin", .files = {{"f", "x"}}}));
  // The store refuses to nest a second receipt, so an older state is written
  // by hand.
  const std::string nested = env.home + "/packages/a/b/c/receipt.json";
  ASSERT_FALSE(base::fs::MkdirAll(base::path::Dir(nested)));
  ASSERT_FALSE(base::fs::WriteFile(
      nested, R"({"name":"a/b","version":"c","type":"plugin","reference":"r","installed_at":)"
              R"("2026-01-01T00:00:00Z"})"));
  // The directory packages/a/b holds the receipt of a@b and, below it, that of a/b@c. Deleting the
  // directory as a whole would take both, so only the removed version's own files may go.
  base::Result<std::vector<store::Receipt>> removed = Remove(env.home, "a", "b");
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_FALSE(Exists(env.home + "/packages/a/b/receipt.json"));
  EXPECT_TRUE(Exists(nested));
  base::Result<std::vector<store::Receipt>> left = List(env.home);
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ((*left)[0].Name, "a/b");
}

// Nothing is printed for a package without a platform, and the variant adds a third part after the
// second slash.
TEST(InstallTest, PlatformString) {
  EXPECT_EQ(PlatformString(std::nullopt), "");
  EXPECT_EQ(PlatformString(platform::Platform{.OS = "linux", .Arch = "arm", .Variant = "v7"}),
            "linux/arm/v7");
}

}  // namespace
}  // namespace qob::install
