/*
 * Builds contexts whose end can be explained. WithCancelCause stacks a timer, a cancellable child
 * and a value holding a shared cell; the cancel function writes its cause to that cell, and Cause
 * finds the cell again through the context.
 */
#include "gui/bridge/cause.hpp"

#include <memory>

#include "core/base/mutex.hpp"

namespace qob::gui::bridge {
namespace {

// The cause of one context, recorded before the context is cancelled.
struct CauseCell {
  base::Mutex mu;
  bool set QOB_GUARDED_BY(mu) = false;
  base::Error cause QOB_GUARDED_BY(mu);
  base::Error timeout_cause;  // fixed at creation
};

}  // namespace

CauseContext WithCancelCause(const base::Context& parent, std::chrono::nanoseconds timeout,
                             base::Error timeout_cause) {
  auto [timed, stop] = base::WithTimeout(parent, timeout);
  auto [ctx, cancel] = base::WithCancel(timed);
  auto cell = std::make_shared<CauseCell>();
  cell->timeout_cause = std::move(timeout_cause);
  ctx = base::WithValue(ctx, cell);
  CancelCauseFunc cancel_cause = [cell, cancel, timed](const base::Error& cause) {
    {
      // A time-out that came first keeps its own cause.
      base::MutexLock lock(cell->mu);
      if (!cell->set && !timed.Done()) {
        cell->set = true;
        cell->cause = cause;
      }
    }
    // Runs after the cause is stored and the lock released, so that whoever wakes on the context
    // can read it.
    cancel();
  };
  return {std::move(ctx), std::move(cancel_cause), std::move(stop)};
}

base::Error Cause(const base::Context& ctx) {
  base::Error err = ctx.Err();
  if (!err) return {};
  const auto* cell = base::Value<std::shared_ptr<CauseCell>>(ctx);
  if (cell == nullptr) return err;
  base::MutexLock lock((*cell)->mu);
  // An empty cause still counts as set and blocks later ones, but falls through here to the
  // context's own error.
  if ((*cell)->set && (*cell)->cause) return (*cell)->cause;
  if (base::Is(err, base::ErrDeadlineExceeded) && (*cell)->timeout_cause) {
    return (*cell)->timeout_cause;
  }
  return err;
}

}  // namespace qob::gui::bridge
