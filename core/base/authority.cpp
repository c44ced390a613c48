/*
 * Cuts URLs, authorities and network addresses into views by searching for delimiters, and tests a
 * host for loopback. The authority part that SplitURL returns has the form ParseAuthority takes.
 * ParseAuthority is the lenient splitter and SplitHostPort the strict one: "a:b:c" gives the first
 * host "a" and port "b:c", while the second fails with too many colons. No text is copied for the
 * results, so the input must outlive them.
 */
#include "core/base/authority.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <expected>
#include <string>

#include "core/base/unicode.hpp"

namespace qob::base {

std::optional<URLParts> SplitURL(std::string_view text) {
  const std::size_t sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  std::string_view after = text.substr(sep + 3);
  // Without a delimiter the search gives npos, and substr(npos) would throw below; the size makes
  // rest empty instead.
  const std::size_t end = std::min(after.find_first_of("/?#"), after.size());
  return URLParts{text.substr(0, sep), after.substr(0, end), after.substr(end)};
}

std::optional<Authority> ParseAuthority(std::string_view authority) {
  Authority a;
  a.hostport = authority;
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    a.has_userinfo = true;
    a.userinfo = authority.substr(0, at);
    a.hostport = authority.substr(at + 1);
  }
  // Keeps the leading ":" so that "host:" (a port that is empty) stays distinct from "host" (no
  // port).
  std::string_view after_host;
  if (a.hostport.starts_with('[')) {
    const std::size_t close = a.hostport.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // For "[::1]:5000" close is 4, so three characters, "::1", are taken.
    a.host = a.hostport.substr(1, close - 1);
    after_host = a.hostport.substr(close + 1);
    if (!after_host.empty() && after_host.front() != ':') return std::nullopt;
  } else {
    const std::size_t colon = a.hostport.find(':');
    a.host = a.hostport.substr(0, colon);
    if (colon != std::string_view::npos) after_host = a.hostport.substr(colon);
  }
  if (!after_host.empty()) {
    a.has_port = true;
    a.port = after_host.substr(1);
  }
  return a;
}

Result<HostPort> SplitHostPort(std::string_view address) {
  auto fail = [](const char* reason) { return std::unexpected(NewError(reason)); };
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  HostPort hp;
  hp.port = address.substr(colon + 1);
  std::size_t no_open_from = 0;   // no "[" may appear from here on
  std::size_t no_close_from = 0;  // no "]" may appear from here on
  // A colon was found, so address is not empty and front() is valid.
  if (address.front() == '[') {
    const std::size_t close = address.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    if (close + 1 != colon) {
      // "[::1]" has no port; "[::1]:1:2" has a second one.
      const bool colon_follows = close + 1 < address.size() && address[close + 1] == ':';
      return fail(colon_follows ? "too many colons in address" : "missing port in address");
    }
    hp.host = address.substr(1, close - 1);
    // Steps over the one legal bracket pair: in "[a[b]:80" the search from 1 still finds the
    // second "[" at 2. Both searches run to the end of address, so brackets in the port fail too.
    no_open_from = 1;
    no_close_from = close + 1;
  } else {
    hp.host = address.substr(0, colon);
    if (hp.host.find(':') != std::string_view::npos) return fail("too many colons in address");
  }
  if (address.find('[', no_open_from) != std::string_view::npos) {
    return fail("unexpected '[' in address");
  }
  if (address.find(']', no_close_from) != std::string_view::npos) {
    return fail("unexpected ']' in address");
  }
  return hp;
}

bool IsLoopbackHost(std::string_view host) {
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  if (EqualFold(host, "localhost")) return true;
  // inet_pton needs a terminated string, which a view does not promise.
  const std::string h(host);
  in_addr v4{};
  if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    // Comparing the binary form accepts every spelling of the address, such as "0:0:0:0:0:0:0:1".
    return std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
  }
  return false;
}

}  // namespace qob::base
