#include "core/base/signals.hpp"

namespace qob::base {

namespace {
// Wakes the waiter to end it; blocked like the others, so it reaches no
// handler.
constexpr int kStop = SIGUSR2;
}  // namespace

SignalContext::SignalContext(const Context& parent) {
  sigemptyset(&set_);
  sigaddset(&set_, SIGINT);
  sigaddset(&set_, SIGTERM);
  sigaddset(&set_, kStop);
  pthread_sigmask(SIG_BLOCK, &set_, &old_);
  std::tie(ctx_, cancel_) = WithCancel(parent);
  waiter_ = std::thread([this] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set_, &sig) != 0) continue;
      if (sig == kStop) return;
      cancel_();
    }
  });
}

SignalContext::~SignalContext() {
  pthread_kill(waiter_.native_handle(), kStop);
  waiter_.join();
  pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

}  // namespace qob::base
