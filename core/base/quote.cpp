/*
 * Turns texts into quoted literals and back. Quote decodes one rune at a time and hands valid ones
 * to AppendEscapedRune, while invalid bytes become \x escapes directly. Unquote checks the outer
 * quotes, then lets UnquoteChar eat the body from the front until it is empty or a piece is
 * refused. Both directions append to an output string owned by the caller's frame and keep no
 * other state.
 */
#include "core/base/quote.hpp"

#include "core/base/strings.hpp"
#include "core/base/unicode.hpp"

namespace qob::base {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes exactly the given number of digits, highest first, with leading zeros. For 0x1b and 2
// digits the shifts are 4 and 0, giving "1" and "b".
void AppendHex(std::string& out, char32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out.push_back(kHex[(value >> shift) & 0xF]);
  }
}

void AppendEscapedRune(std::string& out, char32_t rune) {
  // Tested before IsPrint, because both characters are printable and would otherwise go out bare,
  // ending the literal early or starting an escape.
  if (rune == '"' || rune == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(rune));
    return;
  }
  if (IsPrint(rune)) {
    AppendRune(out, rune);
    return;
  }
  switch (rune) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (rune < ' ' || rune == 0x7F) {
    out += "\\x";
    AppendHex(out, rune, 2);
  } else if (rune < 0x10000) {
    out += "\\u";
    AppendHex(out, rune, 4);
  } else {
    out += "\\U";
    AppendHex(out, rune, 8);
  }
}

int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes one character or escape at the front of s inside a text quoted
// with quote, appends its bytes to out and removes it from s; false for
// invalid syntax.
bool UnquoteChar(std::string_view& s, char quote, std::string& out) {
  // The caller must pass a non-empty s. After a false return s and out may already have changed,
  // so the caller has to drop both.
  const char c = s[0];
  if (c == quote) return false;
  if (static_cast<unsigned char>(c) >= 0x80) {
    // Raw invalid bytes come out as U+FFFD.
    DecodedRune d = DecodeRune(s);
    AppendRune(out, d.rune);
    s.remove_prefix(d.size);
    return true;
  }
  if (c != '\\') {
    out.push_back(c);
    s.remove_prefix(1);
    return true;
  }
  if (s.size() < 2) return false;
  const char e = s[1];
  s.remove_prefix(2);
  switch (e) {
    case 'a':
      out.push_back('\a');
      return true;
    case 'b':
      out.push_back('\b');
      return true;
    case 'f':
      out.push_back('\f');
      return true;
    case 'n':
      out.push_back('\n');
      return true;
    case 'r':
      out.push_back('\r');
      return true;
    case 't':
      out.push_back('\t');
      return true;
    case 'v':
      out.push_back('\v');
      return true;
    case '\\':
      out.push_back('\\');
      return true;
    case '\'':
    case '"':
      if (e != quote) return false;
      out.push_back(e);
      return true;
    case 'x':
    case 'u':
    case 'U': {
      // Eight hex digits fill the 32 bits of value exactly, so the shifts below lose nothing
      // before the range check.
      const std::size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
      if (s.size() < n) return false;
      char32_t value = 0;
      for (std::size_t i = 0; i < n; ++i) {
        const int digit = Unhex(s[i]);
        if (digit < 0) return false;
        value = (value << 4) | static_cast<char32_t>(digit);
      }
      s.remove_prefix(n);
      if (e == 'x') {
        // A single byte, which need not be valid UTF-8.
        out.push_back(static_cast<char>(value));
        return true;
      }
      if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
      AppendRune(out, value);
      return true;
    }
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7': {
      if (s.size() < 2) return false;
      // The first digit was already taken as e, so two more must follow. "\101" builds 1, then 8,
      // then 65, which is "A"; "\400" would be 256 and is refused as too large for a byte.
      unsigned value = static_cast<unsigned>(e - '0');
      for (std::size_t i = 0; i < 2; ++i) {
        if (s[i] < '0' || s[i] > '7') return false;
        value = (value << 3) | static_cast<unsigned>(s[i] - '0');
      }
      if (value > 255) return false;
      s.remove_prefix(2);
      out.push_back(static_cast<char>(value));
      return true;
    }
    default:
      return false;
  }
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  while (!text.empty()) {
    DecodedRune d = DecodeRune(text);
    // The valid flag separates a broken sequence from a real U+FFFD in the text. Just one byte is
    // written here, so this relies on DecodeRune reporting a size of 1 for invalid input.
    if (!d.valid) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(text[0]), 2);
    } else {
      AppendEscapedRune(out, d.rune);
    }
    text.remove_prefix(d.size);
  }
  out.push_back('"');
  return out;
}

Result<std::string> Unquote(std::string_view quoted) {
  // A lone quote character would pass as its own front and back, and the length of the body would
  // wrap below zero.
  if (quoted.size() < 2) return std::unexpected(ErrSyntax);
  const char quote = quoted.front();
  if (quote != quoted.back()) return std::unexpected(ErrSyntax);
  std::string_view body = quoted.substr(1, quoted.size() - 2);

  if (quote == '`') {
    // A raw text: taken as written, without carriage returns.
    if (body.find('`') != std::string_view::npos) return std::unexpected(ErrSyntax);
    std::string out;
    out.reserve(body.size());
    for (char c : body) {
      if (c != '\r') out.push_back(c);
    }
    return out;
  }
  if (quote != '"' && quote != '\'') return std::unexpected(ErrSyntax);

  std::string out;
  out.reserve(body.size());
  std::size_t runes = 0;
  while (!body.empty()) {
    // A bare line feed is refused here, while the escape \n passes. For "abc\" with its closing
    // quote escaped, the body ends in a single backslash and UnquoteChar fails on it.
    if (body[0] == '\n' || !UnquoteChar(body, quote, out)) return std::unexpected(ErrSyntax);
    ++runes;
  }
  // A single-quoted text holds exactly one character.
  if (quote == '\'' && runes != 1) return std::unexpected(ErrSyntax);
  return out;
}

std::string FormatList(const std::vector<std::string>& items) {
  // Items are not quoted, so one item "b c" looks the same as two items "b" and "c".
  std::string out = "[" + Join(items, " ");
  out.push_back(']');
  return out;
}

}  // namespace qob::base
