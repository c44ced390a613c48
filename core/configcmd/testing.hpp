#pragma once

// Test helpers: the fixtures under testdata/. The tests check settings
// files against qob's own schema (core/config/settings_schema.hpp).

#include <string>

#include "core/base/fs.hpp"

namespace qob::core::configcmd::testing {

// A file of testdata/ (tests run in the package directory).
inline std::string Fixture(const std::string& rel) {
  base::Result<std::string> data = base::fs::ReadFile("testdata/" + rel);
  return data ? *data : "<missing fixture " + rel + ">";
}

}  // namespace qob::core::configcmd::testing
