#pragma once

// How the config command writes a settings file, which may hold registry
// passwords. Internal to package configcmd.

#include <string>
#include <string_view>

#include "core/base/error.hpp"

namespace qob::core::configcmd::internal {

// Writes data to path through a temporary file in the file's directory and
// one rename, so a failure leaves the old file, or none, as it was. An
// existing file (a symbolic link is followed, and the file it points to is
// replaced) keeps its mode, owner and group, and is replaced only with
// replace set; otherwise the write fails with "create <path>: file exists".
// A new file of the user scope gets mode 0600, and its missing directories
// mode 0700; one of the system scope (system set) is read by every user's
// program: mode 0640, directories 0755.
base::Error WriteSettingsFile(const std::string& path, std::string_view data, bool replace,
                              bool system = false);

}  // namespace qob::core::configcmd::internal
