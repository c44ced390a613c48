#include "internal/tui/model.hpp"

#include <algorithm>

#include "core/base/unicode.hpp"
#include "internal/tui/keys.hpp"

namespace qob::tui {

namespace {

namespace kit = core::tui;

constexpr int kFarAway = 1 << 30;  // a cursor move to the first or last row

std::string StartTitle(const Options& o) { return o.Title.empty() ? "qob tui" : o.Title; }

// Counts the changes that are pending or wait for a decision.
int PendingChanges(const std::vector<setup::Change>& changes) {
  return static_cast<int>(std::count_if(changes.begin(), changes.end(), [](const auto& c) {
    return c.Action == setup::ActionCreate || c.Action == setup::ActionUpdate ||
           c.Action == setup::ActionRemove || c.Action == setup::ActionConflict ||
           c.Action == setup::ActionBlocked;
  }));
}

void EnterFilterMode(model& m) {
  m.filtering = true;
  m.status = "Filter mode. Type to narrow the list, Enter/Esc leaves search.";
  m.filter.Focus();
}

void CycleTheme(model& m) {
  m.themeName = kit::NextThemeName(m.themeName);
  m.theme = kit::ThemeByName(m.themeName);
  m.status = "Theme switched to " + m.themeName;
}

// The keys of the open keys overlay: scrolling, or closing it; Ctrl+C
// still quits.
term::Cmd HelpKey(model& m, const std::string& key) {
  const int page = std::max(visibleRows(m) - 1, 1);
  int to = *m.help;
  if (key == "j" || key == "down") {
    ++to;
  } else if (key == "k" || key == "up") {
    --to;
  } else if (key == "f" || key == "pgdown" || key == "space") {
    to += page;
  } else if (key == "b" || key == "pgup") {
    to -= page;
  } else if (key == "g" || key == "home") {
    to = 0;
  } else if (key == "G" || key == "end") {
    to = kFarAway;
  } else if (key == "ctrl+c") {
    return term::Quit();
  } else {
    m.help.reset();
    m.status = defaultStatus(m);
    return nullptr;
  }
  m.help = std::clamp(to, 0, helpScrollLimit(m));
  return nullptr;
}

// A cursor move by delta rows, then the describe of the row it lands on.
term::Cmd movedCursor(model& m, int delta) {
  moveCursor(m, delta);
  return maybeDescribe(m);
}

bool notManual(const model& m) { return m.view != viewManual; }

// The keys every view shares, in the order of the keys overlay.
keyTable buildSharedKeys() {
  return {
      {.keys = {"j", "down", "k", "up"},
       .help = "j/k, ↓/↑: move",
       .hint = "j/k move",
       .place = hintPlace::kFirst,
       .run =
           [](model& m, const std::string& key) {
             return movedCursor(m, key == "j" || key == "down" ? 1 : -1);
           }},
      {.keys = {"g", "home", "G", "end"},
       .help = "g/G, Home/End: first, last row",
       .run =
           [](model& m, const std::string& key) {
             return movedCursor(m, key == "g" || key == "home" ? -kFarAway : kFarAway);
           }},
      {.keys = {"f", "pgdown"},
       .help = "f/b, PgDn/PgUp: page down, up",
       .run = [](model& m, const std::string&) { return movedCursor(m, visibleRows(m)); }},
      {.keys = {"b", "pgup"},
       .run = [](model& m, const std::string&) { return movedCursor(m, -visibleRows(m)); }},
      {.keys = {"/"},
       .help = "/: filter the list (Enter or Esc leaves the field)",
       .hint = "/ search",
       .place = hintPlace::kShared,
       .applies = notManual,
       .run = [](model& m, const std::string&) -> term::Cmd {
         EnterFilterMode(m);
         return nullptr;
       }},
      {.keys = {"/"},
       .help = "/: filter the topics (Enter or Esc leaves the field)",
       .hint = "/ filter topics",
       .place = hintPlace::kShared,
       .applies = [](const model& m) { return m.view == viewManual; },
       .run = [](model& m, const std::string&) -> term::Cmd {
         EnterFilterMode(m);
         return nullptr;
       }},
      {.keys = {"esc"},
       .help = "Esc: clear the filter, go back, or quit",
       .run = [](model& m, const std::string&) { return escapeKey(m); }},
      {.keys = {"R"},
       .help = "R: the registry contexts",
       .hint = "R registries",
       // Offered where there are contexts to show (and in the packages
       // view, where they are how to browse).
       .applies =
           [](const model& m) {
             return m.view != viewRegistries &&
                    (m.view == viewPackages || m.opts.Actions.Registries ||
                     !m.opts.Registries.empty());
           },
       .run = [](model& m, const std::string&) { return openRegistries(m); }},
      // Without contexts to show, R still opens the view, which says how to
      // add one.
      {.keys = {"R"},
       .applies = [](const model& m) { return m.view != viewRegistries; },
       .run = [](model& m, const std::string&) { return openRegistries(m); },
       .fallback = true},
      {.keys = {"tab", "shift+tab"},
       .help = "Tab: the browse view",
       .hint = "Tab browse",
       .applies = [](const model& m) { return m.view == viewPackages; },
       .run =
           [](model& m, const std::string&) {
             switchView(m);
             return maybeDescribe(m);
           }},
      {.keys = {"tab", "shift+tab"},
       .help = "Tab: the packages view",
       .hint = "Tab packages",
       .applies = [](const model& m) { return m.view == viewBrowse && m.pk.enabled; },
       .run =
           [](model& m, const std::string&) {
             switchView(m);
             return maybeDescribe(m);
           }},
      // Tab in the other views (the registries view goes to browse).
      {.keys = {"tab", "shift+tab"},
       .run =
           [](model& m, const std::string&) {
             switchView(m);
             return maybeDescribe(m);
           },
       .fallback = true},
      {.keys = {"M"},
       .help = "M: the manual",
       .hint = "M manual",
       .applies = [](const model& m) { return m.man.enabled && m.view != viewManual; },
       .run =
           [](model& m, const std::string&) {
             toggleManual(m);
             return maybeDescribe(m);
           }},
      {.keys = {"t", "f2"},
       .help = "t, F2: next theme",
       .hint = "F2 theme",
       .place = hintPlace::kLast,
       .run = [](model& m, const std::string&) -> term::Cmd {
         CycleTheme(m);
         return nullptr;
       }},
      {.keys = {"q", "ctrl+c"},
       .help = "q, Ctrl+C: quit",
       .hint = "q quit",
       .place = hintPlace::kShared,
       .run = [](model&, const std::string&) { return term::Quit(); }},
      // Ctrl+Z is answered before anything else has the keys (UpdateKey).
      {.keys = {"ctrl+z"},
       .help = "Ctrl+Z: suspend (fg resumes)",
       .run = [](model&, const std::string&) { return term::Suspend(); }},
      {.keys = {"?", "f1"},
       .help = "?, F1: these keys; Esc closes them",
       .hint = "? keys",
       .place = hintPlace::kShared,
       .run = [](model& m, const std::string&) -> term::Cmd {
         m.help = 0;
         m.status = "The keys of this view. Esc closes.";
         return nullptr;
       }},
  };
}

// The load of the row that a filter change put under the cursor: its
// describe in the browse view, its topic's read in the document view.
term::Cmd showCurrent(model& m) {
  if (m.view == viewManual) return manualFetchCmd(m);
  return maybeDescribe(m);
}

term::Cmd UpdateKey(model& m, const term::Key& k) {
  const std::string key = k.Name();
  // Whatever has the keys, as in a cooked terminal.
  if (key == "ctrl+z") return term::Suspend();
  if (m.form) return updateForm(m, k);
  if (m.help) return HelpKey(m, key);
  if (m.menu) return updateMenu(m, key);
  if (m.filtering) {
    if (key == "ctrl+c") return term::Quit();  // the field has no use for it
    if (key == "enter" || key == "esc") {
      m.filtering = false;
      m.filter.Blur();
      m.status = defaultStatus(m);  // filter mode's hint no longer holds
      return showCurrent(m);
    }
    m.filter.Update(k);
    rebuildFilter(m);
    return showCurrent(m);
  }
  if (const keyBinding* b = findKey(m, key)) return b->run(m, key);
  // Any other key in the browse view still starts the describe of the row
  // under the cursor when it has none yet.
  return m.view == viewBrowse ? maybeDescribe(m) : nullptr;
}

term::Cmd OnManualTopics(model& m, const manualTopicsMsg& msg) {
  if (!topicsAnswered(m, msg.id)) return nullptr;
  if (msg.err) {
    m.status = "No manual for " + msg.pkg + ": " + msg.err.message();
    return nullptr;
  }
  openPackageManual(m, msg.pkg, msg.topics);
  return manualFetchCmd(m);
}

term::Cmd OnAttestations(model& m, const attestationsMsg& msg) {
  if (!topicsAnswered(m, msg.id)) return nullptr;
  if (msg.err) {
    m.status = "No attestations for " + msg.ref + ": " + msg.err.message();
    return nullptr;
  }
  if (msg.topics.empty()) {
    m.status = "No attestations on " + msg.ref + ".";
    return nullptr;
  }
  openAttestations(m, msg.ref, msg.topics);
  return manualFetchCmd(m);
}

void OnOutdated(model& m, const outdatedMsg& msg) {
  if (!m.tasks.finish(msg.id)) return;  // replaced by a newer check
  m.pk.outdatedLoading = false;
  m.pk.outdatedChecked = true;
  m.pk.outdatedErr = msg.err;
  if (!msg.err) {
    m.pk.latest = msg.latest;
    m.pk.recount();
  }
}

void OnSetupPlan(model& m, const setupPlanMsg& msg) {
  if (!m.tasks.finish(msg.id)) return;  // replaced by a newer one
  if (msg.verified) m.pk.setupLoading = false;
  if (msg.err) {
    m.status = "Setup plan failed: " + msg.err.message();
    return;
  }
  m.pk.setupPending = PendingChanges(msg.changes);
  if (msg.verified) openSetupMenu(m, msg.changes);
}

term::Cmd OnExecDone(model& m, const execDoneMsg& msg) {
  m.status = msg.err ? msg.label + " failed: " + msg.err.message() : msg.label + ": done.";
  if (m.pk.enabled) {
    reloadPackages(m);
    rebuildFilter(m);
  }
  std::vector<term::Cmd> cmds{outdatedCmd(m), setupCountCmd(m)};
  if (m.view == viewRegistries && m.opts.Actions.Registries) cmds.push_back(registriesCmd(m));
  if (!msg.err && msg.label.starts_with("trust policy allow") && m.opts.Actions.SetupPlan) {
    cmds.push_back(setupPlanCmd(m));
  }
  return term::Batch(std::move(cmds));
}

// One message to the part of the UI it is for.
term::Cmd Dispatch(model& m, const term::Msg& msg) {
  if (const auto* k = std::any_cast<term::Key>(&msg)) return UpdateKey(m, *k);
  if (const auto* ws = std::any_cast<term::WindowSizeMsg>(&msg)) {
    m.width = ws->Width;
    m.height = ws->Height;
    m.filter.Width = std::max(20, m.width - 20);
    return nullptr;
  }
  if (const auto* b = std::any_cast<browseMsg>(&msg)) return handleBrowse(m, *b);
  if (const auto* d = std::any_cast<describeMsg>(&msg)) return handleDescribe(m, *d);
  if (const auto* d = std::any_cast<repoDescribeMsg>(&msg)) return handleRepoDescribe(m, *d);
  if (const auto* r = std::any_cast<registriesMsg>(&msg)) return handleRegistries(m, *r);
  if (const auto* t = std::any_cast<manualTopicsMsg>(&msg)) return OnManualTopics(m, *t);
  if (const auto* a = std::any_cast<attestationsMsg>(&msg)) return OnAttestations(m, *a);
  if (const auto* c = std::any_cast<manualContentMsg>(&msg)) {
    handleContent(m, *c);
    return nullptr;
  }
  if (const auto* r = std::any_cast<manualRenderedMsg>(&msg)) {
    handleRendered(m, *r);
    return nullptr;
  }
  if (const auto* o = std::any_cast<outdatedMsg>(&msg)) {
    OnOutdated(m, *o);
    return nullptr;
  }
  if (const auto* s = std::any_cast<setupPlanMsg>(&msg)) {
    OnSetupPlan(m, *s);
    return nullptr;
  }
  if (const auto* e = std::any_cast<execDoneMsg>(&msg)) return OnExecDone(m, *e);
  return nullptr;
}

}  // namespace

const keyTable& sharedKeys() {
  static const keyTable kKeys = buildSharedKeys();
  return kKeys;
}

model newModel(const base::Context& ctx, const Options& opts) {
  model m;
  m.tasks = taskSet(ctx);
  m.opts = opts;
  m.opts.Title = StartTitle(opts);
  m.filter.Placeholder = "Filter by name...";
  m.filter.CharLimit = 120;
  m.filter.Width = 40;
  m.br = newBrowseState(opts.Path);
  m.themeName = kit::NormalizeThemeName(opts.Theme);
  m.theme = kit::ThemeByName(m.themeName);
  m.man.enabled = !opts.Manual.empty();
  m.man.topics = opts.Manual;
  m.man.rebuild("");
  m.rg.regs = opts.Registries;
  m.rg.rebuild("");
  m.pk.enabled = static_cast<bool>(opts.Actions.ListPackages);
  m.view = (opts.StartView == "browse" || !m.pk.enabled) ? viewBrowse : viewPackages;
  if (opts.StartView == "manual" && m.man.enabled) {
    m.man.prev = m.view;
    m.view = viewManual;
  }
  if (m.pk.enabled) reloadPackages(m);
  m.status = defaultStatus(m);
  return m;
}

term::Cmd Init(model& m) {
  term::Cmd load = m.br.path.empty() ? nullptr : loadCmd(m, m.br.path);
  return term::Batch({load, outdatedCmd(m), setupCountCmd(m)});
}

term::Cmd Update(model& m, const term::Msg& msg) {
  term::Cmd cmd = Dispatch(m, msg);
  // Whatever took the user away from where a task was asked for (a key, a
  // size, an answer) ends that task: the one rule for all of them.
  m.tasks.leaveAllBut(whereNow(m));
  // A message may change the rows around the panels (a long status line):
  // the cursors stay in sight.
  clampScroll(m);
  // Whatever changed what the document view shows (a key, a size, a theme,
  // a topic's text) starts its rendering, or cancels one no longer wanted.
  return term::Batch({std::move(cmd), manualRenderCmd(m)});
}

taskOwner levelOwner(const std::string& path) { return {.place = "level:" + path}; }

taskWhere whereNow(const model& m) {
  taskWhere where{.view = m.view, .places = {levelOwner(m.br.path).place}};
  for (taskOwner& owner : manualOwners(m)) where.places.insert(std::move(owner.place));
  return where;
}

term::Cmd LimitedCmd(const model& m, const taskSet::started& task,
                     std::function<term::Msg(const base::Context&)> call) {
  return [ctx = task.ctx, limit = m.opts.CallTimeout, call = std::move(call)] {
    auto [limited, cancel] = base::WithTimeout(ctx, limit);
    term::Msg msg = call(limited);
    cancel();
    return msg;
  };
}

// Esc outside filter mode: clear the filter, leave the registries view, or
// quit.
term::Cmd escapeKey(model& m) {
  if (!m.filter.Value().empty()) {
    ClearFilter(m);
    rebuildFilter(m);
    m.status = "Filter cleared.";
    return maybeDescribe(m);
  }
  if (m.view == viewRegistries) {
    m.view = m.rg.prev;
    m.status = defaultStatus(m);
    return maybeDescribe(m);
  }
  m.selected.clear();
  return term::Quit();
}

void switchView(model& m) {
  if (m.view == viewRegistries) m.view = m.rg.prev;
  if (m.view == viewPackages) {
    m.view = viewBrowse;
  } else if (m.pk.enabled) {
    m.view = viewPackages;
  }
  ClearFilter(m);
  rebuildFilter(m);
  m.status = defaultStatus(m);
}

void ClearFilter(model& m) { m.filter.SetValue(""); }

void rebuildFilter(model& m) {
  const std::string text = m.filter.Value();
  switch (m.view) {
    case viewPackages:
      m.pk.rebuild(text);
      break;
    case viewManual:
      m.man.rebuild(text);
      m.man.scroll = 0;
      break;
    case viewRegistries:
      m.rg.rebuild(text);
      break;
    case viewBrowse:
      m.br.rebuild(text);
      break;
  }
  clampScroll(m);
}

kit::ListState& ActiveList(model& m) {
  switch (m.view) {
    case viewPackages:
      return m.pk.list;
    case viewManual:
      return m.man.list;
    case viewRegistries:
      return m.rg.list;
    case viewBrowse:
      break;
  }
  return m.br.list;
}

void moveCursor(model& m, int delta) {
  ActiveList(m).Move(delta);
  clampScroll(m);
}

void clampScroll(model& m) {
  const int rows = visibleRows(m);
  for (kit::ListState* l : {&m.br.list, &m.pk.list, &m.man.list, &m.rg.list}) l->ClampScroll(rows);
}

std::string defaultStatus(const model& m) {
  switch (m.view) {
    case viewManual:
      return "j/k pick a topic, Space/PgDn and b/PgUp page, J/K scroll a line, Esc or M goes "
             "back.";
    case viewRegistries:
      return "Enter: actions (browse, log in/out, default, rename, remove), a add, → browse, Esc "
             "back.";
    case viewPackages:
      return "Enter: actions for the package, p pin/unpin, U upgrade all, u update, P prune all, "
             "S setup, T trust, Tab browse.";
    case viewBrowse:
      break;
  }
  if (m.br.path.empty()) {
    return "No registry to browse: R picks one, or pass one (qob tui <registry>), or browse a "
           "package's repository.";
  }
  if (!m.pk.enabled) return "Enter/→ open, Backspace/← up, Enter on a tag: actions.";
  return "Enter/→ open, Backspace/← up, Enter on a tag: actions, Tab packages.";
}

}  // namespace qob::tui
