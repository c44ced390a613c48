// The update check, the package list and the dispatcher over a scripted
// registry.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "core/base/json.hpp"
#include "internal/cliutil/coded.hpp"
#include "internal/install/deploy.hpp"
#include "internal/install/pins.hpp"
#include "internal/pkgops/test_env.hpp"
#include "tests/support/fake_registry.hpp"

namespace qob::pkgops {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::kBg;

class OutdatedTest : public testing::HomeTest {};

TEST_F(OutdatedTest, LatestVersionTakesTheHighestVersionTagOrANewerFloatingTag) {
  // As text "1.2.0" sorts above "1.10.0", so this list fails a plain string comparison. The other
  // three tags are not versions and must be ignored.
  scripted_->tags["reg/a"] = {"1.10.0", "1.2.0", "latest", "sha256-00", "stable"};
  // A pre-release of 2.0.0 still ranks above 1.10.0, so following "latest" yields it.
  scripted_->details["reg/a:latest"] = {.Version = "2.0.0-beta"};
  scripted_->tags["reg/b"] = {"1.2.0", "1.10.0", "latest"};
  // The opposite case: 1.9 is below 1.10.0, so the version tag wins over the floating one.
  scripted_->details["reg/b:latest"] = {.Version = "1.9"};
  // No version tags and no details scripted, so there is nothing to compare with.
  scripted_->tags["reg/c"] = {"latest", "edge"};
  struct Case {
    std::string ref, version;
    bool answered;
  };
  // "reg/a:1.2.0" names a version tag, so the newer 2.0.0-beta behind "latest" must not show up.
  // "nohost:1.0" has no registry part and counts as answered; "reg/missing" has no scripted tags,
  // and only its failed listing counts as unanswered.
  const std::vector<Case> cases = {
      {"reg/a:latest", "2.0.0-beta", true},
      {"reg/a:1.2.0", "1.10.0", true},
      {"reg/b:latest", "1.10.0", true},
      {"reg/c:1.0", "", true},
      {"reg/c:edge", "", true},
      {"nohost:1.0", "", true},
      {"reg/missing:1", "", false},
  };
  for (const Case& c : cases) {
    const Ops::Latest got = ops_.LatestVersion(kBg, c.ref);
    EXPECT_EQ(got.Version, c.version) << c.ref;
    EXPECT_EQ(got.Answered, c.answered) << c.ref;
  }
}

TEST_F(OutdatedTest, CheckOutdatedNamesPinsAndUnchecked) {
  // Each package takes a different path: a is outdated and pinned, b is current, c has no scripted
  // tags and so fails its listing, idle is installed but not active, and local has no registry in
  // its reference.
  FakeInstalled("acme/a", "1.0", "reg/acme/a:1.0");
  FakeInstalled("acme/b", "2.0", "reg/acme/b:2.0");
  FakeInstalled("acme/c", "1.0", "reg/acme/c:1.0");
  FakeInstalled("acme/idle", "1.0", "reg/acme/idle:1.0", /*active=*/false);
  FakeInstalled("acme/local", "1.0", "local-file");
  scripted_->tags["reg/acme/a"] = {"1.0", "1.1"};
  scripted_->tags["reg/acme/b"] = {"2.0", "1.0"};
  // A much newer version that must not be reported, since no version of acme/idle is active.
  scripted_->tags["reg/acme/idle"] = {"9.0"};
  // writePins returns an error value, so false means that it succeeded.
  ASSERT_FALSE(install::writePins(home_, {{"acme/a", "1.0"}}));

  base::Result<OutdatedReport> all = ops_.CheckOutdated(kBg);
  ASSERT_TRUE(all) << all.error().message();
  // The pin on 1.0 does not hide the update to 1.1, it only sets Pinned. That idle and local are
  // missing from both lists is part of what is checked here.
  EXPECT_THAT(
      all->Outdated,
      ElementsAre(Outdated{.Name = "acme/a", .Installed = "1.0", .Latest = "1.1", .Pinned = true}));
  EXPECT_THAT(all->Unchecked, ElementsAre("acme/c"));

  // acme/c would go unchecked again if it were asked about, so an empty Unchecked shows that the
  // names limit the queries.
  base::Result<OutdatedReport> named = ops_.CheckOutdatedNames(kBg, {"acme/b"});
  ASSERT_TRUE(named) << named.error().message();
  EXPECT_THAT(named->Outdated, IsEmpty());
  EXPECT_THAT(named->Unchecked, IsEmpty());
  // acme/b alone would pass; one unknown name is enough to fail the whole call.
  base::Result<OutdatedReport> unknown = ops_.CheckOutdatedNames(kBg, {"acme/b", "acme/zz"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "acme/zz is not installed");
  EXPECT_EQ(cliutil::ExitCode(unknown.error()), 3);
}

TEST_F(OutdatedTest, DeploymentsPinnedElsewhereAreReportedWithoutAQuery) {
  // Deployment receipts written as a deploy would (the deployed files do
  // not matter to the check).
  for (const auto& [version, target] :
       std::vector<std::pair<std::string, std::string>>{{"1.2", "/srv/a"}, {"1.0", "/srv/b"}}) {
    base::Result<std::string> path = install::deployReceiptPath(home_, "acme/site", target);
    ASSERT_TRUE(path);
    base::json::Value v =
        install::ToJSON(install::DeployReceipt{.Name = "acme/site",
                                               .Version = version,
                                               .Reference = "reg/acme/site:" + version,
                                               .Target = target});
    // Put takes a path relative to the test directory, so the directory and the separator after it
    // are cut off.
    dir_.Put(path->substr(dir_.path().size() + 1), base::json::Encode(v).value());
  }
  // One pin meets two deployments of the same name. For /srv/a at 1.2 it names another version,
  // for /srv/b at 1.0 it names the deployed one.
  ASSERT_FALSE(install::writePins(home_, {{"acme/site", "1.0"}}));
  scripted_->tags["reg/acme/site"] = {"1.0", "1.2", "2.0"};

  base::Result<OutdatedReport> r = ops_.CheckOutdatedDeployments(kBg);
  ASSERT_TRUE(r) << r.error().message();
  // /srv/a gets the pin's 1.0 as Latest although the registry offers 2.0. /srv/b is compared with
  // the registry and gets 2.0 with Pinned set.
  EXPECT_THAT(
      r->Outdated,
      ElementsAre(
          Outdated{.Name = "acme/site", .Installed = "1.2", .Latest = "1.0", .Target = "/srv/a"},
          Outdated{.Name = "acme/site",
                   .Installed = "1.0",
                   .Latest = "2.0",
                   .Pinned = true,
                   .Target = "/srv/b"}));
  // Without tags every listing of this repository fails, so only an entry that needs no query can
  // still be reported as outdated.
  scripted_->tags.clear();
  r = ops_.CheckOutdatedDeployments(kBg);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_THAT(r->Unchecked, ElementsAre("acme/site (/srv/b)"));
  EXPECT_EQ(r->Outdated.size(), 1u) << "the pinned-elsewhere one needs no registry";
}

TEST_F(OutdatedTest, PackagesGroupReceiptsByName) {
  // Receipts are written with b before a and 1.9.0 before 1.10.0, so the expected order cannot
  // come from the order of installation.
  FakeInstalled("acme/b", "1.9.0", "reg/old/b:1.9.0", false);
  FakeInstalled("acme/b", "1.10.0", "reg/new/b:1.10.0", false);
  // This reference yields no repository, so the one expected for acme/a has to come from its
  // active version 1.0.
  FakeInstalled("acme/a", "2.0", "no-slash", false);
  FakeInstalled("acme/a", "1.0", "reg/acme/a:1.0");
  ASSERT_FALSE(install::writePins(home_, {{"acme/a", "1.0"}}));
  base::Result<std::vector<Package>> list = ops_.Packages();
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Name, "acme/a");
  EXPECT_EQ((*list)[0].Active, "1.0");
  EXPECT_EQ((*list)[0].Pinned, "1.0");
  EXPECT_EQ((*list)[0].Repository, "reg/acme/a");
  // No version of acme/b is active, so Active is empty and the repository falls back to the first
  // receipt listed, that of 1.10.0.
  EXPECT_EQ((*list)[1].Active, "");
  EXPECT_EQ((*list)[1].Repository, "reg/new/b") << "the first receipt that has one";
  std::vector<std::string> versions;
  for (const PackageVersion& v : (*list)[1].Versions) versions.push_back(v.Version);
  EXPECT_THAT(versions, ElementsAre("1.10.0", "1.9.0"));
  // The exact text also fixes the key order, which is that of insertion, and shows that an empty
  // platform and digest leave no key while installed_at is written even for an unset time.
  EXPECT_EQ(base::json::Encode(ToJSON((*list)[1].Versions[0]), {.indent = false}).value(),
            R"({"version":"1.10.0","reference":"reg/new/b:1.10.0",)"
            R"("installed_at":"0001-01-01T00:00:00Z"})");
}

// The update check against registries that hang, refuse or are slow: it
// asks in parallel within a bound, once per unreachable registry, only
// about what it was asked, and says why a package went unchecked.
class UpdateCheckTest : public testing::HomeTest {
 protected:
  // A deployment receipt of name@version from reference at target, as a
  // deploy writes it (the deployed files do not matter to the check).
  void FakeDeployed(const std::string& name, const std::string& version,
                    const std::string& reference, const std::string& target) {
    base::Result<std::string> path = install::deployReceiptPath(home_, name, target);
    ASSERT_TRUE(path);
    base::json::Value v = install::ToJSON(install::DeployReceipt{
        .Name = name, .Version = version, .Reference = reference, .Target = target});
    dir_.Put(path->substr(dir_.path().size() + 1), base::json::Encode(v).value());
  }
};

// With at most 8 queries at once, 23 separate time-outs would take three rounds, or 6 seconds.
// Sharing the first failure of the host brings that down to about 2.
TEST_F(UpdateCheckTest, AHangingRegistryCostsOneTimeLimitNotOnePerPackage) {
  const auto limit = std::chrono::seconds(2);
  ops_.Seams.queryTimeout = limit;
  scripted_->hanging = {"slow"};
  for (int i = 0; i < 20; ++i) {
    const std::string name = fmt::format("acme/p{:02d}", i);
    // Every package has its own repository, so merging equal references cannot be what keeps the
    // number of queries low.
    FakeInstalled(name, "1.0", "slow/" + name + ":1.0");
  }
  for (int i = 0; i < 3; ++i) {
    // The tags differ although the deployed version is 1.0 each time; that makes three distinct
    // references and 23 queries in all.
    FakeDeployed("acme/site", "1.0", fmt::format("slow/acme/site:1.{}", i),
                 fmt::format("/srv/{}", i));
  }

  const auto start = std::chrono::steady_clock::now();
  base::Result<UpdateReport> report = ops_.CheckUpdates(kBg, {});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_GE(took, limit) << "the queries waited for their limit";
  EXPECT_LT(took, 2 * limit) << "23 unanswered queries cost about one limit";
  EXPECT_EQ(report->Packages.Unchecked.size(), 20u);
  EXPECT_THAT(report->Deployments.Unchecked,
              ElementsAre("acme/site (/srv/0)", "acme/site (/srv/1)", "acme/site (/srv/2)"));
  // Only queries already under way when the first time-out was recorded may have reached the
  // registry.
  EXPECT_LE(scripted_->Listed().size(), kParallelQueries)
      << "once the registry is known unreachable it is not asked again";
  // Whether acme/p13 was asked itself or took over the failure of another package depends on
  // timing. The text is the same either way, because it names the registry and the limit but no
  // package.
  const base::Error& cause = report->Packages.Causes.at("acme/p13");
  EXPECT_EQ(cause.message(), "registry slow: no answer within 2s (time-out)");
  EXPECT_TRUE(base::Is(cause, base::ErrDeadlineExceeded)) << "the cause wraps the failure";
  EXPECT_EQ(report->Deployments.Causes.at("acme/site (/srv/2)").message(), cause.message());
}

TEST_F(UpdateCheckTest, RegistriesAreAskedInParallelWithinTheBound) {
  const auto limit = std::chrono::seconds(1);
  ops_.Seams.queryTimeout = limit;
  // One host per package, so no failure can be shared and each query has to wait out its own
  // limit.
  for (int i = 0; i < 20; ++i) {
    const std::string host = fmt::format("slow{:02d}", i);
    scripted_->hanging.insert(host);
    FakeInstalled(fmt::format("acme/p{:02d}", i), "1.0", host + "/acme/p:1.0");
  }
  const auto start = std::chrono::steady_clock::now();
  base::Result<OutdatedReport> report = ops_.CheckOutdated(kBg);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(report->Unchecked.size(), 20u);
  EXPECT_EQ(scripted_->Listed().size(), 20u) << "every registry is asked";
  EXPECT_LE(scripted_->MostAtOnce(), static_cast<int>(kParallelQueries));
  EXPECT_GT(scripted_->MostAtOnce(), 1);
  // Twenty queries in rounds of 8, 8 and 4 take at least three limits of one second. One after
  // another they would take 20 seconds, so the upper bound of six leaves room for a slow machine.
  EXPECT_GE(took, 3 * limit) << "20 hanging queries in rounds of at most 8";
  EXPECT_LT(took, 6 * limit) << "not one after another";
}

TEST_F(UpdateCheckTest, ANamedCheckAsksAboutThatPackageOnly) {
  FakeInstalled("acme/a", "1.0", "reg/acme/a:1.0");
  FakeInstalled("acme/b", "1.0", "reg/acme/b:1.0");
  // The same reference as the installed package, so both entries must be served by a single
  // listing.
  FakeDeployed("acme/b", "1.0", "reg/acme/b:1.0", "/srv/b");
  FakeDeployed("acme/c", "1.0", "reg/acme/c:1.0", "/srv/c");
  scripted_->tags = {{"reg/acme/a", {"2.0"}}, {"reg/acme/b", {"1.1"}}, {"reg/acme/c", {"3.0"}}};

  base::Result<UpdateReport> named = ops_.CheckUpdates(kBg, {"acme/b"});
  ASSERT_TRUE(named) << named.error().message();
  // The fake registry keeps its log across calls, which is why the later expectation still begins
  // with this entry.
  EXPECT_THAT(scripted_->Listed(), ElementsAre("reg/acme/b")) << "one query per reference";
  EXPECT_THAT(named->Packages.Outdated,
              ElementsAre(Outdated{.Name = "acme/b", .Installed = "1.0", .Latest = "1.1"}));
  EXPECT_THAT(named->Deployments.Outdated,
              ElementsAre(Outdated{
                  .Name = "acme/b", .Installed = "1.0", .Latest = "1.1", .Target = "/srv/b"}));

  // acme/c is deployed but not installed as a package. Planning its upgrade must query that one
  // reference only, which adds a single line to the log.
  base::Result<Plan> plan = ops_.PlanUpgrade(kBg, "acme/c", false);
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_THAT(scripted_->Listed(), ElementsAre("reg/acme/b", "reg/acme/c"));
  ASSERT_EQ(plan->Steps().size(), 1u);
  EXPECT_EQ(plan->Steps()[0].Target, "/srv/c");

  base::Result<UpdateReport> unknown = ops_.CheckUpdates(kBg, {"acme/zz"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "acme/zz is not installed");
}

// The listings of one check share their connections: 40 packages of one
// registry open no more connections than the check runs queries at once
// (a client per listing made one connection each).
TEST_F(UpdateCheckTest, OneCheckSharesItsConnections) {
  // The scripted registry opens no connections of its own, so this test puts the real client in
  // its place and talks to a local server.
  ops_.Registry = std::make_shared<OCIRegistry>(testing::Anonymous());
  std::unique_ptr<tests::support::FakeRegistry> fake = tests::support::FakeRegistry::Start();
  ASSERT_TRUE(fake);
  const std::string config = fake->PutBlob("acme/p00", "{}");
  // The doubled braces are format escapes for single ones. The size of 2 is the length of the "{}"
  // blob stored above, and all packages can share the manifest because only their tags are looked
  // at.
  const std::string manifest = fmt::format(
      R"({{"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json",)"
      R"("config":{{"mediaType":"application/vnd.oci.empty.v1+json","digest":"{}","size":2}},)"
      R"("layers":[]}})",
      config);
  for (int i = 0; i < 40; ++i) {
    const std::string name = fmt::format("acme/p{:02d}", i);
    fake->PutManifest(name, "1.1", "application/vnd.oci.image.manifest.v1+json", manifest);
    FakeInstalled(name, "1.0", fake->host() + "/" + name + ":1.0");
  }
  base::Result<OutdatedReport> report = ops_.CheckOutdated(kBg);
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_THAT(report->Unchecked, IsEmpty());
  // Forty listings are still sent, so the low number of connections comes from reuse and not from
  // skipped queries.
  EXPECT_EQ(fake->Count("GET", "/tags/list"), 40);
  EXPECT_LE(fake->connections(), static_cast<int>(kParallelQueries));
}

// What the causes say, against real peers: a port where nothing listens,
// one that never answers, and a registry that refuses the anonymous
// client or denies it the listing.
TEST_F(UpdateCheckTest, ACauseNamesTheRegistryAndWhy) {
  ops_.Registry = std::make_shared<OCIRegistry>(testing::Anonymous());
  // Keeps the wait on the silent port short and, being below a second, also covers the limit
  // printed in milliseconds.
  ops_.Seams.queryTimeout = std::chrono::milliseconds(300);
  testing::SilentPort silent;
  // The server wants a user name and password while the client is anonymous, so the listing ends
  // in a 401.
  std::unique_ptr<tests::support::FakeRegistry> locked = tests::support::FakeRegistry::Start(
      {.auth = tests::support::FakeRegistry::Auth::kBasic, .username = "u", .password = "p"});
  std::unique_ptr<tests::support::FakeRegistry> denying = tests::support::FakeRegistry::Start();
  ASSERT_TRUE(locked && denying);
  // The high count keeps the 403 in place for every listing request of this test, including
  // repeated ones.
  denying->Inject({.path = "/tags/list", .count = 1000, .status = 403});
  const std::string closed = testing::ClosedHost();
  struct Case {
    std::string host, cause;
    int exit_code;  // after ClassifyError
  };
  // Failures to reach a registry exit with 1, refusals with 5. The refusals also tell the user
  // which login to run, and the denied one names the repository too.
  const std::vector<Case> cases = {
      {closed, "registry " + closed + ": connection refused", 1},
      {silent.host(), "registry " + silent.host() + ": no answer within 300ms (time-out)", 1},
      {locked->host(),
       "registry " + locked->host() + ": credentials refused (401 Unauthorized); run qob login " +
           locked->host(),
       5},
      {denying->host(),
       "registry " + denying->host() + ": access denied (403 Forbidden); run qob login " +
           denying->host() + " with an account that may read " + denying->host() + "/acme/tool",
       5},
  };
  for (const Case& c : cases) {
    const Ops::Latest latest = ops_.LatestVersion(kBg, c.host + "/acme/tool:1.0");
    EXPECT_FALSE(latest.Answered) << c.host;
    EXPECT_EQ(latest.Err.message(), c.cause);
    // Classifying the wrapped error shows that the readable message has not hidden the original
    // failure from ClassifyError.
    EXPECT_EQ(cliutil::ExitCode(ClassifyError(latest.Err)), c.exit_code) << c.cause;
  }
}

class DispatchTest : public testing::HomeTest {};

TEST_F(DispatchTest, KindsAndTheTrustNotes) {
  scripted_->details["reg/acme/a:1.0"] = {
      .Digest = "sha256:aa", .Name = "acme/a", .Version = "1.0"};
  // Sets fields that an install does not use, so that the comparison below can show them being
  // dropped from the plan's request.
  const Request install{.Kind = "install",
                        .Reference = "reg/acme/a:1.0",
                        .Name = "x",
                        .Prune = true,
                        .Force = true,
                        .File = "f",
                        .Keep = true};
  base::Result<Plan> plain = ops_.Plan(kBg, install);
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(plain->Request, (Request{.Kind = "install", .Reference = "reg/acme/a:1.0"}));
  Request trusted = install;
  trusted.Trust = true;
  base::Result<Plan> with = ops_.Plan(kBg, trusted);
  ASSERT_TRUE(with) << with.error().message();
  EXPECT_TRUE(with->Request.Trust);
  // Trust leaves the changes as they are but must alter the fingerprint, so that a plan made
  // without it cannot pass for one made with it.
  EXPECT_EQ(with->Changes, plain->Changes);
  EXPECT_NE(with->Fingerprint, plain->Fingerprint);
  ASSERT_EQ(with->Notes.size(), plain->Notes.size() + 2);
  EXPECT_THAT(with->Notes[3], ::testing::StartsWith("Afterwards, the install operations of the "
                                                    "installed package are performed"));
  // Computing the fingerprint again over the finished plan gives the same value, so it has to be
  // taken after the trust flag and the notes are in place.
  EXPECT_EQ(with->Fingerprint, FingerprintOf(*with));

  // An upgrade keeps Trust but drops the reference and the platform, which it does not use.
  base::Result<Plan> upgrade =
      ops_.Plan(kBg, {.Kind = "upgrade", .Reference = "r", .Platform = "p", .Trust = true});
  ASSERT_TRUE(upgrade) << upgrade.error().message();
  EXPECT_EQ(upgrade->Request, (Request{.Kind = "upgrade", .Trust = true}));
  EXPECT_THAT(upgrade->Notes.at(0), ::testing::HasSubstr("of the upgraded packages are"));

  // "Install" shows that kinds are matched by exact case; an empty kind is an error as well and
  // has no default.
  for (const std::string kind : {"Install", "", "remove"}) {
    base::Result<Plan> bad = ops_.Plan(kBg, {.Kind = kind});
    ASSERT_FALSE(bad) << kind;
    EXPECT_EQ(cliutil::ExitCode(bad.error()), 2);
    EXPECT_EQ(bad.error().message(), "unknown plan kind \"" + kind + "\"");
  }
  // A plan that fails returns its error even with Trust set, so no notes can be added to a missing
  // plan.
  base::Result<Plan> failed =
      ops_.Plan(kBg, {.Kind = "install", .Reference = "bad", .Trust = true});
  ASSERT_FALSE(failed);
  EXPECT_EQ(cliutil::ExitCode(failed.error()), 2);
}

}  // namespace
}  // namespace qob::pkgops
