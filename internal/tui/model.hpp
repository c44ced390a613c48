#pragma once

// The application model: all state of the UI in one value, owned by the
// framework's loop thread (Init, Update and View run there, one at a
// time, so no lock is used). Background commands get copies of what they
// need and answer with exactly one of the messages below.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/base/context.hpp"
#include "core/base/error.hpp"
#include "core/tui/kit.hpp"
#include "internal/ociclient/describe.hpp"
#include "internal/ociclient/search.hpp"
#include "internal/ociclient/tags.hpp"
#include "internal/setup/model.hpp"
#include "internal/tui/browse.hpp"
#include "internal/tui/document.hpp"
#include "internal/tui/menus.hpp"
#include "internal/tui/packages.hpp"
#include "internal/tui/registries.hpp"
#include "internal/tui/tasks.hpp"
#include "internal/tui/term/program.hpp"
#include "internal/tui/textinput.hpp"
#include "internal/tui/tui.hpp"

namespace qob::tui {

enum viewKind : int { viewPackages = 0, viewBrowse = 1, viewManual = 2, viewRegistries = 3 };

struct browseMsg {
  std::string path{};
  uint64_t id = 0;  // the listing's number (browseState::requests)
  ociclient::BrowseResult result{};
  base::Error err{};
};
struct describeMsg {
  std::string key{};  // the tag key
  uint64_t id = 0;    // the request's number (pendingDescribe)
  ociclient::TagDetails details{};
  base::Error err{};
};
struct repoDescribeMsg {
  std::string key{};  // the repository key, without "repo:"
  uint64_t id = 0;
  ociclient::RepositoryDetails details{};
  base::Error err{};
};
struct registriesMsg {
  uint64_t id = 0;  // the task's number
  std::vector<Registry> regs{};
  base::Error err{};
};
struct manualTopicsMsg {
  std::string pkg{};
  uint64_t id = 0;  // the task's number
  std::vector<ManualTopic> topics{};
  base::Error err{};
};
struct attestationsMsg {
  std::string ref{};
  uint64_t id = 0;  // the task's number
  std::vector<ManualTopic> topics{};
  base::Error err{};
};
struct manualContentMsg {
  std::string pkg{};  // the source at the time of the request
  std::string slug{};
  uint64_t id = 0;  // the task's number
  std::string content{};
  base::Error err{};
};
struct manualRenderedMsg {
  uint64_t id = 0;  // the task's number
  std::vector<std::string> lines{};
  bool stopped = false;  // cancelled: lines holds only a part
};
struct outdatedMsg {
  uint64_t id = 0;  // the task's number
  std::map<std::string, std::string> latest{};
  base::Error err{};
};
struct setupPlanMsg {
  uint64_t id = 0;  // the task's number
  std::vector<setup::Change> changes{};
  bool verified = false;
  base::Error err{};
};
// execDoneMsg: menus.hpp.

struct model {
  // The background work, each task with its owner; its parent is the UI's
  // context, which no other command is given.
  taskSet tasks{};
  Options opts{};
  viewKind view = viewPackages;
  browseState br{};
  packagesState pk{};
  manualState man{};
  registriesState rg{};
  std::optional<tui::menu> menu{};
  std::optional<tui::form> form{};
  // The task of the load of topics (a package's manual, a reference's
  // attestations) that a menu item started, owned by the place it was
  // asked from (the view, and the level of the browse view).
  uint64_t topicsLoad = 0;
  std::optional<int> help{};  // the keys of the view are shown, scrolled by this many lines
  bool filtering = false;
  textInput filter{};
  std::string themeName{};
  core::tui::Theme theme{};
  int width = 0, height = 0;
  std::string status{};
  std::string selected{};
};

// The initial model (loads the package list at once when the packages
// view is enabled; starts no background work).
model newModel(const base::Context& ctx, const Options& opts);

// The first commands: the browse listing, the outdated check, the setup
// count.
term::Cmd Init(model& m);
// One message; returns at most one command.
term::Cmd Update(model& m, const term::Msg& msg);
// The whole screen.
std::string render(const model& m);

// The owners of the places the UI shows: a browse level, a topic, a
// topic's rendering.
taskOwner levelOwner(const std::string& path);
// Where the user is now, for taskSet::leaveAllBut: the view shown, the
// browse level, the current topic and its rendering.
taskWhere whereNow(const model& m);
// A task's background command: runs call with the task's context limited
// to the options' time limit (an expired limit is the call's failure) and
// answers with its message.
term::Cmd LimitedCmd(const model& m, const taskSet::started& task,
                     std::function<term::Msg(const base::Context&)> call);

// Tab and Shift+Tab: packages and browse view.
void switchView(model& m);
// Esc outside filter mode: clears the filter, leaves the registries view,
// or quits.
term::Cmd escapeKey(model& m);
// Rebuilds the list of the view shown with the filter text, then clamps.
void rebuildFilter(model& m);
void moveCursor(model& m, int delta);
// Keeps every list's cursor in sight.
void clampScroll(model& m);
// The hint of the view shown.
std::string defaultStatus(const model& m);
// Clears the filter text (the caller rebuilds).
void ClearFilter(model& m);

// Layout (shared by the views).
int visibleRows(const model& m);
// The inner size of the details panel, where an open menu or form is drawn.
struct panelSize {
  int width = 0, height = 0;
};
panelSize detailsSize(const model& m);
std::string infoText(const model& m);
// The visible rows of a list; row gives the text and the style of a
// full-list index.
using RowFunc = std::function<std::pair<std::string, core::tui::Style>(int)>;
std::vector<std::string> renderRows(const model& m, const core::tui::ListState& list, int width,
                                    const core::tui::Styles& st, const RowFunc& row);
std::string renderSearch(const model& m, int width, const core::tui::Styles& st);
// The footer: the status line (wrapped when it is longer than width, as
// far as the window has rows to spare) and the key hints.
std::string renderFooter(const model& m, int width);
// The content width: the window less Root's horizontal frame.
int ContentWidth(const model& m);
// The keys of the view shown, one "keys: what they do" line each (? and
// F1), drawn in place of the details panel by renderHelp, from the line
// m.help; helpScrollLimit is the last scroll position that still fills
// the panel.
std::vector<std::string> keyHelp(const model& m);
std::string renderHelp(const model& m, int width, int height, const core::tui::Styles& st);
int helpScrollLimit(const model& m);

}  // namespace qob::tui
