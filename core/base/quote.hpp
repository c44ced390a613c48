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

// The error of Unquote for a text that is not a valid quoted literal.
inline const Error ErrSyntax = Sentinel("invalid syntax");

// The inverse of Quote for a double-quoted text (also accepts \u, \U, \x,
// octal \NNN escapes, a single-quoted character and a back-quoted raw text,
// whose carriage returns are dropped); ErrSyntax otherwise. Raw bytes of
// invalid UTF-8 inside quotes come out as U+FFFD; \xNN gives the byte itself.
Result<std::string> Unquote(std::string_view quoted);

// The "%v" form of a list of texts: "[a b c]"; "[]" for none.
std::string FormatList(const std::vector<std::string>& items);

}  // namespace qob::base
