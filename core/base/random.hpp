#pragma once

// Secrets and identifiers from the cryptographic random source, and the
// comparison of secrets in constant time. Any thread.

#include <cstddef>
#include <string>
#include <string_view>

namespace qob::base {

// n bytes from the cryptographic random source (OpenSSL's generator,
// seeded by the operating system). The source does not fail once seeded;
// if it ever does, the process ends with a message on standard error
// rather than hand out a predictable secret.
std::string RandomBytes(std::size_t n);

// n random bytes as 2n lower-case hex digits.
std::string RandomHex(std::size_t n);

// True when a and b are the same bytes. The time taken depends on their
// lengths only, never on where they differ, so that comparing a secret
// tells an attacker nothing about it.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace qob::base
