#pragma once

// Action menus and the terminal hand-over. A menu is a titled list of
// choices with notes, drawn in place of the details panel; a chosen item
// changes the UI's state or calls an action, the long ones in a hand-over
// that gives the terminal to the action and takes it back after Enter.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/base/error.hpp"
#include "core/tui/kit.hpp"
#include "internal/setup/model.hpp"
#include "internal/tui/term/program.hpp"
#include "internal/tui/tui.hpp"

namespace qob::tui {

struct model;

// What a menu item does; the values are fixed.
enum menuAction : int {
  actCancel = 0,
  actInstall = 1,
  actInstallForce = 2,
  actPull = 3,
  actSelect = 4,
  actUpgrade = 5,
  actUpgradePrune = 6,
  actUse = 7,
  actPrune = 8,
  actPruneDry = 9,
  actBrowseRepo = 10,
  actPin = 11,
  actUnpin = 12,
  actSetupApply = 13,
  actSetupApplyForce = 14,
  actGrantAsk = 15,
  actGrant = 16,
  actTrustApplyAsk = 17,
  actTrustApply = 18,
  actTrustShow = 19,
  actManual = 20,
  actBrowseRegistry = 21,
  actAttestations = 22,
  actRegistryLoginAsk = 23,
  actRegistryLogout = 24,
  actRegistryUse = 25,
  actRegistryRenameAsk = 26,
  actRegistryRemoveAsk = 27,
  actRegistryRemove = 28,
};

struct menuItem {
  std::string label{};
  menuAction action = actCancel;
  std::string pkg{};  // package name, pull directory, or registry name; empty for all packages
  std::string arg{};  // reference, version or registry path (host for registry items)
  std::optional<setup::Grant> grant{};
  std::vector<setup::Grant> grants{};
};

// Every menu ends with a "Cancel" or "Close" item, so items is never empty.
struct menu {
  std::string title{};
  std::vector<std::string> notes{};
  std::vector<menuItem> items{};
  int cursor = 0;
  // While the cursor is on the first item: how many lines a menu taller
  // than its panel is scrolled up from the window that shows that item,
  // so that the title and notes above it can be read.
  int lift = 0;
};

// The end of a hand-over: the runner's label and the action's error.
struct execDoneMsg {
  std::string label{};
  base::Error err{};
};

// The hand-over runner: writes the header, runs fn, writes its error and
// waits for Enter on in (one line, or the end of the input). While
// standard output is not a terminal, fn's standard output is out, so that
// a picker's standard output holds only the picked reference.
struct funcExec {
  std::string label{};
  std::function<base::Error(const base::Context&)> fn{};
  int in = -1;   // -1: no input, return at once
  int out = -1;  // where the header, error and prompt go

  // fn runs with ctx; a failure after ctx was done (Ctrl+C) is
  // ErrInterrupted.
  base::Error Run(const base::Context& ctx) const;
};

// The failure of a hand-over's action that the user stopped with Ctrl+C.
inline const base::Error ErrInterrupted = base::Sentinel("interrupted");

// The hand-over command: suspends the UI, runs fn under label with the
// UI's input and output and a context that Ctrl+C cancels, and answers
// with execDoneMsg.
term::Cmd execCmd(const model& m, std::string label,
                  std::function<base::Error(const base::Context&)> fn);

// The openers change the model and open the menu at its first item.
void openPackageMenu(model& m, const Package& p);
void openTagMenu(model& m, const std::string& tag);
void openSetupMenu(model& m, const std::vector<setup::Change>& changes);
void openGrantMenu(model& m, const setup::Grant& g);
void openTrustApplyMenu(model& m, const std::vector<setup::Grant>& grants);
void openTrustMenu(model& m);
// Opens a menu as given (the confirmation menus of the views), on its
// cursor's item (the first unless the menu says otherwise).
void openMenu(model& m, menu mn);

// The keys of an open menu: j/k and the arrows move the cursor; above the
// first item k scrolls the title and notes into view and j scrolls back;
// g/Home go to the top of the menu, PgUp/PgDn move a page, G/End go to
// the last item. Enter and Space run the item under the cursor, or, while
// the notes hide it, scroll it into view.
term::Cmd updateMenu(model& m, const std::string& key);
// Carries out one item (the menu is closed already).
term::Cmd runMenuItem(model& m, const menuItem& item);
// Takes the answer of the menu's topic load id (model::topicsLoad); false
// for the answer of a load that was cancelled, which changes nothing.
bool topicsAnswered(model& m, uint64_t id);
// The open menu's text block for a details panel of width by height: a
// menu taller than that scrolls, with a mark for what lies above or below,
// so that the selected item is shown unless the notes are scrolled into
// view above the first item. Labels too long for the width are cut so
// that no two items read the same.
std::string renderMenu(const model& m, int width, int height, const core::tui::Styles& st);

// The labels cut to room cells each; where the plain cut of two labels
// reads the same, each of them keeps the part that tells it apart from
// the others ("..." and its end, or a window at that part).
std::vector<std::string> fitLabels(const std::vector<std::string>& labels, int room);

// How a menu lies in a panel: its head (the lines above the first item),
// its lines in all (head and items), and, for a menu taller than the
// panel, the rows its scrolled part shows, a page of PgUp/PgDn, and how
// far the window can be lifted above the one showing the first item.
// rows is 0 when the whole menu and its hint fit.
struct menuLayout {
  std::vector<std::string> head{};
  int total = 0, rows = 0, page = 1, maxLift = 0;
};
menuLayout layMenu(const menu& mn, int width, int height, const core::tui::Styles& st);
// The open menu in the model's details panel.
menuLayout layMenu(const model& m);

// The directory "Pull to ./" offers for a tag of a browse path: the last
// path element, "-", the tag.
std::string pullDirectory(std::string_view path, std::string_view tag);

}  // namespace qob::tui
