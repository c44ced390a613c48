// In-toto statements: building, reading and the subject check.

#include "internal/attest/statement.hpp"

#include <cctype>

#include "core/base/unicode.hpp"

namespace qob::attest {

namespace {

bool IsHex(std::string_view s) {
  if (s.size() % 2 != 0) return false;
  for (char c : s) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace

bool Statement::Names(std::string_view digest) const {
  const std::size_t colon = digest.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string algorithm(digest.substr(0, colon));
  const std::string_view value = digest.substr(colon + 1);
  if (!IsHex(value)) return false;
  for (const attest::Subject& subject : Subject) {
    auto it = subject.Digest.find(algorithm);
    if (it != subject.Digest.end() && base::EqualFold(it->second, value)) return true;
  }
  return false;
}

}  // namespace qob::attest
