#include "internal/store/staging.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/base/fs.hpp"
#include "core/base/fs_by_path.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace qob::store {
namespace {

using tests::support::Exists;
using tests::support::TempDir;

// A child process that creates a staging directory with one 5-byte file in
// it, tells its path on a pipe and, when the parent writes a byte (or
// closes the pipe), ends with _exit: no destructor runs, as when a command
// is interrupted. The staging code runs in the forked child itself.
class Stager {
 public:
  explicit Stager(const std::string& cache_home) {
    int ready[2], go[2];
    if (::pipe(ready) != 0 || ::pipe(go) != 0) {
      ADD_FAILURE() << "pipe";
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(go[1]);
      base::Result<Staging> s = Staging::Create(cache_home, "test-");
      std::string path = s ? s->Path() : std::string();
      if (s && base::fs::WriteFile(path + "/part", "12345")) path.clear();
      (void)!::write(ready[1], path.data(), path.size());
      ::close(ready[1]);
      char byte;
      (void)!::read(go[0], &byte, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(go[0]);
    go_ = go[1];
    char buf[4096];
    for (ssize_t n; (n = ::read(ready[0], buf, sizeof buf)) > 0;) path_.append(buf, n);
    ::close(ready[0]);
    if (path_.empty()) ADD_FAILURE() << "the child made no staging directory";
  }
  ~Stager() { End(); }

  const std::string& path() const { return path_; }

  // Ends the child as an interrupt would and collects it.
  void End() {
    if (pid_ <= 0) return;
    ::close(go_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int go_ = -1;
  std::string path_;
};

TEST(StagingTest, AStagingDirectoryIsPrivateAndGoesWithItsOwner) {
  TempDir dir;
  std::string path;
  {
    base::Result<Staging> s = Staging::Create(dir.Path("cache"), "install-");
    ASSERT_TRUE(s) << s.error().message();
    path = s->Path();
    EXPECT_EQ(base::fs::ReadDir(StagingRoot(dir.Path("cache")))->size(), 1u);
    EXPECT_TRUE(path.starts_with(dir.Path("cache/staging/install-")));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_FALSE(base::fs::WriteFile(path + "/file", "x"));
  }
  EXPECT_FALSE(Exists(path));
  EXPECT_TRUE(base::fs::ReadDir(StagingRoot(dir.Path("cache")))->empty());
}

TEST(StagingTest, OnlyWhatNoLiveProcessHoldsIsRemoved) {
  TempDir dir;
  const std::string cache = dir.Path("cache");
  Stager live(cache);
  Stager interrupted(cache);
  interrupted.End();
  base::Result<Staging> mine = Staging::Create(cache, "mine-");
  ASSERT_TRUE(mine) << mine.error().message();

  // A dry run reports the leftover and removes nothing.
  base::Result<StaleStaging> dry = RemoveStaleStaging(cache, true);
  ASSERT_TRUE(dry) << dry.error().message();
  EXPECT_EQ(dry->Removed, std::vector<std::string>{interrupted.path()});
  EXPECT_EQ(dry->Bytes, 5);
  EXPECT_TRUE(Exists(interrupted.path()));

  base::Result<StaleStaging> swept = RemoveStaleStaging(cache);
  ASSERT_TRUE(swept) << swept.error().message();
  EXPECT_EQ(swept->Removed, std::vector<std::string>{interrupted.path()});
  EXPECT_FALSE(Exists(interrupted.path()));
  EXPECT_FALSE(Exists(interrupted.path() + ".lock"));
  EXPECT_TRUE(Exists(live.path() + "/part"));
  EXPECT_TRUE(Exists(mine->Path()));

  // Once the live one is interrupted too, the next sweep takes it.
  live.End();
  base::Result<Staging> next = NewStaging(cache, "next-");
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_FALSE(Exists(live.path()));
  EXPECT_TRUE(Exists(mine->Path()));
}

TEST(StagingTest, HalfMadeLeftoversAreRemoved) {
  TempDir dir;
  const std::string cache = dir.Path("cache");
  // A directory nobody holds, and a lock file that an earlier version kept
  // beside its directory, neither held.
  dir.Put("cache/staging/install-1/payload/f", "abc");
  dir.Put("cache/staging/pull-2.lock", "");
  base::Result<StaleStaging> swept = RemoveStaleStaging(cache);
  ASSERT_TRUE(swept) << swept.error().message();
  EXPECT_EQ(swept->Removed, std::vector<std::string>{dir.Path("cache/staging/install-1")});
  EXPECT_EQ(swept->Bytes, 3);
  EXPECT_TRUE(base::fs::ReadDir(StagingRoot(cache))->empty());

  // No staging root at all is nothing to do.
  base::Result<StaleStaging> none = RemoveStaleStaging(dir.Path("elsewhere"));
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->Removed.empty());
}

}  // namespace
}  // namespace qob::store
