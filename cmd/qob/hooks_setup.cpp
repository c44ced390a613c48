// The process's hook runner, and hook runs as progress events.

#include "cmd/qob/commands.hpp"
#include "cmd/qob/frame.hpp"
#include "cmd/qob/globals.hpp"
#include "cmd/qob/help.hpp"
#include "cmd/qob/helpers.hpp"
#include "core/base/exec.hpp"
#include "internal/cliutil/coded.hpp"
#include "internal/config/hooks.hpp"
#include "internal/hooks/hooks.hpp"
#include "internal/progress/progress.hpp"

namespace qob::cmd::qob {
namespace {

// Runs when a hook has finished; a set err means that it failed. Both outcomes become the same
// "hook" event and differ only in the message, such as "<event>: <program> failed: <err>" against
// "<event>: <program> ok".
void reportHook(const base::Context& ctx, const hooks::Info& info, const hooks::Hook& hook,
                const base::Error& err) {
  // Run may be empty, and then Run[0] would be out of range; the message just carries an empty
  // program name.
  std::string program = hook.Run.empty() ? "" : hook.Run[0];
  std::string message = err ? fmt::format("{}: {} failed: {}", info.Event, program, err)
                            : fmt::format("{}: {} ok", info.Event, program);
  progress::Report(ctx, {.Event = "hook",
                         .Package = info.Package,
                         .Version = info.Version,
                         .Message = std::move(message)});
}

}  // namespace

base::Error SetupHooks(const Args& args, const std::string& config_path, bool system,
                       bool no_hooks) {
  hooks::Runner runner;
  // Only the exact value "1" disables hooks; an unset variable, "0" or "true" leaves them on.
  runner.Disabled = no_hooks || base::exec::Getenv("QOB_NO_HOOKS") == "1";
  runner.Scope = system ? "system" : "user";
  runner.Output = &Stderr();
  runner.Report = reportHook;
  // With hooks disabled the configuration is not even read, so --no-hooks gets past a broken one,
  // as the error below advises.
  if (!runner.Disabled) {
    base::Result<std::vector<hooks::Hook>> loaded = config::LoadHooks(config_path, system);
    if (!loaded) {
      // A help request answered from the usage table runs no command, so
      // a broken hook configuration does not stop it.
      if (LockingCommand(args) && !CommandHelp(args)) {
        return cliutil::Codedf(cliutil::Kind::kError, "hooks: {} (fix it, or run with --no-hooks)",
                               loaded.error());
      }
      // The command goes on with an empty hook list, and the error is kept in the globals.
      MutableGlobals().hooks_err = loaded.error();
    } else {
      runner.Hooks = std::move(*loaded);
    }
  }
  hooks::Set(std::move(runner));
  return {};
}

}  // namespace qob::cmd::qob
