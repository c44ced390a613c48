#pragma once

// What runs around a command of the qob program: the store lock that
// serialises every change of the local store (lock.cpp), the process's hook
// runner (hooks_setup.cpp) and the JSON progress lines of --progress
// (progress.cpp). The entry (main.cpp) takes the lock and installs the hook
// runner before the command; commands start the progress lines.
// Single-threaded, like the command that calls them.

#include <functional>
#include <string>

#include "cmd/qob/commands.hpp"
#include "core/base/context.hpp"
#include "core/base/error.hpp"
#include "internal/progress/progress.hpp"

namespace qob::cmd::qob {

// Whether the command line (global flags removed) changes the store, by
// the rules of the command table (command_record.hpp).
bool LockingCommand(const Args& args);
// Runs fn while holding the store lock of the data home, telling the user
// once when it has to wait for another process. The wait ends with ctx
// (its error then); a ctx done once the lock is held starts no fn.
base::Error WithStoreLock(const base::Context& ctx, const std::string& label,
                          const std::function<base::Error()>& fn);
// Builds and installs the process's hook runner; keeps a hook
// configuration error in the globals for a command that does not change
// the store.
base::Error SetupHooks(const Args& args, const std::string& config_path, bool system,
                       bool no_hooks);

// What StartProgress gives: the context carrying the reporter, and the
// finishing function that reports the last event (error, or done from the
// template's package, version, bytes, total and message) and gives back
// the command's error.
struct Progress {
  base::Context ctx;
  std::function<base::Error(const base::Error& err, const progress::Event& done)> finish;
};
// The --progress mode: empty (nothing reported) or "json"; anything else is
// a usage error (exit 2).
base::Result<Progress> StartProgress(const base::Context& ctx, const std::string& mode);

}  // namespace qob::cmd::qob
