#pragma once

// A seam for the tests that interrupt a real qob at a chosen step. When the
// environment variable QOB_TEST_KILL_AT names the step a KillPoint is given,
// the process kills itself there with SIGKILL, as kill -9 or a power cut
// would stop it: no destructor, handler or exit code runs. Otherwise a
// KillPoint costs one comparison; the variable is read once per process.
// The steps are listed where they are documented (docs/architecture.md).

#include <string_view>

namespace qob::base {

void KillPoint(std::string_view step);

}  // namespace qob::base
