// Golden screens at the sizes users run the UI in below the usual 100 by
// 30: 70 by 30, 80 by 24 and the smallest size that draws the full frame.
// Each view's screen text is compared with testdata/<view>-<cols>x<rows>.txt
// and is the same in every theme below the header; every frame is exactly the window's
// size, each panel ends on the row above the search bar, and an open
// menu's items are single-spaced with its last item and hint inside the
// panel.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/tui/ansi.hpp"
#include "core/tui/kit.hpp"
#include "internal/tui/fake_test.hpp"
#include "internal/tui/model.hpp"
#include "internal/tui/screen_test_support.hpp"
#include "internal/tui/views_test_support.hpp"

namespace qob::tui {
namespace {

using ::testing::HasSubstr;
using namespace screentest;

struct WindowSize {
  int cols, rows;
};

// The packages view of the shared fixture after an outdated check, the
// cursor on lib.
model sizedPackagesModel(const std::string& theme, WindowSize size, testing::recorder& fake) {
  model m =
      viewtest::newSizedModel({.Theme = theme, .Actions = fake.actions()}, size.cols, size.rows);
  Update(m, outdatedMsg{.id = m.tasks.start("outdated", {}).id, .latest = fake.latest});
  testing::press(m, "j");
  return m;
}

struct SizedView {
  std::string name;
  model (*make)(const std::string& theme, WindowSize size, testing::recorder& fake);
};

const std::vector<SizedView> kViews = {
    {"packages", sizedPackagesModel},
    {"packages-empty",
     [](const std::string& theme, WindowSize size, testing::recorder& fake) {
       fake.packages.clear();
       return sizedPackagesModel(theme, size, fake);
     }},
    {"package-menu",
     [](const std::string& theme, WindowSize size, testing::recorder& fake) {
       model m = sizedPackagesModel(theme, size, fake);
       testing::press(m, "k");  // app: upgrade, use, pin, prune, browse, manual, attestations
       testing::press(m, "enter");
       testing::pressAll(m, {"j", "j"});
       return m;
     }},
    {"browse",
     [](const std::string& theme, WindowSize size, testing::recorder&) {
       return viewtest::browseModel(theme, size.cols, size.rows);
     }},
    // A menu of 300 items scrolled to its middle: marks above and below.
    {"long-menu",
     [](const std::string& theme, WindowSize size, testing::recorder& fake) {
       model m = sizedPackagesModel(theme, size, fake);
       menu mn{.title = "Pick a version"};
       for (int i = 0; i < 299; ++i) mn.items.push_back({.label = fmt::format("Use 1.{}", i)});
       mn.items.push_back({.label = "Cancel"});
       openMenu(m, mn);
       for (int i = 0; i < 150; ++i) testing::press(m, "j");
       return m;
     }},
};

const std::vector<WindowSize> kSizes = {{70, 30}, {80, 24}, {44, 17}};

// The row of the first line of the screen that holds text at or after
// from; -1 when none does.
int firstRowWith(const termtest::Screen& s, std::string_view text, int from = 0) {
  for (int r = from; r < s.rows(); ++r) {
    if (s.Row(r).find(text) != std::string::npos) return r;
  }
  return -1;
}

TEST(SizeScreens, EveryViewFitsItsWindowInEveryTheme) {
  for (WindowSize size : kSizes) {
    for (const SizedView& v : kViews) {
      const std::string golden =
          v.name + "-" + std::to_string(size.cols) + "x" + std::to_string(size.rows);
      std::string slate_text;
      for (std::string_view theme : core::tui::ThemeNames) {
        SCOPED_TRACE(golden + " " + std::string(theme));
        testing::recorder fake;
        model m = v.make(std::string(theme), size, fake);
        // The frame is the window: as many lines as rows, each as wide as
        // the window.
        const std::vector<std::string> lines = core::tui::SplitLines(render(m));
        ASSERT_EQ(static_cast<int>(lines.size()), size.rows);
        for (const std::string& line : lines) {
          EXPECT_EQ(core::tui::StringWidth(line), size.cols) << viewtest::plain(line);
        }
        auto s = show(m);
        ASSERT_TRUE(s);
        // Below the header, which names the theme, every theme shows the
        // same text.
        std::string below_header;
        for (int r = 2; r < s->rows(); ++r) below_header += s->Row(r) + "\n";
        if (theme == core::tui::ThemeNames[0]) {
          expectGolden(*s, golden);
          slate_text = below_header;
        } else {
          keepColours(*s, golden + "-" + std::string(theme));
          EXPECT_EQ(below_header, slate_text);
        }
        // The panels close on the row above the search bar, and the status
        // line shows under it.
        const int search = firstRowWith(*s, "Search");
        ASSERT_GT(search, 0);
        EXPECT_THAT(s->Row(search - 2), HasSubstr("╰")) << s->Text();
        EXPECT_THAT(s->Row(search - 2), HasSubstr("╯"));
        EXPECT_THAT(s->Row(search + 1), HasSubstr("└"));
        EXPECT_FALSE(viewtest::plain(s->Row(search + 2)).find_first_not_of(' ') ==
                     std::string::npos)
            << "the status line";
        if (v.name == "package-menu") {
          // Single-spaced items; the selected one and the hint inside the
          // panel.
          const int hint = firstRowWith(*s, "Enter runs");
          ASSERT_GT(hint, 0);
          EXPECT_LT(hint, search - 2);
          if (const int first = firstRowWith(*s, "Upgrade to 0.2.0"); first > 0) {
            EXPECT_THAT(s->Row(first + 1), HasSubstr("Upgrade to 0.2.0 and"));
          }
          const int selected = firstRowWith(*s, "Use (sw");
          ASSERT_GT(selected, 0);
          EXPECT_LT(selected, hint);
          EXPECT_EQ(s->Bg(selected, size.cols - 8),
                    lowerHex(core::tui::ThemeByName(theme).Selected));
        }
        if (v.name == "packages-empty") {
          // The message keeps its colour on the line it wraps to (the
          // list's text starts in column 4).
          const int r = firstRowWith(*s, "No packages") + 1;
          ASSERT_GT(r, 0);
          EXPECT_EQ(s->Fg(r, 4), lowerHex(core::tui::ThemeByName(theme).Muted));
        }
        if (v.name == "long-menu") {
          const int selected = firstRowWith(*s, "Use 1.150");
          ASSERT_GT(selected, 0);
          EXPECT_EQ(s->Bg(selected, size.cols - 8),
                    lowerHex(core::tui::ThemeByName(theme).Selected));
          EXPECT_GT(firstRowWith(*s, "↓ more below"), selected);
          EXPECT_GT(selected, firstRowWith(*s, "↑ more above"));
          EXPECT_LT(firstRowWith(*s, "Enter runs"), search - 2);
        }
        const core::tui::Theme t = core::tui::ThemeByName(theme);
        EXPECT_EQ(s->Bg(0, 0), lowerHex(t.Background));
        EXPECT_EQ(s->Bg(1, 3), lowerHex(t.Accent));
        EXPECT_EQ(s->Fg(3, 2), lowerHex(t.PanelBorder));
      }
    }
  }
}

}  // namespace
}  // namespace qob::tui
