#pragma once

// File helpers shared by the files of package install; not part of its
// interface.

#include <sys/types.h>

#include <string>
#include <string_view>

#include "core/base/error.hpp"
#include "core/base/json.hpp"
#include "core/base/root.hpp"

namespace qob::install::internal {

// The data home as the root beneath which its state files are written,
// made (0755, with parents) when missing. The home's own path is followed:
// it is the caller's choice; nothing below it is.
base::Result<base::fs::Root> OpenHome(const std::string& home);

// Writes value as JSON indented by two spaces plus a line feed to rel
// beneath root, through a temporary file beside it named by pattern (its
// "*" a random suffix) that is renamed onto rel; rel's missing directories
// are made (0755). The temporary file is removed on every way out and keeps
// its owner-only mode 0600.
base::Error WriteStateFile(const base::fs::Root& root, std::string_view rel,
                           std::string_view pattern, const base::json::Value& value);

// path made absolute against the working directory and cleaned.
base::Result<std::string> Absolute(const std::string& path);

// Refuses a package name that must not become path elements: the manifest's
// name rule, and a name whose "/"-separated elements are not clean.
base::Error CheckName(std::string_view name);

}  // namespace qob::install::internal
