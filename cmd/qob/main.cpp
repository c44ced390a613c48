// The entry of the qob program: global flags, settings, the process-wide
// values of the lower layers, help, the store lock, and the one command.

#include <cstdlib>
#include <map>
#include <set>

#include "cmd/qob/helpers.hpp"
#include "cmd/qob/qob.hpp"
#include "core/base/exec.hpp"
#include "core/base/quote.hpp"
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

CommandFunc plain(base::Error (*fn)(const Args&)) {
  return [fn](const base::Context&, const Args& args) { return fn(args); };
}

core::version::Info versionInfo() {
  version::Info v = version::Get();
  return core::version::Info{
      .Program = "qob", .Version = v.Version, .Commit = v.Commit, .BuildDate = v.BuildDate};
}

base::Error cmdVersion(const base::Context&, const Args& args) {
  int code = core::version::Run(versionInfo(), args, Stdout(), Stderr());
  (void)Stdout().Flush();
  (void)Stderr().Flush();
  return code == 0 ? base::Error() : cliutil::Coded(code, errSilent);
}

base::Error cmdHelp(const base::Context&, const Args&) {
  usage();
  return {};
}

// Every command word (and alias) and what runs it.
const std::map<std::string, CommandFunc, std::less<>>& dispatchTable() {
  static const std::map<std::string, CommandFunc, std::less<>> kTable = [] {
    std::map<std::string, CommandFunc, std::less<>> t = {
        {"help", cmdHelp},
        {"-h", cmdHelp},
        {"--help", cmdHelp},
        {"version", cmdVersion},
        {"init", plain(cmdInit)},
        {"build", cmdBuild},
        {"inspect", plain(cmdInspect)},
        {"login", cmdLogin},
        {"logout", cmdLogout},
        {"pull", cmdPull},
        {"remove", plain(cmdRemove)},
        {"rm", plain(cmdRemove)},
        {"uninstall", plain(cmdRemove)},
        {"use", plain(cmdUse)},
        {"deploy", cmdDeploy},
        {"undeploy", plain(cmdUndeploy)},
        {"deployments", plain(cmdDeployments)},
        {"env", plain(cmdEnv)},
        {"setup", cmdSetup},
        {"install", cmdInstall},
        {"upgrade", cmdUpgrade},
        {"list", plain(cmdList)},
        {"ls", plain(cmdList)},
        {"outdated", cmdOutdated},
        {"update", cmdUpdate},
        {"pin", plain(cmdPin)},
        {"unpin", plain(cmdUnpin)},
        {"link", plain(cmdLink)},
        {"profile", plain(cmdProfile)},
        {"prune", plain(cmdPrune)},
        {"registry", cmdRegistry},
        {"tag", cmdTag},
        {"cp", cmdCopy},
        {"mv", cmdMove},
        {"search", cmdSearch},
        {"available", cmdAvailable},
        {"hooks", cmdHooks},
        {"config", plain(cmdConfig)},
        {"completion", plain(cmdCompletion)},
        {"doctor", cmdDoctor},
        {"manual", plain(cmdManual)},
        {"plan", cmdPlan},
        {"apply", cmdApply},
        {"docker-config", cmdDockerConfig},
        {"attest", cmdAttest},
        {"cache", plain(cmdCache)},
        {"trust", cmdTrust},
        {"browse", cmdBrowse},
        {"serve", cmdServe},
        {"installer", cmdInstaller},
        {"gui", cmdGUI},
        {"tui", cmdTUI},
    };
    for (std::string word : {"push", "release", "publish"}) {
      t[word] = [word](const base::Context& ctx, const Args& args) {
        return cmdPush(ctx, word, args);
      };
    }
    return t;
  }();
  return kTable;
}

// Removes every "--config <path>" and "--config=<path>"; the last wins.
std::string extractGlobalConfigFlag(Args& args) {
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
bool extractGlobalFlag(Args& args, std::string_view flag) {
  std::size_t before = args.size();
  std::erase(args, flag);
  return args.size() != before;
}

bool configTolerant(const Args& args) {
  if (args.empty() || commandHelp(args)) return true;
  static const std::set<std::string, std::less<>> kWords = {
      "-h", "help", "--help", "doctor", "manual", "config", "version", "completion"};
  return kWords.contains(args[0]);
}

void setMacSign() {
  macsign::Config cfg = config::MacSignConfig(globalConfig);
  if (cfg.Identity.empty()) return;
  if (base::Error err = cfg.Validate()) {
    warn(fmt::format("macos_codesign: {} -- installed files are not re-signed", err));
    return;
  }
  install::SetMacSign(macsign::New(cfg));
}

// The warnings of the installer and of the trust store name packages,
// versions and keys from registries: they reach the terminal sanitised.
void sanitizeLibraryWarnings() {
  static SanitizingWriter warnings(Stderr());
  install::Services s = install::services();
  s.Stderr = &warnings;
  install::SetServices(std::move(s));
  core::trust::SetWarn([](const std::string& message) { warn(message); });
}

base::Error run(const base::Context& ctx, Args args) {
  std::string config_path = extractGlobalConfigFlag(args);
  bool system = extractGlobalFlag(args, "--system");
  bool no_hooks = extractGlobalFlag(args, "--no-hooks");

  globalConfigPath = config_path;
  globalSystem = system;
  if (system) {
    store::SetScope(core::Scope::SystemScope);
    globalArgs.push_back("--system");
  }
  if (!config_path.empty()) globalArgs.insert(globalArgs.end(), {"--config", config_path});
  if (no_hooks) globalArgs.push_back("--no-hooks");

  std::vector<base::Error> unreadable;
  base::Result<config::Config> loaded = config::Load(config_path, &unreadable);
  for (const base::Error& err : unreadable) {
    warn(fmt::format("{} -- its settings are not used", err));
  }
  if (!loaded) {
    if (!configTolerant(args)) return loaded.error();
    globalConfigErr = loaded.error();
  } else {
    globalConfig = std::move(*loaded);
  }

  std::string ca = base::exec::Getenv("ZORVIK_CA_CERT").value_or("");
  if (ca.empty()) ca = globalConfig.CACert;
  if (!ca.empty()) ociclient::SetTLSConfig({.CACertFile = ca});
  setMacSign();
  sanitizeLibraryWarnings();

  if (!args.empty() && lockingCommand(args) && base::exec::Getenv("QOB_HOOK") == "1") {
    return cliutil::Codedf(cliutil::ExitConflict,
                           "a hook cannot run \"qob {}\": the qob that runs the hook holds the "
                           "store lock (read-only commands such as list, env and outdated work)",
                           args[0]);
  }
  if (base::Error err = setupHooks(args, config_path, system, no_hooks)) return err;

  if (args.empty()) {
    usage();
    return {};
  }
  if (std::optional<std::string> help = commandHelp(args)) {
    printOut(*help);
    return {};
  }
  if (lockingCommand(args)) {
    std::string label = "qob";
    for (const std::string& a : args) label += " " + a;
    return withStoreLock(ctx, label, [&] { return dispatch(ctx, args); });
  }
  return dispatch(ctx, args);
}

}  // namespace

base::Error dispatch(const base::Context& ctx, const Args& args) {
  auto it = dispatchTable().find(args[0]);
  if (it == dispatchTable().end()) {
    return cliutil::Codedf(cliutil::ExitUsage, "unknown command {} (run qob help)",
                           base::Quote(args[0]));
  }
  return it->second(ctx, Args(args.begin() + 1, args.end()));
}

}  // namespace qob::cmd::qob

int main(int argc, char** argv) {
  using namespace qob::cmd::qob;
  programArg0 = argc > 0 ? argv[0] : "";
  Args args(argv + 1, argv + argc);
  qob::base::Error err = run(qob::base::Background(), std::move(args));
  if (err && !qob::base::Is(err, qob::base::flags::ErrHelp) && !qob::base::Is(err, errSilent)) {
    printErr("error: " + sanitize(err.message()) + "\n");
  }
  int code = qob::base::Is(err, qob::base::flags::ErrHelp) ? 0 : qob::cliutil::ExitCode(err);
  (void)Stdout().Flush();
  (void)Stderr().Flush();
  std::exit(code);
}
