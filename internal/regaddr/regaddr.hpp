#pragma once

// Registry addresses as users type them: Normalize gives the one form used
// for lookups and storage (credentials, named sources, the administration
// client, registry-level clients), and PlainHTTP decides whether a registry
// is spoken to over plain HTTP instead of HTTPS. Full references are not
// run through these rules; the OCI client parses them itself.
//
// Both functions are pure apart from reading the environment and may be
// called from any thread.

#include <string>
#include <string_view>

namespace qob::regaddr {

// The address without surrounding white space, without one leading
// "https://" or "http://" (lower case only), without one trailing "/", and
// with the part before the first "/" (host and port) in lower case; what
// follows that "/" is kept as it is.
std::string Normalize(std::string_view value);

// True when ZORVIK_PLAIN_HTTP is "true" (any letter case) or "1", and
// otherwise exactly when the normalised name's host is "localhost",
// "127.0.0.1" or "::1" (an IPv6 address in brackets or not), with or
// without a port and a path after it.
bool PlainHTTP(std::string_view registry_name);

}  // namespace qob::regaddr
