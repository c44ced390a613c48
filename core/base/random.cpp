/*
 * Draws random bytes from OpenSSL, writes them as hex on request, and compares byte strings in
 * constant time.
 */
#include "core/base/random.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstdlib>

#include "core/base/hash.hpp"

namespace qob::base {

std::string RandomBytes(std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t done = 0; done < n;) {
    // RAND_bytes takes its length as an int, so larger requests are filled in several chunks.
    const std::size_t chunk = std::min<std::size_t>(n - done, INT_MAX);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data() + done), static_cast<int>(chunk)) !=
        1) {
      fmt::print(stderr, "the cryptographic random source failed\n");
      std::abort();
    }
    done += chunk;
  }
  return out;
}

std::string RandomHex(std::size_t n) { return HexEncode(RandomBytes(n)); }

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // The lengths must match first, because CRYPTO_memcmp reads a.size() bytes from both.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace qob::base
