#pragma once

// Seams for the tests that interrupt a real qob, or change its files, at a
// chosen step.
//
// KillPoint: when the environment variable QOB_TEST_KILL_AT names the step a
// KillPoint is given, the process kills itself there with SIGKILL, as kill -9
// or a power cut would stop it: no destructor, handler or exit code runs.
// Otherwise a KillPoint costs one comparison; the variable is read once per
// process. The steps are listed where they are documented
// (docs/architecture.md).
//
// StepPoint: a unit test sets a hook that is called with the step and the
// path the code is about to act on, so that it can change that path (swap a
// directory for a link) at exactly that moment. Without a hook a StepPoint
// costs one test. SetStepHook is not thread-safe: a test sets it before the
// code runs and clears it after.

#include <functional>
#include <string>
#include <string_view>

namespace qob::base {

void KillPoint(std::string_view step);

using StepHook = std::function<void(std::string_view step, const std::string& path)>;
// Sets the hook (an empty one clears it).
void SetStepHook(StepHook hook);
void StepPoint(std::string_view step, const std::string& path);

}  // namespace qob::base
