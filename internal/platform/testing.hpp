#pragma once

// Platforms that the tests of several packages take as examples.

#include "internal/platform/platform.hpp"

namespace qob::platform::testing {

inline const Platform kLinuxAmd64{.OS = "linux", .Arch = "amd64"};
inline const Platform kLinuxArm64{.OS = "linux", .Arch = "arm64"};
inline const Platform kLinuxArmV7{.OS = "linux", .Arch = "arm", .Variant = "v7"};

}  // namespace qob::platform::testing
