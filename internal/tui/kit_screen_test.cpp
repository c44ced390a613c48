// The kit's output as a real terminal emulator shows it: a painted panel
// keeps its background behind and after every styled span, its border in
// the border colour, and sanitised outside text draws as replacement
// characters without moving the cursor or setting the title.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "core/tui/kit.hpp"
#include "core/tui/sanitize.hpp"
#include "internal/tui/termtest/screen.hpp"

namespace qob::tui {
namespace {

using core::tui::Outer;
using core::tui::Paint;
using ::testing::StartsWith;

std::string Lower(std::string hex) {
  for (char& c : hex) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return hex;
}

// Shows block at the top left of a fresh 40 by 8 terminal.
std::unique_ptr<termtest::Screen> Show(const std::string& block) {
  auto s = termtest::Screen::Open(40, 8);
  EXPECT_TRUE(s) << s.error().message();
  if (!s) return nullptr;
  std::string bytes = "\x1b[H" + block + "\x1b[0m";
  EXPECT_EQ(::write((*s)->fd(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  EXPECT_TRUE((*s)->WaitFor(
      [&](const termtest::Screen& sc) { return sc.Output().size() >= bytes.size(); }));
  return std::move(*s);
}

TEST(KitScreenTest, PaintedPanelKeepsItsColours) {
  for (std::string_view name : core::tui::ThemeNames) {
    SCOPED_TRACE(std::string(name));
    core::tui::Theme t = core::tui::ThemeByName(name);
    core::tui::Styles st = t.Styles();
    auto kv = core::tui::KeyValue(st, 16);
    std::string content = kv("Tag", "1.0") + "\n" + st.Empty.Render("none");
    std::string panel = Outer(st.Panel, 20, 6).Render(Paint(content, t.Text, t.Panel, 20 - 4));
    auto screen = Show(Paint(panel, t.Text, t.Background, 24));
    ASSERT_TRUE(screen);
    EXPECT_THAT(screen->Row(0), StartsWith("╭──────────────────╮    "));
    EXPECT_THAT(screen->Row(2), StartsWith("│ Tag: 1.0         │    "));
    EXPECT_EQ(screen->Fg(0, 0), Lower(t.PanelBorder));
    EXPECT_EQ(screen->Bg(0, 0), Lower(t.Background));
    // The key in its colour, bold, on the panel; the value and the rest
    // of the line after the spans' resets still on the panel.
    EXPECT_EQ(screen->Fg(2, 2), Lower(t.Accent));
    EXPECT_TRUE(screen->Bold(2, 2));
    for (int col : {1, 2, 7, 9, 15, 18}) EXPECT_EQ(screen->Bg(2, col), Lower(t.Panel)) << col;
    EXPECT_EQ(screen->Fg(3, 2), Lower(t.Muted));
    EXPECT_EQ(screen->Bg(3, 10), Lower(t.Panel));
    // Past the panel, the block's own background.
    EXPECT_EQ(screen->Bg(2, 22), Lower(t.Background));
  }
}

TEST(KitScreenTest, SanitisedOutsideTextCannotDriveTheTerminal) {
  const std::string hostile =
      "a\x1b]0;pwned\x07"
      "b\x1b[2J\x1b[Hc\xc2\x9b"
      "31md\xff";
  core::tui::Styles st = core::tui::ThemeByName("slate").Styles();
  auto screen = Show("keep this line\r\n" + st.Text.Render(core::tui::SafeLine(hostile)));
  ASSERT_TRUE(screen);
  EXPECT_EQ(screen->Title(), "");
  EXPECT_THAT(screen->Row(0), StartsWith("keep this line"));
  EXPECT_THAT(screen->Row(1), StartsWith("a\xEF\xBF\xBD]0;pwned\xEF\xBF\xBD"
                                         "b\xEF\xBF\xBD[2J\xEF\xBF\xBD[Hc\xEF\xBF\xBD"
                                         "31md\xEF\xBF\xBD "));
}

}  // namespace
}  // namespace qob::tui
