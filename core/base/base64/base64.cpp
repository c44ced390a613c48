#include "core/base/base64/base64.hpp"

#include <sodium.h>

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

}  // namespace

std::string Encode(std::string_view bytes, Variant variant) {
  const int v = SodiumVariant(variant);
  std::string out(sodium_base64_encoded_len(bytes.size(), v), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), v);
  out.pop_back();  // the terminating NUL
  return out;
}

std::optional<std::string> Decode(std::string_view text, Variant variant) {
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  // Without an end pointer, anything left unread fails the call.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &len, nullptr, SodiumVariant(variant)) != 0) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

}  // namespace qob::base::base64
