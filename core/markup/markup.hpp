#pragma once

// Text put into markup that a program builds itself: one escaper per
// output language. Pure functions; any thread.

#include <string>
#include <string_view>

namespace qob::core::markup {

// text for HTML character data and quoted attribute values: &, <, >, "
// and ' as character references; every other byte as it is.
std::string EscapeHTML(std::string_view text);

// text for XML 1.0 character data and quoted attribute values (a property
// list, a desktop file's XML): &, <, >, " and ' as character references,
// and every character that XML 1.0 does not allow (controls other than
// tab, line feed and carriage return, U+FFFE, U+FFFF) and every byte that
// is not valid UTF-8 as U+FFFD, so that the document stays well-formed.
std::string EscapeXML(std::string_view text);

}  // namespace qob::core::markup
