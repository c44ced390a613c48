/*
 * Checks how the scope and the environment decide the store's homes, and the plain path joins. The
 * scope and the environment belong to the whole process, so the tests change variables through
 * ScopedEnv, and the one that switches scope restores it with a guard object.
 */
#include "internal/store/home.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "core/paths/resolver.hpp"
#include "tests/support/scoped_env.hpp"

namespace qob::store {
namespace {

using tests::support::ScopedEnv;

// Puts the process-wide scope back to the user scope.
struct ScopeReset {
  // A destructor also runs when a failed ASSERT returns early, so the system scope cannot leak
  // into later tests.
  ~ScopeReset() { SetScope(core::Scope::UserScope); }
};

TEST(HomeTest, ScopeDecidesTheApplicationAndItsHomes) {
  ScopedEnv env;
  env.Set("HOME", "/home/tester");
  // A value inherited from the surrounding environment could override the default below HOME that
  // is expected further down.
  for (const char* name : {"XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "QOB_DATA_HOME",
                           "QOB_CACHE_HOME", "QOB_STATE_HOME", "QOB_BIN_HOME", "ZORVIK_DATA_HOME",
                           "ZORVIK_CACHE_HOME", "ZORVIK_STATE_HOME", "ZORVIK_BIN_HOME"}) {
    env.Unset(name);
  }
  ScopeReset reset;

  EXPECT_FALSE(SystemScope());
  // Kind and Scope are left out here, so this also expects the descriptor's defaults to match the
  // CLI kind and the user scope.
  EXPECT_EQ(Application(), (core::Application{.Name = "qob"}));
  base::Result<std::string> user = Home();
  ASSERT_TRUE(user) << user.error().message();
  EXPECT_EQ(*user, "/home/tester/.local/share/qob");

  SetScope(core::Scope::SystemScope);
  EXPECT_TRUE(SystemScope());
  EXPECT_EQ(Application().Scope, core::Scope::SystemScope);
  // The expected paths come from a resolver built directly for the system scope, which keeps
  // platform paths out of the test.
  base::Result<core::paths::Resolver> system =
      core::paths::New(core::Application{.Name = "qob", .Scope = core::Scope::SystemScope});
  ASSERT_TRUE(system);
  EXPECT_EQ(Home(), system->DataDir());
  EXPECT_EQ(CacheHome(), system->CacheDir());
  EXPECT_EQ(StateHome(), system->StateDir());
  EXPECT_EQ(BinDir(), system->BinDir());
  EXPECT_NE(*Home(), *user);
}

TEST(HomeTest, HomesFollowOverridesOnEveryCall) {
  ScopedEnv env;
  env.Set("QOB_DATA_HOME", "/srv/one");
  // The override is the data home itself: no "/qob" is appended to it.
  EXPECT_EQ(Home(), std::string("/srv/one"));
  env.Set("QOB_DATA_HOME", "/srv/two");
  env.Set("QOB_CACHE_HOME", "/srv/cache");
  EXPECT_EQ(Home(), std::string("/srv/two"));
  EXPECT_EQ(CacheHome(), std::string("/srv/cache"));
}

TEST(HomeTest, MissingHomeDirectoryIsTheResolversError) {
  ScopedEnv env;
  // HOME alone is not enough to unset, since an override can supply the data home without it.
  for (const char* name : {"HOME", "XDG_DATA_HOME", "QOB_DATA_HOME", "ZORVIK_DATA_HOME"}) {
    env.Unset(name);
  }
  base::Result<std::string> home = Home();
  ASSERT_FALSE(home);
  EXPECT_TRUE(base::Is(home.error(), core::paths::ErrNoHomeDirectory)) << home.error().message();
}

TEST(HomeTest, PathFunctions) {
  EXPECT_EQ(StoreDir("/d"), "/d/store");
  EXPECT_EQ(PackagesDir("/d"), "/d/packages");
  EXPECT_EQ(ProfilesDir("/d"), "/d/profiles");
  EXPECT_EQ(BlobsDir("/c"), "/c/blobs/sha256");
}

}  // namespace
}  // namespace qob::store
