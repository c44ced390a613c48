#pragma once

// Helpers shared by the setup tests.

#include <string>

#include "core/base/fs.hpp"

namespace qob::setup::testing {

// The content of a golden file in testdata/ ("" when unreadable, which the
// comparison then shows).
inline std::string Golden(const std::string& name) {
  auto data = base::fs::ReadFile("testdata/" + name);
  return data ? *data : std::string();
}

}  // namespace qob::setup::testing
