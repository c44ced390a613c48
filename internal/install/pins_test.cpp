/*
 * Exercises pins at two levels. The PinsTest cases work on a bare pins.json in a temporary
 * directory, with no package behind the names, while the PinPackageTest cases install and deploy
 * packages through Env. Each test makes its own directory or Env, so nothing carries over between
 * tests, but within a test the steps build on one another and their order matters. Refusals are
 * checked by exit code and full message text, so rewording a message means changing it here too.
 */
#include "internal/install/pins.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/base/fs_by_path.hpp"
#include "internal/cliutil/coded.hpp"
#include "internal/install/deploy.hpp"
#include "internal/install/install.hpp"
#include "internal/install/profiles.hpp"
#include "internal/install/test_env.hpp"

namespace qob::install {
namespace {

using fixture::Env;
using fixture::LinkTarget;
using fixture::Package;
using fixture::Tool;
using ::testing::ElementsAre;
using tests::support::TempDir;

using PinMap = std::map<std::string, std::string>;

TEST(PinsTest, TheFileAndItsAbsence) {
  TempDir dir;
  const std::string home = dir.Path("data");
  // Comparing a Result with a plain value also asserts success, because a Result that holds an
  // error equals no value.
  EXPECT_EQ(Pins(home), PinMap{});
  EXPECT_EQ(ListPins(home), std::vector<Pin>{});
  base::Result<std::string> none = Unpin(home, "acme/tool");
  ASSERT_FALSE(none);
  EXPECT_EQ(cliutil::ExitCode(none.error()), 3);
  EXPECT_EQ(none.error().message(), "acme/tool is not pinned");

  // Three ways to hold no pins: the member absent, the member null, and the whole document null.
  // Each has to read like a missing file.
  for (const char* empty : {"{}", "{\"pins\": null}", "null"}) {
    dir.Put("data/pins.json", empty);
    EXPECT_EQ(Pins(home), PinMap{}) << empty;
  }
  // A base::Error is true when it holds an error, so ASSERT_FALSE here means the write succeeded;
  // a Result works the other way round.
  ASSERT_FALSE(writePins(home, {}));
  EXPECT_EQ(dir.Read("data/pins.json"), "{\n  \"pins\": {}\n}\n");
  // zeta is listed first but acme/tool comes first in the file, as the std::map orders the names.
  ASSERT_FALSE(writePins(home, {{"zeta", "2"}, {"acme/tool", "1.0"}}));
  EXPECT_EQ(dir.Read("data/pins.json"),
            "{\n  \"pins\": {\n    \"acme/tool\": \"1.0\",\n    \"zeta\": \"2\"\n  }\n}\n");
  EXPECT_EQ(ListPins(home), (std::vector<Pin>{{"acme/tool", "1.0"}, {"zeta", "2"}}));
  EXPECT_EQ(PinnedVersion(home, "zeta"), "2");
  EXPECT_EQ(PinnedVersion(home, "other"), "");
  EXPECT_EQ(Unpin(home, "zeta"), "2");
  EXPECT_EQ(Pins(home), (PinMap{{"acme/tool", "1.0"}}));

  // Valid JSON of the wrong shape has to fail and not pass for an empty map.
  dir.Put("data/pins.json", "{\"pins\": [1]}");
  EXPECT_FALSE(Pins(home));
}

TEST(PinsTest, ChecksHoldTheDefaultProfileAndDeployments) {
  TempDir dir;
  const std::string home = dir.Path("data");
  ASSERT_FALSE(writePins(home, {{"acme/tool", "1.0"}}));
  EXPECT_FALSE(checkPin(home, "default", "acme/tool", "1.0"));
  EXPECT_FALSE(checkPin(home, "default", "acme/other", "2.0"));
  // The empty profile name has to behave just like "default".
  for (const char* profile : {"default", ""}) {
    base::Error err = checkPin(home, profile, "acme/tool", "2.0");
    EXPECT_EQ(cliutil::ExitCode(err), 4);
    EXPECT_EQ(err.message(),
              "acme/tool is pinned at 1.0 (run qob unpin acme/tool, or qob pin acme/tool@2.0)");
  }
  base::Error deploy = checkDeployPin(home, "acme/tool", "2.0");
  EXPECT_EQ(cliutil::ExitCode(deploy), 4);
  EXPECT_EQ(deploy.message(), "acme/tool is pinned at 1.0 (run qob unpin acme/tool to deploy 2.0)");
  EXPECT_FALSE(checkDeployPin(home, "acme/tool", "1.0"));

  // Other profiles never read the file.
  dir.Put("data/pins.json", "not json");
  EXPECT_FALSE(checkPin(home, "work", "acme/tool", "2.0"));
  // The default profile does need the file, so one that can't be parsed gives an error and is not
  // taken for an absent pin.
  EXPECT_TRUE(checkPin(home, "default", "acme/tool", "2.0"));
}

TEST(PinPackageTest, PinsTheActiveVersionWithoutRelinking) {
  Env env;
  ASSERT_TRUE(env.Install(Tool("1.0.0")));
  // A hand-made file at the command path shows whether Use ran.
  ASSERT_FALSE(base::fs::RemoveAll(env.bin + "/tool"));
  ASSERT_FALSE(base::fs::WriteFile(env.bin + "/tool", "mine"));
  // The chosen version is already the active one, so PinPackage skips the switch and only writes
  // the pin.
  EXPECT_EQ(PinPackage(env.home, "acme/tool", ""), "1.0.0");
  EXPECT_EQ(Pins(env.home), (PinMap{{"acme/tool", "1.0.0"}}));
  EXPECT_EQ(env.dir.Read("bin/tool"), "mine");
}

// Pinning 1.0.0 while 2.0.0 is pinned takes the longest path through PinPackage: the old entry is
// erased and written out, Use activates 1.0.0, and the new pin is written last.
TEST(PinPackageTest, PinningAnotherInstalledVersionMakesItActive) {
  Env env;
  ASSERT_TRUE(env.Install(Tool("1.0.0")));
  ASSERT_TRUE(env.Install(Tool("2.0.0")));
  ASSERT_EQ(PinPackage(env.home, "acme/tool", "2.0.0"), "2.0.0");
  // Moving the pin goes through Use, which the old pin would refuse.
  ASSERT_EQ(PinPackage(env.home, "acme/tool", "1.0.0"), "1.0.0");
  EXPECT_EQ(ActiveVersion(env.home, "default", "acme/tool"), "1.0.0");
  // Looks at the command link as well, so that the switch is proved on disk and not only in the
  // recorded active version.
  EXPECT_EQ(LinkTarget(env.bin + "/tool"),
            env.home + "/store/acme/tool/1.0.0/neutral/payload/bin/tool");
  EXPECT_EQ(Pins(env.home), (PinMap{{"acme/tool", "1.0.0"}}));
}

// One Env is taken through growing states: empty, then two deployments with nothing active, then
// an installed version beside them. Each state reaches a different refusal.
TEST(PinPackageTest, Refusals) {
  Env env;
  base::Result<std::string> nothing = PinPackage(env.home, "acme/tool", "");
  ASSERT_FALSE(nothing);
  EXPECT_EQ(cliutil::ExitCode(nothing.error()), 3);
  EXPECT_EQ(nothing.error().message(),
            "acme/tool has no active version in the default profile and no deployment (use qob "
            "pin acme/tool@<version>)");

  base::Result<std::string> neither = PinPackage(env.home, "acme/tool", "3.0");
  ASSERT_FALSE(neither);
  EXPECT_EQ(cliutil::ExitCode(neither.error()), 3);
  EXPECT_EQ(neither.error().message(), "acme/tool@3.0 is neither installed nor deployed");

  // Each version gets its own target directory, so both stay deployed. They are deployed as 2.0.0
  // then 10.0.0 while the message below lists 10.0.0 first, so the order of the list is tested
  // too.
  for (const char* v : {"2.0.0", "10.0.0"}) {
    ASSERT_TRUE(
        Deploy(env.ctx, env.home, env.Publish(Tool(v)), env.dir.Path(std::string("t") + v), {}));
  }
  base::Result<std::string> several = PinPackage(env.home, "acme/tool", "");
  ASSERT_FALSE(several);
  EXPECT_EQ(cliutil::ExitCode(several.error()), 2);
  EXPECT_EQ(several.error().message(),
            "acme/tool is deployed at several versions (10.0.0, 2.0.0); use qob pin "
            "acme/tool@<version>");
  // Only deployed, nothing active: the deployed version can be pinned.
  EXPECT_EQ(PinPackage(env.home, "acme/tool", "2.0.0"), "2.0.0");

  // The pin at 2.0.0 has to go first, since it would refuse the install of 1.0.0.
  ASSERT_TRUE(Unpin(env.home, "acme/tool"));
  ASSERT_TRUE(env.Install(Tool("1.0.0")));
  // 2.0.0 is still deployed and could be pinned a moment ago; the active 1.0.0 is what rules it
  // out now.
  base::Result<std::string> not_installed = PinPackage(env.home, "acme/tool", "2.0.0");
  ASSERT_FALSE(not_installed);
  EXPECT_EQ(cliutil::ExitCode(not_installed.error()), 3);
  EXPECT_EQ(not_installed.error().message(),
            "acme/tool@2.0.0 is not installed (the installed, active version is 1.0.0)");
}

TEST(PinPackageTest, TheOnlyDeployedVersionIsTheDefault) {
  Env env;
  // Deployed but never installed, so no version is active and the single deployed one is the
  // fallback.
  ASSERT_TRUE(Deploy(env.ctx, env.home, env.Publish(Tool("2.0.0")), env.dir.Path("t"), {}));
  EXPECT_EQ(PinPackage(env.home, "acme/tool", ""), "2.0.0");
}

TEST(PinPackageTest, APinLastsWhileItsVersionIsInstalledOrDeployed) {
  Env env;
  ASSERT_TRUE(env.Install(Tool("1.0.0")));
  const std::string target = env.dir.Path("site");
  // The same version is now installed and deployed, so it takes both removals to drop the pin.
  ASSERT_TRUE(Deploy(env.ctx, env.home, env.Publish(Tool("1.0.0")), target, {}));
  ASSERT_EQ(PinPackage(env.home, "acme/tool", ""), "1.0.0");

  ASSERT_TRUE(Remove(env.home, "acme/tool", "1.0.0"));
  EXPECT_EQ(PinnedVersion(env.home, "acme/tool"), "1.0.0") << "still deployed";
  // This ends the last use of 1.0.0, and the pin goes with it.
  auto [removed, err] = RemoveDeployment(env.home, "acme/tool", target);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(PinnedVersion(env.home, "acme/tool"), "");

  // Without a deployment, removing the pinned version drops the pin.
  ASSERT_TRUE(env.Install(Tool("2.0.0")));
  ASSERT_TRUE(PinPackage(env.home, "acme/tool", "2.0.0"));
  ASSERT_TRUE(Remove(env.home, "acme/tool", "2.0.0"));
  EXPECT_EQ(Pins(env.home), PinMap{});
}

}  // namespace
}  // namespace qob::install
