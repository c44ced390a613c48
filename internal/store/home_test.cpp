#include "internal/store/home.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <optional>
#include <string>

#include "core/paths/resolver.hpp"

namespace qob::store {
namespace {

// Sets environment variables for one test and puts the old values back.
class ScopedEnv {
 public:
  void Set(const std::string& name, const char* value) {
    if (!saved_.contains(name)) {
      const char* old = ::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name.c_str(), value, 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;  // name to its value before
};

// Puts the process-wide scope back to the user scope.
struct ScopeReset {
  ~ScopeReset() { SetScope(core::Scope::UserScope); }
};

TEST(HomeTest, ScopeDecidesTheApplicationAndItsHomes) {
  ScopedEnv env;
  env.Set("HOME", "/home/tester");
  for (const char* name : {"XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "QOB_DATA_HOME",
                           "QOB_CACHE_HOME", "QOB_STATE_HOME", "QOB_BIN_HOME", "ZORVIK_DATA_HOME",
                           "ZORVIK_CACHE_HOME", "ZORVIK_STATE_HOME", "ZORVIK_BIN_HOME"}) {
    env.Set(name, nullptr);
  }
  ScopeReset reset;

  EXPECT_FALSE(SystemScope());
  EXPECT_EQ(Application(), (core::Application{.Name = "qob"}));
  base::Result<std::string> user = Home();
  ASSERT_TRUE(user) << user.error().message();
  EXPECT_EQ(*user, "/home/tester/.local/share/qob");

  SetScope(core::Scope::SystemScope);
  EXPECT_TRUE(SystemScope());
  EXPECT_EQ(Application().Scope, core::Scope::SystemScope);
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
  EXPECT_EQ(Home(), std::string("/srv/one"));
  env.Set("QOB_DATA_HOME", "/srv/two");
  env.Set("QOB_CACHE_HOME", "/srv/cache");
  EXPECT_EQ(Home(), std::string("/srv/two"));
  EXPECT_EQ(CacheHome(), std::string("/srv/cache"));
}

TEST(HomeTest, MissingHomeDirectoryIsTheResolversError) {
  ScopedEnv env;
  for (const char* name : {"HOME", "XDG_DATA_HOME", "QOB_DATA_HOME", "ZORVIK_DATA_HOME"}) {
    env.Set(name, nullptr);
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
