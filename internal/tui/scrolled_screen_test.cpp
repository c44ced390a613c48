// Golden screens of what only scrolling shows: the title and notes of a
// menu taller than its panel, above its first item, and the end of a page
// of wide characters.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/tui/ansi.hpp"
#include "internal/tui/fake_test.hpp"
#include "internal/tui/model.hpp"
#include "internal/tui/screen_test_support.hpp"
#include "internal/tui/views_test_support.hpp"

namespace qob::tui {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace screentest;

// A trust policy whose notes are taller than the panel at 80x24 and at
// 120x35: signatures required, two rules, twenty pinned keys.
TrustState manyNotes() {
  TrustState t;
  t.policy.RequireSignatures = true;
  t.policy.Rules = std::vector<core::trust::Rule>{
      {.Namespace = "reg.example/team",
       .AllowedKeys = {core::trust::KeyID("AB12"), core::trust::KeyID("CD34")}},
      {.Namespace = "reg.example/tools",
       .Type = "binary",
       .AllowedKeys = {core::trust::KeyID("EF56")},
       .Capabilities = {"desktop-entry", "path-entry"}}};
  for (int i = 0; i < 20; ++i) {
    t.known.Repositories[fmt::format("reg.example/team/app{:02}", i)].push_back(
        {.KeyID = core::trust::KeyID(fmt::format("{:016X}", 0xA000 + i)),
         .AddedAt = base::Time::Date(2026, 3, 4, 5, 6, 7)});
  }
  return t;
}

model trustMenuModel(int cols, int rows, testing::recorder& fake) {
  model m = viewtest::newSizedModel({.Actions = fake.actions()}, cols, rows);
  m.opts.Actions.TrustPolicy = [] { return base::Partial<TrustState>{manyNotes(), {}}; };
  testing::press(m, "T");
  return m;
}

// The frame's text, each row without its styling.
std::string screenText(const model& m) { return core::tui::JoinLines(testing::plainRows(m)); }

// Every line of the trust menu can be read by scrolling up from "Close"
// with k, and g, Home and PgUp reach its title; j scrolls back down to the
// item, which Enter runs.
TEST(ScrolledScreens, TheTrustMenusNotesCanBeRead) {
  for (auto [cols, rows] : {std::pair{80, 24}, std::pair{120, 35}}) {
    SCOPED_TRACE(fmt::format("{}x{}", cols, rows));
    testing::recorder fake;
    model m = trustMenuModel(cols, rows, fake);
    ASSERT_TRUE(m.menu);
    const std::string opened = screenText(m);
    EXPECT_THAT(opened, HasSubstr("Close"));
    EXPECT_THAT(opened, Not(HasSubstr("Trust policy (read-only)"))) << "the fixture fits";

    // Every note's line is on the screen at some point while k scrolls up.
    std::string seen = opened;
    for (int i = 0; i < 200 && seen.find("Actions") == std::string::npos; ++i) {
      testing::press(m, "k");
      seen += screenText(m);
    }
    testing::press(m, "k");  // at the top already: nothing moves
    seen += screenText(m);
    for (std::string_view line :
         {"Trust policy (read-only)", "require signatures: true", "keys [AB12",
          "capabilities: desktop-entry,",
          "reg.example/team/app00:", "reg.example/team/app19:", "Change rules on"}) {
      EXPECT_THAT(seen, HasSubstr(line));
    }
    const std::string top = screenText(m);
    EXPECT_THAT(top, HasSubstr("Trust policy (read-only)"));
    EXPECT_THAT(top, Not(HasSubstr("↑ more above")));

    for (std::string_view key : {"g", "home", "pgup"}) {
      SCOPED_TRACE(key);
      model fresh = trustMenuModel(cols, rows, fake);
      testing::press(fresh, key);
      for (int i = 0; key == "pgup" && i < 30 && screenText(fresh) != top; ++i) {
        testing::press(fresh, "pgup");
      }
      EXPECT_EQ(screenText(fresh), top);
    }
    auto s = show(m);
    ASSERT_TRUE(s);
    expectGolden(*s, fmt::format("trust-notes-{}x{}", cols, rows));

    // Enter while the notes hide "Close" shows it and runs nothing; then k
    // and j scroll again, and j back down until "Close" is in sight, which
    // Enter runs.
    testing::press(m, "enter");
    ASSERT_TRUE(m.menu);
    EXPECT_EQ(screenText(m), opened);
    testing::press(m, "g");
    // Back down: j scrolls until "Close" is in sight again, then Enter runs it.
    for (int i = 0; i < 200 && screenText(m) != opened; ++i) testing::press(m, "j");
    EXPECT_EQ(screenText(m), opened);
    testing::press(m, "enter");
    EXPECT_FALSE(m.menu);
  }
}

// A page of CJK paragraphs scrolled to its end with G shows its last
// paragraph, and the info line counts every line.
TEST(ScrolledScreens, TheEndOfAWidePage) {
  std::string page = "# 漢字のページ\n\n";
  for (int p = 0; p < 12; ++p) {
    page += fmt::format("段落{}：", p);
    for (int i = 0; i < 40; ++i) page += "漢字と仮名";
    page += "。\n\n";
  }
  page += "最後の段落です。ここで終わります。\n";
  Options o{.StartView = "manual"};
  o.Manual = {{"cjk", "漢字"}};
  o.ManualContent = [page](std::string_view) -> std::pair<std::string, bool> {
    return {page, true};
  };
  model m = viewtest::newSizedModel(o, 80, 24);
  testing::settle(m, Init(m));
  testing::press(m, "G");
  auto s = show(m);
  ASSERT_TRUE(s);
  EXPECT_THAT(s->Text(), HasSubstr("最後の段落です。ここで終わります。"));
  const std::vector<std::string> lines = manualLines(m, manualDocWidth(m));
  EXPECT_THAT(s->Text(), HasSubstr(fmt::format("of {}", lines.size())));
  for (const std::string& l : lines) EXPECT_LE(core::tui::StringWidth(l), manualDocWidth(m));
  expectGolden(*s, "wide-page-end-80x24");
}

}  // namespace
}  // namespace qob::tui
