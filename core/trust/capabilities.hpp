#pragma once

// The capabilities a trust rule can grant a key for a package: the kinds
// of install operation that "qob setup apply" performs itself. The one
// list that the setup planner, "qob trust policy allow" and the installer
// recipe's rules all hold a capability against.

#include <algorithm>
#include <array>
#include <string_view>

namespace qob::core::trust {

inline constexpr std::array<std::string_view, 3> kCapabilities = {"desktop-app", "vscode-extension",
                                                                  "service"};

// True when capability is one of kCapabilities.
inline bool IsCapability(std::string_view capability) {
  return std::ranges::find(kCapabilities, capability) != kCapabilities.end();
}

}  // namespace qob::core::trust
