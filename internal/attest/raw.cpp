// Raw JSON members: spans of an object's members found by a small scanner
// over text that has already been parsed, so it needs no error handling of
// its own.

#include "internal/attest/raw.hpp"

#include <nlohmann/json.hpp>

#include "core/base/json.hpp"
#include "core/base/unicode.hpp"

namespace qob::attest::internal {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t SkipSpace(std::string_view text, std::size_t pos) {
  while (pos < text.size() && IsSpace(text[pos])) ++pos;
  return pos;
}

// The position after the string that starts at pos.
std::size_t SkipString(std::string_view text, std::size_t pos) {
  for (++pos; pos < text.size(); ++pos) {
    if (text[pos] == '\\') {
      ++pos;
    } else if (text[pos] == '"') {
      return pos + 1;
    }
  }
  return pos;
}

// The position after the value that starts at pos.
std::size_t SkipValue(std::string_view text, std::size_t pos) {
  if (text[pos] == '"') return SkipString(text, pos);
  if (text[pos] == '{' || text[pos] == '[') {
    int depth = 0;
    while (pos < text.size()) {
      const char c = text[pos];
      if (c == '"') {
        pos = SkipString(text, pos);
        continue;
      }
      if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return pos + 1;
      }
      ++pos;
    }
    return pos;
  }
  // A number, true, false or null.
  while (pos < text.size() && !IsSpace(text[pos]) && text[pos] != ',' && text[pos] != '}' &&
         text[pos] != ']') {
    ++pos;
  }
  return pos;
}

}  // namespace

base::Result<std::string> RawMember(std::string_view text, std::string_view key) {
  std::size_t pos = SkipSpace(text, 0);
  if (pos >= text.size() || text[pos] != '{') return std::string();
  std::string_view folded;
  for (pos = SkipSpace(text, pos + 1); pos < text.size() && text[pos] == '"';) {
    const std::size_t name_end = SkipString(text, pos);
    base::Result<base::json::Value> name = base::json::Parse(text.substr(pos, name_end - pos));
    if (!name) return std::unexpected(name.error());
    const std::size_t start = SkipSpace(text, SkipSpace(text, name_end) + 1);
    const std::size_t end = SkipValue(text, start);
    const std::string_view value = text.substr(start, end - start);
    const std::string member = name->get<std::string>();
    if (member == key) return base::json::Compact(value);
    if (folded.empty() && base::EqualFold(member, key)) folded = value;
    pos = SkipSpace(text, end);
    if (pos < text.size() && text[pos] == ',') pos = SkipSpace(text, pos + 1);
  }
  if (folded.empty()) return std::string();
  return base::json::Compact(folded);
}

}  // namespace qob::attest::internal
