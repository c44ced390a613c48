/*
 * Checks the VM step runner end to end without a real VM: a fake tool logs its argument vectors as
 * JSON lines, and the tests compare the runner's commands, errors and leftover files with what
 * they expect. The fixture gives each test a fresh temporary directory, which holds the log, the
 * image layout, the layer file and the tool's storage. FAKE_VELUND_* variables steer the fake's
 * version, guest digest and failures, so they must be set before the runner call they are meant to
 * affect. Two plain tests cover the lookup of the tool and the text of its configuration file.
 */
#include "internal/image/vm_runner.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "core/base/fs.hpp"
#include "core/base/hash.hpp"
#include "tests/support/files.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace qob::image {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Json = nlohmann::json;
namespace support = qob::tests::support;

// A runner over the fake VM tool, with every tool command logged.
class VelundRunnerTest : public ::testing::Test {
 protected:
  // Unsetting the other variables keeps values from the caller's environment out of the tests,
  // which rely on the fake's defaults, such as version 1.0.0.
  VelundRunnerTest() {
    env.Set("FAKE_VELUND_LOG", tmp.Path("log"));
    env.Unset("FAKE_VELUND_GUEST");
    env.Unset("FAKE_VELUND_VERSION");
    env.Unset("FAKE_VELUND_FAIL");
  }

  // The logged argument vectors, in order.
  std::vector<std::vector<std::string>> Log() const {
    // A log that can't be read, as before the first tool command, counts as empty. Each line holds
    // one command as a JSON array of strings.
    std::vector<std::vector<std::string>> lines;
    std::string text = base::fs::ReadFile(tmp.Path("log")).value_or("");
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(Json::parse(line));
    return lines;
  }

  // A layout with one empty image (no layers) known as tag.
  std::string Layout(const std::string& tag) const {
    // Blobs are stored under the bare hex digest, so substr(7) cuts the seven characters of
    // "sha256:". The returned digest and size form the descriptor that the next level embeds.
    auto blob = [&](const std::string& data) {
      const std::string digest = base::SHA256Digest(data);
      tmp.Put("layout/blobs/sha256/" + digest.substr(7), data);
      return Json{{"digest", digest}, {"size", data.size()}};
    };
    Json config = {{"architecture", "amd64"},
                   {"os", "linux"},
                   {"config", {{"Env", {"FROM_IMAGE=1"}}}},
                   {"rootfs", {{"type", "layers"}, {"diff_ids", Json::array()}}}};
    // The order is fixed by content addressing: the manifest holds the config's digest and the
    // index holds the manifest's, so each must be complete before the next is built.
    Json cd = blob(config.dump());
    cd["mediaType"] = "application/vnd.oci.image.config.v1+json";
    Json manifest = {{"schemaVersion", 2}, {"config", cd}, {"layers", Json::array()}};
    Json md = blob(manifest.dump());
    md["annotations"] = {{"io.containerd.image.name", tag}};
    tmp.Put("layout/index.json", Json{{"schemaVersion", 2}, {"manifests", {md}}}.dump());
    tmp.Put("layout/oci-layout", R"({"imageLayoutVersion":"1.0.0"})");
    return tmp.Path("layout");
  }

  // Each call also writes the layout to disk. Fields left out keep their defaults: no network, no
  // inputs directory, and the tool's own memory and CPU count.
  StepRequest Request() const {
    return {.Name = "greet",
            .LayoutDir = Layout("docker.io/qob-build/x:step-1"),
            .Tag = "docker.io/qob-build/x:step-1",
            .Argv = {"sh", "-c", "mkdir -p etc && echo \"$GREETING\" > etc/greeting"},
            .Env = {"GREETING=hi"},
            .Timeout = std::chrono::minutes(30),
            .LayerOut = tmp.Path("layer.tar.gz")};
  }

  // tmp must stay declared before runner, whose initializer calls tmp.Path; members are built in
  // declaration order.
  support::TempDir tmp;
  support::ScopedEnv env;
  VelundRunner runner{QOB_FAKE_VELUND, tmp.Path("velund")};
};

TEST_F(VelundRunnerTest, IdentityNamesVersionAndGuestAndIsComputedOnce) {
  env.Set("FAKE_VELUND_VERSION", "2.1.0");
  env.Set("FAKE_VELUND_GUEST", "sha256:" + std::string(64, 'b'));
  EXPECT_EQ(runner.Identity(base::Background()).value(),
            "velund 2.1.0 guest sha256:" + std::string(64, 'b'));
  // With a new version in the environment, an unchanged answer can only come from the stored
  // identity.
  env.Set("FAKE_VELUND_VERSION", "3.0.0");
  EXPECT_EQ(runner.Identity(base::Background()).value(),
            "velund 2.1.0 guest sha256:" + std::string(64, 'b'));
  EXPECT_EQ(Log().size(), 2u);  // one version, one guest
  EXPECT_THAT(support::Names(tmp.Path("velund")), IsEmpty()) << "configuration files are removed";
}

TEST_F(VelundRunnerTest, ToolWithoutGuestCommandHasVersionOnly) {
  env.Set("FAKE_VELUND_GUEST", "none");
  EXPECT_EQ(runner.Identity(base::Background()).value(), "velund 1.0.0");
}

TEST_F(VelundRunnerTest, IdentityFailures) {
  VelundRunner missing(tmp.Path("no/velund"), tmp.Path("velund"));
  base::Result<std::string> id = missing.Identity(base::Background());
  ASSERT_FALSE(id);
  EXPECT_THAT(id.error().message(), HasSubstr(tmp.Path("no/velund") + " version: "));
  // The failure is remembered.
  EXPECT_EQ(missing.Identity(base::Background()).error(), id.error());

  // This runner hasn't been asked for its identity yet, so the injected failure is seen; after a
  // first call the stored result would hide it.
  env.Set("FAKE_VELUND_FAIL", "guest");
  id = runner.Identity(base::Background());
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().message(), std::string(QOB_FAKE_VELUND) +
                                      " guest: exit status 1: injected failure of guest --json");

  // The script prints valid JSON that lacks a version, and the error quotes that whole output, its
  // final newline included.
  tmp.Put("bin/velund", "#!/bin/sh\necho '{\"commit\":\"x\"}'\n", 0755);
  VelundRunner bad(tmp.Path("bin/velund"), tmp.Path("velund"));
  EXPECT_EQ(bad.Identity(base::Background()).error().message(),
            tmp.Path("bin/velund") + " version --json: \"{\\\"commit\\\":\\\"x\\\"}\\n\"");
}

TEST(FindVelundTest, EnvironmentThenPath) {
  support::TempDir tmp;
  support::ScopedEnv env;
  env.Set("QOB_VELUND", "my-velund");
  EXPECT_EQ(FindVelund(), "my-velund");
  // An empty QOB_VELUND counts as unset, and PATH holds just the still empty temporary directory,
  // so nothing is found until the executable is put there.
  env.Set("QOB_VELUND", "");
  env.Set("PATH", tmp.path());
  EXPECT_EQ(FindVelund(), "");
  tmp.Put("velund", "#!/bin/sh\n", 0755);
  EXPECT_EQ(FindVelund(), tmp.Path("velund"));
}

TEST(VelundConfigTextTest, QuotesPathsAndListsHostDirectoryOnlyWhenGiven) {
  EXPECT_EQ(VelundConfigText("/c/velund/storage", ""),
            "# velund configuration of qob's image steps (written by qob build).\n"
            "storage:\n  dir: \"/c/velund/storage\"\n  export: virtiofs\n");
  // Quotes, backslashes and control characters are escaped, while the non-ASCII letter passes
  // through unchanged.
  EXPECT_EQ(VelundConfigText("/a\"b\\c\n\x1b\u00e9", "/in\tputs"),
            "# velund configuration of qob's image steps (written by qob build).\n"
            "storage:\n  dir: \"/a\\\"b\\\\c\\n\\x1b\u00e9\"\n  export: virtiofs\n"
            "  host_paths:\n    - path: \"/in\\tputs\"\n      ro: true\n");
}

TEST_F(VelundRunnerTest, RunStepWritesTheLayerAndCleansUp) {
  StepRequest r = Request();
  r.MTime = base::Time::Unix(0);
  ASSERT_FALSE(runner.RunStep(base::Background(), r));
  EXPECT_TRUE(support::Exists(r.LayerOut));

  const auto log = Log();
  ASSERT_EQ(log.size(), 6u);
  EXPECT_THAT(log[0], ElementsAre("image", "load", "-i", r.LayoutDir));
  // Index 2 is the value after "run" and "--name". Its digits are random, so the name is taken
  // from the log and must recur in the later commands.
  const std::string vm = log[1][2];
  EXPECT_THAT(vm, ::testing::MatchesRegex("qob-step-[0-9a-f]{8}"));
  EXPECT_THAT(log[1],
              ElementsAre("run", "--name", vm, "--net", "none", "--timeout", "30m0s", "--env",
                          "GREETING=hi", "--entrypoint", "sh", r.Tag, "-c", r.Argv[2]));
  EXPECT_THAT(log[2], ElementsAre("vm", "inspect", "--json", vm));
  // The last argument isn't known beforehand and is compared with itself; the size check makes
  // index 6 valid first.
  ASSERT_EQ(log[3].size(), 7u);
  EXPECT_THAT(log[3], ElementsAre("storage", "diff", "--mtime", "0", "-o", r.LayerOut, log[3][6]));
  EXPECT_THAT(log[4], ElementsAre("vm", "rm", "-f", vm));
  EXPECT_THAT(log[5], ElementsAre("image", "rm", r.Tag));
  // Just the storage directory remains, so the run's configuration file is gone.
  EXPECT_THAT(support::Names(tmp.Path("velund")), ElementsAre("storage"));
  EXPECT_THAT(support::Names(tmp.Path("velund/storage/entries")), IsEmpty());
}

TEST_F(VelundRunnerTest, RunArgumentsCarryEveryOptionInOrder) {
  StepRequest r = Request();
  r.Network = true;
  r.Memory = "2G";
  r.CPUs = 4;
  r.Env = {"A=1", "B=2"};
  r.User = "app";
  r.Workdir = "/srv";
  r.Timeout = std::chrono::seconds(90);
  r.MTime = base::Time::Unix(1700000000);
  r.InputsDir = tmp.Path("inputs");
  tmp.Put("inputs/data.txt", "x");
  ASSERT_FALSE(runner.RunStep(base::Background(), r));
  const auto log = Log();
  ASSERT_EQ(log.size(), 6u);
  EXPECT_THAT(log[1],
              ElementsAre("run", "--name", log[1][2], "--net", "user", "--timeout", "1m30s",
                          "--memory", "2G", "--cpus", "4", "--env", "A=1", "--env", "B=2", "--user",
                          "app", "--workdir", "/srv", "--volume", r.InputsDir + ":/.qob/inputs:ro",
                          "--entrypoint", "sh", r.Tag, "-c", r.Argv[2]));
  // With inputs mounted at /.qob/inputs, the diff excludes .qob, which keeps the mount point out
  // of the layer.
  EXPECT_THAT(log[3], ElementsAre("storage", "diff", "--mtime", "1700000000", "--exclude", ".qob",
                                  "-o", r.LayerOut, log[3][8]));
}

TEST_F(VelundRunnerTest, FailingProgramStillRemovesVMAndImage) {
  StepRequest r = Request();
  r.Argv = {"sh", "-c", "exit 3"};
  base::Error err = runner.RunStep(base::Background(), r);
  EXPECT_EQ(err.message(), "sh -c exit 3 in velund: exit status 3");
  const auto log = Log();
  // Load, run and the two removals: after a failed program neither the inspect nor the diff is
  // run.
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[2][0] + " " + log[2][1], "vm rm");
  EXPECT_EQ(log[3][0] + " " + log[3][1], "image rm");
  EXPECT_FALSE(support::Exists(r.LayerOut));
  EXPECT_THAT(support::Names(tmp.Path("velund")), ElementsAre("storage"));
}

// A tool that hangs while removing the VM or the image is ended after the
// clean-up time limit, and the step's result stands.
TEST_F(VelundRunnerTest, HangingCleanUpCommandsAreCutOff) {
  EXPECT_EQ(kCleanupTimeout, std::chrono::minutes(1));
  // The wrapper hangs on the two removal commands and passes all others to the fake. Using exec
  // makes sleep the child process itself, so ending the child leaves no sleep behind.
  const std::string tool =
      tmp.Put("bin/velund",
              "#!/bin/sh\ncase \"$1 $2\" in \"vm rm\"|\"image rm\") exec sleep "
              "600;; esac\nexec " QOB_FAKE_VELUND " \"$@\"\n",
              0755);
  VelundRunner hanging(tool, tmp.Path("velund"));
  // Must be set before RunStep; at the default limit the two hanging removals would take about two
  // minutes.
  hanging.CleanupTimeout = std::chrono::milliseconds(50);
  StepRequest r = Request();
  ASSERT_FALSE(hanging.RunStep(base::Background(), r));
  EXPECT_TRUE(support::Exists(r.LayerOut));
}

TEST_F(VelundRunnerTest, ToolCommandFailuresNameTheCommandAndItsOutput) {
  for (std::string command : {"image load", "vm inspect", "storage diff"}) {
    SCOPED_TRACE(command);
    // Each pass replaces the previous value, so one command fails at a time, and the same runner
    // serves all three passes.
    env.Set("FAKE_VELUND_FAIL", command);
    base::Error err = runner.RunStep(base::Background(), Request());
    EXPECT_EQ(err.message(),
              "velund " + command + ": exit status 1: injected failure of " + command);
  }
}

}  // namespace
}  // namespace qob::image
