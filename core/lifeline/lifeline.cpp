// The parent-death signal of a child.

#include "core/lifeline/lifeline.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

#if defined(__linux__)
#include <sys/prctl.h>
#endif

namespace qob::core::lifeline {

std::string Variable() { return std::string(kName) + "=" + std::to_string(getpid()); }

void Hold() {
  const char* value = std::getenv(kName);
  if (value == nullptr) return;
  const std::string parent(value);
  unsetenv(kName);
#if defined(__linux__)
  if (parent != std::to_string(getppid())) {
    // The parent ended before this process got here (it was handed to
    // another, and no signal will come): end now. A process that the
    // parent did not start itself (it inherited the variable) goes on.
    const pid_t named = static_cast<pid_t>(std::strtol(parent.c_str(), nullptr, 10));
    if (named <= 0 || kill(named, 0) == 0 || errno != ESRCH) return;
    _exit(1);
  }
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The parent may have ended between the test above and the call.
  if (parent != std::to_string(getppid())) _exit(1);
#endif
}

}  // namespace qob::core::lifeline
