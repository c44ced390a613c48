#include "core/tui/sanitize.hpp"

#include "core/base/unicode.hpp"

namespace qob::core::tui {
namespace {

// What a character that must not reach a terminal unchanged is.
enum class Fault { kNone, kControl, kDirection, kInvisible };

Fault Classify(char32_t r) {
  // The line and paragraph separators break a line as a line feed would.
  if (r < 0x20 || (r >= 0x7f && r <= 0x9f) || r == 0x2028 || r == 0x2029) return Fault::kControl;
  // Embeddings, overrides, isolates and the marks (LRM, RLM, ALM) reorder
  // what is shown around them.
  if ((r >= 0x202a && r <= 0x202e) || (r >= 0x2066 && r <= 0x2069) || r == 0x200e || r == 0x200f ||
      r == 0x061c) {
    return Fault::kDirection;
  }
  // Zero-width characters make two different names look alike.
  if ((r >= 0x200b && r <= 0x200d) || r == 0x2060 || r == 0xfeff) return Fault::kInvisible;
  return Fault::kNone;
}

bool Unsafe(char32_t r) { return Classify(r) != Fault::kNone; }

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

// The length of the style sequence at the start of text ("ESC [" then
// digits, ";" and ":" then "m"), or 0 when text starts with anything else.
std::size_t styleSequence(std::string_view text) {
  if (text.size() < 3 || text[0] != '\x1b' || text[1] != '[') return 0;
  for (std::size_t i = 2; i < text.size(); ++i) {
    const char c = text[i];
    if (c == 'm') return i + 1;
    if (!((c >= '0' && c <= '9') || c == ';' || c == ':')) return 0;
  }
  return 0;
}

}  // namespace

std::string Sanitize(std::string_view text, std::string_view replacement) {
  return Clean(text, replacement, "\t", "\n");
}

std::string_view LineFault(std::string_view value) {
  for (std::string_view rest = value; !rest.empty();) {
    const base::DecodedRune r = base::DecodeRune(rest);
    if (!r.valid) return "is not valid UTF-8";
    switch (Classify(r.rune)) {
      case Fault::kControl:
        return "holds a control character";
      case Fault::kDirection:
        return "holds a direction override";
      case Fault::kInvisible:
        return "holds an invisible character";
      case Fault::kNone:
        break;
    }
    rest.remove_prefix(r.size);
  }
  return {};
}

std::string OneLine(std::string_view text, std::string_view replacement) {
  return Clean(text, replacement, replacement, replacement);
}

std::string EnteredLine(std::string_view text, std::size_t max_bytes) {
  return CappedLine(text, kReplacement, max_bytes);
}

std::string CappedLine(std::string_view text, std::string_view replacement, std::size_t max_bytes) {
  constexpr std::string_view kEllipsis = "\u2026";
  std::string line = OneLine(text, replacement);
  if (line.size() <= max_bytes) return line;
  std::size_t keep = max_bytes > kEllipsis.size() ? max_bytes - kEllipsis.size() : 0;
  // Back to the start of a character: the line is valid UTF-8 by now.
  while (keep > 0 && (static_cast<unsigned char>(line[keep]) & 0xC0) == 0x80) --keep;
  line.resize(keep);
  return line.append(kEllipsis);
}

std::string FrameLine(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  while (!line.empty()) {
    std::size_t style = styleSequence(line);
    std::size_t plain = 0;
    if (style == 0) {
      while (plain < line.size() && line[plain] != '\x1b') ++plain;
      if (plain == 0) plain = 1;  // a lone escape: cleaned below
    }
    if (style > 0) {
      out.append(line.substr(0, style));
      line.remove_prefix(style);
    } else {
      out.append(Clean(line.substr(0, plain), kReplacement, kTabSpaces, kReplacement));
      line.remove_prefix(plain);
    }
  }
  return out;
}

std::string SafeLine(std::string_view text) {
  return Clean(text, kReplacement, kTabSpaces, kReplacement);
}

std::string SafeBlock(std::string_view text) {
  // A byte order mark at the very start is the file's encoding signature,
  // which editors write, not text to show.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::string unix_ends;
  unix_ends.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    unix_ends.push_back(text[i]);
  }
  return Clean(unix_ends, kReplacement, kTabSpaces, "\n");
}

}  // namespace qob::core::tui
