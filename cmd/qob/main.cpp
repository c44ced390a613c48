// The entry of the qob program: global flags, settings, the process-wide
// values of this program (globals.hpp) and of the lower layers, help, the
// store lock, and the one command of the dispatch table.

#include <cstdlib>
#include <map>
#include <set>

#include "cmd/qob/commands.hpp"
#include "cmd/qob/frame.hpp"
#include "cmd/qob/globals.hpp"
#include "cmd/qob/help.hpp"
#include "cmd/qob/helpers.hpp"
#include "core/base/exec.hpp"
#include "core/base/quote.hpp"
#include "core/lifeline/lifeline.hpp"
#include "core/trust/keyid.hpp"
#include "core/version/version.hpp"
#include "internal/cliutil/coded.hpp"
#include "internal/install/install.hpp"
#include "internal/install/services.hpp"
#include "internal/macsign/macsign.hpp"
#include "internal/ociclient/client.hpp"
#include "internal/store/home.hpp"
#include "internal/version/version.hpp"

namespace qob::cmd::qob {
namespace {

using CommandFunc = std::function<base::Error(const base::Context&, const Args&)>;

CommandFunc Plain(base::Error (*fn)(const Args&)) {
  return [fn](const base::Context&, const Args& args) { return fn(args); };
}

core::version::Info VersionInfo() {
  version::Info v = version::Get();
  return core::version::Info{
      .Program = "qob", .Version = v.Version, .Commit = v.Commit, .BuildDate = v.BuildDate};
}

base::Error CmdVersion(const base::Context&, const Args& args) {
  int code = core::version::Run(VersionInfo(), args, Stdout(), Stderr());
  (void)Stdout().Flush();
  (void)Stderr().Flush();
  return code == 0 ? base::Error() : cliutil::Coded(code, ErrSilent);
}

// qob help: the general usage; with a command's words, that command's
// help, as if they were followed by --help.
base::Error CmdHelp(const base::Context& ctx, const Args& args) {
  if (args.empty() || args[0] == "help" || args[0] == "-h" || args[0] == "--help") {
    Usage();
    return {};
  }
  Args asked = args;
  asked.push_back("--help");
  if (std::optional<std::string> help = CommandHelp(asked)) {
    PrintOut(*help);
    return {};
  }
  // A command's option parser answers --help before it does anything, so
  // the command runs without the store lock for it.
  return Dispatch(ctx, asked);
}

// Every command word (and alias) and what runs it.
const std::map<std::string, CommandFunc, std::less<>>& DispatchTable() {
  static const std::map<std::string, CommandFunc, std::less<>> kTable = [] {
    std::map<std::string, CommandFunc, std::less<>> t = {
        {"help", CmdHelp},
        {"-h", CmdHelp},
        {"--help", CmdHelp},
        {"version", CmdVersion},
        {"--version", CmdVersion},
        {"-V", CmdVersion},
        {"init", Plain(CmdInit)},
        {"build", CmdBuild},
        {"inspect", Plain(CmdInspect)},
        {"login", CmdLogin},
        {"logout", CmdLogout},
        {"pull", CmdPull},
        {"remove", Plain(CmdRemove)},
        {"rm", Plain(CmdRemove)},
        {"uninstall", Plain(CmdRemove)},
        {"use", Plain(CmdUse)},
        {"deploy", CmdDeploy},
        {"undeploy", Plain(CmdUndeploy)},
        {"deployments", Plain(CmdDeployments)},
        {"env", Plain(CmdEnv)},
        {"setup", CmdSetup},
        {"install", CmdInstall},
        {"upgrade", CmdUpgrade},
        {"list", Plain(CmdList)},
        {"ls", Plain(CmdList)},
        {"outdated", CmdOutdated},
        {"update", CmdUpdate},
        {"pin", Plain(CmdPin)},
        {"unpin", Plain(CmdUnpin)},
        {"link", Plain(CmdLink)},
        {"profile", Plain(CmdProfile)},
        {"prune", Plain(CmdPrune)},
        {"registry", CmdRegistry},
        {"tag", CmdTag},
        {"cp", CmdCopy},
        {"mv", CmdMove},
        {"search", CmdSearch},
        {"available", CmdAvailable},
        {"hooks", CmdHooks},
        {"config", Plain(CmdConfig)},
        {"completion", Plain(CmdCompletion)},
        {"doctor", CmdDoctor},
        {"manual", Plain(CmdManual)},
        {"plan", CmdPlan},
        {"apply", CmdApply},
        {"docker-config", CmdDockerConfig},
        {"attest", CmdAttest},
        {"cache", Plain(CmdCache)},
        {"trust", CmdTrust},
        {"browse", CmdBrowse},
        {"serve", CmdServe},
        {"installer", CmdInstaller},
        {"gui", CmdGUI},
        {"tui", CmdTUI},
    };
    for (std::string word : {"push", "release", "publish"}) {
      t[word] = [word](const base::Context& ctx, const Args& args) {
        return CmdPush(ctx, word, args);
      };
    }
    return t;
  }();
  return kTable;
}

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

bool ConfigTolerant(const Args& args) {
  if (args.empty() || CommandHelp(args)) return true;
  static const std::set<std::string, std::less<>> kWords = {
      "-h",     "help",    "--help",    "doctor", "manual",
      "config", "version", "--version", "-V",     "completion"};
  return kWords.contains(args[0]);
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
    if (!ConfigTolerant(args)) return loaded.error();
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
    return cliutil::Codedf(cliutil::ExitConflict,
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

base::Error Dispatch(const base::Context& ctx, const Args& args) {
  auto it = DispatchTable().find(args[0]);
  if (it == DispatchTable().end()) {
    return cliutil::Codedf(cliutil::ExitUsage, "unknown command {} (run qob help)",
                           base::Quote(args[0]));
  }
  return it->second(ctx, Args(args.begin() + 1, args.end()));
}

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
