/*
 * Splits, compares and resolves http and https URLs as text, and finds the next page of a listing
 * in Link headers. Split does the parsing; Origin and Resolve build on it and turn its failure
 * into an empty string or an unchanged ref. NextPage chains NextLink, Resolve and Origin, so that
 * a listing is followed only within the origin where it began.
 */
#include "internal/oci/url.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>

#include <cstring>
#include <optional>

#include "core/base/authority.hpp"
#include "core/base/quote.hpp"
#include "core/base/strings.hpp"
#include "core/base/unicode.hpp"

namespace qob::oci::url {
namespace {

base::Error Invalid(std::string_view url) {
  return base::NewError("invalid URL " + base::Quote(url));
}

}  // namespace

base::Result<Parts> Split(std::string_view url) {
  std::optional<base::URLParts> cut = base::SplitURL(url);
  if (!cut) return std::unexpected(Invalid(url));
  Parts p;
  p.scheme = base::LowerAscii(cut->scheme);
  if (p.scheme != "http" && p.scheme != "https") return std::unexpected(Invalid(url));
  p.authority = std::string(cut->authority);
  p.rest = cut->rest.empty() ? "/" : std::string(cut->rest);
  // A rest such as "?x=1" becomes "/?x=1", so Resolve can count on finding a slash in it.
  if (p.rest.front() != '/') p.rest.insert(0, "/");
  std::optional<base::Authority> authority = base::ParseAuthority(cut->authority);
  if (!authority || authority->has_userinfo || authority->host.empty()) {
    return std::unexpected(Invalid(url));
  }
  // An empty port passes this loop and is replaced by the scheme's default below; "h:x" fails
  // here.
  for (char c : authority->port) {
    if (c < '0' || c > '9') return std::unexpected(Invalid(url));
  }
  p.host = base::LowerAscii(authority->host);
  p.port =
      authority->port.empty() ? (p.scheme == "https" ? "443" : "80") : std::string(authority->port);
  return p;
}

std::string Origin(std::string_view url) {
  base::Result<Parts> p = Split(url);
  if (!p) return "";
  // Only an IPv6 host holds a colon, and Split stored it without brackets; they are put back so
  // that "::1" with port 5 reads "[::1]:5".
  const bool v6 = p->host.find(':') != std::string::npos;
  return p->scheme + "://" + (v6 ? "[" + p->host + "]" : p->host) + ":" + p->port;
}

std::string Resolve(std::string_view base, std::string_view ref) {
  if (Split(ref)) return std::string(ref);
  base::Result<Parts> b = Split(base);
  if (!b) return std::string(ref);
  // Must come before the test for a single slash, which would also match and turn the host into a
  // path.
  if (ref.starts_with("//")) return b->scheme + ":" + std::string(ref);
  const std::string origin = b->scheme + "://" + b->authority;
  if (ref.starts_with('/')) return origin + std::string(ref);
  // The query goes first because it may hold slashes: "/tags/list?last=a/b" must give the
  // directory "/tags/", not "/tags/list?last=a/".
  std::string dir = b->rest.substr(0, b->rest.find_first_of("?#"));
  dir = dir.substr(0, dir.rfind('/') + 1);
  return origin + dir + std::string(ref);
}

std::string NextLink(const std::vector<std::string_view>& values) {
  for (std::string_view value : values) {
    // `<target>; rel="next", <other>; rel="prev"`: each link's parameters
    // run up to the next "<".
    std::size_t open = value.find('<');
    while (open != std::string_view::npos) {
      const std::size_t close = value.find('>', open);
      // An unclosed "<" ends the scan of this value only; the next header value is still read.
      if (close == std::string_view::npos) break;
      const std::string_view target = value.substr(open + 1, close - open - 1);
      const std::size_t next_open = value.find('<', close);
      std::string_view params =
          value.substr(close + 1, next_open == std::string_view::npos ? std::string_view::npos
                                                                      : next_open - close - 1);
      while (!params.empty()) {
        // Cutting at commas too drops the separator between links: `; rel="prev", ` yields an
        // empty piece, the rel parameter and another empty piece, and pieces without "=" are
        // skipped.
        const std::size_t end = params.find_first_of(";,");
        const std::string_view param = base::TrimSpace(params.substr(0, end));
        // Advances before the checks below, so their continue statements cannot loop on the same
        // parameter.
        params = end == std::string_view::npos ? std::string_view() : params.substr(end + 1);
        const std::size_t eq = param.find('=');
        if (eq == std::string_view::npos) continue;
        if (!base::EqualFold(base::TrimSpace(param.substr(0, eq)), "rel")) continue;
        std::string_view rel = base::TrimSpace(param.substr(eq + 1));
        // The size test keeps a lone quote from counting as both the opening and the closing one.
        if (rel.size() >= 2 && rel.front() == '"' && rel.back() == '"') {
          rel = rel.substr(1, rel.size() - 2);
        }
        // rel may list several relation types separated by blanks.
        while (!rel.empty()) {
          const std::size_t blank = rel.find(' ');
          if (base::EqualFold(rel.substr(0, blank), "next")) return std::string(target);
          if (blank == std::string_view::npos) break;
          rel.remove_prefix(blank + 1);
        }
      }
      open = next_open;
    }
  }
  return "";
}

base::Result<std::string> NextPage(std::string_view first_url, std::string_view page_url,
                                   const std::vector<std::string_view>& links) {
  const std::string link = NextLink(links);
  if (link.empty()) return std::string();
  std::string next = Resolve(page_url, link);
  // The link is resolved against the current page but compared with the first URL, so a listing
  // cannot drift to another origin page by page.
  if (Origin(next) != Origin(first_url)) {
    return std::unexpected(
        base::NewError(fmt::format("refusing a next page on another origin: {}", next)));
  }
  return next;
}

}  // namespace qob::oci::url
