// Image steps through qob build, run as a user runs it with the fake VM
// tool: a changed step input reruns the step and an unchanged one reuses its
// cached layer, qob cache reports and prunes the step cache, and a prune
// while a build runs its steps leaves the cache alone without waiting.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "core/base/fs.hpp"
#include "core/base/json.hpp"
#include "internal/platform/platform.hpp"
#include "tests/e2e/qob_runner.hpp"
#include "tests/support/files.hpp"

namespace qob::tests::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

class ImageStepsTest : public ::testing::Test {
 protected:
  ImageStepsTest() {
    qob.tmp.Put("work/tool/run.sh", "#!/bin/sh\necho tool\n", 0755);
    qob.tmp.Put("work/tool/Duzerazuvi",
                "name: acme/tool\nversion: \"1.0.0\"\ntype: pkg\nplatforms: [" + host +
                    "]\nfiles:\n  - source: run.sh\n    target: bin/tool\n    mode: 0755\n");
    qob.tmp.Put("work/img/greeting.txt", "hello\n");
    tool.env["QOB_VELUND"] = QOB_FAKE_VELUND;
    tool.env["FAKE_VELUND_LOG"] = qob.tmp.Path("velund.log");
    tool.env["SOURCE_DATE_EPOCH"] = "0";
  }

  // The image recipe with one step whose input is greeting.txt; extra is
  // added to the step's script. The fake tool runs steps on the host in the
  // root file system's directory, so the step names its inputs relative to it.
  void Recipe(const std::string& extra = "") {
    qob.tmp.Put("work/img/Duzerazuvi",
                "name: acme/img\nversion: \"1.0.0\"\ntype: image\nplatforms: [" + host +
                    "]\npackages:\n  - recipe: ../tool/Duzerazuvi\nimage:\n  steps:\n"
                    "    - name: greet\n"
                    "      run: [sh, -c, \"" +
                    extra +
                    "cp .qob/inputs/greeting greeting\"]\n"
                    "      inputs:\n        - source: greeting.txt\n          name: greeting\n");
  }

  RunResult Build(const std::string& out) {
    return qob({"build", "--file", "img/Duzerazuvi", "--output", out}, tool);
  }

  // How many steps the tool ran since the last call.
  int Ran() {
    std::string log = base::fs::ReadFile(qob.tmp.Path("velund.log")).value_or("");
    ::unlink(qob.tmp.Path("velund.log").c_str());
    int runs = 0;
    for (size_t at = log.find("[\"run\""); at != std::string::npos;
         at = log.find("[\"run\"", at + 1)) {
      ++runs;
    }
    return runs;
  }

  base::json::Value Status() {
    RunResult r = qob({"cache", "status", "--json"});
    EXPECT_EQ(r.code, 0) << r.err;
    return base::json::Value::parse(r.out);
  }

  Qob qob;
  RunOptions tool;
  std::string host = "linux/" + platform::Host().Arch;
};

TEST_F(ImageStepsTest, ChangedInputRerunsUnchangedReusesAndCacheCommandSeesIt) {
  Recipe();
  RunResult first = Build("one");
  ASSERT_EQ(first.code, 0) << first.err;
  EXPECT_EQ(Ran(), 1);
  const base::json::Value before = Status();
  EXPECT_GT(before["image_steps_files"], 2) << before.dump();

  RunResult cached = Build("two");
  ASSERT_EQ(cached.code, 0) << cached.err;
  EXPECT_EQ(Ran(), 0);
  EXPECT_EQ(base::fs::ReadFile(qob.WorkDir() + "/one/index.json").value_or("1"),
            base::fs::ReadFile(qob.WorkDir() + "/two/index.json").value_or("2"));

  qob.tmp.Put("work/img/greeting.txt", "bye\n");
  RunResult changed = Build("three");
  ASSERT_EQ(changed.code, 0) << changed.err;
  EXPECT_EQ(Ran(), 1);
  EXPECT_NE(base::fs::ReadFile(qob.WorkDir() + "/one/index.json").value_or("1"),
            base::fs::ReadFile(qob.WorkDir() + "/three/index.json").value_or("3"));

  RunResult pruned = qob({"cache", "prune", "--all", "--json"});
  ASSERT_EQ(pruned.code, 0) << pruned.err;
  const base::json::Value report = base::json::Value::parse(pruned.out)["image_steps"];
  EXPECT_EQ(report["removed_step_layers"].size(), 2u) << pruned.out;
  EXPECT_EQ(report["removed_velund_storage"], true) << pruned.out;
  EXPECT_EQ(Status()["image_steps_files"], 1) << "the lock file stays";

  RunResult again = Build("four");
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(Ran(), 1) << "an emptied cache runs the step again";
}

TEST_F(ImageStepsTest, PruneDuringABuildSkipsTheStepCacheWithoutWaiting) {
  // The step tells that it runs through one pipe and waits for the test on
  // another, so the prune below happens while the build holds the cache.
  const std::string running = qob.tmp.Path("running"), proceed = qob.tmp.Path("proceed");
  ASSERT_EQ(::mkfifo(running.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(proceed.c_str(), 0600), 0);
  Recipe();
  RunResult first = Build("one");  // an entry for the prune to leave alone
  ASSERT_EQ(first.code, 0) << first.err;
  const base::json::Value before = Status();
  Recipe("echo > " + running + "; read x < " + proceed + "; ");

  RunResult build;
  std::thread builder([&] { build = Build("two"); });
  {
    base::fs::UniqueFd r(::open(running.c_str(), O_RDONLY));  // until the step has started
    char c;
    EXPECT_EQ(::read(r.get(), &c, 1), 1);
  }
  RunResult pruned = qob({"cache", "prune", "--all"});
  {
    base::fs::UniqueFd w(::open(proceed.c_str(), O_WRONLY));
    EXPECT_EQ(::write(w.get(), "\n", 1), 1);
  }
  builder.join();
  ASSERT_EQ(build.code, 0) << build.err;
  ASSERT_EQ(pruned.code, 0) << pruned.err;
  EXPECT_THAT(pruned.out,
              StartsWith("image step cache not pruned: an image build is using the step cache\n"));
  EXPECT_GT(Status()["image_steps_files"], before["image_steps_files"]);
}

// An image build killed as it runs a step leaves its working directories
// beside the output (the layout, the pulls, the step's inputs); the next
// build there removes them, and only its own output stays.
TEST_F(ImageStepsTest, AKilledBuildLeavesNothingAfterTheNextBuild) {
  Recipe();
  auto working = [&] {
    std::vector<std::string> out;
    for (const std::string& n : support::Names(qob.WorkDir())) {
      if (n.starts_with(".qob-")) out.push_back(n);
    }
    return out;
  };
  RunResult first = Build("one");
  ASSERT_EQ(first.code, 0) << first.err;  // a finished build first: its output stays
  Recipe("echo changed; ");               // a step that the cache does not hold
  qob.KilledAt("image:step", {"build", "--file", "img/Duzerazuvi", "--output", "two"}, tool);
  EXPECT_THAT(working(), ::testing::SizeIs(3));  // .qob-image-, -pull-, -steps-
  EXPECT_FALSE(support::Exists(qob.WorkDir() + "/two"));
  RunResult again = Build("two");
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_THAT(working(), ::testing::IsEmpty());
  EXPECT_TRUE(support::Exists(qob.WorkDir() + "/one"));
}

}  // namespace
}  // namespace qob::tests::e2e
