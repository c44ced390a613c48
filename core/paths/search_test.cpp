// Search lists and the explanation report against a real directory tree:
// the resolver's root is a fresh temporary directory, so /etc/qob and
// /home/u/.config/qob of the rules lie inside it.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/base/fs.hpp"
#include "core/base/fs_by_path.hpp"
#include "core/paths/resolver.hpp"
#include "core/paths/test_util.hpp"
#include "tests/support/temp_dir.hpp"

namespace qob::core::paths {
namespace {

using testutil::Env;
using testutil::MustNew;

// Checks which candidates are seen as existing, selected and writable, using directories, files
// and links that are really created. The fixture roots a Linux resolver in its temporary
// directory, and expected paths are built with P from the same directory, so both sides carry the
// same prefix. GoogleTest makes a new fixture for each test, so nothing created by one test is
// visible to the next. Directories have to be created before the search or Explain call, since the
// flags are read from the disk during that call.
class SearchTest : public ::testing::Test {
 protected:
  Resolver Linux(const Application& app, const Env& env) {
    return MustNew(app, "linux", env, {WithRoot(tmp_.path())});
  }
  // Creates the chain with 0755 and then sets the wanted mode on the last directory alone, so the
  // parents stay usable when the leaf is 0555. The separate chmod also makes the mode independent
  // of the process umask. A failed ASSERT here leaves only this helper, not the calling test.
  void Mkdir(const std::string& rel, mode_t mode = 0755) {
    ASSERT_FALSE(base::fs::MkdirAll(tmp_.Path(rel), 0755));
    ASSERT_EQ(::chmod(tmp_.Path(rel).c_str(), mode), 0);
  }
  std::string P(const std::string& rel) const { return tmp_.Path(rel); }

  tests::support::TempDir tmp_;
  const Application user_{"qob"};
  const Application system_{"qob", ApplicationKind::CLI, Scope::SystemScope};
  const Env home_{{"HOME", "/home/u"}};
};

TEST_F(SearchTest, ExistsAndSelected) {
  struct Case {
    std::string name;
    std::vector<std::string> dirs, files, links;  // created under the root
    std::vector<std::pair<bool, bool>> want;      // (Exists, Selected) of user, system
  };
  const Case cases[] = {
      {"neither exists", {}, {}, {}, {{false, false}, {false, false}}},
      {"only the system one", {"etc/qob"}, {}, {}, {{false, false}, {true, true}}},
      {"both", {"etc/qob", "home/u/.config/qob"}, {}, {}, {{true, true}, {true, false}}},
      {"a regular file counts",
       {"etc/qob"},
       {"home/u/.config/qob"},
       {},
       {{true, true}, {true, false}}},
      {"a link to a directory counts",
       {"etc/qob", "home/u/.config"},
       {},
       {"home/u/.config/qob"},
       {{true, true}, {true, false}}},
  };
  for (const Case& c : cases) {
    // Each case gets its own tree instead of the fixture's, otherwise etc/qob from the second case
    // would still exist in the later ones.
    tests::support::TempDir tmp;
    for (const std::string& d : c.dirs) ASSERT_FALSE(base::fs::MkdirAll(tmp.Path(d)));
    for (const std::string& f : c.files) tmp.Put(f, "x");
    for (const std::string& l : c.links) {
      // The target is the etc/qob inside the temporary tree, so the result does not depend on the
      // machine's real /etc. The link counts as existing because stat follows it to that
      // directory.
      ASSERT_EQ(::symlink(tmp.Path("etc/qob").c_str(), tmp.Path(l).c_str()), 0);
    }
    Resolver r = MustNew(user_, "linux", home_, {WithRoot(tmp.path())});
    base::Result<std::vector<SearchResult>> list = r.ConfigSearchDirs();
    ASSERT_TRUE(list) << c.name;
    // The size is asserted before the entries are indexed, as a shorter list would be read out of
    // bounds below.
    ASSERT_EQ(list->size(), 2u) << c.name;
    EXPECT_EQ((*list)[0].Path, tmp.Path("home/u/.config/qob"));
    EXPECT_EQ((*list)[1].Path, tmp.Path("etc/qob"));
    // Entry 0 is the user layer and entry 1 the system layer. In the case "both", each exists, but
    // only entry 0 is selected because it comes first.
    for (std::size_t i = 0; i < 2; ++i) {
      EXPECT_EQ((*list)[i].Exists, c.want[i].first) << c.name << " entry " << i;
      EXPECT_EQ((*list)[i].Selected, c.want[i].second) << c.name << " entry " << i;
    }
  }
}

// The link itself is present while its target is not. Since stat follows links, the call fails and
// the entry counts as missing; a check with lstat would report it as existing.
TEST_F(SearchTest, DanglingLinkDoesNotExist) {
  Mkdir("home/u/.config");
  ASSERT_EQ(::symlink(P("nowhere").c_str(), P("home/u/.config/qob").c_str()), 0);
  base::Result<std::vector<SearchResult>> list = Linux(user_, home_).ConfigSearchDirs();
  ASSERT_TRUE(list);
  EXPECT_FALSE((*list)[0].Exists);
}

// Covers the whole report for a user with only HOME set: seven rows and three search lists. Of the
// directories it names, only the three created here exist.
TEST_F(SearchTest, ExplainUserScope) {
  Mkdir("home/u/.config/qob");
  // Without the owner's write bit this directory must show as existing but not writable in its
  // row.
  Mkdir("home/u/.local/share/qob", 0555);
  Mkdir("usr/share/qob");
  base::Result<Explanation> report = Linux(user_, home_).Explain();
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(report->Application, user_);
  EXPECT_EQ(report->Platform, "linux");

  // Rows follow the order in which Explain visits the kinds. HOME alone gives no runtime
  // directory, so that row has an empty path and false flags instead of failing the report.
  const std::vector<PathInfo> want = {
      {PathKind::ConfigPath, P("home/u/.config/qob"), Source::PlatformDefault, Scope::UserScope,
       true, true},
      {PathKind::DataPath, P("home/u/.local/share/qob"), Source::PlatformDefault, Scope::UserScope,
       true, false},  // mode 0555
      {PathKind::StatePath, P("home/u/.local/state/qob"), Source::PlatformDefault, Scope::UserScope,
       false, false},
      {PathKind::CachePath, P("home/u/.cache/qob"), Source::PlatformDefault, Scope::UserScope,
       false, false},
      {PathKind::RuntimePath, "", Source::APIOverride, Scope::UserScope, false, false},
      {PathKind::LogPath, P("home/u/.local/state/qob/log"), Source::PlatformDefault,
       Scope::UserScope, false, false},
      {PathKind::BinPath, P("home/u/.local/bin"), Source::PlatformDefault, Scope::UserScope, false,
       false},
  };
  EXPECT_EQ(report->Paths, want);

  ASSERT_EQ(report->Search.size(), 3u);
  const std::vector<SearchResult> config = {
      {P("home/u/.config/qob"), Source::PlatformDefault, 80, true, true},
      {P("etc/qob"), Source::SystemDirectory, 10, false, false},
  };
  // The read-only user directory is still selected, as selection looks at existence alone. The
  // shared usr/share/qob exists too but comes later, so it stays unselected. The shared priorities
  // count down from 10 by position, giving 10 and 9.
  const std::vector<SearchResult> data = {
      {P("home/u/.local/share/qob"), Source::PlatformDefault, 80, true, true},
      {P("usr/local/share/qob"), Source::PlatformDefault, 10, false, false},
      {P("usr/share/qob"), Source::PlatformDefault, 9, true, false},
  };
  const std::vector<SearchResult> bin = {
      {P("home/u/.local/bin"), Source::PlatformDefault, 80, false, false},
      {P("usr/local/bin"), Source::SystemDirectory, 10, false, false},
  };
  EXPECT_EQ(report->Search.at(PathKind::ConfigPath), config);
  EXPECT_EQ(report->Search.at(PathKind::DataPath), data);
  EXPECT_EQ(report->Search.at(PathKind::BinPath), bin);
}

// The environment is empty on purpose: in system scope the directory rules never ask for a home,
// and the search lists simply have no user layer.
TEST_F(SearchTest, ExplainSystemScope) {
  Mkdir("var/lib/qob");
  Mkdir("usr/local/share/qob");
  base::Result<Explanation> report = Linux(system_, {}).Explain();
  ASSERT_TRUE(report) << report.error().message();
  // The second column is empty for a missing directory and "w" for one that exists and is
  // writable. Data and state share var/lib/qob on Linux, so one Mkdir turns two rows true.
  const std::string rows[][2] = {
      {"etc/qob", ""}, {"var/lib/qob", "w"}, {"var/lib/qob", "w"},  {"var/cache/qob", ""},
      {"run/qob", ""}, {"var/log/qob", ""},  {"usr/local/bin", ""},
  };
  ASSERT_EQ(report->Paths.size(), 7u);
  for (std::size_t i = 0; i < 7; ++i) {
    const PathInfo& row = report->Paths[i];
    // Ties the numeric order of PathKind to the order of the report, so reordering either one
    // breaks this check.
    EXPECT_EQ(row.Kind, static_cast<PathKind>(i));
    EXPECT_EQ(row.Path, P(rows[i][0]));
    EXPECT_EQ(row.Source, Source::SystemDirectory);
    EXPECT_EQ(row.Scope, Scope::SystemScope);
    EXPECT_EQ(row.Exists, !rows[i][1].empty()) << row.Path;
    EXPECT_EQ(row.Writable, !rows[i][1].empty()) << row.Path;
  }
  EXPECT_EQ(report->Search.at(PathKind::ConfigPath),
            (std::vector<SearchResult>{{P("etc/qob"), Source::SystemDirectory, 10, false, false}}));
  // The data search list reads the shared directories and not var/lib/qob, which is the canonical
  // data directory in the row above.
  EXPECT_EQ(report->Search.at(PathKind::DataPath),
            (std::vector<SearchResult>{
                {P("usr/local/share/qob"), Source::PlatformDefault, 10, true, true},
                {P("usr/share/qob"), Source::PlatformDefault, 9, false, false}}));
  EXPECT_EQ(
      report->Search.at(PathKind::BinPath),
      (std::vector<SearchResult>{{P("usr/local/bin"), Source::SystemDirectory, 10, false, false}}));
}

// Explain stops at the first kind that cannot be resolved, while a search list only drops its user
// layer. The added "explain config" prefix must leave the original error recognisable to base::Is.
TEST_F(SearchTest, ExplainFailsWithoutHome) {
  Resolver r = Linux(user_, {});
  base::Result<Explanation> report = r.Explain();
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().message(), "explain config: paths: home directory not available");
  EXPECT_TRUE(base::Is(report.error(), ErrNoHomeDirectory));
  // The search list still has its system layer.
  EXPECT_EQ(r.ConfigSearchDirs().value(),
            (std::vector<SearchResult>{{P("etc/qob"), Source::SystemDirectory, 10, false, false}}));

  // With the configuration kind settled, the next kind needing a home fails.
  report = Linux(user_, {{"XDG_CONFIG_HOME", "/cfg"}}).Explain();
  ASSERT_FALSE(report);
  // XDG_CONFIG_HOME settles the configuration without a home, so the failure moves on to data, the
  // second kind visited.
  EXPECT_EQ(report.error().message(), "explain data: paths: home directory not available");
  EXPECT_TRUE(base::Is(report.error(), ErrNoHomeDirectory));
}

TEST_F(SearchTest, ExplainReportsAnAvailableRuntimeDirectory) {
  // Mode 0700 contains the owner's write bit, so the row must be writable. The variable names only
  // the parent, and the rule appends the application name qob.
  Mkdir("run/user/1000/qob", 0700);
  base::Result<Explanation> report =
      Linux(user_, {{"HOME", "/home/u"}, {"XDG_RUNTIME_DIR", "/run/user/1000"}}).Explain();
  ASSERT_TRUE(report);
  const PathInfo& runtime = report->Paths[4];
  EXPECT_EQ(runtime.Path, P("run/user/1000/qob"));
  EXPECT_EQ(runtime.Source, Source::XDGEnvironment);
  EXPECT_TRUE(runtime.Exists);
  EXPECT_TRUE(runtime.Writable);
}

// These resolvers have no root, so the expected paths are the bare ones. Whether they exist
// depends on the machine, and the test therefore leaves the flags alone.
TEST_F(SearchTest, ExplainOnWindowsAndDarwin) {
  // The platform's rules and runtime directory carry into the report: no
  // runtime row is empty there.
  base::Result<Explanation> win =
      MustNew(user_, "windows", {{"USERPROFILE", "C:\\Users\\u"}}).Explain();
  ASSERT_TRUE(win) << win.error().message();
  EXPECT_EQ(win->Platform, "windows");
  EXPECT_EQ(win->Paths[4].Path, "C:\\Users\\u\\AppData\\Local\\qob\\runtime");
  EXPECT_EQ(win->Search.at(PathKind::ConfigPath).size(), 3u);

  base::Result<Explanation> mac =
      MustNew(Application{"Notes", ApplicationKind::Desktop}, "darwin", {{"HOME", "/Users/u"}})
          .Explain();
  ASSERT_TRUE(mac) << mac.error().message();
  // The Desktop kind matters: a command-line program on darwin follows the Unix rules and would
  // have no runtime directory here.
  EXPECT_EQ(mac->Paths[4].Path, "/Users/u/Library/Application Support/Notes/Runtime");
  EXPECT_EQ(mac->Paths[4].Source, Source::MacOSNative);
}

}  // namespace
}  // namespace qob::core::paths
