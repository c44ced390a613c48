/*
 * Loads the registry contexts, lists them with their login state, and lets the user add, rename,
 * remove, log in to and browse them. registriesCmd starts a load whose answer comes back to
 * handleRegistries, which replaces the list in m.rg and puts the cursor back by name. Enter opens
 * a menu whose choices reach runRegistryItem; that either calls an action or opens another menu or
 * a form. A form lives in m.form: updateForm feeds it keys and calls its submit function, and a
 * failed submit leaves it open with the error. Changes made in the loop start a new load on
 * success, so the list follows what the actions report.
 */
#include "internal/tui/registries.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/base/unicode.hpp"
#include "core/tui/sanitize.hpp"
#include "internal/tui/browse.hpp"
#include "internal/tui/keys.hpp"
#include "internal/tui/lines.hpp"
#include "internal/tui/menus.hpp"
#include "internal/tui/model.hpp"

namespace qob::tui {
namespace {

namespace kit = core::tui;

// The product family's public registry, named in the examples.
constexpr std::string_view kPublicRegistry = "registry.zorvik.dev";

std::string trimmed(std::string_view text) { return std::string(base::TrimSpace(text)); }

// Counts the bytes that do not continue a UTF-8 sequence (continuation bytes look like 10xxxxxx):
// "é" is the two bytes C3 A9 and counts as 1.
int codePoints(std::string_view text) {
  int points = 0;
  for (unsigned char c : text) points += (c & 0xC0) != 0x80 ? 1 : 0;
  return points;
}

// text padded with spaces to width code points.
std::string padded(std::string text, int width) {
  // The max keeps a text longer than width from giving a negative count, which would turn into a
  // huge string length; such a text comes back unpadded.
  return text + std::string(std::max(0, width - codePoints(text)), ' ');
}

// A login error wins over a user name here, so a login that could not be read shows as unknown
// even when User is set.
std::string registryLoginLine(const Registry& r) {
  if (!r.LoginErr.empty()) return "login: unknown (" + r.LoginErr + ")";
  if (!r.User.empty()) return "logged in as " + r.User;
  return "not logged in (anonymous access)";
}

// The name of the context whose Path the browse path lies in (the longest
// such Path, the first of equal length); empty when none.
std::string browsedRegistry(const model& m) {
  const std::string& path = m.br.path;
  const Registry* best = nullptr;
  for (const Registry& r : m.rg.regs) {
    // The added slash makes the match end at a path segment: "host/team" holds "host/team/app" but
    // not "host/teams".
    bool inside = path == r.Path || path.starts_with(r.Path + "/");
    if (inside && (!best || r.Path.size() > best->Path.size())) best = &r;
  }
  return best ? best->Name : "";
}

// The cursor on the (last) context named name, scrolled into view.
void focusRegistry(model& m, const std::string& name) {
  registriesState& rg = m.rg;
  for (std::size_t pos = 0; pos < rg.list.Filtered.size(); ++pos) {
    // The cursor is a position in Filtered, not an index into regs. With no match, as when the
    // filter hides the context, it stays where it was.
    if (rg.regs[rg.list.Filtered[pos]].Name == name) rg.list.Cursor = static_cast<int>(pos);
  }
  rg.list.ClampScroll(visibleRows(m));
}

// The width set here is a default; renderForm draws a copy of the input with a width that suits
// the panel.
formField newFormField(const std::string& label, const std::string& value) {
  formField f{.label = label};
  f.input.CharLimit = 256;
  f.input.Width = 40;
  f.input.SetValue(value);
  return f;
}

// Shows f in place of an open menu, with the first field focused and its cursor behind any
// prefilled text. f needs at least one field, since the first is used without a check.
void openForm(model& m, form f) {
  m.menu.reset();
  for (formField& field : f.fields) field.input.Blur();
  f.idx = 0;
  f.fields[0].input.Focus();
  f.fields[0].input.CursorEnd();
  m.form = std::move(f);
}

// Offers just what the present actions and the state of r allow: no logout without a known user,
// no "Make default" on the default. The items carry the context's name and, where the choice needs
// it, the host or path, so that runRegistryItem can work without looking up r again.
void openRegistryActions(model& m, const Registry& r) {
  const Actions& a = m.opts.Actions;
  menu mn{.title = r.Name + "  " + r.Path, .notes = {registryLoginLine(r)}};
  if (m.opts.Browse) mn.items.push_back({"Browse " + r.Path, actBrowseRegistry, r.Name, r.Path});
  if (a.Login) {
    mn.items.push_back(
        {r.User.empty() ? "Log in to " + r.Host + "..." : "Log in again (as another user)...",
         actRegistryLoginAsk, r.Name, r.Host});
  }
  if (a.Logout && !r.User.empty()) {
    mn.items.push_back({"Log out of " + r.Host, actRegistryLogout, r.Name, r.Host});
  }
  if (a.UseRegistry && !r.Default) {
    mn.items.push_back({"Make default (qob registry use)", actRegistryUse, r.Name});
  }
  if (a.RenameRegistry) mn.items.push_back({"Rename...", actRegistryRenameAsk, r.Name});
  if (a.RemoveRegistry) mn.items.push_back({"Remove...", actRegistryRemoveAsk, r.Name, r.Host});
  mn.items.push_back({"Cancel", actCancel});
  openMenu(m, std::move(mn));
  m.status = "Actions for registry " + r.Name + ". Esc closes.";
}

void openAddRegistryForm(model& m) {
  if (!m.opts.Actions.AddRegistry) return;
  form f{
      .title = "Add a registry (qob registry add)",
      .notes = {"Name: what you call it (work, zorvik). Registry: host[:port], e.g. "
                "registry.example.com or " +
                    std::string(kPublicRegistry) + ".",
                "Prefix (optional): a repository namespace short references start in, e.g. "
                "team/packages."},
      .fields = {newFormField("Name", ""), newFormField("Registry", ""),
                 newFormField("Prefix", "")},
  };
  // An error returned from here keeps the form open with the typed values, so the user can correct
  // them and press Enter again.
  f.submit = [](model& m, const std::vector<std::string>& values) -> base::Partial<term::Cmd> {
    std::string name = trimmed(values[0]);
    std::string registry = trimmed(values[1]);
    std::string prefix = trimmed(values[2]);
    // Strips slashes at both ends: "/team/packages/" becomes "team/packages". For "//" the first
    // search finds nothing and its npos erases the whole string; the next line then gets npos + 1,
    // which is 0, and leaves the empty string as it is.
    prefix.erase(0, prefix.find_first_not_of('/'));
    prefix.erase(prefix.find_last_not_of('/') + 1);
    if (name.empty() || registry.empty()) {
      return {nullptr, base::NewError("name and registry are required")};
    }
    if (base::Error err = m.opts.Actions.AddRegistry(name, registry, prefix)) return {nullptr, err};
    m.status = "Added registry " + name + ".";
    // Once the reload is in, handleRegistries moves the cursor to this name and opens its actions,
    // where the user can log in straight away.
    m.rg.openAfterLoad = name;
    return {registriesCmd(m), {}};
  };
  openForm(m, std::move(f));
}

// Asks for the user name only and leaves the rest to the Login action run through execCmd. The
// caller must have checked that the action is present; host is copied into the submit function,
// which outlives this call.
void openLoginForm(model& m, const std::string& host) {
  form f{.title = "Log in to " + host,
         .notes = {"After Enter, qob login asks for the password in the terminal (input hidden); "
                   "the TUI never sees it.",
                   "The credential goes to the system keychain (qob login)."},
         .fields = {newFormField("Username", "")}};
  f.submit = [host](model& m, const std::vector<std::string>& values) -> base::Partial<term::Cmd> {
    std::string user = trimmed(values[0]);
    if (user.empty()) return {nullptr, base::NewError("the username is required")};
    return {execCmd(m, "login -u " + user + " " + host,
                    [fn = m.opts.Actions.Login, host, user](const base::Context& ctx) {
                      return fn(ctx, host, user);
                    }),
            {}};
  };
  openForm(m, std::move(f));
}

void openRenameForm(model& m, const std::string& name) {
  form f{.title = "Rename registry " + name, .fields = {newFormField("New name", name)}};
  f.submit = [name](model& m, const std::vector<std::string>& values) -> base::Partial<term::Cmd> {
    std::string to = trimmed(values[0]);
    if (to.empty() || to == name) return {nullptr, base::NewError("enter a new name")};
    if (base::Error err = m.opts.Actions.RenameRegistry(name, to)) return {nullptr, err};
    m.status = fmt::format("Renamed {} to {}.", name, to);
    // Drops a name left by an earlier add whose load has not been handled, or the coming reload
    // would move the cursor there and open that menu.
    m.rg.openAfterLoad.clear();
    // The reload keeps the cursor on the context of the cursor's name.
    for (Registry& r : m.rg.regs) {
      if (r.Name == name) r.Name = to;
    }
    return {registriesCmd(m), {}};
  };
  openForm(m, std::move(f));
}

// The outcome of a change made in the loop: the status, and the reload
// on success.
term::Cmd afterChange(model& m, const base::Error& err, const std::string& failed,
                      const std::string& done) {
  // On failure the list is left alone and no load starts, as nothing is known to have changed.
  if (err) {
    m.status = failed + err.message();  // the footer sanitises the status
    return nullptr;
  }
  m.status = done;
  return registriesCmd(m);
}

std::pair<std::string, kit::Style> registryRow(const model& m, const kit::Styles& st, int column,
                                               int index) {
  const Registry& r = m.rg.regs[index];
  // With a column of 8, the default context "work" gives "* ", "work" and four spaces, two more
  // spaces, then the path; the others start with two spaces so that the names line up.
  std::string text = fmt::format("{}{}  {}", r.Default ? "* " : "  ",
                                 padded(kit::Truncate(r.Name, column), column), r.Path);
  kit::Style style = st.ListItem;
  if (!r.User.empty()) {
    text += "  \u2713 " + r.User;
    style = st.ListEnabled;
  } else if (!r.LoginErr.empty()) {
    // The question mark stands for a login that could not be read, and shows only when no user is
    // known.
    text += "  ?";
  }
  return {kit::SafeLine(text), style};
}

}  // namespace

// Must run again whenever regs changes, since the list holds indices into it. Name and path are
// joined by a space, so a filter can match either one or run across both.
void registriesState::rebuild(std::string_view filter) {
  const std::string needle = base::ToLower(base::TrimSpace(filter));
  list.Rebuild(static_cast<int>(regs.size()), [&](int i) {
    return needle.empty() ||
           base::ToLower(regs[i].Name + " " + regs[i].Path).find(needle) != std::string::npos;
  });
}

// The bounds check covers a list built for a longer regs. The pointer goes into regs and is void
// once regs is replaced.
const Registry* registriesState::current() const {
  int index = list.Index();
  if (index < 0 || index >= static_cast<int>(regs.size())) return nullptr;
  return &regs[index];
}

// A list given in the options is enough to show the view, even with no action to load a fresh one.
bool registriesEnabled(const model& m) {
  return m.opts.Actions.Registries || !m.opts.Registries.empty();
}

term::Cmd openRegistries(model& m) {
  if (!registriesEnabled(m)) {
    m.status = "No registries configured (see qob registry add, qob docker-config import).";
    return nullptr;
  }
  // Opening the view from within itself must not record it as its own predecessor, or the view to
  // go back to would be lost.
  if (m.view != viewRegistries) {
    m.rg.prev = m.view;
    m.view = viewRegistries;
  }
  ClearFilter(m);
  // The whole list is rebuilt before the cursor is placed, since focusRegistry finds only contexts
  // that pass the filter. The contexts already held show at once while the load runs.
  m.rg.rebuild("");
  focusRegistry(m, browsedRegistry(m));
  m.status = defaultStatus(m);
  return registriesCmd(m);
}

term::Cmd registriesCmd(model& m) {
  if (!m.opts.Actions.Registries) return nullptr;
  m.rg.loading = true;
  // The registries view's: leaving it cancels the load, and a newer one
  // replaces it.
  const taskSet::started task = m.tasks.start("registries", {.view = viewRegistries});
  // The action and the task id are captured by value, so the load does not read them from the
  // model; handleRegistries uses the id to tell a current answer from a replaced one.
  return LimitedCmd(m, task,
                    [fn = m.opts.Actions.Registries, id = task.id](const base::Context& ctx) {
                      base::Result<std::vector<Registry>> regs = fn(ctx);
                      if (!regs) return registriesMsg{.id = id, .err = regs.error()};
                      return registriesMsg{.id = id, .regs = std::move(*regs)};
                    });
}

term::Cmd handleRegistries(model& m, const registriesMsg& msg) {
  registriesState& rg = m.rg;
  if (!m.tasks.finish(msg.id)) return nullptr;  // replaced, or the view was left
  rg.loading = false;
  rg.loadErr = msg.err;
  // A failed load keeps the old contexts, and also openAfterLoad, which the next successful load
  // then serves.
  if (msg.err) return nullptr;
  const Registry* at = rg.current();
  // Copied before regs is replaced, because at points into the old vector.
  std::string name = at ? at->Name : "";
  rg.regs = msg.regs;
  // Keeps the options' list in step, which registriesEnabled also reads.
  m.opts.Registries = msg.regs;
  // The filter text belongs to the view on screen, so it is applied only when that is this one;
  // otherwise the full list is built.
  rg.rebuild(m.view == viewRegistries ? m.filter.Value() : "");
  focusRegistry(m, name);
  if (!rg.openAfterLoad.empty()) {
    // Taking the name out makes this happen once: a later reload does not open the menu again.
    std::string open = std::exchange(rg.openAfterLoad, "");
    focusRegistry(m, open);
    const Registry* now = rg.current();
    // The name is compared again because focusRegistry leaves the cursor alone when the filter
    // hides the new context; without this the menu of another context would open.
    if (now && now->Name == open && m.view == viewRegistries) openRegistryActions(m, *now);
  }
  return nullptr;
}

const keyTable& registriesKeys() {
  // Built on the first call and then shared; the handlers capture nothing and get the model as an
  // argument.
  static const keyTable kKeys = {
      {.keys = {"enter", "space"},
       .help = "Enter: the context's actions (browse, log in/out, default, rename, remove)",
       .hint = "Enter actions",
       .place = hintPlace::kLead,
       .run = [](model& m, const std::string&) -> term::Cmd {
         if (const Registry* r = m.rg.current()) openRegistryActions(m, *r);
         return nullptr;
       }},
      {.keys = {"right", "l", "b"},
       .help = "→, b: browse the context",
       .hint = "→/b browse",
       .run = [](model& m, const std::string&) -> term::Cmd {
         const Registry* r = m.rg.current();
         if (!r || !m.opts.Browse) return nullptr;
         m.br.host.clear();
         return navigate(m, r->Path, "");
       }},
      {.keys = {"a"},
       .help = "a: add a context",
       .hint = "a add",
       .run = [](model& m, const std::string&) -> term::Cmd {
         openAddRegistryForm(m);
         return nullptr;
       }},
      {.keys = {"r"},
       .help = "r: reload the logins",
       .hint = "r reload",
       .run =
           [](model& m, const std::string&) {
             m.status = "Reloading registries...";
             return registriesCmd(m);
           }},
      {.keys = {"esc"},
       .help = "Esc: back",
       .hint = "Esc back",
       .run = [](model& m, const std::string&) { return escapeKey(m); }},
  };
  return kKeys;
}

// Here item.pkg holds the context's name and item.arg, where set, its host. Login and logout run
// through execCmd, while use and remove are called directly and end in afterChange. Other actions,
// such as actCancel, give no command.
term::Cmd runRegistryItem(model& m, const menuItem& item) {
  const Actions& a = m.opts.Actions;
  const std::string& name = item.pkg;
  switch (item.action) {
    case actRegistryLoginAsk:
      if (a.Login) openLoginForm(m, item.arg);
      return nullptr;
    case actRegistryLogout:
      if (!a.Logout) return nullptr;
      return execCmd(
          m, "logout " + item.arg,
          [fn = a.Logout, host = item.arg](const base::Context& ctx) { return fn(ctx, host); });
    case actRegistryUse:
      if (!a.UseRegistry) return nullptr;
      return afterChange(m, a.UseRegistry(name), "registry use " + name + " failed: ",
                         name + " is now the default registry.");
    case actRegistryRenameAsk:
      if (a.RenameRegistry) openRenameForm(m, name);
      return nullptr;
    case actRegistryRemoveAsk:
      // Only asks; the check for the action and the removal itself come with actRegistryRemove,
      // once the user confirms.
      openMenu(m, {.title = "Remove registry " + name + "?",
                   .notes = {"Only the context goes; a stored login for " + item.arg +
                             " stays until you log out (another context may use the same host)."},
                   .items = {{"Remove " + name, actRegistryRemove, name}, {"Cancel", actCancel}},
                   .cursor = 1});  // on Cancel: removing takes a deliberate choice
      return nullptr;
    case actRegistryRemove:
      if (!a.RemoveRegistry) return nullptr;
      return afterChange(m, a.RemoveRegistry(name),
                         "registry remove " + name + " failed: ", "Removed registry " + name + ".");
    default:
      return nullptr;
  }
}

term::Cmd updateForm(model& m, const term::Key& key) {
  form& f = *m.form;
  const std::string name = key.Name();
  const int n = static_cast<int>(f.fields.size());
  auto focus = [&](int idx) {
    f.fields[f.idx].input.Blur();
    // Adding n first wraps in both directions: with three fields, -1 becomes 2 and 3 becomes 0.
    f.idx = (idx + n) % n;
    f.fields[f.idx].input.Focus();
  };
  // Enter moves on in all fields but the last; there it falls through to the submit below.
  if (name == "tab" || name == "down" || (name == "enter" && f.idx < n - 1)) {
    focus(f.idx + 1);
    return nullptr;
  }
  if (name == "up" || name == "shift+tab") {
    focus(f.idx - 1);
    return nullptr;
  }
  if (name == "enter") {
    std::vector<std::string> values;
    for (const formField& field : f.fields) values.push_back(field.input.Value());
    // Called through a copy, because a submit that closes or replaces the form would otherwise
    // destroy the function while it runs. For the same reason f is not used after the call.
    auto submit = f.submit;
    auto [cmd, err] = submit(m, values);
    if (err) {
      // The submit may have closed or replaced the form; only an open one
      // shows the error.
      if (m.form) m.form->err = err.message();
      return nullptr;
    }
    m.form.reset();
    return cmd;
  }
  if (name == "esc") {
    m.form.reset();
    m.status = defaultStatus(m);
    return nullptr;
  }
  if (name == "ctrl+c") return term::Quit();
  f.fields[f.idx].input.Update(key);
  // Typing clears the last error, while moving between fields leaves it on screen.
  f.err.clear();
  return nullptr;
}

std::string renderForm(const model& m, int width, const kit::Styles& st) {
  const form& f = *m.form;
  std::vector<std::string> lines = {st.PanelTitle.Render("Input")};
  append(lines, kit::WrapStyled(f.title, width, st.Subtle));
  for (const std::string& note : f.notes)
    append(lines, kit::WrapStyled("\u2022 " + note, width, st.Text));
  lines.push_back("");
  std::size_t longest = 0;
  for (const formField& field : f.fields) longest = std::max(longest, field.label.size());
  // The input gets what the labels leave, but at least 8 cells: with "Registry" (8) as the longest
  // label, a width of 60 leaves 48, and a width of 15 would leave 3 and so gives 8.
  const int input_width = std::max(width - static_cast<int>(longest) - 4, 8);
  for (int i = 0; i < static_cast<int>(f.fields.size()); ++i) {
    const formField& field = f.fields[i];
    std::string label = field.label + ":";
    // Pads to longest + 2, colon included: beside "Registry:", "Name:" gets five spaces and both
    // end at 10. A label with its colon is at most longest + 1 bytes, so the unsigned subtraction
    // cannot wrap.
    label += std::string(longest + 1 - label.size() + 1, ' ');
    // A copy, since the model is const here and the width depends on the panel being drawn.
    textInput input = field.input;
    input.Width = input_width;
    lines.push_back((i == f.idx ? st.ListSelected : st.ListItem).Render(label) + " " +
                    input.View(st.Value, st.Empty));
  }
  if (!f.err.empty()) {
    lines.push_back("");
    append(lines, kit::WrapStyled(kit::SafeLine(f.err), width, st.Warning));
  }
  lines.push_back("");
  append(lines,
         kit::WrapStyled("Tab/\u2193 next field, Enter in the last one confirms, Esc cancels.",
                         width, st.Empty));
  return kit::JoinVertical(lines);
}

std::string renderRegistries(const model& m, int width, const kit::Styles& st) {
  const registriesState& rg = m.rg;
  std::vector<std::string> lines = {st.PanelTitle.Render("Registries")};
  // A load error takes the place of the list. "Loading..." shows only while there is nothing to
  // list, so a reload keeps the old rows on screen.
  if (rg.loadErr) {
    append(lines, kit::WrapStyled(kit::SafeLine(rg.loadErr.message()), width, st.Warning));
  } else if (rg.regs.empty() && rg.loading) {
    append(lines, kit::WrapStyled("Loading...", width, st.Empty));
  } else if (rg.regs.empty()) {
    append(lines, kit::WrapStyled("No registries configured. a adds one (e.g. " +
                                      std::string(kPublicRegistry) + ").",
                                  width, st.Empty));
  } else if (rg.list.Filtered.empty()) {
    append(lines, kit::WrapStyled("No registries match the current filter.", width, st.Empty));
  } else {
    int longest = 0;
    for (const Registry& r : rg.regs) {
      longest = std::max(longest, codePoints(r.Name));
    }
    // As wide as the longest name, but at least 8 and at most a third of the panel (a third below
    // 8 counts as 8). At width 60, a longest name of 30 gives 20 and one of 4 gives 8.
    int column = std::min(std::max(longest, 8), std::max(width / 3, 8));
    append(lines, renderRows(m, rg.list, width, st,
                             [&](int index) { return registryRow(m, st, column, index); }));
  }
  return kit::JoinVertical(lines);
}

std::string renderRegistryDetails(const model& m, int width, const kit::Styles& st) {
  const registriesState& rg = m.rg;
  const Registry* r = rg.current();
  if (!r) return st.Empty.Width(width).Render("a adds a registry.");
  auto kv = kit::KeyValue(st, width);
  std::vector<std::string> lines = {st.PanelTitle.Render(kit::Truncate(r->Name, width)),
                                    kv("Registry", r->Host)};
  if (!r->Prefix.empty()) lines.push_back(kv("Prefix", r->Prefix));
  lines.push_back(kv("Default", r->Default ? "yes: short references resolve here"
                                           : "no (qob registry use makes it the default)"));
  lines.push_back("");
  append(lines, kit::WrapStyled(kit::SafeLine(registryLoginLine(*r)), width, st.Text));
  // Stands below the login line because that line still shows the previous load's result until the
  // new one is handled.
  if (rg.loading) append(lines, kit::WrapStyled("Checking logins...", width, st.Empty));
  lines.push_back("");
  append(lines, kit::WrapStyled("Enter: browse / log in / log out / default / rename / remove",
                                width, st.Subtle));
  append(lines, kit::WrapStyled("\u2192 browse, a add, r reload", width, st.Subtle));
  return kit::JoinVertical(lines);
}

}  // namespace qob::tui
