/*
 * Turns text into one YAML double-quoted scalar in a single pass, decoding a rune at a time and
 * picking for each a short escape, a numeric escape or the rune itself.
 */
#include "core/base/yaml_quote.hpp"

#include <fmt/format.h>

#include "core/base/unicode.hpp"

namespace qob::base::yaml {

std::string DoubleQuoted(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    const DecodedRune r = DecodeRune(text);
    // Taken before remove_prefix moves the view on, and used for ASCII runes, where this one byte
    // is the whole rune.
    const char c = text.front();
    text.remove_prefix(r.size);
    if (!r.valid) {
      out += "\\uFFFD";
      continue;
    }
    switch (r.rune) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\r':
        out += "\\r";
        continue;
      default:
        break;
    }
    // The switch has already dealt with \n, \t and \r; 0x1b, for one, arrives here and becomes
    // \x1B.
    if (r.rune < 0x20 || r.rune == 0x7f) {
      out += fmt::format("\\x{:02X}", static_cast<unsigned>(r.rune));
    } else if (r.rune < 0x80) {
      out += c;
    } else if (r.rune == 0x85 || r.rune == 0xa0 || r.rune == 0x2028 || r.rune == 0x2029 ||
               r.rune == 0xfeff || !IsPrint(r.rune)) {
      // A reader folds line breaks, strips a byte-order mark and trims a
      // no-break space at a line's end: escaped, each reads back as itself.
      out += r.rune > 0xffff ? fmt::format("\\U{:08X}", static_cast<unsigned>(r.rune))
                             : fmt::format("\\u{:04X}", static_cast<unsigned>(r.rune));
    } else {
      AppendRune(out, r.rune);
    }
  }
  out += '"';
  return out;
}

}  // namespace qob::base::yaml
