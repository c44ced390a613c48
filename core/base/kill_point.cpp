#include "core/base/kill_point.hpp"

#include <csignal>
#include <cstdlib>
#include <string>

namespace qob::base {

void KillPoint(std::string_view step) {
  static const std::string at = [] {
    const char* v = std::getenv("QOB_TEST_KILL_AT");
    return std::string(v == nullptr ? "" : v);
  }();
  if (!at.empty() && at == step) std::raise(SIGKILL);
}

}  // namespace qob::base
