// The Unix and XDG rules: Linux, FreeBSD, macOS for command-line programs,
// and operating systems the resolver does not know.

#include <gtest/gtest.h>

#include "core/paths/resolver.hpp"
#include "core/paths/test_util.hpp"

namespace qob::core::paths {
namespace {

using testutil::AllDirs;
using testutil::Env;
using testutil::kNoHome;
using testutil::kNoRuntime;
using testutil::kSystem;
using testutil::kUser;
using testutil::Layers;
using testutil::MustNew;
using testutil::PD;
using testutil::SD;

// Compares resolved directories with tables of expected one-line texts. Each case turns a platform
// name and a variable table into a resolver, so the Linux, FreeBSD and macOS rules can be tested
// on one machine. Canonical directories are read kind by kind through AllDirs, and search lists
// through Layers, which drops the file-system flags, so the results do not depend on what exists
// on the disk. The suffix added by XDG, PD or SD makes a case fail when the path is right but its
// source is not.
std::string XDG(const std::string& path) { return path + " (xdg-environment)"; }

// What a user gets from HOME alone. The runtime entry is an error because that rule has no
// fallback under the home directory. The log directory lies inside the state directory, and bin
// carries no application name.
const std::vector<std::string> kHomeDefaults = {
    PD("/home/u/.config/qob"),
    PD("/home/u/.local/share/qob"),
    PD("/home/u/.local/state/qob"),
    PD("/home/u/.cache/qob"),
    kNoRuntime,
    PD("/home/u/.local/state/qob/log"),
    PD("/home/u/.local/bin"),
};

// Data and state are the same directory in the Linux table, hence the repeated entry. The bin
// directory is shared by programs, so the name is not appended.
const std::vector<std::string> kLinuxSystem = {
    SD("/etc/qob"), SD("/var/lib/qob"), SD("/var/lib/qob"),   SD("/var/cache/qob"),
    SD("/run/qob"), SD("/var/log/qob"), SD("/usr/local/bin"),
};

TEST(UnixRules, CanonicalDirectories) {
  struct Case {
    std::string name;
    Application app;
    std::string platform;
    Env env;
    // The position decides the kind, so this order must stay that of kAllKinds, which AllDirs
    // walks.
    std::vector<std::string> want;  // config, data, state, cache, runtime, log, bin
  };
  const Env home{{"HOME", "/home/u"}};
  // HOME is left out so that each kind has to succeed through its own variable. The slash at the
  // end of "/st/" checks the joining: state must become /st/qob without a doubled slash.
  const Env xdgAll{{"XDG_CONFIG_HOME", "/cfg"},
                   {"XDG_DATA_HOME", "/data"},
                   {"XDG_STATE_HOME", "/st/"},
                   {"XDG_CACHE_HOME", "/c"},
                   {"XDG_RUNTIME_DIR", "/run/user/1000"}};
  // With XDG_CONFIG_HOME=/cfg alone, configuration resolves to /cfg/qob, runtime reports its own
  // error and the other five kinds report the missing home. With the full XDG set, log becomes
  // /st/qob/log and keeps the source of state, from which it is derived, while bin still fails
  // because no XDG variable feeds it. Platform names are compared exactly, so "FreeBSD" falls
  // through to the Linux table just as "openbsd" does.
  const Case cases[] = {
      {"linux user", kUser, "linux", home, kHomeDefaults},
      {"freebsd user", kUser, "freebsd", home, kHomeDefaults},
      {"darwin cli user", kUser, "darwin", home, kHomeDefaults},
      {"service like cli", Application{"qob", ApplicationKind::Service}, "linux", home,
       kHomeDefaults},
      {"desktop off darwin like cli", Application{"qob", ApplicationKind::Desktop}, "linux", home,
       kHomeDefaults},
      {"linux system", kSystem, "linux", {}, kLinuxSystem},
      {"unknown os follows linux", kSystem, "openbsd", {}, kLinuxSystem},
      {"case matters in the os name", kSystem, "FreeBSD", {}, kLinuxSystem},
      {"system scope reads no variable",
       kSystem,
       "linux",
       {{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "/cfg"}, {"XDG_RUNTIME_DIR", "/run/user/1"}},
       kLinuxSystem},
      {"freebsd system",
       kSystem,
       "freebsd",
       {},
       {SD("/usr/local/etc/qob"), SD("/var/db/qob"), SD("/var/db/qob"), SD("/var/cache/qob"),
        SD("/var/run/qob"), SD("/var/log/qob"), SD("/usr/local/bin")}},
      {"darwin cli system",
       kSystem,
       "darwin",
       {},
       {SD("/etc/qob"), SD("/var/lib/qob"), SD("/var/lib/qob"), SD("/var/cache/qob"),
        SD("/var/run/qob"), SD("/var/log/qob"), SD("/usr/local/bin")}},
      {"xdg variables without home",
       kUser,
       "linux",
       xdgAll,
       {XDG("/cfg/qob"), XDG("/data/qob"), XDG("/st/qob"), XDG("/c/qob"), XDG("/run/user/1000/qob"),
        XDG("/st/qob/log"), kNoHome}},
      {"xdg config alone without home",
       kUser,
       "linux",
       {{"XDG_CONFIG_HOME", "/cfg"}},
       {XDG("/cfg/qob"), kNoHome, kNoHome, kNoHome, kNoRuntime, kNoHome, kNoHome}},
      {"empty xdg variables count as unset",
       kUser,
       "linux",
       {{"HOME", "/home/u"},
        {"XDG_CONFIG_HOME", ""},
        {"XDG_DATA_HOME", ""},
        {"XDG_STATE_HOME", ""},
        {"XDG_CACHE_HOME", ""},
        {"XDG_RUNTIME_DIR", ""}},
       kHomeDefaults},
      {"no variables at all",
       kUser,
       "linux",
       {},
       {kNoHome, kNoHome, kNoHome, kNoHome, kNoRuntime, kNoHome, kNoHome}},
      {"bin ignores xdg and windows variables",
       kUser,
       "linux",
       {{"XDG_DATA_HOME", "/data"}, {"USERPROFILE", "C:\\Users\\u"}},
       {kNoHome, XDG("/data/qob"), kNoHome, kNoHome, kNoRuntime, kNoHome, kNoHome}},
      {"home with a trailing slash",
       kUser,
       "linux",
       {{"HOME", "/home/u/"}, {"XDG_RUNTIME_DIR", "/run/user/1000"}},
       {PD("/home/u/.config/qob"), PD("/home/u/.local/share/qob"), PD("/home/u/.local/state/qob"),
        PD("/home/u/.cache/qob"), XDG("/run/user/1000/qob"), PD("/home/u/.local/state/qob/log"),
        PD("/home/u/.local/bin")}},
  };
  for (const Case& c : cases) {
    Resolver r = MustNew(c.app, c.platform, c.env);
    // All seven texts are compared at once, errors included, so one kind that fails does not hide
    // the results of the others.
    EXPECT_EQ(AllDirs(r), c.want) << c.name;
  }
}

// Each entry reads "path priority source", so a case pins the order of the layers as well as their
// numbers and origins.
TEST(UnixRules, SearchLists) {
  struct Case {
    std::string name;
    Application app;
    std::string platform;
    Env env;
    std::vector<std::string> config, data, executables;
  };
  const Env home{{"HOME", "/home/u"}};
  // Priorities are 10 minus the position, which gives 10 and 9. The source is platform-default and
  // not system-directory because this list stands in for an unset XDG_DATA_DIRS.
  const std::vector<std::string> sharedDefaults = {"/usr/local/share/qob 10 platform-default",
                                                   "/usr/share/qob 9 platform-default"};
  // Puts the user layer in front of the shared ones. The first list is taken by value, so
  // appending to it leaves sharedDefaults unchanged for the other cases.
  auto with = [](std::vector<std::string> first, const std::vector<std::string>& rest) {
    first.insert(first.end(), rest.begin(), rest.end());
    return first;
  };
  // Empty pieces of XDG_DATA_DIRS are dropped before the numbering, so ":/opt/share::" gives
  // /opt/share/qob priority 10. "/b:rel:/b" keeps its duplicate and relative piece and counts 10,
  // 9, 8, while ":" leaves no piece and brings the defaults back. Overrides yield a single layer
  // at 80 even in system scope, since they are taken before the user layers are dropped. The
  // program's own variable is used as it stands, giving /c, while the family one gets the name
  // appended, giving /c/qob, except for bin.
  const Case cases[] = {
      {"linux user",
       kUser,
       "linux",
       home,
       {"/home/u/.config/qob 80 platform-default", "/etc/qob 10 system-directory"},
       with({"/home/u/.local/share/qob 80 platform-default"}, sharedDefaults),
       {"/home/u/.local/bin 80 platform-default", "/usr/local/bin 10 system-directory"}},
      {"linux system",
       kSystem,
       "linux",
       home,
       {"/etc/qob 10 system-directory"},
       sharedDefaults,
       {"/usr/local/bin 10 system-directory"}},
      {"freebsd system",
       kSystem,
       "freebsd",
       {},
       {"/usr/local/etc/qob 10 system-directory"},
       sharedDefaults,
       {"/usr/local/bin 10 system-directory"}},
      {"user without home keeps the system layers",
       kUser,
       "linux",
       {},
       {"/etc/qob 10 system-directory"},
       sharedDefaults,
       {"/usr/local/bin 10 system-directory"}},
      {"xdg homes",
       kUser,
       "linux",
       {{"XDG_CONFIG_HOME", "/cfg"}, {"XDG_DATA_HOME", "/d"}},
       {"/cfg/qob 80 xdg-environment", "/etc/qob 10 system-directory"},
       with({"/d/qob 80 xdg-environment"}, sharedDefaults),
       {"/usr/local/bin 10 system-directory"}},
      {"xdg data dirs between empty pieces",
       kUser,
       "linux",
       {{"HOME", "/home/u"}, {"XDG_DATA_DIRS", ":/opt/share::"}},
       {"/home/u/.config/qob 80 platform-default", "/etc/qob 10 system-directory"},
       {"/home/u/.local/share/qob 80 platform-default", "/opt/share/qob 10 xdg-environment"},
       {"/home/u/.local/bin 80 platform-default", "/usr/local/bin 10 system-directory"}},
      {"xdg data dirs keep order, duplicates and relative pieces",
       kSystem,
       "linux",
       {{"XDG_DATA_DIRS", "/b:rel:/b"}},
       {"/etc/qob 10 system-directory"},
       {"/b/qob 10 xdg-environment", "rel/qob 9 xdg-environment", "/b/qob 8 xdg-environment"},
       {"/usr/local/bin 10 system-directory"}},
      {"a lone colon brings the defaults back",
       kSystem,
       "linux",
       {{"XDG_DATA_DIRS", ":"}},
       {"/etc/qob 10 system-directory"},
       sharedDefaults,
       {"/usr/local/bin 10 system-directory"}},
      {"own overrides give one layer in either scope",
       kSystem,
       "linux",
       {{"QOB_CONFIG_HOME", "/c"}, {"QOB_DATA_HOME", "/d"}, {"QOB_BIN_HOME", "/b"}},
       {"/c 80 app-environment"},
       {"/d 80 app-environment"},
       {"/b 80 app-environment"}},
      {"family overrides",
       kUser,
       "linux",
       {{"ZORVIK_CONFIG_HOME", "/c"}, {"ZORVIK_BIN_HOME", "/b"}, {"HOME", "/home/u"}},
       {"/c/qob 80 zorvik-environment"},
       with({"/home/u/.local/share/qob 80 platform-default"}, sharedDefaults),
       {"/b 80 zorvik-environment"}},
      {"darwin cli uses these lists",
       kUser,
       "darwin",
       {{"HOME", "/Users/u"}},
       {"/Users/u/.config/qob 80 platform-default", "/etc/qob 10 system-directory"},
       with({"/Users/u/.local/share/qob 80 platform-default"}, sharedDefaults),
       {"/Users/u/.local/bin 80 platform-default", "/usr/local/bin 10 system-directory"}},
  };
  for (const Case& c : cases) {
    // One resolver serves all three lists, so a case shows how a single set of variables affects
    // each of them. In "xdg homes" configuration and data have a user layer, but executables have
    // none because HOME is unset.
    Resolver r = MustNew(c.app, c.platform, c.env);
    EXPECT_EQ(Layers(r.ConfigSearchDirs()), c.config) << c.name;
    EXPECT_EQ(Layers(r.DataSearchDirs()), c.data) << c.name;
    EXPECT_EQ(Layers(r.ExecutableSearchDirs()), c.executables) << c.name;
  }
}

// The root must be put in front of user and system layers alike, while priority and source stay as
// they were.
TEST(UnixRules, SearchListsAreRebased) {
  Resolver r = MustNew(kUser, "linux", {{"HOME", "/home/u"}}, {WithRoot("/r")});
  EXPECT_EQ(Layers(r.ConfigSearchDirs()),
            (std::vector<std::string>{"/r/home/u/.config/qob 80 platform-default",
                                      "/r/etc/qob 10 system-directory"}));
  // An override leaves the layer code early and is rebased by a separate call there, so it needs
  // its own check: /b becomes /r/b.
  Resolver o = MustNew(kUser, "linux", {{"QOB_BIN_HOME", "/b"}}, {WithRoot("/r")});
  EXPECT_EQ(Layers(o.ExecutableSearchDirs()), std::vector<std::string>{"/r/b 80 app-environment"});
}

}  // namespace
}  // namespace qob::core::paths
