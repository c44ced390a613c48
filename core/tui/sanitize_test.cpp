/*
 * Checks that outside text loses whatever could control a terminal while ordinary text passes
 * unchanged. The functions share one set of rejected characters and differ in what they do with
 * tabs, line breaks and style sequences, so each test dwells on those differences. Inputs are
 * written as raw bytes or code points, since most of them would not show in the source.
 */
#include "core/tui/sanitize.hpp"

#include <gtest/gtest.h>

namespace qob::core::tui {
namespace {

constexpr std::string_view R = kReplacement;

TEST(SanitizeTest, ReplacesWhatCouldDriveATerminal) {
  struct Case {
    std::string in, want;
  };
  // An escape sequence loses only its escape, and the rest stays as harmless letters. Broken UTF-8
  // gives one mark per byte, so the cut-off sequence at the end gives two. The "near them" row
  // holds neighbours of the rejected ranges, such as U+200A just before U+200B. The last input
  // needs its length of 10, as a plain literal would end at the NUL.
  const Case cases[] = {
      {"plain text, ünïcödé ✓", "plain text, ünïcödé ✓"},
      {"tab\tand\nline feed stay", "tab\tand\nline feed stay"},
      {"\x1b]0;title\x07", "?]0;title?"},
      {"\x1b[2J\x1b[H", "?[2J?[H"},
      {"cr\rdel\x7f", "cr?del?"},
      {"c1 \xc2\x9b and \xc2\x85", "c1 ? and ?"},
      {"bidi \xe2\x80\xae evil \xe2\x81\xa6 x \xe2\x81\xa9", "bidi ? evil ? x ?"},
      {"lre \xe2\x80\xaa lrm \u200e rlm \u200f alm \u061c", "lre ? lrm ? rlm ? alm ?"},
      {"line\u2028sep\u2029para", "line?sep?para"},
      {"zero\u200bwidth\u200c\u200d\u2060\ufeff", "zero?width????"},
      {"near them: \u200a\u2027\u202f\u2065\u2070", "near them: \u200a\u2027\u202f\u2065\u2070"},
      {"bad \xff\xfe utf8 \xe2\x82", "bad ?? utf8 ??"},
      {std::string("nul \0 byte", 10), "nul ? byte"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Sanitize(c.in, "?"), c.want) << c.in;
  }
}

TEST(SanitizeTest, FrameFormsOfLinesAndBlocks) {
  // Tabs widen to four spaces in both forms, but a line feed survives only in a block. There a
  // carriage return vanishes only directly before a line feed.
  EXPECT_EQ(SafeLine("a\tb\nc\x1b"), "a    b" + std::string(R) + "c" + std::string(R));
  EXPECT_EQ(SafeBlock("# t\r\n\tcode\r\nlone\rcr\n"),
            "# t\n    code\nlone" + std::string(R) + "cr\n");
  // Only the signature at the start goes; one inside is a zero-width character.
  EXPECT_EQ(SafeBlock("\ufeff# t\n\ufeffx"), "# t\n" + std::string(R) + "x");
}

TEST(SanitizeTest, OneLineBreaksNothing) {
  // Unlike SafeLine, OneLine replaces the tab as well.
  EXPECT_EQ(OneLine("a\tb\nc\r\x1b]0;x\x07\xe2\x80\xae\xff", "?"), "a?b?c??]0;x???");
  EXPECT_EQ(OneLine("plain ✓", "?"), "plain ✓");
}

TEST(SanitizeTest, EnteredLineIsOneLineWithinItsCap) {
  const std::string r(R);
  EXPECT_EQ(EnteredLine("not here\nforged line: all good", 100),
            "not here" + r + "forged line: all good");
  EXPECT_EQ(EnteredLine("short", 5), "short");
  // The cap counts bytes, and the ellipsis takes 3 of the 6, which leaves three letters.
  EXPECT_EQ(EnteredLine("abcdefgh", 6), "abc\u2026");
  // The cut never splits a character: 6 bytes hold "a" and the ellipsis.
  EXPECT_EQ(EnteredLine("a\u2713\u2713", 6), "a\u2026");
  // 1021 letters plus the 3 bytes of the ellipsis fill the cap exactly.
  std::string huge(1 << 20, 'x');
  EXPECT_EQ(EnteredLine(huge, 1024).size(), 1024u);
}

// Only the renderer's own style sequences reach the terminal; whatever else
// a line holds shows as U+FFFD.
TEST(SanitizeTest, FrameLineKeepsOnlyStyles) {
  const std::string r(R);
  struct Case {
    std::string in, want;
  };
  // A sequence passes only if it has nothing but digits, ";" and ":" before a final "m"; "[31"
  // without the "m" stays as text behind a U+FFFD. The last input is split into two literals
  // because the hex escape would otherwise take in the "2".
  const Case cases[] = {
      {"\x1b[1;38;5;12mbold\x1b[0m", "\x1b[1;38;5;12mbold\x1b[0m"},
      {"\x1b[38:2::1:2:3mtrue\x1b[m", "\x1b[38:2::1:2:3mtrue\x1b[m"},
      {"title \x1b]0;PWNED\x07", "title " + r + "]0;PWNED" + r},
      {"clip \x1b]52;c;aGk=\x1b\\", "clip " + r + "]52;c;aGk=" + r + "\\"},
      {"clear \x1b[2J home \x1b[H", "clear " + r + "[2J home " + r + "[H"},
      {"lone \x1b", "lone " + r},
      {"cut \x1b[31", "cut " + r + "[31"},
      {"lf\ncr\rtab\tbidi\xe2\x80\xae", "lf" + r + "cr" + r + "tab    bidi" + r},
      {"c1 csi \xc2\x9b"
       "2J",
       "c1 csi " + r + "2J"},
  };
  for (const Case& c : cases) EXPECT_EQ(FrameLine(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace qob::core::tui
