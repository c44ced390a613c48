// Golden screens: representative models of the packages view and its
// menus, in each theme, drawn into a terminal emulator at 100 by 30; the
// screen text is compared with the files in testdata/ (QOB_UPDATE_GOLDEN=1
// rewrites them) and chosen cells with the theme's colours.

#include "internal/tui/termtest/screen.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/tui/kit.hpp"
#include "internal/tui/fake_test.hpp"
#include "internal/tui/model.hpp"
#include "internal/tui/screen_test_support.hpp"

namespace qob::tui {
namespace {

using ::testing::HasSubstr;

using namespace screentest;

class ScreenTest : public ::testing::TestWithParam<std::string_view> {
 protected:
  // The packages view after an outdated check: app has 0.2.0 waiting.
  model packagesView() {
    model m =
        newModel(base::Background(), {.Theme = std::string(GetParam()), .Actions = fake.actions()});
    Update(m, term::WindowSizeMsg{100, 30});
    Update(m, outdatedMsg{.id = m.tasks.start("outdated", {}).id, .latest = fake.latest});
    return m;
  }
  testing::recorder fake;
};

TEST_P(ScreenTest, PackagesView) {
  model m = packagesView();
  const core::tui::Theme t = core::tui::ThemeByName(GetParam());
  testing::press(m, "j");  // lib, pinned
  auto s = show(m);
  ASSERT_TRUE(s);
  expectGolden(*s, "packages_" + std::string(GetParam()));
  // Row 7 is app with its newer version, row 8 the selected lib.
  EXPECT_THAT(s->Row(7), HasSubstr("app           1.0  → 0.2.0"));
  EXPECT_EQ(s->Fg(7, 5), lowerHex(t.Warning));
  EXPECT_TRUE(s->Bold(7, 5));
  EXPECT_EQ(s->Bg(8, 5), lowerHex(t.Selected));
  EXPECT_EQ(s->Fg(8, 5), lowerHex(t.SelectedText));
  // tool has no active version: nothing was checked, so it is not shown
  // as up to date.
  EXPECT_EQ(s->Fg(9, 5), lowerHex(t.Text));
  EXPECT_EQ(s->Bg(9, 40), lowerHex(t.Panel));
  EXPECT_EQ(s->Bg(1, 3), lowerHex(t.Accent));
  EXPECT_EQ(s->Fg(3, 2), lowerHex(t.PanelBorder));
  EXPECT_EQ(s->Bg(5, 60), lowerHex(t.PanelAlt));
  EXPECT_EQ(s->Bg(0, 0), lowerHex(t.Background));
}

TEST_P(ScreenTest, PackageMenu) {
  model m = packagesView();
  testing::press(m, "enter");
  testing::press(m, "j");
  auto s = show(m);
  ASSERT_TRUE(s);
  expectGolden(*s, "package_menu_" + std::string(GetParam()));
  const core::tui::Theme t = core::tui::ThemeByName(GetParam());
  EXPECT_THAT(s->Row(5), HasSubstr("Actions"));
  EXPECT_THAT(s->Text(), HasSubstr("Upgrade to 0.2.0"));
  // The second item is under the cursor.
  int row = -1;
  for (int r = 0; r < 30; ++r) {
    if (s->Row(r).find("Upgrade to 0.2.0 and prune") != std::string::npos) row = r;
  }
  ASSERT_GE(row, 0);
  EXPECT_EQ(s->Bg(row, 58), lowerHex(t.Selected));
  EXPECT_THAT(s->Row(28), HasSubstr("j/k or arrows move  •  Enter run  •  Esc cancel"));
}

TEST_P(ScreenTest, HostileNamesCannotDriveTheTerminal) {
  fake.packages = {{.Name = "aaa"},
                   {.Name = "evil\x1b]0;pwned\x07\x1b[2J\xc2\x9b"
                            "x\xff",
                    .Type = "cli",
                    .Active = "1.0\x1b[31m",
                    .Repository = "reg.test/\x1b]52;c;aGk=\x07repo"}};
  fake.latest = {};
  model m = packagesView();
  testing::press(m, "j");
  auto s = show(m);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Title(), "");
  EXPECT_THAT(s->Row(1), HasSubstr("qob tui"));
  EXPECT_THAT(s->Row(8), HasSubstr("evil\uFFFD]0;pwned\uFFFD\uFFFD[2J\uFFFDx\uFFFD"));
  EXPECT_THAT(s->Text(), HasSubstr("Repository: reg.test/\uFFFD]52;c;aGk=\uFFFDrepo"));
}

// In a 16-colour terminal the outdated app and the up-to-date lib are
// still drawn in two colours.
TEST_P(ScreenTest, SixteenColoursTellOutdatedFromUpToDate) {
  core::tui::SetColorProfile(core::tui::ColorProfile::kANSI);
  model m = packagesView();
  testing::pressAll(m, {"j", "j"});  // the cursor on tool, below both
  auto s = show(m);
  core::tui::SetColorProfile(core::tui::ColorProfile::kTrueColor);
  ASSERT_TRUE(s);
  ASSERT_THAT(s->Row(7), HasSubstr("app"));
  ASSERT_THAT(s->Row(8), HasSubstr("lib"));
  EXPECT_NE(s->Fg(7, 5), s->Fg(8, 5));
}

// Without colour (NO_COLOR) the cursor row is drawn in reverse video
// across the list panel, and no other row is.
TEST_P(ScreenTest, WithoutColourTheCursorRowIsReversed) {
  core::tui::SetColorProfile(core::tui::ColorProfile::kNoColor);
  model m = packagesView();
  testing::press(m, "j");  // lib
  auto s = show(m);
  core::tui::SetColorProfile(core::tui::ColorProfile::kTrueColor);
  ASSERT_TRUE(s);
  EXPECT_THAT(s->Row(8), HasSubstr("lib"));
  for (int col : {4, 5, 20, 51}) EXPECT_TRUE(s->Reverse(8, col)) << col;
  EXPECT_FALSE(s->Reverse(7, 5));
  EXPECT_FALSE(s->Reverse(8, 60)) << "the details panel";
}

INSTANTIATE_TEST_SUITE_P(Themes, ScreenTest, ::testing::ValuesIn(core::tui::ThemeNames),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace qob::tui
