#include "internal/manifest/url.hpp"

#include "core/base/quote.hpp"
#include "core/base/unicode.hpp"

namespace qob::manifest {

namespace {

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The unreserved marks and the sub-delimiters, which hosts and userinfo
// hold as they stand besides letters and digits.
constexpr std::string_view kUnreservedAndSubDelims = "-._~!$&'()*+,;=";

bool OneOf(char c, std::string_view set) { return set.find(c) != std::string_view::npos; }

// ASCII characters a host may hold as they stand: letters, digits, the
// unreserved marks, the sub-delimiters, ":" for the port, brackets for an
// IPv6 literal, and the quote and angle brackets that cannot be escaped.
bool HostChar(char c) {
  return IsAlnum(c) || OneOf(c, kUnreservedAndSubDelims) || OneOf(c, ":[]<>\"");
}

enum class Part { kPath, kFragment, kUserinfo, kHost, kZone };

// Checks the percent escapes of one part, and for a host or zone its
// characters: a host may escape only non-ASCII bytes (and "%25").
base::Error CheckEscapes(std::string_view s, Part part) {
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        std::string_view bad = s.substr(i, 3);
        return base::Errorf("invalid URL escape {}", base::Quote(bad));
      }
      std::string_view escape = s.substr(i, 3);
      if (part == Part::kHost && Unhex(s[i + 1]) < 8 && escape != "%25") {
        return base::Errorf("invalid URL escape {}", base::Quote(escape));
      }
      if (part == Part::kZone) {
        char v = static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
        if (escape != "%25" && v != ' ' && !HostChar(v)) {
          return base::Errorf("invalid URL escape {}", base::Quote(escape));
        }
      }
      i += 2;
      continue;
    }
    if ((part == Part::kHost || part == Part::kZone) && static_cast<unsigned char>(c) < 0x80 &&
        !HostChar(c)) {
      return base::Errorf("invalid character {} in host name", base::Quote(s.substr(i, 1)));
    }
  }
  return {};
}

// "" or ":" followed by decimal digits.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

base::Error CheckHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return base::NewError("missing ']' in host");
    std::string_view port = host.substr(close + 1);
    if (!ValidOptionalPort(port)) {
      return base::Errorf("invalid port {} after host", base::Quote(port));
    }
    // An IPv6 zone is introduced by an escaped "%" ("%25").
    size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      if (auto err = CheckEscapes(host.substr(0, zone), Part::kHost)) return err;
      if (auto err = CheckEscapes(host.substr(zone, close - zone), Part::kZone)) return err;
      return CheckEscapes(host.substr(close), Part::kHost);
    }
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view port = host.substr(colon);
    if (!ValidOptionalPort(port)) {
      return base::Errorf("invalid port {} after host", base::Quote(port));
    }
  }
  return CheckEscapes(host, Part::kHost);
}

bool ValidUserinfo(std::string_view userinfo) {
  for (char c : userinfo) {
    if (!IsAlnum(c) && !OneOf(c, kUnreservedAndSubDelims) && !OneOf(c, ":%@")) return false;
  }
  return true;
}

// Splits off the scheme: letters first, then letters, digits, "+", "-" or
// "."; a text whose first ":" comes after any other character has none.
base::Error SplitScheme(std::string_view text, std::string& scheme, std::string_view& rest) {
  rest = text;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return {};
      continue;
    }
    if (c == ':') {
      if (i == 0) return base::NewError("missing protocol scheme");
      scheme = base::ToLower(text.substr(0, i));
      rest = text.substr(i + 1);
    }
    return {};
  }
  return {};
}

}  // namespace

base::Result<URL> ParseURL(std::string_view text) {
  auto fail = [&](const base::Error& err) {
    return std::unexpected(base::Errorf("parse {}: {}", base::Quote(text), err));
  };
  URL url;
  std::string_view rest = text;
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    url.Fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  for (char c : rest) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return fail(base::NewError("net/url: invalid control character in URL"));
    }
  }
  if (auto err = SplitScheme(rest, url.Scheme, rest)) return fail(err);

  if (rest.ends_with('?') && rest.find('?') == rest.size() - 1) {
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    url.RawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (!rest.starts_with('/')) {
    if (!url.Scheme.empty()) {
      url.Opaque = std::string(rest);
      if (auto err = CheckEscapes(url.Fragment, Part::kFragment)) return fail(err);
      return url;
    }
    // A relative reference: a colon in its first segment would read as a scheme.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return fail(base::NewError("first path segment in URL cannot contain colon"));
    }
  }

  if ((!url.Scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    std::string_view host = authority;
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      if (!ValidUserinfo(userinfo)) return fail(base::NewError("net/url: invalid userinfo"));
      if (auto err = CheckEscapes(userinfo, Part::kUserinfo)) return fail(err);
      host = authority.substr(at + 1);
    }
    if (auto err = CheckHost(host)) return fail(err);
    url.Host = std::string(host);
  }
  if (auto err = CheckEscapes(rest, Part::kPath)) return fail(err);
  url.Path = std::string(rest);
  if (auto err = CheckEscapes(url.Fragment, Part::kFragment)) return fail(err);
  return url;
}

bool IsHTTPURL(std::string_view text) {
  auto url = ParseURL(text);
  return url && (url->Scheme == "http" || url->Scheme == "https") && !url->Host.empty();
}

}  // namespace qob::manifest
