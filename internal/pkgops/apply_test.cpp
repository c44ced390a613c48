// Apply planning and the plan records around its execution.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "core/base/exec.hpp"
#include "core/base/fs.hpp"
#include "core/base/fs_by_path.hpp"
#include "internal/cliutil/coded.hpp"
#include "internal/install/deploy.hpp"
#include "internal/install/pins.hpp"
#include "internal/pkgops/internal.hpp"
#include "internal/pkgops/test_env.hpp"

namespace qob::pkgops {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::kBg;
using testing::Lines;

using Names = std::vector<std::string>;

// An Env of linux whose only variable is HOME.
planfile::Env LinuxEnv(const std::string& home) {
  // The closure holds its own copy of home, so the Env stays usable after the argument is gone.
  // Any other variable reads as unset rather than empty.
  return {.GOOS = "linux", .Lookup = [home](const std::string& name) -> std::optional<std::string> {
            if (name == "HOME") return home;
            return std::nullopt;
          }};
}

// Reduces a plan to "action package" strings in step order, such as "install-version acme/tool",
// for tests that check which steps come and in what order but not their versions or digests.
std::vector<std::string> Actions(const Plan& p) {
  std::vector<std::string> out;
  for (const Change& c : p.Steps()) out.push_back(c.Action + " " + c.Package);
  return out;
}

// Plans here get their package descriptions from scripted_->details, keyed by full reference,
// instead of from a registry. A reference without an entry comes back as not found, which
// PlanningErrors uses with acme/none:1.
class ApplyPlanTest : public testing::HomeTest {
 protected:
  // The base fixture goes first so that the env set here is the one that stays. It fixes the
  // system to linux whatever machine runs the tests, and makes ~/www in a plan file mean user/www
  // under the test directory.
  void SetUp() override {
    HomeTest::SetUp();
    ops_.Seams.env = LinuxEnv(dir_.Path("user"));
  }
  // Registers reg/<name>:<tag> as name@version.
  void Tag(const std::string& name, const std::string& tag, const std::string& version) {
    // The digest is built from name and tag, not from the version, so expectations can spell it
    // out: acme/down with tag latest and version 1.0 gives "sha256:acme/downlatest".
    scripted_->details["reg/" + name + ":" + tag] = {.Digest = "sha256:" + name + tag,
                                                     .MediaType = "manifest",
                                                     .Name = name,
                                                     .Version = version};
  }
  // Each call writes the same plan.yaml, so a later call replaces the earlier content under the
  // same path. Plan a file before writing the next one.
  std::string File(const std::string& yaml) { return dir_.Put("plan.yaml", yaml); }
};

// The entries are described at once, as many as the update check asks at
// a time (each description here waits until that many run together), and
// the changes still come in the file's order.
TEST_F(ApplyPlanTest, EntriesAreDescribedInParallelWithinTheBound) {
  std::string yaml = "schema_version: 1\nregistry: reg\ninstall:\n";
  std::vector<std::string> want;
  // For i = 7 the entry is acme/p07:1.0, which the registry line completes to reg/acme/p07:1.0,
  // the key that Tag filled.
  for (int i = 0; i < 20; ++i) {
    const std::string name = fmt::format("acme/p{:02d}", i);
    Tag(name, "1.0", "1.0");
    yaml += "  - ref: " + name + ":1.0\n";
    want.push_back(name);
  }
  scripted_->gather = static_cast<int>(kParallelQueries);
  base::Result<Plan> plan = ops_.PlanApply(kBg, File(yaml), false);
  ASSERT_TRUE(plan) << plan.error().message();
  std::vector<std::string> got;
  for (const Change& c : plan->Steps()) got.push_back(c.Package);
  EXPECT_EQ(got, want);
  EXPECT_EQ(scripted_->GatherMissed(), 0) << "described one after another";
  // The gathering shows that the bound was reached; equality of the highest count shows that it
  // was not exceeded either.
  EXPECT_EQ(scripted_->MostDescribing(), static_cast<int>(kParallelQueries));
}

// One entry for each way a package can compare with what is installed. The step follows from the
// version the tag resolves to and from which versions are present and active, not from the tag's
// text.
TEST_F(ApplyPlanTest, ChangesPerEntryAndTheDesiredRecord) {
  Tag("acme/new", "1.0", "1.0");
  Tag("acme/same", "2.0", "2.0");
  Tag("acme/back", "1.0", "1.0");
  // The tag latest resolves to 1.0 while 2.0 is installed below, so this entry becomes an
  // install-version step with the reason "downgrade".
  Tag("acme/down", "latest", "1.0");
  FakeInstalled("acme/same", "2.0", "reg/acme/same:2.0");
  // The final false leaves 1.0 installed without being the active version; 2.0 on the next line is
  // active. Going back to 1.0 therefore needs a use step and no new install.
  FakeInstalled("acme/back", "1.0", "reg/acme/back:1.0", false);
  FakeInstalled("acme/back", "2.0", "reg/acme/back:2.0");
  FakeInstalled("acme/down", "2.0", "reg/acme/down:2.0");
  // acme/down has no tag and is read as latest. acme/win has no scripted details, so planning can
  // succeed only if the os limit is applied before a missing package would count as an error.
  const std::string path = File(R"(schema_version: 1
registry: reg
install:
  - ref: acme/new:1.0
  - ref: acme/same:2.0
  - ref: acme/back:1.0
  - ref: acme/down
  - ref: acme/win
    os: [windows]
deploy:
  - ref: acme/new:1.0
    target: ~/www
    force: true
)");
  base::Result<Plan> plan = ops_.PlanApply(kBg, path, false);
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(plan->Request, (Request{.Kind = "apply", .File = path}));
  EXPECT_THAT(plan->Notes, ::testing::ElementsAreArray(internal::applyNotes));
  EXPECT_THAT(plan->Blockers, IsEmpty());
  const std::string www = dir_.Path("user/www");
  // Whole Change values are compared, so a field left out here must be empty in the plan: no From
  // for a first install, no Digest for the entry skipped because of its system. Deploy steps come
  // after the install steps.
  EXPECT_THAT(
      plan->Steps(),
      ElementsAre(
          Change{.Action = "install",
                 .Package = "acme/new",
                 .To = "1.0",
                 .Reference = "reg/acme/new:1.0",
                 .Digest = "sha256:acme/new1.0"},
          Change{.Action = "skip",
                 .Package = "acme/same",
                 .To = "2.0",
                 .Reference = "reg/acme/same:2.0",
                 .Digest = "sha256:acme/same2.0",
                 .Reason = "already at 2.0"},
          Change{.Action = "use",
                 .Package = "acme/back",
                 .From = "2.0",
                 .To = "1.0",
                 .Reference = "reg/acme/back:1.0",
                 .Digest = "sha256:acme/back1.0",
                 .Reason = "already installed; becomes the active version again"},
          Change{.Action = "install-version",
                 .Package = "acme/down",
                 .From = "2.0",
                 .To = "1.0",
                 .Reference = "reg/acme/down:latest",
                 .Digest = "sha256:acme/downlatest",
                 .Reason = "downgrade"},
          Change{.Action = "skip", .Package = "acme/win", .Reason = "only for windows, not linux"},
          Change{.Action = "deploy",
                 .Package = "acme/new",
                 .To = "1.0",
                 .Target = www,
                 .Reference = "reg/acme/new:1.0",
                 .Digest = "sha256:acme/new1.0",
                 .Force = true}));
  ASSERT_TRUE(plan->Desired);
  // The record claims what the file lists for this system, so the skipped acme/same is in it and
  // acme/win is not. A file without a name is recorded as "default", the target is stored
  // expanded, and AppliedAt stays unset because nothing has been applied yet.
  EXPECT_EQ(*plan->Desired,
            (planfile::State{.Name = "default",
                             .File = path,
                             .Install = Names{"acme/new", "acme/same", "acme/back", "acme/down"},
                             .Deploy = std::vector<planfile::Deployment>{{"acme/new", www}}}));
  // Planning the same file against the same state must give the same fingerprint, so nothing that
  // differs from run to run, such as the time, may enter it.
  EXPECT_EQ(ops_.PlanApply(kBg, path, false)->Fingerprint, plan->Fingerprint);
}

// With prune set, replacing 1.0 by 2.0 adds a remove step, placed after the install so that the
// new version is there before the old one goes.
TEST_F(ApplyPlanTest, PruneRemovesTheReplacedVersionInSyncModeOnly) {
  Tag("acme/tool", "2.0", "2.0");
  FakeInstalled("acme/tool", "1.0", "reg/acme/tool:1.0");
  const std::string sync =
      File("schema_version: 1\nregistry: reg\nprune: true\ninstall:\n  - ref: acme/tool:2.0\n");
  EXPECT_THAT(Actions(*ops_.PlanApply(kBg, sync, false)),
              ElementsAre("install-version acme/tool", "remove acme/tool"));
  // Same file and same state; passing true for the last argument suppresses the removal although
  // the file still says prune.
  EXPECT_THAT(Actions(*ops_.PlanApply(kBg, sync, true)), ElementsAre("install-version acme/tool"));
}

// Problems with single entries are collected in the plan instead of ending the planning, so one
// run reports them all. It is Execute that then refuses the plan.
TEST_F(ApplyPlanTest, Blockers) {
  Tag("acme/tool", "1.0", "1.0");
  Tag("acme/tool", "latest", "1.0");
  Tag("acme/pinned", "2.0", "2.0");
  // Name and Version stay empty here, which is what makes the entry fail as having no package
  // metadata.
  scripted_->details["reg/acme/image:1"] = {.Digest = "sha256:i", .MediaType = "manifest"};
  scripted_->details["reg/acme/bad:1"] = {
      .Digest = "sha256:b", .Name = "acme/bad", .Version = ".."};
  // Without a platform an entry needs a build for the host, which is not among these two. The
  // later entry that asks for plan9/mips finds its build and adds no blocker, nor does it count as
  // a duplicate of the blocked one.
  scripted_->details["reg/acme/multi:1"] = {.Digest = "sha256:m",
                                            .MediaType = "index",
                                            .Platforms = {"plan9/mips", "linux/s390x"},
                                            .Name = "acme/multi",
                                            .Version = "1"};
  // A returned error converts to true, so ASSERT_FALSE means the pins were written. They must be
  // on disk before planning, which compares the pinned 1.0 with the 2.0 that the file asks for.
  ASSERT_FALSE(install::writePins(home_, {{"acme/pinned", "1.0"}}));
  // Duplicates go by package name, not by reference: acme/tool:1.0 and plain acme/tool collide.
  // Deployments collide on package and target together, with /srv/a/ taken as /srv/a, while /srv/b
  // is a separate deployment.
  const std::string path = File(R"(schema_version: 1
registry: reg
install:
  - ref: acme/tool:1.0
  - ref: acme/tool
  - ref: acme/image:1
  - ref: acme/bad:1
  - ref: acme/multi:1
  - ref: acme/multi:1
    platform: plan9/mips
  - ref: acme/pinned:2.0
deploy:
  - ref: acme/tool:1.0
    target: /srv/a
  - ref: acme/tool:1.0
    target: /srv/a/
  - ref: acme/tool:1.0
    target: /srv/b
)");
  base::Result<Plan> plan = ops_.PlanApply(kBg, path, false);
  ASSERT_TRUE(plan) << plan.error().message();
  std::vector<std::string> blockers;
  for (const Blocker& b : plan->Blockers)
    blockers.push_back(std::to_string(b.Code) + " " + b.Message);
  // The leading number is the blocker's code. The order is install entries, then pins, then
  // deployments, with zero-based positions in the file.
  EXPECT_THAT(
      blockers,
      ElementsAre(
          "2 install[1]: acme/tool is listed twice",
          "2 install[2]: reg/acme/image:1 has no qob package metadata (name and version)",
          "2 install[3]: reg/acme/bad:1 has invalid package metadata: invalid version \"..\"",
          "3 install[4]: reg/acme/multi:1 has no build for " + platform::Host().String() +
              " (available: plan9/mips, linux/s390x; limit the entry with os:)",
          "4 acme/pinned is pinned at 1.0, the plan asks for 2.0 (unpin it, or change the plan)",
          "2 deploy[1]: acme/tool is listed twice for /srv/a"));
  base::StringWriter out;
  auto [result, err] = ops_.Execute(kBg, *plan, out);
  // The blockers carry codes 2, 3 and 4, and the refusal as a whole exits with 2.
  EXPECT_EQ(cliutil::ExitCode(err), 2);
  EXPECT_FALSE(planfile::ReadState(home_, "default")->Exists) << "a blocked apply writes nothing";
}

TEST_F(ApplyPlanTest, AFileWithoutEntriesRemovesWhatItsNameOwns) {
  const std::string path = File("schema_version: 1\nname: web\n");
  base::Result<Plan> nothing = ops_.PlanApply(kBg, path, false);
  ASSERT_TRUE(nothing) << nothing.error().message();
  // Changes is false when there is nothing to do, yet the plan is still executed below because
  // doing so writes the record.
  EXPECT_FALSE(nothing->Changes);
  base::StringWriter out;
  ASSERT_FALSE(ops_.Execute(kBg, *nothing, out).error);
  EXPECT_EQ(out.str(), "everything is as plan.yaml says\n");
  base::Result<planfile::ReadResult> record = planfile::ReadState(home_, "web");
  ASSERT_TRUE(record && record->Exists);
  // An apply without steps counts as completed: it records that web owns nothing and stamps the
  // time.
  EXPECT_EQ(record->Record.Install, Names{});
  EXPECT_FALSE(record->Record.AppliedAt.IsZero());

  FakeInstalled("acme/tool", "1.0", "reg/acme/tool:1.0");
  // Replaces the record of web by hand so that it claims two packages, of which only acme/tool is
  // installed. The empty file then makes both of them dropped entries.
  ASSERT_FALSE(planfile::WriteState(
      home_, {.Name = "web", .Install = Names{"acme/tool", "acme/gone"}, .Deploy = {}}));
  base::Result<Plan> sync = ops_.PlanApply(kBg, path, false);
  ASSERT_TRUE(sync) << sync.error().message();
  EXPECT_THAT(Actions(*sync), ElementsAre("uninstall acme/tool"))
      << "a name without an installed version gives nothing";
}

// These cases end planning with an error and give no plan, unlike blockers. The code is the exit
// code, and the message needs to appear only as a part of the error's text.
TEST_F(ApplyPlanTest, PlanningErrors) {
  struct Case {
    std::string yaml;
    int code;
    std::string message;
  };
  // A missing schema_version reads as 0. In team::tool:1 the part before the double colon is
  // looked up as a source name. A package that is not found gives 3, the mistakes in the file or
  // its configuration give 2.
  const std::vector<Case> cases = {
      {"name: x\n", 2, "plan file: schema_version must be 1 (got 0)"},
      {"schema_version: 1\ninstall:\n  - ref: tool:1\n", 2,
       "install[0]: \"tool:1\" has no registry host: no default source configured (see \"qob "
       "registry use\")"},
      {"schema_version: 1\ninstall:\n  - ref: team::tool:1\n", 2,
       "install[0]: no source named \"team\""},
      {"schema_version: 1\nregistry: reg\ninstall:\n  - ref: acme/none:1\n", 3,
       "install[0]: reg/acme/none:1: fetch reg/acme/none:1: not found"},
      {"schema_version: 1\nregistry: reg\ndeploy:\n  - ref: acme/tool:1\n    target: " +
           dir_.Path("data") + "/store/x\n",
       2,
       "plan file: deploy[0]: target \"" + dir_.Path("data/store/x") +
           "\" lies inside the data home"},
  };
  for (const Case& c : cases) {
    base::Result<Plan> plan = ops_.PlanApply(kBg, File(c.yaml), false);
    ASSERT_FALSE(plan) << c.yaml;
    EXPECT_EQ(cliutil::ExitCode(plan.error()), c.code) << plan.error().message();
    EXPECT_THAT(plan.error().message(), HasSubstr(c.message));
  }
  // A plan file that is not there is not found.
  base::Result<Plan> missing = ops_.PlanApply(kBg, dir_.Path("none.yaml"), false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(cliutil::ExitCode(missing.error()), 3);
}

// The target's spelling lies outside the data home, so comparing path text would let it pass; the
// link has to be resolved, although x below it does not exist. a/b:1 is not scripted either, so
// the target is refused before the package is looked up.
TEST_F(ApplyPlanTest, ATargetReachingTheDataHomeThroughALinkIsRefused) {
  ASSERT_FALSE(base::fs::MkdirAll(home_ + "/store"));
  ASSERT_EQ(::symlink((home_ + "/store").c_str(), dir_.Path("link").c_str()), 0);
  base::Result<Plan> plan = ops_.PlanApply(
      kBg,
      File("schema_version: 1\nregistry: reg\ndeploy:\n  - ref: a/b:1\n    target: " +
           dir_.Path("link/x") + "\n"),
      false);
  ASSERT_FALSE(plan);
  EXPECT_THAT(plan.error().message(), HasSubstr("lies inside the data home"));
}

// The same apply against a real registry, executed, with the record that
// decides what a later sync apply removes.
class ApplyTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    ops_.Seams.env = LinuxEnv(dir_.Path("user"));
  }
  // Fills in the host of the running test registry, so bodies name repositories without one. The
  // path is the same on each call, so a path kept from earlier reads whatever was written last.
  std::string File(const std::string& body) {
    return dir_.Put("etc/plan.yaml",
                    "schema_version: 1\nregistry: " + registry_->host() + "\n" + body);
  }
  // Plans and executes the file; returns the output.
  std::string Apply(const std::string& path, bool keep = false, Result* result = nullptr) {
    base::Result<Plan> plan = ops_.PlanApply(kBg, path, keep);
    EXPECT_TRUE(plan) << plan.error().message();
    // ASSERT macros work only in functions returning void, so a failed plan is reported by EXPECT
    // and left here by hand, before it is dereferenced.
    if (!plan) return "";
    base::StringWriter out;
    auto [r, err] = ops_.Execute(kBg, *plan, out);
    EXPECT_FALSE(err) << err.message() << "\n" << out.str();
    if (result != nullptr) *result = r;
    return out.str();
  }
  // The files of these tests give no name, so their ownership is kept under "default".
  planfile::State Record() { return planfile::ReadState(home_, "default")->Record; }
};

TEST_F(ApplyTest, SyncApplyOwnsAndRemovesOnlyWhatItListed) {
  Publish("acme/tool", "1.0");
  Publish("acme/site", "1.0");
  // Installed directly and not through a plan file, so no record names it and a sync apply must
  // leave it alone.
  InstallRef(Publish("acme/manual", "1.0"));
  const std::string www = dir_.Path("user/www");
  const std::string path = File(
      "install:\n  - ref: acme/tool:1.0\ndeploy:\n  - ref: acme/site:1.0\n    target: ~/www\n");

  Result result;
  EXPECT_THAT(Lines(Apply(path, false, &result)),
              ElementsAre("installing acme/tool 1.0 ...", "installed acme/tool@1.0",
                          "deploying acme/site 1.0 to " + www + " ...",
                          "deployed acme/site@1.0 to " + www));
  // Installed counts the deployment along with the package.
  EXPECT_EQ(result, (Result{.Installed = 2}));
  const planfile::State first = Record();
  EXPECT_EQ(first.Install, Names{"acme/tool"});
  EXPECT_EQ(first.Deploy, (std::vector<planfile::Deployment>{{"acme/site", www}}));
  EXPECT_EQ(first.File, path);
  EXPECT_FALSE(first.AppliedAt.IsZero());

  // Twice: nothing to do, said once.
  EXPECT_THAT(Lines(Apply(path)),
              ElementsAre("skipped acme/tool: already at 1.0",
                          "skipped deployment acme/site at " + www + ": already at 1.0",
                          "everything is as plan.yaml says"));
  // Not a strict comparison, because both applies may fall within the same second.
  EXPECT_GE(Record().AppliedAt.UnixSeconds(), first.AppliedAt.UnixSeconds());

  // Dropped entries go in sync mode; the hand-installed package stays.
  Publish("acme/other", "1.0");
  // This plan is made but not executed, so the installed state and the record are unchanged when
  // the sync plan is made below.
  base::Result<Plan> kept = ops_.PlanApply(kBg, File("install:\n  - ref: acme/other:1.0\n"), true);
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_THAT(Actions(*kept),
              ElementsAre("install acme/other", "skip acme/site", "skip acme/tool"));
  EXPECT_EQ(kept->Steps()[1].Reason, "no longer in the plan; kept (additive)");
  // In additive mode ownership is joined, the old names first. Dropping acme/tool from the record
  // would leave a later sync apply unable to remove it.
  EXPECT_EQ(kept->Desired->Install, (Names{"acme/tool", "acme/other"}));

  base::Result<Plan> sync = ops_.PlanApply(kBg, File("install:\n  - ref: acme/other:1.0\n"), false);
  ASSERT_TRUE(sync) << sync.error().message();
  // Dropped entries come after the new ones, deployments before packages.
  EXPECT_THAT(Actions(*sync),
              ElementsAre("install acme/other", "undeploy acme/site", "uninstall acme/tool"));
  base::StringWriter out;
  auto [r, err] = ops_.Execute(kBg, *sync, out);
  ASSERT_FALSE(err) << err.message();
  // Removed is 2 for one deployment taken down and one package uninstalled.
  EXPECT_EQ(r, (Result{.Installed = 1, .Removed = 2}));
  EXPECT_EQ(Record().Install, Names{"acme/other"});
  base::Result<std::vector<store::Receipt>> left = store::ListInstalled(home_);
  std::vector<std::string> names;
  for (const store::Receipt& rc : *left) names.push_back(rc.Name);
  EXPECT_THAT(names, ElementsAre("acme/manual", "acme/other"));
}

// Ownership is widened to old and new names before the steps run and narrowed only on success, so
// a failure midway loses track of nothing.
TEST_F(ApplyTest, AFailedApplyLeavesTheUnionOfOldAndNewOwnership) {
  Publish("acme/a", "1.0");
  Apply(File("install:\n  - ref: acme/a:1.0\n"));
  const planfile::State before = Record();
  Publish("acme/b", "1.0");
  // acme/c is not published yet, so planning fails as a whole and acme/b is not installed either.
  // Once it is published the same file can be planned.
  base::Result<Plan> plan =
      ops_.PlanApply(kBg, File("install:\n  - ref: acme/b:1.0\n  - ref: acme/c:1.0\n"), false);
  ASSERT_FALSE(plan) << "acme/c does not exist";
  Publish("acme/c", "1.0");
  plan = ops_.PlanApply(kBg, File("install:\n  - ref: acme/b:1.0\n  - ref: acme/c:1.0\n"), false);
  ASSERT_TRUE(plan) << plan.error().message();
  // Fails for acme/c and passes other references on to the real install. Set after planning, it
  // makes the execution stop at its second step, with acme/b in place and acme/a not yet
  // uninstalled.
  ops_.Seams.install = [](const base::Context& ctx, const std::string& h, const std::string& ch,
                          const std::string& ref,
                          const install::Options& o) -> base::Result<store::Receipt> {
    if (ref.find("acme/c") != std::string::npos) return std::unexpected(base::NewError("boom"));
    return install::Install(ctx, h, ch, ref, o);
  };
  base::StringWriter out;
  auto [r, err] = ops_.Execute(kBg, *plan, out);
  EXPECT_EQ(err.message(), "boom");
  const planfile::State after = Record();
  // acme/a is still claimed, so a later sync can remove it, and acme/c is claimed although its
  // install failed.
  EXPECT_EQ(after.Install, (Names{"acme/a", "acme/b", "acme/c"}));
  // AppliedAt tells when an apply last completed, so a failed one must not move it.
  EXPECT_EQ(after.AppliedAt, before.AppliedAt);
}

TEST_F(ApplyTest, ADeploymentTakesOnlyTheReviewedDigest) {
  const std::string ref = Publish("acme/site", "1.0");
  base::Result<Plan> plan =
      ops_.PlanApply(kBg, File("deploy:\n  - ref: acme/site:1.0\n    target: ~/www\n"), false);
  ASSERT_TRUE(plan) << plan.error().message();
  // Pushes other content under the same tag after planning. The tag now leads to a different
  // digest, while the plan still holds the first one.
  Publish("acme/site", "1.0", "1.0", "pushed after the review");
  base::StringWriter out;
  auto [result, err] = ops_.Execute(kBg, *plan, out);
  EXPECT_THAT(err.message(), HasSubstr("not the reviewed " + plan->Steps().at(0).Digest));
  EXPECT_THAT(err.message(), ::testing::StartsWith("deploy acme/site to " + dir_.Path("user/www")));
  // The digest is checked before anything is placed at the target, so neither a file nor a count
  // in the result is left behind.
  EXPECT_FALSE(base::fs::ReadFile(dir_.Path("user/www/share/acme/site.txt")));
  EXPECT_EQ(result, Result{});
}

// A deploy entry with force overwrites files that no deployment owns, but
// never lets another repository take the name's deployment over: a plan's
// force replaces this name from its own repository only.
TEST_F(ApplyTest, AForcedDeploymentKeepsTheRepositoryCheck) {
  const std::string www = dir_.Path("user/www");
  const std::string file = "user/www/share/acme/site.txt";
  // No deployment owns this file, which is the case that force is meant to overwrite: after the
  // first apply it reads "1.0".
  dir_.Put(file, "a file of the user's");
  Publish("acme/site", "1.0");
  const std::string forced = "    target: ~/www\n    force: true\n";
  Apply(File("deploy:\n  - ref: acme/site:1.0\n" + forced));
  EXPECT_EQ(dir_.Read(file), "1.0");

  // The repository is evil/site but the manifest inside says acme/site. Packages go by their
  // manifest name, so this plans as a redeploy of acme/site.
  PushBundle(Repo("evil/site") + ":2.0", tests::support::TestManifest("acme/site", "2.0"),
             {{"share/acme/site.txt", "from evil/site"}});
  base::Result<Plan> plan =
      ops_.PlanApply(kBg, File("deploy:\n  - ref: evil/site:2.0\n" + forced), false);
  ASSERT_TRUE(plan) << plan.error().message();
  // Planning lets the change of repository through; the refusal comes from Execute, with code 4.
  ASSERT_THAT(Actions(*plan), ElementsAre("redeploy acme/site"));
  base::StringWriter out;
  auto [result, err] = ops_.Execute(kBg, *plan, out);
  EXPECT_EQ(cliutil::ExitCode(err), 4) << err.message();
  EXPECT_THAT(err.message(), HasSubstr("refusing to deploy acme/site from " + Repo("evil/site") +
                                       ": acme/site is deployed from " + Repo("acme/site")));
  EXPECT_EQ(dir_.Read(file), "1.0");
  // File and receipt must both still say 1.0, so the refusal came before either was touched.
  EXPECT_EQ(install::ReadDeployReceipt(home_, "acme/site", www)->value().Version, "1.0");
}

// An apply killed (SIGKILL) between two changes leaves the record that
// beginApply wrote, from which the next apply of the file completes: what
// the old file owned is still removed.
TEST_F(ApplyTest, AKilledApplyIsCompletedByTheNext) {
  Publish("acme/a", "1.0");
  Publish("acme/b", "1.0");
  Publish("acme/c", "1.0");
  Apply(File("install:\n  - ref: acme/a:1.0\n"));
  const planfile::State before = Record();
  const std::string path = File("install:\n  - ref: acme/b:1.0\n  - ref: acme/c:1.0\n");

  int hold[2];  // the driver's standard input, held open: it waits after each change
  ASSERT_EQ(::pipe(hold), 0);
  // The apply runs in a separate program because SIGKILL cannot be caught and would otherwise end
  // the test itself.
  base::exec::Command cmd{.path = QOB_APPLY_DRIVER, .args = {path}};
  // The child gets the variables named here plus HOME. It has to work on the test's own data home,
  // since Record() below reads what it wrote.
  cmd.env = base::exec::FromParent({"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "QOB_DATA_HOME",
                                    "QOB_CACHE_HOME", "QOB_BIN_HOME", "QOB_CONFIG_HOME",
                                    "DOCKER_CONFIG"});
  cmd.env.push_back("HOME=" + dir_.path());
  cmd.stdin_from = base::exec::Input::Fd(hold[0]);
  std::string output;
  base::exec::Process* driver = nullptr;
  cmd.stdout_to = base::exec::Output::Call([&](std::string_view chunk) {
    output.append(chunk);
    // Searches all output so far and not just this chunk, because a line may arrive in pieces. The
    // driver is waiting on its input at this point, so acme/c has not been started.
    if (output.find("installed acme/b@1.0\n") != std::string::npos) driver->Signal(SIGKILL);
    return base::Error();
  });
  // Errors join the same stream, so they show up in the failure message, and a stray line would
  // break the exact comparison below.
  cmd.stderr_to = base::exec::Output::Stdout();
  base::Result<base::exec::Process> p = base::exec::Process::Start(kBg, cmd);
  ::close(hold[0]);
  ASSERT_TRUE(p) << p.error().message();
  driver = &*p;
  // The write end of the pipe stays open until the driver has ended. Closing it earlier would give
  // the driver end of input and could let it go on to the next change.
  const base::Error ended = p->Wait();
  ::close(hold[1]);
  const base::exec::ExitError* status = base::As<base::exec::ExitError>(ended);
  // Requires death by this very signal; a normal exit would mean that the apply was not
  // interrupted between its changes.
  ASSERT_TRUE(status != nullptr && status->signal == SIGKILL) << ended.message() << "\n" << output;
  EXPECT_THAT(Lines(output), ElementsAre("installing acme/b 1.0 ...", "installed acme/b@1.0"));

  const planfile::State left = Record();
  // acme/c is already claimed though its install never began, and acme/a is still claimed, which
  // is what lets the next apply remove it.
  EXPECT_EQ(left.Install, (Names{"acme/a", "acme/b", "acme/c"}));
  EXPECT_EQ(left.AppliedAt, before.AppliedAt);

  // The next apply plans from what is really installed: acme/b is there and skipped, acme/c is
  // installed, and acme/a goes because the record names it and the file does not.
  EXPECT_THAT(Lines(Apply(path)),
              ElementsAre("skipped acme/b: already at 1.0", "installing acme/c 1.0 ...",
                          "installed acme/c@1.0", "removed acme/a@1.0"));
  // Completion narrows the record from the union to what the file lists.
  EXPECT_EQ(Record().Install, (Names{"acme/b", "acme/c"}));
  EXPECT_FALSE(store::ReadReceipt(home_, "acme/a", "1.0"));
}

}  // namespace
}  // namespace qob::pkgops
