#pragma once

// Internal to package paths: the frame every directory rule shares and the
// entry points of the three platform rule sets (unix.cpp, darwin.cpp,
// windows.cpp). Not for use outside this directory.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/paths/resolver.hpp"

namespace qob::core::paths::internal {

// The layers of one search list before scope composition: the user layers
// (dropped in system scope) and the system layers.
struct layerSet {
  std::vector<layer> user;
  std::vector<layer> system;
};

struct Rules {
  // --- the shared frame (resolver.cpp) ---

  static const Application& app(const Resolver& r) { return r.app_; }
  static bool systemScope(const Resolver& r) { return r.app_.Scope == Scope::SystemScope; }
  // True when the platform is exactly "windows".
  static bool windows(const Resolver& r) { return r.platform_ == "windows"; }
  // Platform "darwin" and an application of kind Desktop.
  static bool isDarwinDesktop(const Resolver& r);
  // The variable's value when it is set to a non-empty text.
  static std::optional<std::string> lookup(const Resolver& r, const std::string& name);
  // The override of a kind: the table, <PREFIX>_<SUFFIX>, ZORVIK_<SUFFIX>.
  static std::optional<value> overrideValue(const Resolver& r, PathKind kind);
  // USERPROFILE on "windows", else HOME; ErrNoHomeDirectory when unset.
  static base::Result<std::string> homeDir(const Resolver& r);
  // The path moved under the resolver's root.
  static std::string rebase(const Resolver& r, std::string_view path);
  // The override or the platform rule of a kind, not yet rebased.
  static base::Result<value> ruleValue(const Resolver& r, PathKind kind);
  // The composed, rebased layer list of the configuration, data or bin kind.
  static base::Result<std::vector<layer>> layers(const Resolver& r, PathKind kind);

  // --- platform rules, each run only when no override applies ---

  static base::Result<value> unixRule(const Resolver& r, PathKind kind);
  static base::Result<layerSet> unixLayers(const Resolver& r, PathKind kind);
  static base::Result<value> darwinDesktopRule(const Resolver& r, PathKind kind);
  // For the configuration and data kinds.
  static base::Result<layerSet> darwinDesktopLayers(const Resolver& r);
  static base::Result<value> windowsRule(const Resolver& r, PathKind kind);
  static base::Result<layerSet> windowsLayers(const Resolver& r, PathKind kind);
};

}  // namespace qob::core::paths::internal
