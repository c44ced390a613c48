// Golden screens of the browse, registries and document views: a
// representative model of each, rendered at 100 by 30 in every theme and
// fed into a terminal emulator. The screen text is compared with the
// expectation under testdata/, the colours of chosen cells with the
// theme's palette. QOB_UPDATE_GOLDEN=1 rewrites the
// expectations.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/tui/model.hpp"
#include "internal/tui/screen_test_support.hpp"
#include "internal/tui/termtest/screen.hpp"
#include "internal/tui/views_test_support.hpp"

namespace qob::tui {
namespace {

using namespace viewtest;
using testing::press;
using testing::settle;

using namespace screentest;

// Starts the model in the browse view with stubbed actions, lets the start-up work finish, then
// fills in the registries and switches to them by key. The three rows differ on purpose: one is
// the default, one has a prefix and a logged-in user, and one carries a login error, so the golden
// text covers each way a row can look.
model registriesModel(const std::string& theme) {
  Options o{.Path = "reg.example/team", .StartView = "browse", .Theme = theme};
  // An empty level is enough here: start-up can finish without a registry, and none of its content
  // belongs to the screen under test.
  o.Browse = [](const base::Context&, std::string_view) -> base::Result<ociclient::BrowseResult> {
    return ociclient::BrowseResult{};
  };
  o.Actions.Registries = [](const base::Context&) -> base::Result<std::vector<Registry>> {
    return std::vector<Registry>{
        {.Name = "zorvik",
         .Path = "registry.zorvik.dev",
         .Default = true,
         .Host = "registry.zorvik.dev"},
        {.Name = "work",
         .Path = "reg.example/team",
         .Host = "reg.example",
         .Prefix = "team",
         .User = "alice"},
        {.Name = "lab",
         .Path = "127.0.0.1:5000",
         .Host = "127.0.0.1:5000",
         .LoginErr = "secret store locked"},
    };
  };
  o.Actions.AddRegistry = [](std::string_view, std::string_view, std::string_view) {
    return base::Error();
  };
  model m = newSizedModel(o);
  settle(m, Init(m));
  // The start-up list, then the one with the login state.
  m.opts.Registries = m.rg.regs = *m.opts.Actions.Registries(base::Background());
  // Pressed only after both lists hold the three registries, since the screen is drawn from the
  // state this key leaves behind.
  press(m, "R");
  return m;
}

// Opens straight in the manual view, so no key is needed. The content stub ignores which topic is
// asked for and returns one page with headings, emphasis, inline code, a list, a table, a code
// block and a quote, so each golden file exercises these Markdown forms at once.
model documentModel(const std::string& theme) {
  Options o{.StartView = "manual", .Theme = theme};
  o.Manual = {{"start", "Getting started"},
              {"browse", "Browsing registries"},
              {"trust", "Trust and signatures"}};
  o.ManualContent = [](std::string_view) -> std::pair<std::string, bool> {
    return {
        "# Getting started\n\nInstall a package with `qob install` and **keep** it current.\n\n"
        "## Steps\n\n- Add a registry\n- Browse it\n- Install\n\n"
        "| Command | What |\n|---|---|\n| qob list | installed packages |\n\n"
        "```\nqob install reg.example/team/app:1.1.0\n```\n\n> Signed packages only.\n",
        true};
  };
  model m = newSizedModel(o);
  settle(m, Init(m));
  return m;
}

struct View {
  std::string name;
  // A plain function pointer, so only free functions and lambdas without captures fit. browseModel
  // has further defaulted parameters, which a pointer does not carry, and is therefore wrapped in
  // a lambda below.
  model (*make)(const std::string&);
  int selected_row;  // a row of the list drawn selected
};

// Builds a fresh model for each pair of view and theme, so no state leaks between runs. The golden
// name joins the two, as in browse-slate.
TEST(ViewScreens, GoldenInEveryTheme) {
  for (const View& v :
       std::vector<View>{{"browse", [](const std::string& t) { return browseModel(t); }, 10},
                         {"registries", registriesModel, 8},
                         {"document", documentModel, 7}}) {
    for (std::string_view theme : core::tui::ThemeNames) {
      SCOPED_TRACE(v.name + " " + std::string(theme));
      core::tui::Theme t = core::tui::ThemeByName(theme);
      model m = v.make(std::string(theme));
      auto screen = show(m);
      ASSERT_TRUE(screen);
      expectGolden(*screen, v.name + "-" + std::string(theme));
      // Cells are addressed as row, then column, both counted from 0. The fixed positions hold for
      // the default window of 100 by 30; a layout change that moves a panel must move them too.
      EXPECT_EQ(screen->Bg(0, 0), lowerHex(t.Background));
      EXPECT_EQ(screen->Bg(1, 3), lowerHex(t.Accent));       // the header
      EXPECT_EQ(screen->Fg(3, 2), lowerHex(t.PanelBorder));  // the list panel's border
      EXPECT_EQ(screen->Bg(5, 4), lowerHex(t.Panel));        // inside the list panel
      EXPECT_EQ(screen->Fg(5, 4), lowerHex(t.Accent));       // its title
      // Column 6 lies inside the text of the list row, so background and foreground are both
      // checked on the same selected cell.
      EXPECT_EQ(screen->Bg(v.selected_row, 6), lowerHex(t.Selected));
      EXPECT_EQ(screen->Fg(v.selected_row, 6), lowerHex(t.SelectedText));
      EXPECT_EQ(screen->Bg(5, 60), lowerHex(t.PanelAlt));  // inside the details panel
    }
  }
}

// Rows of wide characters are cut by their width on the screen: each stays
// one row, so the list shows its 15 rows and the cursor row stays among
// them.
TEST(ViewScreens, WideTextRowsStayOneRowEach) {
  Options o{.Path = "reg/app", .StartView = "browse"};
  o.Browse = [](const base::Context&, std::string_view) -> base::Result<ociclient::BrowseResult> {
    // Gives 40 tags, t00 to t39, more than the 15 rows that fit, so the list has to scroll. Tags
    // starts as an empty vector because push_back goes through it and needs a value there. Two
    // digits keep t20 from matching another tag.
    ociclient::BrowseResult r{.Tags = std::vector<std::string>{}};
    for (int i = 0; i < 40; ++i) r.Tags->push_back(fmt::format("t{:02}", i));
    return r;
  };
  o.Describe = [](const base::Context&, std::string_view,
                  std::string_view tag) -> base::Result<ociclient::TagDetails> {
    std::string wide;
    // Thirty full-width letters take 60 columns but 90 bytes in UTF-8, so cutting by bytes or by
    // characters would give a different length than cutting by columns.
    for (int i = 0; i < 30; ++i) wide += "Ｗ";
    return ociclient::TagDetails{.Tag = std::string(tag), .Version = wide};
  };
  model m = newSizedModel(o);
  settle(m, Init(m));
  // The level has no namespaces or repositories, so the cursor starts on t00 and 20 steps bring it
  // to t20, past the first 15 rows.
  for (int i = 0; i < 20; ++i) press(m, "j");
  auto screen = show(m);
  ASSERT_TRUE(screen);
  int rows = 0, cursor_row = -1;
  for (int r = 0; r < screen->rows(); ++r) {
    // The [tag] mark identifies list rows; a row that wrapped or pushed others out would change
    // the count.
    if (screen->Row(r).find("[tag]") == std::string::npos) continue;
    ++rows;
    if (screen->Row(r).find("t20") != std::string::npos) cursor_row = r;
  }
  EXPECT_EQ(rows, 15) << screen->Text();
  ASSERT_GE(cursor_row, 0) << screen->Text();
  // The options name no theme, so the colours expected are those of slate, the default.
  EXPECT_EQ(screen->Bg(cursor_row, 6), lowerHex(core::tui::ThemeByName("slate").Selected));
}

TEST(ViewScreens, HostileRegistryTextNeitherTitlesNorClears) {
  Options o{.Path = "reg/app", .StartView = "browse"};
  o.Browse = [](const base::Context&, std::string_view) -> base::Result<ociclient::BrowseResult> {
    return ociclient::BrowseResult{
        .Entries = {{.Name = "x\x1b]0;pwned\x07"}},
        .Tags = std::vector<std::string>{"1.0", "../../x", "t\x1b]52;c;ZXZpbA==\x07"}};
  };
  o.Describe = [](const base::Context&, std::string_view,
                  std::string_view tag) -> base::Result<ociclient::TagDetails> {
    // The description mixes escape sequences, a C1 control character in its two-byte UTF-8 form
    // and a byte that is not valid UTF-8. The literal is split before 31m because a hex escape
    // would otherwise swallow the digits that follow it.
    return ociclient::TagDetails{.Tag = std::string(tag),
                                 .Version = "\x1b]0;pwned\x07",
                                 .Description =
                                     "clear\x1b[2J\x1b[Hme \xc2\x9b"
                                     "31m\xff",
                                 .License = "\x1b]52;c;ZXZpbA==\x07"};
  };
  model m = newSizedModel(o);
  settle(m, Init(m));
  auto screen = show(m);
  ASSERT_TRUE(screen);
  // The emulator would report a title if one of the title sequences had reached it unchanged.
  EXPECT_EQ(screen->Title(), "");
  const std::string text = screen->Text();
  // Of one namespace and three tags only the tag 1.0 is left: names with control characters and
  // the path-like ../../x are dropped before counting.
  EXPECT_NE(text.find("Namespaces: 0  Repositories: 0  Tags: 1"), std::string::npos) << text;
  // Each control character or invalid byte becomes one replacement character, and the printable
  // rest of a sequence stays as text: ESC [2J shows as the replacement character and [2J.
  EXPECT_NE(text.find("clear\uFFFD[2J\uFFFD[Hme \uFFFD31m\uFFFD"), std::string::npos) << text;
  EXPECT_EQ(text.find("../../x"), std::string::npos);
  EXPECT_NE(text.find("Theme: slate"), std::string::npos);  // the header was not cleared away
}

}  // namespace
}  // namespace qob::tui
