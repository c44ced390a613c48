#pragma once

// The registries of the settings file as named registry contexts
// (cmd_registry.cpp): the listing the registry commands and the front ends
// share, and the rename of one. Single-threaded, like the command that calls
// them.

#include <string>
#include <vector>

#include "core/base/error.hpp"

namespace qob::source {
struct NamedRegistry;
}

namespace qob::cmd::qob {

// The settings' registries, in their order, as named registries.
std::vector<source::NamedRegistry> NamedRegistries();

// Renames a registry as a context and as an entry of the per-user settings
// file, wherever it exists; the message to print (may be empty) and the
// error.
struct RenameResult {
  std::string message;
  base::Error err;
};
RenameResult RenameRegistry(const std::string& old_name, const std::string& new_name);

}  // namespace qob::cmd::qob
