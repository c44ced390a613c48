/*
 * Checks the exact bytes that styles, colour reduction and block joins produce. The fixture puts
 * the process-wide profile back to true colour after each test, so a test that needs another
 * profile sets it before rendering. Layout results are split into lines to compare them row by
 * row, while escape sequences are compared as whole strings.
 */
#include "core/tui/style.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/tui/ansi.hpp"

namespace qob::core::tui {
namespace {

using ::testing::ElementsAre;

// Keeps the process-wide profile of a test from leaking into the next.
class StyleTest : public ::testing::Test {
 protected:
  void TearDown() override { SetColorProfile(ColorProfile::kTrueColor); }
};

TEST_F(StyleTest, ProfileFromTheEnvironment) {
  struct Case {
    bool no_color;
    std::string colorterm, term;
    ColorProfile want;
  };
  // The first two rows set conflicting inputs to pin the precedence: no_color and a dumb terminal
  // win over COLORTERM. The last shows that an empty environment still gets 16 colours.
  const Case cases[] = {
      {true, "truecolor", "xterm-256color", ColorProfile::kNoColor},
      {false, "truecolor", "dumb", ColorProfile::kNoColor},
      {false, "truecolor", "xterm", ColorProfile::kTrueColor},
      {false, "24bit", "screen", ColorProfile::kTrueColor},
      {false, "", "tmux-256color", ColorProfile::kANSI256},
      {false, "", "xterm", ColorProfile::kANSI},
      {false, "", "", ColorProfile::kANSI},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DetectColorProfile(c.no_color, c.colorterm, c.term), c.want) << c.term;
  }
}

TEST_F(StyleTest, ColoursDegradeToTheProfile) {
  EXPECT_EQ(ColorCodes("#1D1F24", false, ColorProfile::kTrueColor), "38;2;29;31;36");
  EXPECT_EQ(ColorCodes("#1D1F24", true, ColorProfile::kTrueColor), "48;2;29;31;36");
  EXPECT_EQ(ColorCodes("#FF0000", false, ColorProfile::kANSI256), "38;5;196");
  EXPECT_EQ(ColorCodes("#808080", true, ColorProfile::kANSI256), "48;5;244");
  EXPECT_EQ(ColorCodes("#FF0000", false, ColorProfile::kANSI), "91");
  EXPECT_EQ(ColorCodes("#000000", true, ColorProfile::kANSI), "40");
  EXPECT_EQ(ColorCodes("#FF0000", false, ColorProfile::kNoColor), "");
  EXPECT_EQ(ColorCodes("red", false, ColorProfile::kTrueColor), "");
}

// At 16 colours a light, clearly coloured colour keeps its hue though a
// grey is nearer; greyish and dark colours take the nearest colour.
TEST_F(StyleTest, SixteenColoursKeepTheHueOfLightColours) {
  struct Case {
    std::string_view hex, want;
  };
  const Case cases[] = {
      {"#B5E48C", "32"},  // pastel green, nearest to white
      {"#FFD27D", "93"},  // pastel yellow, nearest to white
      {"#AFC6FF", "94"},  // pale blue, nearest to white
      {"#FFC0E0", "95"},  // pale pink, nearest to white
      {"#C5CAD3", "37"},  // bluish light grey stays grey
      {"#6F7683", "90"},  // mid grey
      {"#1B2D70", "30"},  // dark blue stays black
      {"#FFC857", "33"},  // already nearest to a colour
      {"#4C89C8", "94"},
  };
  // #AFC6FF shows the whole path: (175 - 198) / 80 + 4 is about 3.7, which rounds to the blue
  // sector, and bright blue, 12, is the nearer of its pair, hence 94.
  for (const Case& c : cases) {
    EXPECT_EQ(ColorCodes(c.hex, false, ColorProfile::kANSI), c.want) << c.hex;
  }
}

TEST_F(StyleTest, RenderAppliesAttributesPerLine) {
  Style s = Style().Bold().Foreground("#010203");
  EXPECT_EQ(s.Render("a\nb"), "\x1b[1;38;2;1;2;3ma\x1b[0m\n\x1b[1;38;2;1;2;3mb\x1b[0m");
  // Four spaces follow "plain", where a tab stop at column 8 would have given three.
  EXPECT_EQ(Style().Render("plain\tx"), "plain    x");
  // The same Style value loses its colour but keeps bold, because the profile is read when
  // rendering and attributes do not depend on it.
  SetColorProfile(ColorProfile::kNoColor);
  EXPECT_EQ(s.Render("a"), "\x1b[1ma\x1b[0m");
}

TEST_F(StyleTest, FrameSizes) {
  Style panel = Style().Border(BorderKind::kRounded).Padding(1, 1);
  EXPECT_EQ(panel.HorizontalFrameSize(), 4);
  EXPECT_EQ(panel.VerticalFrameSize(), 4);
  EXPECT_EQ(Style().Padding(1, 2).HorizontalFrameSize(), 4);
  EXPECT_EQ(Style().MarginRight(2).MarginBottom(1).VerticalFrameSize(), 1);
}

TEST_F(StyleTest, OuterSizeHoldsBorderAndPadding) {
  // The border and side padding leave 10 - 2 - 2 = 6 cells for text, and the height leaves 4 - 2 =
  // 2 rows, so the wrapped lines after "two" are dropped and the bottom edge stays.
  Style s = Style().Border(BorderKind::kRounded).Padding(0, 1).Width(10).Height(4);
  EXPECT_THAT(SplitLines(s.Render("one two three four five six")),
              ElementsAre("╭────────╮", "│ one    │", "│ two    │", "╰────────╯"));
  Style square = Style().Border(BorderKind::kNormal).Width(5);
  EXPECT_THAT(SplitLines(square.Render("ab")), ElementsAre("┌───┐", "│ab │", "└───┘"));
}

TEST_F(StyleTest, MaximaCutTheFinishedBlock) {
  Style s = Style().MaxWidth(3).MaxHeight(2);
  // Lines are first padded to the widest, 6 cells, and then cut to 3, which is why "xy" keeps one
  // trailing space.
  EXPECT_EQ(s.Render("abcdef\nxy\nz"), "abc\nxy ");
  EXPECT_EQ(Style().MarginRight(2).Render("ab\nc"), "ab  \nc   ");
  EXPECT_EQ(Style().MarginBottom(1).Render("ab"), "ab\n  ");
}

TEST_F(StyleTest, PaddingCarriesTheBackground) {
  SetColorProfile(ColorProfile::kANSI);
  // Padding and text are separate runs, each with its own escape and reset, so the background
  // covers three cells in three pieces.
  EXPECT_EQ(Style().Background("#000000").Padding(0, 1).Render("a"),
            "\x1b[40m \x1b[0m\x1b[40ma\x1b[0m\x1b[40m \x1b[0m");
}

TEST_F(StyleTest, Joins) {
  EXPECT_EQ(JoinHorizontal(Align::kTop, {"a\nbb", "c"}), "a c\nbb ");
  // Two rows are missing beside the three-row block, so one blank goes above "x" and one below.
  EXPECT_EQ(JoinHorizontal(Align::kCenter, {"a\nb\nc", "x"}), "a \nbx\nc ");
  EXPECT_EQ(JoinVertical({"abc", "d\ne"}), "abc\nd  \ne  ");
}

}  // namespace
}  // namespace qob::core::tui
