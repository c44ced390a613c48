// The store lock around store-changing commands (which they are, the
// command table says: command_record.hpp).

#include "internal/store/lock.hpp"

#include "cmd/qob/commands.hpp"
#include "cmd/qob/frame.hpp"
#include "cmd/qob/helpers.hpp"
#include "internal/store/home.hpp"

namespace qob::cmd::qob {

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
