#include "core/tui/ansi.hpp"

#include <utf8proc.h>

#include <tuple>

#include "core/base/unicode.hpp"

namespace qob::core::tui {

std::size_t EscapeLength(std::string_view text) {
  if (text.empty() || text[0] != '\x1b') return 0;
  if (text.size() == 1) return 1;
  if (text[1] != '[') return 2;
  for (std::size_t i = 2; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x40 && c <= 0x7e) return i + 1;
  }
  return text.size();
}

int RuneWidth(char32_t rune) {
  int w = utf8proc_charwidth(static_cast<utf8proc_int32_t>(rune));
  return w > 0 ? w : 0;
}

int StringWidth(std::string_view text) {
  int width = 0;
  while (!text.empty()) {
    const auto b = static_cast<unsigned char>(text[0]);
    if (b >= 0x20 && b < 0x7f) {  // printable ASCII, most of every text: one cell
      ++width;
      text.remove_prefix(1);
      continue;
    }
    if (std::size_t esc = EscapeLength(text)) {
      text.remove_prefix(esc);
      continue;
    }
    base::DecodedRune r = base::DecodeRune(text);
    width += RuneWidth(r.rune);
    text.remove_prefix(r.size);
  }
  return width;
}

int BlockWidth(std::string_view block) {
  int widest = 0;
  for (const std::string& line : SplitLines(block)) widest = std::max(widest, StringWidth(line));
  return widest;
}

std::string TruncateWidth(std::string_view text, int width, std::string_view tail) {
  const int room = width - StringWidth(tail);
  // The text is read once, up to the first rune past width: kept is how
  // much of it fits with the tail after it.
  std::size_t kept = 0, at = 0;
  bool styled = false, styled_kept = false;  // an escape so far, and within kept
  int used = 0;
  while (at < text.size()) {
    if (std::size_t esc = EscapeLength(text.substr(at))) {
      // Escapes right after what is kept style the tail.
      const bool follows = kept == at;
      at += esc;
      styled = true;
      if (follows) std::tie(kept, styled_kept) = std::tuple(at, true);
      continue;
    }
    const base::DecodedRune r = base::DecodeRune(text.substr(at));
    const int w = RuneWidth(r.rune);
    if (used + w > width) break;
    used += w;
    at += r.size;
    if (used <= room) {
      kept = at;
      styled_kept = styled;
    }
  }
  // Escapes at the end (the resets of styled runs) take no cells.
  while (at < text.size() && EscapeLength(text.substr(at)) > 0) {
    at += EscapeLength(text.substr(at));
  }
  if (at == text.size()) return std::string(text);
  if (room < 0) return "";
  std::string out(text.substr(0, kept));
  out.append(tail);
  if (styled_kept) out.append("\x1b[0m");
  return out;
}

namespace {

// Splits a word wider than width into pieces of at most width cells
// (escapes stay with the piece they precede).
std::vector<std::string> HardSplit(std::string_view word, int width) {
  std::vector<std::string> pieces(1);
  int used = 0;
  while (!word.empty()) {
    if (std::size_t esc = EscapeLength(word)) {
      pieces.back().append(word.substr(0, esc));
      word.remove_prefix(esc);
      continue;
    }
    base::DecodedRune r = base::DecodeRune(word);
    int w = RuneWidth(r.rune);
    if (used > 0 && used + w > width) {
      pieces.emplace_back();
      used = 0;
    }
    pieces.back().append(word.substr(0, r.size));
    used += w;
    word.remove_prefix(r.size);
  }
  return pieces;
}

}  // namespace

std::vector<std::string> WordWrap(std::string_view line, int width) {
  if (width < 1 || StringWidth(line) <= width) return {std::string(line)};
  std::vector<std::string> out;
  std::string current;
  int current_width = 0;
  bool holds_word = false;
  std::string spaces;  // the run of spaces before the next word
  auto place = [&](std::string_view word) {
    int w = StringWidth(word);
    if (!holds_word && out.empty()) {
      // Spaces before the first word (after leading escapes) indent it.
      const int room = std::max(width - current_width, 0);
      const std::size_t keep = std::min<std::size_t>(spaces.size(), static_cast<std::size_t>(room));
      current.append(spaces.substr(0, keep));
      current_width += static_cast<int>(keep);
      spaces.clear();
    }
    int gap = holds_word ? static_cast<int>(spaces.size()) : 0;
    // Escapes alone (the reset after a run of padding) take no cells: they
    // stay on the line, and spaces before them that overflow are dropped
    // as at a break.
    if (w == 0) {
      if (holds_word && current_width + gap <= width) {
        current.append(spaces);
        current_width += gap;
      }
      spaces.clear();
      current.append(word);
      return;
    }
    if (holds_word && current_width + gap + w > width) {
      out.push_back(current);
      current.clear();
      current_width = 0;
      holds_word = false;
      gap = 0;
    }
    if (holds_word) current.append(spaces);
    current_width += gap;
    spaces.clear();
    if (current_width + w > width && w > 0) {
      std::vector<std::string> pieces = HardSplit(word, width - current_width);
      if (current_width > 0 && StringWidth(pieces[0]) > width - current_width) {
        pieces = HardSplit(word, width);
      }
      for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
        out.push_back(current + pieces[i]);
        current.clear();
        current_width = 0;
      }
      current.append(pieces.back());
      current_width += StringWidth(pieces.back());
    } else {
      current.append(word);
      current_width += w;
    }
    holds_word = holds_word || w > 0;
  };
  // Leading spaces indent the first line.
  std::size_t lead = line.find_first_not_of(' ');
  if (lead == std::string_view::npos) return {std::string(line)};
  current.assign(line.substr(0, std::min<std::size_t>(lead, width)));
  current_width = static_cast<int>(current.size());
  line.remove_prefix(lead);
  std::string word;
  while (!line.empty()) {
    if (std::size_t esc = EscapeLength(line)) {
      word.append(line.substr(0, esc));
      line.remove_prefix(esc);
    } else if (line[0] == ' ') {
      if (!word.empty()) place(word), word.clear();
      spaces.push_back(' ');
      line.remove_prefix(1);
    } else {
      base::DecodedRune r = base::DecodeRune(line);
      word.append(line.substr(0, r.size));
      line.remove_prefix(r.size);
    }
  }
  if (!word.empty()) place(word);
  out.push_back(current);
  return out;
}

}  // namespace qob::core::tui
