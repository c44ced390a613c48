#include "internal/cliutil/output.hpp"

#include <algorithm>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <string_view>

#include "core/base/strings.hpp"
#include "core/base/unicode.hpp"

namespace qob::cliutil {
namespace {

constexpr std::size_t kPadding = 2;

struct Cell {
  std::string_view text;
  std::size_t width = 0;   // code points of text
  std::size_t column = 0;  // width of the cell's column; unused for a line's last cell
};

struct Line {
  std::vector<Cell> cells;  // never empty; the last one belongs to no column
  bool terminated = false;  // ended by a newline (or form feed)
  bool block_end = false;   // ended by a form feed: no column crosses it
};

// Splits text into lines of cells as a tab-aligning writer does: tab and
// vertical tab end a cell, newline and form feed end a line.
std::vector<Line> SplitLines(std::string_view text) {
  std::vector<Line> lines(1);
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != '\t' && text[i] != '\v' && text[i] != '\n' &&
        text[i] != '\f') {
      continue;
    }
    std::string_view cell = text.substr(start, i - start);
    lines.back().cells.push_back(Cell{cell, base::RuneCount(cell)});
    start = i + 1;
    if (i < text.size() && (text[i] == '\n' || text[i] == '\f')) {
      lines.back().terminated = true;
      lines.back().block_end = text[i] == '\f';
      lines.emplace_back();
    }
  }
  // The text after the last line end; empty when text ends with one.
  if (lines.back().cells.size() == 1 && lines.back().cells[0].text.empty()) lines.pop_back();
  return lines;
}

// Sets the column width of every cell: for each column k, each maximal run
// of consecutive lines that have more than k cells before their last (and
// no form feed between them) shares the widest of its cells plus padding.
void MeasureColumns(std::vector<Line>& lines) {
  std::size_t columns = 0;
  for (const Line& line : lines) columns = std::max(columns, line.cells.size() - 1);
  for (std::size_t k = 0; k < columns; ++k) {
    std::size_t i = 0;
    while (i < lines.size()) {
      if (lines[i].cells.size() - 1 <= k) {
        ++i;
        continue;
      }
      std::size_t end = i;
      std::size_t width = 0;
      while (end < lines.size() && lines[end].cells.size() - 1 > k) {
        width = std::max(width, lines[end].cells[k].width + kPadding);
        if (lines[end++].block_end) break;
      }
      for (; i < end; ++i) lines[i].cells[k].column = width;
    }
  }
}

std::string FormatLine(const Line& line) {
  std::string out;
  for (std::size_t k = 0; k < line.cells.size(); ++k) {
    const Cell& cell = line.cells[k];
    out.append(cell.text);
    if (k + 1 < line.cells.size()) out.append(cell.column - cell.width, ' ');
  }
  if (line.terminated) out.push_back('\n');
  return out;
}

}  // namespace

base::Error Table(base::Writer& w, const std::vector<std::string>& header,
                  const std::vector<std::vector<std::string>>& rows) {
  auto append_row = [](std::string& text, const std::vector<std::string>& cells) {
    text += base::Join(cells, "\t");
    text.push_back('\n');
  };
  std::string text;
  append_row(text, header);
  for (const auto& row : rows) append_row(text, row);

  std::vector<Line> lines = SplitLines(text);
  MeasureColumns(lines);
  for (const Line& line : lines) {
    if (base::Error err = w.Write(FormatLine(line))) return err;
  }
  return w.Flush();
}

base::Error JSON(base::Writer& w, const base::json::Value& value) {
  base::Result<std::string> text = base::json::Encode(value);
  if (!text) return text.error();
  text->push_back('\n');
  if (base::Error err = w.Write(*text)) return err;
  return w.Flush();
}

}  // namespace qob::cliutil
