/*
 * Passes both directions to the core codec and turns a failed parse's offset into error text.
 */
#include "internal/oci/base64.hpp"

#include "core/base/base64/base64.hpp"

namespace qob::oci::base64 {

namespace core64 = base::base64;

std::string Encode(std::string_view bytes) {
  return core64::Encode(bytes, core64::Variant::kStandard);
}

base::Result<std::string> Decode(std::string_view text) {
  // kAny accepts nonzero unused bits; a failure carries the input offset, reported below.
  std::expected<std::string, std::size_t> bytes =
      core64::Parse(text, core64::Variant::kStandard, core64::UnusedBits::kAny);
  if (!bytes)
    return std::unexpected(base::Errorf("illegal base64 data at input byte {}", bytes.error()));
  return std::move(*bytes);
}

}  // namespace qob::oci::base64
