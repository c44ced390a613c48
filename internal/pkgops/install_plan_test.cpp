// Install and upgrade planning and plan execution against a real registry.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "core/base/fs_by_path.hpp"
#include "internal/cliutil/coded.hpp"
#include "internal/install/deploy.hpp"
#include "internal/install/pins.hpp"
#include "internal/pkgops/internal.hpp"
#include "internal/pkgops/test_env.hpp"
#include "internal/store/activation.hpp"
#include "tests/support/fake_registry.hpp"

namespace qob::pkgops {
namespace {

using testing::ClosedHost;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::kBg;
using testing::Lines;
using ::testing::Not;
using ::testing::StartsWith;

// Exercises the planning calls of ops_ on packages published moments before, compares the returned
// Plan field by field, and hands many of those plans to Execute to check the counts, the output
// lines and the state left under home_. Planning and execution are separate calls, so some tests
// change the registry in between to see how a plan that has gone stale is refused. Blockers and
// unchecked packages travel inside a successfully returned plan, whereas a malformed reference or
// an unfetchable package makes planning itself fail. Other tests write their plans by hand, to put
// steps of different kinds and outcomes in one run.
class PlanInstallTest : public testing::StoreTest {};

TEST_F(PlanInstallTest, OneInstallChangeWithTheTagsIdentity) {
  const std::string ref = Publish("acme/tool", "1.0");
  // The third argument is the tag when it differs from the version: this puts version 1.0 under
  // latest as well. The untagged plan further down needs it, because publishing 1.0 alone makes no
  // latest tag.
  Publish("acme/tool", "1.0", "latest");
  base::Result<Plan> plan = ops_.PlanInstall(kBg, ref, "");
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(plan->Request, (Request{.Kind = "install", .Reference = ref}));
  // The digest is part of the change, so the plan holds the content the tag named at planning time
  // and not just the tag. Execution compares against it, as InstallsOnlyWhatWasReviewed shows.
  EXPECT_THAT(plan->Steps(), ElementsAre(Change{.Action = "install",
                                                .Package = "acme/tool",
                                                .To = "1.0",
                                                .Reference = ref,
                                                .Digest = Digest(ref)}));
  EXPECT_THAT(plan->Blockers, IsEmpty());
  EXPECT_THAT(plan->Notes, ElementsAreArray(internal::installNotes));

  // Without a tag the change pulls latest and the request keeps what was
  // typed, so planning it again gives the same plan.
  base::Result<Plan> untagged = ops_.PlanInstall(kBg, Repo("acme/tool"), "");
  ASSERT_TRUE(untagged) << untagged.error().message();
  EXPECT_EQ(untagged->Request.Reference, Repo("acme/tool"));
  EXPECT_EQ(untagged->Steps().at(0).Reference, Repo("acme/tool") + ":latest");
  EXPECT_EQ(ops_.PlanInstall(kBg, Repo("acme/tool"), "")->Fingerprint, untagged->Fingerprint);
  // Both plans would install version 1.0, but one was asked for with a tag and the other without,
  // and that difference must show in the fingerprint.
  EXPECT_NE(untagged->Fingerprint, plan->Fingerprint);
}

// A blocker does not make planning fail: each plan below is returned successfully, carries its
// steps and lists beside them why it may not run. The number in a Blocker tells the kinds apart, 4
// for an installed or pinned package and 3 for a platform without a build.
TEST_F(PlanInstallTest, BlockersForInstalledPinnedAndOtherPlatforms) {
  InstallRef(Publish("acme/tool", "1.0"));
  base::Result<Plan> again = ops_.PlanInstall(kBg, Repo("acme/tool:1.0"), "");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_THAT(again->Blockers, ElementsAre(Blocker{4, "acme/tool@1.0 is already installed"}));

  // An empty version pins the version that is active now, and the call returns it, here 1.0.
  ASSERT_EQ(install::PinPackage(home_, "acme/tool", ""), "1.0");
  // Publishing 0.9 after 1.0 is installed gives one plan two things to report: the pin as a
  // blocker, and the step down to an older version as the reason of the change.
  const std::string older = Publish("acme/tool", "0.9");
  base::Result<Plan> pinned = ops_.PlanInstall(kBg, older, "");
  ASSERT_TRUE(pinned) << pinned.error().message();
  EXPECT_THAT(pinned->Blockers,
              ElementsAre(Blocker{4,
                                  "acme/tool is pinned at 1.0 (unpin it first, or pin "
                                  "acme/tool@0.9)"}));
  // The action is install-version and not install, since another version of the package is already
  // active. The step is there even though the pin blocks the plan.
  EXPECT_EQ(pinned->Steps().at(0).Action, "install-version");
  EXPECT_EQ(pinned->Steps().at(0).Reason,
            "older than the active 1.0; becomes the active version, 1.0 stays installed until "
            "pruned");

  // Neither build is meant for the host, so the blocker has to list both. The empty variant adds
  // nothing to the name, giving plan9/mips, while v7 is appended to give plan9/arm/v7.
  const std::string index =
      PublishIndex("acme/multi", "2.0", "2.0", {{"plan9", "mips", ""}, {"plan9", "arm", "v7"}});
  base::Result<Plan> other = ops_.PlanInstall(kBg, index, "");
  ASSERT_TRUE(other) << other.error().message();
  EXPECT_THAT(other->Blockers,
              ElementsAre(Blocker{3, "no build for " + platform::Host().String() +
                                         " (available: plan9/mips, plan9/arm/v7)"}));
  EXPECT_EQ(other->Steps().size(), 1u) << "the change stays";
  // The selector replaces the host platform, and it may leave out the variant: plan9/arm is enough
  // to find the plan9/arm/v7 build.
  base::Result<Plan> chosen = ops_.PlanInstall(kBg, index, "plan9/arm");
  ASSERT_TRUE(chosen) << chosen.error().message();
  EXPECT_THAT(chosen->Blockers, IsEmpty());
}

TEST_F(PlanInstallTest, ExecutionFollowsTheSelectedPlatform) {
  // One build fits the host and the other does not, so a wrong choice from the index would show in
  // the receipt checked at the end.
  const std::string index =
      PublishIndex("acme/multi", "2.0", "2.0", {platform::Host(), {"plan9", "arm", "v7"}});
  base::Result<Plan> plan = ops_.PlanInstall(kBg, index, "");
  ASSERT_TRUE(plan) << plan.error().message();
  base::StringWriter out;
  // Execute returns the counts and the error together. An error that tests false means success,
  // hence ASSERT_FALSE on err here and in the other tests.
  auto [result, err] = ops_.Execute(kBg, *plan, out);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(result, (Result{.Installed = 1}));
  EXPECT_THAT(Lines(out.str()),
              ElementsAre("installing acme/multi 2.0 ...", "installed acme/multi@2.0"));
  // The output lines name only package and version, so the receipt is what proves which of the two
  // builds was installed.
  EXPECT_EQ(store::ReadReceipt(home_, "acme/multi", "2.0")->Platform, platform::Host());
}

TEST_F(PlanInstallTest, PlanningErrors) {
  // One planning call and its expected failure. The code is the process exit code that
  // cliutil::ExitCode derives from the error: 2 for input that cannot be parsed, 3 for something
  // the registry does not have, 1 for a registry that cannot be reached.
  struct Case {
    std::string ref, selector;
    int code;
    std::string message;  // a part of it
  };
  const std::vector<Case> cases = {
      {"tool:1.0", "", 2, "invalid reference \"tool:1.0\" (want registry/repository[:tag])"},
      {Repo("acme/tool:1"), "linux", 2, "invalid platform \"linux\""},
      {Repo("acme/none:1"), "", 3, "fetch " + Repo("acme/none") + ":1: "},
      {ClosedHost() + "/acme/tool:1", "", 1, "fetch "},
      // No tag asks for latest, which publishing never makes.
      {Repo("acme/tool"), "", 3,
       "(no tag \"latest\"; \"qob available " + Repo("acme/tool") + "\" lists its versions)"},
  };
  // Gives the repository exactly one tag, 1.0. The last case then finds the repository but no
  // latest in it, which is a different failure from the acme/none case, where nothing was
  // published.
  Publish("acme/tool", "1.0");
  for (const Case& c : cases) {
    base::Result<Plan> plan = ops_.PlanInstall(kBg, c.ref, c.selector);
    // Has to be an ASSERT, because the next lines read plan.error(), which is there only when
    // planning failed.
    ASSERT_FALSE(plan) << c.ref;
    EXPECT_EQ(cliutil::ExitCode(plan.error()), c.code) << plan.error().message();
    EXPECT_THAT(plan.error().message(), HasSubstr(c.message));
  }
}

// The target of the symbolic link at path; empty when it is none.
std::string LinkTarget(const std::string& path) {
  // With an error_code, read_symlink returns an empty path on failure instead of throwing. A
  // missing file and a file that is no link therefore both come back as an empty string, and
  // callers test for that.
  std::error_code ec;
  return std::filesystem::read_symlink(path, ec).string();
}

// Adds a way to push packages whose command matters. Repository and package name are separate
// arguments, so a test can put a package of one name into the repository of another.
class UpgradeTest : public testing::StoreTest {
 protected:
  // Pushes name@version, a package with one command, to repository:version.
  std::string PushCommand(const std::string& repository, const std::string& name,
                          const std::string& version, const std::string& command) {
    manifest::Manifest m = tests::support::TestManifest(name, version);
    // The entrypoint and the file in the bundle must use the same path, bin/ plus the command. The
    // file is pushed with mode 0755 so that it can be executed.
    m.Entrypoints[command] = "bin/" + command;
    return PushBundle(Repo(repository) + ":" + version, m,
                      {{"bin/" + command, "#!/bin/sh\n", 0755}});
  }
};

// An upgrade installs only the package it planned, from its own
// repository: a new tag holding a package of another name fails the step
// before anything is installed, and the step's reinstall never takes a
// command another package owns.
TEST_F(UpgradeTest, AnUpgradeInstallsOnlyThePlannedPackage) {
  InstallRef(PushCommand("acme/tool", "acme/tool", "1.0", "tool"));
  InstallRef(PushCommand("good/other", "good/other", "1.0", "other"));
  const std::string link = dir_.Path("bin/other");
  // Remembers where the link of good/other points. Comparing this target later catches a link that
  // was replaced by another one of the same name, which a check for existence would miss.
  const std::string owner = LinkTarget(link);
  ASSERT_FALSE(owner.empty());

  // Tag 2.0 in the repository of acme/tool now holds good/other 2.0. The update check sees 2.0 as
  // newer than 1.0 and plans the step, so the wrong name comes to light only when the step is
  // executed.
  const std::string takeover = PushCommand("acme/tool", "good/other", "2.0", "other");
  base::Result<Plan> plan = ops_.PlanUpgrade(kBg, "", false);
  ASSERT_TRUE(plan) << plan.error().message();
  // The repository of good/other itself still has just 1.0, so the only step is the one for
  // acme/tool.
  ASSERT_EQ(plan->Steps().size(), 1u);
  base::StringWriter out;
  base::Error err = ops_.Execute(kBg, *plan, out).error;
  EXPECT_EQ(
      err.message(),
      takeover + " holds the package good/other, not the planned acme/tool; nothing installed");
  // Three traces a wrong install would leave: a new active version of good/other, a receipt for
  // its 2.0, and a link that points elsewhere.
  EXPECT_EQ(install::ActiveVersion(home_, "", "good/other"), "1.0");
  EXPECT_FALSE(store::ReadReceipt(home_, "good/other", "2.0"));
  EXPECT_EQ(LinkTarget(link), owner);

  // This time the package name is right, so the name check no longer stops the step. The command
  // does: other belongs to good/other, and the step fails with exit code 4 while 1.0 stays active.
  PushCommand("acme/tool", "acme/tool", "3.0", "other");
  plan = ops_.PlanUpgrade(kBg, "", false);
  ASSERT_TRUE(plan) << plan.error().message();
  err = ops_.Execute(kBg, *plan, out).error;
  EXPECT_EQ(cliutil::ExitCode(err), 4) << err.message();
  EXPECT_EQ(install::ActiveVersion(home_, "", "acme/tool"), "1.0");
  EXPECT_EQ(LinkTarget(link), owner);
}

// A first install cut before its version became active (the record, the
// receipt, no pointer, its command not yet linked) is no package the update
// check can ask about: the upgrade, named or not, finishes it from the
// store and says so, instead of finding everything up to date.
TEST_F(UpgradeTest, AnUpgradeFinishesACutFirstInstall) {
  // An empty name stands for an upgrade of everything. Both passes use the same home, so each one
  // builds the cut state itself and clears it at the end.
  for (const std::string named : {"", "acme/tool"}) {
    SCOPED_TRACE(named);
    const std::string ref = PushCommand("acme/tool", "acme/tool", "1.0", "tool");
    InstallRef(ref);
    // A complete install is taken back to the cut state: the activation record is written again,
    // then the active version under profiles and the command link are removed. What stays is the
    // package in the store and its receipt. ASSERT_FALSE passes when the call returned no error.
    ASSERT_FALSE(store::BeginActivation(home_, "acme/tool", "1.0", "default"));
    ASSERT_FALSE(base::fs::RemoveAll(home_ + "/profiles"));
    ASSERT_FALSE(base::fs::RemoveAll(dir_.Path("bin/tool")));

    base::Result<Plan> plan = ops_.PlanUpgrade(kBg, named, false);
    ASSERT_TRUE(plan) << plan.error().message();
    // The action is use and there is no Reference, since the content is already in the store and
    // only the activation is missing. From is left out because no version was active before.
    EXPECT_THAT(plan->Steps(),
                ElementsAre(Change{.Action = "use",
                                   .Package = "acme/tool",
                                   .To = "1.0",
                                   .Reason = "its install was cut before it became active"}));
    base::StringWriter out;
    auto [result, err] = ops_.Execute(kBg, *plan, out);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(out.str(), "activated acme/tool@1.0\n");
    // Finishing the install counts as an upgrade in the result, although the output line says
    // activated.
    EXPECT_EQ(result.Upgraded, 1);
    EXPECT_EQ(install::ActiveVersion(home_, "", "acme/tool"), "1.0");
    EXPECT_FALSE(LinkTarget(dir_.Path("bin/tool")).empty());
    // The record must be gone as well, or the next upgrade would plan to finish the same install
    // again.
    EXPECT_THAT(*store::ListCutActivations(home_), IsEmpty());
    // Clears the package so that the second pass starts from a first install again and not from an
    // installed 1.0.
    base::Result<std::vector<store::Receipt>> removed = install::Remove(home_, "acme/tool", "");
    ASSERT_TRUE(removed) << removed.error().message();
  }
}

TEST_F(UpgradeTest, UpgradesPrunesAndRedeploysThenIsUpToDate) {
  InstallRef(Publish("acme/tool", "0.9"));
  // Installing 1.0 after 0.9 makes 1.0 active and keeps 0.9 in the store, which gives the prune an
  // old version to remove.
  InstallRef(Publish("acme/tool", "1.0"));
  Publish("acme/tool", "1.1");
  const std::string target = dir_.Path("site");
  // acme/site is deployed to a directory and not installed, so its update appears as a redeploy
  // with a Target instead of an upgrade.
  ASSERT_TRUE(install::Deploy(kBg, home_, Publish("acme/site", "1.0"), target, {}));
  Publish("acme/site", "1.1");

  base::Result<Plan> plan = ops_.PlanUpgrade(kBg, "", true);
  ASSERT_TRUE(plan) << plan.error().message();
  // The order matters: 1.0 is active until the first step has moved the package to 1.1, so its
  // removal has to follow the upgrade. Deployments come after the packages.
  EXPECT_THAT(plan->Steps(), ElementsAre(Change{.Action = "upgrade",
                                                .Package = "acme/tool",
                                                .From = "1.0",
                                                .To = "1.1",
                                                .Reference = Repo("acme/tool:1.1")},
                                         Change{.Action = "remove",
                                                .Package = "acme/tool",
                                                .From = "0.9",
                                                .Reason = "inactive after the upgrade (prune)"},
                                         Change{.Action = "remove",
                                                .Package = "acme/tool",
                                                .From = "1.0",
                                                .Reason = "inactive after the upgrade (prune)"},
                                         Change{.Action = "redeploy",
                                                .Package = "acme/site",
                                                .From = "1.0",
                                                .To = "1.1",
                                                .Target = target,
                                                .Reference = Repo("acme/site:1.1")}));
  EXPECT_EQ(plan->Notes.size(), 2u);

  base::StringWriter out;
  auto [result, err] = ops_.Execute(kBg, *plan, out);
  ASSERT_FALSE(err) << err.message() << "\n" << out.str();
  // Upgraded counts the package and the deployment together, 1 + 1, and Removed counts the two
  // pruned versions.
  EXPECT_EQ(result, (Result{.Upgraded = 2, .Removed = 2}));
  EXPECT_THAT(Lines(out.str()),
              ElementsAre("upgrading acme/tool: 1.0 -> 1.1 ...", "upgraded acme/tool: 1.0 -> 1.1",
                          "pruned acme/tool@0.9", "pruned acme/tool@1.0",
                          "upgrading deployment acme/site at " + target + ": 1.0 -> 1.1 ...",
                          "upgraded deployment acme/site at " + target + ": 1.0 -> 1.1"));
  EXPECT_EQ(install::ActiveVersion(home_, "", "acme/tool"), "1.1");

  // The same call with the same prune flag, now with nothing left to do. The plan then holds no
  // list of changes at all, and executing it succeeds with a single line.
  base::Result<Plan> done = ops_.PlanUpgrade(kBg, "", true);
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_FALSE(done->Changes);
  EXPECT_THAT(done->Notes, IsEmpty());
  EXPECT_TRUE(done->Empty());
  base::StringWriter quiet;
  ASSERT_FALSE(ops_.Execute(kBg, *done, quiet).error);
  EXPECT_EQ(quiet.str(), "everything is up to date\n");
}

TEST_F(UpgradeTest, PruneKeepsWhatAnotherProfileHasActive) {
  InstallRef(Publish("acme/tool", "0.9"));
  InstallRef(Publish("acme/tool", "1.0"));
  // 0.9 becomes active in the profile work, while 1.0 is still active in the default one. The
  // upgrade moves only the default profile, so 1.0 loses its last user and 0.9 keeps one.
  ASSERT_FALSE(install::SetActiveVersion(home_, "work", "acme/tool", "0.9"));
  Publish("acme/tool", "1.1");
  base::Result<Plan> plan = ops_.PlanUpgrade(kBg, "acme/tool", true);
  ASSERT_TRUE(plan) << plan.error().message();
  // Two steps are the upgrade and one removal. A third would mean that 0.9 is pruned too, as it is
  // in the test above, where no other profile uses it.
  ASSERT_EQ(plan->Steps().size(), 2u);
  EXPECT_EQ(plan->Steps()[1], (Change{.Action = "remove",
                                      .Package = "acme/tool",
                                      .From = "1.0",
                                      .Reason = "inactive after the upgrade (prune)"}));
}

TEST_F(UpgradeTest, PinsSkipOrBlockAndMoveDeployments) {
  InstallRef(Publish("acme/tool", "1.0"));
  Publish("acme/tool", "2.0");
  ASSERT_EQ(install::PinPackage(home_, "acme/tool", ""), "1.0");
  const std::string target = dir_.Path("site");
  ASSERT_TRUE(install::Deploy(kBg, home_, Publish("acme/site", "1.2"), target, {}));
  Publish("acme/site", "1.0");
  // Pins acme/site at 1.0 although 1.2 is deployed, so following the pin means going down a
  // version.
  ASSERT_FALSE(install::writePins(home_, {{"acme/tool", "1.0"}, {"acme/site", "1.0"}}));

  base::Result<Plan> all = ops_.PlanUpgrade(kBg, "", false);
  ASSERT_TRUE(all) << all.error().message();
  // Without a name a pin is no obstacle to the rest: the pinned package becomes a skip step that
  // names the newer version, and the deployment is moved to its pin.
  EXPECT_THAT(all->Steps(), ElementsAre(Change{.Action = "skip",
                                               .Package = "acme/tool",
                                               .From = "1.0",
                                               .To = "2.0",
                                               .Reason = "pinned at 1.0 (2.0 available)"},
                                        Change{.Action = "redeploy",
                                               .Package = "acme/site",
                                               .From = "1.2",
                                               .To = "1.0",
                                               .Target = target,
                                               .Reference = Repo("acme/site:1.0"),
                                               .Reason = "moves onto the pinned version"}));
  base::StringWriter out;
  auto [result, err] = ops_.Execute(kBg, *all, out);
  ASSERT_FALSE(err) << err.message();
  // The move from 1.2 down to 1.0 counts as Upgraded. Only the closing line of the output calls it
  // a downgrade.
  EXPECT_EQ(result, (Result{.Upgraded = 1, .Skipped = 1}));
  EXPECT_THAT(Lines(out.str()),
              ElementsAre("skipped acme/tool: pinned at 1.0 (2.0 available)",
                          "upgrading deployment acme/site at " + target + ": 1.2 -> 1.0 ...",
                          "downgraded deployment acme/site at " + target + ": 1.2 -> 1.0"));

  // The same pin now blocks, because the user asked for exactly this package and skipping it would
  // leave nothing done.
  base::Result<Plan> named = ops_.PlanUpgrade(kBg, "acme/tool", false);
  ASSERT_TRUE(named) << named.error().message();
  EXPECT_THAT(named->Blockers,
              ElementsAre(Blocker{
                  4, "acme/tool is pinned at 1.0 (2.0 available; run qob unpin acme/tool first)"}));
  base::StringWriter nothing;
  auto [zero, refused] = ops_.Execute(kBg, *named, nothing);
  // Execute refuses a blocked plan before any step: the error takes its code and message from the
  // blocker, and nothing is written.
  EXPECT_EQ(cliutil::ExitCode(refused), 4);
  EXPECT_EQ(refused.message(), named->Blockers[0].Message);
  EXPECT_EQ(nothing.str(), "");

  // A name that is not installed fails the planning call itself with exit code 3. No plan comes
  // back that could carry a blocker.
  base::Result<Plan> missing = ops_.PlanUpgrade(kBg, "acme/none", false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(cliutil::ExitCode(missing.error()), 3);
  EXPECT_EQ(missing.error().message(), "package acme/none is not installed");
}

TEST_F(UpgradeTest, AnUnansweringRegistryIsUncheckedWithinTheTimeLimit) {
  // Two ways of not answering: the silent port lets a query run into the time limit, while the
  // closed one refuses the connection. The recorded causes must tell them apart.
  testing::SilentPort silent;
  const std::string closed = ClosedHost();
  FakeInstalled("acme/lost", "1.0", silent.host() + "/acme/lost:1.0");
  FakeInstalled("acme/gone", "1.0", closed + "/acme/gone:1.0");
  InstallRef(Publish("acme/tool", "1.0"));
  Publish("acme/tool", "1.1");

  // A named upgrade asks about its own package only: the silent registry
  // never holds it up.
  const auto limit = std::chrono::seconds(10);
  ops_.Seams.queryTimeout = limit;
  const auto start = std::chrono::steady_clock::now();
  base::Result<Plan> named = ops_.PlanUpgrade(kBg, "acme/tool", false);
  ASSERT_TRUE(named) << named.error().message();
  // Had the named upgrade also asked the silent registry, it would have waited for the full limit
  // of 10 seconds, and this comparison would fail.
  EXPECT_LT(std::chrono::steady_clock::now() - start, limit);
  EXPECT_THAT(named->Unchecked, IsEmpty());
  ASSERT_EQ(named->Steps().size(), 1u);

  // The full check does ask the silent registry and has to wait out the limit, so it is shortened
  // first. The 300ms come back in the cause text below.
  ops_.Seams.queryTimeout = std::chrono::milliseconds(300);
  base::Result<Plan> plan = ops_.PlanUpgrade(kBg, "", false);
  ASSERT_TRUE(plan) << plan.error().message();
  // The order is by name: acme/gone comes first although acme/lost was set up before it.
  EXPECT_THAT(plan->Unchecked, ElementsAre("acme/gone", "acme/lost"));
  EXPECT_EQ(plan->UncheckedCauses.at("acme/lost").message(),
            "registry " + silent.host() + ": no answer within 300ms (time-out)");
  EXPECT_EQ(plan->UncheckedCauses.at("acme/gone").message(),
            "registry " + closed + ": connection refused");
  // Two unchecked packages do not keep the third from being planned.
  ASSERT_EQ(plan->Steps().size(), 1u);

  base::StringWriter out;
  auto [result, err] = ops_.Execute(kBg, *plan, out);
  // The unchecked packages are reported first, then the steps run, and the error comes last. An
  // error here therefore does not mean that nothing was upgraded.
  EXPECT_TRUE(base::Is(err, ErrUnchecked)) << err.message();
  EXPECT_THAT(Lines(out.str()),
              ElementsAre("acme/gone: could not check for updates: registry " + closed +
                              ": connection refused",
                          "acme/lost: could not check for updates: registry " + silent.host() +
                              ": no answer within 300ms (time-out)",
                          "upgrading acme/tool: 1.0 -> 1.1 ...", "upgraded acme/tool: 1.0 -> 1.1"));
  // Neither registry could be reached: that is what the last line says.
  EXPECT_EQ(err.message(), "could not check 2 packages for updates (registry unreachable?)");
}

// An upgrade that could not ask about what it was asked to upgrade is no
// success: it does what it could, writes no up-to-date line and fails last.
TEST_F(UpgradeTest, AnUncheckedPackageFailsTheUpgradeAfterItsSteps) {
  const std::string closed = ClosedHost();
  FakeInstalled("acme/gone", "1.0", closed + "/acme/gone:1.0");
  InstallRef(Publish("acme/tool", "1.0"));
  Publish("acme/tool", "1.1");
  const std::string why = "registry " + closed + ": connection refused";
  const std::string gone = "acme/gone: could not check for updates: " + why;

  // Planning succeeds even though the only package asked for could not be checked. The failure is
  // kept in the plan and returned by Execute.
  base::Result<Plan> named = ops_.PlanUpgrade(kBg, "acme/gone", false);
  ASSERT_TRUE(named) << named.error().message();
  base::StringWriter out;
  auto [nothing, failed] = ops_.Execute(kBg, *named, out);
  EXPECT_THAT(Lines(out.str()), ElementsAre(gone));
  EXPECT_EQ(nothing, Result{});
  EXPECT_TRUE(base::Is(failed, ErrUnchecked));
  EXPECT_EQ(cliutil::ExitCode(failed), 1);
  EXPECT_THAT(failed.message(), HasSubstr("could not check acme/gone for updates: "));
  EXPECT_THAT(failed.message(), HasSubstr("connection refused"));

  base::Result<Plan> all = ops_.PlanUpgrade(kBg, "", false);
  ASSERT_TRUE(all) << all.error().message();
  base::StringWriter steps;
  auto [result, err] = ops_.Execute(kBg, *all, steps);
  EXPECT_THAT(Lines(steps.str()), ElementsAre(gone, "upgrading acme/tool: 1.0 -> 1.1 ...",
                                              "upgraded acme/tool: 1.0 -> 1.1"));
  EXPECT_EQ(result, Result{.Upgraded = 1});
  EXPECT_TRUE(base::Is(err, ErrUnchecked));
  EXPECT_EQ(cliutil::ExitCode(err), 1);
  // With a single unchecked package the message uses the singular and carries the cause itself.
  EXPECT_EQ(err.message(), "could not check 1 package for updates: " + why);
  EXPECT_EQ(install::ActiveVersion(home_, "", "acme/tool"), "1.1");

  // acme/tool is at 1.1 now, so no step is left, but acme/gone is still unanswered. The plan must
  // not pass for one with nothing to do.
  base::Result<Plan> none = ops_.PlanUpgrade(kBg, "", false);
  ASSERT_TRUE(none) << none.error().message();
  base::StringWriter quiet;
  EXPECT_TRUE(base::Is(ops_.Execute(kBg, *none, quiet).error, ErrUnchecked));
  EXPECT_EQ(quiet.str(), gone + "\n") << "no \"everything is up to date\"";
}

// Failures the real registry cannot show, from the scripted fake registry.
class RegistryFailureTest : public testing::HomeTest {};

TEST_F(RegistryFailureTest, ARefusedLoginIsExitCodeFiveAndFailingListingsAreUnchecked) {
  std::unique_ptr<tests::support::FakeRegistry> fake = tests::support::FakeRegistry::Start(
      {.auth = tests::support::FakeRegistry::Auth::kBasic, .username = "u", .password = "p"});
  ASSERT_TRUE(fake);
  // The registry client now sends no credentials, while the fake one asks for a login, so it
  // refuses the fetch.
  ops_.Registry = std::make_shared<OCIRegistry>(testing::Anonymous());
  base::Result<Plan> plan = ops_.PlanInstall(kBg, fake->host() + "/acme/tool:1.0", "");
  ASSERT_FALSE(plan);
  EXPECT_EQ(cliutil::ExitCode(plan.error()), 5) << plan.error().message();

  std::unique_ptr<tests::support::FakeRegistry> flaky = tests::support::FakeRegistry::Start();
  ASSERT_TRUE(flaky);
  // The count is far above what the retries use up, so no listing request in this test gets past
  // the 503 to a real answer.
  flaky->Inject({.path = "/tags/list", .count = 1000, .status = 503});
  FakeInstalled("acme/tool", "1.0", flaky->host() + "/acme/tool:1.0");
  // A failing listing does not fail the report. The package is listed as unchecked, and the call
  // succeeds.
  base::Result<OutdatedReport> report = ops_.CheckOutdated(kBg);
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_THAT(report->Unchecked, ElementsAre("acme/tool"));
  EXPECT_GT(flaky->Count("GET", "/tags/list"), 1) << "the listing was retried";

  // A named package whose registry refuses the credentials fails as a
  // refused login.
  FakeInstalled("acme/locked", "1.0", fake->host() + "/acme/locked:1.0");
  base::Result<Plan> locked = ops_.PlanUpgrade(kBg, "acme/locked", false);
  // PlanInstall above failed on the refused login at once, because it cannot plan without the
  // package. An upgrade plan records the refusal, and Execute returns it with the same exit code
  // 5.
  ASSERT_TRUE(locked) << locked.error().message();
  base::StringWriter out;
  base::Error refused = ops_.Execute(kBg, *locked, out).error;
  EXPECT_EQ(cliutil::ExitCode(refused), 5) << refused.message();
  EXPECT_THAT(refused.message(), HasSubstr("could not check acme/locked for updates: "));
  const std::string login = "credentials refused (401 Unauthorized); run qob login " + fake->host();
  EXPECT_THAT(refused.message(), HasSubstr(login));

  // Without a name each unchecked package's line names its cause; causes
  // that do not agree are exit code 1, with each of them.
  base::Result<Plan> all = ops_.PlanUpgrade(kBg, "", false);
  ASSERT_TRUE(all) << all.error().message();
  base::StringWriter lines;
  // Two packages are unchecked now, for different reasons: a refused login and a 503. Neither
  // cause may set the exit code for both, so it falls back to 1.
  base::Error both = ops_.Execute(kBg, *all, lines).error;
  EXPECT_THAT(lines.str(), HasSubstr("acme/locked: could not check for updates: registry " +
                                     fake->host() + ": " + login + "\n"));
  EXPECT_EQ(cliutil::ExitCode(both), 1) << both.message();
  // The causes are joined in name order, acme/locked before acme/tool. The hint about an
  // unreachable registry must be missing, since both registries did answer.
  EXPECT_THAT(both.message(), StartsWith("could not check 2 packages for updates: acme/locked: "));
  EXPECT_THAT(both.message(), HasSubstr("; acme/tool: registry " + flaky->host()));
  EXPECT_THAT(both.message(), Not(HasSubstr("unreachable")));
  EXPECT_EQ(kQueryTimeout, std::chrono::seconds(30));
}

class ExecuteTest : public testing::StoreTest {};

TEST_F(ExecuteTest, StopsAtTheFirstFailureWithTheCountsSoFar) {
  const std::string a = Publish("acme/a", "1.0");
  const std::string c = Publish("acme/c", "1.0");
  // Each change tests one part of the stop: the first succeeds, the second is skipped, the third
  // names a package that was never published, and the fourth could be installed but must not be
  // reached.
  Plan plan{
      .Request = {.Kind = "install"},
      .Changes = std::vector<Change>{
          {.Action = "install", .Package = "acme/a", .To = "1.0", .Reference = a},
          {.Action = "skip", .Package = "acme/x", .Reason = "because"},
          {.Action = "install", .Package = "acme/b", .To = "1.0", .Reference = Repo("acme/b:1.0")},
          {.Action = "install", .Package = "acme/c", .To = "1.0", .Reference = c}}};
  base::StringWriter out;
  auto [result, err] = ops_.Execute(kBg, plan, out);
  EXPECT_EQ(cliutil::ExitCode(err), 3) << err.message();
  // The failed change adds to no count, while the two before it keep theirs.
  EXPECT_EQ(result, (Result{.Installed = 1, .Skipped = 1}));
  // The line for acme/b is written before the fetch, so it appears without a closing line when the
  // step fails.
  EXPECT_THAT(Lines(out.str()),
              ElementsAre("installing acme/a 1.0 ...", "installed acme/a@1.0",
                          "skipped acme/x: because", "installing acme/b 1.0 ..."));
  EXPECT_FALSE(store::ReadReceipt(home_, "acme/c", "1.0")) << "later changes are not attempted";

  // An action Execute does not know is an error and not a step to pass over.
  Plan odd{.Request = {.Kind = "install"},
           .Changes = std::vector<Change>{{.Action = "teleport", .Package = "acme/a"}}};
  EXPECT_EQ(ops_.Execute(kBg, odd, out).error.message(), "unknown plan action \"teleport\"");
}

TEST_F(ExecuteTest, ACancelledContextStopsBetweenChanges) {
  const std::string a = Publish("acme/a", "1.0");
  auto [ctx, cancel] = base::WithCancel(kBg);
  // Wraps the real install, so the first change truly takes place, and cancels only after it has
  // returned. Cancelling earlier could cut the install itself short, which is another case.
  ops_.Seams.install = [&](const base::Context& c, const std::string& h, const std::string& ch,
                           const std::string& ref, const install::Options& o) {
    base::Result<store::Receipt> r = install::Install(c, h, ch, ref, o);
    cancel();  // while the first change ends
    return r;
  };
  Plan plan{.Request = {.Kind = "install"},
            .Changes = std::vector<Change>{
                {.Action = "install", .Package = "acme/a", .To = "1.0", .Reference = a},
                {.Action = "skip", .Package = "acme/x", .Reason = "r"}}};
  base::StringWriter out;
  // Must run with ctx and not with kBg, since only ctx is cancelled.
  auto [result, err] = ops_.Execute(ctx, plan, out);
  EXPECT_EQ(err, base::ErrCanceled);
  // The finished change is counted and the skip is not, which shows that the context is looked at
  // again before the second change.
  EXPECT_EQ(result, (Result{.Installed = 1}));
}

// A tag that names other content at execution than when the plan was made
// installs nothing.
TEST_F(ExecuteTest, InstallsOnlyWhatWasReviewed) {
  const std::string ref = Publish("acme/tool", "1.0");
  base::Result<Plan> plan = ops_.PlanInstall(kBg, ref, "");
  ASSERT_TRUE(plan) << plan.error().message();
  const std::string reviewed = plan->Steps().at(0).Digest;
  // Same tag and same version with other content, so nothing but the digest can reveal the change.
  Publish("acme/tool", "1.0", "1.0", "other content, pushed after the review");
  const std::string now = Digest(ref);
  // Guards the test itself: if both pushes had the same digest, the plan would still be valid and
  // there would be nothing to refuse.
  ASSERT_NE(now, reviewed);

  base::StringWriter out;
  auto [result, err] = ops_.Execute(kBg, *plan, out);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(),
            ref + " names " + now + " now, not the reviewed " + reviewed + " (plan again)");
  EXPECT_EQ(result, Result{});
  EXPECT_THAT(*store::ListInstalled(home_), IsEmpty());

  // An upgrade holds the version the update check found.
  InstallRef(Publish("acme/tool", "1.0", "1.0", "a third content"));
  Publish("acme/tool", "1.1");
  base::Result<Plan> upgrade = ops_.PlanUpgrade(kBg, "", false);
  ASSERT_TRUE(upgrade) << upgrade.error().message();
  // Tag 1.1 now holds version 1.2. The upgrade was planned as 1.0 to 1.1, so the version found
  // under the tag no longer matches and the step is refused.
  Publish("acme/tool", "1.2", "1.1");
  auto [none, moved] = ops_.Execute(kBg, *upgrade, out);
  EXPECT_EQ(moved.message(), Repo("acme/tool:1.1") +
                                 " holds acme/tool@1.2 now, not the reviewed version 1.1 (plan "
                                 "again)");
  EXPECT_EQ(install::ActiveVersion(home_, "", "acme/tool"), "1.0");
  EXPECT_FALSE(store::ReadReceipt(home_, "acme/tool", "1.2"));
}

TEST_F(ExecuteTest, UseUndeployRemoveAndUninstallSteps) {
  InstallRef(Publish("acme/tool", "1.0"));
  InstallRef(Publish("acme/tool", "2.0"));
  const std::string target = dir_.Path("site");
  ASSERT_TRUE(install::Deploy(kBg, home_, Publish("acme/site", "1.0"), target, {}));
  InstallRef(Publish("acme/lib", "3.0"));
  // The use step has to come first: 2.0 was installed last and is active, and only after the
  // switch to 1.0 can it be pruned as an inactive version.
  Plan plan{.Request = {.Kind = "apply"},
            .Changes = std::vector<Change>{
                {.Action = "use", .Package = "acme/tool", .From = "2.0", .To = "1.0"},
                {.Action = "remove", .Package = "acme/tool", .From = "2.0"},
                {.Action = "undeploy", .Package = "acme/site", .Target = target},
                {.Action = "uninstall", .Package = "acme/lib"},
                {.Action = "skip", .Package = "acme/site", .Target = target, .Reason = "kept"}}};
  base::StringWriter out;
  auto [result, err] = ops_.Execute(kBg, plan, out);
  ASSERT_FALSE(err) << err.message();
  // The use step counts as Upgraded even though it goes from 2.0 to 1.0. Removed takes in three
  // kinds of step: remove, undeploy and uninstall.
  EXPECT_EQ(result, (Result{.Upgraded = 1, .Removed = 3, .Skipped = 1}));
  // The undeploy and uninstall steps carry no version, yet their lines show 1.0 and 3.0, so these
  // come from what was really deployed and installed. A skip with a Target is worded as a
  // deployment, one without names just the package.
  EXPECT_THAT(
      Lines(out.str()),
      ElementsAre("activated acme/tool: 2.0 -> 1.0", "pruned acme/tool@2.0",
                  "removed deployment of acme/site@1.0 from " + target, "removed acme/lib@3.0",
                  "skipped deployment acme/site at " + target + ": kept"));
}

}  // namespace
}  // namespace qob::pkgops
