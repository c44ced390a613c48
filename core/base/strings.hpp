#pragma once

// Small text helpers over bytes that many packages need: joining lists,
// replacing every occurrence, ASCII lower case and splitting a text into
// its lines. They treat text as bytes (no Unicode rules: see unicode.hpp
// for those). Pure functions; any thread.

#include <string>
#include <string_view>
#include <vector>

namespace qob::base {

// The items with sep between each two of them; empty for no items.
std::string Join(const std::vector<std::string>& items, std::string_view sep);

// The items joined with ", ", as messages list names.
std::string JoinComma(const std::vector<std::string>& items);

// text with every occurrence of from replaced by to, left to right and
// without looking at what was put in; an empty from changes nothing.
std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to);

// c, or its lower-case letter when c is an ASCII upper-case letter.
char LowerAscii(char c);
// text with the ASCII upper-case letters made lower case; other bytes,
// UTF-8 sequences among them, unchanged.
std::string LowerAscii(std::string_view text);

// text split at every line feed: a final line feed gives a last, empty
// line, and the empty text is one empty line. JoinLines undoes it.
std::vector<std::string> SplitLines(std::string_view text);
// The lines with a line feed between each two of them.
std::string JoinLines(const std::vector<std::string>& lines);

}  // namespace qob::base
