// qob pin, unpin, link, profile and prune: the local state around the
// installed versions, each one call of the installation manager.

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "cmd/qob/commands.hpp"
#include "cmd/qob/helpers.hpp"
#include "core/base/quote.hpp"
#include "internal/cliutil/coded.hpp"
#include "internal/install/pins.hpp"
#include "internal/install/profiles.hpp"
#include "internal/install/prune.hpp"
#include "internal/store/home.hpp"

namespace qob::cmd::qob {
namespace {

// Turns the words of a command line into calls on the install library and prints what comes back.
// Flags and argument counts are checked before store::Home() is asked for the store, so a usage
// error is reported without looking at any state. A failed step returns its base::Error at once,
// and an empty base::Error means success. CmdPin without a name ends in listPins, and CmdProfile
// strips its first word and hands the rest to one of the profile functions. The commands share no
// state: each run looks the home up anew.
base::Error listPins(const std::string& home, bool json) {
  base::Result<std::vector<install::Pin>> pins = install::ListPins(home);
  if (!pins) return pins.error();
  // JSON is decided before the empty check, so a script gets an empty array where a person gets a
  // sentence.
  if (json) {
    base::json::Value list = base::json::Value::array();
    for (const install::Pin& p : *pins) list.push_back({{"name", p.Name}, {"version", p.Version}});
    return PrintJSON(list);
  }
  if (pins->empty()) {
    PrintLine("no packages pinned");
    return {};
  }
  std::vector<std::vector<std::string>> rows;
  for (const install::Pin& p : *pins) rows.push_back({p.Name, p.Version});
  return PrintTable({"NAME", "PINNED"}, rows);
}

// Fills the JSON list and the table rows in one pass and prints just one of them. A failed root
// lookup for one profile ends the whole listing with that error, before anything is printed.
base::Error profileList(const Args& args) {
  base::flags::FlagSet fs("profile list");
  bool& json = fs.Bool("json", false, "machine-readable output");
  const std::string usage = "usage: qob profile list [--json]";
  if (base::Error err = ParseFlags(fs, args, usage)) return err;
  if (fs.NArg() != 0) return UsageError(usage);
  base::Result<std::string> home = store::Home();
  if (!home) return home.error();
  base::Result<std::vector<std::string>> names = install::ListProfiles(*home);
  if (!names) return names.error();
  base::json::Value list = base::json::Value::array();
  std::vector<std::vector<std::string>> rows;
  for (const std::string& name : *names) {
    base::Result<std::optional<std::string>> root = install::GetProfileRoot(*home, name);
    if (!root) return root.error();
    base::json::Value item = {{"name", name}};
    // A profile without a configured root has no "root" key at all, so readers of the JSON must
    // test for the key rather than for an empty value.
    if (*root) item["root"] = **root;
    list.push_back(item);
    // Three cases: a configured root is shown as it is; without one, the default profile is
    // described by its place under the store home, and another profile as a bare pointer. A root
    // configured for the default profile therefore wins over the built-in text.
    std::string cell = *root ? **root
                       : name == install::kDefaultProfile
                           ? "(bin/ + share/lib/etc. under store home, see \"qob env\")"
                           : "(pointer only, not linked -- see \"qob profile create --root\")";
    rows.push_back({name, cell});
  }
  if (json) return PrintJSON(list);
  return PrintTable({"NAME", "ROOT"}, rows);
}

base::Error profileCreate(const Args& args) {
  base::flags::FlagSet fs("profile create");
  std::string& root =
      fs.String("root", "",
                "directory this profile's bin/ and shared files (share, lib, ...) are linked into");
  const std::string usage = "usage: qob profile create --root <dir> <name>";
  if (base::Error err = ParseFlags(fs, args, usage)) return err;
  // The root is passed as a flag but is mandatory: its default is empty, so leaving out --root and
  // passing an empty value are refused alike.
  if (fs.NArg() != 1 || root.empty()) {
    return UsageError(usage);
  }
  base::Result<std::string> home = store::Home();
  if (!home) return home.error();
  const std::string& name = fs.Args()[0];
  if (base::Error err = install::SetProfileRoot(*home, name, root)) return err;
  PrintLine(fmt::format("profile {} now links into {}", name, root));
  return {};
}

base::Error profileRemove(const Args& args) {
  base::flags::FlagSet fs("profile remove");
  const std::string usage = "usage: qob profile remove <name>";
  if (base::Error err = ParseFlags(fs, args, usage)) return err;
  if (fs.NArg() != 1) return UsageError(usage);
  base::Result<std::string> home = store::Home();
  if (!home) return home.error();
  const std::string& name = fs.Args()[0];
  // Drops the profile's configuration and nothing else, which is why the message below tells the
  // user what stays behind.
  if (base::Error err = install::RemoveProfileConfig(*home, name)) return err;
  PrintOut(fmt::format(
      "profile {} no longer has a configured root (files already linked under the old root are "
      "left in place; active-version pointers are untouched, see \"qob prune\")\n",
      name));
  return {};
}

}  // namespace

// Without a name this lists the pins; with one it pins that package. --json has an effect on the
// listing alone.
base::Error CmdPin(const Args& args) {
  base::flags::FlagSet fs("pin");
  bool& json = fs.Bool("json", false, "machine-readable output (listing only)");
  const std::string usage = "usage: qob pin [--json] [<name>[@<version>]]";
  if (base::Error err = ParseFlags(fs, args, usage)) return err;
  if (fs.NArg() > 1) return UsageError(usage);
  base::Result<std::string> home = store::Home();
  if (!home) return home.error();
  if (fs.NArg() == 0) return listPins(*home, json);
  NameVersion nv = SplitNameVersion(fs.Args()[0]);
  // nv.at tells "foo" from "foo@": both have an empty version, but the first leaves the choice to
  // PinPackage while the second is an unfinished argument and is refused.
  if (nv.name.empty() || (nv.at && nv.version.empty())) {
    return UsageError(
        fmt::format("expected <name> or <name>@<version>, got {}", base::Quote(fs.Args()[0])));
  }
  // Has to be read before PinPackage runs, since pinning can change the active version and the old
  // one is needed for the message. An empty string means that no version was active.
  base::Result<std::string> before =
      install::ActiveVersion(*home, install::kDefaultProfile, nv.name);
  if (!before) return before.error();
  base::Result<std::string> pinned = install::PinPackage(*home, nv.name, nv.version);
  if (!pinned) return pinned.error();
  // Pinning an installed version that is not active activates it first.
  base::Result<std::string> after =
      install::ActiveVersion(*home, install::kDefaultProfile, nv.name);
  if (!after) return after.error();
  std::string activated;
  if (*after != *before) {
    activated = before->empty() ? " and made it the active version"
                                : fmt::format(" and made it the active version (was {})", *before);
  }
  PrintLine(fmt::format("pinned {}@{}{}", nv.name, *pinned, activated));
  return {};
}

base::Error CmdUnpin(const Args& args) {
  if (args.size() != 1) return UsageError("usage: qob unpin <name>");
  base::Result<std::string> home = store::Home();
  if (!home) return home.error();
  std::string name = SplitNameVersion(args[0]).name;
  base::Result<std::string> was = install::Unpin(*home, name);
  if (!was) return was.error();
  PrintLine(fmt::format("unpinned {} (was {})", name, *was));
  return {};
}

base::Error CmdLink(const Args& args) {
  base::flags::FlagSet fs("link");
  std::string& profile = fs.String("profile", "", "profile to link into (default: \"default\")");
  bool& force = fs.Bool("force", false, "replace an existing command/file link");
  const std::string usage = "usage: qob link [--profile name] [--force] <name>@<version>";
  if (base::Error err = ParseFlags(fs, args, usage)) return err;
  if (fs.NArg() != 1) {
    return UsageError(usage);
  }
  NameVersion nv = SplitNameVersion(fs.Args()[0]);
  // Unlike pin, link has no version to fall back on, so the "@" and both sides of it are required.
  if (!nv.at || nv.name.empty() || nv.version.empty()) {
    return UsageError(fmt::format("expected <name>@<version>, got {}", base::Quote(fs.Args()[0])));
  }
  base::Result<std::string> home = store::Home();
  if (!home) return home.error();
  base::Result<std::string> dir = install::Link(*home, nv.name, nv.version, profile, force);
  if (!dir) return dir.error();
  // Link receives the profile as typed, possibly empty; the default name is filled in here for the
  // message alone.
  PrintLine(fmt::format("linked {}@{} into profile {} ({})", nv.name, nv.version,
                        profile.empty() ? install::kDefaultProfile : profile, *dir));
  return {};
}

base::Error CmdProfile(const Args& args) {
  if (args.empty()) return UsageError("usage: qob profile <list|create|remove> ...");
  // The empty check above must come first, as begin() + 1 is not valid on an empty list. Flags
  // belong after the subcommand, because args[0] is compared as it stands.
  Args rest(args.begin() + 1, args.end());
  if (args[0] == "list") return profileList(rest);
  if (args[0] == "create") return profileCreate(rest);
  if (args[0] == "remove") return profileRemove(rest);
  return UsageError(fmt::format("unknown profile subcommand {} (want list, create, or remove)",
                                base::Quote(args[0])));
}

base::Error CmdPrune(const Args& args) {
  base::flags::FlagSet fs("prune");
  bool& dry_run = fs.Bool("dry-run", false, "report what would be removed without removing it");
  const std::string usage = "usage: qob prune [--dry-run] [name]";
  if (base::Error err = ParseFlags(fs, args, usage)) return err;
  if (fs.NArg() > 1) return UsageError(usage);
  base::Result<std::string> home = store::Home();
  if (!home) return home.error();
  // A missing name is handed on as an empty string. The dry-run flag goes to Prune as well, and
  // the loop below changes only its verb, so both modes list their receipts in the same form.
  base::Result<std::vector<store::Receipt>> pruned =
      install::Prune(*home, fs.NArg() == 1 ? fs.Args()[0] : "", dry_run);
  if (!pruned) return pruned.error();
  std::string text;
  for (const store::Receipt& r : *pruned) {
    text += AsLine(fmt::format("{} {}@{}", dry_run ? "would prune" : "pruned", r.Name, r.Version));
  }
  PrintOut(text.empty() ? "nothing to prune\n" : text);
  return {};
}

}  // namespace qob::cmd::qob
