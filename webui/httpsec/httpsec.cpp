#include "webui/httpsec/httpsec.hpp"

#include <arpa/inet.h>
#include <httplib.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "core/base/authority.hpp"
#include "core/base/unicode.hpp"
#include "webui/httpsec/url.hpp"

namespace qob::webui::httpsec {
namespace {

bool IsIPLiteral(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_';
}

// The host of a Host header value: "host" or "host:port" with a port of
// digits (maybe none), an IPv6 address in brackets or not; empty when the value is none
// of these (a list of hosts, a blank, a character no host name holds),
// since another reader may take another part of it for the host.
std::string_view HeaderHost(std::string_view value) {
  std::string_view host = value;
  if (base::Result<base::HostPort> split = base::SplitHostPort(value)) {
    std::string_view port = split->port;
    if (port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return {};
    }
    host = split->host;
  } else if (value.size() >= 2 && value.front() == '[' && value.back() == ']') {
    host = value.substr(1, value.size() - 2);
  }
  if (host.find(':') != std::string_view::npos) {
    return IsIPLiteral(std::string(host)) ? host : std::string_view();
  }
  return std::all_of(host.begin(), host.end(), IsNameChar) ? host : std::string_view();
}

std::string CanonicalName(std::string_view name) {
  std::string out = base::ToLower(name);
  if (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

bool HasControl(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f || c == '\\';
  });
}

}  // namespace

Handler Headers(Handler next, HeaderOptions options) {
  return [next = std::move(next), options = std::move(options)](const httplib::Request& req,
                                                                httplib::Response& res) {
    auto set = [&res](const char* name, const std::string& value) {
      res.headers.erase(name);
      res.set_header(name, value);
    };
    set("Content-Security-Policy", options.CSP.empty() ? std::string(kDefaultCSP) : options.CSP);
    set("X-Content-Type-Options", "nosniff");
    set("X-Frame-Options", "DENY");
    set("Referrer-Policy", "same-origin");
    set("Cross-Origin-Opener-Policy", "same-origin");
    if (options.TLS) set("Strict-Transport-Security", "max-age=31536000");
    bool cacheable =
        std::any_of(options.CacheablePrefixes.begin(), options.CacheablePrefixes.end(),
                    [&req](const std::string& prefix) { return req.path.starts_with(prefix); });
    if (!cacheable) set("Cache-Control", "no-store");
    next(req, res);
  };
}

bool HostAllowed(std::string_view host, const std::vector<std::string>& allowed) {
  std::string name = CanonicalName(HeaderHost(host));
  if (name.empty()) return false;
  if (IsIPLiteral(name)) return true;
  if (name == "localhost" || name.ends_with(".localhost")) return true;
  return std::any_of(allowed.begin(), allowed.end(),
                     [&name](const std::string& a) { return CanonicalName(a) == name; });
}

std::string HostOf(std::string_view public_url) {
  std::optional<base::URLParts> url = base::SplitURL(public_url);
  if (!url) return "";
  std::optional<base::Authority> authority = base::ParseAuthority(url->authority);
  return authority ? std::string(authority->host) : "";
}

bool GateActive(bool has_login, const std::vector<std::string>& /*allowed*/) {
  // Always on with a login: a page of another site that rebinds its own
  // name to this address would otherwise reach the UI through the browser.
  // The listed names only widen what passes.
  return has_login;
}

std::string SafeNext(std::string_view next, std::string_view base_path,
                     const std::vector<std::string>& exclude) {
  std::string fallback = std::string(base_path) + "/";
  if (next.empty() || next.front() != '/' || next.starts_with("//")) return fallback;
  if (HasControl(next)) return fallback;
  auto target = SplitTarget(next);
  if (!target) return fallback;
  std::string_view path = target->Path;
  if (!base_path.empty()) {
    if (path != base_path && !(path.starts_with(base_path) && path[base_path.size()] == '/')) {
      return fallback;
    }
    path.remove_prefix(base_path.size());
  }
  if (std::find(exclude.begin(), exclude.end(), path) != exclude.end()) return fallback;
  return std::string(next);
}

std::string CookiePath(std::string_view base_path) {
  if (base_path.ends_with('/')) base_path.remove_suffix(1);
  return std::string(base_path) + "/";
}

}  // namespace qob::webui::httpsec
