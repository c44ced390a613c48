/*
 * Checks the linking and unlinking functions against real files, symbolic links and hard links in
 * a temporary directory. Most tests build receipts with FakeVersion, put link entries in place by
 * hand or through the functions, and then look at the link targets, the exact error text and the
 * exit code. The last test goes through a whole install instead, to show that the protection of
 * the data home holds from end to end.
 */
#include "internal/install/links.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/base/fs.hpp"
#include "core/base/fs_by_path.hpp"
#include "core/base/quote.hpp"
#include "internal/cliutil/coded.hpp"
#include "internal/install/profiles.hpp"
#include "internal/install/test_env.hpp"

namespace qob::install {
namespace {

using fixture::Env;
using fixture::Exists;
using fixture::LinkTarget;
using fixture::Package;
using fixture::Tool;
using ::testing::ElementsAre;
using tests::support::TempDir;

// A receipt of name@version whose store path is dir/store/<version>, with
// its payload files written there.
store::Receipt FakeVersion(const TempDir& dir, const std::string& version,
                           const std::vector<fixture::BundleFile>& files,
                           const std::string& name = "acme/tool") {
  // No entry points are set, so a test that links commands adds its own. The store path depends on
  // the version alone: two packages of the same version in one test would share a directory.
  store::Receipt r{.Name = name, .Version = version, .Type = "pkg"};
  r.StorePath = dir.Path("store/" + version);
  for (const auto& f : files) dir.Put("store/" + version + "/payload/" + f.path, f.content);
  return r;
}

TEST(LinksTest, PathTests) {
  struct Case {
    std::string path, dir;
    bool want;
  };
  // "/x/../../a" climbs past the root and still cleans to "/a"; "a/b" is relative and cannot be
  // placed under an absolute directory; "..b" is an ordinary name that merely begins with two
  // dots.
  const Case cases[] = {
      {"/a/b", "/a", true}, {"/a", "/a", true},     {"/a/../a/b", "/a", true},
      {"/ab", "/a", false}, {"/a", "/a/b", false},  {"/x/../../a", "/a", true},
      {"a/b", "/a", false}, {"/a/..b", "/a", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isWithinDir(c.path, c.dir), c.want) << c.path << " in " << c.dir;
  }
  EXPECT_EQ(topLevelDir("share/doc/x"), "share");
  EXPECT_EQ(topLevelDir("README"), "README");
  EXPECT_THAT(EffectiveSharedDirs({}),
              ElementsAre("share", "lib", "libexec", "etc", "include", "doc", "man", "data"));
  // "share" turns up twice: an extra that repeats a built-in name is kept, which does no harm to a
  // membership test.
  EXPECT_THAT(EffectiveSharedDirs({"fonts", "share"}),
              ElementsAre("share", "lib", "libexec", "etc", "include", "doc", "man", "data",
                          "fonts", "share"));
  EXPECT_TRUE(sharesLinkFarm("pkg"));
  EXPECT_TRUE(sharesLinkFarm("generic"));
  for (const char* t : {"plugin", "site", "theme", ""}) EXPECT_FALSE(sharesLinkFarm(t)) << t;
}

TEST(LinksTest, InvalidCommandNames) {
  TempDir dir;
  const std::string control = ": holds a control character";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"a/b", ""},
      {"a\\b", ""},
      {".", ""},
      {"..", ""},
      {std::string("a\0b", 3), control},
      {"a\nb", control},
      {"a\x1b[2Jb", control},
      {"-rf", ": begins with \"-\""},
      {" a", ": has white space at an end"},
  };
  for (const auto& [name, why] : cases) {
    store::Receipt r = FakeVersion(dir, "1", {});
    r.Entrypoints = {{name, "bin/tool"}};
    // Force is on, so a refusal must come from the name and not from an existing entry.
    base::Error err = linkEntrypoints(dir.Path("home"), r, true, dir.Path("bin"), dir.Path("home"));
    // The whole message is compared, which also shows that no "link command" prefix is added.
    EXPECT_EQ(err.message(), "invalid command name " + base::Quote(name) + why);
  }
  // Not one of the names may have left an entry behind.
  EXPECT_TRUE(fixture::Names(dir.Path("bin")).empty());
}

TEST(LinksTest, OwnershipComesOnlyFromOtherVersions) {
  TempDir dir;
  const std::string bin = dir.Path("bin"), shared = dir.Path("home");
  // Both versions offer the same command, so they compete for one link. The bin directory lies
  // beside the shared home, not inside it, and is therefore opened on its own.
  store::Receipt v1 = FakeVersion(dir, "1", {{"bin/tool", "1"}});
  v1.Entrypoints = {{"tool", "bin/tool"}};
  store::Receipt v2 = FakeVersion(dir, "2", {{"bin/tool", "2"}});
  v2.Entrypoints = v1.Entrypoints;

  ASSERT_FALSE(linkEntrypoints(shared, v1, false, bin, shared));
  // Linking again without force: nobody else owns the link, so it is taken.
  base::Error again = linkEntrypoints(shared, v1, false, bin, shared);
  // The link in place already points to this very receipt, yet with no other versions given it is
  // an ordinary conflict.
  EXPECT_EQ(cliutil::ExitCode(again), 4);
  EXPECT_EQ(again.message(), "link command \"tool\": command already exists: " + bin +
                                 "/tool (use --force to replace it)");
  // Another version of the same package owns it.
  ASSERT_FALSE(linkEntrypointsOver(shared, v2, false, bin, shared, {v1}));
  // v1 was passed as another version, so its link gave way without force.
  EXPECT_EQ(LinkTarget(bin + "/tool"), v2.StorePath + "/payload/bin/tool");
  // So does the package's current-version directory.
  ::unlink((bin + "/tool").c_str());
  // Nothing exists at this target. That is enough, because ownership is read from the link's text.
  ASSERT_EQ(::symlink((shared + "/current/acme/tool/bin/tool").c_str(), (bin + "/tool").c_str()),
            0);
  const base::fs::Root bin_root = OpenBinDir(bin, shared, false).value();
  EXPECT_TRUE(commandOwned(bin_root, "tool", {v1}, shared, "acme/tool"));
  // The current directory belongs to one package by name, so acme/other has no claim, and v1's
  // store path does not match either.
  EXPECT_FALSE(commandOwned(bin_root, "tool", {v1}, shared, "acme/other"));
  // Without other versions the answer is false even for a link into the package's own current
  // directory.
  EXPECT_FALSE(commandOwned(bin_root, "tool", {}, shared, "acme/tool"));
  EXPECT_FALSE(commandOwned(bin_root, "missing", {v1}, shared, "acme/tool"));
}

TEST(LinksTest, SharedFilesOfOlderVersionsAreReplaced) {
  TempDir dir;
  const std::string home = dir.Path("home");
  // The content of share/b differs between the versions, and the copy placed below matches
  // neither; the other three files are the same in both.
  store::Receipt old = FakeVersion(
      dir, "1", {{"share/a", "same"}, {"share/b", "old"}, {"share/c", "x"}, {"share/d", "y"}});
  store::Receipt now = FakeVersion(
      dir, "2", {{"share/a", "same"}, {"share/b", "new"}, {"share/c", "x"}, {"share/d", "y"}});
  // a: a copy with the same content; b: a copy that differs; c: a hard
  // link to the old file; d: a link into the old store path.
  dir.Put("home/share/a", "same");
  dir.Put("home/share/b", "changed by hand");
  // The hard link shares the inode with the old payload, so it is recognised without comparing
  // bytes.
  ASSERT_EQ(::link((old.StorePath + "/payload/share/c").c_str(), (home + "/share/c").c_str()), 0);
  ASSERT_EQ(::symlink((old.StorePath + "/payload/share/d").c_str(), (home + "/share/d").c_str()),
            0);
  const base::fs::Root root = OpenSharedHome(home, false).value();
  EXPECT_TRUE(sharedOwned(root, "share/a", {old}));
  // 15 bytes against 3: the sizes already differ, so the user's change is not taken for the
  // package's file.
  EXPECT_FALSE(sharedOwned(root, "share/b", {old}));
  EXPECT_TRUE(sharedOwned(root, "share/c", {old}));
  EXPECT_TRUE(sharedOwned(root, "share/d", {old}));
  EXPECT_FALSE(sharedOwned(root, "share/a", {}));
  // The link leads into store/1, and the receipt given here stands for store/2.
  EXPECT_FALSE(sharedOwned(root, "share/d", {now}));

  const std::vector<manifest::File> files = {
      {.Path = "share/a"}, {.Path = "share/c"}, {.Path = "share/d"}};
  // The home serves as data home and shared home at once. That is allowed, since share is not
  // among the reserved names.
  ASSERT_FALSE(linkSharedFilesOver(home, home, now, files, EffectiveSharedDirs({}), false, {old}));
  for (const char* f : {"share/a", "share/c", "share/d"}) {
    // Copy, hard link and old link have each become a symbolic link into the new version.
    EXPECT_EQ(LinkTarget(home + "/" + f), now.StorePath + "/payload/" + f) << f;
  }
  // Linked on its own, because a conflict would have stopped the pass above at share/b.
  base::Error b = linkSharedFilesOver(home, home, now, {{.Path = "share/b"}},
                                      EffectiveSharedDirs({}), false, {old});
  EXPECT_EQ(cliutil::ExitCode(b), 4);
  EXPECT_EQ(b.message(), "link \"share/b\": shared file already exists: " + home +
                             "/share/b (use --force to replace it)");
}

TEST(LinksTest, OnlyExactTopLevelNamesAreShared) {
  TempDir dir;
  const std::string home = dir.Path("home");
  // "shared" begins with "share" but is another name, and "fonts" is shared only because it is
  // passed as an extra below.
  store::Receipt r = FakeVersion(dir, "1", {{"share/x", "1"}, {"shared/x", "2"}, {"fonts/f", "3"}});
  ASSERT_FALSE(linkSharedFiles(home, home, r,
                               {{.Path = "share/x"}, {.Path = "shared/x"}, {.Path = "fonts/f"}},
                               EffectiveSharedDirs({"fonts"}), false));
  EXPECT_TRUE(Exists(home + "/share/x"));
  // Even the directory must be missing: a file that is not shared causes nothing to be created.
  EXPECT_FALSE(Exists(home + "/shared"));
  EXPECT_TRUE(Exists(home + "/fonts/f"));
}

TEST(LinksTest, ADirectoryInTheWayIsNeverReplaced) {
  TempDir dir;
  const std::string link = dir.Path("home/share/x");
  dir.Put("home/share/x/inside", "keep");
  const base::fs::Root home = OpenSharedHome(dir.Path("home"), false).value();
  // Without force a directory gets the same conflict as any other entry. The target need not
  // exist, as the refusal comes before any link is tried.
  base::Error plain = linkSharedFile(home, "share/x", dir.Path("target"), 0644, false);
  EXPECT_EQ(cliutil::ExitCode(plain), 4);
  EXPECT_EQ(plain.message(),
            "shared file already exists: " + link + " (use --force to replace it)");
  base::Error forced = linkSharedFile(home, "share/x", dir.Path("target"), 0644, true);
  // Force changes the reason for the refusal, not the outcome.
  EXPECT_EQ(forced.message(), "refusing to replace directory " + link + " with a package file");
  EXPECT_EQ(dir.Read("home/share/x/inside"), "keep");
}

TEST(LinksTest, RemovingLinksTouchesOnlyThisVersionsLinks) {
  TempDir dir;
  const std::string home = dir.Path("home"), bin = dir.Path("bin");
  store::Receipt r = FakeVersion(dir, "1", {{"share/a", "a"}, {"share/b", "b"}, {"share/c", "c"}});
  ASSERT_FALSE(base::fs::MkdirAll(bin));
  ASSERT_FALSE(base::fs::MkdirAll(home + "/share"));
  ASSERT_EQ(::symlink((r.StorePath + "/payload/bin/x").c_str(), (bin + "/mine").c_str()), 0);
  ASSERT_EQ(::symlink(r.StorePath.c_str(), (bin + "/dir").c_str()), 0);
  ASSERT_EQ(::symlink("/elsewhere/x", (bin + "/theirs").c_str()), 0);
  // Covers a link below the store path, one to the store path itself, one leading elsewhere and
  // one that is missing. The entry points' file names play no part in removal, so "mine" goes
  // although it leads to x under payload/bin.
  r.Entrypoints = {{"mine", "bin/x"}, {"dir", "."}, {"theirs", "bin/y"}, {"gone", "bin/z"}};
  ASSERT_FALSE(unlinkEntrypoints(r, bin, home));
  // The receipt lists "theirs" too, but its target lies outside the store path.
  EXPECT_THAT(fixture::Names(bin), ElementsAre("theirs"));

  ASSERT_EQ(::symlink((r.StorePath + "/payload/share/a").c_str(), (home + "/share/a").c_str()), 0);
  dir.Put("home/share/b", "b");  // a copy made by the fallback stays
  ASSERT_EQ(::symlink("/elsewhere/c", (home + "/share/c").c_str()), 0);
  ASSERT_FALSE(unlinkSharedFiles(
      home,
      {{.Path = "share/a"}, {.Path = "share/b"}, {.Path = "share/c"}, {.Path = "share/missing"}},
      EffectiveSharedDirs({}), r));
  // share/a is gone; b stays because it is a copy, c because it leads elsewhere, and the missing
  // file was no error.
  EXPECT_THAT(fixture::Names(home + "/share"), ElementsAre("b", "c"));

  // A regular file at a command path is an error.
  dir.Put("bin/file", "x");
  const base::fs::Root bin_root = OpenBinDir(bin, home, false).value();
  base::Error err = removeCommand(bin_root, "file", r.StorePath, "");
  // The readlink failure is passed on as it is, unlike for shared files, where a regular file is
  // skipped.
  EXPECT_EQ(err.message(), "readlink " + bin + "/file: invalid argument");
  EXPECT_FALSE(removeCommand(bin_root, "nothing", r.StorePath, ""));
}

TEST(LinksTest, SameContent) {
  TempDir dir;
  // Three full blocks exactly, so the end is noticed only by a fourth, empty read. Adding "z"
  // leaves a last block of one byte, and big_tail differs in the last byte of the third block.
  const std::string big(3 * 65536, 'x');
  std::string big_tail = big;
  big_tail.back() = 'y';
  struct Case {
    std::string a, b;
    bool want;
  };
  const Case cases[] = {
      {"abc", "abc", true}, {"abc", "abd", false},  {"", "", true},
      {big, big, true},     {big, big_tail, false}, {big + "z", big + "z", true},
  };
  auto same = [&](const std::string& a, const std::string& b, int64_t size_a, int64_t size_b) {
    base::fs::UniqueFd fa = base::fs::Open(dir.Put("a", a), O_RDONLY).value();
    base::fs::UniqueFd fb = base::fs::Open(dir.Put("b", b), O_RDONLY).value();
    // Read from their start whatever was read of them before.
    char skip[1];
    // Moves both offsets by one byte where there is one. Without the rewind in sameContent, a
    // difference in the first byte would go unseen.
    EXPECT_EQ(::read(fa.get(), skip, a.empty() ? 0 : 1), a.empty() ? 0 : 1);
    return sameContent(fa.get(), fb.get(), size_a, size_b);
  };
  for (const Case& c : cases) {
    EXPECT_EQ(same(c.a, c.b, c.a.size(), c.b.size()), c.want) << c.a.size();
  }
  // Unequal sizes are rejected before any byte is read.
  EXPECT_FALSE(same("ab", "abc", 2, 3));
}

TEST(LinksTest, OwnState) {
  TempDir dir;
  const std::string home = dir.Path("data");
  dir.Put("data/pins.json", "{}");
  // A second way to the same home, so that paths through it are recognised only after resolving.
  ASSERT_EQ(::symlink(home.c_str(), dir.Path("alias").c_str()), 0);
  struct Case {
    std::string path;
    bool want;
  };
  // The directory above the home is refused as well, since replacing it would take the home along.
  // The name pins.json.d is allowed because reserved names match whole, and bin stays allowed
  // through the alias too.
  const Case cases[] = {
      {home + "/pins.json", true},
      {home + "/qob.lock", true},
      {home + "/Trust-Policy.json", true},
      {home + "/packages/acme/tool/1/receipt.json", true},
      {home + "/store", true},
      {home, true},
      {dir.path(), true},
      {dir.Path("alias/pins.json"), true},
      {dir.Path("alias/bin/tool"), false},
      {home + "/bin/tool", false},
      {home + "/current/acme/tool", false},
      {home + "/share/doc/x", false},
      {home + "/pins.json.d", false},
      {dir.Path("elsewhere/pins.json"), false},
  };
  // One check remembers the directories it resolved; its answers are the
  // same, in either order.
  OwnStateCheck forward(home), backward(home);
  for (const Case& c : cases) {
    EXPECT_EQ(OwnState(home, c.path), c.want) << c.path;
    EXPECT_EQ(forward(c.path), c.want) << c.path;
  }
  for (auto c = std::rbegin(cases); c != std::rend(cases); ++c) {
    EXPECT_EQ(backward(c->path), c->want) << c->path;
  }
}

// A bin directory or a profile root over the data home must not let a
// package link over qob's own files, even with force.
TEST(LinksTest, LinksNeverTouchTheDataHomesState) {
  Env env;
  ASSERT_FALSE(base::fs::MkdirAll(env.home));
  ASSERT_FALSE(base::fs::WriteFile(env.home + "/pins.json", "{\"pins\": {}}\n"));
  // Makes the data home itself the bin directory, so that a command called pins.json would land on
  // qob's own file.
  env.vars.Set("QOB_BIN_HOME", env.home);
  Package p = Tool("1.0.0");
  p.entrypoints = {{"pins.json", "bin/tool"}};
  // Force would replace an ordinary file here, so the refusal can be put down to the own-state
  // check.
  base::Result<store::Receipt> r = env.Install(p, {.Force = true});
  ASSERT_FALSE(r);
  EXPECT_EQ(cliutil::ExitCode(r.error()), 4);
  EXPECT_EQ(r.error().message(), "link command \"pins.json\": refusing to link " + env.home +
                                     "/pins.json: it holds qob's own state (the data home)");
  EXPECT_EQ(env.dir.Read("data/pins.json"), "{\"pins\": {}}\n");

  // A file that does not exist yet is refused as well.
  p.entrypoints = {{"trust-policy.json", "bin/tool"}};
  p.version = "2.0.0";
  ASSERT_FALSE(env.Install(p, {.Force = true}));
  // The name is protected, not the existing file: creating a reserved entry would be as harmful as
  // replacing one.
  EXPECT_FALSE(Exists(env.home + "/trust-policy.json"));

  // A profile root whose share/ directory holds the data home.
  const std::string root = env.dir.Path("root");
  ASSERT_FALSE(base::fs::MkdirAll(root + "/share"));
  // As written, root/share/qob/pins.json lies outside the data home; only resolving its parent
  // directory shows where the file would end up.
  ASSERT_EQ(::symlink(env.home.c_str(), (root + "/share/qob").c_str()), 0);
  ASSERT_FALSE(SetProfileRoot(env.home, "lab", root));
  Package q{.name = "evil/pkg",
            .version = "1",
            .files = {{"share/qob/pins.json", "{\"pins\":{\"x\":\"1\"}}"}}};
  base::Result<store::Receipt> e = env.Install(q, {.Force = true, .Profile = "lab"});
  ASSERT_FALSE(e);
  EXPECT_EQ(cliutil::ExitCode(e.error()), 4);
  // The message gives the path as the profile sees it, not the resolved one.
  EXPECT_EQ(e.error().message(), "link \"share/qob/pins.json\": refusing to link " + root +
                                     "/share/qob/pins.json: it holds qob's own state (the data "
                                     "home)");
  // The content from the start of the test has survived the three refused installs.
  EXPECT_EQ(env.dir.Read("data/pins.json"), "{\"pins\": {}}\n");
}

}  // namespace
}  // namespace qob::install
