/*
 * Checks the list cursor, the themes and the text helpers of the kit against exact positions,
 * escape sequences and cell widths. The expected strings spell out true-colour escapes, so the
 * tests rely on that colour profile being active. The profile is state shared by the whole
 * process: the two tests that switch colour off set true colour again before they end. Where
 * styles are involved, they are built after the profile is chosen, because Theme::Styles reads it
 * while building.
 */
#include "core/tui/kit.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/tui/ansi.hpp"

namespace qob::core::tui {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Larger than any list used here, so a move by it has to stop at an end.
constexpr int kFar = 1 << 30;

// The cursor is set before Rebuild so that Rebuild's own clamping is what acts on it: 5 items with
// cursor 9 end at 4.
ListState WithItems(int n, int cursor) {
  ListState l;
  l.Cursor = cursor;
  l.Rebuild(n, [](int) { return true; });
  return l;
}

TEST(ListStateTest, Rebuild) {
  ListState none = WithItems(0, 3);
  EXPECT_THAT(none.Filtered, IsEmpty());
  EXPECT_EQ(none.Cursor, 0);
  EXPECT_EQ(WithItems(5, 9).Cursor, 4);
  EXPECT_EQ(WithItems(5, 2).Cursor, 2);
  ListState even;
  // Scroll 7 lies beyond the four entries that pass, yet Rebuild must leave it as it is;
  // correcting it is the job of ClampScroll.
  even.Scroll = 7;
  even.Rebuild(7, [](int i) { return i % 2 == 0; });
  EXPECT_THAT(even.Filtered, ElementsAre(0, 2, 4, 6));
  EXPECT_EQ(even.Scroll, 7);
}

TEST(ListStateTest, MoveClamps) {
  struct Case {
    int n, cursor, delta, want;
  };
  // The two cases with no items cover the clamp where the last position is -1 and the cursor must
  // still end at 0.
  const Case cases[] = {
      {10, 5, -kFar, 0}, {10, 5, kFar, 9}, {0, 0, kFar, 0}, {0, 0, -kFar, 0},
      {10, 5, 1, 6},     {10, 9, 1, 9},    {10, 0, -1, 0},
  };
  for (const Case& c : cases) {
    ListState l = WithItems(c.n, c.cursor);
    l.Move(c.delta);
    EXPECT_EQ(l.Cursor, c.want) << c.n << " " << c.cursor << " " << c.delta;
  }
}

TEST(ListStateTest, ClampScrollAndIndex) {
  // The cursor at 25 is below a window of 10 rows from 0, so Scroll becomes 25 - 10 + 1 = 16.
  // Later the cursor at 3 is above a window starting at 7, so Scroll drops to 3.
  ListState l = WithItems(30, 25);
  l.ClampScroll(10);
  EXPECT_EQ(l.Scroll, 16);
  l.Cursor = 3;
  l.Scroll = 7;
  l.ClampScroll(10);
  EXPECT_EQ(l.Scroll, 3);
  EXPECT_EQ(ListState{}.Index(), -1);
  ListState odd;
  // Filtered holds 1, 3 and 5, so position 1 stands for item 3: Index gives the item, not the
  // position.
  odd.Rebuild(6, [](int i) { return i % 2 == 1; });
  odd.Cursor = 1;
  EXPECT_EQ(odd.Index(), 3);
}

// Names match exactly, so a capital or a leading space falls back to "slate", and the name after
// an unknown one is therefore "dialog". The empty name is the one value that ValidTheme accepts
// although it is not in ThemeNames.
TEST(ThemeTest, NamesNormaliseAndCycle) {
  EXPECT_EQ(NormalizeThemeName("dialog"), "dialog");
  EXPECT_EQ(NormalizeThemeName("Dialog"), "slate");
  EXPECT_EQ(NormalizeThemeName(" dialog"), "slate");
  EXPECT_EQ(NormalizeThemeName("default"), "slate");
  EXPECT_EQ(NextThemeName("slate"), "dialog");
  EXPECT_EQ(NextThemeName("dialog"), "midnight");
  EXPECT_EQ(NextThemeName("midnight"), "slate");
  EXPECT_EQ(NextThemeName("Midnight"), "dialog");
  EXPECT_EQ(NextThemeName(""), "dialog");
  EXPECT_TRUE(ValidTheme(""));
  EXPECT_TRUE(ValidTheme("midnight"));
  EXPECT_FALSE(ValidTheme("default"));
  EXPECT_FALSE(ValidTheme("Slate"));
}

TEST(ThemeTest, Palettes) {
  EXPECT_EQ(ThemeByName("default").Name, "slate");
  EXPECT_EQ(ThemeByName("").Background, "#1D1F24");
  // The palettes are filled by position, so checking the middle and the last field would show an
  // entry that was dropped or shifted before them.
  Theme dialog = ThemeByName("dialog");
  EXPECT_EQ(dialog.Name, "dialog");
  EXPECT_EQ(dialog.PanelBorder, "#AFC6FF");
  EXPECT_EQ(dialog.Warning, "#FFE08A");
  Theme midnight = ThemeByName("midnight");
  EXPECT_EQ(midnight.Accent, "#FFD166");
  EXPECT_EQ(midnight.SelectedText, "#0C1D33");
}

// Frame sizes count both sides of padding, border and margin. Search, for instance, has a border
// but no vertical padding, which gives 2 rows, and border plus padding across, which gives 4
// columns. Layout code subtracts these sizes, as the panel test below does.
TEST(ThemeTest, StyleFrames) {
  Styles s = ThemeByName("slate").Styles();
  EXPECT_EQ(s.Root.VerticalFrameSize(), 2);
  EXPECT_EQ(s.Root.HorizontalFrameSize(), 4);
  EXPECT_EQ(s.Panel.VerticalFrameSize(), 4);
  EXPECT_EQ(s.PanelAlt.HorizontalFrameSize(), 4);
  EXPECT_EQ(s.Search.VerticalFrameSize(), 2);
  EXPECT_EQ(s.Search.HorizontalFrameSize(), 4);
  for (const Style* st : {&s.Header, &s.Info, &s.Footer}) {
    EXPECT_EQ(st->HorizontalFrameSize(), 2);
    EXPECT_EQ(st->VerticalFrameSize(), 0);
  }
  EXPECT_EQ(s.PanelTitle.VerticalFrameSize(), 1);
}

TEST(PaintTest, BackgroundComesBackAfterEverySpan) {
  const std::string span = Style().Foreground("#FF0000").Render("red");
  const std::string bg = "\x1b[38;2;1;1;1;48;2;2;2;2m";
  // The first line shows 7 cells and gets 3 spaces. The reset that ended the red span comes out in
  // its short form with the colours switched on again behind it.
  EXPECT_EQ(Paint("a " + span + " b\nxy", "#010101", "#020202", 10),
            bg + "a \x1b[38;2;255;0;0mred\x1b[m" + bg + " b   \x1b[m\n" + bg + "xy        \x1b[m");
  // A line longer than the width is painted but not cut.
  EXPECT_EQ(Paint("longer than four", "#010101", "#020202", 4), bg + "longer than four\x1b[m");
}

TEST(ThemeTest, WithoutColourTheSelectedRowIsReversed) {
  // The checks up to the restoring call are EXPECTs, which do not leave the test, so the profile
  // is set back even when one of them fails.
  SetColorProfile(ColorProfile::kNoColor);
  Styles s = ThemeByName("slate").Styles();
  // Width includes the padding: one space, the letter, then three spaces make 5 cells. The spaces
  // are reversed as well, so the bar spans the whole row.
  EXPECT_EQ(s.ListSelected.Width(5).Render("x"),
            "\x1b[7m \x1b[0m\x1b[1;7mx\x1b[0m\x1b[7m   \x1b[0m");
  EXPECT_EQ(s.ListItem.Render("x"), " x ");
  SetColorProfile(ColorProfile::kTrueColor);
  // Code 7 is reverse video. Searching for ";7" works because no component of slate's selected
  // colours begins with a 7: they are 231, 237, 247 and 32, 36, 43. Another palette could match by
  // accident.
  EXPECT_EQ(ThemeByName("slate").Styles().ListSelected.Render("x").find(";7"), std::string::npos);
}

// At 16 colours the rows of the packages list still tell an up-to-date
// package (Success) from an outdated one (Warning) and from an unchecked
// one (Text) by colour in every theme, as they do with more colours.
TEST(ThemeTest, SixteenColoursKeepTheRowRolesApart) {
  // Looping over ThemeNames brings a newly added theme under the same rule.
  for (std::string_view name : ThemeNames) {
    const Theme t = ThemeByName(name);
    const std::string success = ColorCodes(t.Success, false, ColorProfile::kANSI);
    const std::string warning = ColorCodes(t.Warning, false, ColorProfile::kANSI);
    const std::string text = ColorCodes(t.Text, false, ColorProfile::kANSI);
    EXPECT_NE(success, warning) << name;
    EXPECT_NE(success, text) << name;
    EXPECT_NE(warning, text) << name;
  }
}

TEST(PaintTest, WithoutColourOnlyFills) {
  SetColorProfile(ColorProfile::kNoColor);
  // With no colours to restore, the reset keeps its long spelling, and two spaces follow it.
  EXPECT_EQ(Paint("a\x1b[0m", "#010101", "#020202", 3), "a\x1b[0m  ");
  SetColorProfile(ColorProfile::kTrueColor);
}

// A panel's block is exactly its outer size: lines that joining padded
// past the panel, or whose painted padding runs past it, do not add rows.
TEST(OuterTest, GivesABlockOfExactlyItsSize) {
  Styles s = ThemeByName("slate").Styles();
  const std::string block = JoinVertical({s.PanelTitle.Render("Title"), s.Text.Render("one"),
                                          s.Empty.Render("a hint wider than the panel")});
  for (int width : {12, 20, 40}) {
    // The frame takes 4 columns, leaving 8, 16 and 36. The hint is 27 cells long, so it overflows
    // the two narrower panels and fits the widest.
    const int inner = width - s.PanelAlt.HorizontalFrameSize();
    std::vector<std::string> lines =
        SplitLines(Outer(s.PanelAlt, width, 10).Render(Paint(block, "#FFFFFF", "#000000", inner)));
    // An ASSERT, because the lines are indexed below. Row 0 is the border and row 1 the padding,
    // so the title is on row 2, its bottom margin on row 3 and "one" on row 4.
    ASSERT_EQ(lines.size(), 10u) << width;
    for (const std::string& l : lines) EXPECT_EQ(StringWidth(l), width) << width;
    EXPECT_THAT(lines[2], ::testing::HasSubstr("Title")) << width;
    EXPECT_THAT(lines[4], ::testing::HasSubstr("one")) << width;
  }
}

TEST(TruncateTest, CutsByDisplayWidth) {
  struct Case {
    std::string text;
    int width;
    std::string want;
  };
  // Up to width 3 there is no room for dots, so the text is simply cut. A wide character that
  // would cross the limit is left out whole: "ab日" at 3 gives "ab", one cell short. Combining
  // accents take no cell of their own.
  const Case cases[] = {
      {"abcdefgh", 5, "ab..."}, {"abcdefgh", 3, "abc"},
      {"abc", 3, "abc"},        {"abc", 0, ""},
      {"abc", -2, ""},          {"日日日日日日日日日日", 8, "日日..."},
      {"日日日", 6, "日日日"},  {"ab日", 3, "ab"},
      {"😀😀😀😀", 6, "😀..."},      {"e\u0301e\u0301e\u0301", 3, "e\u0301e\u0301e\u0301"},
  };
  for (const Case& c : cases) EXPECT_EQ(Truncate(c.text, c.width), c.want) << c.text;
  EXPECT_EQ(TruncateBlock("abcdefgh\nab", 5), "ab...\nab");
}

TEST(WrapStyledTest, WrapsAndStylesEachLine) {
  Style bold = Style().Bold();
  EXPECT_THAT(WrapStyled("   ", 10, bold), ElementsAre(bold.Render("")));
  // The last line is padded to the wrap width before it is styled, hence the two spaces after
  // "three".
  EXPECT_THAT(WrapStyled("one two three", 7, bold),
              ElementsAre(bold.Render("one two"), bold.Render("three  ")));
  EXPECT_THAT(WrapStyled("abcdefghij", 4, Style()), ElementsAre("abcd", "efgh", "ij  "));
}

TEST(KeyValueTest, CutsTheValueToTheRest) {
  Styles s = ThemeByName("slate").Styles();
  // "Tag: " takes 5 of the 12 cells and leaves 7 for the value, so the long one becomes four
  // letters and three dots. "Description: " needs 13, so its value is dropped.
  auto kv = KeyValue(s, 12);
  EXPECT_EQ(kv("Tag", "1.2.3"), s.Key.Render("Tag: ") + s.Value.Render("1.2.3"));
  EXPECT_EQ(kv("Tag", "a-long-value"), s.Key.Render("Tag: ") + s.Value.Render("a-lo..."));
  EXPECT_EQ(kv("Description", "x"), s.Key.Render("Description: "));
  EXPECT_EQ(StringWidth(kv("Tag", "a-long-value")), 12);
}

TEST(FirstNonEmptyTest, PicksTheFirst) {
  EXPECT_EQ(FirstNonEmpty({"", "b", "c"}), "b");
  EXPECT_EQ(FirstNonEmpty({"", ""}), "");
  EXPECT_EQ(FirstNonEmpty({}), "");
}

}  // namespace
}  // namespace qob::core::tui
