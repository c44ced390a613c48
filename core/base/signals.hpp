#pragma once

// A context that ends on the first SIGINT or SIGTERM, for a command that
// runs until it is told to stop (a server). The signals are blocked in
// every thread and taken by one waiting thread of its own, which absorbs
// later ones until the SignalContext goes away; the mask in effect before
// is restored then. Make it on the main thread before any other thread
// starts (threads inherit the mask). Not copyable or movable.

#include <pthread.h>
#include <signal.h>

#include <thread>

#include "core/base/context.hpp"

namespace qob::base {

class SignalContext {
 public:
  // The context is a child of parent: it also ends when parent does.
  explicit SignalContext(const Context& parent);
  ~SignalContext();
  SignalContext(const SignalContext&) = delete;
  SignalContext& operator=(const SignalContext&) = delete;

  // Done once a SIGINT or SIGTERM arrived, or the parent is done.
  const Context& ctx() const { return ctx_; }

 private:
  sigset_t set_{};      // SIGINT, SIGTERM and the waiter's own stop signal
  sigset_t old_{};      // the mask before, restored at the end
  Context ctx_;         // ends on the first signal
  CancelFunc cancel_;   // ends ctx_
  std::thread waiter_;  // takes the signals
};

}  // namespace qob::base
