#pragma once

// Helpers shared by the attestation tests: a signing key pair with a chosen
// key id, and the files of testdata/.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "core/base/fs.hpp"
#include "core/trust/testing.hpp"
#include "internal/trust/keys.hpp"

namespace qob::attest::testutil {

inline trust::KeyPair NewPair(uint64_t id) {
  const trust::PrivateKey key = core::trust::testing::KeyWithID(id);
  return {key.Public(), key};
}

// The content of testdata/<name>; a failed expectation when it cannot be read.
inline std::string Fixture(const std::string& name) {
  base::Result<std::string> data = base::fs::ReadFile("testdata/" + name);
  EXPECT_TRUE(data) << name;
  return data.value_or("");
}

}  // namespace qob::attest::testutil
