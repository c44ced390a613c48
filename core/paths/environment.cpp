/*
 * Looks a variable up in the process environment or in a fixed table; both return nothing for a
 * missing name and a copy otherwise.
 */
#include "core/paths/environment.hpp"

#include <cstdlib>

namespace qob::core::paths {

std::optional<std::string> OSEnvironment::Lookup(const std::string& name) const {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> MapEnvironment::Lookup(const std::string& name) const {
  auto it = vars_.find(name);
  if (it == vars_.end()) return std::nullopt;
  return it->second;
}

}  // namespace qob::core::paths
