#include "internal/regaddr/regaddr.hpp"

#include <cstdlib>

#include "core/base/authority.hpp"
#include "core/base/unicode.hpp"

namespace qob::regaddr {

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
  const std::string_view hostport = std::string_view(name).substr(0, name.find('/'));
  base::Result<base::HostPort> split = base::SplitHostPort(hostport);
  std::string_view host = split ? split->host : hostport;
  // "[::1]" without a port is ::1 as much as "[::1]:5000" is.
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  // Only the usual names of this machine: another loopback address
  // (127.0.0.2) is how a registry with TLS on loopback is reached.
  return host == "localhost" || host == "127.0.0.1" || host == "::1";
}

}  // namespace qob::regaddr
