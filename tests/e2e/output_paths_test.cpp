// The output paths of pull, build and trust keygen, run as a user runs
// them: a path ending in "/" names the directory itself, and a command that
// fails leaves none of the directories it created on the way.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/e2e/qob_runner.hpp"
#include "tests/e2e/registry_fixture.hpp"
#include "tests/support/files.hpp"

namespace qob::tests::e2e {
namespace {

using ::testing::HasSubstr;

using OutputPathsTest = RegistryTest;

TEST_F(OutputPathsTest, PullIntoADirectoryNamedWithASlash) {
  ASSERT_EQ(Push("acme/tool", "1.0.0").code, 0);
  RunResult pulled = qob({"pull", "--output", "got/", Ref("acme/tool:1.0.0")});
  ASSERT_EQ(pulled.code, 0) << pulled.err;
  EXPECT_EQ(pulled.out, "pulled acme/tool@1.0.0 to got\n");
  const std::string dir = qob.WorkDir() + "/got";
  EXPECT_EQ(support::ModeOf(dir) & 0777, 0755u);
  EXPECT_TRUE(support::Exists(dir + "/zorvik-package.json"));
  EXPECT_EQ(qob.tmp.Read("work/got/payload/share/acme/tool/data.txt"), "1.0.0\n");

  RunResult missing = qob({"pull", "--output", "new/deep/pkg/", Ref("acme/tool:9.9.9")});
  EXPECT_EQ(missing.code, 3) << missing.err;
  EXPECT_FALSE(support::Exists(qob.WorkDir() + "/new"));
}

TEST(OutputPaths, BuildIntoADirectoryNamedWithASlash) {
  Qob qob;
  ASSERT_EQ(qob({"init", "--name", "acme/hello"}).code, 0);
  RunResult built = qob({"build", "--output", "img/"});
  ASSERT_EQ(built.code, 0) << built.err;
  EXPECT_EQ(built.out, "built acme/hello@0.1.0 in img\n");
  EXPECT_TRUE(support::Exists(qob.WorkDir() + "/img/zorvik-package.json"));

  // A recipe whose file is missing fails after the output's parents would
  // have been made.
  ASSERT_EQ(::unlink((qob.WorkDir() + "/README.md").c_str()), 0);
  RunResult failed = qob({"build", "--output", "out/deep/pkg"});
  EXPECT_EQ(failed.code, 1);
  EXPECT_FALSE(support::Exists(qob.WorkDir() + "/out"));
}

TEST(OutputPaths, KeygenIntoAPathNamedWithASlash) {
  Qob qob;
  RunResult made = qob({"trust", "keygen", "keys/new/"});
  ASSERT_EQ(made.code, 0) << made.err;
  EXPECT_THAT(made.out, HasSubstr("generated key keys/new (public: keys/new.pub"));
  EXPECT_TRUE(support::Exists(qob.WorkDir() + "/keys/new"));
  EXPECT_TRUE(support::Exists(qob.WorkDir() + "/keys/new.pub"));
}

// A link in the directory a command writes into, put there by whoever else
// may write that directory, is never written through: the command fails
// and what the link names stays as it was.
TEST(OutputPaths, NoWriteGoesThroughALinkInTheOutputDirectory) {
  struct Case {
    std::string name;
    std::string link;  // in the working directory, to ../outside
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"a directory init fills", "cmd", {"init", "--template", "full", "--name", "acme/hello"}},
      {"the file plan create --force replaces", "plan.yaml", {"plan", "create", "--force"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Qob qob;
    const bool dir = c.link == "cmd";
    qob.tmp.Put(dir ? "outside/keep" : "outside", "before\n");
    ASSERT_EQ(::symlink(qob.tmp.Path("outside").c_str(), (qob.WorkDir() + "/" + c.link).c_str()),
              0);
    RunResult r = qob(c.args);
    EXPECT_NE(r.code, 0) << r.out;
    EXPECT_THAT(r.err, HasSubstr("symbolic link"));
    if (dir) {
      EXPECT_THAT(support::Names(qob.tmp.Path("outside")), ::testing::ElementsAre("keep"));
    } else {
      EXPECT_EQ(qob.tmp.Read("outside"), "before\n");
    }
  }
}

}  // namespace
}  // namespace qob::tests::e2e
