#pragma once

// Writing YAML scalars. The reader (yaml.hpp) builds node trees; the few
// places that write YAML by hand quote their texts here, so that every file
// qob writes escapes the same characters in the same way.

#include <string>
#include <string_view>

namespace qob::base::yaml {

// The text as a YAML double-quoted scalar that reads back as the same text
// and keeps every value on its line: backslash, double quote, \n, \t and \r
// escaped; other C0 controls and DEL as \xNN; C1 controls, U+0085, U+00A0,
// the line and paragraph separators, U+FEFF and every other non-printable
// rune as \uNNNN or \UNNNNNNNN; invalid UTF-8 as \uFFFD.
std::string DoubleQuoted(std::string_view text);

}  // namespace qob::base::yaml
