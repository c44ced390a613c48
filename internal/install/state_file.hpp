#pragma once

// File helpers shared by the files of package install; not part of its
// interface.

#include <sys/types.h>

#include <string>
#include <string_view>

#include "core/base/error.hpp"
#include "core/base/json.hpp"

namespace qob::install::internal {

// Creates dir (0755, with parents), writes value as JSON indented by two
// spaces plus a line feed to a new temporary file in dir named by pattern
// (its "*" a random suffix), and renames it onto target. The temporary file
// is removed on every way out and keeps its owner-only mode 0600.
base::Error WriteStateFile(const std::string& dir, std::string_view pattern,
                           const std::string& target, const base::json::Value& value);

// Removes one entry, as os.Remove does: a file or link is unlinked, an empty
// directory removed; errors are the file system's ("remove <path>: ...").
base::Error RemoveEntry(const std::string& path);

// path made absolute against the working directory and cleaned.
base::Result<std::string> Absolute(const std::string& path);

// Refuses a package name that must not become path elements: the manifest's
// name rule, and a name whose "/"-separated elements are not clean.
base::Error CheckName(std::string_view name);

}  // namespace qob::install::internal
