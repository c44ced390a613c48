/*
 * Writes Base64 through libsodium and reads it with its own decoder, which can name the failing
 * offset and accept set unused bits. Decode is Parse with UnusedBits::kZero and the offset
 * dropped, so the two share one set of rules.
 */
#include "core/base/base64/base64.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstdint>

namespace qob::base::base64 {
namespace {

int SodiumVariant(Variant variant) {
  switch (variant) {
    case Variant::kStandard:
      return sodium_base64_VARIANT_ORIGINAL;
    case Variant::kStandardRaw:
      return sodium_base64_VARIANT_ORIGINAL_NO_PADDING;
    case Variant::kURLRaw:
      return sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  }
  return sodium_base64_VARIANT_ORIGINAL;
}

// The 6-bit value of c in variant's alphabet; -1 outside it.
int Value(char c, Variant variant) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  const bool url = variant == Variant::kURLRaw;
  if (c == (url ? '-' : '+')) return 62;
  if (c == (url ? '_' : '/')) return 63;
  return -1;
}

}  // namespace

std::string Encode(std::string_view bytes, Variant variant) {
  const int v = SodiumVariant(variant);
  // The length from libsodium counts a terminating NUL, so even empty input gives one character
  // for pop_back to remove.
  std::string out(sodium_base64_encoded_len(bytes.size(), v), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), v);
  out.pop_back();  // the terminating NUL
  return out;
}

std::optional<std::string> Decode(std::string_view text, Variant variant) {
  std::expected<std::string, std::size_t> bytes = Parse(text, variant, UnusedBits::kZero);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

std::expected<std::string, std::size_t> Parse(std::string_view text, Variant variant,
                                              UnusedBits unused_bits) {
  const bool padded = variant == Variant::kStandard;
  // Padded text comes in groups of four; unpadded text may end in a group of
  // two or three, never of one.
  if (padded ? text.size() % 4 != 0 : text.size() % 4 == 1) {
    // Rounds down to a group start before any character is looked at: length 7 gives 4, length 3
    // gives 0.
    return std::unexpected(text.size() / 4 * 4);
  }
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const std::size_t n = std::min<std::size_t>(4, text.size() - i);
    const bool last = i + n == text.size();
    int v[4] = {0, 0, 0, 0};
    std::size_t chars = n;  // the characters that carry data: 2 to 4
    for (std::size_t k = 0; k < n; ++k) {
      const char c = text[i + k];
      // Two characters are the least that make a byte, so "Z===" fails at offset 1. The length
      // check made a padded last group whole, which keeps i + 3 in range.
      if (padded && last && k >= 2 && c == '=') {
        // Padding only at the end, and nothing but padding after it.
        if (k == 2 && text[i + 3] != '=') return std::unexpected(i + 2);
        chars = k;
        break;
      }
      v[k] = Value(c, variant);
      if (v[k] < 0) return std::unexpected(i + k);
    }
    if (unused_bits == UnusedBits::kZero) {
      // Two characters carry 12 bits for one byte, leaving four over: in "Zh==" h is 33, whose low
      // four bits are 1, so offset 1 is returned.
      if (chars == 2 && (v[1] & 0x0f) != 0) return std::unexpected(i + 1);
      if (chars == 3 && (v[2] & 0x03) != 0) return std::unexpected(i + 2);
    }
    // Characters that are absent count as zero bits; chars then decides how many of the three
    // bytes are real.
    const uint32_t bits = static_cast<uint32_t>(v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3]);
    out.push_back(static_cast<char>(bits >> 16 & 0xff));
    if (chars >= 3) out.push_back(static_cast<char>(bits >> 8 & 0xff));
    if (chars == 4) out.push_back(static_cast<char>(bits & 0xff));
  }
  return out;
}

}  // namespace qob::base::base64
