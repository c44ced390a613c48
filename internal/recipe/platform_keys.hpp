#pragma once

// Private to package recipe: matching platform keys against a recipe's
// declared platforms in one lookup each, so that large tables stay linear.

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/platform.hpp"

namespace qob::recipe {

// The os, os/arch and os/arch/variant forms of a list of platforms.
class PlatformKeys {
 public:
  explicit PlatformKeys(const std::vector<platform::Platform>& platforms);

  // True when platformKeyMatches(key, p) for some p of the list.
  bool MatchesAny(std::string_view key) const;

 private:
  std::set<std::string, std::less<>> os_;               // "linux"
  std::set<std::string, std::less<>> os_arch_;          // "linux/arm"
  std::set<std::string, std::less<>> os_arch_variant_;  // "linux/arm/v7", variants only
};

}  // namespace qob::recipe
