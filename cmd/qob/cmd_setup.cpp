// qob setup: review and perform the install operations that installed
// packages declare, and the pending-operations hint of other commands.

#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "cmd/qob/commands.hpp"
#include "cmd/qob/helpers.hpp"
#include "cmd/qob/setup_operations.hpp"
#include "core/base/path.hpp"
#include "core/base/quote.hpp"
#include "core/base/strings.hpp"
#include "core/base/unicode.hpp"
#include "internal/cliutil/coded.hpp"
#include "internal/pkgops/ops.hpp"

namespace qob::cmd::qob {
namespace {

// Plans, shows and applies the operations that installed packages declare. Both subcommands go
// through PlanSetup and PrintSetupPlan, so what apply shows before asking has the same form as the
// output of plan. ApplySetupTrusting holds the order that matters: plan, collect grants, show,
// confirm, add the grants, plan again, apply. Each step opens the store scope anew through
// pkgops::Ops instead of sharing one object. PrintSetupHint is the short reminder for other
// commands and never fails them.
std::string grantCommand(const setup::Grant& g) { return "qob " + base::Join(g.Args(), " "); }

// One line of standard input without its line end; empty at the end of
// input.
std::string readAnswer() {
  std::string line;
  // Reading single bytes past any buffer leaves input after the newline unread for whoever reads
  // next. End of input and a read error both end the loop.
  char c = 0;
  while (::read(STDIN_FILENO, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

// A change that carries no grant never matches, whatever the list holds.
bool sameGrant(const setup::Change& c, const std::vector<setup::Grant>& grants) {
  return c.Grant && std::find(grants.begin(), grants.end(), *c.Grant) != grants.end();
}

base::Error CmdSetupPlan(const base::Context& ctx, const Args& args) {
  base::flags::FlagSet fs("setup plan");
  bool& json = fs.Bool("json", false, "machine-readable output");
  const std::string usage = "usage: qob setup plan [--json] [name]";
  if (base::Error err = ParseFlags(fs, args, usage)) return err;
  if (fs.NArg() > 1) return UsageError(usage);
  auto changes = PlanSetup(ctx, fs.NArg() == 1 ? fs.Args()[0] : "", true);
  if (!changes) return changes.error();
  // The JSON form prints a list even when there are no changes, so a script gets [] and not the
  // sentence PrintSetupPlan writes.
  if (!json) return PrintSetupPlan(*changes, true);
  base::json::Value list = base::json::Value::array();
  for (const setup::Change& c : *changes) list.push_back(setup::ToJSON(c));
  return PrintJSON(list);
}

base::Error CmdSetupApply(const base::Context& ctx, const Args& args) {
  base::flags::FlagSet fs("setup apply");
  bool& yes = fs.Bool("yes", false, "apply without asking (needed when stdin is not a terminal)");
  bool& force =
      fs.Bool("force", false, "also replace existing files qob setup did not write (conflicts)");
  bool& trust = fs.Bool("trust", false,
                        "grant a blocked operation's capability to the key that signed the package "
                        "(the key already pinned for its repository) before applying");
  const std::string usage = "usage: qob setup apply [--yes] [--force] [--trust] [name]";
  if (base::Error err = ParseFlags(fs, args, usage)) return err;
  if (fs.NArg() > 1) return UsageError(usage);
  return ApplySetupTrusting(ctx, fs.NArg() == 1 ? fs.Args()[0] : "", yes, force, trust);
}

}  // namespace

base::Result<std::vector<setup::Change>> PlanSetup(const base::Context& ctx,
                                                   const std::string& name, bool verify) {
  auto ops = pkgops::Ops::ForCurrentScope();
  if (!ops) return std::unexpected(ops.error());
  return ops->SetupChanges(ctx, name, verify);
}

// Finds the deepest directory that contains all files of a change, then steps out of a macOS
// bundle's inner directories. For /a/X.app/Contents/Info.plist and /a/X.app/Contents/MacOS/x the
// shared directory is /a/X.app/Contents, and the result is /a/X.app. c.Files must not be empty;
// PrintSetupPlan calls this only for two or more files.
std::string SetupDisplayRoot(const setup::Change& c) {
  std::string dir = base::path::Dir(c.Files.front());
  for (size_t i = 1; i < c.Files.size(); ++i) {
    // The added slash makes the test match whole path elements, so /a/bc/f is not taken to lie in
    // /a/b. With /a/b/x and /a/c/y, dir goes from /a/b up to /a.
    while (!c.Files[i].starts_with(dir + "/")) {
      const std::string up = base::path::Dir(dir);
      // The root is its own parent; without this stop the loop would never end there.
      if (up == dir) break;
      dir = up;
    }
  }
  for (std::string last = base::path::Base(dir); last == "Contents" || last == "MacOS";
       last = base::path::Base(dir)) {
    dir = base::path::Dir(dir);
  }
  return dir;
}

base::Error PrintSetupPlan(const std::vector<setup::Change>& changes, bool footer) {
  if (changes.empty()) {
    PrintLine("no install operations declared by installed packages");
    return {};
  }
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> hints;
  for (const setup::Change& c : changes) {
    // A reason wins over paths; without one, a single file is shown in full and several files as
    // their common directory.
    std::string details = c.Reason;
    if (details.empty() && c.Files.size() == 1) details = c.Files.front();
    if (details.empty() && c.Files.size() > 1) details = SetupDisplayRoot(c);
    rows.push_back({c.Package, c.Version, c.Label, c.Action, details});
    // Several operations can need the same grant, so each hint is kept once, in order of first
    // appearance.
    if (!c.Hint.empty() && std::find(hints.begin(), hints.end(), c.Hint) == hints.end()) {
      hints.push_back(c.Hint);
    }
  }
  if (base::Error err =
          PrintTable({"PACKAGE", "VERSION", "OPERATION", "ACTION", "DETAILS"}, rows)) {
    return err;
  }
  if (!hints.empty()) {
    std::string text =
        "\nTo grant a blocked operation (after checking you trust this publisher's key with it):\n";
    for (const std::string& h : hints) text += AsLine("  " + h);
    PrintOut(text);
  }
  // Counted without force, because the footer suggests a plain "qob setup apply".
  const int pending = pkgops::SetupPending(changes, false);
  if (footer && pending > 0) {
    PrintOut(fmt::format("\n{} change(s) pending: qob setup apply\n", pending));
  }
  return {};
}

base::Error ApplySetupTrusting(const base::Context& ctx, const std::string& name, bool yes,
                               bool force, bool trust) {
  auto changes = PlanSetup(ctx, name, true);
  if (!changes) return changes.error();
  std::vector<setup::Grant> grants;
  if (trust) {
    auto ops = pkgops::Ops::ForCurrentScope();
    if (!ops) return ops.error();
    auto found = ops->SetupGrants(*changes);
    if (!found) return found.error();
    grants = std::move(*found);
    // Changes that --trust is about to unblock lose their hint, or the plan would tell the user to
    // run by hand a grant that is listed right below it.
    for (setup::Change& c : *changes) {
      if (sameGrant(c, grants)) c.Hint.clear();
    }
  }
  if (base::Error err = PrintSetupPlan(*changes, false)) return err;
  if (!grants.empty()) {
    std::string text =
        "\n--trust adds these trust rules (the key is the one already pinned for the package):\n";
    for (const setup::Grant& g : grants) text += AsLine("  " + grantCommand(g));
    PrintOut(text);
  }
  // Grants count as work of their own: with no pending change and one grant the total is 1, so the
  // run goes on to ask instead of stopping below.
  const int count = pkgops::SetupPending(*changes, force) + static_cast<int>(grants.size());
  // Having nothing to do is a success unless a planned change is blocked by a failed check.
  if (count == 0) return pkgops::BlockedByFailedCheck(*changes);
  if (!yes) {
    if (!::isatty(STDIN_FILENO)) {
      return UsageError(
          "refusing to apply without confirmation: stdin is not a terminal (pass --yes)");
    }
    PrintOut(fmt::format("\nApply {} change(s)? [y/N] ", count));
    (void)Stdout().Flush();
    // Case and surrounding blanks do not matter, so " Yes" is accepted. An empty line or end of
    // input counts as no.
    const std::string answer = base::ToLower(base::TrimSpace(readAnswer()));
    if (answer != "y" && answer != "yes") {
      PrintLine("nothing applied");
      return {};
    }
  }
  auto ops = pkgops::Ops::ForCurrentScope();
  if (!ops) return ops.error();
  base::Writer& out = Stdout();
  if (!grants.empty()) {
    if (base::Error err = ops->AddSetupGrants(grants, out)) return err;
    // The first plan was made before the new trust rules existed, so operations they unblock would
    // still be marked as blocked in it.
    changes = ops->SetupChanges(ctx, name, true);
    if (!changes) return changes.error();
  }
  auto [applied, err] = ops->ApplySetupChanges(ctx, *changes, force, out);
  (void)applied;
  // An error while applying comes first; without one, a change blocked by a failed check still
  // makes the command fail.
  return err ? err : pkgops::BlockedByFailedCheck(*changes);
}

// Called once the main work of a command is done, such as after a removal, so a scope that cannot
// be opened only drops the hint.
void PrintSetupHint(const base::Context& ctx, const std::string& name) {
  auto ops = pkgops::Ops::ForCurrentScope();
  if (!ops) return;
  const std::vector<std::string> hints = ops->SetupHint(ctx, name);
  if (hints.empty()) return;
  PrintOut(fmt::format("\n{} install operation(s) pending ({}) -- review with: qob setup plan\n",
                       hints.size(), base::Join(hints, "; ")));
}

base::Error CmdSetup(const base::Context& ctx, const Args& args) {
  if (args.empty()) return UsageError("usage: qob setup <plan|apply> [name]");
  const Args rest(args.begin() + 1, args.end());
  if (args[0] == "plan") return CmdSetupPlan(ctx, rest);
  if (args[0] == "apply") return CmdSetupApply(ctx, rest);
  return UsageError(
      fmt::format("unknown setup command {} (want plan or apply)", base::Quote(args[0])));
}

}  // namespace qob::cmd::qob
