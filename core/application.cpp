/*
 * Turns the kind and scope into words, checks the name and derives the environment prefix from it.
 * Each function works from its argument or the object alone. EnvPrefix does not call Validate, so
 * a caller that needs a usable name must validate first.
 */
#include "core/application.hpp"

#include <fmt/format.h>

#include "core/base/quote.hpp"
#include "core/base/unicode.hpp"

namespace qob::core {

std::string String(ApplicationKind kind) {
  switch (kind) {
    case ApplicationKind::CLI:
      return "cli";
    case ApplicationKind::Desktop:
      return "desktop";
    case ApplicationKind::Service:
      return "service";
  }
  return fmt::format("ApplicationKind({})", static_cast<int>(kind));
}

std::string String(Scope scope) {
  switch (scope) {
    case Scope::UserScope:
      return "user";
    case Scope::SystemScope:
      return "system";
  }
  return fmt::format("Scope({})", static_cast<int>(scope));
}

// The checks run in a fixed order and the first failure is returned, so " a/b" is reported for its
// separator and not for its space.
base::Error Application::Validate() const {
  if (Name.empty()) return base::NewError("core: application name must not be empty");
  if (Name.find_first_of("/\\") != std::string::npos) {
    return base::NewError(fmt::format("core: application name {} must not contain path separators",
                                      base::Quote(Name)));
  }
  if (Name == "." || Name == "..") {
    return base::NewError(
        fmt::format("core: application name {} is not a valid directory name", base::Quote(Name)));
  }
  if (base::TrimSpace(Name) != Name) {
    return base::NewError(fmt::format(
        "core: application name {} must not have leading/trailing whitespace", base::Quote(Name)));
  }
  return {};
}

// Works on a copy, so Name itself keeps its dashes and letter case.
std::string Application::EnvPrefix() const {
  std::string dashless = Name;
  for (char& c : dashless) {
    if (c == '-') c = '_';
  }
  return base::ToUpper(dashless);
}

}  // namespace qob::core
