#pragma once

// VS Code extensions: the one install operation that writes no files
// itself. It reads the VSIX the package ships and drives VS Code's command
// line tool (code) to list, install and uninstall extensions; the receipt
// records the extension id and version.

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "internal/manifest/manifest.hpp"
#include "internal/setup/model.hpp"
#include "internal/setup/receipt.hpp"

namespace qob::setup {

// How long one call of the tool may take before it is killed.
inline constexpr std::chrono::minutes codeTimeLimit{5};

// At most this much of a VSIX's extension/package.json is read.
inline constexpr std::size_t vsixManifestLimit = 4 << 20;

// Runs the tool with an argument vector (never through a shell) and
// returns its standard output and standard error together. On failure the
// error is "<tool base name> <args>: <run error>: <trimmed output>".
using CodeRunner = std::function<base::Result<std::string>(const std::string& tool,
                                                           const std::vector<std::string>& args)>;

// The runner the tool calls use; the default runs the tool as a child
// process within codeTimeLimit. Tests may replace it before use.
CodeRunner& runCode();

// The tool's path: "code" on the search path, else the tool inside
// "Visual Studio Code.app" under /Applications or <home>/Applications;
// empty when there is none.
std::string FindVSCode(std::string_view user_home);

// Fills action, reason, label, files and ext of a vscode-extension change.
// Errors (an unreadable VSIX, a vsix parameter that leaves the payload, an
// id that does not match) end the plan.
base::Error planExtension(Change& c, const Host& host, const Package& pkg,
                          const manifest::Operation& op, const AppliedOp* prev);

// The id (publisher.name) and version that a VSIX's
// extension/package.json declares.
struct VSIXInfo {
  std::string id;
  std::string version;
};
base::Result<VSIXInfo> readVSIX(const std::string& path);

// The installed extensions: lower-cased id to version.
base::Result<std::map<std::string, std::string>> installedExtensions(const std::string& tool);

// Installs (or updates) the VSIX of the details with "--force".
base::Error installExtension(const extension& ext);

// Uninstalls the extension id; an empty tool path is the error "VS Code's
// command line tool (code) was not found", an id that is not of the
// publisher.name form is refused.
base::Error uninstallExtension(const std::string& tool, const std::string& id);

}  // namespace qob::setup
