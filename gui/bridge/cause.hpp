#pragma once

// Contexts that end with a cause: the error that says why a call ended
// (aborted by the page, timed out, replaced by a reload, session closed),
// which a plain context does not carry. Thread-safe like base::Context.

#include <chrono>
#include <functional>
#include <utility>

#include "core/base/context.hpp"
#include "core/base/error.hpp"

namespace qob::gui::bridge {

// Ends its context with the cause (an empty cause: plain cancellation);
// only the first call counts. Safe to call from any thread and to copy.
using CancelCauseFunc = std::function<void(const base::Error& cause)>;

// A child of parent that ends when cancel is called, and by itself after
// timeout with timeout_cause. The returned stop function releases the
// timer (call it once the context is no longer needed).
struct CauseContext {
  base::Context Ctx;
  CancelCauseFunc Cancel;
  std::function<void()> Stop;
};
CauseContext WithCancelCause(const base::Context& parent, std::chrono::nanoseconds timeout,
                             base::Error timeout_cause);

// Why ctx ended: the cause given to its cancel function or its time-out
// cause; ctx.Err() when it ended otherwise; empty while it has not ended.
base::Error Cause(const base::Context& ctx);

}  // namespace qob::gui::bridge
