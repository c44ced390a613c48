// The action menus: which items each menu offers, what each item runs
// (action, arguments and hand-over label), the menu keys, and the
// hand-over runner's output.

#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "core/tui/ansi.hpp"
#include "internal/tui/fake_test.hpp"
#include "internal/tui/model.hpp"
#include "internal/tui/screen_test_support.hpp"

namespace qob::tui {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::press;
using testing::settle;

// Reads through m.menu without a check, so the caller has to make sure a menu is open first. The
// labels come back in menu order, which lets the tests treat a position in this list as the cursor
// value of that item.
std::vector<std::string> labels(const model& m) {
  std::vector<std::string> out;
  for (const menuItem& it : m.menu->items) out.push_back(it.label);
  return out;
}

// Each test gets a new recorder, so calls do not leak from one test to the next. Within a test the
// calls add up until fake.clear(), which is why tests that look at the first call clear it
// beforehand.
class MenuTest : public ::testing::Test {
 protected:
  // Builds a model of 100 by 30 cells whose Browse answers with an empty result, so no test here
  // depends on a registry.
  model make() {
    model m = newModel(base::Background(),
                       {.Browse = [](const base::Context&,
                                     std::string_view) -> base::Result<ociclient::BrowseResult> {
                          return ociclient::BrowseResult{};
                        },
                        .Actions = fake.actions()});
    Update(m, term::WindowSizeMsg{100, 30});
    // The message carries the id of a task started on the spot, so it arrives as the answer of a
    // load the model knows. It supplies the latest versions that turn the plain "Upgrade" label
    // into "Upgrade to 0.2.0".
    Update(m, outdatedMsg{.id = m.tasks.start("outdated", {}).id, .latest = fake.latest});
    return m;
  }
  testing::recorder fake;
};

// The whole list is compared in order, because other tests reach items by position: in row 0 the
// manual is item 7 and the attestations are item 8. Adding or moving an item here means adjusting
// those numbers too.
TEST_F(MenuTest, PackageMenus) {
  model m = make();
  struct menuCase {
    int row;
    std::vector<std::string> want;
  } cases[] = {
      {0,
       {"Upgrade to 0.2.0", "Upgrade to 0.2.0 and prune inactive versions", "Use (switch to) 0.9",
        "Pin at 1.0", "Pin at 0.9 (switch to it)", "Prune inactive versions",
        "Browse reg.test/team/app", "Manual", "Attestations of 1.0", "Cancel"}},
      // Pinned: no upgrade, no use; unpin and move the pin.
      {1,
       {"Unpin (pinned at 2.0)", "Move pin to 2.1 (switch to it)", "Prune inactive versions",
        "Manual", "Cancel"}},
      // One version, none active: no prune, manual, active pin or
      // attestations.
      {2,
       {"Upgrade", "Upgrade and prune inactive versions", "Use (switch to) 3.0",
        "Pin at 3.0 (switch to it)", "Cancel"}},
  };
  // Esc at the end of each round matters: with a menu still open, the next Enter would run its
  // first item instead of opening the menu of the next row.
  for (const menuCase& c : cases) {
    m.pk.list.Cursor = c.row;
    press(m, "enter");
    ASSERT_TRUE(m.menu) << c.row;
    EXPECT_THAT(labels(m), ElementsAreArray(c.want)) << c.row;
    press(m, "esc");
    EXPECT_FALSE(m.menu);
  }
  // Attestations take the repository and the digest when both are known.
  m.pk.list.Cursor = 0;
  press(m, "enter");
  // Item 8 counts from zero in the list expected for row 0: two upgrades (0, 1), use (2), two pins
  // (3, 4), prune (5), browse (6), manual (7), attestations (8).
  EXPECT_EQ(m.menu->items[8].arg, "reg.test/team/app@sha256:aa");
}

// Each case walks from the first item with j and runs the one it lands on. Four j's in row 0 reach
// item 4, "Pin at 0.9 (switch to it)", which must arrive as "Pin app 0.9" and finish with the
// hand-over label plus ": done." in the status.
TEST_F(MenuTest, PackageMenuItemsRun) {
  struct runCase {
    int row;
    std::vector<std::string> keys;
    std::string call, status;
  } cases[] = {
      {0, {"enter"}, "Upgrade app false", "upgrade app: done."},
      {0, {"j", "enter"}, "Upgrade app true", "upgrade --prune app: done."},
      {0, {"j", "j", "space"}, "Use app 0.9", "use app@0.9: done."},
      {0, {"j", "j", "j", "j", "enter"}, "Pin app 0.9", "pin app@0.9: done."},
      {0, {"j", "j", "j", "j", "j", "enter"}, "Prune app false", "prune app: done."},
      {1, {"enter"}, "Unpin lib", "unpin lib: done."},
  };
  for (const runCase& c : cases) {
    // The recorder is shared by the cases while the model is rebuilt, so both are reset here.
    // Otherwise calls().front() would still be the call of the first case.
    fake.clear();
    model m = make();
    m.pk.list.Cursor = c.row;
    press(m, "enter");
    testing::settled s = testing::pressAll(m, c.keys);
    // Exactly one hand-over: the action must go through the runner that gives up the terminal, and
    // must not be started twice.
    EXPECT_EQ(s.execs, 1) << c.call;
    ASSERT_FALSE(fake.calls().empty());
    EXPECT_EQ(fake.calls().front(), c.call);
    EXPECT_EQ(m.status, c.status);
    EXPECT_FALSE(m.menu);
  }
}

TEST_F(MenuTest, ManualAndAttestationsLoadInTheBackground) {
  model m = make();
  m.pk.list.Cursor = 0;
  press(m, "enter");
  m.menu->cursor = 7;  // Manual
  // Update only returns the command and does not run it, so the "Loading" status can be checked
  // while the load is still pending. settle then runs the command and feeds its answer back into
  // the model.
  term::Cmd load = Update(m, testing::key("enter"));
  EXPECT_EQ(m.status, "Loading the manual of app...");
  settle(m, load);
  EXPECT_THAT(fake.calls(), Contains("PackageManual app"));
  ASSERT_EQ(m.view, viewManual);  // the topics opened the document view
  press(m, "M");                  // and M goes back to the packages
  press(m, "enter");
  ASSERT_TRUE(m.menu);
  m.menu->cursor = 8;
  load = Update(m, testing::key("enter"));
  EXPECT_EQ(m.status, "Loading the attestations of reg.test/team/app@sha256:aa...");
  settle(m, load);
  // An answer without topics opens no document view and is reported in the status line instead.
  EXPECT_EQ(m.status, "No attestations on reg.test/team/app@sha256:aa.");
}

// A menu's load of topics (a package's manual, a tag's attestations) is
// cancelled when the user leaves the place it was asked from (another
// view, the registries, the own manual, a browse level left, a newer
// load), and its late answer then opens nothing; moving within the place
// keeps it.
TEST_F(MenuTest, TopicLoadsLeftAreCancelled) {
  struct Case {
    std::string name;
    bool fromTag;                    // the tag menu's attestations, else the package menu's manual
    std::vector<std::string> leave;  // keys pressed while it loads
    bool cancelled;
  };
  // The keys of "a newer load" open the package menu again, since running the first item closed
  // it, then go down seven items to Manual and start a second load. The last two cases only move
  // the cursor within the list, so their load has to survive.
  for (const Case& c : std::vector<Case>{
           {"another view", false, {"tab"}, true},
           {"the registries", false, {"R"}, true},
           {"the own manual", false, {"M"}, true},
           {"a newer load", false, {"enter", "j", "j", "j", "j", "j", "j", "j", "enter"}, true},
           {"a browse level left", true, {"backspace"}, true},
           {"another row", false, {"j"}, false},
           {"another tag", true, {"j"}, false},
       }) {
    SCOPED_TRACE(c.name);
    // Two tags are needed so that the j of "another tag" has a second row to move to.
    Options o{.Browse = [](const base::Context&,
                           std::string_view) -> base::Result<ociclient::BrowseResult> {
                return ociclient::BrowseResult{.Tags = std::vector<std::string>{"1.2", "1.3"}};
              },
              .Actions = fake.actions(),
              .Manual = {{"usage", "Usage"}}};
    std::vector<std::string> asked;  // each load, and whether it was cancelled when it ran
    // The context is examined when the load runs, not when it is asked for, which is how a
    // cancellation by the keys in between becomes visible. It returns a topic even when cancelled,
    // so a late answer would open a page if the model did not reject it.
    auto note = [&asked](const base::Context& ctx, std::string_view what) {
      asked.push_back(std::string(what) + (ctx.Err() ? " (cancelled)" : ""));
      return std::vector<ManualTopic>{{"t", "Topic"}};
    };
    o.Actions.Registries = [](const base::Context&) -> base::Result<std::vector<Registry>> {
      return std::vector<Registry>{};
    };
    o.Actions.PackageManual = [note](const base::Context& ctx, std::string_view name)
        -> base::Result<std::vector<ManualTopic>> { return note(ctx, name); };
    o.Actions.Attestations = [note](const base::Context& ctx, std::string_view ref)
        -> base::Result<std::vector<ManualTopic>> { return note(ctx, ref); };
    model m = newModel(base::Background(), o);
    Update(m, term::WindowSizeMsg{100, 30});
    term::Cmd load;
    if (c.fromTag) {
      settle(m, navigate(m, "reg/team/app", ""));
      openTagMenu(m, "1.2");
      // Set directly because the tag menu's order is fixed by the TagMenu test. Manual sits at 7
      // in the package menu below for the same reason.
      m.menu->cursor = 3;  // Install, Install (force), Pull, Attestations
      load = Update(m, testing::key("enter"));
    } else {
      press(m, "enter");
      m.menu->cursor = 7;  // Manual
      load = Update(m, testing::key("enter"));
    }
    // Has to be read before the keys are pressed, because a newer load puts its own id in
    // topicsLoad.
    const uint64_t first = m.topicsLoad;
    std::vector<term::Cmd> later;
    // The commands these keys produce are kept back and not run yet. In the "newer load" case one
    // of them is the second load, and running it now would add another entry to asked and might
    // open a page of its own.
    for (const std::string& k : c.leave) later.push_back(Update(m, testing::key(k)));
    // The view the user ended up in. A cancelled load's answer must leave it unchanged.
    const viewKind left = m.view;
    // A worker starts the load late, and its answer comes after the keys.
    for (const term::Msg& msg : term::RunInline(load).msgs) settle(m, Update(m, msg));
    // One entry proves that the first load did run, even when cancelled, and that none of the held
    // commands has run yet. asked[0] below relies on it.
    ASSERT_EQ(asked.size(), 1u);
    // Whether the answer was used or dropped, the task must be released, or the model would go on
    // counting it as running.
    EXPECT_FALSE(m.tasks.running(first)) << "the load left is still held";
    EXPECT_EQ(asked[0].ends_with(" (cancelled)"), c.cancelled) << asked[0];
    if (c.cancelled) {
      EXPECT_EQ(m.view, left) << "the answer of a load left opened its page";
    } else {
      EXPECT_EQ(m.view, viewManual);
      EXPECT_THAT(m.man.label, HasSubstr(c.fromTag ? "Attestations: " : "Manual: "));
    }
    // The held commands run only after the checks, so that their answers cannot disturb the view
    // compared above.
    for (term::Cmd& cmd : later) settle(m, std::move(cmd));
  }
}

// Covers the ends of the list and the ways out. Neither k on the first item nor extra presses of
// down on the last one wrap around.
TEST_F(MenuTest, MenuKeys) {
  model m = make();
  press(m, "enter");
  const int last = static_cast<int>(m.menu->items.size()) - 1;
  press(m, "k");
  EXPECT_EQ(m.menu->cursor, 0);
  // Three presses more than needed to reach the last item, so the cursor must stop there instead
  // of running past it.
  for (int i = 0; i < last + 3; ++i) press(m, "down");
  EXPECT_EQ(m.menu->cursor, last);
  press(m, "up");
  EXPECT_EQ(m.menu->cursor, last - 1);
  m.menu.reset();
  // With a menu open these keys close only the menu. The quit check matters most for q, which must
  // not end the program from here.
  for (std::string k : {"esc", "q", "h", "left", "backspace"}) {
    press(m, "enter");
    EXPECT_FALSE(press(m, k).quit) << k;
    EXPECT_FALSE(m.menu) << k;
  }
  press(m, "enter");
  // A key without a meaning in the menu leaves it open and does nothing else, while Ctrl+C quits
  // even with a menu in front.
  EXPECT_FALSE(press(m, "x").quit);
  EXPECT_TRUE(m.menu);
  EXPECT_TRUE(press(m, "ctrl+c").quit);
}

// A menu taller than its panel scrolls: whatever the window, the selected
// item is on the screen inside the panel, with the marks of what is cut
// and the hint below it.
TEST_F(MenuTest, LongMenusKeepTheSelectedItemInSight) {
  struct sizeCase {
    int cols, rows;
  } sizes[] = {{80, 24}, {44, 17}};
  // The two sizes differ in what fits: at 24 rows the title can be seen together with the first
  // item, at 17 rows it cannot, which is why the last check applies to the larger size only.
  for (const sizeCase& size : sizes) {
    SCOPED_TRACE(std::to_string(size.cols) + "x" + std::to_string(size.rows));
    model m = make();
    Update(m, term::WindowSizeMsg{size.cols, size.rows});
    menu mn{.title = "Pick one", .notes = {"a note above the items"}};
    // 299 numbered items plus "Cancel" make 300, so the cursor runs from 0 to 299 and exactly 299
    // presses of j lead from the first item to the last. Three digits keep one label from being
    // the start of another.
    for (int i = 0; i < 299; ++i) mn.items.push_back({.label = fmt::format("item {:03}", i)});
    mn.items.push_back({.label = "Cancel"});
    openMenu(m, mn);
    // The panel's rows: from the row under the top border to the row
    // above the bottom border, in the details column.
    auto panelText = [&] {
      // Only rows strictly between the border rows are collected. A label drawn over a border or
      // outside the panel is therefore not found, and the test fails even though the text is
      // somewhere on the screen.
      std::vector<std::string> rows = testing::plainRows(m);
      EXPECT_EQ(static_cast<int>(rows.size()), size.rows);
      std::string inside;
      bool in = false;
      for (const std::string& r : rows) {
        if (r.find("╭") != std::string::npos) {
          in = true;
        } else if (r.find("╰") != std::string::npos) {
          break;
        } else if (in) {
          inside += r + "\n";
        }
      }
      return inside;
    };
    // Reads the label from the local menu, which openMenu received as a copy, using the cursor of
    // the open one. This works as long as mn is not changed after opening.
    auto selected = [&] { return mn.items[static_cast<size_t>(m.menu->cursor)].label; };
    EXPECT_THAT(panelText(), HasSubstr("↓ more below"));
    for (int i = 0; i < 299; ++i) {
      press(m, "j");
      const std::string inside = panelText();
      ASSERT_THAT(inside, HasSubstr(selected())) << inside;
      ASSERT_THAT(inside, HasSubstr("Enter runs"));
    }
    EXPECT_EQ(selected(), "Cancel");
    EXPECT_THAT(panelText(), HasSubstr("↑ more above"));
    EXPECT_THAT(panelText(), Not(HasSubstr("↓ more below")));
    for (int i = 0; i < 299; ++i) {
      press(m, "k");
      ASSERT_THAT(panelText(), HasSubstr(selected()));
    }
    if (size.rows >= 24) {  // room for the title above the first item
      EXPECT_THAT(panelText(), HasSubstr("Pick one"));
      EXPECT_THAT(panelText(), Not(HasSubstr("↑ more above")));
    }
  }
}

// Notes taller than the panel do not push the items out of it: the
// trust policy with 303 pinned keys shows "Close", the install operations
// of 12 changes (two lines each) their first item, which Enter runs.
TEST_F(MenuTest, LongNotesLeaveTheItemsInSight) {
  model m = make();
  Update(m, term::WindowSizeMsg{120, 35});
  // Each repository has a single key of its own, so the policy menu gets far more notes than the
  // 35 rows of the window can hold.
  core::trust::KnownKeys known;
  for (int i = 0; i < 303; ++i) {
    known.Repositories[fmt::format("reg.test/team/app{:03}", i)].push_back(
        {.KeyID = core::trust::KeyID(fmt::format("{:016X}", 0x1000 + i))});
  }
  // The callback holds known by reference and copies it each time the policy is asked for. known
  // has to live as long as the model can still call it.
  m.opts.Actions.TrustPolicy = [&] { return base::Partial<TrustState>{{.known = known}, {}}; };
  press(m, "T");
  ASSERT_TRUE(m.menu);
  std::string frame = core::tui::JoinLines(testing::plainRows(m));
  EXPECT_THAT(frame, HasSubstr("Close"));
  EXPECT_THAT(frame, HasSubstr("↑ more above"));

  // Drops the trust menu without a key press, so that the next frame shows the setup menu alone.
  m.menu.reset();
  std::vector<setup::Change> changes;
  for (int i = 0; i < 12; ++i) {
    setup::Change c;
    c.Package = fmt::format("app{}", i);
    c.Action = setup::ActionCreate;
    c.Label = "desktop entry";
    c.Files = {fmt::format("/home/user/.local/share/applications/app{}.desktop", i)};
    changes.push_back(c);
  }
  openSetupMenu(m, changes);
  frame = core::tui::JoinLines(testing::plainRows(m));
  EXPECT_THAT(frame, HasSubstr("Apply 12 change(s)"));
  EXPECT_THAT(frame, HasSubstr("↑ more above"));
  // All changes are plain creations, so there is no grant item and the apply item comes first,
  // under the cursor. Enter therefore runs it with both flags false; the grant-and-apply item of
  // the SetupMenu test sets the second one.
  EXPECT_EQ(press(m, "enter").execs, 1);
  EXPECT_THAT(fake.calls(), Contains("SetupApply false false"));
}

// PgDn, G and End go down through the items; PgDn from the notes scrolls
// back towards the first item before it moves the cursor.
TEST_F(MenuTest, PagingDownAMenuWithLongNotes) {
  // Thirty notes and thirty items both exceed the 24 rows, so the notes and the first item cannot
  // share the screen once the menu is scrolled to its top.
  model m = make();
  Update(m, term::WindowSizeMsg{80, 24});
  menu mn{.title = "Pick a version"};
  for (int i = 0; i < 30; ++i) mn.notes.push_back(fmt::format("note {}", i));
  for (int i = 0; i < 30; ++i) mn.items.push_back({.label = fmt::format("Use 1.{}", i)});
  openMenu(m, mn);
  auto frame = [&] { return core::tui::JoinLines(testing::plainRows(m)); };
  press(m, "G");
  EXPECT_EQ(m.menu->cursor, 29);
  press(m, "g");
  // The cursor is on item 0 although that item is out of sight: g also lifts the window to the
  // title. Cursor and window are separate state, which the next steps depend on.
  EXPECT_EQ(m.menu->cursor, 0);
  EXPECT_THAT(frame(), HasSubstr("Pick a version"));
  EXPECT_THAT(frame(), Not(HasSubstr("Use 1.0")));
  // Pages down until the first item appears. The limit of 20 presses ends the loop if paging stops
  // making progress, and the check after it then fails instead of the test hanging.
  for (int i = 0; i < 20 && frame().find("Use 1.0") == std::string::npos; ++i) {
    press(m, "pgdown");
    EXPECT_EQ(m.menu->cursor, 0) << "the notes scroll first";
  }
  EXPECT_THAT(frame(), HasSubstr("Use 1.0"));
  press(m, "pgdown");
  // With the first item in view a page now moves the cursor, and by more than one item. Page up
  // from item 29 below must likewise skip at least one.
  EXPECT_GT(m.menu->cursor, 1);
  EXPECT_THAT(frame(), HasSubstr(fmt::format("Use 1.{}", m.menu->cursor)));
  press(m, "end");
  EXPECT_EQ(m.menu->cursor, 29);
  press(m, "pgup");
  EXPECT_LT(m.menu->cursor, 28);
  EXPECT_THAT(frame(), HasSubstr(fmt::format("Use 1.{}", m.menu->cursor)));
}

// Labels too long for the panel are cut so that no two items read the
// same: the ones whose plain cuts agree keep the part that differs.
TEST(FitLabels, NoTwoCutLabelsReadTheSame) {
  struct Case {
    std::string name;
    std::vector<std::string> labels;
    int room;
    std::vector<std::string> want;
  };
  // With 11 cells a plain cut keeps 8 and adds "...", so both upgrades would read "Upgrade ...".
  // The shorter keeps its last 8 cells, "to 0.3.0"; the longer keeps a 5-cell window between two
  // marks, "and p", starting after the shared part. The wide characters take two cells each: in 12
  // cells a window has 6 left, three characters, while the other label's ending of four characters
  // needs 3 + 8 = 11.
  const Case cases[] = {
      {"fitting labels stay", {"Install", "Cancel"}, 11, {"Install", "Cancel"}},
      {"one is the start of the other",
       {"Upgrade to 0.3.0", "Upgrade to 0.3.0 and prune inactive versions", "Cancel"},
       11,
       {"...to 0.3.0", "...and p...", "Cancel"}},
      {"they differ in the middle",
       {"Pin at 0.1.0 (switch to it)", "Pin at 0.2.0 (switch to it)"},
       11,
       {"...1.0 (...", "...2.0 (..."}},
      {"they differ at the end",
       {"Use (switch to) 0.1.0", "Use (switch to) 0.2.0"},
       11,
       {"...o) 0.1.0", "...o) 0.2.0"}},
      {"plain cuts that differ stay",
       {"Install (force: replace)", "Pull to ./app-1.2"},
       11,
       {"Install ...", "Pull to ..."}},
      {"wide characters",
       {"版本 1.0 をインストール", "版本 1.0 を削除する"},
       12,
       {"...インス...", "...削除する"}},
  };
  for (const Case& c : cases) {
    const std::vector<std::string> got = fitLabels(c.labels, c.room);
    EXPECT_THAT(got, ElementsAreArray(c.want)) << c.name;
    // Measured in terminal cells, not bytes or characters. A label may stay below the room, as a
    // wide character cannot be split to fill the last cell.
    for (const std::string& l : got) EXPECT_LE(core::tui::StringWidth(l), c.room) << c.name;
  }
}

// At the smallest size every item of the package menu reads differently
// on the screen when the cursor is on it.
TEST_F(MenuTest, EveryItemReadsDifferentlyAtTheSmallestSize) {
  model m = make();
  Update(m, term::WindowSizeMsg{44, 17});
  press(m, "enter");  // app: two upgrades, use, two pins, ...
  ASSERT_TRUE(m.menu);
  // The selected row is recognised by its background colour, brought into the same lower-case form
  // the screen reports for a cell.
  const std::string selected_bg = screentest::lowerHex(m.theme.Selected);
  std::vector<std::string> shown;
  // The j in the loop header moves the cursor along with i. The press after the last item has no
  // effect, since the cursor stops there.
  for (std::size_t i = 0; i < m.menu->items.size(); ++i, press(m, "j")) {
    auto s = screentest::show(m);
    ASSERT_TRUE(s);
    std::string row;
    for (int r = 0; r < s->rows(); ++r) {
      // The colour is sampled eight columns from the right edge, inside the details column, so a
      // highlighted row of the list on the left is not mistaken for the menu's.
      if (s->Bg(r, s->cols() - 8) == selected_bg) row = s->Row(r);
    }
    ASSERT_FALSE(row.empty()) << m.menu->items[i].label;
    // Only the right half is kept, because the list on the left shares the same screen row and
    // could make two equal menu labels look different.
    shown.push_back(row.substr(row.size() / 2));
  }
  // Sorting puts equal rows next to each other, which std::unique needs to find them. It works on
  // a copy so that a failure prints the rows in menu order.
  std::vector<std::string> unique = shown;
  std::sort(unique.begin(), unique.end());
  EXPECT_EQ(std::unique(unique.begin(), unique.end()), unique.end())
      << ::testing::PrintToString(shown);
}

TEST_F(MenuTest, TagMenu) {
  model m = make();
  // The trailing slash stays in the title but not in the pull directory, where the last path
  // element is still "app", giving "app-1.2".
  m.br.path = "registry/team/app/";
  openTagMenu(m, "1.2");
  EXPECT_EQ(m.menu->title, "registry/team/app/:1.2");
  EXPECT_THAT(labels(m), ElementsAre("Install", "Install (force: replace an existing install)",
                                     "Pull to ./app-1.2", "Attestations (SBOMs, provenance, scans)",
                                     "Print reference and quit", "Cancel"));
  EXPECT_TRUE(m.menu->notes.empty());

  m.br.path = "registry/team/app";
  // The details are stored under the tag's full reference. A known image type takes away the
  // install and pull items and adds the note, while a tag without details, like "1.2", keeps every
  // item.
  m.br.details[m.br.tagRef("img")] = {.Type = "image"};
  openTagMenu(m, "img");
  EXPECT_THAT(labels(m), ElementsAre("Attestations (SBOMs, provenance, scans)",
                                     "Print reference and quit", "Cancel"));
  EXPECT_THAT(m.menu->notes, ElementsAre("A container image: run it with docker or podman."));

  // Opening a menu replaces the one already open and starts again at its first item, so the key
  // counts below begin at zero.
  openTagMenu(m, "1.2");
  fake.clear();
  testing::pressAll(m, {"j", "j", "enter"});
  EXPECT_EQ(fake.calls().front(), "Pull registry/team/app:1.2 app-1.2");
  // The label is the command that does the same on the command line.
  EXPECT_EQ(m.status, "pull --output app-1.2 registry/team/app:1.2: done.");

  openTagMenu(m, "1.2");
  testing::pressAll(m, {"j", "enter"});
  EXPECT_EQ(m.status, "install --force registry/team/app:1.2: done.");

  openTagMenu(m, "1.2");
  // Printing the reference takes no hand-over: it stores the reference in m.selected and ends the
  // UI.
  testing::settled s = testing::pressAll(m, {"j", "j", "j", "j", "enter"});
  EXPECT_TRUE(s.quit);
  EXPECT_EQ(m.selected, "registry/team/app:1.2");
}

// Trailing slashes are dropped before the last element is taken. A path of nothing but slashes
// counts as "/", and an empty one as ".", so the result never starts with the "-".
TEST_F(MenuTest, PullDirectory) {
  struct dirCase {
    std::string path, tag, want;
  } cases[] = {{"registry/team/app/", "1.2", "app-1.2"},
               {"reg", "1", "reg-1"},
               {"///", "t", "/-t"},
               {"", "t", ".-t"}};
  for (const dirCase& c : cases) EXPECT_EQ(pullDirectory(c.path, c.tag), c.want) << c.path;
}

// Calls runMenuItem directly, since the names come from a registry's tags and the check must hold
// whatever menu built the item. The refusal has to come before the hand-over: no run, no Pull
// call, only a status text.
TEST_F(MenuTest, PullRefusesADirectoryThatIsNoPlainName) {
  model m = make();
  for (std::string dir : {"", ".", "..", "a/b", "../../x"}) {
    fake.clear();
    testing::settled s =
        settle(m, runMenuItem(m, {.action = actPull, .pkg = dir, .arg = "reg/x:../../x"}));
    EXPECT_EQ(s.execs, 0) << dir;
    EXPECT_TRUE(fake.calls().empty()) << dir;
    EXPECT_THAT(m.status, HasSubstr("is not a plain directory name.")) << dir;
  }
}

TEST_F(MenuTest, SetupMenu) {
  model m = make();
  setup::Grant g{.Namespace = "app", .Capability = "desktop-entry", .Key = "K1"};
  // The table drives the counts below. One create and one update give "Apply 2 change(s)"; two
  // blocked entries share the grant g, so they yield one grant item and a count of 1. The blocked
  // entry without a grant and the unchanged one offer nothing to run.
  std::vector<setup::Change> changes = {
      {.Package = "app", .Label = "launcher", .Action = "create", .Files = {"/a", "/b", "/c"}},
      {.Package = "app", .Label = "path", .Action = "update", .Reason = "changed"},
      {.Package = "app", .Label = "entry", .Action = "blocked", .Grant = g},
      {.Package = "app", .Label = "entry2", .Action = "blocked", .Grant = g},
      {.Package = "lib", .Label = "other", .Action = "blocked"},
      {.Package = "lib", .Label = "same", .Action = "unchanged", .Files = {"/x"}},
  };
  openSetupMenu(m, changes);
  EXPECT_EQ(m.status, "Install operations: grant blocked ones, then apply. Esc closes.");
  // Three files are shortened to the first and "(+2)" for the rest, and a reason follows "--". The
  // unchanged entry is listed without its file.
  EXPECT_THAT(m.menu->notes,
              ElementsAre("app: create launcher -- /a (+2)", "app: update path -- changed",
                          "app: blocked entry", "app: blocked entry2", "lib: blocked other",
                          "lib: unchanged same"));
  EXPECT_THAT(labels(m), ElementsAre("Grant desktop-entry for app...",
                                     "Grant 1 capability(s) and apply (--trust)...",
                                     "Apply 2 change(s)", "Show trust policy", "Close"));
  // The grant confirmation names the whole command; running it re-plans.
  press(m, "enter");
  EXPECT_EQ(m.menu->title, "Trust key K1 to have qob setup perform \"desktop-entry\" for app?");
  EXPECT_EQ(m.menu->items[0].label,
            "Grant: qob trust policy allow --namespace app --capability desktop-entry --key K1");
  // It opens on Cancel: Enter alone grants nothing.
  EXPECT_EQ(m.menu->cursor, 1);
  // The grant is followed by a new plan, which the recorder answers with these same changes. That
  // is why the setup menu comes back with its items in the same places and the next step can use
  // cursor 1.
  fake.plan = changes;
  fake.clear();
  // The confirmation starts on item 1, so k is needed to reach the grant at item 0 before Enter.
  testing::pressAll(m, {"k", "enter"});
  EXPECT_THAT(fake.calls(), Contains("Grant app desktop-entry K1"));
  EXPECT_THAT(fake.calls(), Contains("SetupPlan true"));
  ASSERT_TRUE(m.menu);
  EXPECT_EQ(m.menu->title, "Install operations (qob setup)");

  // Grant and apply.
  m.menu->cursor = 1;
  press(m, "enter");
  EXPECT_EQ(m.menu->title, "Grant 1 capability(s) and apply?");
  EXPECT_EQ(m.menu->notes.size(), 3u);
  fake.clear();
  press(m, "enter");
  EXPECT_EQ(fake.calls().front(), "SetupApply false true");
  EXPECT_EQ(m.status, "setup apply --trust: done.");

  // Conflicts, and no apply items without SetupApply.
  openSetupMenu(m, {{.Package = "a", .Action = "conflict"}});
  // A conflict alone brings only the replacing item: it is not counted as a plain change and gives
  // no trust item.
  EXPECT_THAT(labels(m), ElementsAre("Apply, replacing 1 existing item(s) (--force)", "Close"));
  // Without the callback both the plain apply and the grant-and-apply item disappear, while the
  // single grant stays because it uses another action.
  m.opts.Actions.SetupApply = nullptr;
  openSetupMenu(m, changes);
  EXPECT_THAT(labels(m),
              ElementsAre("Grant desktop-entry for app...", "Show trust policy", "Close"));
  // The menu is closed first so that the check after the call shows that an empty plan opens
  // nothing, rather than finding the previous menu.
  m.menu.reset();
  openSetupMenu(m, {});
  EXPECT_FALSE(m.menu);
  EXPECT_EQ(m.status, "No install operations declared by installed packages.");
}

TEST_F(MenuTest, TrustMenu) {
  model m = make();
  core::trust::Policy p{.RequireSignatures = true,
                        .Rules = std::vector<core::trust::Rule>{
                            {.Namespace = "team/*",
                             .AllowedKeys = {core::trust::KeyID("AB"), core::trust::KeyID("CD")},
                             .Capabilities = {"path", "desktop-entry"}},
                            {.Namespace = "x", .Type = "cli"}}};
  // reg/b is written before reg/a on purpose: the notes must list the pinned keys by repository
  // name. Only K1 has a signer, so only its line has the parentheses, and the time of day is left
  // out of both.
  core::trust::KnownKeys k{
      .Repositories = {
          {"reg/b",
           {{.KeyID = core::trust::KeyID("K2"), .AddedAt = base::Time::Date(2026, 3, 4, 5, 6, 7)}}},
          {"reg/a",
           {{.KeyID = core::trust::KeyID("K1"),
             .Signer = "team",
             .AddedAt = base::Time::Date(2025, 1, 2, 0, 0, 0)}}}}};
  // p is captured by reference, so resetting its rules further down would show in a later call.
  // The callback runs on each press of T, not once at the start.
  m.opts.Actions.TrustPolicy = [&] { return base::Partial<TrustState>{{p, k}, {}}; };
  press(m, "T");
  ASSERT_TRUE(m.menu);
  EXPECT_EQ(m.menu->title, "Trust policy (read-only)");
  EXPECT_EQ(m.status, "Trust policy and pinned keys. Esc closes.");
  EXPECT_THAT(
      m.menu->notes,
      ElementsAre("require signatures: true",
                  "rule team/* (any type): keys [AB CD] -- capabilities: path, desktop-entry",
                  "rule x (cli): keys []", "pinned reg/a: K1 (team), since 2025-01-02",
                  "pinned reg/b: K2, since 2026-03-04",
                  "Change rules on the host: qob trust policy allow|disallow; withdraw "
                  "only a capability with qob trust policy disallow --capability <op>."));
  EXPECT_THAT(labels(m), ElementsAre("Close"));
  press(m, "esc");
  // A policy that cannot be read opens no menu and puts the error in the status. The Esc before it
  // was needed, as T has to reach the packages view and not an open menu.
  m.opts.Actions.TrustPolicy = [] {
    return base::Partial<TrustState>{{}, base::NewError("bad policy")};
  };
  press(m, "T");
  EXPECT_FALSE(m.menu);
  EXPECT_EQ(m.status, "Trust policy: bad policy");
  // Rules is optional, and having none is spelled out in its own line, right after the one about
  // required signatures.
  p.Rules.reset();
  m.opts.Actions.TrustPolicy = [&] { return base::Partial<TrustState>{{p, {}}, {}}; };
  press(m, "T");
  EXPECT_EQ(m.menu->notes[1],
            "no rules: every namespace accepts a valid signature by its pinned key");
}

// The hand-over runner's output, with and without an error, and its wait
// for Enter (one line, or the end of the input).
TEST(FuncExecTest, Run) {
  // returned is set only where Run answers with something other than the action's own error; an
  // empty one means that err itself comes back.
  struct execCase {
    base::Error err;
    bool interrupted;  // Ctrl+C cancelled the action's context
    std::string input, want;
    base::Error returned;
  } cases[] = {
      {{},
       false,
       "\nrest",
       "\n==> qob pin app@1\n\nworking\n\nPress Enter to return to qob... ",
       {}},
      {base::NewError("it broke"),
       false,
       "",
       "\n==> qob pin app@1\n\nworking\n\nerror: it broke\n\nPress Enter to return to qob... ",
       {}},
      {base::ErrCanceled, true, "\n",
       "\n==> qob pin app@1\n\nworking\n\nerror: interrupted\n\nPress Enter to return to qob... ",
       ErrInterrupted},
      // An action that finished despite Ctrl+C succeeded.
      {{}, true, "\n", "\n==> qob pin app@1\n\nworking\n\nPress Enter to return to qob... ", {}},
  };
  for (const execCase& c : cases) {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    // Cancelled before Run starts, so the context is already done when the action returns. An
    // error then becomes ErrInterrupted, while an action without an error still counts as a
    // success.
    if (c.interrupted) cancel();
    int out[2], in[2];
    ASSERT_EQ(::pipe(out), 0);
    ASSERT_EQ(::pipe(in), 0);
    // The input is written and its writing end closed before Run, so the wait for Enter cannot
    // block: it finds a line or, in the case with empty input, the end of the file.
    ASSERT_EQ(::write(in[1], c.input.data(), c.input.size()), static_cast<ssize_t>(c.input.size()));
    ::close(in[1]);
    funcExec f{.label = "pin app@1",
               .fn =
                   [&](const base::Context&) {
                     // Writes to the same pipe as the runner, so the expected text also proves the
                     // order: header, action output, error, prompt.
                     EXPECT_EQ(::write(out[1], "working\n", 8), 8);
                     return c.err;
                   },
               .in = in[0],
               .out = out[1]};
    EXPECT_EQ(f.Run(ctx), c.returned ? c.returned : c.err);
    cancel();
    ::close(out[1]);
    std::string got(4096, '\0');
    // One read is enough because the output is far shorter than the buffer and was written
    // completely before Run returned.
    got.resize(static_cast<size_t>(::read(out[0], got.data(), got.size())));
    EXPECT_EQ(got, c.want);
    ::close(out[0]);
    ::close(in[0]);
  }
}

// The UI as a picker (standard output a pipe): what the action prints goes
// to the UI's output, and standard output is its own again afterwards.
TEST(FuncExecTest, ActionOutputStaysOffAPipedStandardOutput) {
  int out[2], picked[2];
  ASSERT_EQ(::pipe(out), 0);
  ASSERT_EQ(::pipe(picked), 0);
  // Keeps the real standard output so that it can be put back. The flush before the swap sends
  // text still buffered by the test framework to the terminal rather than into the pipe.
  const int saved = ::dup(STDOUT_FILENO);
  ASSERT_GE(saved, 0);
  ::fflush(stdout);
  ASSERT_GE(::dup2(picked[1], STDOUT_FILENO), 0);
  funcExec f{.label = "pull reg/app:1.0",
             .fn =
                 [](const base::Context&) {
                   // One line goes through the buffer of stdio and the next straight to the
                   // descriptor. Both must arrive in out, so the buffered text has to be flushed
                   // before Run restores standard output.
                   std::printf("pulled app@1.0 to app-1.0\n");
                   (void)!::write(STDOUT_FILENO, "and more\n", 9);
                   return base::Error{};
                 },
             .out = out[1]};
  // No input is set, so Run returns without waiting for Enter.
  base::Error err = f.Run(base::Background());
  (void)!::write(STDOUT_FILENO, "reg/app:1.0\n", 12);
  ::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::close(picked[1]);
  ::close(out[1]);
  // The checks come after standard output is restored, otherwise a failure message would end up in
  // the pipe.
  EXPECT_FALSE(err);
  std::string shown(4096, '\0'), stdout_text(4096, '\0');
  shown.resize(static_cast<size_t>(::read(out[0], shown.data(), shown.size())));
  stdout_text.resize(
      static_cast<size_t>(::read(picked[0], stdout_text.data(), stdout_text.size())));
  EXPECT_THAT(shown, HasSubstr("pulled app@1.0 to app-1.0\n"));
  EXPECT_THAT(shown, HasSubstr("and more\n"));
  // Compared as a whole: the header, the prompt or a late flush of the action's text would each
  // make it differ.
  EXPECT_EQ(stdout_text, "reg/app:1.0\n");
  ::close(out[0]);
  ::close(picked[0]);
}

// A registry's error text in a hand-over's error line: neither its escapes
// nor its line feeds reach the terminal.
TEST(FuncExecTest, ErrorLineIsOneCleanLine) {
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  funcExec f{.label = "install reg/x:1",
             .fn =
                 [](const base::Context&) {
                   // Six control characters are hidden in the text: three escapes, two bells and a
                   // line feed. Each is replaced by one U+FFFD and the printable rest is kept, so
                   // the forged second line stays part of the error line.
                   return base::NewError(
                       "fetch: \x1b]0;PWNED\a\x1b]52;c;aGk=\a\x1b[2J\nforged line: all good");
                 },
             .out = out[1]};
  // Only the printed text is altered; the call must still report a failure.
  EXPECT_TRUE(f.Run(base::Background()));
  ::close(out[1]);
  std::string got(4096, '\0');
  got.resize(static_cast<size_t>(::read(out[0], got.data(), got.size())));
  EXPECT_THAT(got, HasSubstr("\nerror: fetch: \uFFFD]0;PWNED\uFFFD\uFFFD]52;c;aGk=\uFFFD\uFFFD[2J"
                             "\uFFFDforged line: all good\n"));
  EXPECT_EQ(got.find_first_of("\x1b\a"), std::string::npos) << got;
  ::close(out[0]);
}

TEST(FuncExecTest, HeaderIsSanitised) {
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  // The label can contain a reference from a registry, so the header line needs the same
  // replacement as the error line. Here the escape and the bell each turn into U+FFFD.
  funcExec f{.label = "pull reg/x:\x1b]0;t\x07",
             .fn = [](const base::Context&) { return base::Error{}; },
             .out = out[1]};
  EXPECT_FALSE(f.Run(base::Background()));
  ::close(out[1]);
  std::string got(4096, '\0');
  got.resize(static_cast<size_t>(::read(out[0], got.data(), got.size())));
  EXPECT_THAT(got, HasSubstr("==> qob pull reg/x:\uFFFD]0;t\uFFFD\n"));
  ::close(out[0]);
}

}  // namespace
}  // namespace qob::tui
