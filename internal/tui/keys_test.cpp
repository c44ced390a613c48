// The key tables of the views: no binding is dead (taken whole by an
// earlier one), and a line of the keys overlay or a footer hint only names
// keys that run what it says.

#include "internal/tui/keys.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "internal/tui/fake_test.hpp"
#include "internal/tui/model.hpp"

namespace qob::tui {
namespace {

using ::testing::Contains;
using ::testing::Not;

// A model with every action, a manual and a registry context, showing
// view.
model everything(testing::recorder& fake, viewKind view) {
  Options o{
      .Path = "reg.test/team", .Registries = {{.Name = "work"}}, .Manual = {{.Slug = "readme"}}};
  o.Actions = fake.actions();
  model m = newModel(base::Background(), o);
  Update(m, term::WindowSizeMsg{100, 30});
  m.view = view;
  return m;
}

// A binding that holds is what one of its keys runs, unless it is a
// fallback or a shared binding whose keys the view takes for its own.
TEST(KeyTables, NoBindingIsDeadInAnyView) {
  testing::recorder fake;
  for (viewKind view : {viewPackages, viewBrowse, viewManual, viewRegistries}) {
    model m = everything(fake, view);
    const keyTable& own = viewKeys(m);
    auto takenByView = [&](const keyBinding& b) {
      return std::ranges::any_of(b.keys, [&](const std::string& k) {
        const keyBinding* found = findKey(m, k);
        return found >= own.data() && found < own.data() + own.size();
      });
    };
    for (const keyTable* table : {&own, &sharedKeys()}) {
      for (const keyBinding& b : *table) {
        if ((b.applies != nullptr && !b.applies(m)) || b.fallback) continue;
        if (table == &sharedKeys() && takenByView(b)) continue;
        EXPECT_TRUE(reached(b, m))
            << "view " << view << ": " << (b.keys.empty() ? b.hint : b.keys.front());
      }
    }
  }
}

// The shared page-up binding and the view's own meaning of a key: where
// the view takes a key, the shared line naming it is not shown.
TEST(KeyTables, ALineNamesOnlyKeysThatRunIt) {
  testing::recorder fake;
  model manual = everything(fake, viewManual);
  EXPECT_THAT(keyHelpLines(manual), Not(Contains("j/k, ↓/↑: move")));
  EXPECT_THAT(keyHelpLines(manual), Contains("j/k: pick a topic"));
  EXPECT_THAT(keyHints(manual), Not(Contains("j/k move")));

  model registries = everything(fake, viewRegistries);
  EXPECT_THAT(keyHelpLines(registries), Contains("Esc: back"));
  EXPECT_THAT(keyHelpLines(registries), Not(Contains("Esc: clear the filter, go back, or quit")));
  EXPECT_THAT(keyHelpLines(registries), Not(Contains("R: the registry contexts")));

  model packages = everything(fake, viewPackages);
  EXPECT_THAT(keyHelpLines(packages), Contains("Esc: clear the filter, go back, or quit"));
  EXPECT_THAT(keyHints(packages), Contains("R registries"));
}

}  // namespace
}  // namespace qob::tui
