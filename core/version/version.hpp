#pragma once

// Which build of a program of the product family is running, printed the
// same way by every program: the record Info, its completion from the
// executable's build metadata, and the version command ("version [--json]").
//
// The build metadata is what the build recorded about the source tree
// (cmake/version.cmake): the main module version ("(devel)" for a build
// from a working tree) and the settings vcs.revision, vcs.time and
// vcs.modified. The reader is replaceable for tests; set it before use, on
// one thread.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/base/io.hpp"

namespace qob::core::version {

struct BuildSetting {
  std::string Key;
  std::string Value;
};

// The executable's build metadata.
struct BuildInfo {
  std::string MainVersion;             // "(devel)" for a build from a working tree
  std::vector<BuildSetting> Settings;  // vcs, vcs.revision, vcs.time, vcs.modified
};

// Reads the build metadata, or says that there is none.
using BuildInfoReader = std::function<std::optional<BuildInfo>()>;
extern BuildInfoReader readBuildInfo;

// The metadata this executable was built with (the default reader).
std::optional<BuildInfo> RecordedBuildInfo();

// The version of the compiler that built this executable ("g++ 12.2.0").
std::string ToolchainVersion();

// The operating system and architecture this executable was built for, as
// os/arch ("linux/amd64", "darwin/arm64").
std::string BuildPlatform();

// The version record of a program. JSON keys: program, version, commit,
// build_date, compiler, platform.
struct Info {
  std::string Program;
  std::string Version;    // without a leading "v"
  std::string Commit;     // short hash, possibly followed by "-dirty"
  std::string BuildDate;  // build or commit time
  std::string Compiler;   // the toolchain version
  std::string Platform;   // os/arch
  friend bool operator==(const Info&, const Info&) = default;
};

// A copy with the gaps filled: the toolchain version of this executable;
// a "v" dropped before a digit; an empty or "unknown" commit and build date
// from the build metadata (7 hex digits, "-dirty" when modified); then the
// defaults dev, unknown, unknown and BuildPlatform().
Info Complete(const Info& info);

// The completed record as four lines without a final newline:
// "<program> version <v>", "commit: <c>", "built: <d>",
// "compiler: <toolchain> <platform>".
std::string String(const Info& info);

// The completed record as "<version> (<commit>, built <date>)".
std::string Short(const Info& info);

// The completed record as JSON indented by two spaces, without a newline.
std::string JSON(const Info& info);

// The version command: "-h", "-help", "--help" or "help" print
// "usage: <program> version [--json]" and end it with 0; "--json"/"-json"
// choose JSON; any other argument is refused on stderr with exit code 2.
// Returns the exit code; write errors are ignored.
int Run(const Info& info, const std::vector<std::string>& args, base::Writer& out,
        base::Writer& err);

}  // namespace qob::core::version
