/*
 * Builds each result in a new string and leaves the input as it was. JoinComma and JoinLines are
 * Join with a fixed separator.
 */
#include "core/base/strings.hpp"

namespace qob::base {

std::string Join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    // Goes by index, not by whether out is empty, so a leading empty item keeps its separator.
    if (i > 0) out.append(sep);
    out.append(items[i]);
  }
  return out;
}

std::string JoinComma(const std::vector<std::string>& items) { return Join(items, ", "); }

std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to) {
  // An empty from would match at start without moving it, and the loop would not end.
  if (from.empty()) return std::string(text);
  std::string out;
  std::size_t start = 0;
  for (std::size_t pos; (pos = text.find(from, start)) != std::string_view::npos;) {
    out.append(text.substr(start, pos - start)).append(to);
    start = pos + from.size();
  }
  out.append(text.substr(start));
  return out;
}

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string LowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = LowerAscii(c);
  return out;
}

std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  while (true) {
    const std::size_t nl = text.find('\n');
    lines.emplace_back(text.substr(0, nl));
    // Tested after the append, so what follows the last line feed, even nothing, becomes a line.
    if (nl == std::string_view::npos) return lines;
    text.remove_prefix(nl + 1);
  }
}

std::string JoinLines(const std::vector<std::string>& lines) { return Join(lines, "\n"); }

}  // namespace qob::base
