// qob hooks: the configured user hooks, and running one event's hooks by
// hand through the process's own runner (same argument vectors and
// allow-listed environment as during a real install; nothing in the store
// changes).

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "cmd/qob/commands.hpp"
#include "cmd/qob/globals.hpp"
#include "cmd/qob/help.hpp"
#include "cmd/qob/helpers.hpp"
#include "core/base/quote.hpp"
#include "core/base/strings.hpp"
#include "core/base/time.hpp"
#include "internal/cliutil/coded.hpp"
#include "internal/config/hooks.hpp"
#include "internal/hooks/hooks.hpp"
#include "internal/install/install.hpp"
#include "internal/install/links.hpp"
#include "internal/install/profiles.hpp"
#include "internal/store/home.hpp"
#include "internal/store/receipt.hpp"

namespace qob::cmd::qob {
namespace {

// The hooks the configuration holds, read even when the runner is off.
base::Result<std::vector<hooks::Hook>> loadHooksAnyway() {
  // A missing runner gives an empty list and the configuration is not read; a runner that exists
  // but is disabled does not stop the read.
  if (hooks::Current() == nullptr) return std::vector<hooks::Hook>{};
  return config::LoadHooks(Globals().config_path, Globals().system);
}

// Shows what the current runner holds. The JSON form is built straight from the runner's list
// beside the disabled flag; the configuration is read again through loadHooksAnyway only for the
// table form, and only when the runner is disabled.
base::Error CmdHooksList(const Args& args) {
  base::flags::FlagSet fs("hooks list");
  bool& json = fs.Bool("json", false, "JSON output");
  if (base::Error err = ParseFlags(fs, args, "usage: qob hooks list [--json]")) return err;
  // Returned before the runner is looked at, so that a recorded hooks error is not shown to the
  // user as "no hooks".
  if (Globals().hooks_err) return Globals().hooks_err;
  const hooks::Runner* runner = hooks::Current();
  bool disabled = runner != nullptr && runner->Disabled;
  // A copy, since the disabled branch below may replace the list while the runner itself stays
  // untouched.
  std::vector<hooks::Hook> list = runner != nullptr ? runner->Hooks : std::vector<hooks::Hook>{};
  if (json) {
    base::json::Value items = base::json::Value::array();
    for (const hooks::Hook& h : list) items.push_back(hooks::ToJSON(h));
    return PrintJSON({{"disabled", disabled}, {"hooks", items}});
  }
  if (disabled) {
    PrintLine("hooks are off for this invocation (--no-hooks or QOB_NO_HOOKS=1); without that:");
    // A failed read is dropped: the list keeps what the runner held and the command still
    // succeeds.
    if (base::Result<std::vector<hooks::Hook>> configured = loadHooksAnyway()) list = *configured;
  }
  if (list.empty()) {
    PrintLine("no hooks");
    return {};
  }
  std::vector<std::vector<std::string>> rows;
  for (const hooks::Hook& h : list) {
    // The columns are for reading only: the arguments are joined by spaces without quoting, an
    // empty match shows as "*", and a timeout of zero or less shows as the default. A hook with
    // Run {"sh", "-c", "x"} appears as "sh -c x".
    rows.push_back(
        {h.Event, h.Match.empty() ? "*" : h.Match, base::Join(h.Run, " "),
         h.Timeout > base::Duration::zero() ? base::FormatDuration(h.Timeout) : "5m (default)",
         h.Source});
  }
  return PrintTable({"EVENT", "MATCH", "RUN", "TIMEOUT", "FROM"}, rows);
}

std::string joinedEvents() {
  return base::Join({hooks::Events.begin(), hooks::Events.end()}, ", ");
}

// Goes from the cheap checks (arguments, event name, runner) to the store, where the version and
// then its receipt are found. The receipt fills the Info that is handed to the runner, so each
// failure before that point leaves every hook unstarted.
base::Error CmdHooksRun(const base::Context& ctx, const Args& args) {
  base::flags::FlagSet fs("hooks run");
  std::string& version =
      fs.String("version", "", "the installed version (default: the active one)");
  const std::string usage = "usage: qob hooks run [--version V] <event> <package>";
  if (base::Error err = ParseFlags(fs, args, usage)) return err;
  if (fs.NArg() != 2) return UsageError(usage);
  const std::string& event = fs.Args()[0];
  const std::string& name = fs.Args()[1];
  // Checked before the runner, so that a misspelt event gets the list of known ones even while
  // hooks are off.
  if (!hooks::IsEvent(event)) {
    return UsageError(
        fmt::format("unknown event {} (one of {})", base::Quote(event), joinedEvents()));
  }
  if (Globals().hooks_err) return Globals().hooks_err;
  const hooks::Runner* runner = hooks::Current();
  // Listing still works when hooks are off, but here it is an error: reporting success would
  // suggest that hooks had run.
  if (runner == nullptr || runner->Disabled) {
    return UsageError("hooks are off (--no-hooks or QOB_NO_HOOKS=1)");
  }
  base::Result<std::string> home = store::Home();
  if (!home) return home.error();
  if (version.empty()) {
    base::Result<std::string> active =
        install::ActiveVersion(*home, install::kDefaultProfile, name);
    // A failed lookup and an empty answer end the same way. Only the default profile is asked, so
    // a package active in another profile alone needs --version.
    if (!active || active->empty()) {
      return cliutil::NotFoundf("{} is not installed (or has no active version; --version)", name);
    }
    version = *active;
  }
  // The version is set by now, from the flag or from the active one, so exactly one receipt is
  // meant.
  base::Result<store::Receipt> receipt = store::ReadReceipt(*home, name, version);
  if (!receipt) {
    return cliutil::NotFoundf("{}@{} is not installed", name, version);
  }
  // Having no matching hook counts as success, and it is found out before the manifest is loaded.
  // Matching goes by the name in the receipt.
  if (runner->For(event, receipt->Name).empty()) {
    PrintLine(fmt::format("no {} hooks for {}", event, name));
    return {};
  }
  // Name, version and the rest come from the receipt and not from the command line. The profile is
  // the default one even when --version picked the version.
  hooks::Info info{.Event = event,
                   .Package = receipt->Name,
                   .Version = receipt->Version,
                   .Type = receipt->Type,
                   .Platform = install::PlatformString(receipt->Platform),
                   .Reference = receipt->Reference,
                   .StorePath = receipt->StorePath,
                   .Profile = std::string(install::kDefaultProfile)};
  // A manifest that cannot be loaded is no error here: the hooks still run, with an empty file
  // list.
  if (base::Result<manifest::Manifest> m = install::LoadPackageManifest(*receipt)) {
    for (const manifest::File& f : m->Files) info.Files.push_back({f.Path, f.Digest, f.Mode});
  }
  // An error from the runner becomes the command's result, and the closing "ran" line is then not
  // printed.
  if (base::Error err = runner->Run(ctx, info)) return err;
  PrintLine(fmt::format("{} hooks for {}@{} ran", event, receipt->Name, receipt->Version));
  return {};
}

}  // namespace

base::Error CmdHooks(const base::Context& ctx, const Args& args) {
  if (args.empty()) {
    // The usage text is the command's entry in the help table.
    PrintOut(CommandHelp({"hooks", "--help"}).value_or(""));
    // The help has been printed, but a bare "qob hooks" still counts as a usage error and not as
    // success.
    return cliutil::Coded(cliutil::Kind::kUsage, ErrSilent);
  }
  // The subcommand's name is dropped so that its flag parser sees only its own arguments. The
  // check for empty arguments above makes begin() + 1 valid.
  Args rest(args.begin() + 1, args.end());
  if (args[0] == "list" || args[0] == "ls") return CmdHooksList(rest);
  if (args[0] == "run") return CmdHooksRun(ctx, rest);
  return UsageError(fmt::format("unknown hooks command {} (list, run)", base::Quote(args[0])));
}

}  // namespace qob::cmd::qob
