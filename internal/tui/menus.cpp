/*
 * Builds the menus for packages, tags, install operations and trust, shows them in the details
 * panel and carries out the chosen item. The openers collect items and notes according to which
 * actions the program was given, and openMenu places the result in the model. Keys then go through
 * updateMenu, which closes the menu before it passes the chosen item to runMenuItem. That either
 * changes the model itself, starts a background load, or hands the terminal to an action, which
 * prints there and waits for Enter. Key handling and drawing both compute the layout with layMenu,
 * so they agree on how far the menu scrolls.
 */
#include "internal/tui/menus.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "core/base/path.hpp"
#include "core/base/quote.hpp"
#include "core/base/strings.hpp"
#include "core/base/time.hpp"
#include "core/base/unicode.hpp"
#include "core/tui/ansi.hpp"
#include "core/tui/sanitize.hpp"
#include "internal/tui/lines.hpp"
#include "internal/tui/model.hpp"

namespace qob::tui {

namespace {

namespace kit = core::tui;

// Writes the lines of a hand-over to the terminal: the program's own lines,
// with every control but line feed and tab shown as U+FFFD (the one way a
// hand-over writes; outside text in them goes in as kit::SafeLine).
void writeAll(int fd, std::string_view lines) {
  const std::string safe = kit::Sanitize(lines, kit::kReplacement);
  std::string_view text = safe;
  // A write may take only part of the text, so the loop goes on with the rest. A negative fd
  // writes nothing.
  while (fd >= 0 && !text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    // Any other failure drops the rest of the text, since there is nowhere left to report it and
    // retrying could loop forever.
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// Writes prompt to out, then waits for Enter (or Ctrl+C, or the end of the
// input) on fd. On a terminal, what was typed while the action ran is
// dropped first and the wait does not echo, so that those keys neither end
// the wait nor show after the prompt; elsewhere one line is read and
// dropped.
void awaitEnter(int fd, int out, std::string_view prompt) {
  termios saved{};
  // tcgetattr succeeds only on a terminal, so it serves both as the test and as the copy of the
  // settings to restore.
  const bool tty = ::tcgetattr(fd, &saved) == 0;
  if (tty) {
    termios quiet = saved;
    // Without ICANON each key arrives at once instead of after a whole line, and without ISIG
    // Ctrl+C arrives as the byte 0x03 instead of raising a signal, so it merely ends the wait.
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | ISIG);
    // With these two values a read blocks until at least one byte is there.
    quiet.c_cc[VMIN] = 1;
    quiet.c_cc[VTIME] = 0;
    ::tcsetattr(fd, TCSAFLUSH, &quiet);
  }
  // Shown only now: an Enter pressed once the prompt is seen is never among
  // the keys dropped above.
  writeAll(out, prompt);
  // On a terminal Enter may arrive as either line feed or carriage return, depending on its input
  // mapping. In a pipe or file only a line feed ends the line.
  auto ends = [tty](char c) { return c == '\n' || (tty && (c == '\r' || c == '\x03')); };
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // The end of the input or a read error ends the wait as well, so a closed input cannot hang
    // the program here.
    if (n <= 0 || std::find_if(buf, buf + n, ends) != buf + n) break;
  }
  // Restoring with a flush also drops keys typed after the Enter, which would otherwise reach the
  // menus.
  if (tty) ::tcsetattr(fd, TCSAFLUSH, &saved);
}

// While standard output is not the terminal (the UI picks a reference for
// a pipe or a file), it is pointed at the terminal for the life of this
// value, so that what a hand-over's action prints reaches the user and
// only the picked reference reaches standard output.
class stdoutToTerminal {
 public:
  explicit stdoutToTerminal(int terminal) {
    // Nothing is redirected when there is no terminal to point at, when it is standard output
    // itself, or when standard output already is a terminal.
    if (terminal < 0 || terminal == STDOUT_FILENO || ::isatty(STDOUT_FILENO)) return;
    // Text still in the stdio buffer belongs to the pipe or file and must leave before the
    // descriptor changes.
    std::fflush(stdout);
    // The copy closes on exec, so a program started by the action does not inherit it and cannot
    // hold the pipe open.
    saved_ = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
    if (saved_ >= 0 && ::dup2(terminal, STDOUT_FILENO) < 0) {
      ::close(saved_);
      // With -1 the destructor does nothing, so a failed redirection leaves standard output as it
      // was.
      saved_ = -1;
    }
  }
  ~stdoutToTerminal() {
    if (saved_ < 0) return;
    // What the action printed through stdio must reach the terminal before the old descriptor
    // comes back, or it would end up in the pipe or file.
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }
  // A copy would restore and close the same descriptor a second time.
  stdoutToTerminal(const stdoutToTerminal&) = delete;
  stdoutToTerminal& operator=(const stdoutToTerminal&) = delete;

 private:
  int saved_ = -1;  // the standard output to restore; -1 when it was left alone
};

// The command words for the item's package, or for every package when it
// names none (as the command line takes them).
std::string scoped(std::string words, const menuItem& it) {
  return it.pkg.empty() ? words : words + " " + it.pkg;
}

// A plain directory name: not empty, ".", ".." nor holding "/".
bool plainName(std::string_view dir) {
  return !dir.empty() && dir != "." && dir != ".." && dir.find('/') == std::string_view::npos;
}

// Adds the pin choices, the current version first. With versions 1, 2 and 3, active 2 and no pin,
// these are "Pin at 2", "Pin at 1 (switch to it)" and "Pin at 3 (switch to it)". When the package
// is pinned at 2 the first is left out and the others read "Move pin to".
void addPinItems(const Actions& a, const Package& p, std::vector<menuItem>& items) {
  if (!a.Pin) return;
  const bool pinned = !p.Pinned.empty();
  if (!pinned && !p.Active.empty()) {
    items.push_back(
        {.label = "Pin at " + p.Active, .action = actPin, .pkg = p.Name, .arg = p.Active});
  }
  for (const PackageVersion& v : p.Versions) {
    if (v.Version == p.Active || v.Version == p.Pinned) continue;
    items.push_back({.label = (pinned ? "Move pin to " : "Pin at ") + v.Version + " (switch to it)",
                     .action = actPin,
                     .pkg = p.Name,
                     .arg = v.Version});
  }
}

// The note of one change in the install-operations menu.
std::string changeNote(const setup::Change& c) {
  std::string note = c.Package + ": " + c.Action + " " + c.Label;
  // A reason takes the place of the files. Without one the first file stands for all: three files
  // give the first one and "(+2)".
  if (!c.Reason.empty()) {
    note += " -- " + c.Reason;
  } else if (!c.Files.empty() && c.Action != setup::ActionUnchanged) {
    note += " -- " + c.Files.front();
    if (c.Files.size() > 1) note += fmt::format(" (+{})", c.Files.size() - 1);
  }
  return note;
}

// The notes of the read-only trust menu, in order: whether signatures are required, the rules or a
// line saying there are none, the pinned keys by repository, and how to change the rules on the
// command line.
std::vector<std::string> trustNotes(const TrustState& t) {
  std::vector<std::string> notes{std::string("require signatures: ") +
                                 (t.policy.RequireSignatures ? "true" : "false")};
  const auto& rules = t.policy.Rules;
  // No rule list and an empty one read the same here.
  if (!rules || rules->empty()) {
    notes.push_back("no rules: every namespace accepts a valid signature by its pinned key");
  } else {
    for (const core::trust::Rule& r : *rules) {
      std::vector<std::string> keys;
      for (const auto& k : r.AllowedKeys) keys.push_back(k.str());
      std::string note = fmt::format("rule {} ({}): keys [{}]", r.Namespace,
                                     r.Type.empty() ? "any type" : r.Type, base::Join(keys, " "));
      if (!r.Capabilities.empty()) note += " -- capabilities: " + base::Join(r.Capabilities, ", ");
      notes.push_back(note);
    }
  }
  for (const auto& [repo, keys] : t.known.Repositories) {
    for (const core::trust::KnownKey& k : keys) {
      std::string note = fmt::format("pinned {}: {}", repo, k.KeyID.str());
      if (!k.Signer.empty()) note += " (" + k.Signer + ")";
      // The first ten characters of an RFC 3339 time are its date.
      note += ", since " + base::FormatRFC3339(k.AddedAt).substr(0, 10);
      notes.push_back(note);
    }
  }
  notes.push_back(
      "Change rules on the host: qob trust policy allow|disallow; withdraw only a capability "
      "with qob trust policy disallow --capability <op>.");
  return notes;
}

// The background load of a menu's topics as the one in flight
// (model::topicsLoad), owned by the view and the browse level it was
// asked from; call gets the task's number.
term::Cmd topicsCmd(model& m, std::function<term::Msg(const base::Context&, uint64_t)> call) {
  // In the browse view the owner also names the level, so that the load belongs to the path it was
  // asked from and not just to the view.
  taskOwner owner = m.view == viewBrowse ? levelOwner(m.br.path) : taskOwner{};
  owner.view = m.view;
  const taskSet::started task = m.tasks.start("topics", std::move(owner));
  // A newer load overwrites the number, and topicsAnswered then turns down the answer of the older
  // one.
  m.topicsLoad = task.id;
  // The task holds its own copies of the number and the call, as it runs after this function has
  // returned.
  return LimitedCmd(m, task, [id = task.id, call = std::move(call)](const base::Context& limited) {
    return call(limited, id);
  });
}

// The list function and the name are copied into the task, which therefore does not read the model
// while it runs. Topics and error both come back as a manualTopicsMsg with the task's number.
term::Cmd manualTopicsCmd(model& m, const std::string& name) {
  return topicsCmd(
      m, [list = m.opts.Actions.PackageManual, name](const base::Context& ctx, uint64_t id) {
        auto r = list(ctx, name);
        return term::Msg(r ? manualTopicsMsg{.pkg = name, .id = id, .topics = std::move(*r)}
                           : manualTopicsMsg{.pkg = name, .id = id, .err = r.error()});
      });
}

// Works as manualTopicsCmd does, with the full reference instead of a package name to tell whose
// attestations came back.
term::Cmd attestationsCmd(model& m, const std::string& ref) {
  return topicsCmd(
      m, [list = m.opts.Actions.Attestations, ref](const base::Context& ctx, uint64_t id) {
        auto r = list(ctx, ref);
        return term::Msg(r ? attestationsMsg{.ref = ref, .id = id, .topics = std::move(*r)}
                           : attestationsMsg{.ref = ref, .id = id, .err = r.error()});
      });
}

// The item's action run in a hand-over, the action table copied now; none
// when its function is missing.
term::Cmd handOver(const model& m, const menuItem& it) {
  // The tasks below capture this copy together with the item's fields, since the item and its menu
  // may be gone when they run.
  const Actions a = m.opts.Actions;
  switch (it.action) {
    case actInstall:
    case actInstallForce: {
      if (!a.Install) return nullptr;
      const bool force = it.action == actInstallForce;
      // The label repeats the command line form of the action; the hand-over prints it after "==>
      // qob ".
      return execCmd(m, (force ? "install --force " : "install ") + it.arg,
                     [a, ref = it.arg, force](const base::Context& ctx) {
                       return a.Install(ctx, ref, force);
                     });
    }
    // For a pull the item's pkg field holds the target directory, not a package name, and arg
    // holds the reference.
    case actPull:
      if (!a.Pull) return nullptr;
      return execCmd(m, "pull --output " + it.pkg + " " + it.arg,
                     [a, ref = it.arg, dir = it.pkg](const base::Context& ctx) {
                       return a.Pull(ctx, ref, dir);
                     });
    case actUpgrade:
    case actUpgradePrune: {
      if (!a.Upgrade) return nullptr;
      const bool prune = it.action == actUpgradePrune;
      // An item without a package name gives the bare command, which acts on all packages; the
      // empty name is passed on to the action as well.
      return execCmd(m, scoped(prune ? "upgrade --prune" : "upgrade", it),
                     [a, name = it.pkg, prune](const base::Context& ctx) {
                       return a.Upgrade(ctx, name, prune);
                     });
    }
    case actUse:
      if (!a.Use) return nullptr;
      return execCmd(
          m, "use " + it.pkg + "@" + it.arg,
          [a, name = it.pkg, v = it.arg](const base::Context& ctx) { return a.Use(ctx, name, v); });
    case actPrune:
    case actPruneDry: {
      if (!a.Prune) return nullptr;
      const bool dry = it.action == actPruneDry;
      return execCmd(
          m, scoped(dry ? "prune --dry-run" : "prune", it),
          [a, name = it.pkg, dry](const base::Context& ctx) { return a.Prune(ctx, name, dry); });
    }
    case actPin:
      if (!a.Pin) return nullptr;
      return execCmd(
          m, "pin " + it.pkg + "@" + it.arg,
          [a, name = it.pkg, v = it.arg](const base::Context& ctx) { return a.Pin(ctx, name, v); });
    case actUnpin:
      if (!a.Unpin) return nullptr;
      return execCmd(m, "unpin " + it.pkg,
                     [a, name = it.pkg](const base::Context& ctx) { return a.Unpin(ctx, name); });
    case actSetupApply:
    case actSetupApplyForce:
    case actTrustApply: {
      if (!a.SetupApply) return nullptr;
      // The three items share one function and differ in its two flags: plain passes neither, the
      // others exactly one. Force and trust are never set together here.
      const bool force = it.action == actSetupApplyForce, trust = it.action == actTrustApply;
      std::string label = force   ? "setup apply --force"
                          : trust ? "setup apply --trust"
                                  : "setup apply";
      return execCmd(m, label, [a, force, trust](const base::Context& ctx) {
        return a.SetupApply(ctx, force, trust);
      });
    }
    case actGrant:
      // The item must carry its grant, as both the label and the call are made from it.
      if (!a.Grant || !it.grant) return nullptr;
      return execCmd(m, base::Join(it.grant->Args(), " "),
                     [a, g = *it.grant](const base::Context& ctx) { return a.Grant(ctx, g); });
    default:
      return nullptr;
  }
}

}  // namespace

// Runs one action on the terminal in a fixed order: the command line as a heading, the action, its
// error if any, then the prompt. The wait gives the user time to read the output before the
// interface is drawn again.
base::Error funcExec::Run(const base::Context& ctx) const {
  writeAll(out, "\n==> qob " + kit::SafeLine(label) + "\n\n");
  base::Error err;
  {
    // The inner block limits the redirection to the action itself, so standard output is back in
    // place before the prompt.
    stdoutToTerminal to_terminal(out);
    err = fn(ctx);
  }
  // Whatever the action made of its cancelled calls, the user stopped it.
  if (err && ctx.Done()) err = ErrInterrupted;
  // The error text may come from outside and so goes through SafeLine, which the label above does
  // too.
  if (err) writeAll(out, "\nerror: " + kit::SafeLine(err.message()) + "\n");
  constexpr std::string_view kPrompt = "\nPress Enter to return to qob... ";
  // Without an input there is nothing to wait for; the prompt is written all the same.
  if (in >= 0) {
    awaitEnter(in, out, kPrompt);
  } else {
    writeAll(out, kPrompt);
  }
  return err;
}

// Packs the label, the function and the two descriptors into a value that the command owns, so it
// does not refer to the model later. The action's result returns to the interface as an
// execDoneMsg with the same label.
term::Cmd execCmd(const model& m, std::string label,
                  std::function<base::Error(const base::Context&)> fn) {
  return term::Exec([runner = funcExec{std::move(label), std::move(fn), m.opts.Input,
                                       m.opts.Output}](const base::Context& ctx) {
    return term::Msg(execDoneMsg{runner.label, runner.Run(ctx)});
  });
}

// The last element of the path joined to the tag: "host/team/tool" and "1.2" give "tool-1.2".
std::string pullDirectory(std::string_view path, std::string_view tag) {
  return base::path::Base(path) + "-" + std::string(tag);
}

// Replaces whatever menu is open. The menu must have at least one item: with none the upper bound
// would be -1, below the lower one, which std::clamp does not allow. The openers here end their
// lists with Cancel or Close.
void openMenu(model& m, menu mn) {
  mn.cursor = std::clamp(mn.cursor, 0, static_cast<int>(mn.items.size()) - 1);
  m.menu = std::move(mn);
}

// Offers only what the package's state permits. A pin hides Upgrade and the plain version switch
// and brings Unpin and the moves of the pin instead.
void openPackageMenu(model& m, const Package& p) {
  const Actions& a = m.opts.Actions;
  const bool pinned = !p.Pinned.empty();
  std::vector<menuItem> items;
  if (a.Upgrade && !pinned) {
    std::string label = "Upgrade";
    // The version is only part of the label, and only when the latest one is known; the upgrade
    // itself gets the package name alone.
    if (auto it = m.pk.latest.find(p.Name); it != m.pk.latest.end() && !it->second.empty()) {
      label += " to " + it->second;
    }
    items.push_back({.label = label, .action = actUpgrade, .pkg = p.Name});
    items.push_back({.label = label + " and prune inactive versions",
                     .action = actUpgradePrune,
                     .pkg = p.Name});
  }
  if (a.Use && !pinned) {
    for (const PackageVersion& v : p.Versions) {
      if (v.Version == p.Active) continue;
      items.push_back({.label = "Use (switch to) " + v.Version,
                       .action = actUse,
                       .pkg = p.Name,
                       .arg = v.Version});
    }
  }
  if (a.Unpin && pinned) {
    items.push_back(
        {.label = "Unpin (pinned at " + p.Pinned + ")", .action = actUnpin, .pkg = p.Name});
  }
  addPinItems(a, p, items);
  if (a.Prune && p.Versions.size() > 1) {
    items.push_back({.label = "Prune inactive versions", .action = actPrune, .pkg = p.Name});
  }
  if (!p.Repository.empty() && m.opts.Browse) {
    items.push_back(
        {.label = "Browse " + p.Repository, .action = actBrowseRepo, .arg = p.Repository});
  }
  if (a.PackageManual && !p.Active.empty()) {
    items.push_back({.label = "Manual", .action = actManual, .pkg = p.Name});
  }
  if (a.Attestations) {
    for (const PackageVersion& v : p.Versions) {
      // Attestations are offered for the active version only, and only if it has a reference.
      if (v.Version != p.Active || v.Reference.empty()) continue;
      // With repository and digest both known the exact content is named as repository@digest,
      // since a tag can move to other content; otherwise the recorded reference has to do.
      std::string ref =
          !p.Repository.empty() && !v.Digest.empty() ? p.Repository + "@" + v.Digest : v.Reference;
      items.push_back(
          {.label = "Attestations of " + v.Version, .action = actAttestations, .arg = ref});
    }
  }
  items.push_back({.label = "Cancel", .action = actCancel});
  openMenu(m, {.title = p.Name, .items = std::move(items)});
}

void openTagMenu(model& m, const std::string& tag) {
  const Actions& a = m.opts.Actions;
  const std::string ref = m.br.path + ":" + tag;
  auto d = m.br.details.find(m.br.tagRef(tag));
  // A tag whose details have not been loaded counts as not being an image, so Install and Pull are
  // offered for it.
  const bool image = d != m.br.details.end() && d->second.Type == "image";
  std::vector<menuItem> items;
  if (a.Install && !image) {
    items.push_back({.label = "Install", .action = actInstall, .arg = ref});
    items.push_back({.label = "Install (force: replace an existing install)",
                     .action = actInstallForce,
                     .arg = ref});
  }
  if (a.Pull && !image) {
    // The directory travels in the pkg field and is checked again by runMenuItem before the pull
    // starts.
    const std::string dir = pullDirectory(m.br.path, tag);
    items.push_back({.label = "Pull to ./" + dir, .action = actPull, .pkg = dir, .arg = ref});
  }
  if (a.Attestations) {
    items.push_back({.label = "Attestations (SBOMs, provenance, scans)",
                     .action = actAttestations,
                     .arg = ref});
  }
  items.push_back({.label = "Print reference and quit", .action = actSelect, .arg = ref});
  items.push_back({.label = "Cancel", .action = actCancel, .arg = ref});
  menu mn{.title = ref, .items = std::move(items)};
  if (image) mn.notes = {"A container image: run it with docker or podman."};
  openMenu(m, std::move(mn));
}

void openSetupMenu(model& m, const std::vector<setup::Change>& changes) {
  // Without changes no menu opens, and the status line says why.
  if (changes.empty()) {
    m.status = "No install operations declared by installed packages.";
    return;
  }
  const Actions& a = m.opts.Actions;
  menu mn{.title = "Install operations (qob setup)"};
  // The distinct grants that blocked changes ask for, in the order they first appear.
  std::vector<setup::Grant> grants;
  int pending = 0, conflicts = 0;
  for (const setup::Change& c : changes) {
    mn.notes.push_back(changeNote(c));
    if (c.Pending()) ++pending;
    if (c.Action == setup::ActionConflict) ++conflicts;
    if (c.Action != setup::ActionBlocked || !c.Grant) continue;
    // Several changes may be blocked on the same grant. Three blocked changes of which two need
    // the same one give two Grant items and "Grant 2 capability(s) and apply".
    if (std::find(grants.begin(), grants.end(), *c.Grant) != grants.end()) continue;
    // Collected even when single grants are not available, because the --trust item and the policy
    // item below depend on this list too.
    grants.push_back(*c.Grant);
    if (a.Grant) {
      mn.items.push_back(
          {.label = fmt::format("Grant {} for {}...", c.Grant->Capability, c.Grant->Namespace),
           .action = actGrantAsk,
           .grant = *c.Grant});
    }
  }
  if (a.SetupApply) {
    if (!grants.empty()) {
      mn.items.push_back(
          {.label = fmt::format("Grant {} capability(s) and apply (--trust)...", grants.size()),
           .action = actTrustApplyAsk,
           .grants = grants});
    }
    if (pending > 0) {
      mn.items.push_back(
          {.label = fmt::format("Apply {} change(s)", pending), .action = actSetupApply});
    }
    // Replacing existing items is a separate choice, so that a plain apply never passes the force
    // flag.
    if (conflicts > 0) {
      mn.items.push_back(
          {.label = fmt::format("Apply, replacing {} existing item(s) (--force)", conflicts),
           .action = actSetupApplyForce});
    }
  }
  if (!grants.empty() && a.TrustPolicy) {
    mn.items.push_back({.label = "Show trust policy", .action = actTrustShow});
  }
  mn.items.push_back({.label = "Close", .action = actCancel});
  openMenu(m, std::move(mn));
  m.status = "Install operations: grant blocked ones, then apply. Esc closes.";
}

// The confirming step between "Grant ..." and the change of the trust policy. The notes spell out
// both effects: the key may do more, and later installs from the namespace need its signature.
void openGrantMenu(model& m, const setup::Grant& g) {
  openMenu(m, {.title = fmt::format("Trust key {} to have qob setup perform {} for {}?", g.Key,
                                    base::Quote(g.Capability), g.Namespace),
               .notes = {"This adds a trust rule (qob trust policy allow). Only grant it if you "
                         "trust the publisher holding this key with it.",
                         "The rule also makes " + g.Namespace +
                             " curated: installing it then requires a signature by this key."},
               .items = {{.label = "Grant: qob " + base::Join(g.Args(), " "),
                          .action = actGrant,
                          .grant = g},
                         {.label = "Cancel", .action = actCancel}},
               .cursor = 1});  // on Cancel: a trust rule takes a deliberate choice
}

// Lists one command per grant, so the user sees each rule before agreeing. The list is for reading
// only: the apply item carries no grants, and the action receives just the trust flag.
void openTrustApplyMenu(model& m, const std::vector<setup::Grant>& grants) {
  menu mn{.title = fmt::format("Grant {} capability(s) and apply?", grants.size()),
          .notes = {"This adds these trust rules (qob trust policy allow) and then applies. Only "
                    "continue if you trust each key's publisher with it.",
                    "qob only grants the key already pinned for the package's repository (qob "
                    "trust known-keys show); any other key is refused."}};
  for (const setup::Grant& g : grants) {
    mn.notes.push_back("qob " + base::Join(g.Args(), " ") + " -- makes " + g.Namespace +
                       " curated: installing it then requires a signature by this key.");
  }
  mn.items = {{.label = "Grant and apply: qob setup apply --trust", .action = actTrustApply},
              {.label = "Cancel", .action = actCancel}};
  openMenu(m, std::move(mn));
}

// The caller must have checked that TrustPolicy is set. The policy is read at once, not in a
// background task, and an error goes to the status line without opening a menu.
void openTrustMenu(model& m) {
  auto [state, err] = m.opts.Actions.TrustPolicy();
  if (err) {
    m.status = "Trust policy: " + err.message();
    return;
  }
  openMenu(m, {.title = "Trust policy (read-only)",
               .notes = trustNotes(state),
               .items = {{.label = "Close", .action = actCancel}}});
  m.status = "Trust policy and pinned keys. Esc closes.";
}

namespace {

// The part of a list of lines that a window of rows rows shows: lines
// [from, to), below a mark for cut lines above and over a mark for cut
// lines below.
struct scrolled {
  int from = 0, to = 0;
  bool above = false, below = false;
};

// The window that starts at line from.
scrolled windowAt(int total, int rows, int from) {
  // With fewer than three rows the marks would crowd out the lines, so none are shown.
  if (rows < 3) return {from, std::min(total, from + rows)};
  scrolled w{from, 0, from > 0, false};
  // Each mark takes one row from the lines. For 10 lines in 5 rows, start 0 shows [0, 4) and a
  // mark below, start 3 shows [3, 6) between two marks, and start 6 shows [6, 10) under a mark
  // above.
  int room = rows - (w.above ? 1 : 0);
  if (from + room < total) {
    w.below = true;
    --room;
  }
  w.to = from + room;
  return w;
}

// The window that shows line target, as near the top as that allows.
scrolled scrollWindow(int total, int rows, int target) {
  if (total <= rows) return {0, total};
  // In one or two rows only the target itself is shown.
  if (rows < 3) return {target, target + 1};
  // Near either end one mark is enough, which leaves rows - 1 lines; in between two marks leave
  // rows - 2, and the target is the last of them. For 10 lines in 5 rows, target 3 gives start 0,
  // target 4 gives start 2 with [2, 5), and target 6 gives start 6.
  if (target < rows - 1) return windowAt(total, rows, 0);
  if (target >= total - (rows - 1)) return windowAt(total, rows, total - (rows - 1));
  return windowAt(total, rows, target - (rows - 2) + 1);
}

const std::string kMenuHint = "Enter runs it, Esc cancels.";

// The lines of a menu above its first item: "Actions", the title and the
// notes wrapped to width, an empty line.
std::vector<std::string> menuHead(const menu& mn, int width, const kit::Styles& st) {
  // Split into lines because the layout counts the entries of this list as screen rows.
  std::vector<std::string> head = kit::SplitLines(st.PanelTitle.Render("Actions"));
  auto wrap = [&](const std::string& text, const kit::Style& style) {
    append(head, kit::WrapStyled(kit::SafeLine(text), width, style));
  };
  wrap(mn.title, st.Subtle);
  for (const std::string& n : mn.notes) wrap("• " + n, st.Text);
  head.push_back("");
  return head;
}

}  // namespace

// Decides whether the menu fits and, if not, how it scrolls. With 6 head lines, 4 items and a hint
// of one line it needs 12 rows: the 10 lines, an empty one and the hint. At height 7 it gets 6
// rows, a page of 4 and a maxLift of 5, the start of the window that shows the first item.
menuLayout layMenu(const menu& mn, int width, int height, const kit::Styles& st) {
  menuLayout lay;
  lay.head = menuHead(mn, width, st);
  lay.total = static_cast<int>(lay.head.size() + mn.items.size());
  const int tail = 1 + static_cast<int>(kit::WrapStyled(kMenuHint, width, st.Empty).size());
  // Returning before rows is set tells renderMenu that the whole menu fits.
  if (lay.total + tail <= height) return lay;
  // Taller than the panel: the hint keeps one line at the bottom and the
  // rest scrolls.
  lay.rows = height - 1;
  // Two rows are set aside for the marks; at least one line is kept so that the page keys still
  // move.
  lay.page = std::max(1, lay.rows - 2);
  const int first_item = static_cast<int>(lay.head.size());
  lay.maxLift = scrollWindow(lay.total, lay.rows, first_item).from;
  return lay;
}

// A menu must be open.
menuLayout layMenu(const model& m) {
  const panelSize size = detailsSize(m);
  return layMenu(*m.menu, size.width, size.height, m.theme.Styles());
}

// Moves through the menu with two values: the cursor over the items, and the lift, which scrolls
// the notes into view above the first item. The lift is above zero only while the cursor is on the
// first item, so going up past that item raises the lift and going down lowers it to zero before
// the cursor moves.
term::Cmd updateMenu(model& m, const std::string& key) {
  menu& mn = *m.menu;
  const int last = static_cast<int>(mn.items.size()) - 1;
  const menuLayout lay = layMenu(m);
  if (key == "k" || key == "up") {
    if (mn.cursor > 0) {
      --mn.cursor;
    } else {
      mn.lift = std::min(mn.lift + 1, lay.maxLift);
    }
  } else if (key == "j" || key == "down") {
    if (mn.lift > 0) {
      --mn.lift;
    } else {
      mn.cursor = std::min(last, mn.cursor + 1);
    }
  } else if (key == "g" || key == "home") {
    mn.cursor = 0;
    // The full lift puts the title at the top of the panel.
    mn.lift = lay.maxLift;
  } else if (key == "G" || key == "end") {
    mn.cursor = last;
    mn.lift = 0;
  } else if (key == "pgup") {
    // With a page of 4, going up from item 3 stops at the first item; the next press starts
    // lifting the notes.
    if (mn.cursor > 0) {
      mn.cursor = std::max(0, mn.cursor - lay.page);
    } else {
      mn.lift = std::min(mn.lift + lay.page, lay.maxLift);
    }
  } else if (key == "pgdown") {
    if (mn.lift > 0) {
      mn.lift = std::max(0, mn.lift - lay.page);
    } else {
      mn.cursor = std::min(last, mn.cursor + lay.page);
    }
  } else if ((key == "enter" || key == "space") && mn.lift > 0) {
    // The notes are in view and the first item is not: an item that
    // cannot be read is never run, it is shown.
    mn.lift = 0;
  } else if (key == "enter" || key == "space") {
    // Copied, because closing the menu on the next line destroys the item. The menu is closed
    // first since running the item may open another one, which a later reset would close again.
    menuItem item = mn.items[static_cast<size_t>(mn.cursor)];
    m.menu.reset();
    return runMenuItem(m, item);
  } else if (key == "esc" || key == "q" || key == "h" || key == "left" || key == "backspace") {
    m.menu.reset();
  } else if (key == "ctrl+c") {
    // Ctrl+C leaves the program, while Esc and its like only close the menu.
    return term::Quit();
  }
  return nullptr;
}

// Carries out what the interface can do by itself: closing, quitting with a reference, browsing,
// opening a follow-up menu or loading topics. Items that need the terminal leave the switch and go
// to handOver, which gives no command when the action is not available.
term::Cmd runMenuItem(model& m, const menuItem& item) {
  const Actions& a = m.opts.Actions;
  switch (item.action) {
    case actCancel:
      return nullptr;
    case actSelect:
      // The reference is kept in the model, as quitting ends the interface before anything is
      // printed.
      m.selected = item.arg;
      return term::Quit();
    case actBrowseRepo:
    case actBrowseRegistry:
      m.br.host.clear();
      return navigate(m, item.arg, "");
    case actGrantAsk:
      // The asking items only open a second menu; the trust rule is added from there.
      if (item.grant) openGrantMenu(m, *item.grant);
      return nullptr;
    case actTrustApplyAsk:
      openTrustApplyMenu(m, item.grants);
      return nullptr;
    case actTrustShow:
      if (a.TrustPolicy) openTrustMenu(m);
      return nullptr;
    case actManual:
      m.status = "Loading the manual of " + item.pkg + "...";
      return a.PackageManual ? manualTopicsCmd(m, item.pkg) : nullptr;
    case actAttestations:
      m.status = "Loading the attestations of " + item.arg + "...";
      return a.Attestations ? attestationsCmd(m, item.arg) : nullptr;
    case actRegistryLoginAsk:
    case actRegistryLogout:
    case actRegistryUse:
    case actRegistryRenameAsk:
    case actRegistryRemoveAsk:
    case actRegistryRemove:
      return runRegistryItem(m, item);
    case actPull:
      // The directory is made from a repository path and a tag, so it is checked before the
      // terminal is given away. Names such as ".." or "a/b" would lead out of the plain
      // subdirectory that the label promised.
      if (!plainName(item.pkg)) {
        m.status = "pull " + item.arg + " refused: " + base::Quote(item.pkg) +
                   " is not a plain directory name.";
        return nullptr;
      }
      break;
    default:
      break;
  }
  return handOver(m, item);
}

// Draws the open menu into the given size, using the same layout rules as the key handling.
std::string renderMenu(const model& m, int width, int height, const kit::Styles& st) {
  const menu& mn = *m.menu;
  const menuLayout lay = layMenu(mn, width, height, st);
  std::vector<std::string> labels;
  for (const menuItem& it : mn.items) labels.push_back(kit::SafeLine(it.label));
  // The labels are cut together, not one by one, so that two long ones do not end up reading the
  // same.
  labels = fitLabels(labels, width - 2);
  // Line k of the menu: the head, then one line per item.
  const int items_from = static_cast<int>(lay.head.size());
  auto line = [&](int k) {
    if (k < items_from) return lay.head[static_cast<size_t>(k)];
    const int i = k - items_from;
    const kit::Style& style = i == mn.cursor ? st.ListSelected : st.ListItem;
    // Giving the style the full width makes the highlight cover the whole row, not just the label.
    return style.Width(width).Render(labels[static_cast<size_t>(i)]);
  };
  std::vector<std::string> lines;
  if (lay.rows == 0) {
    for (int k = 0; k < lay.total; ++k) lines.push_back(line(k));
    lines.push_back("");
    append(lines, kit::WrapStyled(kMenuHint, width, st.Empty));
    return kit::JoinVertical(lines);
  }
  const int lift = mn.cursor == 0 ? std::min(mn.lift, lay.maxLift) : 0;
  const scrolled shown = lift > 0 ? windowAt(lay.total, lay.rows, lay.maxLift - lift)
                                  : scrollWindow(lay.total, lay.rows, items_from + mn.cursor);
  if (shown.above) lines.push_back(st.Subtle.Render(kit::Truncate("↑ more above", width)));
  for (int k = shown.from; k < shown.to; ++k) lines.push_back(line(k));
  if (shown.below) lines.push_back(st.Subtle.Render(kit::Truncate("↓ more below", width)));
  lines.push_back(st.Empty.Render(kit::Truncate(kMenuHint, width)));
  return kit::JoinVertical(lines);
}

namespace {

// The start of the rune that holds byte i of text.
std::size_t runeStart(std::string_view text, std::size_t i) {
  while (i > 0 && i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) --i;
  // Continuation bytes of UTF-8 have the form 10xxxxxx and are stepped over backwards: index 2
  // inside a three-byte rune at 0 gives 0. An index at or past the end comes back as it is.
  return i;
}

// label cut to room cells around byte at, where it differs from the
// labels its plain cut is confused with: "..." and its end when that
// fits, else "..." and the part from at on, cut with "...".
std::string cutAround(std::string_view label, std::size_t at, int room) {
  // In so few cells a leading "..." would leave hardly any of the label, so it gets the plain cut.
  if (room <= 6) return kit::Truncate(label, room);
  const int tail_room = room - 3;
  std::string_view from_at = base::TrimSpace(label.substr(at));
  // The part that differs is itself too long, so it is shown from its start and cut at its end.
  if (kit::StringWidth(from_at) > tail_room) return "..." + kit::Truncate(from_at, tail_room);
  // The longest end of the label that fits.
  std::size_t start = at;
  // Steps back rune by rune, so no character is split. For "abcdefghij-1" in 9 cells, 6 remain
  // after the "...": starting from the "1", the end grows to "ghij-1" and the result is
  // "...ghij-1".
  while (start > 0) {
    const std::size_t prev = runeStart(label, start - 1);
    if (kit::StringWidth(label.substr(prev)) > tail_room) break;
    start = prev;
  }
  return "..." + std::string(base::TrimSpace(label.substr(start)));
}

}  // namespace

// Cuts labels to room while keeping them apart. "abcdefghij-1" and "abcdefghij-2" would both be
// cut to the same beginning, so each shows its end instead; a label whose cut is unique keeps the
// plain cut.
std::vector<std::string> fitLabels(const std::vector<std::string>& labels, int room) {
  std::vector<std::string> cut;
  for (const std::string& l : labels) cut.push_back(kit::Truncate(l, room));
  // Results go into a second list because the comparisons below need the plain cut of every label,
  // including those already replaced.
  std::vector<std::string> out = cut;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (cut[i] == labels[i]) continue;  // fits whole
    // Where this label parts from the nearest label whose cut reads the same.
    std::size_t at = 0;
    bool confused = false;
    for (std::size_t j = 0; j < labels.size(); ++j) {
      // Labels that are equal in full have no difference to show and are left alone.
      if (j == i || cut[j] != cut[i] || labels[j] == labels[i]) continue;
      confused = true;
      const auto diff =
          std::mismatch(labels[i].begin(), labels[i].end(), labels[j].begin(), labels[j].end());
      // The furthest parting point is taken: text before it is still shared with some other label
      // and would not tell them apart.
      at = std::max(at, static_cast<std::size_t>(diff.first - labels[i].begin()));
    }
    // The comparison went by bytes and may have stopped inside a rune, so the point is moved back
    // to where that rune starts.
    if (confused) out[i] = cutAround(labels[i], runeStart(labels[i], at), room);
  }
  return out;
}

// Tells whether an answer belongs to the latest topics load. The number is compared first, so
// finish is not called for an answer that a newer load has replaced.
bool topicsAnswered(model& m, uint64_t id) { return m.topicsLoad == id && m.tasks.finish(id); }

}  // namespace qob::tui
