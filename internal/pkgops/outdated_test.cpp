// The update check, the package list and the dispatcher over a scripted
// registry.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/base/json.hpp"
#include "internal/cliutil/coded.hpp"
#include "internal/install/deploy.hpp"
#include "internal/install/pins.hpp"
#include "internal/pkgops/test_env.hpp"

namespace qob::pkgops {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::kBg;

class OutdatedTest : public testing::HomeTest {};

TEST_F(OutdatedTest, LatestVersionTakesTheHighestVersionTagOrANewerFloatingTag) {
  scripted_->tags["reg/a"] = {"1.10.0", "1.2.0", "latest", "sha256-00", "stable"};
  scripted_->details["reg/a:latest"] = {.Version = "2.0.0-beta"};
  scripted_->tags["reg/b"] = {"1.2.0", "1.10.0", "latest"};
  scripted_->details["reg/b:latest"] = {.Version = "1.9"};
  scripted_->tags["reg/c"] = {"latest", "edge"};
  struct Case {
    std::string ref, version;
    bool answered;
  };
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
  FakeInstalled("acme/a", "1.0", "reg/acme/a:1.0");
  FakeInstalled("acme/b", "2.0", "reg/acme/b:2.0");
  FakeInstalled("acme/c", "1.0", "reg/acme/c:1.0");
  FakeInstalled("acme/idle", "1.0", "reg/acme/idle:1.0", /*active=*/false);
  FakeInstalled("acme/local", "1.0", "local-file");
  scripted_->tags["reg/acme/a"] = {"1.0", "1.1"};
  scripted_->tags["reg/acme/b"] = {"2.0", "1.0"};
  scripted_->tags["reg/acme/idle"] = {"9.0"};
  ASSERT_FALSE(install::writePins(home_, {{"acme/a", "1.0"}}));

  base::Result<OutdatedReport> all = ops_.CheckOutdated(kBg);
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_THAT(
      all->Outdated,
      ElementsAre(Outdated{.Name = "acme/a", .Installed = "1.0", .Latest = "1.1", .Pinned = true}));
  EXPECT_THAT(all->Unchecked, ElementsAre("acme/c"));

  base::Result<OutdatedReport> named = ops_.CheckOutdatedNames(kBg, {"acme/b"});
  ASSERT_TRUE(named) << named.error().message();
  EXPECT_THAT(named->Outdated, IsEmpty());
  EXPECT_THAT(named->Unchecked, IsEmpty());
  base::Result<OutdatedReport> unknown = ops_.CheckOutdatedNames(kBg, {"acme/b", "acme/zz"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "acme/zz is not installed");
  EXPECT_EQ(cliutil::ExitCode(unknown.error()), 1);
}

TEST_F(OutdatedTest, DeploymentsPinnedElsewhereAreReportedWithoutAQuery) {
  // Deployment receipts written as a deploy would (the deployed files do
  // not matter to the check).
  for (const auto& [version, target] :
       std::vector<std::pair<std::string, std::string>>{{"1.2", "/srv/a"}, {"1.0", "/srv/b"}}) {
    base::Result<std::string> path = install::deployReceiptPath(home_, "acme/site", target);
    ASSERT_TRUE(path);
    nlohmann::ordered_json v =
        install::ToJSON(install::DeployReceipt{.Name = "acme/site",
                                               .Version = version,
                                               .Reference = "reg/acme/site:" + version,
                                               .Target = target});
    dir_.Put(path->substr(dir_.path().size() + 1), base::json::Encode(v).value());
  }
  ASSERT_FALSE(install::writePins(home_, {{"acme/site", "1.0"}}));
  scripted_->tags["reg/acme/site"] = {"1.0", "1.2", "2.0"};

  base::Result<OutdatedReport> r = ops_.CheckOutdatedDeployments(kBg);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_THAT(
      r->Outdated,
      ElementsAre(
          Outdated{.Name = "acme/site", .Installed = "1.2", .Latest = "1.0", .Target = "/srv/a"},
          Outdated{.Name = "acme/site",
                   .Installed = "1.0",
                   .Latest = "2.0",
                   .Pinned = true,
                   .Target = "/srv/b"}));
  scripted_->tags.clear();
  r = ops_.CheckOutdatedDeployments(kBg);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_THAT(r->Unchecked, ElementsAre("acme/site (/srv/b)"));
  EXPECT_EQ(r->Outdated.size(), 1u) << "the pinned-elsewhere one needs no registry";
}

TEST_F(OutdatedTest, PackagesGroupReceiptsByName) {
  FakeInstalled("acme/b", "1.9.0", "reg/old/b:1.9.0", false);
  FakeInstalled("acme/b", "1.10.0", "reg/new/b:1.10.0", false);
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
  EXPECT_EQ((*list)[1].Active, "");
  EXPECT_EQ((*list)[1].Repository, "reg/new/b") << "the first receipt that has one";
  std::vector<std::string> versions;
  for (const PackageVersion& v : (*list)[1].Versions) versions.push_back(v.Version);
  EXPECT_THAT(versions, ElementsAre("1.10.0", "1.9.0"));
  EXPECT_EQ(base::json::Encode(ToJSON((*list)[1].Versions[0]), {.indent = false}).value(),
            R"({"version":"1.10.0","reference":"reg/new/b:1.10.0",)"
            R"("installed_at":"0001-01-01T00:00:00Z"})");
}

class DispatchTest : public testing::HomeTest {};

TEST_F(DispatchTest, KindsAndTheTrustNotes) {
  scripted_->details["reg/acme/a:1.0"] = {
      .Digest = "sha256:aa", .Name = "acme/a", .Version = "1.0"};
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
  EXPECT_EQ(with->Changes, plain->Changes);
  EXPECT_NE(with->Fingerprint, plain->Fingerprint);
  ASSERT_EQ(with->Notes.size(), plain->Notes.size() + 2);
  EXPECT_THAT(with->Notes[3], ::testing::StartsWith("Afterwards, the install operations of the "
                                                    "installed package are performed"));
  EXPECT_EQ(with->Fingerprint, FingerprintOf(*with));

  base::Result<Plan> upgrade =
      ops_.Plan(kBg, {.Kind = "upgrade", .Reference = "r", .Platform = "p", .Trust = true});
  ASSERT_TRUE(upgrade) << upgrade.error().message();
  EXPECT_EQ(upgrade->Request, (Request{.Kind = "upgrade", .Trust = true}));
  EXPECT_THAT(upgrade->Notes.at(0), ::testing::HasSubstr("of the upgraded packages are"));

  for (const std::string kind : {"Install", "", "remove"}) {
    base::Result<Plan> bad = ops_.Plan(kBg, {.Kind = kind});
    ASSERT_FALSE(bad) << kind;
    EXPECT_EQ(cliutil::ExitCode(bad.error()), 2);
    EXPECT_EQ(bad.error().message(), "unknown plan kind \"" + kind + "\"");
  }
  base::Result<Plan> failed =
      ops_.Plan(kBg, {.Kind = "install", .Reference = "bad", .Trust = true});
  ASSERT_FALSE(failed);
  EXPECT_EQ(cliutil::ExitCode(failed.error()), 2);
}

}  // namespace
}  // namespace qob::pkgops
