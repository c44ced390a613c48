#include "internal/tui/packages.hpp"

#include <time.h>

#include <algorithm>

#include "core/base/unicode.hpp"
#include "core/tui/ansi.hpp"
#include "core/tui/sanitize.hpp"
#include "internal/tui/keys.hpp"
#include "internal/tui/model.hpp"

namespace qob::tui {

namespace {

namespace kit = core::tui;

// The time a version was installed, in local time: "2006-01-02 15:04".
std::string localMinute(const base::Time& t) {
  time_t secs = static_cast<time_t>(t.UnixSeconds());
  struct tm tm {};
  localtime_r(&secs, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
  return buf;
}

// text cut to width cells and padded with spaces to width.
std::string padCells(std::string_view text, int width) {
  std::string out = kit::Truncate(text, width);
  out.append(static_cast<size_t>(std::max(width - kit::StringWidth(out), 0)), ' ');
  return out;
}

// The fewest cells a row's name keeps when it gives way to the version.
constexpr int kNarrowestName = 6;

// The width of the name column in cells: the longest name, at least 12 and
// at most half the list (a half below 12 counts as 12).
int nameColumn(const std::vector<Package>& pkgs, int width) {
  int longest = 0;
  for (const Package& p : pkgs)
    longest = std::max(longest, kit::StringWidth(kit::SafeLine(p.Name)));
  return std::min(std::max(12, longest), std::max(12, width / 2));
}

// A row's name and version in a list width cells wide (two of them the
// row's padding), leaving keep cells for what follows. Where the name
// column leaves them no room, the name is cut instead, down to
// kNarrowestName cells: the version (and a newer one) is what a narrow
// list is read for, and the details show the whole name.
std::string rowHead(const Package& p, int column, int width, int keep) {
  const std::string version = p.Active.empty() ? "-" : kit::SafeLine(p.Active);
  const int name = std::min(column, width - 2 - 2 - kit::StringWidth(version) - keep);
  return padCells(kit::SafeLine(p.Name), std::max(name, kNarrowestName)) + "  " + version;
}

// A row of the list (width cells, two of them padding) from its name and
// version (head), the notes after them (tail) and the newer version's
// note (last). What does not fit goes first from the tail, then from
// last; the cut ends in "...", or leaves a note out when not even " ..."
// fits, so that it never reaches the version.
std::string fitRow(std::string head, std::string_view tail, std::string_view last, int width) {
  const int left = width - 2 - kit::StringWidth(head);
  const int lastWidth = kit::StringWidth(last);
  if (kit::StringWidth(tail) + lastWidth <= left)
    return head + std::string(tail) + std::string(last);
  if (lastWidth > 0 && lastWidth <= left) {
    if (left - lastWidth > 3) head += kit::Truncate(tail, left - lastWidth);
    return head + std::string(last);
  }
  const std::string notes = std::string(tail) + std::string(last);
  if (left > 3) head += kit::Truncate(notes, left);
  return head;
}

// "p": pin the active version, or unpin.
term::Cmd pinKey(model& m) {
  const Package* p = m.pk.current();
  if (!p) return nullptr;
  const Actions a = m.opts.Actions;
  const std::string name = p->Name;
  if (!p->Pinned.empty()) {
    if (!a.Unpin) return nullptr;
    return execCmd(m, "unpin " + name,
                   [a, name](const base::Context& ctx) { return a.Unpin(ctx, name); });
  }
  if (p->Active.empty()) {
    m.status = kit::SafeLine(name) + " has no active version to pin.";
    return nullptr;
  }
  if (!a.Pin) return nullptr;
  const std::string version = p->Active;
  return execCmd(m, "pin " + name + "@" + version, [a, name, version](const base::Context& ctx) {
    return a.Pin(ctx, name, version);
  });
}

std::string latestLine(const model& m, const Package& p, int width, const kit::Styles& st,
                       const std::function<std::string(std::string_view, std::string_view)>& kv) {
  auto it = m.pk.latest.find(p.Name);
  if (it != m.pk.latest.end() && !it->second.empty()) {
    return st.Key.Render("Latest: ") +
           st.Warning.Render(
               kit::Truncate(kit::SafeLine(it->second) + " (upgrade available)", width - 8));
  }
  if (m.pk.outdatedLoading) return kv("Latest", "checking...");
  if (it != m.pk.latest.end()) return kv("Latest", "not checked (its registry did not answer)");
  if (m.pk.outdatedChecked && m.pk.outdatedErr) {
    return kv("Latest", "check failed: " + kit::SafeLine(m.pk.outdatedErr.message()));
  }
  if (m.pk.upToDate(p)) return kv("Latest", "up to date");
  return "";
}

std::string versionLine(const Package& p, const PackageVersion& v) {
  std::string line = (v.Version == p.Active ? "* " : "  ") + v.Version;
  if (!p.Pinned.empty() && v.Version == p.Pinned) line += "  pinned";
  if (!v.Platform.empty()) line += "  " + v.Platform;
  if (!v.InstalledAt.IsZero()) line += "  " + localMinute(v.InstalledAt);
  return kit::SafeLine(line);
}

}  // namespace

void packagesState::rebuild(std::string_view filter) {
  const std::string needle = base::ToLower(base::TrimSpace(filter));
  list.Rebuild(static_cast<int>(pkgs.size()), [&](int i) {
    if (needle.empty()) return true;
    const Package& p = pkgs[static_cast<size_t>(i)];
    return base::ToLower(p.Name + " " + p.Type).find(needle) != std::string::npos;
  });
}

const Package* packagesState::current() const {
  const int i = list.Index();
  return i < 0 ? nullptr : &pkgs[static_cast<size_t>(i)];
}

void packagesState::recount() {
  outdated = unchecked = 0;
  for (const Package& p : pkgs) {
    auto it = latest.find(p.Name);
    if (it == latest.end()) continue;
    ++(it->second.empty() ? unchecked : outdated);
  }
}

bool packagesState::upToDate(const Package& p) const {
  return outdatedChecked && !outdatedErr && !p.Active.empty() && !latest.contains(p.Name);
}

void reloadPackages(model& m) {
  const Package* cur = m.pk.current();
  const std::string name = cur ? cur->Name : "";
  base::Result<std::vector<Package>> r = m.opts.Actions.ListPackages();
  m.pk.pkgs = r ? std::move(*r) : std::vector<Package>{};
  m.pk.loadErr = r ? base::Error{} : r.error();
  m.pk.recount();
  m.pk.rebuild(m.filter.Value());
  if (name.empty()) return;
  for (size_t pos = 0; pos < m.pk.list.Filtered.size(); ++pos) {
    if (m.pk.pkgs[static_cast<size_t>(m.pk.list.Filtered[pos])].Name == name) {
      m.pk.list.Cursor = static_cast<int>(pos);
      return;
    }
  }
}

const keyTable& packagesKeys() {
  static const keyTable kKeys = {
      {.keys = {"l", "enter", "right"},
       .help = "Enter: the package's actions (upgrade, use, pin, prune, browse, manual)",
       .hint = "Enter actions",
       .place = hintPlace::kLead,
       .run = [](model& m, const std::string&) -> term::Cmd {
         if (const Package* p = m.pk.current()) openPackageMenu(m, *p);
         return nullptr;
       }},
      {.keys = {"p"},
       .help = "p: pin or unpin the package",
       .hint = "p pin/unpin",
       .run = [](model& m, const std::string&) { return pinKey(m); }},
      {.keys = {"U"},
       .help = "U: upgrade all packages",
       .hint = "U upgrade all",
       .applies = [](const model& m) { return static_cast<bool>(m.opts.Actions.Upgrade); },
       .run = [](model& m, const std::string&) -> term::Cmd {
         openMenu(m, {.title = "Upgrade all installed packages?",
                      .items = {{.label = "Upgrade all", .action = actUpgrade},
                                {.label = "Upgrade all and prune inactive versions",
                                 .action = actUpgradePrune},
                                {.label = "Cancel", .action = actCancel}}});
         return nullptr;
       }},
      {.keys = {"u"},
       .help = "u: update (qob update)",
       .hint = "u update",
       .applies = [](const model& m) { return static_cast<bool>(m.opts.Actions.Update); },
       .run =
           [](model& m, const std::string&) {
             return execCmd(m, "update",
                            [update = m.opts.Actions.Update](const base::Context& ctx) {
                              return update(ctx);
                            });
           }},
      {.keys = {"P"},
       .help = "P: prune inactive versions (a dry run first)",
       .hint = "P prune all",
       .applies = [](const model& m) { return static_cast<bool>(m.opts.Actions.Prune); },
       .run = [](model& m, const std::string&) -> term::Cmd {
         openMenu(
             m, {.title = "Prune inactive versions of every package?",
                 .items = {{.label = "Show what would be pruned (dry run)", .action = actPruneDry},
                           {.label = "Prune", .action = actPrune},
                           {.label = "Cancel", .action = actCancel}}});
         return nullptr;
       }},
      {.keys = {"o", "r"},
       .help = "o, r: check the registries for newer versions",
       .hint = "o check outdated",
       .run =
           [](model& m, const std::string&) {
             reloadPackages(m);
             clampScroll(m);
             m.status = "Checking registries for newer versions...";
             return outdatedCmd(m);
           }},
      {.keys = {"S"},
       .help = "S: the pending install operations",
       .hint = "S setup",
       .applies = [](const model& m) { return static_cast<bool>(m.opts.Actions.SetupPlan); },
       .run = [](model& m, const std::string&) -> term::Cmd {
         return m.pk.setupLoading ? nullptr : setupPlanCmd(m);
       }},
      {.keys = {"T"},
       .help = "T: the trust policy (read-only)",
       .hint = "T trust",
       .applies = [](const model& m) { return static_cast<bool>(m.opts.Actions.TrustPolicy); },
       .run = [](model& m, const std::string&) -> term::Cmd {
         openTrustMenu(m);
         return nullptr;
       }},
  };
  return kKeys;
}

term::Cmd outdatedCmd(model& m) {
  if (!m.pk.enabled || !m.opts.Actions.Outdated || m.pk.pkgs.empty()) return nullptr;
  m.pk.outdatedLoading = true;
  // The UI's as a whole: a newer check (o, r, a hand-over's end) replaces it.
  const taskSet::started task = m.tasks.start("outdated", {});
  // No limit over the whole check: the action limits each registry call,
  // and a package whose registry does not answer comes back as unchecked.
  return [ctx = task.ctx, id = task.id, outdated = m.opts.Actions.Outdated] {
    auto r = outdated(ctx);
    return term::Msg(r ? outdatedMsg{.id = id, .latest = std::move(*r)}
                       : outdatedMsg{.id = id, .err = r.error()});
  };
}

namespace {

// The count and the verified plan are two kinds of the UI's tasks: a
// newer one of its kind replaces the one in flight.
term::Cmd setupCmd(model& m, bool verify) {
  const taskSet::started task = m.tasks.start(verify ? "setup plan" : "setup count", {});
  return LimitedCmd(
      m, task, [plan = m.opts.Actions.SetupPlan, verify, id = task.id](const base::Context& ctx) {
        auto r = plan(ctx, verify);
        return term::Msg(r ? setupPlanMsg{.id = id, .changes = std::move(*r), .verified = verify}
                           : setupPlanMsg{.id = id, .verified = verify, .err = r.error()});
      });
}

}  // namespace

term::Cmd setupCountCmd(model& m) {
  if (!m.pk.enabled || !m.opts.Actions.SetupPlan) return nullptr;
  return setupCmd(m, false);
}

term::Cmd setupPlanCmd(model& m) {
  if (!m.opts.Actions.SetupPlan) return nullptr;
  m.pk.setupLoading = true;
  m.status = "Checking install operations (qob setup plan: verifying signatures)...";
  return setupCmd(m, true);
}

std::string renderPackages(const model& m, int width, const kit::Styles& st) {
  std::vector<std::string> lines{st.PanelTitle.Render("Installed packages")};
  const packagesState& pk = m.pk;
  if (pk.loadErr) {
    for (std::string& l : kit::WrapStyled(kit::SafeLine(pk.loadErr.message()), width, st.Warning)) {
      lines.push_back(std::move(l));
    }
    return kit::JoinVertical(lines);
  }
  // A message wrapped here keeps its style on every line.
  auto message = [&](std::string_view text) {
    for (std::string& l : kit::WrapStyled(text, width, st.Empty)) lines.push_back(std::move(l));
    return kit::JoinVertical(lines);
  };
  if (pk.pkgs.empty()) return message("No packages installed. Tab switches to browse.");
  if (pk.list.Filtered.empty()) return message("No packages match the current filter.");
  const int col = nameColumn(pk.pkgs, width);
  const kit::Style newer = kit::Style().Foreground(m.theme.Warning).Bold().Padding(0, 1);
  auto row = [&](int i) -> std::pair<std::string, kit::Style> {
    const Package& p = pk.pkgs[static_cast<size_t>(i)];
    std::string tail = p.Pinned.empty() ? "" : "  (pinned)";
    auto it = pk.latest.find(p.Name);
    if (it != pk.latest.end() && !it->second.empty()) {
      const std::string next = "  → " + kit::SafeLine(it->second);
      // The name gives way to the newer version only where that makes it fit.
      std::string head = rowHead(p, col, width, kit::StringWidth(next));
      if (kit::StringWidth(head) + kit::StringWidth(next) > width - 2) {
        head = rowHead(p, col, width, 0);
      }
      return {fitRow(head, tail, next, width), newer};
    }
    const std::string head = rowHead(p, col, width, 0);
    if (it != pk.latest.end())
      return {fitRow(head, tail + "  (not checked)", "", width), st.ListItem};
    return {fitRow(head, tail, "", width), pk.upToDate(p) ? st.ListEnabled : st.ListItem};
  };
  for (std::string& l : renderRows(m, pk.list, width, st, row)) lines.push_back(std::move(l));
  return kit::JoinVertical(lines);
}

std::string renderPackageDetails(const model& m, int width, const kit::Styles& st) {
  const Package* p = m.pk.current();
  if (!p) return st.Empty.Width(width).Render("Select a package to see details.");
  auto kv = kit::KeyValue(st, width);
  std::vector<std::string> lines{
      st.PanelTitle.Render(kit::Truncate(kit::SafeLine(p->Name), width))};
  lines.push_back(kv("Type", kit::SafeLine(p->Type)));
  lines.push_back(
      kv("Active", p->Active.empty() ? "(none in default profile)" : kit::SafeLine(p->Active)));
  if (!p->Pinned.empty())
    lines.push_back(kv("Pinned", kit::SafeLine(p->Pinned) + " (upgrade skips it)"));
  if (std::string l = latestLine(m, *p, width, st, kv); !l.empty()) lines.push_back(l);
  if (!p->Repository.empty()) {
    for (std::string& l :
         kit::WrapStyled("Repository: " + kit::SafeLine(p->Repository), width, st.Value)) {
      lines.push_back(std::move(l));
    }
  }
  lines.push_back("");
  lines.push_back(st.Subtle.Render("Installed versions"));
  const kit::Style active = st.Value.Foreground(m.theme.Success);
  for (const PackageVersion& v : p->Versions) {
    const kit::Style& style = v.Version == p->Active ? active : st.Text;
    lines.push_back(style.Render(kit::Truncate(versionLine(*p, v), width)));
  }
  lines.push_back("");
  for (std::string& l : kit::WrapStyled("Enter: upgrade / use / pin / prune / browse, p pin/unpin",
                                        width, st.Subtle)) {
    lines.push_back(std::move(l));
  }
  return kit::JoinVertical(lines);
}

}  // namespace qob::tui
