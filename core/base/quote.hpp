#pragma once

// Go-style quoting of texts for messages: the "%q" and "%v" of message formats.

#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"

namespace qob::base {

// The text in double quotes with backslash escapes: \a \b \f \n \r \t \v \\ \"
// for those characters, \xNN for each byte of invalid UTF-8 and for other
// ASCII controls, \uNNNN or \UNNNNNNNN for runes that are not printable
// (printable: Unicode categories L, M, N, P, S and the ASCII space), every
// other rune as it stands.
std::string Quote(std::string_view text);

// The inverse of Quote for a double-quoted text (also accepts \u, \U, \x,
// octal \NNN escapes and a back-quoted raw text); "invalid syntax" otherwise.
Result<std::string> Unquote(std::string_view quoted);

// The "%v" form of a list of texts: "[a b c]"; "[]" for none.
std::string FormatList(const std::vector<std::string>& items);

}  // namespace qob::base
