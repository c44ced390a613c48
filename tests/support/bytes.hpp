#pragma once

// Deterministic pseudo-random test data.

#include <cstddef>
#include <cstdint>
#include <string>

namespace qob::tests::support {

// n bytes of an xorshift sequence started from seed: the same for the same
// arguments, different for different seeds.
std::string PseudoRandomBytes(std::size_t n, uint32_t seed = 1);

}  // namespace qob::tests::support
