// The image build driver over package recipes on disk: the documents of a
// finished layout, reproducible output, the creation time, the checks made
// before anything is written, the check steps, and the faults of package
// inputs reported with their position.

#include "internal/image/build.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base/fs.hpp"
#include "core/base/fs_by_path.hpp"
#include "internal/image/test_util.hpp"
#include "internal/oci/descriptor.hpp"
#include "internal/ociclient/image_config.hpp"
#include "internal/platform/testing.hpp"
#include "tests/support/files.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace qob::image {
namespace {

using platform::testing::kLinuxAmd64;
using platform::testing::kLinuxArm64;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using tests::support::Names;
using tests::support::TempDir;

// A finished layout read back: the index and each platform's manifest and
// configuration.
struct Read {
  // The index blob that index.json points at, which lists the platforms; index.json itself is read
  // and dropped.
  oci::Index index;
  // Runs parallel to configs: manifests[i] and configs[i] belong to the platform of
  // index.manifests[i].
  std::vector<oci::Manifest> manifests;
  std::vector<ociclient::ImageConfig> configs;
};

// Reads one blob by its digest. A blob that can't be read records a test failure and yields an
// empty string; EXPECT is used because a gtest ASSERT does not compile in a function that returns
// a value.
std::string Blob(const std::string& layoutDir, const std::string& digest) {
  // Blobs are stored under the bare hex digest, so the seven characters of "sha256:" are cut off:
  // "sha256:ab12" is read from blobs/sha256/ab12.
  base::Result<std::string> b = base::fs::ReadFile(layoutDir + "/blobs/sha256/" + digest.substr(7));
  EXPECT_TRUE(b) << digest;
  return b ? *b : "";
}

// Follows the chain of digests from index.json to the nested index, from there to each platform's
// manifest, and from each manifest to its configuration.
Read ReadLayout(const std::string& dir) {
  Read out;
  base::Result<oci::Index> top = oci::DecodeIndex(*base::fs::ReadFile(dir + "/index.json"));
  // The layout must name exactly one image at the top, the nested index. Otherwise the result
  // comes back with empty vectors, so a caller has to check their size before it indexes them.
  EXPECT_TRUE(top && top->manifests.size() == 1);
  if (!top || top->manifests.size() != 1) return out;
  out.index = *oci::DecodeIndex(Blob(dir, top->manifests[0].digest));
  for (const oci::Descriptor& d : out.index.manifests) {
    out.manifests.push_back(*oci::DecodeManifest(Blob(dir, d.digest)));
    // back() is the manifest pushed just above, which keeps the two vectors in step.
    out.configs.push_back(
        *ociclient::DecodeImageConfig(Blob(dir, out.manifests.back().config.digest)));
  }
  return out;
}

// Every file below dir with its content, as "path=content" in byte order.
std::vector<std::string> Tree(const std::string& dir) {
  // Comparing two of these lists catches a differing file name as well as differing content.
  // Directories and other entries that are not regular files leave no line.
  std::vector<std::string> out;
  base::Error err = base::fs::Walk(dir, [&](const std::string& rel, const base::fs::DirEntry& e) {
    if (e.IsRegular()) out.push_back(rel + "=" + *base::fs::ReadFile(dir + "/" + rel));
    return base::Error();
  });
  EXPECT_FALSE(err) << err.message();
  return out;
}

// gtest constructs a new fixture for each test, so every test starts with its own temporary tree,
// a fixed creation time and two package recipes: acme/tool for both platforms and the
// platform-neutral acme/data.
class BuildTest : public ::testing::Test {
 protected:
  BuildTest() {
    env_.Set("SOURCE_DATE_EPOCH", "1738310400");  // 2025-01-31T08:00:00Z
    testing::PutPackageRecipe(tmp_, "src/tool", "acme/tool", "1.0.0", "linux/amd64, linux/arm64");
    testing::PutPackageRecipe(tmp_, "src/data", "acme/data", "2.0");
  }

  // Writes the image recipe at src/image with the packages lines and extra
  // top-level text.
  recipe::Recipe ImageRecipe(const std::string& packages, const std::string& extra = "") {
    // Every call writes the same path, so a later recipe replaces the earlier one on disk, while
    // recipes already loaded keep their values. The extra text is appended directly after
    // packages, which therefore has to end in a newline for a top-level key to start its own line.
    const std::string path = tmp_.Put("src/image/Duzerazuvi",
                                      "name: zorvik-images/tool\nversion: \"1.0.0\"\ntype: image\n"
                                      "description: a tool <in> an image\nlicense: MIT\n"
                                      "platforms: [linux/amd64, linux/arm64]\npackages:\n" +
                                          packages + extra);
    // A recipe that fails to load is recorded as a failure, and the test goes on with an empty
    // recipe.
    base::Result<recipe::Recipe> r = recipe::Load(path);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : recipe::Recipe{};
  }

  // What is left at its default matters too: no platforms means both declared ones are built, the
  // zero creation time lets SOURCE_DATE_EPOCH decide, and without a step runner a recipe with
  // image steps fails.
  Options Opts(const std::string& out) {
    return {.RecipeDir = tmp_.Path("src/image"), .OutputDir = tmp_.Path(out)};
  }

  // The paths are relative to src/image, so ../tool is src/tool. The order counts: it fixes the
  // order of the store layers, of the history and of the packages annotation.
  static constexpr const char* kBoth =
      "  - recipe: ../tool/Duzerazuvi\n  - recipe: ../data/Duzerazuvi\n";

  tests::support::ScopedEnv env_;
  TempDir tmp_;
};

TEST_F(BuildTest, LayoutHoldsOneImagePerPlatformWithItsHistoryAndAnnotations) {
  const recipe::Recipe r = ImageRecipe(kBoth, "image:\n  cmd: [tool]\n");
  base::Result<Result> res = Build(base::Background(), r, Opts("out/layout"));
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->Name, "zorvik-images/tool");
  EXPECT_EQ(res->Version, "1.0.0");
  EXPECT_THAT(res->Platforms, ElementsAre(kLinuxAmd64, kLinuxArm64));
  EXPECT_THAT(Names(tmp_.Path("out")), ElementsAre("layout"));  // no temporary directory left

  const Read l = ReadLayout(tmp_.Path("out/layout"));
  ASSERT_EQ(l.manifests.size(), 2u);
  // Maps are compared whole, so an additional annotation fails the test just as a missing one
  // does. The same set is expected on the index and on each manifest.
  const std::map<std::string, std::string> annotations = {
      {"dev.zorvik.type", "image"},
      {"org.opencontainers.image.title", "zorvik-images/tool"},
      {"org.opencontainers.image.version", "1.0.0"},
      {"org.opencontainers.image.created", "2025-01-31T08:00:00Z"},
      {"org.opencontainers.image.description", "a tool <in> an image"},
      {"org.opencontainers.image.licenses", "MIT"},
      {"dev.zorvik.name", "zorvik-images/tool"},
      {"dev.zorvik.version", "1.0.0"},
      {"dev.zorvik.image.packages", "acme/tool@1.0.0,acme/data@2.0"}};
  EXPECT_EQ(l.index.annotations, annotations);
  // The index keeps the order in which the recipe declares its platforms.
  EXPECT_EQ(l.index.manifests[0].platform->architecture, "amd64");
  EXPECT_EQ(l.index.manifests[1].platform->architecture, "arm64");
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(l.manifests[i].annotations, annotations);
    const ociclient::ImageConfig& c = l.configs[i];
    EXPECT_EQ(c.Created, "2025-01-31T08:00:00Z");
    EXPECT_EQ(c.Architecture, i == 0 ? "amd64" : "arm64");
    EXPECT_EQ(c.Config.Cmd, std::vector<std::string>{"tool"});
    // Two store layers and one state layer. The cmd setting changes only the configuration and
    // adds no layer.
    EXPECT_EQ(c.RootFS.DiffIDs.size(), 3u);
    std::vector<std::string> history;
    for (const ociclient::History& h : c.History) {
      EXPECT_EQ(h.Created, "2025-01-31T08:00:00Z");
      EXPECT_EQ(h.Comment, "qob build");
      history.push_back(h.CreatedBy);
    }
    // One entry per layer, in layer order: the packages as listed, then the state layer on top of
    // them.
    EXPECT_THAT(history, ElementsAre("qob store acme/tool@1.0.0", "qob store acme/data@2.0",
                                     "qob install receipts and links"));
  }
  // The platform-neutral package has one layer for both platforms; the
  // other has one per platform.
  EXPECT_NE(l.manifests[0].layers[0].digest, l.manifests[1].layers[0].digest);
  EXPECT_EQ(l.manifests[0].layers[1].digest, l.manifests[1].layers[1].digest);
  // The package recipes were built where the build command puts them.
  EXPECT_TRUE(tests::support::Exists(tmp_.Path("src/tool/dist/acme-tool-1.0.0/linux-arm64")));
  // A platform-neutral bundle lies directly in dist/acme-data-2.0, while acme/tool gets a
  // subdirectory per platform such as linux-arm64. The slash in a package name becomes a dash in
  // the directory name.
  EXPECT_TRUE(tests::support::Exists(tmp_.Path("src/data/dist/acme-data-2.0/zorvik-package.json")));
}

// Any absolute path, clock reading or file order that leaked into a layer would change its digest,
// and with it the manifest, the index and the compared trees.
TEST_F(BuildTest, TheSameRecipeBuiltTwiceGivesTheSameLayout) {
  const recipe::Recipe r = ImageRecipe(kBoth, "image:\n  services: []\n  env: [A=1]\n");
  ASSERT_TRUE(Build(base::Background(), r, Opts("first")));
  // A second tree in another place, built afresh, another time.
  TempDir other;
  // The first build has already left its dist directories inside src, so the copy contains them
  // too. They are removed next, or the second run could start from the first one's output.
  ASSERT_FALSE(base::exec::Run(
      base::Background(), {.path = "/bin/cp", .args = {"-a", tmp_.Path("src"), other.path()}}));
  ASSERT_FALSE(base::fs::RemoveAll(other.Path("src/tool/dist")));
  ASSERT_FALSE(base::fs::RemoveAll(other.Path("src/data/dist")));
  // The recipe r is the one loaded from the first tree; RecipeDir alone points this build at the
  // copy. The directory "deep" does not exist yet, so Build also has to create the parent of its
  // output.
  Options o{.RecipeDir = other.Path("src/image"), .OutputDir = other.Path("deep/second")};
  base::Result<Result> second = Build(base::Background(), r, o);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(Tree(tmp_.Path("first")), Tree(other.Path("deep/second")));
}

TEST_F(BuildTest, NamedServicesGetTheirLayerAndTheRunnerAsEntryPoint) {
  testing::PutPackageRecipe(tmp_, "src/brimo", "zorvik/brimo", "1.0");
  tmp_.Put("src/web/web.sh", "#!/bin/sh\n", 0755);
  tmp_.Put("src/web/Duzerazuvi",
           "name: acme/web\nversion: \"3.0\"\ntype: pkg\n"
           "files:\n  - source: web.sh\n    target: bin/web\n    mode: 0755\n"
           "entrypoints:\n  web: bin/web\n"
           "install:\n  operations:\n    - op: service\n      service:\n        entrypoint: web\n");
  const recipe::Recipe r =
      ImageRecipe("  - recipe: ../brimo/Duzerazuvi\n  - recipe: ../web/Duzerazuvi\n",
                  "image:\n  services: [web]\n");
  Options o = Opts("services");
  // One platform is enough here, and it makes index 0 the only manifest and configuration.
  o.Platforms = {kLinuxAmd64};
  base::Result<Result> res = Build(base::Background(), r, o);
  ASSERT_TRUE(res) << res.error().message();
  const Read l = ReadLayout(tmp_.Path("services"));
  const ociclient::ImageConfig& c = l.configs[0];
  // The path is the system bin directory inside the image, not one on the building host. With
  // services named, the recipe needs no cmd of its own: the runner gets "run" as its argument.
  EXPECT_EQ(c.Config.Entrypoint, std::vector<std::string>{"/usr/local/bin/brimo"});
  EXPECT_EQ(c.Config.Cmd, std::vector<std::string>{"run"});
  EXPECT_EQ(c.History.back().CreatedBy, "qob setup: brimo services web");
  EXPECT_EQ(l.manifests[0].layers.size(), 4u);  // two stores, state, services
  std::vector<std::string> names;
  for (const std::string& e : testing::LayerEntries(
           tmp_.Path("services/blobs/sha256/" + l.manifests[0].layers[3].digest.substr(7)))) {
    // An entry's text starts with its path followed by a space, as in "greeting file ...", so
    // cutting at the first space leaves "greeting".
    names.push_back(e.substr(0, e.find(' ')));
  }
  // The layer carries an entry for each parent directory, one general configuration file and one
  // file per named service.
  EXPECT_THAT(names, ElementsAre("etc/", "etc/brimo/", "etc/brimo/brimo.yaml",
                                 "etc/brimo/services/", "etc/brimo/services/web.yaml"));
}

TEST_F(BuildTest, CreationTimeComesFromTheCallerTheEnvironmentOrTheClock) {
  const base::Time fine = base::Time::Unix(100, 5);
  // The fixture's SOURCE_DATE_EPOCH is still set, so this also shows that the caller's time wins
  // over the environment. The one-hour zone offset does not move the instant, and the 5
  // nanoseconds are kept.
  EXPECT_EQ(*createdTime(fine.In(3600)), fine);
  // Zero is a valid epoch and must not be mistaken for an unset variable.
  env_.Set("SOURCE_DATE_EPOCH", "0");
  EXPECT_EQ(base::FormatRFC3339(*createdTime({})), "1970-01-01T00:00:00Z");
  env_.Set("SOURCE_DATE_EPOCH", "abc");
  EXPECT_EQ(createdTime({}).error().message(),
            "SOURCE_DATE_EPOCH \"abc\": strconv.ParseInt: parsing \"abc\": invalid syntax");
  // An empty value counts as unset and the clock is used. Its reading can't be predicted, but it
  // has to be cut to whole seconds.
  env_.Set("SOURCE_DATE_EPOCH", "");
  EXPECT_EQ(createdTime({})->Nanosecond(), 0);
  // The whole signed 64-bit range, with either sign.
  const struct {
    // One leading sign is accepted, a second sign or a sign without digits is a syntax error, and
    // a number one past either 64-bit limit is out of range rather than wrapped.
    std::string text;
    std::string want;  // the time, or the error's last words
  } epochs[] = {
      {"+1738310400", "2025-01-31T08:00:00Z"},
      {"-9223372036854775808", "-292277022657-01-27T08:29:52Z"},
      {"9223372036854775807", "292277026596-12-04T15:30:07Z"},
      {"+9223372036854775807", "292277026596-12-04T15:30:07Z"},
      {"9223372036854775808", "value out of range"},
      {"-9223372036854775809", "value out of range"},
      {"+-1", "invalid syntax"},
      {"++1", "invalid syntax"},
      {"+", "invalid syntax"},
  };
  for (const auto& e : epochs) {
    env_.Set("SOURCE_DATE_EPOCH", e.text);
    base::Result<base::Time> t = createdTime({});
    // An error is reduced to the text after its last ": ", so that "... parsing \"+-1\": invalid
    // syntax" becomes "invalid syntax" and one column can hold both outcomes.
    EXPECT_EQ(t ? base::FormatRFC3339(*t)
                : t.error().message().substr(t.error().message().rfind(": ") + 2),
              e.want)
        << e.text;
  }

  // The same zero epoch taken through a whole build: it must reach the annotations, the
  // configuration and the history.
  env_.Set("SOURCE_DATE_EPOCH", "0");
  base::Result<Result> res = Build(base::Background(), ImageRecipe(kBoth), Opts("epoch"));
  ASSERT_TRUE(res) << res.error().message();
  const Read l = ReadLayout(tmp_.Path("epoch"));
  EXPECT_EQ(l.index.annotations.at("org.opencontainers.image.created"), "1970-01-01T00:00:00Z");
  EXPECT_EQ(l.configs[0].Created, "1970-01-01T00:00:00Z");
  EXPECT_EQ(l.configs[0].History[0].Created, "1970-01-01T00:00:00Z");
}

TEST_F(BuildTest, RefusalsComeBeforeAnythingIsWritten) {
  // The file makes out/exists a directory that is already there, and gives the later listing of
  // "out" a known content.
  tmp_.Put("out/exists/.keep", "");
  recipe::Recipe pkg = *recipe::Load(tmp_.Path("src/tool/Duzerazuvi"));
  struct Case {
    std::string name;
    recipe::Recipe r;
    Options o;
    std::string want;
  };
  Options arm = Opts("out/new");
  arm.Platforms = {{.OS = "linux", .Arch = "arm", .Variant = "v7"}};
  const std::vector<Case> cases = {
      {"package recipe", pkg, Opts("out/new"), "acme/tool is not an image recipe (type \"pkg\")"},
      {"undeclared platform", ImageRecipe(kBoth), arm,
       "platform linux/arm/v7 is not declared in the recipe (available: linux/amd64, "
       "linux/arm64)"},
      {"output exists", ImageRecipe(kBoth), Opts("out/exists"),
       "output already exists: " + tmp_.Path("out/exists")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<Result> res = Build(base::Background(), c.r, c.o);
    ASSERT_FALSE(res);
    // The whole message is compared: these refusals carry no platform in front, because they
    // happen before the first platform is assembled.
    EXPECT_EQ(res.error().message(), c.want);
    // Neither out/new nor a staging directory beside it may have appeared.
    EXPECT_THAT(Names(tmp_.Path("out")), ElementsAre("exists"));
  }
}

TEST_F(BuildTest, PackageFaultsNameThePlatformAndThePosition) {
  // Declares only linux/arm64. The image builds linux/amd64 first, so the mismatch is reported for
  // that platform.
  testing::PutPackageRecipe(tmp_, "src/arm", "acme/arm", "1.0", "linux/arm64");
  struct Case {
    std::string packages;
    std::string want;
  };
  // Positions count from zero, so the missing second package is "package 1". Duplicates are
  // recognised by package name and not by path, which is why ../tool and ../tool/../tool collide.
  // The last case makes the image recipe list itself.
  const std::vector<Case> cases = {
      {"  - recipe: ../arm/Duzerazuvi\n",
       "linux/amd64: package 0: " + tmp_.Path("src/arm/Duzerazuvi") +
           " does not build for linux/amd64 (it declares linux/arm64)"},
      {"  - recipe: ../data/Duzerazuvi\n  - recipe: ../none/Duzerazuvi\n",
       "linux/amd64: package 1: open " + tmp_.Path("src/none/Duzerazuvi")},
      {"  - recipe: ../tool/Duzerazuvi\n  - recipe: ../tool/../tool/Duzerazuvi\n",
       "linux/amd64: package acme/tool is listed twice"},
      {"  - recipe: ../image/Duzerazuvi\n",
       "linux/amd64: package 0: " + tmp_.Path("src/image/Duzerazuvi") +
           " is itself an image recipe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.packages);
    base::Result<Result> res = Build(base::Background(), ImageRecipe(c.packages), Opts("out"));
    ASSERT_FALSE(res);
    EXPECT_THAT(res.error().message(), HasSubstr(c.want));
    // The output would be placed directly in the temporary directory, so a leftover layout or
    // staging directory would show up next to "src".
    EXPECT_THAT(Names(tmp_.path()), ElementsAre("src"));
  }
}

TEST_F(BuildTest, CheckStepsSeeTheFinishedLayoutAndAFailureRemovesIt) {
  // The script gets the layout directory and the architecture. It prints only if index.json is
  // already there, and otherwise exits with a failure, which would fail the build.
  tmp_.Put("src/image/check.sh", "#!/bin/sh\ntest -f \"$1/index.json\" && echo \"checked $2\"\n",
           0755);
  const std::string steps =
      "build:\n  steps:\n    - run: [./check.sh, \"{{.Vars.IMAGE_LAYOUT}}\", \"{{.Arch}}\"]\n";
  base::StringWriter out;
  Options o = Opts("checked");
  o.Stdout = &out;
  base::Result<Result> res = Build(base::Background(), ImageRecipe(kBoth, steps), o);
  ASSERT_TRUE(res) << res.error().message();
  // The step runs once per platform, in build order, with the templates rendered anew each time.
  // Exact equality also shows that the package builds wrote nothing to Stdout.
  EXPECT_EQ(out.str(), "checked amd64\nchecked arm64\n");

  tmp_.Put("src/image/check.sh", "#!/bin/sh\nexit 3\n", 0755);
  // A new output name is needed because "checked" now exists and would be refused before any step
  // ran.
  res = Build(base::Background(), ImageRecipe(kBoth, steps), Opts("failed"));
  ASSERT_FALSE(res);
  EXPECT_THAT(res.error().message(), HasSubstr("linux/amd64: build step 0"));
  EXPECT_THAT(res.error().message(), HasSubstr("exit status 3"));
  EXPECT_FALSE(tests::support::Exists(tmp_.Path("failed")));
}

TEST_F(BuildTest, ImageStepsAddTheirLayersLastAndComeFromTheCacheTheSecondTime) {
  // The recipe declares amd64 and arm64 only, so the host's architecture has to be one of them for
  // this platform to be accepted.
  const platform::Platform host{.OS = "linux", .Arch = platform::Host().Arch};
  const recipe::Recipe r = ImageRecipe(
      kBoth, "image:\n  steps:\n    - name: greet\n      run: [sh, -c, \"echo hi > greeting\"]\n");
  env_.Set("FAKE_VELUND_LOG", tmp_.Path("velund.log"));
  VelundRunner runner(QOB_FAKE_VELUND, tmp_.Path("cache/velund"));
  Options o = Opts("first");
  o.Platforms = {host};
  o.StepCacheDir = tmp_.Path("cache/layers");
  o.DownloadDir = tmp_.Path("cache/downloads");
  // This attempt must leave nothing at "first": the next build uses the same output path and would
  // be refused if it existed.
  base::Result<Result> res = Build(base::Background(), r, o);
  ASSERT_FALSE(res);  // without a runner
  EXPECT_EQ(res.error().message(),
            host.String() +
                ": image steps need velund (put it on PATH or set QOB_VELUND): they run in a "
                "velund VM");

  // The options hold a plain pointer, so the runner has to outlive each Build call that uses it.
  o.Steps = &runner;
  res = Build(base::Background(), r, o);
  ASSERT_TRUE(res) << res.error().message();
  const Read first = ReadLayout(tmp_.Path("first"));
  ASSERT_EQ(first.configs.size(), 1u);
  EXPECT_EQ(first.configs[0].History.back().CreatedBy, "qob step greet: sh -c echo hi > greeting");
  EXPECT_EQ(first.configs[0].RootFS.DiffIDs.size(), 4u);  // two stores, state, the step
  // The step's layer holds only what the step changed, here the one file it wrote, and it is the
  // topmost layer.
  EXPECT_THAT(testing::LayerEntries(tmp_.Path("first/blobs/sha256/") +
                                    first.manifests[0].layers.back().digest.substr(7)),
              ElementsAre(::testing::StartsWith("greeting file ")));

  // Clearing the log leaves only the calls of the second build to be checked. The step cache
  // directory stays the same, and the step's layer is taken from there.
  ASSERT_FALSE(base::fs::RemoveAll(tmp_.Path("velund.log")));
  o.OutputDir = tmp_.Path("second");
  ASSERT_TRUE(Build(base::Background(), r, o));
  // The tool was asked who it is, but ran nothing.
  EXPECT_THAT(base::fs::ReadFile(tmp_.Path("velund.log")).value_or(""),
              ::testing::Not(HasSubstr("\"run\"")));
  // A layer from the cache must give the same layout, byte for byte, as one from a step that
  // really ran.
  EXPECT_EQ(Tree(tmp_.Path("first")), Tree(tmp_.Path("second")));
}

}  // namespace
}  // namespace qob::image
