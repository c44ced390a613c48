#include "gui/bridge/cause.hpp"

#include <memory>
#include <mutex>

namespace qob::gui::bridge {
namespace {

// The cause of one context, recorded before the context is cancelled.
struct CauseCell {
  std::mutex mu;
  bool set = false;
  base::Error cause;          // guarded by mu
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
      std::lock_guard lock(cell->mu);
      if (!cell->set && !timed.Done()) {
        cell->set = true;
        cell->cause = cause;
      }
    }
    cancel();
  };
  return {std::move(ctx), std::move(cancel_cause), std::move(stop)};
}

base::Error Cause(const base::Context& ctx) {
  base::Error err = ctx.Err();
  if (!err) return {};
  const auto* cell = base::Value<std::shared_ptr<CauseCell>>(ctx);
  if (cell == nullptr) return err;
  std::lock_guard lock((*cell)->mu);
  if ((*cell)->set && (*cell)->cause) return (*cell)->cause;
  if (base::Is(err, base::ErrDeadlineExceeded) && (*cell)->timeout_cause) {
    return (*cell)->timeout_cause;
  }
  return err;
}

}  // namespace qob::gui::bridge
