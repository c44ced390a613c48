#include "core/tui/ansi.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qob::core::tui {
namespace {

using ::testing::ElementsAre;

TEST(AnsiTest, WidthSkipsEscapesAndCountsWideRunes) {
  EXPECT_EQ(StringWidth(""), 0);
  EXPECT_EQ(StringWidth("\x1b[1;38;2;1;2;3mab\x1b[0m"), 2);
  EXPECT_EQ(StringWidth("日本"), 4);
  EXPECT_EQ(StringWidth("e\xcc\x81"), 1);  // e and a combining acute
  EXPECT_EQ(BlockWidth("ab\nabcd\n"), 4);
}

TEST(AnsiTest, TruncateWidthDropsWhatFollowsTheCutWithOneReset) {
  EXPECT_EQ(TruncateWidth("abcdef", 10, "…"), "abcdef");
  EXPECT_EQ(TruncateWidth("abcdef", 4, "…"), "abc…");
  EXPECT_EQ(TruncateWidth("\x1b[1mabcdef\x1b[0m", 3), "\x1b[1mabc\x1b[0m");
  EXPECT_EQ(TruncateWidth("日本語", 5), "日本");
  EXPECT_EQ(TruncateWidth("abc", 0, "…"), "");
  // The styles of the runs cut off go with them (the tail takes the style
  // at the cut); one reset ends the text.
  EXPECT_EQ(TruncateWidth("\x1b[1mab\x1b[0m\x1b[2mcd\x1b[0m\x1b[3mef\x1b[0m", 3, "…"),
            "\x1b[1mab\x1b[0m\x1b[2m…\x1b[0m");
  EXPECT_EQ(TruncateWidth("ab\x1b[1mcd\x1b[0m", 2), "ab\x1b[1m\x1b[0m");
  // Escapes at the end take no room: a text that fits is kept whole.
  EXPECT_EQ(TruncateWidth("\x1b[1mab\x1b[0m\x1b[0m", 2), "\x1b[1mab\x1b[0m\x1b[0m");
}

TEST(AnsiTest, WordWrapBreaksAtSpacesAndSplitsLongWords) {
  EXPECT_THAT(WordWrap("fits as is  ", 12), ElementsAre("fits as is  "));
  EXPECT_THAT(WordWrap("the quick brown fox", 10), ElementsAre("the quick", "brown fox"));
  EXPECT_THAT(WordWrap("abcdefghij kl", 4), ElementsAre("abcd", "efgh", "ij", "kl"));
  EXPECT_THAT(WordWrap("  indented words here", 10), ElementsAre("  indented", "words here"));
  EXPECT_THAT(WordWrap("\x1b[1mbold\x1b[0m text", 5), ElementsAre("\x1b[1mbold\x1b[0m", "text"));
}

TEST(AnsiTest, WordWrapKeepsAResetAfterPaddingOnItsLine) {
  // A painted line padded past the width: the padding that overflows goes,
  // the resets stay, and no line is added.
  EXPECT_THAT(WordWrap("abc   \x1b[m", 5), ElementsAre("abc\x1b[m"));
  EXPECT_THAT(WordWrap("ab \x1b[m   \x1b[m", 5), ElementsAre("ab \x1b[m\x1b[m"));
  EXPECT_THAT(WordWrap("\x1b[1mtitle\x1b[0m\x1b[1m    \x1b[m", 6),
              ElementsAre("\x1b[1mtitle\x1b[0m\x1b[1m\x1b[m"));
  EXPECT_THAT(WordWrap("one two \x1b[m three", 7), ElementsAre("one two\x1b[m", "three"));
  // A styled row: its padding after the opening escape indents the text.
  EXPECT_THAT(WordWrap("\x1b[1m item \x1b[m  ", 6), ElementsAre("\x1b[1m item \x1b[m"));
}

TEST(AnsiTest, SplitAndJoinLines) {
  EXPECT_THAT(SplitLines(""), ElementsAre(""));
  EXPECT_THAT(SplitLines("a\n\nb\n"), ElementsAre("a", "", "b", ""));
  EXPECT_EQ(JoinLines({"a", "", "b"}), "a\n\nb");
}

}  // namespace
}  // namespace qob::core::tui
