#pragma once

// Markdown pages of one construct each, at a given size, for the
// renderer's time tests and its benchmark: every form the block and
// inline parsers take, and the shapes that cost most (a table cell, an
// indentation or a marker as large as the page).

#include <string>
#include <vector>

namespace qob::tui::speed {

// The largest manual page qob shows.
inline constexpr std::size_t kManualPageLimit = 1u << 20;

struct page {
  std::string name;
  std::string text;
};

// unit repeated until the text holds at least size bytes, between head
// and tail.
inline std::string fill(const std::string& head, const std::string& unit, std::size_t size,
                        const std::string& tail = "") {
  std::string text = head;
  while (text.size() + tail.size() < size) text += unit;
  return text + tail;
}

inline std::vector<page> constructPages(std::size_t size) {
  const std::size_t half = size / 2;
  return {
      {"one-row table", fill("| key | ", "word ", size, "|\n")},
      {"one-row table with a header", fill("| a | b |\n|---|---|\n| key | ", "word ", size, "|\n")},
      {"one-row table of eight wide cells",
       [&] {
         std::string row = "|";
         for (int c = 0; c < 8; ++c) row += fill(" ", "word ", size / 8, " |");
         return row + "\n";
       }()},
      {"one-row table of many cells", fill("", "| cell ", size, "|\n")},
      {"table of many rows",
       fill("| a | b | c |\n|---|---|---|\n", "| one | two | three |\n", size)},
      {"bullet list", fill("", "- an item of a few words\n", size)},
      {"numbered list", fill("", "12. an item of a few words\n", size)},
      {"nested list", fill("", "- top\n  - nested\n    - deeper item\n", size)},
      {"one deeply indented item", std::string(half, ' ') + fill("- ", "word ", half)},
      {"one item of many continuations", fill("- first\n", "  continued words\n", size)},
      {"block quote", fill("", "> quoted words\n", size)},
      {"fenced code", fill("```\n", "code line\n", size, "```\n")},
      {"one code line", fill("```\n", "code ", size, "\n```\n")},
      {"links", fill("", "[label](https://x.example/) ", size)},
      {"inline runs", fill("", "**strong** *em* `code` __also__ ", size)},
      {"unclosed markers", fill("", "[ *a* ` b ", size)},
      {"one long word", std::string(size, 'w')},
      {"wide text", fill("", "漢字かな ", size)},
      {"combining text", fill("", "e\u0301e\u0301e\u0301 ", size)},
      {"one combining mark word", fill("a", "\u0301", size)},
      {"headings", fill("", "## a heading\n", size)},
      {"one long heading", fill("# ", "word ", size)},
      {"rules", fill("", "---\n", size)},
      {"paragraph lines", fill("", "a line of a paragraph\n", size)},
      {"blank lines", std::string(size, '\n')},
      {"crlf lines", fill("", "a line\r\n\r\n", size)},
  };
}

// Tables of the shapes that cost most when the work follows the table's
// rows by columns rather than what the panel shows, each near size bytes.
inline std::vector<page> tableShapes(std::size_t size) {
  // A first row of n empty cells, then n rows of one cell.
  const std::size_t ragged = size / 6;
  std::string wide_row = "|";
  for (int c = 0; c < 1000; ++c) wide_row += " c |";
  return {
      {"ragged", std::string("|") + fill("", " |", 2 * ragged) + "\n" +
                     fill("", "| x |\n", size - 2 * ragged)},
      {"1,000 columns and one long cell",
       wide_row + "\n" + fill("| ", "word ", size - wide_row.size(), " |\n")},
      {"1,000 columns of many rows", fill("", wide_row + "\n", size)},
      {"10,000 rows",
       [] {
         std::string t = "| a | b | c |\n|---|---|---|\n";
         for (int r = 0; r < 10000; ++r) t += "| one | two | three |\n";
         return t;
       }()},
      {"one huge cell", fill("| ", "word ", size, " |\n")},
      {"one huge word in a cell", "| " + std::string(size, 'w') + " |\n"},
      {"nested constructs in cells",
       fill("| a | b |\n|---|---|\n",
            "| **bold *em* `code`** [link](https://x.example/) | > quote - item # head ``` "
            "*open **unclosed `tick |\n",
            size)},
  };
}

}  // namespace qob::tui::speed
