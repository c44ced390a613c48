#include "internal/regaddr/regaddr.hpp"

#include <cstdlib>
#include <optional>

#include "core/base/unicode.hpp"

namespace qob::regaddr {
namespace {

// The host of "host:port" or "[host]:port" under the rules of Go's
// net.SplitHostPort; nothing when the text has no port or is malformed
// (a bare IPv6 address, brackets in the wrong place).
std::optional<std::string_view> SplitHost(std::string_view hostport) {
  const std::size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;  // missing port
  std::string_view host;
  std::size_t no_open_from = 0;   // no '[' may appear from here on
  std::size_t no_close_from = 0;  // no ']' may appear from here on
  if (hostport.front() == '[') {
    const std::size_t end = hostport.find(']');
    if (end == std::string_view::npos) return std::nullopt;
    // The last ':' must follow the first ']' directly.
    if (end + 1 != colon) return std::nullopt;
    host = hostport.substr(1, end - 1);
    no_open_from = 1;
    no_close_from = end + 1;
  } else {
    host = hostport.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return std::nullopt;  // too many colons
  }
  if (hostport.find('[', no_open_from) != std::string_view::npos) return std::nullopt;
  if (hostport.find(']', no_close_from) != std::string_view::npos) return std::nullopt;
  return host;
}

}  // namespace

std::string Normalize(std::string_view value) {
  std::string_view v = base::TrimSpace(value);
  if (v.starts_with("https://")) v.remove_prefix(8);
  if (v.starts_with("http://")) v.remove_prefix(7);
  if (v.ends_with('/')) v.remove_suffix(1);
  const std::size_t slash = v.find('/');
  if (slash == std::string_view::npos) return base::ToLower(v);
  return base::ToLower(v.substr(0, slash)) + std::string(v.substr(slash));
}

bool PlainHTTP(std::string_view registry_name) {
  if (const char* env = std::getenv("ZORVIK_PLAIN_HTTP")) {
    const std::string_view forced(env);
    if (base::EqualFold(forced, "true") || forced == "1") return true;
  }
  const std::string name = Normalize(registry_name);
  const std::string_view host = SplitHost(name).value_or(name);
  return host == "localhost" || host == "127.0.0.1" || host == "::1";
}

}  // namespace qob::regaddr
