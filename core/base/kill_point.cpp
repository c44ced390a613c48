/*
 * Compares each named step with one environment setting, and passes steps to one process-wide hook
 * that tests can replace.
 */
#include "core/base/kill_point.hpp"

#include <csignal>
#include <cstdlib>
#include <string>
#include <utility>

namespace qob::base {
namespace {

StepHook& Hook() {
  static StepHook hook;
  return hook;
}

}  // namespace

void KillPoint(std::string_view step) {
  static const std::string at = [] {
    const char* v = std::getenv("QOB_TEST_KILL_AT");
    return std::string(v == nullptr ? "" : v);
  }();
  // The empty check keeps an unset variable from matching an empty step.
  if (!at.empty() && at == step) std::raise(SIGKILL);
}

void SetStepHook(StepHook hook) { Hook() = std::move(hook); }

void StepPoint(std::string_view step, const std::string& path) {
  if (Hook()) Hook()(step, path);
}

}  // namespace qob::base
