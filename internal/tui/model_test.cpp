// The message loop driven without a terminal: key routing, the common
// keys, Esc and filter mode, the theme cycle, the info line, the footer,
// the layout numbers, and what a hand-over's end does.

#include "internal/tui/model.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/base/unicode.hpp"
#include "core/tui/ansi.hpp"
#include "internal/tui/fake_test.hpp"

namespace qob::tui {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::press;
using testing::pressAll;
using testing::recorder;
using testing::settle;
using ::testing::StartsWith;

class ModelTest : public ::testing::Test {
 protected:
  // A model on the fake actions, sized width by height.
  model make(Options opts = {}, int width = 100, int height = 30) {
    if (!opts.Actions.ListPackages) opts.Actions = fake.actions();
    model m = newModel(base::Background(), opts);
    Update(m, term::WindowSizeMsg{width, height});
    return m;
  }
  // The footer's two lines as drawn (plain text, frame stripped).
  static std::string footer(const model& m) { return renderFooter(m, 1000); }

  recorder fake;
};

// Each kind of task that had no owner before: a newer one of its kind
// replaces it (cancelled, its answer dropped), and one owned by a view
// ends when the view is left. The commands are run after the keys, as a
// busy worker would start them late.
TEST_F(ModelTest, EveryTaskEndsWhenReplacedOrItsOwnerIsLeft) {
  std::vector<std::string> ran;  // each call, and whether it was cancelled when it ran
  auto note = [&ran](std::string what, const base::Context& ctx) {
    ran.push_back(what + (ctx.Err() ? " cancelled" : ""));
  };
  Options o;
  o.Actions = fake.actions();
  o.Actions.Outdated =
      [&](const base::Context& ctx) -> base::Result<std::map<std::string, std::string>> {
    note("outdated", ctx);
    return std::map<std::string, std::string>{};
  };
  o.Actions.SetupPlan = [&](const base::Context& ctx,
                            bool verify) -> base::Result<std::vector<setup::Change>> {
    note(verify ? "plan" : "count", ctx);
    return std::vector<setup::Change>{};
  };
  o.Actions.Registries = [&](const base::Context& ctx) -> base::Result<std::vector<Registry>> {
    note("registries", ctx);
    return std::vector<Registry>{};
  };
  struct Case {
    std::string name;
    std::function<std::vector<term::Cmd>(model&)> steps;  // the commands, oldest first
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"a newer outdated check",
       [](model& m) {
         return std::vector<term::Cmd>{Update(m, testing::key("o")), Update(m, testing::key("r"))};
       },
       {"outdated cancelled", "outdated"}},
      {"a newer hand-over's end",
       [](model& m) {
         return std::vector<term::Cmd>{Update(m, execDoneMsg{.label = "a"}),
                                       Update(m, execDoneMsg{.label = "b"})};
       },
       {"outdated cancelled", "count cancelled", "outdated", "count"}},
      {"the registries view left",
       [](model& m) {
         term::Cmd load = Update(m, testing::key("R"));
         Update(m, testing::key("esc"));
         return std::vector<term::Cmd>{load};
       },
       {"registries cancelled"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model m = make(o);
    settle(m, Init(m));
    ran.clear();
    for (const term::Cmd& cmd : c.steps(m)) {
      for (const term::Msg& msg : term::RunInline(cmd).msgs) settle(m, Update(m, msg));
    }
    EXPECT_THAT(ran, ElementsAreArray(c.want));
    EXPECT_FALSE(m.pk.outdatedLoading) << "the newest check's answer counts";
  }
}

TEST_F(ModelTest, NewModelDefaults) {
  model m = make();
  EXPECT_EQ(m.opts.Title, "qob tui");
  EXPECT_EQ(m.themeName, "slate");
  EXPECT_EQ(m.view, viewPackages);
  EXPECT_EQ(m.pk.pkgs.size(), 3u);
  EXPECT_THAT(m.status, StartsWith("Enter: actions for the package"));

  struct startCase {
    std::string start, theme;
    bool packages, manual;
    viewKind want;
    std::string wantTheme;
  } cases[] = {
      {"manual", "default", true, false, viewPackages, "slate"},
      {"manual", "", false, false, viewBrowse, "slate"},
      {"manual", "midnight", true, true, viewManual, "midnight"},
      {"browse", "Dialog", true, false, viewBrowse, "slate"},
      {"nonsense", "dialog", true, false, viewPackages, "dialog"},
  };
  for (const startCase& c : cases) {
    SCOPED_TRACE(c.start + "/" + c.theme);
    Options o{.StartView = c.start, .Theme = c.theme};
    if (c.packages) o.Actions = fake.actions();
    if (c.manual) o.Manual = {{.Slug = "readme", .Title = "Read me"}};
    model mm = newModel(base::Background(), o);
    EXPECT_EQ(mm.view, c.want);
    EXPECT_EQ(mm.themeName, c.wantTheme);
    if (c.want == viewManual) {
      EXPECT_EQ(mm.man.prev, viewPackages);
    }
  }
}

TEST_F(ModelTest, BrowseWithoutPathHintsHowToPickARegistry) {
  model m = newModel(base::Background(), {.StartView = "browse"});
  EXPECT_EQ(m.view, viewBrowse);
  EXPECT_THAT(m.status, StartsWith("No registry to browse: R picks one"));
}

TEST_F(ModelTest, ListFailureStillOpensWithTheError) {
  fake.listErr = base::NewError("store is broken");
  model m = make();
  EXPECT_EQ(m.view, viewPackages);
  std::vector<std::string> rows = testing::plainRows(m);
  EXPECT_THAT(rows[7], HasSubstr("store is broken"));
  EXPECT_THAT(rows[5], HasSubstr("Select a package to see details."));
  EXPECT_THAT(infoText(m), StartsWith("Packages: 0  Versions: 0  Visible: 0"));
}

TEST_F(ModelTest, InitChecksOutdatedAndCountsSetup) {
  fake.plan = {{.Package = "app", .Action = "create"},
               {.Package = "app", .Action = "unchanged"},
               {.Package = "lib", .Action = "blocked"}};
  model m = make();
  term::Cmd first = Init(m);
  EXPECT_TRUE(m.pk.outdatedLoading);
  EXPECT_EQ(infoText(m), "Packages: 3  Versions: 5  Visible: 3  Outdated: checking...");
  settle(m, first);
  EXPECT_THAT(fake.calls(), ElementsAre("Outdated", "SetupPlan false"));
  EXPECT_EQ(infoText(m), "Packages: 3  Versions: 5  Visible: 3  Outdated: 1  Setup: 2 pending (S)");
  EXPECT_FALSE(m.menu) << "the start-up count opens no menu";
}

TEST_F(ModelTest, OutdatedFailureKeepsThePreviousMap) {
  model m = make();
  settle(m, Init(m));
  Update(m, outdatedMsg{.id = m.tasks.start("outdated", {}).id,
                        .err = base::NewError("registry down")});
  EXPECT_THAT(infoText(m), HasSubstr("  Outdated: check failed"));
  EXPECT_EQ(m.pk.latest.at("app"), "0.2.0");
}

// The outdated check runs without the UI's call limit over it (the action
// limits each registry call), and a package it could not reach is shown as
// not checked, neither as up to date nor as outdated; the info line counts
// it. A package without an active version (tool) has nothing the check
// asks about: it is not shown as up to date either.
TEST_F(ModelTest, AnUncheckedPackageIsNotShownUpToDate) {
  Options o{.CallTimeout = std::chrono::milliseconds(1)};
  o.Actions = fake.actions();
  bool limited = true;
  o.Actions.Outdated =
      [&](const base::Context& ctx) -> base::Result<std::map<std::string, std::string>> {
    limited = ctx.Deadline().has_value();
    return std::map<std::string, std::string>{{"app", "0.2.0"}, {"lib", ""}};
  };
  model m = make(o);
  settle(m, Init(m));
  EXPECT_FALSE(limited);
  EXPECT_THAT(infoText(m), HasSubstr("  Outdated: 1 (1 not checked)"));
  press(m, "j");  // lib
  const std::string frame = core::tui::JoinLines(testing::plainRows(m));
  EXPECT_THAT(frame, HasSubstr("lib           2.0  (pinned)  (not checked)"));
  EXPECT_THAT(frame, HasSubstr("Latest: not checked"));
  EXPECT_THAT(frame, Not(HasSubstr("up to date")));
  press(m, "j");  // tool
  EXPECT_THAT(core::tui::JoinLines(testing::plainRows(m)), Not(HasSubstr("up to date")));
  EXPECT_FALSE(m.pk.upToDate(*m.pk.current()));
  press(m, "g");  // app, outdated
  EXPECT_FALSE(m.pk.upToDate(*m.pk.current()));

  // Nothing reached: no count reads as "all up to date".
  Update(m,
         outdatedMsg{.id = m.tasks.start("outdated", {}).id, .latest = {{"app", ""}, {"lib", ""}}});
  EXPECT_THAT(infoText(m), HasSubstr("  Outdated: 0 (2 not checked)"));
}

TEST_F(ModelTest, EscClearsThenQuits) {
  model m = make();
  EXPECT_FALSE(press(m, "/").quit);
  EXPECT_TRUE(m.filtering);
  EXPECT_EQ(m.status, "Filter mode. Type to narrow the list, Enter/Esc leaves search.");
  pressAll(m, {"a", "p"});
  EXPECT_EQ(m.pk.list.Filtered.size(), 1u);
  EXPECT_FALSE(press(m, "esc").quit);
  EXPECT_FALSE(m.filtering);
  EXPECT_EQ(m.filter.Value(), "ap");
  EXPECT_EQ(m.status, defaultStatus(m)) << "filter mode's hint went with it";
  press(m, "/");  // continues the text
  press(m, "p");
  EXPECT_EQ(m.filter.Value(), "app");
  press(m, "enter");
  EXPECT_FALSE(press(m, "esc").quit);
  EXPECT_EQ(m.status, "Filter cleared.");
  EXPECT_EQ(m.pk.list.Filtered.size(), 3u);
  EXPECT_TRUE(press(m, "esc").quit);
  EXPECT_EQ(m.selected, "");
}

TEST_F(ModelTest, QuitKeys) {
  for (std::string k : {"q", "ctrl+c", "esc"}) {
    model m = make();
    EXPECT_TRUE(press(m, k).quit) << k;
  }
  model m = make();
  press(m, "/");
  EXPECT_FALSE(press(m, "q").quit) << "q is typed into the filter";
  EXPECT_EQ(m.filter.Value(), "q");
  EXPECT_TRUE(press(m, "ctrl+c").quit) << "Ctrl+C quits from the filter too";
}

// A key pressed with Alt is no key of the UI: it neither quits nor moves,
// in the views or in the filter field.
TEST_F(ModelTest, AltKeysAreIgnored) {
  model m = make();
  for (std::string text : {"j", "q", "G"}) {
    const term::Key alt{.Type = "runes", .Text = text, .Alt = true};
    testing::settled s = settle(m, Update(m, alt));
    EXPECT_FALSE(s.quit) << text;
    EXPECT_EQ(m.pk.list.Cursor, 0) << text;
  }
  press(m, "/");
  Update(m, term::Key{.Type = "runes", .Text = "j", .Alt = true});
  EXPECT_EQ(m.filter.Value(), "");
}

TEST_F(ModelTest, FilterMatchesNameAndTypeIgnoringCaseAndSpaces) {
  model m = make();
  struct filterCase {
    std::string text;
    std::vector<int> want;
  } cases[] = {{"", {0, 1, 2}}, {"pkg", {1}}, {"  APP ", {0}}, {"cli", {0, 2}}, {"zzz", {}}};
  for (const filterCase& c : cases) {
    m.pk.rebuild(c.text);
    EXPECT_EQ(m.pk.list.Filtered, c.want) << c.text;
  }
}

TEST_F(ModelTest, ThemeCycle) {
  model m = make();
  std::vector<std::string> seen;
  for (int i = 0; i < 3; ++i) {
    press(m, i == 1 ? "f2" : "t");
    seen.push_back(m.status);
  }
  EXPECT_THAT(seen, ElementsAre("Theme switched to dialog", "Theme switched to midnight",
                                "Theme switched to slate"));
  EXPECT_EQ(m.theme.Name, "slate");
}

TEST_F(ModelTest, TabSwitchesViews) {
  model m = make();
  press(m, "/");
  press(m, "x");
  press(m, "enter");
  press(m, "tab");
  EXPECT_EQ(m.view, viewBrowse);
  EXPECT_EQ(m.filter.Value(), "");
  press(m, "shift+tab");
  EXPECT_EQ(m.view, viewPackages);

  // Without the packages view, Tab stays in browse but still resets.
  model b = newModel(base::Background(), {.Path = "reg.test/team"});
  Update(b, term::WindowSizeMsg{100, 30});
  b.filter.SetValue("abc");
  b.status = "something";
  press(b, "tab");
  EXPECT_EQ(b.view, viewBrowse);
  EXPECT_EQ(b.filter.Value(), "");
  EXPECT_EQ(b.status, "Enter/→ open, Backspace/← up, Enter on a tag: actions.");

  // From the registries view opened over packages, Tab goes to browse.
  model r = make();
  r.rg.prev = viewPackages;
  r.view = viewRegistries;
  press(r, "tab");
  EXPECT_EQ(r.view, viewBrowse);
}

TEST_F(ModelTest, EscLeavesTheRegistriesView) {
  model m = make();
  m.rg.prev = viewPackages;
  m.view = viewRegistries;
  m.filter.SetValue("x");
  EXPECT_FALSE(press(m, "esc").quit);
  EXPECT_EQ(m.status, "Filter cleared.");
  EXPECT_EQ(m.view, viewRegistries);
  EXPECT_FALSE(press(m, "esc").quit);
  EXPECT_EQ(m.view, viewPackages);
  EXPECT_THAT(m.status, StartsWith("Enter: actions for the package"));
}

TEST_F(ModelTest, CursorKeys) {
  std::vector<Package> many;
  for (int i = 0; i < 40; ++i) many.push_back({.Name = "p" + std::to_string(i)});
  fake.packages = many;
  model m = make();
  struct keyCase {
    std::string key;
    int want;
  } cases[] = {{"j", 1}, {"down", 2}, {"G", 39},      {"k", 38},   {"b", 23},   {"pgup", 8},
               {"g", 0}, {"f", 15},   {"pgdown", 30}, {"end", 39}, {"home", 0}, {"up", 0}};
  for (const keyCase& c : cases) {
    press(m, c.key);
    EXPECT_EQ(m.pk.list.Cursor, c.want) << c.key;
    EXPECT_LE(m.pk.list.Scroll, m.pk.list.Cursor);
    EXPECT_GT(m.pk.list.Scroll + visibleRows(m), m.pk.list.Cursor);
  }
}

TEST_F(ModelTest, WindowSizeSetsTheFilterWidth) {
  model m = make({}, 30, 20);
  EXPECT_EQ(m.filter.Width, 20);
  Update(m, term::WindowSizeMsg{100, 30});
  EXPECT_EQ(m.filter.Width, 80);
}

TEST_F(ModelTest, VisibleRows) {
  struct rowsCase {
    int height, want;
  } cases[] = {{30, 15}, {24, 9}, {14, 2}, {15, 2}, {16, 2}, {17, 2}, {18, 3}};
  for (const rowsCase& c : cases) {
    model m = make({}, 100, c.height);
    EXPECT_EQ(visibleRows(m), c.want) << c.height;
  }
}

TEST_F(ModelTest, LayoutWidths) {
  model m = make();
  std::vector<std::string> rows = testing::plainRows(m);
  ASSERT_EQ(rows.size(), 30u);
  // Row 3 holds the panels' top borders: the list panel 52 wide from
  // column 2, a space, the details panel to column 97.
  std::u32string top;
  for (std::string_view rest = rows[3]; !rest.empty();) {
    base::DecodedRune r = base::DecodeRune(rest);
    top.push_back(r.rune);
    rest.remove_prefix(r.size);
  }
  ASSERT_EQ(top.size(), 100u);
  EXPECT_EQ(top[2], U'╭');
  EXPECT_EQ(top[53], U'╮');
  EXPECT_EQ(top[55], U'╭');
  EXPECT_EQ(top[97], U'╮');
  // The list content is 48 cells wide (border and padding 2 each side).
  EXPECT_EQ(top.find(U' ', 3), 54u);
}

// In the narrowest window the list is 18 cells wide, 16 of them for a
// row's text: a row's name gives way so that its version shows whole,
// however wide the name's characters, and the notes after the version are
// left out.
TEST_F(ModelTest, NarrowListRowsShowTheirVersions) {
  struct narrowCase {
    std::vector<Package> pkgs;
    std::map<std::string, std::string> latest;
    std::vector<std::string> rows;
  } cases[] = {
      {{{.Name = "acme/toolbox", .Active = "1.4.2"}, {.Name = "app", .Active = "1.0"}},
       {},
       {"acme/t...  1.4.2", "app          1.0"}},
      {{{.Name = "日本語ツール", .Active = "2.0"}, {.Name = "b"}},
       {},
       {"日本語ツ...  2.0", "b             - "}},
      {{{.Name = "app", .Active = "1.0.0"}, {.Name = "lib", .Active = "2", .Pinned = "2"}},
       {{"app", "1.1.0"}},
       {"app        1.0.0", "lib           2 "}},
      // A version too long for any name is cut at the row's end.
      {{{.Name = "app", .Active = "2024.10.01-build.7"}, {.Name = "lib", .Active = "1.0"}},
       {},
       {"app     2024....", "lib          1.0"}},
  };
  for (const narrowCase& c : cases) {
    fake.packages = c.pkgs;
    model m = make({}, 44, 17);
    Update(m, outdatedMsg{.id = m.tasks.start("outdated", {}).id, .latest = c.latest});
    const std::vector<std::string> rows = testing::plainRows(m);
    for (std::size_t i = 0; i < c.rows.size(); ++i) {
      EXPECT_THAT(rows[7 + i], HasSubstr("│  " + c.rows[i] + "  │")) << rows[7 + i];
    }
  }
}

// Where the newer version fits once the name gives way, the name gives
// way, before "(pinned)" and the version do: the newer version is the
// last thing a row gives up.
TEST_F(ModelTest, NarrowRowsKeepTheNewerVersion) {
  struct Case {
    Package pkg;
    int cols;
    std::string row;
  };
  for (const Case& c : std::vector<Case>{
           {{.Name = "app", .Active = "0.1.0"}, 60, "│  app       0.1.0  → 0.2.0  │"},
           {{.Name = "acme/toolbox", .Active = "0.1.0"}, 60, "│  acme/...  0.1.0  → 0.2.0  │"},
           {{.Name = "app", .Active = "0.1.0", .Pinned = "0.1.0"},
            60,
            "│  app       0.1.0  → 0.2.0  │"},
           {{.Name = "acme/toolbox", .Active = "0.1.0"}, 80, "│  acme/toolbox  0.1.0  → 0.2.0"},
           {{.Name = "app", .Active = "0.1.0", .Pinned = "0.1.0"},
            80,
            "│  app           0.1.0  (p...  → 0.2.0  │"},
       }) {
    fake.packages = {c.pkg};
    model m = make({}, c.cols, 20);
    Update(m,
           outdatedMsg{.id = m.tasks.start("outdated", {}).id, .latest = {{c.pkg.Name, "0.2.0"}}});
    EXPECT_THAT(testing::plainRows(m)[7], HasSubstr(c.row)) << c.pkg.Name;
  }
}

TEST_F(ModelTest, TooSmallAndLoading) {
  model m = newModel(base::Background(), {});
  EXPECT_EQ(render(m), "Loading qob tui...");
  struct sizeCase {
    int w, h;
    bool small;
  } cases[] = {{43, 30, true},  {100, 13, true},  {44, 14, true},  {44, 16, true},
               {44, 17, false}, {100, 17, false}, {100, 30, false}};
  for (const sizeCase& c : cases) {
    Update(m, term::WindowSizeMsg{c.w, c.h});
    std::vector<std::string> rows = testing::plainRows(m);
    ASSERT_EQ(static_cast<int>(rows.size()), c.h);
    std::string all;
    for (const auto& r : rows) all += r + "\n";
    EXPECT_EQ(all.find("Terminal too small for qob tui.") != std::string::npos, c.small)
        << c.w << "x" << c.h;
    if (c.small) {
      EXPECT_THAT(rows[3], HasSubstr("Please enlarge the window"));
      EXPECT_THAT(all, HasSubstr("44x17.")) << "the size needed";
    } else {
      // Every frame drawn shows the search bar whole and the status line.
      EXPECT_THAT(rows[static_cast<size_t>(c.h - 4)], HasSubstr("└"));
      EXPECT_THAT(rows[static_cast<size_t>(c.h - 3)], HasSubstr("No registry to browse"));
    }
  }
}

// ? (or F1) shows the keys of the view in place of the details; they
// scroll to their last line and no further, and any other key closes them
// (q too, as it closes a menu).
TEST_F(ModelTest, TheKeysOfTheView) {
  model m = make({}, 80, 24);
  press(m, "?");
  ASSERT_TRUE(m.help);
  std::string frame = core::tui::JoinLines(testing::plainRows(m));
  EXPECT_THAT(frame, HasSubstr("Keys of this view"));
  EXPECT_THAT(frame, HasSubstr("p: pin or unpin"));
  EXPECT_THAT(frame, HasSubstr("↓ more below"));
  for (int i = 0; i < 100; ++i) press(m, "j");
  EXPECT_EQ(*m.help, helpScrollLimit(m));
  frame = core::tui::JoinLines(testing::plainRows(m));
  EXPECT_THAT(frame, HasSubstr("?, F1: these keys"));
  EXPECT_THAT(frame, HasSubstr("↑ more above"));
  EXPECT_THAT(frame, Not(HasSubstr("↓ more below")));
  EXPECT_FALSE(press(m, "q").quit);
  EXPECT_FALSE(m.help);
  press(m, "f1");
  EXPECT_TRUE(m.help);
  EXPECT_TRUE(press(m, "ctrl+c").quit);

  // In the smallest window the title keeps to its line and a key is shown.
  model small = make({}, 44, 17);
  press(small, "?");
  frame = core::tui::JoinLines(testing::plainRows(small));
  EXPECT_THAT(frame, HasSubstr("Keys of th..."));
  EXPECT_THAT(frame, HasSubstr("Enter: the"));
}

TEST_F(ModelTest, FooterHints) {
  model m = make();
  // The most used keys first, with search, quit and the keys overlay, so
  // that these fit in 80 columns.
  EXPECT_THAT(footer(m), HasSubstr("\nj/k move  •  Enter actions  •  / search  •  q quit  •  ? "
                                   "keys  •  p pin/unpin  •  U upgrade all  •  u update  •  P "
                                   "prune all  •  o check outdated  •  S setup  •  T trust  •  R "
                                   "registries  •  Tab browse  •  F2 theme"));
  for (viewKind v : {viewPackages, viewBrowse, viewRegistries, viewManual}) {
    model at80 = make({}, 80, 24);
    at80.view = v;
    const std::string hints = core::tui::SplitLines(renderFooter(at80, 74)).back();
    EXPECT_THAT(hints, HasSubstr("q quit")) << v;
    EXPECT_THAT(hints, HasSubstr("? keys")) << v;
  }
  m.menu = menu{.items = {{.label = "Cancel"}}};
  EXPECT_THAT(footer(m), HasSubstr("\nj/k or arrows move  •  Enter run  •  Esc cancel"));
  m.form = form{.fields = {formField{.label = "Name"}}};
  EXPECT_THAT(footer(m), HasSubstr("\nTab/↓ next field  •  Enter confirm  •  Esc cancel"));

  model b = newModel(base::Background(), {.Path = "reg.test", .Manual = {{.Slug = "readme"}}});
  Update(b, term::WindowSizeMsg{100, 30});
  EXPECT_THAT(footer(b), HasSubstr("s signatures  •  M manual  •  F2 theme"));
  b.opts.Registries = {{.Name = "work"}};
  EXPECT_THAT(footer(b), HasSubstr("s signatures  •  R registries  •  M manual"));

  // The hints are cut with dots at the width; a long status wraps.
  m.form.reset();
  m.menu.reset();
  m.status = std::string(50, 's');
  std::string cut = renderFooter(m, 20);
  EXPECT_EQ(cut, std::string(20, 's') + "\n" + std::string(20, 's') + "\n" + std::string(10, 's') +
                     "\nj/k move  •  Ente...");
}

// A long error in the status line can be read whole: it wraps over the
// footer, the panels giving up rows for it; in the smallest window it keeps
// one row, cut with dots.
TEST_F(ModelTest, LongStatusWrapsInTheFooter) {
  const std::string error =
      "upgrade app failed: pull reg.example/team/app:2.0.0: trust: the signature by key "
      "0123456789ABCDEF is not accepted for reg.example/team/* (rule allows FEDCBA9876543210)";
  struct sizeCase {
    int w, h;
    bool whole;
  } cases[] = {{100, 30, true}, {60, 24, true}, {44, 17, false}};
  for (const sizeCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    model m = make({}, c.w, c.h);
    m.status = error;
    clampScroll(m);
    std::vector<std::string> rows = testing::plainRows(m);
    ASSERT_EQ(static_cast<int>(rows.size()), c.h);
    std::string footer;
    for (size_t r = 0; r < rows.size(); ++r) {
      if (rows[r].find("└") != std::string::npos) {
        for (size_t f = r + 1; f + 2 < rows.size(); ++f)
          footer += std::string(base::TrimSpace(rows[f])) + " ";
      }
    }
    EXPECT_EQ(footer.find(error) != std::string::npos, c.whole) << footer;
    EXPECT_THAT(rows[static_cast<size_t>(c.h - 2)], HasSubstr("j/k move"));
    for (const std::string& r : rows) EXPECT_EQ(core::tui::StringWidth(r), c.w) << r;
  }
}

TEST_F(ModelTest, SearchBar) {
  model m = make();
  EXPECT_THAT(testing::plainRows(m)[25], HasSubstr("Search Filter by name..."));
  press(m, "/");
  EXPECT_THAT(testing::plainRows(m)[25], HasSubstr("Search (active) "));
}

TEST_F(ModelTest, HeaderMeta) {
  model m = make();
  EXPECT_THAT(testing::plainRows(m)[1],
              HasSubstr("qob tui  Theme: slate  |  View: [packages] browse"));
  press(m, "tab");
  EXPECT_THAT(testing::plainRows(m)[1], HasSubstr("View: packages [browse]"));
  EXPECT_THAT(testing::plainRows(m)[1], Not(HasSubstr("Path:")));
  m.br.path = "reg.test/team/app";
  EXPECT_THAT(testing::plainRows(m)[1], HasSubstr("  |  Path: reg.test/team/app"));
  Update(m, term::WindowSizeMsg{50, 30});
  EXPECT_THAT(testing::plainRows(m)[1], HasSubstr("..."));
}

TEST_F(ModelTest, OtherMessagesChangeNothing) {
  model m = make();
  std::string before = render(m);
  EXPECT_FALSE(Update(m, std::string("stray")));
  EXPECT_FALSE(Update(m, 42));
  EXPECT_EQ(render(m), before);
}

TEST_F(ModelTest, ExecDoneSetsStatusAndReloads) {
  model m = make();
  const int lists = fake.listCalls();
  settle(m, Update(m, execDoneMsg{.label = "install reg.test/x:1", .err = base::NewError("boom")}));
  EXPECT_EQ(m.status, "install reg.test/x:1 failed: boom");
  EXPECT_EQ(fake.listCalls(), lists + 1);
  EXPECT_THAT(fake.calls(), ElementsAre("Outdated", "SetupPlan false"));
  settle(m, Update(m, execDoneMsg{.label = "update"}));
  EXPECT_EQ(m.status, "update: done.");
}

TEST_F(ModelTest, ReloadKeepsTheCursorOnThePackage) {
  model m = make();
  press(m, "j");  // lib
  fake.packages.insert(fake.packages.begin(), {.Name = "aaa"});
  settle(m, Update(m, execDoneMsg{.label = "x"}));
  EXPECT_EQ(m.pk.current()->Name, "lib");
  fake.packages.erase(fake.packages.begin() + 2, fake.packages.end());  // lib and tool go
  settle(m, Update(m, execDoneMsg{.label = "x"}));
  EXPECT_EQ(m.pk.list.Cursor, 1) << "clamped to the list";
}

TEST_F(ModelTest, TrustGrantReplansAndReopensTheMenu) {
  setup::Grant g{.Namespace = "app", .Capability = "desktop-entry", .Key = "KEY1"};
  fake.plan = {{.Package = "app", .Label = "app.desktop", .Action = "blocked", .Grant = g}};
  model m = make();
  settle(m, Update(m, setupPlanMsg{.id = m.tasks.start("setup count", {}).id,
                                   .changes = fake.plan,
                                   .verified = false}));
  EXPECT_FALSE(m.menu);
  term::Cmd after = Update(m, execDoneMsg{.label = "trust policy allow --namespace app"});
  EXPECT_EQ(m.status, "Checking install operations (qob setup plan: verifying signatures)...");
  EXPECT_TRUE(m.pk.setupLoading);
  EXPECT_THAT(infoText(m), HasSubstr("  Setup: checking..."));
  settle(m, after);
  ASSERT_TRUE(m.menu);
  EXPECT_EQ(m.menu->title, "Install operations (qob setup)");
  EXPECT_FALSE(m.pk.setupLoading);

  Update(m, setupPlanMsg{.id = m.tasks.start("setup count", {}).id,
                         .err = base::NewError("no store")});
  EXPECT_EQ(m.status, "Setup plan failed: no store");
}

TEST_F(ModelTest, SetupKeyDoesNothingWhileAPlanRuns) {
  model m = make();
  m.pk.setupLoading = true;
  EXPECT_FALSE(Update(m, testing::key("S")));
  m.pk.setupLoading = false;
  EXPECT_TRUE(Update(m, testing::key("S")));
}

TEST_F(ModelTest, OutdatedKeyWithoutPackages) {
  fake.packages.clear();
  model m = make();
  EXPECT_FALSE(Update(m, testing::key("o")));
  EXPECT_EQ(m.status, "Checking registries for newer versions...");
  EXPECT_FALSE(m.pk.outdatedLoading);
}

TEST_F(ModelTest, PinKey) {
  model m = make();
  struct pinCase {
    int row;
    std::string wantCall, wantStatus;
  } cases[] = {
      {0, "Pin app 1.0", "pin app@1.0: done."},
      {1, "Unpin lib", "unpin lib: done."},
      {2, "", "tool has no active version to pin."},
  };
  for (const pinCase& c : cases) {
    fake.clear();
    m.pk.list.Cursor = c.row;
    testing::settled s = press(m, "p");
    EXPECT_EQ(m.status, c.wantStatus);
    EXPECT_EQ(s.execs, c.wantCall.empty() ? 0 : 1);
    if (!c.wantCall.empty()) {
      ASSERT_FALSE(fake.calls().empty());
      EXPECT_EQ(fake.calls().front(), c.wantCall);
    }
  }
}

TEST_F(ModelTest, UpgradeAllRunsForEveryPackage) {
  model m = make();
  press(m, "U");
  ASSERT_TRUE(m.menu);
  EXPECT_EQ(m.menu->title, "Upgrade all installed packages?");
  press(m, "enter");
  EXPECT_FALSE(m.menu);
  EXPECT_EQ(fake.calls().front(), "Upgrade  false");
  // The labels are the commands that do the same on the command line.
  EXPECT_EQ(m.status, "upgrade: done.");
  press(m, "P");
  pressAll(m, {"j", "space"});
  EXPECT_THAT(fake.calls(), ::testing::Contains("Prune  false"));
  EXPECT_EQ(m.status, "prune: done.");
}

TEST_F(ModelTest, MissingActionsHideKeys) {
  Options o;
  o.Actions.ListPackages = fake.actions().ListPackages;
  model m = make(o);
  for (std::string k : {"u", "U", "P", "T", "S", "p"}) {
    EXPECT_FALSE(Update(m, testing::key(k))) << k;
    EXPECT_FALSE(m.menu) << k;
  }
}

}  // namespace
}  // namespace qob::tui
