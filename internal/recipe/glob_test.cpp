/*
 * Checks glob expansion at two levels: the pure helpers on segment lists and strings, and
 * ExpandFiles on a real directory tree. The fixture builds that tree, with ordinary files, hidden
 * entries and two symbolic links, anew for each expansion test. Most of these tests compare only
 * the targets, while some also check the source paths or the exact error text. One test changes
 * the working directory of the process and another builds a very deep directory chain, and both
 * undo this before they check the result.
 */
#include "internal/recipe/glob.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/temp_dir.hpp"

namespace qob::recipe {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::Pair;

// Local counterpart of the splitter in glob.cpp, which has internal linkage and cannot be called
// from here.
std::vector<std::string> Split(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // The loop runs one step past the text so that its end closes a segment just as a "/" does: "a/"
  // gives "a" and "".
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '/') {
      out.emplace_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

TEST(IsGlobSource, Shapes) {
  for (std::string_view glob : {"*.md", "a/?", "[ab]", "dist/", "a/**/b"}) {
    EXPECT_TRUE(IsGlobSource(glob)) << glob;
  }
  // Braces are not glob syntax here, and an empty source counts as a plain one.
  for (std::string_view plain : {"a", "a/b", "/etc/hosts", "", "a{b}"}) {
    EXPECT_FALSE(IsGlobSource(plain)) << plain;
  }
}

TEST(GlobHelpers, ResolveSplitJoin) {
  EXPECT_EQ(resolveSource("/r", "/etc/hosts"), "/etc/hosts");
  EXPECT_EQ(resolveSource("/r", "a//b/../c"), "/r/a/c");
  // Joining is purely lexical, so ".." may climb out of the recipe directory; resolveSource itself
  // does not refuse that.
  EXPECT_EQ(resolveSource("/r", "../x"), "/x");
  EXPECT_EQ(resolveSource("rel", "./x"), "rel/x");

  EXPECT_THAT(splitLiteralPrefix(Split("docs/**/*.md")),
              Pair(ElementsAre("docs"), ElementsAre("**", "*.md")));
  EXPECT_THAT(splitLiteralPrefix(Split("a/b/c[1]")),
              Pair(ElementsAre("a", "b"), ElementsAre("c[1]")));
  // The leading "/" shows up as an empty first segment, which belongs to the literal prefix.
  EXPECT_THAT(splitLiteralPrefix(Split("/etc/*.conf")),
              Pair(ElementsAre("", "etc"), ElementsAre("*.conf")));

  EXPECT_EQ(joinTarget("", "a/b"), "a/b");
  EXPECT_EQ(joinTarget("share/doc/", "a/b"), "share/doc/a/b");
  EXPECT_EQ(joinTarget("share/doc", "a"), "share/doc/a");
}

TEST(MatchSegments, Table) {
  struct Case {
    std::string pattern;
    std::string path;
    bool want;
  };
  // "**" is tried with zero, one and several segments, while "*" must stay within one segment, so
  // "*.png" does not reach into "sub".
  const Case cases[] = {
      {"**/*.md", "x.md", true},
      {"**/*.md", "a/b/x.md", true},
      {"**/*.md", "x.txt", false},
      {"*.png", "icon.png", true},
      {"*.png", "sub/icon.png", false},
      {"**", "a/b/c", true},
      {"a/**/b", "a/b", true},
      {"a/**/b", "a/x/y/b", true},
      {"a/**/b", "a/x/y/c", false},
      {"*", ".env", true},
      {"?", "ab", false},
      {"[a-c]x", "bx", true},
      {"[^a-c]x", "bx", false},
      {"\\*", "*", true},
      {"\\*", "a", false},
      {"[", "[", false},   // malformed: matches nothing
      {"a/", "a", false},  // an empty segment matches no name
  };
  for (const Case& c : cases) {
    EXPECT_EQ(matchSegments(Split(c.pattern), Split(c.path)), c.want)
        << c.pattern << " ~ " << c.path;
  }
  // Split never returns an empty list, so the empty pattern is passed directly.
  EXPECT_TRUE(matchSegments({}, {}));
  EXPECT_FALSE(matchSegments({}, {"a"}));
}

// Trying every way to share 200 segments among 40 "**" would not end in reasonable time. The table
// has only 42 by 201 cells. The last segment can never match "d", so no early success hides the
// cost.
TEST(MatchSegments, ManyDoubleStarsStayFast) {
  std::vector<std::string> pattern(40, "**");
  pattern.push_back("nomatch");
  const std::vector<std::string> path(200, "d");
  EXPECT_FALSE(matchSegments(pattern, path));
}

// The fixture tree of the expansion tests.
class ExpandFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* rel :
         {"docs/x.md", "docs/x.txt", "docs/a/b/x.md", "assets/icon.png", "assets/sub/icon.png",
          "assets/fonts/sub/x.ttf", "dist/site/index.html", "dist/site/css/a.css", ".env",
          "a/z.txt", "b/a.txt", "etc/a.conf", ".qob-build-123/payload/old.bin", "out/bundle.json",
          "out/keep/x", "src/out/x"}) {
      dir_.Put(rel, rel);
    }
    ASSERT_EQ(::symlink("icon.png", dir_.Path("assets/link.png").c_str()), 0);
    ASSERT_EQ(::symlink("../docs", dir_.Path("assets/docs.png").c_str()), 0);
  }

  // The targets of an expansion that must succeed.
  std::vector<std::string> Targets(const std::string& source, const std::string& target,
                                   const std::vector<std::string>& exclude = {}) {
    base::Result<std::vector<ExpandedFile>> got = ExpandFiles(dir_.path(), source, target, exclude);
    // The message is only evaluated when the check fails, so error() is not called on a successful
    // result.
    EXPECT_TRUE(got) << got.error().message();
    std::vector<std::string> out;
    // EXPECT_TRUE does not stop the function, so this guard keeps a failed result from being
    // dereferenced. The caller then compares against an empty list.
    if (got) {
      for (const ExpandedFile& f : *got) out.push_back(f.Target);
    }
    return out;
  }

  tests::support::TempDir dir_;
};

TEST_F(ExpandFilesTest, RecursiveGlob) {
  base::Result<std::vector<ExpandedFile>> got =
      ExpandFiles(dir_.path(), "docs/**/*.md", "share/doc/");
  ASSERT_TRUE(got) << got.error().message();
  // "share/doc/a/b/x.md" comes first because the order follows the whole target, not the depth.
  // docs/x.txt is absent since it fails the last segment.
  EXPECT_THAT(*got, ElementsAre(ExpandedFile{dir_.Path("docs/a/b/x.md"), "share/doc/a/b/x.md"},
                                ExpandedFile{dir_.Path("docs/x.md"), "share/doc/x.md"}));
}

TEST_F(ExpandFilesTest, Shapes) {
  struct Case {
    std::string source;
    std::string target;
    std::vector<std::string> want;
  };
  // The sources cover wildcards in the last and in earlier segments, whole directories, and
  // literal prefixes holding a leading "/" or "..".
  const Case cases[] = {
      // Links are files: recorded, never followed.
      {"assets/*.png", "img/", {"img/docs.png", "img/icon.png", "img/link.png"}},
      {"dist/site/", "", {"css/a.css", "index.html"}},
      {"assets/fonts/", "fonts/", {"fonts/sub/x.ttf"}},
      // Sorted by target, whatever the walk order.
      {"*/*.txt", "", {"a/z.txt", "b/a.txt", "docs/x.txt"}},
      // A leading "/" is still below the recipe directory.
      {"/etc/*.conf", "conf/", {"conf/a.conf"}},
      // "*" matches hidden files.
      {".e*", "", {".env"}},
      {"docs/../b/*", "", {"a.txt"}},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(Targets(c.source, c.target), ElementsAreArray(c.want)) << c.source;
  }
}

TEST_F(ExpandFilesTest, SingleFilesAreNotLookedUp) {
  base::Result<std::vector<ExpandedFile>> got = ExpandFiles(dir_.path(), "/etc/hosts", "etc/hosts");
  ASSERT_TRUE(got);
  EXPECT_THAT(*got, ElementsAre(ExpandedFile{"/etc/hosts", "etc/hosts"}));
  // A path that does not exist still gives an entry, which shows that the disk was not consulted.
  got = ExpandFiles(dir_.path(), "missing/file", "x");
  ASSERT_TRUE(got);
  EXPECT_THAT(*got, ElementsAre(ExpandedFile{dir_.Path("missing/file"), "x"}));
}

TEST_F(ExpandFilesTest, NothingMatched) {
  // The sources stand for different causes with one outcome: a missing base, a pattern without
  // matches, a malformed segment, a base that is a regular file, and a base that is a symbolic
  // link.
  for (std::string source : {"nope/", "docs/*.rst", "docs/[", "docs/x.md/*", "assets/link.png/"}) {
    base::Result<std::vector<ExpandedFile>> got = ExpandFiles(dir_.path(), source, "");
    ASSERT_FALSE(got) << source;
    EXPECT_EQ(got.error().message(), "source pattern \"" + source + "\" matched no files");
  }
}

TEST_F(ExpandFilesTest, ExcludedDirectoriesAreNotEntered) {
  // Without exclusions both trees are found, so their absence further down is due to the exclude
  // list.
  const std::vector<std::string> all = Targets("./", "");
  EXPECT_THAT(all, ::testing::Contains(".qob-build-123/payload/old.bin"));
  EXPECT_THAT(all, ::testing::Contains("out/bundle.json"));

  // "src/out/x" stays in the list: the entry "out" is anchored at the recipe directory and does
  // not match directories of that name elsewhere.
  const std::vector<std::string> want = {".env",
                                         "a/z.txt",
                                         "assets/docs.png",
                                         "assets/fonts/sub/x.ttf",
                                         "assets/icon.png",
                                         "assets/link.png",
                                         "assets/sub/icon.png",
                                         "b/a.txt",
                                         "dist/site/css/a.css",
                                         "dist/site/index.html",
                                         "docs/a/b/x.md",
                                         "docs/x.md",
                                         "docs/x.txt",
                                         "etc/a.conf",
                                         "src/out/x"};
  // Recipe-relative and absolute entries, with a pattern segment.
  EXPECT_THAT(Targets("./", "", {"out", dir_.Path(".qob-build-*")}), ElementsAreArray(want));
  // The source "**" covers the same tree as "./", and the trailing "/" and leading "./" of an
  // exclude entry make no difference.
  EXPECT_THAT(Targets("**", "", {dir_.Path("out"), "./.qob-build-123/"}), ElementsAreArray(want));
  // A relative recipe directory is resolved against the working directory.
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
  base::Result<std::vector<ExpandedFile>> rel =
      ExpandFiles(".", "./", "", {dir_.Path("out"), ".qob-build-123"});
  // The working directory belongs to the whole process, so it is restored before the result is
  // asserted. A failure there then cannot leave later tests in the temporary directory.
  ASSERT_EQ(::chdir(cwd), 0);
  ASSERT_TRUE(rel) << rel.error().message();
  EXPECT_EQ(rel->size(), want.size());
  // Sources stay relative when the recipe directory is, even though the exclusions were compared
  // as absolute paths.
  EXPECT_EQ(rel->front().Source, ".env");

  // A base directory inside an excluded one matches nothing.
  base::Result<std::vector<ExpandedFile>> inside =
      ExpandFiles(dir_.path(), "out/keep/", "", {"out"});
  ASSERT_FALSE(inside);
  EXPECT_EQ(inside.error().message(), "source pattern \"out/keep/\" matched no files");
}

TEST_F(ExpandFilesTest, WalkErrorBelowTheBase) {
  // A chain of directories whose full path outgrows PATH_MAX: the walk
  // cannot open the deepest ones, whoever runs the test. The chain is built
  // and removed through directory descriptors.
  const std::string name(200, 'd');
  // 25 levels of 200 bytes plus a "/" each make 5025 bytes, above the 4096 of PATH_MAX on Linux.
  constexpr int kDepth = 25;
  // fds[i] is the directory at depth i, with docs at 0. All stay open because the removal needs
  // each parent again.
  std::vector<int> fds = {::open(dir_.Path("docs").c_str(), O_RDONLY | O_DIRECTORY)};
  ASSERT_GE(fds[0], 0);
  for (int i = 0; i < kDepth; ++i) {
    // Each call passes one 200-byte name relative to its parent, so the length of the full path
    // does not matter here.
    ASSERT_EQ(::mkdirat(fds.back(), name.c_str(), 0755), 0);
    fds.push_back(::openat(fds.back(), name.c_str(), O_RDONLY | O_DIRECTORY));
    ASSERT_GE(fds.back(), 0);
  }
  base::Result<std::vector<ExpandedFile>> got = ExpandFiles(dir_.path(), "docs/", "");
  // The chain is taken down from the deepest level, since only an empty directory can be removed,
  // and before the result is checked, so a failed expectation does not leave it behind.
  for (int i = kDepth; i > 0; --i) {
    ::close(fds[i]);
    ASSERT_EQ(::unlinkat(fds[i - 1], name.c_str(), AT_REMOVEDIR), 0);
  }
  ::close(fds[0]);
  ASSERT_FALSE(got);
  // This prefix tells a walk failure from the "matched no files" error that a missing base would
  // give.
  EXPECT_THAT(got.error().message(), ::testing::StartsWith("expand \"docs/\": "));
  EXPECT_THAT(got.error().message(), ::testing::HasSubstr("file name too long"));
}

}  // namespace
}  // namespace qob::recipe
