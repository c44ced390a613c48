// The Ensure operations create the resolved directories.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/paths/resolver.hpp"
#include "core/paths/test_util.hpp"
#include "tests/support/temp_dir.hpp"

namespace qob::core::paths {
namespace {

using testutil::MustNew;

// The whole st_mode, file type included, of the entry itself: lstat does not follow a link, so
// S_ISLNK can tell a link from its target. A failed lstat gives 0, which is neither directory nor
// link.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode;
}

// Each test works below its own temporary directory: the resolver is rebased there, so
// HOME=/home/u puts the configuration under home/u inside it. The umask is fixed at 022 during a
// test, since it would otherwise decide which mode bits survive (0755 under 077 would become
// 0700), and is put back afterwards.
class EnsureTest : public ::testing::Test {
 protected:
  void SetUp() override { old_umask_ = ::umask(022); }
  void TearDown() override { ::umask(old_umask_); }

  Resolver Linux(testutil::Env env) {
    return MustNew(Application{"qob"}, "linux", env, {WithRoot(tmp_.path())});
  }

  tests::support::TempDir tmp_;
  mode_t old_umask_ = 0;
};

TEST_F(EnsureTest, CreatesEveryKindWithItsMode) {
  Resolver r = Linux({{"HOME", "/home/u"}, {"XDG_RUNTIME_DIR", "/run/user/1"}});
  struct Case {
    base::Result<std::string> (Resolver::*ensure)() const;
    std::string rel;
    mode_t mode;
  };
  const Case cases[] = {
      {&Resolver::EnsureConfigDir, "home/u/.config/qob", 0755},
      {&Resolver::EnsureDataDir, "home/u/.local/share/qob", 0755},
      {&Resolver::EnsureStateDir, "home/u/.local/state/qob", 0755},
      {&Resolver::EnsureCacheDir, "home/u/.cache/qob", 0755},
      {&Resolver::EnsureRuntimeDir, "run/user/1/qob", 0700},
      {&Resolver::EnsureLogDir, "home/u/.local/state/qob/log", 0755},
      {&Resolver::EnsureBinDir, "home/u/.local/bin", 0755},
  };
  for (const Case& c : cases) {
    base::Result<std::string> path = (r.*c.ensure)();
    ASSERT_TRUE(path) << c.rel << ": " << path.error().message();
    EXPECT_EQ(*path, tmp_.Path(c.rel));
    EXPECT_TRUE(S_ISDIR(ModeOf(*path))) << c.rel;
    // The mask drops the file type bits, leaving the permission bits to compare with 0755 or 0700.
    EXPECT_EQ(ModeOf(*path) & 07777, c.mode) << c.rel;
    // A second call finds the directory and succeeds.
    EXPECT_TRUE((r.*c.ensure)()) << c.rel;
  }
}

// With no variables at all, the runtime directory fails with its own error, while the log alias
// reports the missing home from resolving the data directory.
TEST_F(EnsureTest, ResolutionErrorsCreateNothing) {
  Resolver r = Linux({});
  base::Result<std::string> config = r.EnsureConfigDir();
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error(), ErrNoHomeDirectory);
  EXPECT_EQ(r.EnsureRuntimeDir().error(), ErrRuntimeDirUnavailable);
  EXPECT_EQ(r.EnsureLogAlias().error(), ErrNoHomeDirectory);
  EXPECT_EQ(::access(tmp_.Path("home").c_str(), F_OK), -1);
}

TEST_F(EnsureTest, CreationErrorIsReturned) {
  // A regular file stands where the parent directory would have to be, so resolving succeeds and
  // creating fails; the error must name that path.
  tmp_.Put("blocked", "a file where a directory should go");
  Resolver r = Linux({{"QOB_CACHE_HOME", "/blocked/cache"}});
  base::Result<std::string> cache = r.EnsureCacheDir();
  ASSERT_FALSE(cache);
  EXPECT_NE(cache.error().message().find(tmp_.Path("blocked")), std::string::npos)
      << cache.error().message();
}

TEST_F(EnsureTest, LogAlias) {
  Resolver r = Linux({{"HOME", "/home/u"}});
  EXPECT_EQ(*r.LogAliasDir(), tmp_.Path("home/u/.local/share/qob/logs"));
  base::Result<std::string> alias = r.EnsureLogAlias();
  ASSERT_TRUE(alias) << alias.error().message();
  EXPECT_EQ(*alias, tmp_.Path("home/u/.local/share/qob/logs"));
  EXPECT_TRUE(S_ISLNK(ModeOf(*alias)));
  char target[4096] = {};
  // readlink writes no terminating zero; the zeroed buffer and the size less one guarantee it for
  // the string built below.
  ASSERT_GT(::readlink(alias->c_str(), target, sizeof(target) - 1), 0);
  EXPECT_EQ(std::string(target), tmp_.Path("home/u/.local/state/qob/log"));
  EXPECT_TRUE(S_ISDIR(ModeOf(tmp_.Path("home/u/.local/state/qob/log"))));
  // Again: the link stays as it is.
  EXPECT_EQ(*r.EnsureLogAlias(), *alias);
  EXPECT_TRUE(S_ISLNK(ModeOf(*alias)));
}

TEST_F(EnsureTest, LogAliasLeavesAnExistingEntryAlone) {
  // A regular file already has the alias's name: the call still succeeds, and the file keeps its
  // content.
  tmp_.Put("home/u/.local/share/qob/logs", "mine");
  Resolver r = Linux({{"HOME", "/home/u"}});
  ASSERT_TRUE(r.EnsureLogAlias());
  EXPECT_EQ(tmp_.Read("home/u/.local/share/qob/logs"), "mine");
}

TEST_F(EnsureTest, LogAliasOfTheLogDirectoryItself) {
  // The log directory already is where the alias would be: no link.
  Resolver r = Linux({{"HOME", "/home/u"}, {"QOB_LOG_HOME", "/d/logs"}, {"QOB_DATA_HOME", "/d"}});
  base::Result<std::string> alias = r.EnsureLogAlias();
  ASSERT_TRUE(alias);
  EXPECT_EQ(*alias, tmp_.Path("d/logs"));
  EXPECT_TRUE(S_ISDIR(ModeOf(*alias)));
}

}  // namespace
}  // namespace qob::core::paths
