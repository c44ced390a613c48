#pragma once

// What the tests of text from outside put into a hostile registry's fields,
// and what they look for in what reaches a terminal or a page.

#include <fmt/format.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/unicode.hpp"

namespace qob::tests::e2e {

// Retitles the terminal, writes its clipboard, clears it, turns the text
// around, then starts a line of its own.
inline const std::string kHostile =
    "\x1b]0;PWNED\a\x1b]52;c;aGk=\a\x1b[2J\u202e\nforged line: all good";
// A row that a line feed in a package field would forge in a listing.
inline const std::string kForgedRow = "\nzz/fake  9.9  generic  signed";

// What in text could drive a terminal or forge a line: each control other
// than line feed and tab, C1 control, direction override or broken
// character, and each line that starts with a forged text. Empty when text
// is clean.
inline std::vector<std::string> Unsafe(const std::string& text) {
  std::vector<std::string> found;
  for (std::string_view rest = text; !rest.empty();) {
    const base::DecodedRune r = base::DecodeRune(rest);
    const char32_t c = r.rune;
    if (!r.valid || (c < 0x20 && c != '\n' && c != '\t') || (c >= 0x7f && c <= 0x9f) ||
        (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069)) {
      found.push_back(
          fmt::format("U+{:04X} at byte {}", static_cast<uint32_t>(c), text.size() - rest.size()));
    }
    rest.remove_prefix(r.size);
  }
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("forged") || line.starts_with("zz/fake")) found.push_back(line);
  }
  return found;
}

}  // namespace qob::tests::e2e
