/*
 * Wraps libsodium's Base64 codec for strings. Both directions size the output first, let the
 * library fill it, then trim it to the true length.
 */
#include "gui/base64/base64.hpp"

#include <sodium.h>

namespace qob::gui::base64 {

std::string Encode(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // the terminating NUL
  return out;
}

std::optional<std::string> Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  // Four characters give at most three bytes: "Zg==" reserves 3 and is cut to 1.
  std::string out(text.size() / 4 * 3, '\0');
  std::size_t len = 0;
  // With end passed, trailing characters are not an error to the library, so the caller compares
  // it.
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

}  // namespace qob::gui::base64
