/*
 * Table tests for the byte-wise text helpers, with empty input, empty items and UTF-8 text among
 * the cases. Splitting is also checked against joining, since the two must undo each other.
 */
#include "core/base/strings.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qob::base {
namespace {

using ::testing::ElementsAre;

// One list serves both fixed-separator forms, so each row holds the text expected from JoinComma
// and from JoinLines.
TEST(Join, PutsTheSeparatorBetweenEachTwoItems) {
  struct Case {
    std::vector<std::string> items;
    std::string comma;  // JoinComma
    std::string lines;  // JoinLines
  };
  const Case cases[] = {
      {{}, "", ""},
      {{"a"}, "a", "a"},
      {{"a", "b", "c"}, "a, b, c", "a\nb\nc"},
      {{"", "b"}, ", b", "\nb"},  // an empty item still has its separator
      {{"a", ""}, "a, ", "a\n"},
      {{"\xc3\xa9t\xc3\xa9", "x"}, "\xc3\xa9t\xc3\xa9, x", "\xc3\xa9t\xc3\xa9\nx"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(JoinComma(c.items), c.comma);
    EXPECT_EQ(JoinLines(c.items), c.lines);
  }
  EXPECT_EQ(Join({"a", "b", "c"}, " | "), "a | b | c");
  // An empty separator is allowed and simply runs the items together.
  EXPECT_EQ(Join({"a", "b"}, ""), "ab");
  EXPECT_EQ(Join({"a", "b"}, " "), "a b");
}

TEST(ReplaceAll, ReplacesEveryOccurrenceLeftToRight) {
  struct Case {
    std::string_view text, from, to, want;
  };
  // In the "aaa" and "aa" row the match at 0 uses up two bytes, and the one left is copied as the
  // tail, giving "ba".
  const Case cases[] = {
      {"", "a", "b", ""},
      {"abcabc", "b", "XY", "aXYcaXYc"},
      {"aaa", "aa", "b", "ba"},      // left to right, no overlaps
      {"aaa", "a", "aa", "aaaaaa"},  // what was put in is not looked at again
      {"abc", "", "x", "abc"},       // an empty from changes nothing
      {"abc", "abc", "", ""},
      {"{{name}} {{name}}", "{{name}}", "qob", "qob qob"},
      {"\xc3\xa9-\xc3\xa9", "\xc3\xa9", "e", "e-e"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReplaceAll(c.text, c.from, c.to), c.want) << c.text << " " << c.from;
  }
}

TEST(LowerAscii, LowersOnlyASCIILetters) {
  EXPECT_EQ(LowerAscii(""), "");
  EXPECT_EQ(LowerAscii("HTTPS://Example.COM:443/Path"), "https://example.com:443/path");
  EXPECT_EQ(LowerAscii("\xc3\x89T\xc3\x89"), "\xc3\x89t\xc3\x89");  // "ÉTÉ": only the T
  EXPECT_EQ(LowerAscii("@[`{"), "@[`{");                            // the neighbours of A-Z
  EXPECT_EQ(LowerAscii('Q'), 'q');
  EXPECT_EQ(LowerAscii('q'), 'q');
  // A single byte above 0x7f, negative where char is signed, must fall outside the A-Z test.
  EXPECT_EQ(LowerAscii('\xc9'), '\xc9');
}

TEST(SplitLines, SplitsAtEveryLineFeed) {
  EXPECT_THAT(SplitLines(""), ElementsAre(""));
  EXPECT_THAT(SplitLines("a"), ElementsAre("a"));
  EXPECT_THAT(SplitLines("a\n\nb\n"), ElementsAre("a", "", "b", ""));
  EXPECT_THAT(SplitLines("a\r\nb"), ElementsAre("a\r", "b"));  // a carriage return stays
  // The round trip must keep every line feed: "\n" becomes two empty lines, and joining them puts
  // the one line feed back.
  for (std::string_view text : {"", "\n", "a\nb", "a\n\nb\n", "\n\n"}) {
    EXPECT_EQ(JoinLines(SplitLines(text)), text);
  }
}

}  // namespace
}  // namespace qob::base
