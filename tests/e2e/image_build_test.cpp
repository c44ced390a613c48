// qob build of image recipes, run as a user runs it: an image made from a
// package recipe becomes the base image of a second one that also pulls a
// pushed package, both layouts copied to docker-registry on loopback by
// skopeo and read back, and the same recipe built twice from different
// working directories gives the same bytes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/base/exec.hpp"
#include "core/base/fs.hpp"
#include "core/base/fs_by_path.hpp"
#include "core/base/json.hpp"
#include "internal/platform/platform.hpp"
#include "tests/e2e/qob_runner.hpp"
#include "tests/e2e/registry_fixture.hpp"

namespace qob::tests::e2e {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Builds image layouts from recipes written into a temporary work directory and compares them byte
// for byte, either with what a registry serves after a copy or with a second build. SetUp provides
// the tool package that the recipes include. CopyToRegistry and IndexBlob give the two sides of
// the registry comparison, and Tree flattens a whole layout for the build comparison. Builds share
// the fixed epoch, without which equal bytes could not be expected.
class ImageBuildTest : public RegistryTest {
 protected:
  void SetUp() override {
    RegistryTest::SetUp();
    qob.tmp.Put("work/tool/run.sh", "#!/bin/sh\necho tool\n", 0755);
    qob.tmp.Put("work/tool/Duzerazuvi",
                "name: acme/tool\nversion: \"1.0.0\"\ntype: pkg\n"
                "platforms: [linux/amd64, linux/arm64]\n"
                "files:\n  - source: run.sh\n    target: bin/tool\n    mode: 0755\n"
                "entrypoints:\n  tool: bin/tool\n");
    // The app recipe pulls acme/data from the registry, and this policy lets packages in without
    // requiring signatures.
    qob.tmp.Put("data/trust-policy.json", "{\"require_signatures\": false}\n");
  }

  // Writes an image recipe at work/<dir>/Duzerazuvi.
  void ImageRecipe(const std::string& dir, const std::string& name, const std::string& from,
                   const std::string& packages) {
    // The packages text is pasted straight before the image key, so it must be complete list
    // lines, each ending in a line feed.
    qob.tmp.Put("work/" + dir + "/Duzerazuvi",
                "name: " + name + "\nversion: \"1.0.0\"\ntype: image\n" +
                    "platforms: [linux/amd64, linux/arm64]\nfrom: " + from + "\npackages:\n" +
                    packages + "image:\n  cmd: [tool]\n");
  }

  // skopeo with args; its standard output.
  std::string Skopeo(const std::vector<std::string>& args) {
    std::string out, err;
    base::exec::Command cmd{.path = "/usr/bin/skopeo", .args = args};
    // HOME points into the test's own directory, which keeps skopeo away from per-user settings in
    // the real home.
    cmd.env = {"PATH=/usr/bin:/bin", "HOME=" + qob.tmp.path()};
    cmd.stdout_to = base::exec::Output::Capture(&out);
    cmd.stderr_to = base::exec::Output::Capture(&err);
    base::Error run = base::exec::Run(base::Background(), cmd);
    // A failed run is recorded without stopping the test, and the caller still gets whatever was
    // captured.
    EXPECT_FALSE(run) << run.message() << ": " << err;
    return out;
  }

  // The layout at path copied to the registry as ref; what the registry
  // then serves for ref.
  std::string CopyToRegistry(const std::string& path, const std::string& ref) {
    // With --all the index and the images of both platforms are copied, not just the image
    // matching the host. The layout is addressed by tag 1.0.0, the version every recipe here uses.
    Skopeo(
        {"copy", "--all", "--dest-tls-verify=false", "oci:" + path + ":1.0.0", "docker://" + ref});
    // --raw returns the stored bytes without reformatting, so the result can be compared exactly.
    return Skopeo({"inspect", "--raw", "--tls-verify=false", "docker://" + ref});
  }

  // The bytes of the layout's image index.
  std::string IndexBlob(const std::string& path) {
    // index.json is only the entry point of the layout; its first descriptor names the blob
    // holding the real image index. Cutting 7 characters removes "sha256:" and leaves the file
    // name under blobs/sha256.
    base::json::Value top = base::json::Value::parse(*base::fs::ReadFile(path + "/index.json"));
    const std::string digest = top["manifests"][0]["digest"];
    return *base::fs::ReadFile(path + "/blobs/sha256/" + digest.substr(7));
  }

  // Every file below dir as "path=content".
  std::vector<std::string> Tree(const std::string& dir) {
    std::vector<std::string> out;
    EXPECT_FALSE(base::fs::Walk(dir, [&](const std::string& rel, const base::fs::DirEntry& e) {
      // Only regular files are listed, so empty directories and file modes play no part in a
      // comparison.
      if (e.IsRegular()) out.push_back(rel + "=" + *base::fs::ReadFile(dir + "/" + rel));
      return base::Error();
    }));
    return out;
  }

  // A fixed SOURCE_DATE_EPOCH keeps the clock out of the layouts, so builds made at different
  // moments can match.
  const RunOptions epoch_{.env = {{"SOURCE_DATE_EPOCH", "1738310400"}}};
};

TEST_F(ImageBuildTest, AnImageBecomesTheBaseOfAnotherAndTravelsThroughTheRegistry) {
  // The recipe path is relative to the recipe's own directory: from work/base, ../tool is
  // work/tool. The --output path is instead relative to the working directory.
  ImageRecipe("base", "acme/base", "scratch", "  - recipe: ../tool/Duzerazuvi\n");
  RunResult base = qob({"build", "--file", "base/Duzerazuvi", "--output", "out/base"}, epoch_);
  ASSERT_EQ(base.code, 0) << base.err;
  EXPECT_THAT(base.out, ContainsRegex("^built image acme/base:1\\.0\\.0 \\(sha256:[0-9a-f]{64}\\) "
                                      "for linux/amd64, linux/arm64 in out/base\n$"));
  const std::string baseRef = Ref("acme/base:1.0.0");
  EXPECT_EQ(CopyToRegistry(qob.WorkDir() + "/out/base", baseRef),
            IndexBlob(qob.WorkDir() + "/out/base"));

  // Both the base image and this package must be in the registry before the app build, which
  // refers to them by registry reference.
  ASSERT_EQ(Push("acme/data", "2.0").code, 0);
  ImageRecipe("app", "acme/app", baseRef, "  - ref: " + Ref("acme/data:2.0") + "\n");
  RunResult app = qob({"build", "-v", "--file", "app/Duzerazuvi", "--output", "out/app"}, epoch_);
  ASSERT_EQ(app.code, 0) << app.err;
  EXPECT_THAT(app.err, HasSubstr("-> base image " + baseRef + "\n"));
  EXPECT_THAT(app.err, HasSubstr("-> package " + Ref("acme/data:2.0") + " (pull)\n"));
  const std::string index = CopyToRegistry(qob.WorkDir() + "/out/app", Ref("acme/app:1.0.0"));
  EXPECT_EQ(index, IndexBlob(qob.WorkDir() + "/out/app"));
  base::json::Value annotations = base::json::Value::parse(index)["annotations"];
  EXPECT_EQ(annotations["org.opencontainers.image.base.name"], baseRef);
  EXPECT_EQ(annotations["dev.zorvik.type"], "image");

  // Without --raw, skopeo picks one platform's image from the index; the arm64 override makes that
  // choice independent of the host.
  base::json::Value info =
      base::json::Value::parse(Skopeo({"inspect", "--tls-verify=false", "--override-arch", "arm64",
                                       "docker://" + Ref("acme/app:1.0.0")}));
  EXPECT_EQ(info["Architecture"], "arm64");
  EXPECT_EQ(info["Layers"].size(), 4u);  // the base's store and state, then the app's
}

TEST_F(ImageBuildTest, TheSameRecipeGivesTheSameLayoutFromAnyWorkingDirectory) {
  ImageRecipe("img", "acme/img", "scratch", "  - recipe: ../tool/Duzerazuvi\n");
  RunResult first = qob({"build", "--file", "img/Duzerazuvi", "--output", "one"}, epoch_);
  ASSERT_EQ(first.code, 0) << first.err;
  RunOptions elsewhere = epoch_;
  elsewhere.dir = qob.WorkDir() + "/img";
  // No --file is given, so the recipe is found in the working directory, work/img. From there
  // ../deeper/two lands in work/deeper/two.
  RunResult second = qob({"build", "--output", "../deeper/two"}, elsewhere);
  ASSERT_EQ(second.code, 0) << second.err;
  // Two empty trees would also be equal, so this check gives the next one its meaning.
  EXPECT_THAT(Tree(qob.WorkDir() + "/one"), ::testing::Not(IsEmpty()));
  EXPECT_EQ(Tree(qob.WorkDir() + "/one"), Tree(qob.WorkDir() + "/deeper/two"));

  // An existing output is refused rather than overwritten, even when the recipe has not changed.
  RunResult again = qob({"build", "--file", "img/Duzerazuvi", "--output", "one"}, epoch_);
  EXPECT_EQ(again.code, 1);
  EXPECT_EQ(again.err, "error: output already exists: one\n");
}

TEST_F(ImageBuildTest, ImageStepsRunInTheVMToolAndComeFromTheStepCache) {
  // The recipe lists two platforms, but each build is narrowed to the host's with --platform.
  const std::string host = "linux/" + platform::Host().Arch;
  qob.tmp.Put("work/img/Duzerazuvi",
              "name: acme/img\nversion: \"1.0.0\"\ntype: image\n"
              "platforms: [linux/amd64, linux/arm64]\npackages:\n  - recipe: ../tool/Duzerazuvi\n"
              "image:\n  steps:\n    - name: greet\n      run: [sh, -c, \"echo hi > greeting\"]\n");
  const std::vector<std::string> build = {"build",  "--platform",     host,
                                          "--file", "img/Duzerazuvi", "--output"};
  // The shared arguments end in --output, so the appended name becomes its value. Each successful
  // build needs a new name because an existing output is refused.
  auto args = [&](const std::string& out) {
    std::vector<std::string> a = build;
    a.push_back(out);
    return a;
  };
  // QOB_VELUND is not set yet, so this run shows the error for a missing tool.
  RunResult none = qob(args("none"), epoch_);
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.err, "error: " + host +
                          ": image steps need velund (put it on PATH or set QOB_VELUND): they run "
                          "in a velund VM\n");

  RunOptions tool = epoch_;
  tool.env["QOB_VELUND"] = QOB_FAKE_VELUND;
  tool.env["FAKE_VELUND_LOG"] = qob.tmp.Path("velund.log");
  // Reading also deletes the log, so each call answers only for the builds since the previous
  // call. A missing log counts as no run.
  auto ran = [&] {
    std::string log = base::fs::ReadFile(qob.tmp.Path("velund.log")).value_or("");
    EXPECT_FALSE(base::fs::RemoveAll(qob.tmp.Path("velund.log")));
    return log.find("[\"run\"") != std::string::npos;
  };
  RunResult first = qob(args("one"), tool);
  ASSERT_EQ(first.code, 0) << first.err;
  EXPECT_TRUE(ran());
  RunResult cached = qob(args("two"), tool);
  ASSERT_EQ(cached.code, 0) << cached.err;
  // The second build must take the step's layer from the cache and still produce the same layout
  // as the first.
  EXPECT_FALSE(ran());
  EXPECT_EQ(Tree(qob.WorkDir() + "/one"), Tree(qob.WorkDir() + "/two"));
  // --no-cache has to run the step again although the two builds before it left a usable entry.
  RunResult noCache = qob(
      {"build", "--no-cache", "--platform", host, "--file", "img/Duzerazuvi", "--output", "four"},
      tool);
  ASSERT_EQ(noCache.code, 0) << noCache.err;
  EXPECT_TRUE(ran());
}

}  // namespace
}  // namespace qob::tests::e2e
