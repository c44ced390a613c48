#include "internal/tui/markdown.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <tuple>

#include "core/base/strings.hpp"
#include "core/base/unicode.hpp"
#include "core/tui/ansi.hpp"

namespace qob::tui {
namespace {

using core::tui::StringWidth;
using core::tui::Style;

const RE2& mdHeading() {
  static const RE2 re(R"(^(#{1,6})\s+(.*?)\s*#*\s*$)");
  return re;
}
const RE2& mdItem() {
  static const RE2 re(R"(^(\s*)([-*+]|\d+[.)])\s+(.*)$)");
  return re;
}
const RE2& mdFence() {
  static const RE2 re(R"(^\s*(```|~~~))");
  return re;
}
const RE2& mdTableSep() {
  static const RE2 re(R"(^\s*\|?\s*:?-{2,}:?\s*(\|\s*:?-{2,}:?\s*)*\|?\s*$)");
  return re;
}

std::string Trim(std::string_view s) { return std::string(base::TrimSpace(s)); }

// The lines of text (split at line feeds) as views into it.
std::vector<std::string_view> LineViews(std::string_view text) {
  std::vector<std::string_view> lines;
  for (;;) {
    const std::size_t nl = text.find('\n');
    lines.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) return lines;
    text.remove_prefix(nl + 1);
  }
}

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string Repeat(std::string_view unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out.append(unit);
  return out;
}

// The longest head of text that takes at most room cells (its bytes and
// cells), measured in one pass so that cutting a long word is linear.
struct head {
  std::size_t bytes = 0;
  int cells = 0;
};
head FittingHead(std::string_view text, int room) {
  head h;
  while (h.bytes < text.size()) {
    const auto b = static_cast<unsigned char>(text[h.bytes]);
    if (b >= 0x20 && b < 0x7f) {  // printable ASCII: one cell, one byte
      if (h.cells + 1 > room) break;
      ++h.cells;
      ++h.bytes;
      continue;
    }
    const base::DecodedRune r = base::DecodeRune(text.substr(h.bytes));
    const int w = core::tui::RuneWidth(r.rune);
    if (h.cells + w > room) break;
    h.cells += w;
    h.bytes += r.size;
  }
  return h;
}

// A word: a view into the text of segment seg, which paints it.
struct word {
  std::string_view text;
  std::size_t seg;
  bool space;
};

// The words of the segments, with whether a space separates each from the
// one before.
std::vector<word> Words(const std::vector<segment>& segments) {
  std::vector<word> words;
  bool space_before = false;  // the previous segment ended in space or held only space
  for (std::size_t s = 0; s < segments.size(); ++s) {
    const std::string_view t = segments[s].text;
    const bool leading = !t.empty() && (t[0] == ' ' || t[0] == '\t');
    bool first = true;
    std::size_t i = 0;
    while (i < t.size()) {
      while (i < t.size() && IsSpace(t[i])) ++i;
      if (i == t.size()) break;
      std::size_t j = i;
      while (j < t.size() && !IsSpace(t[j])) ++j;
      words.push_back({t.substr(i, j - i), s, !first || leading || space_before});
      first = false;
      i = j;
    }
    const bool only_space = base::TrimSpace(t).empty();
    space_before = (!t.empty() && (t.back() == ' ' || t.back() == '\t')) || only_space;
  }
  return words;
}

}  // namespace

mdStyles newMDStyles(const core::tui::Theme& t) {
  const Style s;
  return mdStyles{
      .h1 = s.Foreground(t.Accent).Bold().Underline(),
      .h2 = s.Foreground(t.Accent).Bold(),
      .h3 = s.Foreground(t.Text).Bold(),
      .text = s.Foreground(t.Text),
      .bold = s.Foreground(t.Text).Bold(),
      .em = s.Foreground(t.Text).Italic(),
      .code = s.Foreground(t.Warning),
      .codeBlock = s.Foreground(t.Success),
      .link = s.Foreground(t.Accent).Underline(),
      .quote = s.Foreground(t.Muted).Italic(),
      .rule = s.Foreground(t.Muted),
      .bullet = s.Foreground(t.Accent),
      .tableHead = s.Foreground(t.Text).Bold(),
  };
}

std::size_t renderCost(std::string_view text, int width) {
  // What one table cell costs beyond its bytes: its string, its runs and
  // its share of a line.
  constexpr std::size_t kCell = 64;
  const auto count = [&](char c) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), c));
  };
  return text.size() + (count('\n') + 1) * static_cast<std::size_t>(std::max(width, 20)) +
         count('|') * kCell;
}

bool isRule(std::string_view line) {
  char mark = 0;
  std::size_t count = 0;
  for (char c : base::TrimSpace(line)) {
    if (c == ' ') continue;
    if (mark == 0 && c != '-' && c != '*' && c != '_') return false;
    if (mark != 0 && c != mark) return false;
    mark = c;
    ++count;
  }
  return count >= 3;
}

namespace {

// The first position of one character at or after a position, for
// positions that never go down: each search goes on from where the last
// one stopped, so that all searches of a text together read it once.
class nextOf {
 public:
  nextOf(std::string_view text, std::string_view chars) : text_(text), chars_(chars) {}
  std::size_t at(std::size_t from) {
    if (!searched_ || (found_ != std::string_view::npos && found_ < from)) {
      found_ = text_.find_first_of(chars_, from);
      searched_ = true;
    }
    return found_;
  }

 private:
  std::string_view text_, chars_;
  std::size_t found_ = std::string_view::npos;
  bool searched_ = false;
};

enum runKind { kBase, kCode, kBold, kItalic, kLink };
struct run {
  std::string_view text;
  runKind kind;
};

// The inline runs: code between backticks, strong between double
// asterisks or double underscores, emphasis between single asterisks
// (not opened by a space) and a link's label before its target in
// parentheses; each run's text has none of its closing character. The
// leftmost run wins, and at one place the kinds in that order. The
// scanner finds what a regular expression search would, but in one pass:
// a search from each place would read on to the end of the text behind
// every opening that is never closed.
std::vector<run> inlineRuns(std::string_view t) {
  std::vector<run> runs;
  nextOf tick(t, "`"), star(t, "*"), under(t, "_"), close(t, "]"), target_end(t, ") \t\n\f\r");
  const std::size_t n = t.size();
  auto is = [&](std::size_t i, char c) { return i < n && t[i] == c; };
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; };
  std::size_t pos = 0;  // the first byte not yet in a run
  for (std::size_t p = 0; p < n; ++p) {
    std::size_t from = 0, to = 0, end = 0;  // the run's text and the match's end
    runKind kind = kBase;
    const char c = t[p];
    if (c == '`' && p + 1 < n && t[p + 1] != '`') {
      if (std::size_t q = tick.at(p + 1); q != std::string_view::npos) {
        std::tie(from, to, end, kind) = std::tuple(p + 1, q, q + 1, kCode);
      }
    } else if ((c == '*' || c == '_') && is(p + 1, c) && p + 2 < n && t[p + 2] != c) {
      const std::size_t q = (c == '*' ? star : under).at(p + 2);
      if (q != std::string_view::npos && is(q + 1, c)) {
        std::tie(from, to, end, kind) = std::tuple(p + 2, q, q + 2, kBold);
      }
    }
    if (kind == kBase && c == '*' && p + 1 < n && t[p + 1] != '*' && !space(t[p + 1])) {
      if (std::size_t q = star.at(p + 2); q != std::string_view::npos) {
        std::tie(from, to, end, kind) = std::tuple(p + 1, q, q + 1, kItalic);
      }
    }
    if (c == '[' && p + 1 < n && t[p + 1] != ']') {
      const std::size_t q = close.at(p + 1);
      if (q != std::string_view::npos && is(q + 1, '(')) {
        const std::size_t r = target_end.at(q + 2);
        if (r != std::string_view::npos && r > q + 2 && t[r] == ')') {
          std::tie(from, to, end, kind) = std::tuple(p + 1, q, r + 1, kLink);
        }
      }
    }
    if (kind == kBase) continue;
    if (p > pos) runs.push_back({t.substr(pos, p - pos), kBase});
    runs.push_back({t.substr(from, to - from), kind});
    pos = end;
    p = end - 1;
  }
  if (pos < n) runs.push_back({t.substr(pos), kBase});
  return runs;
}

}  // namespace

std::vector<segment> parseInline(std::string_view text, const Style& base, const mdStyles& st) {
  // The runs are found first and the segments, each holding a whole style,
  // made at once: growing the list one by one would copy the styles again.
  const std::vector<run> runs = inlineRuns(text);
  std::vector<segment> out;
  out.reserve(runs.size());
  for (const run& r : runs) {
    switch (r.kind) {
      case kBase:
        out.push_back({std::string(r.text), base});
        break;
      case kCode:
        out.push_back({std::string(r.text), st.code});
        break;
      case kBold:
        out.push_back({std::string(r.text), base.Bold()});
        break;
      case kItalic:
        out.push_back({std::string(r.text), base.Italic()});
        break;
      case kLink:
        out.push_back({std::string(r.text), st.link});
        break;
    }
  }
  return out;
}

std::vector<std::string> wrapSegments(const std::vector<segment>& segments, int width,
                                      const std::string& first, const std::string& rest,
                                      std::stop_token stop) {
  std::vector<std::string> lines;
  std::string line = first;
  int line_width = StringWidth(first);
  const int rest_width = StringWidth(rest);
  bool holds = false;
  // line is a buffer that keeps its capacity; each finished line is copied
  // out at its exact size, so that a long page costs one allocation a line.
  auto next_line = [&] {
    lines.emplace_back(line);
    line.assign(rest);
    line_width = rest_width;
    holds = false;
  };
  // One pen per distinct style (a text has few), not per segment.
  std::vector<std::pair<const Style*, core::tui::Pen>> pens;
  std::vector<std::size_t> pen_of(segments.size());
  for (std::size_t i = 0; i < segments.size(); ++i) {
    auto same = std::find_if(pens.begin(), pens.end(),
                             [&](const auto& p) { return *p.first == segments[i].style; });
    if (same == pens.end()) same = pens.emplace(pens.end(), &segments[i].style, segments[i].style);
    pen_of[i] = static_cast<std::size_t>(same - pens.begin());
  }
  const std::vector<word> words = Words(segments);
  for (std::size_t i = 0; i < words.size(); ++i) {
    // A long text is given up between words once its rendering is no
    // longer wanted.
    if (i % 4096 == 0 && stop.stop_requested()) break;
    const word& w = words[i];
    const core::tui::Pen& pen = pens[pen_of[w.seg]].second;
    std::string_view text = w.text;
    int text_width = StringWidth(text);
    int sep = holds && w.space ? 1 : 0;
    if (holds && line_width + sep + text_width > width) {
      next_line();
      sep = 0;
    }
    // Hard split by display width: a wide character never crosses the
    // panel's edge, so the panel never wraps a line again.
    while (line_width + text_width > width && width - line_width > 0 &&
           text_width > width - rest_width && !stop.stop_requested()) {
      head h = FittingHead(text, width - line_width);
      if (h.bytes == 0) {
        // A wide character in the last cell: it opens the next line, unless
        // this line is as empty as the next one would be.
        if (line_width > rest_width) {
          next_line();
          continue;
        }
        const base::DecodedRune r = base::DecodeRune(text);
        h = {r.size, core::tui::RuneWidth(r.rune)};
      }
      pen.Paint(line, text.substr(0, h.bytes));
      next_line();
      text.remove_prefix(h.bytes);
      text_width -= h.cells;
    }
    if (text.empty()) continue;  // a forced last character ended the word
    if (sep > 0) line.push_back(' ');
    pen.Paint(line, text);
    line_width += sep + text_width;
    holds = true;
  }
  if (holds || lines.empty()) lines.push_back(line);
  return lines;
}

namespace {

// The trimmed cells of a table row without its outer bars; "\|" is a bar
// inside a cell.
std::vector<std::string> splitCells(std::string_view row) {
  if (row.starts_with('|')) row.remove_prefix(1);
  if (row.ends_with('|') && !row.ends_with("\\|")) row.remove_suffix(1);
  std::vector<std::string> cells;
  std::string cell;
  for (std::size_t i = 0; i < row.size(); ++i) {
    if (row[i] == '\\' && i + 1 < row.size() && row[i + 1] == '|') {
      cell.push_back('|');
      ++i;
    } else if (row[i] == '|') {
      cells.push_back(Trim(cell));
      cell.clear();
    } else {
      cell.push_back(row[i]);
    }
  }
  cells.push_back(Trim(cell));
  return cells;
}

// The cells a column loses when every column wider than level is cut to it.
int64_t cutAbove(const std::vector<int>& widths, int level) {
  int64_t cut = 0;
  for (int w : widths) cut += std::max(w - level, 0);
  return cut;
}

// Narrows the table's columns to fit width, as taking one cell at a time
// from the widest column (the first of equally wide ones) would until the
// table fits or the widest is 8 wide, but computed in a few passes: a cell
// of a megabyte would take as many passes one cell at a time.
void shrinkColumns(std::vector<int>& widths, int width) {
  const int64_t bars = 3 * static_cast<int64_t>(widths.size() - 1);
  const int64_t excess = bars + cutAbove(widths, 0) - width;
  const int widest = *std::max_element(widths.begin(), widths.end());
  if (excess <= 0 || widest <= 8) return;
  // The lowest level of at least 8 whose cut is still within the excess:
  // columns end at it, and a few of them one cell lower.
  int low = 8, high = widest;
  while (low < high) {
    const int mid = low + (high - low) / 2;
    if (cutAbove(widths, mid) <= excess) {
      high = mid;
    } else {
      low = mid + 1;
    }
  }
  int64_t left = excess - cutAbove(widths, low);
  for (int& w : widths) {
    if (w < low) continue;
    w = low;
    // The rest comes from the first columns at the level, one cell each.
    if (left > 0 && low > 8) {
      --w;
      --left;
    }
  }
}

}  // namespace

std::vector<std::string> renderTable(const std::vector<std::string>& rows, int width,
                                     const mdStyles& st, std::stop_token stop) {
  // Rows keep the cells they have: a short row is not padded to the
  // longest, so that a ragged table costs its cells, not rows by columns.
  std::vector<std::vector<std::string>> cells;
  bool header = false;
  for (std::size_t r = 0; r < rows.size() && !stop.stop_requested(); ++r) {
    if (RE2::PartialMatch(rows[r], mdTableSep())) {
      if (r == 1 && !cells.empty()) header = true;
      continue;
    }
    cells.push_back(splitCells(rows[r]));
  }
  std::size_t columns = 0;
  for (const auto& row : cells) columns = std::max(columns, row.size());
  if (columns == 0 || stop.stop_requested()) return {};
  auto base_of = [&](std::size_t r) -> const Style& {
    return header && r == 0 ? st.tableHead : st.text;
  };
  // Each column's natural width: its widest cell's runs.
  std::vector<int> widths(columns, 0);
  for (std::size_t r = 0; r < cells.size(); ++r) {
    for (std::size_t c = 0; c < cells[r].size() && !stop.stop_requested(); ++c) {
      int visible = 0;
      for (const segment& s : parseInline(cells[r][c], base_of(r), st)) {
        visible += StringWidth(s.text);
      }
      widths[c] = std::max(widths[c], visible);
    }
  }
  shrinkColumns(widths, width);
  // Only the columns that start within the width are laid out; the last
  // of them may be cut at the edge.
  std::size_t shown = 0;
  for (int64_t x = 0; shown < columns && x < width; ++shown) x += widths[shown] + 3;
  widths.resize(shown);
  const std::string bar = st.rule.Render(" │ ");
  std::vector<std::string> out;
  for (std::size_t r = 0; r < cells.size() && !stop.stop_requested(); ++r) {
    const std::size_t present = std::min(cells[r].size(), shown);
    // A row with cells past the edge ends in the cut mark.
    const bool more = cells[r].size() > shown;
    std::vector<std::vector<std::string>> wrapped;
    std::size_t height = 1;
    for (std::size_t c = 0; c < present && !stop.stop_requested(); ++c) {
      wrapped.push_back(
          wrapSegments(parseInline(cells[r][c], base_of(r), st), widths[c], "", "", stop));
      height = std::max(height, wrapped.back().size());
    }
    for (std::size_t l = 0; l < height && !stop.stop_requested(); ++l) {
      // Cells are padded to their column only where more follows on the
      // line; the columns past the edge start beyond width, so a row that
      // has them is always cut.
      std::string line;
      for (std::size_t c = 0; c < wrapped.size(); ++c) {
        if (c > 0) line += bar;
        const std::string& part = l < wrapped[c].size() ? wrapped[c][l] : std::string();
        line += part;
        if (c + 1 < wrapped.size() || more) {
          line.append(static_cast<std::size_t>(std::max(widths[c] - StringWidth(part), 0)), ' ');
        }
      }
      if (more) line += bar + "…";
      out.push_back(core::tui::TruncateWidth(line, width, "…"));
    }
    if (header && r == 0) {
      std::vector<std::string> dashes;
      for (int w : widths) dashes.push_back(Repeat("─", w));
      out.push_back(st.rule.Render(core::tui::Truncate(base::Join(dashes, "─┼─"), width)));
    }
  }
  return out;
}

std::vector<std::string> renderMarkdown(std::string_view input, int width, const mdStyles& st,
                                        std::stop_token stop) {
  std::string text;
  text.reserve(input.size());
  for (std::size_t from = 0;;) {
    const std::size_t crlf = input.find("\r\n", from);
    text.append(input.substr(from, crlf - from));
    if (crlf == std::string_view::npos) break;
    from = crlf + 1;  // the LF stays
  }
  const std::vector<std::string_view> lines = LineViews(text);
  const int w = std::max(width, 20);
  const std::size_t n = lines.size();
  std::vector<std::string> out;
  auto separate = [&out] {
    if (!out.empty() && !out.back().empty()) out.emplace_back();
  };
  auto append = [&out](std::vector<std::string> more) {
    out.insert(out.end(), std::make_move_iterator(more.begin()),
               std::make_move_iterator(more.end()));
  };
  auto trimmed = [&lines](std::size_t i) { return base::TrimSpace(lines[i]); };
  auto item = [](std::string_view line) { return RE2::PartialMatch(line, mdItem()); };

  std::string rule;
  std::size_t i = 0;
  while (i < n && !stop.stop_requested()) {
    const std::string_view line = lines[i];
    const std::string_view t = trimmed(i);
    std::string fence, hashes, title;
    if (t.empty()) {
      ++i;
    } else if (RE2::PartialMatch(line, mdFence(), &fence)) {
      separate();
      for (++i; i < n && !trimmed(i).starts_with(fence) && !stop.stop_requested(); ++i) {
        std::string code = "  ";
        for (char c : lines[i]) code.append(c == '\t' ? "    " : std::string_view(&c, 1));
        out.push_back(st.codeBlock.Render(core::tui::Truncate(code, w)));
      }
      if (i < n) ++i;
      separate();
    } else if (RE2::PartialMatch(line, mdHeading(), &hashes, &title)) {
      const Style& role = hashes.size() == 1 ? st.h1 : hashes.size() == 2 ? st.h2 : st.h3;
      separate();
      append(wrapSegments(parseInline(title, role, st), w, "", "", stop));
      out.emplace_back();
      ++i;
    } else if (isRule(line)) {
      separate();
      if (rule.empty()) rule = st.rule.Render(Repeat("─", w));  // the same for every rule
      out.push_back(rule);
      out.emplace_back();
      ++i;
    } else if (t.starts_with('|')) {
      std::vector<std::string> rows;
      for (; i < n && trimmed(i).starts_with('|') && !stop.stop_requested(); ++i) {
        rows.emplace_back(trimmed(i));
      }
      separate();
      append(renderTable(rows, w, st, stop));
      out.emplace_back();
    } else if (t.starts_with('>')) {
      std::vector<std::string> pieces;
      for (; i < n && trimmed(i).starts_with('>') && !stop.stop_requested(); ++i) {
        pieces.push_back(Trim(trimmed(i).substr(1)));
      }
      separate();
      const std::string bar = st.quote.Render("│ ");
      append(wrapSegments(parseInline(base::Join(pieces, " "), st.quote, st), w, bar, bar, stop));
      out.emplace_back();
    } else if (item(line)) {
      separate();
      auto bullet_marker = [](const std::string& m) { return m == "-" || m == "*" || m == "+"; };
      std::string indent, marker, rest;
      RE2::PartialMatch(line, mdItem(), &indent, &marker, &rest);
      const bool bullets = bullet_marker(marker);
      while (i < n && !stop.stop_requested() &&
             RE2::PartialMatch(lines[i], mdItem(), &indent, &marker, &rest)) {
        if (indent.empty() && bullet_marker(marker) != bullets) break;
        int indent_width = 0;
        for (char c : indent) indent_width += c == '\t' ? 4 : 1;
        std::vector<std::string> pieces = {rest};
        for (++i; i < n && !stop.stop_requested(); ++i) {
          const std::string_view next = lines[i];
          if (trimmed(i).empty() || item(next) || !(next[0] == ' ' || next[0] == '\t') ||
              RE2::PartialMatch(next, mdFence())) {
            break;
          }
          pieces.emplace_back(trimmed(i));
        }
        const std::string shown = bullet_marker(marker) ? "•" : marker;
        // Nesting is shown up to half the width: a deeper indentation
        // would leave the text no room, and every wrapped line would
        // repeat an indentation as wide as the source's.
        const std::string pad = Repeat("  ", std::min(indent_width / 2, w / 4));
        const std::string first = pad + st.bullet.Render(shown) + " ";
        const std::string cont =
            pad + std::string(static_cast<std::size_t>(StringWidth(shown) + 1), ' ');
        append(
            wrapSegments(parseInline(base::Join(pieces, " "), st.text, st), w, first, cont, stop));
        if (i + 1 < n && trimmed(i).empty() && item(lines[i + 1])) ++i;
      }
      out.emplace_back();
    } else {
      std::vector<std::string> gathered;
      for (; i < n && !stop.stop_requested(); ++i) {
        const std::string_view l = lines[i];
        const std::string_view lt = trimmed(i);
        bool ends = lt.empty() || RE2::PartialMatch(l, mdFence()) ||
                    RE2::PartialMatch(l, mdHeading()) || isRule(l) || lt.starts_with('|') ||
                    lt.starts_with('>') || (!gathered.empty() && item(l));
        if (ends && !gathered.empty()) break;
        gathered.emplace_back(lt);
      }
      append(wrapSegments(parseInline(base::Join(gathered, " "), st.text, st), w, "", "", stop));
      out.emplace_back();
    }
  }
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

}  // namespace qob::tui
