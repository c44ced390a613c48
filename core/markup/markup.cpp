// The markup escapers.

#include "core/markup/markup.hpp"

#include "core/base/unicode.hpp"

namespace qob::core::markup {
namespace {

// The character reference of one of the five markup characters, or none.
std::string_view reference(char c) {
  switch (c) {
    case '&':
      return "&amp;";
    case '<':
      return "&lt;";
    case '>':
      return "&gt;";
    case '"':
      return "&quot;";
    case '\'':
      return "&apos;";
    default:
      return {};
  }
}

// Surrogates are not tested here: EscapeXML asks this only about runes that the decoder reported
// as valid.
bool allowedInXML(char32_t r) {
  if (r < 0x20) return r == '\t' || r == '\n' || r == '\r';
  return r != 0xFFFE && r != 0xFFFF;
}

}  // namespace

std::string EscapeHTML(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Going byte by byte cannot split a character, because every byte of a multi-byte UTF-8 sequence
  // is 0x80 or above and so matches no reference.
  for (char c : text) {
    const std::string_view ref = reference(c);
    if (ref.empty()) {
      out.push_back(c);
    } else {
      out += ref;
    }
  }
  return out;
}

std::string EscapeXML(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const base::DecodedRune d = base::DecodeRune(text);
    // The five markup characters take one byte each in UTF-8, so a longer sequence skips the
    // table. A stray byte such as 0xFF has no reference either and goes on to the U+FFFD branch.
    const std::string_view ref = d.size == 1 ? reference(text[0]) : std::string_view();
    if (!ref.empty()) {
      out += ref;
    } else if (!d.valid || !allowedInXML(d.rune)) {
      base::AppendRune(out, 0xFFFD);
    } else {
      out += text.substr(0, d.size);
    }
    text.remove_prefix(d.size);
  }
  return out;
}

}  // namespace qob::core::markup
