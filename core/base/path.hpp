#pragma once

// Lexical operations on slash-separated paths, as the payload, registry and
// recipe paths are written. Nothing here touches the file system.

#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"

namespace qob::base::path {

// The shortest path equal to p: repeated slashes collapsed, "." elements
// dropped, an element followed by ".." removed, ".." at the root of an
// absolute path dropped, a trailing slash dropped; "." for an empty result.
std::string Clean(std::string_view p);

// The non-empty elements joined by "/" and cleaned; "" when all are empty.
std::string Join(const std::vector<std::string_view>& elements);

// The last element (trailing slashes dropped); "." for "", "/" for "/".
std::string Base(std::string_view p);

// All but the last element, cleaned; "." when there is no slash.
std::string Dir(std::string_view p);

// The suffix of the last element from its last "." on; "" when it has none.
std::string Ext(std::string_view p);

// True when p begins with "/".
bool IsAbs(std::string_view p);

// The path of target relative to base (both cleaned first): an error
// "Rel: can't make <target> relative to <base>" when one is absolute and the
// other is not, or when base needs ".." that cannot be resolved.
Result<std::string> Rel(std::string_view base, std::string_view target);

// The error of a malformed pattern.
inline const Error ErrBadPattern = Sentinel("syntax error in pattern");

// Shell-style match of name against pattern: "*" any run of non-slash
// characters, "?" one non-slash character, "[...]" a class (with "^" for
// negation and ranges a-z), "\" escapes the next character. A malformed
// pattern returns ErrBadPattern (also when the name does not match).
Result<bool> Match(std::string_view pattern, std::string_view name);

}  // namespace qob::base::path
