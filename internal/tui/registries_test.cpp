// The registries view and the input forms driven through the model, with
// an action table that records every call: opening on the browsed
// context, the action menu, adding, renaming, removing and making a
// context the default, the log-in form's hand-over, failed reloads and the
// login marks.

#include "internal/tui/registries.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "internal/tui/menus.hpp"
#include "internal/tui/model.hpp"
#include "internal/tui/views_test_support.hpp"

namespace qob::tui {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using namespace viewtest;
using testing::press;
using testing::settle;

// The registry actions of the table, over a list of contexts they keep.
struct fakeContexts {
  // The contexts the fake store holds. Adding, renaming and removing change this list, so the
  // reload after a change shows its effect.
  std::vector<Registry> regs;
  std::vector<std::string> calls;  // "add work reg.example team/packages", ...
  // While set, the list action returns this in place of the contexts; the call is still recorded.
  base::Error listErr;
  // While set, add, rename, use and remove return this and leave regs as it was. Login and logout
  // ignore it.
  base::Error changeErr;

  // The lambdas capture this, so the fake must stay at its address and outlive the models built
  // from these options. In return, a test can set listErr or changeErr after the model exists and
  // the next call sees it.
  Options options() {
    Options o;
    o.Browse = [](const base::Context&, std::string_view) -> base::Result<ociclient::BrowseResult> {
      return ociclient::BrowseResult{};
    };
    Actions& a = o.Actions;
    a.Registries = [this](const base::Context&) -> base::Result<std::vector<Registry>> {
      calls.push_back("list");
      if (listErr) return std::unexpected(listErr);
      return regs;
    };
    // The call is recorded before changeErr is checked, so a refused change still appears in
    // calls. The other changing actions keep this order too.
    a.AddRegistry = [this](std::string_view name, std::string_view reg, std::string_view prefix) {
      calls.push_back(fmt::format("add {} {} {}", name, reg, prefix));
      if (changeErr) return changeErr;
      regs.push_back({.Name = std::string(name),
                      .Path = std::string(reg) + "/" + std::string(prefix),
                      .Host = std::string(reg),
                      .Prefix = std::string(prefix)});
      return base::Error();
    };
    a.RenameRegistry = [this](std::string_view from, std::string_view to) {
      calls.push_back(fmt::format("rename {} {}", from, to));
      if (changeErr) return changeErr;
      // Listed last from now on, as a store may keep it.
      auto it = std::ranges::find(regs, from, &Registry::Name);
      // changeErr is empty at this point, so renaming an unknown name reports success and changes
      // nothing.
      if (it == regs.end()) return changeErr;
      // Copied out before the erase, which invalidates the iterator. Path, Host and Prefix go
      // along unchanged; the rename alters the name alone.
      Registry renamed = *it;
      renamed.Name = std::string(to);
      regs.erase(it);
      regs.push_back(std::move(renamed));
      return changeErr;
    };
    // The Default flags in regs stay as they are, so after a reload the context's menu still
    // offers "Make default" and its item positions do not shift.
    a.UseRegistry = [this](std::string_view name) {
      calls.push_back(fmt::format("use {}", name));
      return changeErr;
    };
    a.RemoveRegistry = [this](std::string_view name) {
      calls.push_back(fmt::format("remove {}", name));
      if (!changeErr) std::erase_if(regs, [&](const Registry& r) { return r.Name == name; });
      return changeErr;
    };
    a.Login = [this](const base::Context&, std::string_view host, std::string_view user) {
      calls.push_back(fmt::format("login {} {}", host, user));
      return base::Error();
    };
    a.Logout = [this](const base::Context&, std::string_view host) {
      calls.push_back(fmt::format("logout {}", host));
      return base::Error();
    };
    return o;
  }
};

// Gives an empty list when no menu is open, so a comparison of the labels fails instead of
// dereferencing an empty menu.
std::vector<std::string> menuLabels(const model& m) {
  std::vector<std::string> out;
  if (m.menu) {
    for (const menuItem& it : m.menu->items) out.push_back(it.label);
  }
  return out;
}

// Sends one key press per byte, which suits the ASCII text used here; a multi-byte character would
// arrive in pieces.
void type(model& m, const std::string& text) {
  for (char c : text) press(m, std::string(1, c));
}

class RegistriesViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The paths nest on purpose: "reg/te" is a string prefix of "reg/team" but not its parent,
    // which tells matching by path segment from matching by characters. The last context carries
    // ESC and BEL bytes in its login error for the rendering test.
    fake.regs = {
        {.Name = "root", .Path = "reg", .Default = true, .Host = "reg"},
        {.Name = "team", .Path = "reg/team", .Host = "reg", .Prefix = "team", .User = "alice"},
        {.Name = "te", .Path = "reg/te", .Host = "reg", .Prefix = "te"},
        {.Name = "broken",
         .Path = "other",
         .Host = "other",
         .LoginErr = "helper \x1b]0;x\x07 failed"},
    };
  }

  // A model with the contexts loaded, browsing path, in the registries view.
  model openOn(const std::string& path) {
    Options o = fake.options();
    o.Registries = fake.regs;  // the start-up list, without the login state
    // With the login state blanked here, a user or login error on the screen must have come from
    // the list action.
    for (Registry& r : o.Registries) r.User = r.LoginErr = "";
    o.Path = path;
    o.StartView = "browse";
    model m = newSizedModel(o);
    settle(m, Init(m));
    press(m, "R");
    // Drops the calls made while opening, so a test's expectations start with its own key presses.
    fake.calls.clear();
    return m;
  }

  // A fixture member, so it outlives the models in the test bodies, whose actions point back to
  // it.
  fakeContexts fake;
};

TEST_F(RegistriesViewTest, OpensOnTheContextBeingBrowsed) {
  // Both "reg" and "reg/team" contain this path; the cursor goes to the longer one.
  model m = openOn("reg/team/app");
  EXPECT_EQ(m.view, viewRegistries);
  EXPECT_EQ(m.rg.current()->Name, "team");
  EXPECT_EQ(m.status,
            "Enter: actions (browse, log in/out, default, rename, remove), a add, \u2192 browse, "
            "Esc back.");
  // "reg/te" matches the first characters of "reg/tea" but not a whole segment, so root is the
  // context that contains it.
  model top = openOn("reg/tea");
  EXPECT_EQ(top.rg.current()->Name, "root");
}

TEST_F(RegistriesViewTest, RowsMarksAndDetails) {
  model m = openOn("reg");
  core::tui::Styles st = m.theme.Styles();
  std::string list = plain(renderRegistries(m, 48, st));
  EXPECT_THAT(list, HasSubstr("* root      reg"));
  EXPECT_THAT(list, HasSubstr("  team      reg/team  \u2713 alice"));
  EXPECT_THAT(list, HasSubstr("  broken    other  ?"));
  press(m, "G");
  std::string details = plain(renderRegistryDetails(m, 39, st));
  EXPECT_THAT(details, HasSubstr("Registry: other"));
  EXPECT_THAT(details, HasSubstr("Default: no (qob registry use makes"));
  // The ESC and BEL bytes of the login error each come out as U+FFFD, so they cannot act as a
  // terminal sequence.
  EXPECT_THAT(details, HasSubstr("login: unknown (helper \uFFFD]0;x\uFFFD failed)"));
  EXPECT_EQ(details.find('\x1b'), std::string::npos);
}

TEST_F(RegistriesViewTest, TheActionMenuOffersWhatTheContextAllows) {
  model m = openOn("reg/team");
  press(m, "enter");
  EXPECT_EQ(m.menu->title, "team  reg/team");
  EXPECT_THAT(m.menu->notes, ElementsAre("logged in as alice"));
  EXPECT_THAT(menuLabels(m),
              ElementsAre("Browse reg/team", "Log in again (as another user)...", "Log out of reg",
                          "Make default (qob registry use)", "Rename...", "Remove...", "Cancel"));
  press(m, "esc");
  press(m, "g");  // root: the default, nobody logged in
  press(m, "enter");
  // Being the default already drops "Make default", and having no user drops "Log out".
  EXPECT_THAT(menuLabels(m),
              ElementsAre("Browse reg", "Log in to reg...", "Rename...", "Remove...", "Cancel"));
}

TEST_F(RegistriesViewTest, AddingTrimsThePrefixAndOpensTheNewContextsMenu) {
  model m = openOn("reg");
  press(m, "a");
  ASSERT_TRUE(m.form);
  EXPECT_EQ(m.form->title, "Add a registry (qob registry add)");
  type(m, "work");
  press(m, "enter");  // the first field moves on
  EXPECT_EQ(m.form->idx, 1);
  EXPECT_TRUE(fake.calls.empty());
  type(m, "reg.example");
  press(m, "tab");
  // The spaces and the outer slashes are both trimmed, leaving "team/packages".
  type(m, " /team/packages/ ");
  press(m, "enter");
  EXPECT_THAT(fake.calls, ElementsAre("add work reg.example team/packages", "list"));
  EXPECT_FALSE(m.form);
  // The context exists in the view only once the reload has delivered it, so the cursor move and
  // the menu follow the "list" call.
  EXPECT_EQ(m.rg.current()->Name, "work");
  ASSERT_TRUE(m.menu);
  EXPECT_EQ(m.menu->title, "work  reg.example/team/packages");
}

TEST_F(RegistriesViewTest, FormErrorsKeepTheFormOpenUntilTheNextEdit) {
  struct Case {
    std::string name;
    std::function<void(model&)> open;
    std::string input;
    std::string want;
  };
  std::vector<Case> cases = {
      {"add without a registry", [](model& m) { press(m, "a"); }, "work",
       "name and registry are required"},
      {"rename to the same name",
       [](model& m) {
         press(m, "enter");
         for (int i = 0; i < 3; ++i) press(m, "j");  // Rename...
         press(m, "enter");
       },
       "", "enter a new name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model m = openOn("other");  // the context "broken"
    c.open(m);
    ASSERT_TRUE(m.form);
    type(m, c.input);
    // Enter submits from the last field and merely advances from earlier ones, so tab there first:
    // two tabs for the three fields of the add form, none for the single field of the rename form.
    for (std::size_t i = 1; i < m.form->fields.size(); ++i) press(m, "tab");
    press(m, "enter");
    ASSERT_TRUE(m.form);
    EXPECT_EQ(m.form->err, c.want);
    core::tui::Styles st = m.theme.Styles();
    EXPECT_THAT(plain(renderForm(m, 39, st)), HasSubstr(c.want));
    press(m, "x");
    EXPECT_EQ(m.form->err, "");
  }
}

TEST_F(RegistriesViewTest, RenameUseAndRemoveReportAndReload) {
  model m = openOn("reg/te");  // the context "te"
  press(m, "enter");
  // Items: Browse, Log in, Make default, Rename, Remove, Cancel.
  ASSERT_EQ(menuLabels(m)[2], "Make default (qob registry use)");
  press(m, "j");
  press(m, "j");
  press(m, "enter");
  EXPECT_EQ(m.status, "te is now the default registry.");
  EXPECT_THAT(fake.calls, ElementsAre("use te", "list"));

  fake.calls.clear();
  // From here the store refuses changes. The failed removal below is then followed by no "list"
  // call, unlike the successful changes.
  fake.changeErr = base::NewError("locked");
  press(m, "enter");
  for (int i = 0; i < 4; ++i) press(m, "j");  // Remove...
  press(m, "enter");
  EXPECT_EQ(m.menu->title, "Remove registry te?");
  // The confirmation opens on Cancel: Enter at once removes nothing.
  EXPECT_EQ(m.menu->items[static_cast<size_t>(m.menu->cursor)].label, "Cancel");
  press(m, "enter");
  EXPECT_THAT(fake.calls, IsEmpty());
  press(m, "enter");
  for (int i = 0; i < 4; ++i) press(m, "j");  // Remove...
  press(m, "enter");
  // One step up from Cancel is the item that confirms the removal.
  press(m, "k");
  press(m, "enter");
  EXPECT_EQ(m.status, "registry remove te failed: locked");
  EXPECT_THAT(fake.calls, ElementsAre("remove te"));

  fake.calls.clear();
  fake.changeErr = {};
  press(m, "enter");
  for (int i = 0; i < 3; ++i) press(m, "j");  // Rename...
  press(m, "enter");
  ASSERT_TRUE(m.form);
  EXPECT_EQ(m.form->fields[0].input.Value(), "te");
  // The field starts with the old name and typing appends to it: "te" plus "am" gives "team".
  type(m, "am");
  press(m, "enter");
  EXPECT_EQ(m.status, "Renamed te to team.");
  EXPECT_THAT(fake.calls, ElementsAre("rename te team", "list"));
  // The cursor stays on the renamed context, wherever the list puts it.
  ASSERT_TRUE(m.rg.current());
  // Two contexts are now called "team", so the name would not tell them apart; the path shows that
  // the cursor is on the renamed one.
  EXPECT_EQ(m.rg.current()->Path, "reg/te");
}

TEST_F(RegistriesViewTest, LoginFormHandsTheTerminalToLogin) {
  model m = openOn("reg");
  press(m, "enter");
  press(m, "j");  // Log in to reg...
  press(m, "enter");
  ASSERT_TRUE(m.form);
  EXPECT_EQ(m.form->title, "Log in to reg");
  // An empty username is refused before any login call, and the form stays open for the next
  // attempt.
  press(m, "enter");
  EXPECT_EQ(m.form->err, "the username is required");
  type(m, " bob ");
  press(m, "enter");
  // Login gets the context's host and the trimmed username, and the list is requested again
  // afterwards to refresh the login state.
  EXPECT_THAT(fake.calls, ElementsAre("login reg bob", "list"));
  EXPECT_EQ(m.status, "login -u bob reg: done.");
}

TEST_F(RegistriesViewTest, AFailedReloadShowsItsErrorWhileTheDetailsStay) {
  model m = openOn("reg/team");
  // Set after the first load has succeeded, so the view still holds the earlier contexts when the
  // reload fails.
  fake.listErr = base::NewError("credential helper timed out");
  press(m, "r");
  core::tui::Styles st = m.theme.Styles();
  EXPECT_THAT(plain(renderRegistries(m, 48, st)), HasSubstr("credential helper timed out"));
  EXPECT_THAT(plain(renderRegistryDetails(m, 39, st)), HasSubstr("Registry: reg"));
}

TEST_F(RegistriesViewTest, BrowsingAndGoingBack) {
  model m = openOn("reg");
  press(m, "j");
  // Browses the context at the cursor directly, without going through its action menu.
  press(m, "b");
  EXPECT_EQ(m.view, viewBrowse);
  EXPECT_EQ(m.br.path, "reg/team");
  EXPECT_EQ(m.br.host, "reg");
  press(m, "R");
  // Esc returns to the view that was showing when R was pressed, here the browse view.
  press(m, "esc");
  EXPECT_EQ(m.view, viewBrowse);

  // With neither a list action nor start-up contexts, R leaves just a hint in the status line.
  Options empty;
  model none = newSizedModel(empty);
  press(none, "R");
  EXPECT_EQ(none.status,
            "No registries configured (see qob registry add, qob docker-config import).");
}

}  // namespace
}  // namespace qob::tui
