// The store lock around store-changing commands.

#include "internal/store/lock.hpp"

#include <set>

#include "cmd/qob/commands.hpp"
#include "cmd/qob/frame.hpp"
#include "cmd/qob/helpers.hpp"
#include "internal/store/home.hpp"

namespace qob::cmd::qob {

bool LockingCommand(const Args& args) {
  if (args.empty()) return false;
  static const std::set<std::string, std::less<>> kAlways = {
      "install", "remove", "rm",     "uninstall", "use",    "link",
      "prune",   "unpin",  "deploy", "undeploy",  "upgrade"};
  const std::string& word = args[0];
  if (kAlways.contains(word)) return true;
  std::string sub = args.size() > 1 ? args[1] : "";
  if (word == "pin") {
    for (std::size_t i = 1; i < args.size(); ++i) {
      if (args[i].empty() || args[i][0] != '-') return true;
    }
    return false;
  }
  if (word == "apply") {
    // Only an option counts: the options end at "--" and at the first
    // argument that is not one, as the option parser sees them.
    for (std::size_t i = 1; i < args.size(); ++i) {
      const std::string& a = args[i];
      if (a == "--" || a.size() < 2 || a[0] != '-') break;
      if (a == "--dry-run") return false;
    }
    return true;
  }
  if (word == "plan" || word == "setup") return sub == "apply";
  if (word == "cache") return sub == "prune";
  if (word == "profile") return sub == "create" || sub == "remove";
  return false;
}

base::Error WithStoreLock(const base::Context& ctx, const std::string& label,
                          const std::function<base::Error()>& fn) {
  base::Result<std::string> home = store::Home();
  if (!home) return home.error();
  base::Result<store::Lock> lock =
      store::AcquireLock(ctx, *home, label, [](const store::LockHolder& holder) {
        PrintErrLine("waiting for another qob operation to finish (" + holder.String() + ") ...");
      });
  if (!lock) return lock.error();
  // Cancelled as the lock came free: the change was not started.
  if (ctx.Done()) {
    (void)lock->Unlock();
    return ctx.Err();
  }
  base::Error err = fn();
  (void)lock->Unlock();
  return err;
}

}  // namespace qob::cmd::qob
