#pragma once

// The terminal Markdown renderer: turns one Markdown text (the program's
// manual, package manuals, attestation reports) into styled lines for a
// panel of a given width. It knows fenced code, headings, thematic
// breaks, pipe tables, block quotes, bullet and numbered lists and
// paragraphs, and the inline runs code, strong, emphasis and link labels;
// everything else is paragraph text. Pure functions over patterns compiled
// once; safe on any thread. The text must already be sanitised
// (core/tui/sanitize.hpp): escapes in it would reach the terminal.

#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/tui/kit.hpp"
#include "core/tui/style.hpp"

namespace qob::tui {

// The thirteen text styles of the renderer; none sets a background.
struct mdStyles {
  core::tui::Style h1, h2, h3, text, bold, em, code, codeBlock, link, quote, rule, bullet,
      tableHead;
};
mdStyles newMDStyles(const core::tui::Theme& theme);

// One inline run.
struct segment {
  std::string text;
  core::tui::Style style;
};

// text as output lines of at most width columns (at least 20); a line may
// carry styling escapes. An empty text gives no lines. Once stop is
// requested the rendering ends early with the lines so far (which the
// caller drops).
std::vector<std::string> renderMarkdown(std::string_view text, int width, const mdStyles& st,
                                        std::stop_token stop = {});

// The inline runs of text: code, strong and emphasis (base plus bold or
// italic) and link labels; the rest in base.
std::vector<segment> parseInline(std::string_view text, const core::tui::Style& base,
                                 const mdStyles& st);

// segments word-wrapped to width with a first-line and a continuation
// prefix (both already styled); words that cannot fit are split.
std::vector<std::string> wrapSegments(const std::vector<segment>& segments, int width,
                                      const std::string& first, const std::string& rest,
                                      std::stop_token stop = {});

// A pipe table (rows trimmed) laid out in columns that shrink to width
// (down to 8 columns each). Only the columns that start within width are
// laid out (the last one cut at the edge), and a row shows the cells it
// has: the work and the lines are bounded by what the panel shows, however
// many columns or ragged rows the table has.
std::vector<std::string> renderTable(const std::vector<std::string>& rows, int width,
                                     const mdStyles& st, std::stop_token stop = {});

// An estimate of renderMarkdown's work on text at width, in bytes made or
// read: the text once, an output line of width cells for each of its
// lines, and the strings of each table cell; linear in the text and
// cheap to count (a few scans).
std::size_t renderCost(std::string_view text, int width);

// Whether line is a thematic break: at least three of one of "-", "*",
// "_" and nothing else but spaces.
bool isRule(std::string_view line);

}  // namespace qob::tui
