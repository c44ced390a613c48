#include "core/base/held_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "core/base/fs.hpp"
#include "core/base/kill_point.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace qob::base::fs {
namespace {

using tests::support::Exists;
using tests::support::TempDir;

// Every kind of entry a sweep meets beside the directories of live runs:
// only abandoned directories of the prefix are taken, and nothing outside
// them is touched.
// Making a held directory first removes what killed runs left of its name
// in the same parent, read-only directories and all, and nothing else.
TEST(HeldDirTest, MakingOneSweepsTheAbandonedOfItsName) {
  TempDir dir;
  const std::string parent = dir.Path("out");
  ASSERT_FALSE(MkdirAll(parent));
  base::Result<HeldDir> live = HeldDir::Create(parent, ".x-");
  ASSERT_TRUE(live) << live.error().message();
  dir.Put("out/.x-killed/sealed/f", "left by a killed run");
  ASSERT_EQ(::chmod(dir.Path("out/.x-killed/sealed").c_str(), 0500), 0);
  ASSERT_EQ(::chmod(dir.Path("out/.x-killed").c_str(), 0500), 0);
  dir.Put("out/.y-other/f", "another name");
  base::Result<HeldDir> next = HeldDir::Create(parent, ".x-");
  ASSERT_TRUE(next) << next.error().message();
  std::vector<std::string> names = tests::support::Names(parent);
  std::vector<std::string> want = {live->Name(), next->Name(), ".y-other"};
  std::sort(names.begin(), names.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names, want);
}

TEST(HeldDirTest, OnlyAbandonedDirectoriesAreTaken) {
  TempDir dir;
  const std::string parent = dir.Path("out");
  ASSERT_FALSE(MkdirAll(parent));
  base::Result<HeldDir> live = HeldDir::Create(parent, ".x-");
  ASSERT_TRUE(live) << live.error().message();
  base::Result<HeldDir> ended = HeldDir::Create(parent, ".x-");
  ASSERT_TRUE(ended) << ended.error().message();
  const std::string ended_path = ended->Path();
  ended = HeldDir();  // its maker ended without removing it
  dir.Put("out/.x-plain/f", "left by a killed run");
  dir.Put("out/.x-file", "a file, not a directory");
  dir.Put("victim/keep", "not ours to remove");
  ASSERT_EQ(::symlink(dir.Path("victim").c_str(), (parent + "/.x-link").c_str()), 0);
  dir.Put("out/.y-other/f", "another prefix");

  std::vector<std::string> seen;
  ASSERT_FALSE(ForEachAbandoned(parent, ".x-", [&](const std::string& path) {
    seen.push_back(path);
    return RemoveAll(path);
  }));
  std::sort(seen.begin(), seen.end());
  std::vector<std::string> want = {ended_path, parent + "/.x-plain"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(seen, want);
  EXPECT_FALSE(Exists(ended_path));
  EXPECT_FALSE(Exists(parent + "/.x-plain"));
  EXPECT_TRUE(Exists(live->Path()));
  EXPECT_TRUE(Exists(parent + "/.x-file"));
  EXPECT_TRUE(Exists(dir.Path("victim/keep")));
  EXPECT_TRUE(Exists(parent + "/.y-other/f"));

  // A directory taken by one sweep is not another's meanwhile.
  base::Result<std::optional<UniqueFd>> first = TakeAbandoned(parent + "/.y-other");
  ASSERT_TRUE(first && *first);
  base::Result<std::optional<UniqueFd>> second = TakeAbandoned(parent + "/.y-other");
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);

  // Nothing to sweep where nothing is.
  EXPECT_FALSE(ForEachAbandoned(dir.Path("missing"), ".x-", RemoveAll));
}

TEST(HeldDirTest, CreateSetsTheModeExactly) {
  TempDir dir;
  for (mode_t mode : {0700, 0755}) {
    base::Result<HeldDir> held = HeldDir::Create(dir.Path("."), ".m-", mode);
    ASSERT_TRUE(held) << held.error().message();
    struct stat st {};
    ASSERT_EQ(::lstat(held->Path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode);
  }
}

// A child that holds a directory and is killed leaves it abandoned; while
// it runs, the directory is live for this process too.
TEST(HeldDirTest, AKilledHolderLeavesItsDirectoryAbandoned) {
  TempDir dir;
  const std::string parent = dir.Path(".");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    base::Result<HeldDir> held = HeldDir::Create(parent, ".k-");
    const std::string line = held ? held->Path() + "\n" : "\n";
    (void)!::write(ready[1], line.data(), line.size());
    ::pause();  // until killed
    ::_exit(1);
  }
  ::close(ready[1]);
  std::string path;
  char c;
  while (::read(ready[0], &c, 1) == 1 && c != '\n') path.push_back(c);
  ::close(ready[0]);
  ASSERT_FALSE(path.empty());
  base::Result<std::optional<UniqueFd>> while_live = TakeAbandoned(path);
  ASSERT_TRUE(while_live);
  EXPECT_FALSE(*while_live);
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  base::Result<std::optional<UniqueFd>> after = TakeAbandoned(path);
  ASSERT_TRUE(after);
  EXPECT_TRUE(*after);
}

// The kill point stops the process at the step its variable names, by
// SIGKILL, and nowhere else.
TEST(KillPointTest, KillsAtTheNamedStepOnly) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::setenv("QOB_TEST_KILL_AT", "step:b", 1);
    KillPoint("step:a");
    KillPoint("step:b");
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

}  // namespace
}  // namespace qob::base::fs
