#include "core/base/unicode.hpp"

#include <utf8proc.h>

namespace qob::base {

namespace {

constexpr char32_t kRuneError = 0xFFFD;
constexpr char32_t kMaxRune = 0x10FFFF;

bool IsSurrogate(char32_t rune) { return rune >= 0xD800 && rune <= 0xDFFF; }

// Unicode's White_Space property.
bool IsSpace(char32_t rune) {
  switch (rune) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return rune >= 0x2000 && rune <= 0x200A;
  }
}

// Maps every rune of text with map; invalid bytes are copied unchanged.
template <class Map>
std::string MapRunes(std::string_view text, Map map) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    DecodedRune d = DecodeRune(text);
    if (d.valid) {
      AppendRune(out, map(d.rune));
    } else {
      out.push_back(text[0]);
    }
    text.remove_prefix(d.size);
  }
  return out;
}

// The representative of the rune's simple case folding class. The dotted
// capital I and the dotless small i have case mappings but fold only to
// themselves (their folding to i is the Turkic special case).
char32_t FoldKey(char32_t rune) {
  if (rune == 0x130 || rune == 0x131) return rune;
  return static_cast<char32_t>(
      utf8proc_tolower(utf8proc_toupper(static_cast<utf8proc_int32_t>(rune))));
}

}  // namespace

DecodedRune DecodeRune(std::string_view text) {
  if (text.empty()) return {kRuneError, 0, false};
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) return {b0, 1, true};
  constexpr DecodedRune kInvalid{kRuneError, 1, false};

  std::size_t size;
  char32_t rune;
  // The accepted range of the second byte excludes overlong forms,
  // surrogates and runes above U+10FFFF.
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    size = 2;
    rune = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    size = 3;
    rune = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    size = 4;
    rune = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return kInvalid;
  }
  if (text.size() < size) return kInvalid;
  if (byte(1) < lo || byte(1) > hi) return kInvalid;
  rune = (rune << 6) | (byte(1) & 0x3F);
  for (std::size_t i = 2; i < size; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return kInvalid;
    rune = (rune << 6) | (byte(i) & 0x3F);
  }
  return {rune, size, true};
}

void AppendRune(std::string& out, char32_t rune) {
  if (rune > kMaxRune || IsSurrogate(rune)) rune = kRuneError;
  if (rune < 0x80) {
    out.push_back(static_cast<char>(rune));
  } else if (rune < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (rune >> 6)));
    out.push_back(static_cast<char>(0x80 | (rune & 0x3F)));
  } else if (rune < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (rune >> 12)));
    out.push_back(static_cast<char>(0x80 | ((rune >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (rune & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (rune >> 18)));
    out.push_back(static_cast<char>(0x80 | ((rune >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((rune >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (rune & 0x3F)));
  }
}

std::string_view TrimSpace(std::string_view text) {
  while (!text.empty()) {
    DecodedRune d = DecodeRune(text);
    if (!d.valid || !IsSpace(d.rune)) break;
    text.remove_prefix(d.size);
  }
  while (!text.empty()) {
    // Step back over continuation bytes to the start of the last rune; a
    // stray continuation byte decodes as invalid and ends the trim.
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    DecodedRune d = DecodeRune(text.substr(start));
    if (!d.valid || start + d.size != text.size() || !IsSpace(d.rune)) break;
    text.remove_suffix(d.size);
  }
  return text;
}

std::string ToLower(std::string_view text) {
  return MapRunes(text, [](char32_t r) {
    return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r)));
  });
}

std::string ToUpper(std::string_view text) {
  return MapRunes(text, [](char32_t r) {
    // utf8proc maps the sharp s to the capital sharp s, which is not a
    // simple case mapping: the sharp s has none.
    if (r == 0xDF) return r;
    return static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(r)));
  });
}

bool EqualFold(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    const auto ca = static_cast<unsigned char>(a[0]);
    const auto cb = static_cast<unsigned char>(b[0]);
    if (ca < 0x80 && cb < 0x80) {
      // Two ASCII bytes match when equal or the same letter in both cases
      // (k and s also match the Kelvin sign and the long s, below).
      if (ca != cb && !((ca | 0x20) == (cb | 0x20) && (ca | 0x20) >= 'a' && (ca | 0x20) <= 'z')) {
        return false;
      }
      a.remove_prefix(1);
      b.remove_prefix(1);
      continue;
    }
    // Invalid bytes decode as U+FFFD and so equal each other.
    DecodedRune ra = DecodeRune(a);
    DecodedRune rb = DecodeRune(b);
    a.remove_prefix(ra.size);
    b.remove_prefix(rb.size);
    if (ra.rune != rb.rune && FoldKey(ra.rune) != FoldKey(rb.rune)) return false;
  }
  return a.empty() && b.empty();
}

std::string FoldCase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    DecodedRune d = DecodeRune(text);
    AppendRune(out, FoldKey(d.rune));
    text.remove_prefix(d.size);
  }
  return out;
}

bool IsPrint(char32_t rune) {
  if (rune == ' ') return true;
  if (rune > kMaxRune || IsSurrogate(rune)) return false;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(rune))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

std::size_t RuneCount(std::string_view text) {
  std::size_t count = 0;
  while (!text.empty()) {
    text.remove_prefix(DecodeRune(text).size);
    ++count;
  }
  return count;
}

std::size_t DisplayWidth(std::string_view text) {
  std::size_t width = 0;
  while (!text.empty()) {
    DecodedRune d = DecodeRune(text);
    text.remove_prefix(d.size);
    const int w = utf8proc_charwidth(static_cast<utf8proc_int32_t>(d.rune));
    if (w > 0) width += static_cast<std::size_t>(w);
  }
  return width;
}

}  // namespace qob::base
