/*
 * Starts from the values stamped into the executable and lets the build metadata fill in those
 * still at their placeholder, then formats the result as one line on request.
 */
#include "internal/version/version.hpp"

#include <fmt/format.h>

#include "core/version/version.hpp"

namespace qob::version {

Info Get() {
  Info info{std::string(Version), std::string(Commit), std::string(BuildDate),
            core::version::ToolchainVersion()};
  const core::version::BuildInfoReader& read = core::version::readBuildInfo;
  std::optional<core::version::BuildInfo> build = read ? read() : std::nullopt;
  // Without metadata the stamped texts are returned untouched, so vnext keeps its v.
  if (!build) return info;
  if (info.Version == "dev" && !build->MainVersion.empty() && build->MainVersion != "(devel)") {
    info.Version = build->MainVersion;
  }
  // Comes after the step above so that a version taken from the module loses its v too: v0.4.0
  // becomes 0.4.0.
  if (info.Version.starts_with("v")) info.Version.erase(0, 1);
  std::string revision, time, modified;
  for (const core::version::BuildSetting& s : build->Settings) {
    if (s.Key == "vcs.revision") revision = s.Value;
    if (s.Key == "vcs.time") time = s.Value;
    if (s.Key == "vcs.modified") modified = s.Value;
  }
  if (info.Commit == "unknown" && !revision.empty()) {
    info.Commit = revision.substr(0, 7);
    if (modified == "true") info.Commit += "-dirty";
  }
  if (info.BuildDate == "unknown" && !time.empty()) info.BuildDate = time;
  return info;
}

std::string Compact(const Info& info) {
  return fmt::format("{} ({}, built {})", info.Version, info.Commit, info.BuildDate);
}

}  // namespace qob::version
