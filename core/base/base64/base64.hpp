#pragma once

// Base64 (RFC 4648) in the three forms qob reads or writes: the standard
// alphabet with padding (minisign keys and signatures, data URLs, the page
// bridge's messages), the standard alphabet without padding (key
// fingerprints) and the URL-safe alphabet without padding (access tokens).
// Plain functions; any thread.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace qob::base::base64 {

enum class Variant {
  kStandard,     // "+" and "/", padded with "=" to a multiple of four
  kStandardRaw,  // "+" and "/", no padding
  kURLRaw,       // "-" and "_", no padding
};

// The Base64 text of bytes.
std::string Encode(std::string_view bytes, Variant variant = Variant::kStandard);

// The bytes of text; nothing unless the whole text is Base64 of variant: its
// alphabet only, no white space, padding exactly where variant has it, and
// the unused bits of the last character zero.
std::optional<std::string> Decode(std::string_view text, Variant variant = Variant::kStandard);

// Whether the bits of the last character that fall outside the last byte
// must be zero (the canonical form) or may be anything (as lenient readers
// of other programs' output accept them).
enum class UnusedBits { kZero, kAny };

// Decode with the place of the failure: the bytes of text, or the offset of
// the first byte where text stops being Base64 of variant. A text whose
// length no whole text of variant has fails at the start of its last
// group of four.
std::expected<std::string, std::size_t> Parse(std::string_view text, Variant variant,
                                              UnusedBits unused_bits);

}  // namespace qob::base::base64
