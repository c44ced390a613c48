/*
 * Keeps the low byte of each 32-bit xorshift state, after all three shifts, as one output byte.
 */
#include "tests/support/bytes.hpp"

namespace qob::tests::support {

std::string PseudoRandomBytes(std::size_t n, uint32_t seed) {
  std::string out(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

}  // namespace qob::tests::support
