#pragma once

// The build of qob that is running: the version, commit and build date
// stamped into the executable by the build (cmake/version.cmake), completed
// from the build metadata where the build left placeholders.
//
// The three stamped values are process-wide texts set before main runs; a
// build that does not set them leaves dev, unknown and unknown. Tests may
// replace them (on one thread, before use).

#include <string>
#include <string_view>

namespace qob::version {

// The stamped values: a version such as 0.31.2, a short commit hash, a UTC
// time as 2026-01-02T03:04:05Z; or the placeholders dev, unknown, unknown.
extern std::string_view Version;
extern std::string_view Commit;
extern std::string_view BuildDate;

struct Info {
  std::string Version;
  std::string Commit;
  std::string BuildDate;
  std::string Compiler;  // the toolchain version that built the executable
  friend bool operator==(const Info&, const Info&) = default;
};

// The stamped values with the toolchain version, completed from the build
// metadata when there is some: a dev version takes the main module version
// unless that is empty or "(devel)"; one leading "v" goes, whatever follows
// it; an unknown commit takes the first 7 characters of vcs.revision (with
// "-dirty" when vcs.modified is true); an unknown build date takes vcs.time.
Info Get();

// "<version> (<commit>, built <date>)", the web server's version text.
std::string Compact(const Info& info);

}  // namespace qob::version
