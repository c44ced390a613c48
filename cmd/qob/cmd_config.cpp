// qob config: the settings file's tasks through the shared config command
// runner, and "config show", the effective settings of this run.

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "cmd/qob/commands.hpp"
#include "cmd/qob/config_templates.hpp"
#include "cmd/qob/globals.hpp"
#include "cmd/qob/helpers.hpp"
#include "core/base/exec.hpp"
#include "core/base/quote.hpp"
#include "core/configcmd/configcmd.hpp"
#include "internal/cliutil/coded.hpp"
#include "internal/config/hooks.hpp"

namespace qob::cmd::qob {
namespace {

// The description of zorvik.yaml for the config command runner.
core::configcmd::Spec configSpec() {
  // Schema keeps the address of what SettingsSchema returns, so that object has to outlive the
  // run. Validate captures nothing and reads Globals when it is called, so the config path must be
  // set by then.
  return core::configcmd::Spec{
      .Name = "qob",
      .App = config::App(core::Scope::UserScope),
      .Filename = std::string(config::kFilename),
      .Optional = true,
      .None = false,
      .Minimal = std::string(kMinimalConfigTemplate),
      .Full = std::string(kFullConfigTemplate),
      // The check loads every layer with this run's --config, whatever
      // single file the runner picked.
      .Validate =
          [](const std::string&) {
            // What the working directory's file may not set is ignored,
            // and said so: the settings left are what is judged valid.
            base::Result<std::string> ignored =
                config::WorkingDirectoryWarning(Globals().config_path);
            // A failure to work out the warning is not reported here; the result of
            // config::Validate alone decides whether the check passes.
            if (ignored && !ignored->empty()) Warn(*ignored);
            return config::Validate(Globals().config_path);
          },
      .Schema = &config::SettingsSchema(),
      .ShowHelp =
          "print the files searched and the effective settings of every layer\n"
          "           merged; passwords are hidden unless --show-secrets",
  };
}

// The registry lines of the text form.
std::string registryLines(const std::vector<config::Registry>& registries, bool show_secrets) {
  if (registries.empty()) return "  registries: (none)\n";
  std::string text = "  registries:\n";
  for (const config::Registry& r : registries) {
    // Names are padded to 20 columns so that the addresses line up. A longer name is not cut and
    // pushes its address to the right.
    text += fmt::format("    {:<20} {}", r.Name, r.Registry);
    // The password is mentioned only inside the user's parentheses, so an entry without a user
    // name shows neither.
    if (!r.Username.empty()) {
      text += "  (user: " + r.Username;
      if (!r.Password.empty()) {
        // Even when hidden, the line says that a password is set, which tells such an entry from
        // one that has only a user name.
        text += show_secrets ? ", password: " + r.Password
                             : ", password: hidden; --show-secrets shows it";
      }
      text += ")";
    }
    text += "\n";
  }
  return text +
         "\n(this is zorvik.yaml's own record; see \"qob registry list\" for the contexts "
         "commands actually resolve against, and \"qob registry rename\" to rename an entry "
         "here and/or its matching context)\n";
}

base::Error configShow(const Args& args) {
  // Comes before flag parsing: when the settings failed to load there is nothing valid to show,
  // and that error wins over a wrong flag.
  if (Globals().config_err) return Globals().config_err;
  base::flags::FlagSet fs("config show");
  bool& json = fs.Bool("json", false, "machine-readable output");
  bool& show_secrets =
      fs.Bool("show-secrets", false,
              "reveal any plaintext registry passwords (hidden by default in this view)");
  const std::string usage = "usage: qob config show [--json] [--show-secrets]";
  if (base::Error err = ParseFlags(fs, args, usage)) return err;
  if (fs.NArg() != 0) return UsageError(usage);
  // The JSON form holds the settings without the search order, so it returns before the paths are
  // looked up and cannot fail on them. The same show_secrets choice governs both forms.
  if (json) return PrintJSON(config::ToJSON(Globals().config, show_secrets));

  base::Result<std::string> system = config::categoryPath(core::Scope::SystemScope);
  if (!system) return system.error();
  base::Result<std::string> user = config::categoryPath(core::Scope::UserScope);
  if (!user) return user.error();
  // The paths are listed from weakest to strongest. The third is the bare file name, which stands
  // for the one in the working directory.
  std::string text = fmt::format(
      "search order (later overrides earlier; --config always applied last):\n"
      "  {}\n  {}\n  {}\n\neffective configuration:\n",
      *system, *user, config::kFilename);
  if (!Globals().config.CACert.empty()) text += AsLine("  ca_cert: " + Globals().config.CACert);
  // Tests whether the setting is present, not its value, so an explicit false is still printed.
  if (Globals().config.InsecureStore) {
    text += AsLine(fmt::format("  insecure_store: {}", *Globals().config.InsecureStore));
  }
  // The lookup function gives AutoSignKeys access to environment variables. An error from it is
  // shown as "invalid" in the text below and does not end the command, so the remaining settings
  // can still be read.
  base::Result<std::string> keys = config::AutoSignKeys(
      Globals().config, [](const std::string& name) { return base::exec::Getenv(name); });
  text += keys ? "  signing.auto_sign_keys: " + *keys + "\n"
               : fmt::format("  signing.auto_sign_keys: invalid -- {}\n", keys.error());
  config::Quessa quessa = config::QuessaSettings(Globals().config);
  // One of the two is enough for the line to appear, so the other may be empty in it.
  if (!quessa.Bin.empty() || !quessa.Config.empty()) {
    text += AsLine(fmt::format("  signing.quessa: bin={} config={}", base::Quote(quessa.Bin),
                               base::Quote(quessa.Config)));
  }
  text += registryLines(Globals().config.Registries, show_secrets);
  PrintOut(text);
  return {};
}

}  // namespace

// Only "show" is handled here, before the shared runner sees the arguments. Everything else, an
// empty command line included, goes to that runner.
base::Error CmdConfig(const Args& args) {
  if (!args.empty() && args[0] == "show") return configShow(Args(args.begin() + 1, args.end()));
  int code = core::configcmd::Run(configSpec(), Globals().config_path, args, Stdout(), Stderr());
  // The runner was given both output streams for its own messages, so only its exit code is
  // carried on: 0 becomes an empty error, and any other value is returned as the exit status.
  return code == 0 ? base::Error() : cliutil::ExitStatus(code, ErrSilent);
}

}  // namespace qob::cmd::qob
