// The macOS rules of desktop applications.

#include <gtest/gtest.h>

#include "core/paths/resolver.hpp"
#include "core/paths/test_util.hpp"

namespace qob::core::paths {
namespace {

using testutil::AllDirs;
using testutil::Env;
using testutil::kNoHome;
using testutil::Layers;
using testutil::MustNew;
using testutil::SD;

// No scope is given here, and the cases below expect user directories for it, such as
// /Users/u/Library/Caches/Notes.
const Application kNotes{"Notes", ApplicationKind::Desktop};
const Application kNotesSystem{"Notes", ApplicationKind::Desktop, Scope::SystemScope};

// The text AllDirs gives for a directory that came from the macOS rules: the path, then its source
// in parentheses.
std::string Mac(const std::string& path) { return path + " (macos-native)"; }

// Each case resolves all seven kinds at once, so a variable that should move one directory is also
// shown to leave the others where they were.
TEST(DarwinDesktopRules, CanonicalDirectories) {
  struct Case {
    std::string name;
    Application app;
    Env env;
    std::vector<std::string> want;  // config, data, state, cache, runtime, log, bin
  };
  const std::string support = "/Users/u/Library/Application Support/Notes";
  const Env home{{"HOME", "/Users/u"}};
  // A user without HOME still gets a runtime directory from TMPDIR, because that variable is
  // looked up before any home directory: /tmp/t gives /tmp/t/Notes. The trailing slash of
  // /var/folders/x/T/ disappears in the join. System scope uses TMPDIR too and keeps the macOS
  // source for it. With NOTES_CONFIG_HOME=/n and no home, data, state and runtime follow to /n,
  // /n/State and /n/Runtime, while cache, log and bin do not build on the configuration folder and
  // fail. NOTES_DATA_HOME is taken as it stands, but /fam gets the name appended and becomes
  // /fam/Notes.
  const Case cases[] = {
      {"user",
       kNotes,
       home,
       {Mac(support), Mac(support), Mac(support + "/State"), Mac("/Users/u/Library/Caches/Notes"),
        Mac(support + "/Runtime"), Mac("/Users/u/Library/Logs/Notes"),
        "/Users/u/.local/bin (platform-default)"}},
      {"system without home",
       kNotesSystem,
       {},
       {SD("/Library/Application Support/Notes"), SD("/Library/Application Support/Notes"),
        SD("/Library/Application Support/Notes/State"), SD("/Library/Caches/Notes"),
        SD("/Library/Application Support/Notes/Runtime"), SD("/Library/Logs/Notes"),
        SD("/usr/local/bin")}},
      {"tmpdir gives the runtime directory",
       kNotes,
       {{"HOME", "/Users/u"}, {"TMPDIR", "/var/folders/x/T/"}},
       {Mac(support), Mac(support), Mac(support + "/State"), Mac("/Users/u/Library/Caches/Notes"),
        Mac("/var/folders/x/T/Notes"), Mac("/Users/u/Library/Logs/Notes"),
        "/Users/u/.local/bin (platform-default)"}},
      {"tmpdir in system scope too",
       kNotesSystem,
       {{"TMPDIR", "/var/folders/x/T/"}},
       {SD("/Library/Application Support/Notes"), SD("/Library/Application Support/Notes"),
        SD("/Library/Application Support/Notes/State"), SD("/Library/Caches/Notes"),
        Mac("/var/folders/x/T/Notes"), SD("/Library/Logs/Notes"), SD("/usr/local/bin")}},
      {"user without home",
       kNotes,
       {},
       {kNoHome, kNoHome, kNoHome, kNoHome, kNoHome, kNoHome, kNoHome}},
      {"user without home but tmpdir",
       kNotes,
       {{"TMPDIR", "/tmp/t"}},
       {kNoHome, kNoHome, kNoHome, kNoHome, Mac("/tmp/t/Notes"), kNoHome, kNoHome}},
      {"config override carries data, state and runtime",
       kNotes,
       {{"NOTES_CONFIG_HOME", "/n"}},
       {"/n (app-environment)", "/n (app-environment)", "/n/State (app-environment)", kNoHome,
        "/n/Runtime (app-environment)", kNoHome, kNoHome}},
      {"own overrides of data and state win",
       kNotes,
       {{"HOME", "/Users/u"}, {"NOTES_DATA_HOME", "/d"}, {"ZORVIK_STATE_HOME", "/fam"}},
       {Mac(support), "/d (app-environment)", "/fam/Notes (zorvik-environment)",
        Mac("/Users/u/Library/Caches/Notes"), Mac(support + "/Runtime"),
        Mac("/Users/u/Library/Logs/Notes"), "/Users/u/.local/bin (platform-default)"}},
      {"xdg variables are not read",
       kNotes,
       {{"HOME", "/Users/u"}, {"XDG_CONFIG_HOME", "/cfg"}, {"XDG_RUNTIME_DIR", "/run/u"}},
       {Mac(support), Mac(support), Mac(support + "/State"), Mac("/Users/u/Library/Caches/Notes"),
        Mac(support + "/Runtime"), Mac("/Users/u/Library/Logs/Notes"),
        "/Users/u/.local/bin (platform-default)"}},
      {"cli kind follows the unix rules",
       Application{"Notes"},
       home,
       {"/Users/u/.config/Notes (platform-default)",
        "/Users/u/.local/share/Notes (platform-default)",
        "/Users/u/.local/state/Notes (platform-default)",
        "/Users/u/.cache/Notes (platform-default)", "error: paths: runtime directory not available",
        "/Users/u/.local/state/Notes/log (platform-default)",
        "/Users/u/.local/bin (platform-default)"}},
  };
  for (const Case& c : cases) {
    Resolver r = MustNew(c.app, "darwin", c.env);
    EXPECT_EQ(AllDirs(r), c.want) << c.name;
  }
}

// The same desktop application on Linux takes the dot-directory layout, so the choice of rules
// rests on the platform as well as on the kind.
TEST(DarwinDesktopRules, OnlyDarwinUsesThem) {
  Resolver r = MustNew(kNotes, "linux", {{"HOME", "/home/u"}});
  EXPECT_EQ(*r.ConfigDir(), "/home/u/.config/Notes");
}

TEST(DarwinDesktopRules, SearchLists) {
  // Each layer reads as path, priority and source; the user folder has priority 80 and is listed
  // before the system folder with 10.
  const std::string user = "/Users/u/Library/Application Support/Notes 80 macos-native";
  const std::string system = "/Library/Application Support/Notes 10 system-directory";
  Resolver r = MustNew(kNotes, "darwin", {{"HOME", "/Users/u"}});
  EXPECT_EQ(Layers(r.ConfigSearchDirs()), (std::vector<std::string>{user, system}));
  EXPECT_EQ(Layers(r.DataSearchDirs()), (std::vector<std::string>{user, system}));
  EXPECT_EQ(Layers(r.ExecutableSearchDirs()),
            (std::vector<std::string>{"/Users/u/.local/bin 80 platform-default",
                                      "/usr/local/bin 10 system-directory"}));

  // Unlike the single directories above, a search list does not fail without a home directory: the
  // user layer is left out and the system layer remains.
  Resolver noHome = MustNew(kNotes, "darwin", {});
  EXPECT_EQ(Layers(noHome.ConfigSearchDirs()), std::vector<std::string>{system});
  EXPECT_EQ(Layers(noHome.ExecutableSearchDirs()),
            std::vector<std::string>{"/usr/local/bin 10 system-directory"});

  // HOME is set here, yet system scope keeps the user layer out of the list.
  Resolver sys = MustNew(kNotesSystem, "darwin", {{"HOME", "/Users/u"}});
  EXPECT_EQ(Layers(sys.DataSearchDirs()), std::vector<std::string>{system});

  // Each list looks at its own kind's override only.
  Resolver over = MustNew(kNotes, "darwin", {{"HOME", "/Users/u"}, {"NOTES_DATA_HOME", "/d"}});
  EXPECT_EQ(Layers(over.ConfigSearchDirs()), (std::vector<std::string>{user, system}));
  // The override takes the place of both the user and the system layer, leaving a single entry of
  // priority 80.
  EXPECT_EQ(Layers(over.DataSearchDirs()), std::vector<std::string>{"/d 80 app-environment"});
}

}  // namespace
}  // namespace qob::core::paths
