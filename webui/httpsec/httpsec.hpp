#pragma once

// The request-safety rules of a web UI: the response headers every answer
// carries, the host check against DNS rebinding, the validation of a
// target to return to, and the cookie path of a base path. No state: every
// function is pure and the handler of Headers keeps only its options, so
// all are safe for any number of concurrent requests.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace qob::webui::httpsec {

// The handlers of the web UI: one request in, its answer filled in.
using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

// The policy Headers sends when HeaderOptions::CSP is empty.
inline constexpr std::string_view kDefaultCSP =
    "default-src 'self'; img-src 'self' data:; object-src 'none'; base-uri 'none'; "
    "frame-ancestors 'none'; form-action 'self'";

struct HeaderOptions {
  std::string CSP{};  // the Content-Security-Policy value; empty: kDefaultCSP
  bool TLS = false;   // reached over HTTPS: send Strict-Transport-Security
  // Path prefixes whose answers may be cached (plain prefix test).
  std::vector<std::string> CacheablePrefixes{};
};

// A handler that sets the security headers (replacing earlier values), then
// calls next, which may still change them.
Handler Headers(Handler next, HeaderOptions options);

// Whether a Host header value may reach the UI: IP literals, "localhost"
// and names below it always; other names only when listed in allowed
// (compared without letter case and one trailing dot). An empty host never.
bool HostAllowed(std::string_view host, const std::vector<std::string>& allowed);

// The host name of an absolute URL without port and IPv6 brackets; "" when
// it does not parse.
std::string HostOf(std::string_view public_url);

// Whether the host gate runs: always for a UI with a login, whether or not
// names are listed (they only add to what HostAllowed admits).
bool GateActive(bool has_login, const std::vector<std::string>& allowed);

// next when it is a safe local target below base_path (one "/", no scheme
// or host, no control characters or backslashes, not one of exclude once
// base_path is removed), else base_path + "/".
std::string SafeNext(std::string_view next, std::string_view base_path,
                     const std::vector<std::string>& exclude);

// base_path without one trailing "/", then "/": "" and "/" give "/".
std::string CookiePath(std::string_view base_path);

}  // namespace qob::webui::httpsec
