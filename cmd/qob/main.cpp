// The entry of the qob program: global flags, settings, the process-wide
// values of this program (globals.hpp) and of the lower layers, help, the
// store lock, and the one command of the command table (command_table.cpp).

#include <cstdlib>

#include "cmd/qob/command_record.hpp"
#include "cmd/qob/commands.hpp"
#include "cmd/qob/frame.hpp"
#include "cmd/qob/globals.hpp"
#include "cmd/qob/help.hpp"
#include "cmd/qob/helpers.hpp"
#include "core/base/exec.hpp"
#include "core/lifeline/lifeline.hpp"
#include "core/trust/keyid.hpp"
#include "internal/cliutil/coded.hpp"
#include "internal/install/install.hpp"
#include "internal/install/services.hpp"
#include "internal/macsign/macsign.hpp"
#include "internal/ociclient/client.hpp"
#include "internal/store/home.hpp"

namespace qob::cmd::qob {
namespace {

// Removes every "--config <path>" and "--config=<path>"; the last wins.
std::string ExtractGlobalConfigFlag(Args& args) {
  std::string path;
  Args rest;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--config") {
      if (i + 1 < args.size()) path = args[++i];
    } else if (args[i].starts_with("--config=")) {
      path = args[i].substr(9);
    } else {
      rest.push_back(args[i]);
    }
  }
  args = std::move(rest);
  return path;
}

// Removes every argument equal to flag; true when there was one.
bool ExtractGlobalFlag(Args& args, std::string_view flag) {
  std::size_t before = args.size();
  std::erase(args, flag);
  return args.size() != before;
}

void ConfigureMacSign() {
  macsign::Config cfg = config::MacSignConfig(MutableGlobals().config);
  if (cfg.Identity.empty()) return;
  if (base::Error err = cfg.Validate()) {
    Warn(fmt::format("macos_codesign: {} -- installed files are not re-signed", err));
    return;
  }
  install::SetMacSign(macsign::New(cfg));
}

// The warnings of the installer and of the trust store name packages,
// versions and keys from registries: they reach the terminal sanitised.
void SanitizeLibraryWarnings() {
  install::Services s = install::services();
  s.Stderr = &Stderr();
  install::SetServices(std::move(s));
  core::trust::SetWarn([](const std::string& message) { Warn(message); });
}

base::Error Run(const base::Context& ctx, Args args) {
  std::string config_path = ExtractGlobalConfigFlag(args);
  bool system = ExtractGlobalFlag(args, "--system");
  bool no_hooks = ExtractGlobalFlag(args, "--no-hooks");

  ProcessGlobals& globals = MutableGlobals();
  globals.config_path = config_path;
  globals.system = system;
  if (system) {
    store::SetScope(core::Scope::SystemScope);
    globals.args.push_back("--system");
  }
  if (!config_path.empty()) globals.args.insert(globals.args.end(), {"--config", config_path});
  if (no_hooks) globals.args.push_back("--no-hooks");

  std::vector<base::Error> unreadable;
  base::Result<config::Config> loaded = config::Load(config_path, &unreadable);
  for (const base::Error& err : unreadable) {
    Warn(fmt::format("{} -- its settings are not used", err));
  }
  if (!loaded) {
    if (!ConfigTolerantIn(Commands(), args)) return loaded.error();
    globals.config_err = loaded.error();
  } else {
    globals.config = std::move(*loaded);
  }

  std::string ca = base::exec::Getenv("ZORVIK_CA_CERT").value_or("");
  if (ca.empty()) ca = globals.config.CACert;
  if (!ca.empty()) ociclient::SetTLSConfig({.CACertFile = ca});
  ConfigureMacSign();
  SanitizeLibraryWarnings();

  if (!args.empty() && LockingCommand(args) && base::exec::Getenv("QOB_HOOK") == "1") {
    return cliutil::Codedf(cliutil::Kind::kConflict,
                           "a hook cannot run \"qob {}\": the qob that runs the hook holds the "
                           "store lock (read-only commands such as list, env and outdated work)",
                           args[0]);
  }
  if (base::Error err = SetupHooks(args, config_path, system, no_hooks)) return err;

  if (args.empty()) {
    Usage();
    return {};
  }
  if (std::optional<std::string> help = CommandHelp(args)) {
    PrintOut(*help);
    return {};
  }
  if (LockingCommand(args)) {
    std::string label = "qob";
    for (const std::string& a : args) label += " " + a;
    return WithStoreLock(ctx, label, [&] { return Dispatch(ctx, args); });
  }
  return Dispatch(ctx, args);
}

}  // namespace

}  // namespace qob::cmd::qob

int main(int argc, char** argv) {
  using namespace qob::cmd::qob;
  // A qob that a desktop installer drives ends with it.
  qob::core::lifeline::Hold();
  MutableGlobals().program_arg0 = argc > 0 ? argv[0] : "";
  Args args(argv + 1, argv + argc);
  qob::base::Error err = Run(qob::base::Background(), std::move(args));
  if (err && !qob::base::Is(err, qob::base::flags::ErrHelp) && !qob::base::Is(err, ErrSilent)) {
    PrintErr("error: " + err.message() + "\n");
  }
  int code = qob::base::Is(err, qob::base::flags::ErrHelp) ? 0 : qob::cliutil::ExitCode(err);
  std::exit(FinishOutput(code));
}
