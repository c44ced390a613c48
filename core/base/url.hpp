#pragma once

// Percent-encoding of URL parts and form-encoded queries: the one reader and
// writer of "%XX" escapes for every URL, query and form that comes from
// outside (registry links, web requests, the page bridge's local URLs).
// Pure functions; any thread.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.hpp"

namespace qob::base {

// Escapes text for a query name or value, or a form field: ASCII letters,
// digits and "-_.~" stay, a blank becomes "+", every other byte %XX (upper
// case hex digits).
std::string QueryEscape(std::string_view text);

// Escapes text as QueryEscape does, but a blank as %20: only the unreserved
// characters stay, so the result is safe in any part of a URL and inside a
// quoted attribute.
std::string PercentEncode(std::string_view text);

// Decodes every %XX escape (either case of hex digit); with plus_as_space a
// "+" becomes a blank (form encoding). A "%" that is not followed by two hex
// digits fails with "invalid URL escape %q" naming the escape (the "%" and
// at most two bytes after it). Decoded bytes are not checked for UTF-8.
Result<std::string> PercentDecode(std::string_view text, bool plus_as_space);

// The name and value pairs of a form-encoded query ("a=1&b=x+y"), in their
// order; a pair without "=" has an empty value and empty pairs are skipped.
// A pair whose name or value does not decode is left out, and so is one
// that holds a ";" when semicolon_is_error is set; error is the first such
// failure ("invalid semicolon separator in query" for a ";"), empty when
// every pair was read.
struct ParsedQuery {
  std::vector<std::pair<std::string, std::string>> pairs;
  Error error;
};
ParsedQuery ParseQuery(std::string_view raw, bool semicolon_is_error);

}  // namespace qob::base
