#pragma once

// Measuring, cutting and wrapping text that may carry SGR escape sequences
// (the styled text of the frame): escapes take no cells, wide characters
// take two, combining marks none (utf8proc). Pure functions, safe on any
// thread.

#include <string>
#include <string_view>
#include <vector>

#include "core/base/strings.hpp"

namespace qob::core::tui {

// The length of the escape sequence at the front of text (CSI up to its
// final byte, or ESC and one more byte); 0 when text does not start with
// ESC.
std::size_t EscapeLength(std::string_view text);

// The cells one rune takes (0, 1 or 2).
int RuneWidth(char32_t rune);

// The display width of text: its runes' cells, escapes not counted. Line
// feeds count nothing; callers measure one line at a time.
int StringWidth(std::string_view text);

// The widest line of a block (lines split at line feeds).
int BlockWidth(std::string_view block);

// text cut to at most width cells; when something is cut, tail (counted in
// the width) ends the text, and what follows the cut is dropped, its
// escape sequences too: one reset ends a text that held any before the
// cut, so that no style runs on. Reads text only up to the cut.
std::string TruncateWidth(std::string_view text, int width, std::string_view tail = "");

// One line word-wrapped to width cells: breaks at spaces (the spaces at a
// break are dropped), words wider than width are split hard. A line that
// fits is returned unchanged; width below 1 returns the line.
std::vector<std::string> WordWrap(std::string_view line, int width);

// text split at line feeds (an empty text is one empty line), and lines
// joined with line feeds: the helpers of core/base/strings.hpp.
using base::JoinLines;
using base::SplitLines;

}  // namespace qob::core::tui
