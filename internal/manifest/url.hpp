#pragma once

// A URL parser for the project-link rule (and the recipe's input URLs) that
// accepts exactly what those rules need to tell apart, following the common URL grammar
// "scheme:[//[userinfo@]host]path[?query][#fragment]" with the checks of the
// usual strict parsers (no control characters, valid percent escapes, a
// host of allowed characters with an optional numeric port).

#include <string>
#include <string_view>

#include "core/base/error.hpp"

namespace qob::manifest {

struct URL {
  std::string Scheme;  // lower case; empty for a reference without scheme
  std::string Opaque;  // the text after "scheme:" when it does not begin with "/"
  std::string Host;    // host with port, as written; the userinfo is dropped
  std::string Path;    // as written (escapes are checked, not decoded)
  std::string RawQuery;
  std::string Fragment;  // as written
};

// Parses text; an error names what is malformed.
base::Result<URL> ParseURL(std::string_view text);

// True when text parses, its scheme is http or https (any case) and its host
// is non-empty.
bool IsHTTPURL(std::string_view text);

}  // namespace qob::manifest
