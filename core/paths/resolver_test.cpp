/*
 * Checks the resolver from construction to the final path, using simulated platforms and
 * environment tables so that rules for other systems run on any host. Most expectations compare
 * one text holding the path and its source, or "error: " and the message, so a right path from the
 * wrong source still fails. Construction and environment reading come first, then override
 * precedence, missing variables, root rebasing and the accessors. Two tests change the real
 * process environment and unset their variables again at the end.
 */
#include "core/paths/resolver.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "core/paths/test_util.hpp"

namespace qob::core::paths {
namespace {

using testutil::AllDirs;
using testutil::Describe;
using testutil::Env;
using testutil::kAllKinds;
using testutil::MustNew;

// The descriptor names only the application; the scope and kind it leaves out are the defaults,
// which resolve as user scope in these tests.
const Application kQob{"qob"};
// The same name in system scope, for showing that overrides do not depend on the scope.
const Application kQobSystem{"qob", ApplicationKind::CLI, Scope::SystemScope};

// The numbers just past the last enumerators, 7 and 10, and the negative -1 must give "unknown"
// instead of failing.
TEST(Resolver, Strings) {
  const std::pair<PathKind, std::string> kinds[] = {
      {PathKind::ConfigPath, "config"},
      {PathKind::DataPath, "data"},
      {PathKind::StatePath, "state"},
      {PathKind::CachePath, "cache"},
      {PathKind::RuntimePath, "runtime"},
      {PathKind::LogPath, "log"},
      {PathKind::BinPath, "bin"},
      {static_cast<PathKind>(7), "unknown"},
      {static_cast<PathKind>(-1), "unknown"},
  };
  for (const auto& [kind, want] : kinds) EXPECT_EQ(String(kind), want);
  const std::pair<Source, std::string> sources[] = {
      {Source::APIOverride, "api-override"},
      {Source::AppEnvironment, "app-environment"},
      {Source::ZorvikEnvironment, "zorvik-environment"},
      {Source::XDGEnvironment, "xdg-environment"},
      {Source::WindowsKnownFolder, "windows-known-folder"},
      {Source::MacOSNative, "macos-native"},
      {Source::PlatformDefault, "platform-default"},
      {Source::WorkingDirectory, "working-directory"},
      {Source::SystemDirectory, "system-directory"},
      {Source::PortableRoot, "portable-root"},
      {static_cast<Source>(10), "unknown"},
  };
  for (const auto& [source, want] : sources) EXPECT_EQ(String(source), want);
}

// New validates the descriptor before it runs any option, so the platform given here has no part
// in the failure. The full message is compared because it should reach the caller without added
// context.
TEST(Resolver, NewValidatesTheDescriptor) {
  base::Result<Resolver> r = New(Application{".."}, {WithPlatform("windows")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), R"(core: application name ".." is not a valid directory name)");
  EXPECT_EQ(For(Application{""}).error().message(), "core: application name must not be empty");
}

TEST(Resolver, DefaultsAndOptionOrder) {
  // Without options the platform is that of the build, so it is compared with HostPlatform() and
  // not with a fixed name.
  base::Result<Resolver> r = New(kQob);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Platform(), HostPlatform());
#if defined(__linux__)
  EXPECT_EQ(HostPlatform(), "linux");
#endif
  // A later option of one kind wins over an earlier one.
  r = New(kQob, {WithPlatform("windows"), WithPlatform("freebsd"),
                 WithEnvironment({{"HOME", "/a"}}), WithEnvironment({{"HOME", "/b"}})});
  // Each environment option replaces the whole table instead of merging into it. The path below
  // proves both replacements: the Windows rules would have looked for USERPROFILE, and the first
  // table would have given "/a/.config/qob".
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Platform(), "freebsd");
  EXPECT_EQ(*r->ConfigDir(), "/b/.config/qob");
  // For is New under another name.
  base::Result<Resolver> f = For(kQob, {WithPlatform("darwin")});
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Platform(), "darwin");
  EXPECT_EQ(f->App(), kQob);
}

// Lookup must tell a variable that is set but empty from one that is missing. Treating the two
// alike is left to the resolver's own lookup, so an Environment has to report an empty value as
// found.
TEST(Environment, MapAndProcess) {
  MapEnvironment empty;
  EXPECT_FALSE(empty.Lookup("HOME"));
  MapEnvironment table({{"A", ""}, {"B", "x"}});
  EXPECT_EQ(table.Lookup("A"), "");
  EXPECT_EQ(table.Lookup("B"), "x");
  EXPECT_FALSE(table.Lookup("C"));

  OSEnvironment os;
  // The last argument makes setenv overwrite a value that is already there.
  ASSERT_EQ(::setenv("QOB_PATHS_TEST_EMPTY", "", 1), 0);
  EXPECT_EQ(os.Lookup("QOB_PATHS_TEST_EMPTY"), "");  // found, with an empty value
  ::unsetenv("QOB_PATHS_TEST_EMPTY");
  EXPECT_FALSE(os.Lookup("QOB_PATHS_TEST_EMPTY"));
}

// The name "qob-paths-test" becomes the prefix QOB_PATHS_TEST: upper case, with dashes turned into
// underscores. The odd name keeps the test clear of variables a real application might use.
TEST(Resolver, ReadsTheProcessEnvironmentByDefault) {
  const Application app{"qob-paths-test"};
  ASSERT_EQ(::setenv("QOB_PATHS_TEST_CONFIG_HOME", "/from/process", 1), 0);
  base::Result<Resolver> r = New(app);
  ASSERT_TRUE(r);
  EXPECT_EQ(Describe(r->configDirValue()), "/from/process (app-environment)");
  // Read again on every question, nothing cached; an empty value is unset.
  ASSERT_EQ(::setenv("QOB_PATHS_TEST_CONFIG_HOME", "", 1), 0);
  // Only inequality can be checked, since the path now depends on the host's platform and on
  // variables such as HOME.
  EXPECT_NE(Describe(r->configDirValue()), "/from/process (app-environment)");
  ::unsetenv("QOB_PATHS_TEST_CONFIG_HOME");
}

// A caller's own Environment object is used through the shared pointer, with HOME=/p leading to
// the default data directory below it.
TEST(Resolver, EnvironmentProvider) {
  auto env = std::make_shared<MapEnvironment>(Env{{"HOME", "/p"}});
  base::Result<Resolver> r = New(kQob, {WithPlatform("linux"), WithEnvironmentProvider(env)});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r->DataDir(), "/p/.local/share/qob");
}

// The override variables of every kind, by name.
TEST(Overrides, VariableNamesOfEveryKind) {
  // Paired with kAllKinds by index, so both lists must keep the same order. The names are written
  // out again here, so a changed suffix in the resolver makes this test fail.
  const std::string suffixes[] = {"CONFIG_HOME",  "DATA_HOME", "STATE_HOME", "CACHE_HOME",
                                  "RUNTIME_HOME", "LOG_HOME",  "BIN_HOME"};
  for (std::size_t i = 0; i < std::size(kAllKinds); ++i) {
    const PathKind kind = kAllKinds[i];
    // One variable is set and nothing else, not even HOME. A misspelt variable name therefore ends
    // in an error or another path and cannot pass by way of a default.
    Resolver own = MustNew(kQob, "linux", {{"QOB_" + suffixes[i], "/own"}});
    EXPECT_EQ(Describe(own.DirValue(kind)), "/own (app-environment)") << suffixes[i];
    Resolver family = MustNew(kQob, "linux", {{"ZORVIK_" + suffixes[i], "/fam"}});
    // The family-wide bin directory is used as it is, while for the other kinds the application
    // name is added: "/fam" becomes "/fam/qob".
    EXPECT_EQ(Describe(family.DirValue(kind)), kind == PathKind::BinPath
                                                   ? "/fam (zorvik-environment)"
                                                   : "/fam/qob (zorvik-environment)")
        << suffixes[i];
  }
}

// Each row sets up a contest between sources and names the winner. The source in the expected text
// matters as much as the path, since two sources could give the same directory.
TEST(Overrides, Precedence) {
  struct Case {
    std::string name;
    Application app;
    std::string platform;
    Env env;
    // Options beyond the platform and the environment, used by the rows about WithOverride.
    std::vector<Option> options;
    PathKind kind;
    std::string want;
  };
  // The log rows show derivation: with ZORVIK_STATE_HOME=/s the state directory is "/s/qob" and
  // the log directory "/s/qob/log", keeping the state's source. A log variable of either sort
  // still beats that. For the application "zorvik" both variable names coincide; the application's
  // own step comes first, so the result is "/z" and not "/z/zorvik". An own value such as
  // "rel/dir/" keeps its trailing slash because it never goes through a join.
  const Case cases[] = {
      {"own variable beats the family one",
       kQob,
       "linux",
       {{"QOB_DATA_HOME", "/x"}, {"ZORVIK_DATA_HOME", "/y"}},
       {},
       PathKind::DataPath,
       "/x (app-environment)"},
      {"family variable alone",
       kQob,
       "linux",
       {{"ZORVIK_DATA_HOME", "/y"}},
       {},
       PathKind::DataPath,
       "/y/qob (zorvik-environment)"},
      {"family bin without the name",
       kQob,
       "linux",
       {{"ZORVIK_BIN_HOME", "/b"}},
       {},
       PathKind::BinPath,
       "/b (zorvik-environment)"},
      {"empty own variable is unset",
       kQob,
       "linux",
       {{"QOB_DATA_HOME", ""}, {"HOME", "/home/u"}},
       {},
       PathKind::DataPath,
       "/home/u/.local/share/qob (platform-default)"},
      {"empty family variable is unset",
       kQob,
       "linux",
       {{"ZORVIK_DATA_HOME", ""}, {"HOME", "/home/u"}},
       {},
       PathKind::DataPath,
       "/home/u/.local/share/qob (platform-default)"},
      {"own value unchanged",
       kQob,
       "linux",
       {{"QOB_DATA_HOME", "rel/dir/"}},
       {},
       PathKind::DataPath,
       "rel/dir/ (app-environment)"},
      {"family value passes the join",
       kQob,
       "linux",
       {{"ZORVIK_DATA_HOME", "/y/"}},
       {},
       PathKind::DataPath,
       "/y/qob (zorvik-environment)"},
      {"family value on windows",
       kQob,
       "windows",
       {{"ZORVIK_CACHE_HOME", "D:\\cache\\"}},
       {},
       PathKind::CachePath,
       "D:\\cache\\qob (zorvik-environment)"},
      {"system scope is overridden alike",
       kQobSystem,
       "linux",
       {{"QOB_CONFIG_HOME", "/c"}},
       {},
       PathKind::ConfigPath,
       "/c (app-environment)"},
      {"api override beats every variable",
       kQob,
       "linux",
       {{"QOB_DATA_HOME", "/x"}},
       {WithOverride(PathKind::DataPath, "/api")},
       PathKind::DataPath,
       "/api (api-override)"},
      {"api override of another kind",
       kQob,
       "linux",
       {{"QOB_DATA_HOME", "/x"}},
       {WithOverride(PathKind::CachePath, "/api")},
       PathKind::DataPath,
       "/x (app-environment)"},
      {"prefix from a dashed name",
       Application{"my-app"},
       "linux",
       {{"MY_APP_CONFIG_HOME", "/m"}, {"my-app_CONFIG_HOME", "/wrong"}},
       {},
       PathKind::ConfigPath,
       "/m (app-environment)"},
      {"the family application reads its own variable unchanged",
       Application{"zorvik"},
       "linux",
       {{"ZORVIK_CONFIG_HOME", "/z"}},
       {},
       PathKind::ConfigPath,
       "/z (app-environment)"},
      {"another application's variable is ignored",
       kQob,
       "linux",
       {{"OTHER_DATA_HOME", "/o"}, {"HOME", "/home/u"}},
       {},
       PathKind::DataPath,
       "/home/u/.local/share/qob (platform-default)"},
      {"state override moves the log directory",
       kQob,
       "linux",
       {{"QOB_STATE_HOME", "/s"}},
       {},
       PathKind::LogPath,
       "/s/log (app-environment)"},
      {"family state override moves it too",
       kQob,
       "linux",
       {{"ZORVIK_STATE_HOME", "/s"}},
       {},
       PathKind::LogPath,
       "/s/qob/log (zorvik-environment)"},
      {"log override beats the state one",
       kQob,
       "linux",
       {{"QOB_STATE_HOME", "/s"}, {"ZORVIK_LOG_HOME", "/l"}},
       {},
       PathKind::LogPath,
       "/l/qob (zorvik-environment)"},
      {"runtime override needs no XDG variable",
       kQob,
       "linux",
       {{"QOB_RUNTIME_HOME", "/r"}},
       {},
       PathKind::RuntimePath,
       "/r (app-environment)"},
      {"windows own override",
       kQob,
       "windows",
       {{"QOB_CONFIG_HOME", "C:\\q"}},
       {},
       PathKind::ConfigPath,
       "C:\\q (app-environment)"},
  };
  for (const Case& c : cases) {
    // A new resolver for each row keeps one row's overrides and variables out of the next.
    Resolver r = MustNew(c.app, c.platform, c.env, c.options);
    EXPECT_EQ(Describe(r.DirValue(c.kind)), c.want) << c.name;
  }
}

TEST(Resolver, EmptyEnvironment) {
  // Without any variable the user scope lacks a home directory, while the
  // system scope (as image builds resolve it) needs none.
  Resolver user = MustNew(Application{"app"}, "linux", {});
  for (PathKind kind : kAllKinds) {
    base::Result<value> v = user.DirValue(kind);
    // The assertion stops the test if there is a value, because error() may only be read from a
    // failed result.
    ASSERT_FALSE(v) << String(kind);
    if (kind == PathKind::RuntimePath) {
      // The runtime directory has an error of its own: it depends on XDG_RUNTIME_DIR, so setting a
      // home directory would not help.
      EXPECT_EQ(v.error(), ErrRuntimeDirUnavailable);
    } else {
      EXPECT_EQ(v.error(), ErrNoHomeDirectory) << String(kind);  // the sentinel itself
    }
  }
  Resolver system =
      MustNew(Application{"app", ApplicationKind::CLI, Scope::SystemScope}, "linux", {});
  // The data directory carries the application name, whereas the system bin directory is shared
  // and does not.
  EXPECT_EQ(*system.DataDir(), "/var/lib/app");
  EXPECT_EQ(*system.BinDir(), "/usr/local/bin");
}

// Rebasing comes after the rule has chosen a path, so the source in the expected text stays what
// it was without a root. The log row also shows that the root appears once, although the log
// directory is built on the state directory.
TEST(Resolver, RootRebasing) {
  struct Case {
    std::string name;
    std::string platform;
    Env env;
    // An empty text means no move, as the last row checks.
    std::string root;
    PathKind kind;
    std::string want;
  };
  // Under "/tmp/r" the Windows path loses its drive and takes slashes, giving
  // "/tmp/r/Users/u/AppData/Roaming/qob". Under "D:\port" it keeps backslashes and only the drive
  // is replaced.
  const Case cases[] = {
      {"unix default",
       "linux",
       {{"HOME", "/home/u"}},
       "/tmp/r",
       PathKind::ConfigPath,
       "/tmp/r/home/u/.config/qob (platform-default)"},
      {"unix log inside the rebased state",
       "linux",
       {{"HOME", "/home/u"}},
       "/tmp/r",
       PathKind::LogPath,
       "/tmp/r/home/u/.local/state/qob/log (platform-default)"},
      {"override is rebased too",
       "linux",
       {{"QOB_DATA_HOME", "/x/y"}},
       "/tmp/r",
       PathKind::DataPath,
       "/tmp/r/x/y (app-environment)"},
      {"windows under a unix root",
       "windows",
       {{"USERPROFILE", "C:\\Users\\u"}},
       "/tmp/r",
       PathKind::ConfigPath,
       "/tmp/r/Users/u/AppData/Roaming/qob (platform-default)"},
      {"windows under a windows root",
       "windows",
       {{"USERPROFILE", "C:\\Users\\u"}},
       "D:\\port",
       PathKind::BinPath,
       "D:\\port\\Users\\u\\AppData\\Local\\Zorvik\\bin (platform-default)"},
      {"empty root",
       "linux",
       {{"HOME", "/home/u"}},
       "",
       PathKind::CachePath,
       "/home/u/.cache/qob (platform-default)"},
  };
  for (const Case& c : cases) {
    Resolver r = MustNew(kQob, c.platform, c.env, {WithRoot(c.root)});
    EXPECT_EQ(Describe(r.DirValue(c.kind)), c.want) << c.name;
  }
}

// Seven is the first number after BinPath. DirValue must refuse it before the suffix table is
// indexed, and HOME is set so that a missing home cannot be the cause of the error.
TEST(Resolver, UnknownKind) {
  Resolver r = MustNew(kQob, "linux", {{"HOME", "/h"}});
  EXPECT_EQ(Describe(r.DirValue(static_cast<PathKind>(7))),
            "error: paths: unknown directory kind 7");
}

TEST(Resolver, AccessorsAskForTheirOwnKind) {
  // Every kind resolves to a different directory here.
  Resolver r = MustNew(kQob, "linux", {{"HOME", "/home/u"}, {"XDG_RUNTIME_DIR", "/run/user/1"}});
  const std::pair<base::Result<std::string>, PathKind> paths[] = {
      {r.ConfigDir(), PathKind::ConfigPath},   {r.DataDir(), PathKind::DataPath},
      {r.StateDir(), PathKind::StatePath},     {r.CacheDir(), PathKind::CachePath},
      {r.RuntimeDir(), PathKind::RuntimePath}, {r.LogDir(), PathKind::LogPath},
      {r.BinDir(), PathKind::BinPath},
  };
  // DirValue serves as the reference. As the directories differ, an accessor wired to the wrong
  // kind gives a different path and fails.
  for (const auto& [path, kind] : paths) EXPECT_EQ(*path, r.DirValue(kind)->Path);
  const std::pair<base::Result<value>, PathKind> values[] = {
      {r.configDirValue(), PathKind::ConfigPath},   {r.dataDirValue(), PathKind::DataPath},
      {r.stateDirValue(), PathKind::StatePath},     {r.cacheDirValue(), PathKind::CachePath},
      {r.runtimeDirValue(), PathKind::RuntimePath}, {r.logDirValue(), PathKind::LogPath},
      {r.binDirValue(), PathKind::BinPath},
  };
  // Compares whole values, so the source has to agree as well as the path.
  for (const auto& [v, kind] : values) EXPECT_EQ(*v, *r.DirValue(kind));
  // The plain accessors must pass the sentinel on when they drop the source, so that callers can
  // still compare against it.
  EXPECT_EQ(MustNew(kQob, "linux", {}).ConfigDir().error(), ErrNoHomeDirectory);
}

}  // namespace
}  // namespace qob::core::paths
