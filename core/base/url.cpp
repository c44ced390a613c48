/*
 * Percent-escapes and unescapes bytes, and splits form-encoded queries. Both escapers run one loop
 * and differ only in how a blank is written; decoding goes the other way and stops at the first
 * malformed escape. The query reader cuts at "&" and "=" before it decodes, so an escaped
 * separator such as %26 stays part of its name or value.
 */
#include "core/base/url.hpp"

#include "core/base/quote.hpp"

namespace qob::base {
namespace {

bool Unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

std::string Escape(std::string_view text, bool space_as_plus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // The unsigned type keeps both kHex indexes between 0 and 15 for bytes from 0x80 up: 0xC3 gives
  // 12 and 3, so "%C3".
  for (unsigned char c : text) {
    if (Unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ' && space_as_plus) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string QueryEscape(std::string_view text) { return Escape(text, true); }

std::string PercentEncode(std::string_view text) { return Escape(text, false); }

Result<std::string> PercentDecode(std::string_view text, bool plus_as_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      // The length test comes first, so both digit reads stay in range: for "%4", i + 2 equals the
      // size 2 and the escape is refused.
      if (i + 2 >= text.size() || HexValue(text[i + 1]) < 0 || HexValue(text[i + 2]) < 0) {
        const std::string_view bad = text.substr(i, 3);
        return std::unexpected(Errorf("invalid URL escape {}", Quote(bad)));
      }
      out.push_back(static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2])));
      i += 2;
    } else if (c == '+' && plus_as_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

ParsedQuery ParseQuery(std::string_view raw, bool semicolon_is_error) {
  ParsedQuery query;
  auto fail = [&query](Error err) {
    if (!query.error) query.error = std::move(err);
  };
  while (!raw.empty()) {
    const std::size_t amp = raw.find('&');
    const std::string_view pair = raw.substr(0, amp);
    // raw is shortened before any continue below, so the loop always ends.
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (semicolon_is_error && pair.find(';') != std::string_view::npos) {
      fail(NewError("invalid semicolon separator in query"));
      continue;
    }
    if (pair.empty()) continue;
    // Only the first "=" splits: "a=b=c" has the value "b=c".
    const std::size_t eq = pair.find('=');
    Result<std::string> name = PercentDecode(pair.substr(0, eq), true);
    if (!name) {
      fail(name.error());
      continue;
    }
    Result<std::string> value =
        PercentDecode(eq == std::string_view::npos ? "" : pair.substr(eq + 1), true);
    if (!value) {
      fail(value.error());
      continue;
    }
    query.pairs.emplace_back(std::move(*name), std::move(*value));
  }
  return query;
}

}  // namespace qob::base
