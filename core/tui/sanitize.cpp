#include "core/tui/sanitize.hpp"

#include "core/base/unicode.hpp"

namespace qob::core::tui {
namespace {

bool Unsafe(char32_t r) {
  return r < 0x20 || (r >= 0x7f && r <= 0x9f) || (r >= 0x202a && r <= 0x202e) ||
         (r >= 0x2066 && r <= 0x2069);
}

// Sanitize with replacement, where tab and line feed go by the caller's
// choice: kept, or replaced by tab_as / newline_as.
std::string Clean(std::string_view text, std::string_view replacement, std::string_view tab_as,
                  std::string_view newline_as) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    base::DecodedRune r = base::DecodeRune(text);
    if (r.valid && r.rune == '\t') {
      out.append(tab_as);
    } else if (r.valid && r.rune == '\n') {
      out.append(newline_as);
    } else if (!r.valid || Unsafe(r.rune)) {
      out.append(replacement);
    } else {
      out.append(text.substr(0, r.size));
    }
    text.remove_prefix(r.size);
  }
  return out;
}

constexpr std::string_view kTabSpaces = "    ";

}  // namespace

std::string Sanitize(std::string_view text, std::string_view replacement) {
  return Clean(text, replacement, "\t", "\n");
}

std::string SafeLine(std::string_view text) {
  return Clean(text, kReplacement, kTabSpaces, kReplacement);
}

std::string SafeBlock(std::string_view text) {
  std::string unix_ends;
  unix_ends.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    unix_ends.push_back(text[i]);
  }
  return Clean(unix_ends, kReplacement, kTabSpaces, "\n");
}

}  // namespace qob::core::tui
