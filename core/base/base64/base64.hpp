#pragma once

// Base64 (RFC 4648) in the three forms qob reads or writes: the standard
// alphabet with padding (minisign keys and signatures, data URLs, the page
// bridge's messages), the standard alphabet without padding (key
// fingerprints) and the URL-safe alphabet without padding (access tokens).
// Plain functions; any thread.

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

}  // namespace qob::base::base64
