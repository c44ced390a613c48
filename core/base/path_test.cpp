/*
 * Pins down the lexical path functions by comparing their results with written-out expectations,
 * mostly as tables of rows run in a loop. The functions are called on plain texts and share no
 * state, so rows can be added or reordered freely. Where a function returns a Result, refusals
 * have a test of their own, and the loops assert which kind of Result came back before they read
 * it.
 */
#include "core/base/path.hpp"

#include <gtest/gtest.h>

namespace qob::base::path {
namespace {

TEST(Path, Clean) {
  struct Case {
    std::string_view in, want;
  };
  // The rows with ".." differ by what is left to cancel. In "a/../../b" the first ".." removes "a"
  // and the second has nothing before it, so it stays: "../b". In "/../abc" the root has no
  // parent, so the ".." is dropped.
  const Case cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"abc", "abc"},
      {"abc/", "abc"},
      {"a//b///c", "a/b/c"},
      {"/abc/./def/.", "/abc/def"},
      {"abc/def/../ghi", "abc/ghi"},
      {"abc/..", "."},
      {"abc/../..", ".."},
      {"../../abc", "../../abc"},
      {"a/../../b", "../b"},
      {"/..", "/"},
      {"/../abc", "/abc"},
      {"/abc/../../..", "/"},
      {"..a/.b", "..a/.b"},
      {"abc/./../def", "def"},
      {"./", "."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Clean(c.in), c.want) << c.in;
    EXPECT_EQ(Clean(c.want), c.want) << "cleaning is idempotent: " << c.want;
  }
}

TEST(Path, Join) {
  EXPECT_EQ(Join({}), "");
  EXPECT_EQ(Join({"", ""}), "");
  EXPECT_EQ(Join({"a", "", "b"}), "a/b");
  EXPECT_EQ(Join({"", "b"}), "b");
  EXPECT_EQ(Join({"a/", "/b/"}), "a/b");
  EXPECT_EQ(Join({"/", "a"}), "/a");
  // Cleaning runs over the joined text "a/../../x", not over each element, so a ".." in one
  // element can cancel a name from an earlier one.
  EXPECT_EQ(Join({"a", "../../x"}), "../x");
}

TEST(Path, BaseDirExtIsAbs) {
  struct Case {
    std::string_view in, base, dir, ext;
    bool abs;
  };
  // Base drops a trailing slash before it cuts, while Dir cuts at the last slash as written. For
  // "/a/b/" that gives "b" and "/a/b", so joining the two does not give the input back.
  const Case cases[] = {
      {"", ".", ".", "", false},
      {"/", "/", "/", "", true},
      {"///", "/", "/", "", true},
      {"a", "a", ".", "", false},
      {"a/b.tar.gz", "b.tar.gz", "a", ".gz", false},
      {"/a/b/", "b", "/a/b", "", true},
      {"a.d/b", "b", "a.d", "", false},
      {"x/.profile", ".profile", "x", ".profile", false},
      {"a//b", "b", "a", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Base(c.in), c.base) << c.in;
    EXPECT_EQ(Dir(c.in), c.dir) << c.in;
    EXPECT_EQ(Ext(c.in), c.ext) << c.in;
    EXPECT_EQ(IsAbs(c.in), c.abs) << c.in;
  }
}

TEST(Path, Rel) {
  struct Case {
    std::string_view base, target, want;
  };
  // Elements are compared whole, not by characters: "/ab" and "/a" share only the root, hence
  // "../a". From "a/b/c" to "a/x" the common part is "a", so two steps lead up before "x".
  const Case cases[] = {
      {"a/b", "a/b", "."},   {"a/b/.", "a/b", "."},       {"a", "a/b/c", "b/c"},
      {"a/b", "a", ".."},    {"a/b/c", "a/x", "../../x"}, {".", "a/b", "a/b"},
      {"", "a", "a"},        {"/", "/a/b", "a/b"},        {"/a/b", "/", "../.."},
      {"/ab", "/a", "../a"}, {"../a", "../b", "../b"},    {"a", "../b", "../../b"},
  };
  for (const Case& c : cases) {
    Result<std::string> got = Rel(c.base, c.target);
    // The assertion ends the test at the first refused row, because reading *got below needs a
    // value.
    ASSERT_TRUE(got.has_value()) << c.base << " " << c.target << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.base << " " << c.target;
  }
}

TEST(Path, RelRefusesWhatCannotBeExpressed) {
  struct Case {
    std::string_view base, target, message;
  };
  // Going from "../a" to "b" would need the name of the current directory, which neither text
  // holds, so a lexical answer does not exist.
  const Case cases[] = {
      {"/a", "b", "Rel: can't make b relative to /a"},
      {"a", "/b", "Rel: can't make /b relative to a"},
      {"../a", "b", "Rel: can't make b relative to ../a"},
      {"..", "a", "Rel: can't make a relative to .."},
  };
  for (const Case& c : cases) {
    Result<std::string> got = Rel(c.base, c.target);
    ASSERT_FALSE(got.has_value()) << c.base << " " << c.target << " gave " << *got;
    EXPECT_EQ(got.error().message(), c.message);
  }
}

TEST(Path, Match) {
  struct Case {
    std::string_view pattern, name;
    bool match;
  };
  const Case cases[] = {
      {"abc", "abc", true},
      {"*", "abc", true},
      {"*", "", true},
      {"*c", "abc", true},
      {"a*", "a", true},
      {"a*", "ab/c", false},
      {"a*/b", "abc/b", true},
      {"a*/b", "a/c/b", false},
      {"a*b*c*d*e*/f", "axbxcxdxe/f", true},
      {"a*b*c*d*e*/f", "axbxcxdxexxx/fff", false},
      {"a*b?c*x", "abxbbxdbxebxczzx", true},
      {"a*b?c*x", "abxbbxdbxebxczzy", false},
      {"ab[c]", "abc", true},
      {"ab[b-d]", "abc", true},
      {"ab[e-g]", "abc", false},
      {"ab[^c]", "abc", false},
      {"ab[^b-d]", "abe", true},
      {"a\\*b", "a*b", true},
      {"a\\*b", "ab", false},
      {"a?b", "a☺b", true},
      {"a[^a]b", "a☺b", true},
      {"a???b", "a☺b", false},
      {"a?b", "a/b", false},
      {"[\\]a]", "]", true},
      {"[\\-]", "-", true},
      {"[x\\-]", "z", false},
      {"*x", "xxx", true},
      {"lib*.so", "libfoo.so", true},
      {"lib*.so", "libfoo.so.1", false},
  };
  for (const Case& c : cases) {
    Result<bool> got = Match(c.pattern, c.name);
    ASSERT_TRUE(got.has_value()) << c.pattern << " " << c.name;
    EXPECT_EQ(*got, c.match) << c.pattern << " " << c.name;
  }
}

TEST(Path, MatchReportsMalformedPatternsEvenWithoutAMatch) {
  struct Case {
    std::string_view pattern, name;
  };
  // Inside a class, a leading "]" and a "-" outside a range must be escaped. In rows such as "a["
  // against "x" the name already differs before the malformed part, so the rest of the pattern has
  // to be checked as well.
  const Case cases[] = {
      {"[", "a"},    {"[^", "a"},    {"[^bc", "a"},    {"a[", "a"},    {"a[", "ab"}, {"[]a]", "]"},
      {"[-]", "-"},  {"[x-]", "x"},  {"[a-b-c]", "a"}, {"\\", "a"},    {"[a-", "a"}, {"a*[", "xyz"},
      {"[-x]", "x"}, {"*x[", "xyz"}, {"a[", "x"},      {"x*[", "yyy"},
  };
  for (const Case& c : cases) {
    Result<bool> got = Match(c.pattern, c.name);
    ASSERT_FALSE(got.has_value()) << c.pattern << " " << c.name << " gave " << *got;
    EXPECT_TRUE(Is(got.error(), ErrBadPattern));
    EXPECT_EQ(got.error().message(), "syntax error in pattern");
  }
}

}  // namespace
}  // namespace qob::base::path
