// Package inputs from recipes: builds into the recipe's dist/ directory and
// their reuse, versions that are never reused, and builds on disk that no
// longer match.

#include "internal/image/package_inputs.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "core/base/fs.hpp"
#include "core/base/fs_by_path.hpp"
#include "internal/image/builder.hpp"
#include "internal/image/test_util.hpp"
#include "internal/install/services.hpp"
#include "internal/platform/testing.hpp"
#include "tests/support/bundle.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace qob::image {
namespace {

using platform::testing::kLinuxAmd64;
using platform::testing::kLinuxArm64;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using tests::support::Exists;
using tests::support::Names;
using tests::support::TempDir;

// Fixture for resolving package inputs with a builder rooted in a temporary directory. The builder
// is built from recipe_ and a pointer to log_, so both are declared before b_; members are
// initialised in declaration order.
class PackageInputsTest : public ::testing::Test {
 protected:
  // Verbose output goes to log_, because the tests tell a build from a reuse by the "-> package"
  // lines written there.
  PackageInputsTest() : b_(recipe_, {.Stderr = &log_, .Verbose = true}) {
    // Relative recipe paths start here: "../tool/Duzerazuvi" leads to tool/Duzerazuvi beside the
    // image directory.
    b_.recipeDir = tmp_.Path("image");
    EXPECT_FALSE(base::fs::MkdirAll(tmp_.Path("pulls")));
    b_.pullsDir = tmp_.Path("pulls");
  }

  // The empty third argument is the package reference, so resolve takes the recipe path. The trust
  // gate test does the reverse, with an empty recipe and a reference.
  base::Result<input> Resolve(const std::string& recipe, const Platform& p = kLinuxAmd64) {
    return b_.resolve(base::Background(), recipe, "", p);
  }

  TempDir tmp_;
  recipe::Recipe recipe_;
  base::StringWriter log_;
  builder b_;
};

TEST_F(PackageInputsTest, ChangeableVersions) {
  for (const char* v : {"dev", "1.0-dirty", "1.2.3-4-gabc-dirty"})
    EXPECT_TRUE(changeableVersion(v));
  // Near misses: "dev1" and "develop" only begin with "dev", "1.0-dirty.1" has the suffix in the
  // middle, and "dirty" lacks the hyphen.
  for (const char* v : {"1.0", "dev1", "develop", "1.0-dirty.1", "dirty"}) {
    EXPECT_FALSE(changeableVersion(v));
  }
}

// A package named by reference is pulled with the install services and
// used only once their trust gate admitted the digest that was pulled.
TEST_F(PackageInputsTest, APulledPackagePassesTheTrustGate) {
  // A made-up digest in the usual form, 64 hex digits after the prefix. The Pull stub reports it
  // without hashing anything, so finding it at the gate shows that it came from the pull result.
  const std::string digest = "sha256:" + std::string(64, 'c');
  std::vector<std::string> gate;
  // Captured by reference in Enforce: the loop below sets it before it calls resolve, and an empty
  // error means admitted.
  base::Error refusal;
  install::Services s;
  // Writes a real bundle to the directory resolve asks for, since the admitted case looks for the
  // payload file there afterwards.
  s.Pull = [&](const base::Context&,
               const install::PullArgs& args) -> base::Result<install::Pulled> {
    manifest::Manifest m =
        tests::support::MakeBundle(args.OutputDir, "acme/tool", "1.0", {{"bin/tool", "t"}});
    return install::Pulled{.Manifest = m, .Digest = digest};
  };
  s.Enforce = [&](const base::Context&, const std::string& home, const std::string& ref,
                  const std::string& name, const std::string& type, const install::CredentialFunc&,
                  const std::string&) {
    // One string per call, so a single comparison covers the number of calls, their arguments and
    // the form of the reference.
    gate.push_back(home + " " + ref + " " + name + " " + type);
    return refusal;
  };
  install::SetServices(s);
  b_.opts.TrustHome = tmp_.Path("data");
  struct Case {
    std::string name, refusal;
  };
  // The expected refusal is the gate's message word for word: resolve adds no prefix of its own.
  const Case cases[] = {{"admitted", ""}, {"refused", "refusing reg.example/acme/tool@" + digest}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the second case would also see the call recorded by the first.
    gate.clear();
    refusal = c.refusal.empty() ? base::Error() : base::Errorf("{}", c.refusal);
    base::Result<input> in =
        b_.resolve(base::Background(), "", "reg.example/acme/tool:1.0", kLinuxAmd64);
    // The gate is asked about the pulled digest and not the tag: "acme/tool:1.0" has become
    // "acme/tool@sha256:ccc...". A tag can move between the pull and the check, a digest cannot.
    EXPECT_THAT(gate, ElementsAre(tmp_.Path("data") + " reg.example/acme/tool@" + digest +
                                  " acme/tool generic"));
    if (!c.refusal.empty()) {
      ASSERT_FALSE(in);
      EXPECT_EQ(in.error().message(), c.refusal);
      continue;
    }
    ASSERT_TRUE(in) << in.error().message();
    EXPECT_THAT(in->bundleDir, ::testing::StartsWith(tmp_.Path("pulls/pkg-")));
    EXPECT_EQ(in->digest, digest);
    // The input keeps the reference as the recipe wrote it, tag included; the digest is carried
    // beside it.
    EXPECT_EQ(in->reference, "reg.example/acme/tool:1.0");
    EXPECT_EQ(in->m.Name, "acme/tool");
    EXPECT_TRUE(Exists(in->bundleDir + "/payload/bin/tool"));
  }
  // The stubs refer to locals of this test, which end with it, so an empty set of services takes
  // their place.
  install::SetServices({});
}

TEST_F(PackageInputsTest, ABuildIsKeptInDistAndReusedByVersion) {
  const std::string path = testing::PutPackageRecipe(tmp_, "tool", "acme/tool", "1.0");
  base::Result<input> first = Resolve("../tool/Duzerazuvi");
  ASSERT_TRUE(first) << first.error().message();
  // The directory name is the package name with its slash turned into a hyphen, then the version:
  // acme/tool at 1.0 gives acme-tool-1.0.
  const std::string dist = tmp_.Path("tool/dist/acme-tool-1.0");
  EXPECT_EQ(first->bundleDir, dist);
  EXPECT_EQ(first->reference, "acme/tool:1.0");
  // Nothing was pulled, so there is no registry digest to record.
  EXPECT_EQ(first->digest, "");
  // Platform-neutral: the same build serves every image platform.
  base::Result<input> second = Resolve("../tool/Duzerazuvi", kLinuxArm64);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->bundleDir, dist);
  // The log gathers both calls: it opens with the build line of the first and closes with the
  // reuse line of the second.
  EXPECT_THAT(log_.str(), ::testing::StartsWith("-> package acme/tool@1.0 (build " + path + ")\n"));
  EXPECT_THAT(log_.str(), ::testing::EndsWith("-> package acme/tool@1.0 (reusing " + dist + ")\n"));
  EXPECT_THAT(Names(tmp_.Path("pulls")), IsEmpty());
}

TEST_F(PackageInputsTest, AChangeableVersionIsBuiltAfreshOutsideDist) {
  const std::string path = testing::PutPackageRecipe(tmp_, "tool", "acme/tool", "dev");
  // Two rounds, because only the second could wrongly pick up the result of the first.
  for (int i = 0; i < 2; ++i) {
    base::Result<input> in = Resolve("../tool/Duzerazuvi");
    ASSERT_TRUE(in) << in.error().message();
    EXPECT_THAT(in->bundleDir, ::testing::StartsWith(tmp_.Path("pulls/build-")));
  }
  EXPECT_FALSE(Exists(tmp_.Path("tool/dist")));
  // One directory per round: the second build neither reused nor replaced the first.
  EXPECT_EQ(Names(tmp_.Path("pulls")).size(), 2u);
  EXPECT_THAT(log_.str(), HasSubstr("-> package acme/tool@dev (build " + path +
                                    "; a dev version is never reused)\n"));
}

TEST_F(PackageInputsTest, ABuildOnDiskThatNoLongerFitsIsRefused) {
  testing::PutPackageRecipe(tmp_, "multi", "acme/multi", "1.0", "linux/amd64, linux/arm64");
  // A recipe that declares platforms gets one directory per platform below the version, with
  // linux/amd64 written as linux-amd64. A platform-neutral build sits directly in the version
  // directory.
  const std::string amd = tmp_.Path("multi/dist/acme-multi-1.0/linux-amd64");
  ASSERT_TRUE(Resolve("../multi/Duzerazuvi"));
  EXPECT_TRUE(Exists(amd + "/zorvik-package.json"));

  // Changes a payload file behind the manifest's back, so the bundle no longer matches what its
  // manifest recorded. The resolve that follows must report this and not rebuild over the edited
  // files.
  tmp_.Put("multi/dist/acme-multi-1.0/linux-amd64/payload/bin/tool", "edited\n");
  base::Result<input> edited = Resolve("../multi/Duzerazuvi");
  ASSERT_FALSE(edited);
  EXPECT_THAT(edited.error().message(),
              HasSubstr(amd + " exists but is not a valid bundle: integrity check failed"));
  EXPECT_THAT(edited.error().message(), HasSubstr("(remove it to rebuild)"));

  const std::string arm = tmp_.Path("multi/dist/acme-multi-1.0/linux-arm64");
  // An intact bundle, but one made without a platform. It gets past the integrity check and fails
  // on the platform comparison instead.
  tests::support::MakeBundle(arm, "acme/multi", "1.0", {{"bin/tool", "x"}});
  base::Result<input> neutral = Resolve("../multi/Duzerazuvi", kLinuxArm64);
  ASSERT_FALSE(neutral);
  EXPECT_EQ(neutral.error().message(),
            arm +
                " holds a build for no platform (platform-neutral), not linux/arm64 (remove it "
                "to rebuild)");
}

TEST_F(PackageInputsTest, RecipeFaults) {
  testing::PutPackageRecipe(tmp_, "arm", "acme/arm", "1.0", "linux/arm64");
  // The recipe itself loads, but its only file source does not exist, so the failure comes from
  // the build step and carries the "build <path>: " prefix.
  tmp_.Put("broken/Duzerazuvi",
           "name: acme/broken\nversion: \"1.0\"\ntype: pkg\nfiles:\n  - source: missing\n"
           "    target: bin/x\n");
  base::Result<input> arm = Resolve("../arm/Duzerazuvi");
  ASSERT_FALSE(arm);
  EXPECT_EQ(arm.error().message(), tmp_.Path("arm/Duzerazuvi") +
                                       " does not build for linux/amd64 (it declares linux/arm64)");
  base::Result<input> broken = Resolve("../broken/Duzerazuvi");
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error().message(),
              HasSubstr("build " + tmp_.Path("broken/Duzerazuvi") + ": "));
  // A failed build must leave nothing under the final name, or the next resolve would find it
  // there and try to reuse it.
  EXPECT_FALSE(Exists(tmp_.Path("broken/dist/acme-broken-1.0")));
}

}  // namespace
}  // namespace qob::image
