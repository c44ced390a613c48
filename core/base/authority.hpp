#pragma once

// The one splitter of absolute URLs into scheme, authority and rest, of an
// authority into user information, host and port, and of "host:port"
// network addresses, and the test of a loopback host. They only cut text: no
// escape is decoded and no host name is checked. The views they return point into the text given.
// Pure functions; any thread.

#include <optional>
#include <string_view>

#include "core/base/error.hpp"

namespace qob::base {

// An absolute URL cut as "scheme://authority rest".
struct URLParts {
  std::string_view scheme;     // as written: not empty, letter case kept
  std::string_view authority;  // up to the first "/", "?" or "#"; may be empty
  std::string_view rest;       // path, query and fragment as written; may be empty
};

// The parts of text split at its first "://"; nothing when it has none or
// nothing before it.
std::optional<URLParts> SplitURL(std::string_view text);

// An authority cut as "[userinfo@]host[:port]".
struct Authority {
  bool has_userinfo = false;
  std::string_view userinfo;  // before the last "@"
  std::string_view hostport;  // after the last "@": host and port as written
  std::string_view host;      // without the brackets of an IPv6 literal
  bool has_port = false;      // a ":" follows the host (the port may be empty)
  std::string_view port;      // after that ":", as written (not checked)
};

// Cuts an authority: the user information ends at the last "@"; a host
// that starts with "[" ends at the first "]", which must close the text or
// be followed by ":"; any other host ends at its first ":". Nothing for an
// unclosed "[" or text after "]" that is not a port.
std::optional<Authority> ParseAuthority(std::string_view authority);

// A network address "host:port" or "[host]:port".
struct HostPort {
  std::string_view host;  // without brackets; may be empty
  std::string_view port;  // may be empty
};

// Splits a network address strictly: the port follows the last ":", a host
// with a ":" must be bracketed, and brackets may only enclose the host.
// Fails with one of "missing port in address", "missing ']' in address",
// "too many colons in address", "unexpected '[' in address" or "unexpected
// ']' in address".
Result<HostPort> SplitHostPort(std::string_view address);

// True when host (brackets allowed) is "localhost" in any letter case, an
// address in 127.0.0.0/8 or ::1: the one loopback rule of every transport
// and registry address.
bool IsLoopbackHost(std::string_view host);

}  // namespace qob::base
