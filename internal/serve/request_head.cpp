#include "internal/serve/request_head.hpp"

#include <algorithm>
#include <charconv>
#include <initializer_list>

namespace qob::serve {
namespace {

// A cookie pair longer than this is none the server reads: it is dropped
// without being kept whole.
constexpr std::size_t kMaxPair = 512;
constexpr std::size_t kMaxCookieName = 64;

constexpr std::string_view kMalformed = "malformed request";

bool IsControl(char c) {
  auto u = static_cast<unsigned char>(c);
  return (u < 0x20 && c != '\t') || u == 0x7f;
}

// A token character of a method or a field name.
bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), IsTokenChar);
}

// ASCII case-insensitive equality, for names and options of the protocol.
bool Same(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

bool SameAsAny(std::string_view a, std::initializer_list<std::string_view> names) {
  return std::any_of(names.begin(), names.end(), [a](std::string_view n) { return Same(a, n); });
}

// Without leading and trailing blanks and tabs (optional white space).
std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The value as the HTTP library must be handed it: it percent-decodes field
// values, so each "%" is written "%25" and decodes to itself.
std::string Escaped(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '%') {
      out += "%25";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The members of a comma-separated list, blanks trimmed, empty ones left out.
std::vector<std::string_view> ListMembers(std::string_view value) {
  std::vector<std::string_view> out;
  while (!value.empty()) {
    std::size_t comma = value.find(',');
    std::string_view member = TrimOWS(value.substr(0, comma));
    if (!member.empty()) out.push_back(member);
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
  }
  return out;
}

// Fields that the connection layer alone acts on, and the names under which
// the HTTP library adds the addresses itself (a client's field of that name
// would be found first).
bool LayerOnly(std::string_view name) {
  return SameAsAny(
      name, {"range", "expect", "connection", "keep-alive", "x-qob-body-cut",
             "x-qob-accept-encoding", "remote_addr", "remote_port", "local_addr", "local_port"});
}

RequestHead Refused(int status, std::string_view message) {
  RequestHead head;
  head.refused = HeadRefusal{.status = status, .message = std::string(message)};
  return head;
}

// The request line "method SP target SP version": one blank between parts;
// a method that is a token, a target in origin form of visible ASCII with
// at most one "?" (the HTTP library refuses more), HTTP/1.1 or HTTP/1.0.
bool ParseRequestLine(std::string_view line, RequestHead& head) {
  std::size_t a = line.find(' ');
  if (a == std::string_view::npos) return false;
  std::size_t b = line.find(' ', a + 1);
  if (b == std::string_view::npos) return false;
  head.method = line.substr(0, a);
  head.target = line.substr(a + 1, b - a - 1);
  head.version = line.substr(b + 1);
  bool visible = std::all_of(head.target.begin(), head.target.end(),
                             [](char c) { return c > 0x20 && c < 0x7f; });
  return IsToken(head.method) && visible && head.target.starts_with('/') &&
         std::count(head.target.begin(), head.target.end(), '?') <= 1 &&
         (head.version == "HTTP/1.1" || head.version == "HTTP/1.0");
}

}  // namespace

HeadReader::HeadReader(std::size_t max_header, std::size_t max_fields, CookieFilter keep)
    : max_header_(max_header), max_fields_(max_fields), keep_(std::move(keep)) {}

std::size_t HeadReader::Take(std::string_view data) {
  std::size_t i = 0;
  while (i < data.size() && !done_) {
    char c = data[i++];
    if (++raw_ > kMaxRawHeader) {
      refuse(431, "request header too large");
      break;
    }
    if (c == '\n') {
      endLine();
    } else if (!in_cookie_) {
      line_.push_back(c);
      if (have_request_line_ && line_.size() == 7 && Same(line_, "cookie:")) {
        in_cookie_ = true;
        line_.clear();
      } else if (keptBytes() > max_header_) {
        refuse(have_request_line_ ? 431 : 414,
               have_request_line_ ? "request header too large" : "request URI too long");
      }
    } else if (cr_ || IsControl(c)) {
      // A CR that ends no line, or another control byte.
      if (c != '\r' || cr_) refuse(400, std::string(kMalformed));
      cr_ = true;
    } else if (c == ';') {
      endPair();
    } else {
      ++pair_size_;
      if (pair_.size() < kMaxPair) pair_.push_back(c);
    }
  }
  return i;
}

void HeadReader::refuse(int status, std::string message) {
  if (refused_) return;
  refused_ = HeadRefusal{.status = status, .message = std::move(message)};
  done_ = true;
}

void HeadReader::endLine() {
  if (in_cookie_) {
    // Only CRLF ends a line.
    if (!cr_) return refuse(400, std::string(kMalformed));
    cr_ = false;
    in_cookie_ = false;
    endPair();
    return;
  }
  if (!line_.ends_with('\r')) return refuse(400, std::string(kMalformed));
  line_.pop_back();
  if (!have_request_line_) {
    // Empty lines before a request are skipped.
    if (line_.empty()) return;
    if (line_.size() + 2 > kMaxLibraryLine) return refuse(414, "request URI too long");
    kept_bytes_ += line_.size() + 2;
    request_line_ = std::move(line_);
    line_.clear();
    have_request_line_ = true;
    return;
  }
  if (line_.empty()) {
    done_ = true;
    return;
  }
  if (fields_.size() >= max_fields_) return refuse(431, "request header too large");
  kept_bytes_ += line_.size() + 2;
  fields_.push_back(std::move(line_));
  line_.clear();
}

void HeadReader::endPair() {
  std::string_view pair = TrimOWS(pair_);
  const std::size_t size = pair_size_;
  pair_size_ = 0;
  if (pair.empty()) {
    pair_.clear();
    return;
  }
  cookie_bytes_ += size;
  std::size_t eq = pair.find('=');
  std::string_view name = TrimOWS(pair.substr(0, eq));
  std::string_view value = eq == std::string_view::npos ? "" : TrimOWS(pair.substr(eq + 1));
  // The largest cookies, for the refusal of a header too large.
  SeenCookie seen{.name = std::string(name.substr(0, kMaxCookieName)), .size = size};
  auto at = std::find_if(seen_.begin(), seen_.end(),
                         [size](const SeenCookie& s) { return s.size < size; });
  if (static_cast<std::size_t>(at - seen_.begin()) < kNamedCookies) {
    seen_.insert(at, std::move(seen));
    if (seen_.size() > kNamedCookies) seen_.pop_back();
  }
  bool kept = size <= kMaxPair && eq != std::string_view::npos && !name.empty() &&
              (!keep_ || keep_(name, value));
  if (kept) {
    std::size_t before = cookies_.size();
    if (!cookies_.empty()) cookies_ += "; ";
    cookies_.append(name).append("=").append(value);
    kept_bytes_ += cookies_.size() - before;
    if (keptBytes() > max_header_) refuse(431, "request header too large");
  }
  pair_.clear();
}

RequestHead HeadReader::Finish() {
  if (refused_) {
    refused_->cookies = seen_;
    refused_->cookie_bytes = cookie_bytes_;
    if (refused_->status != 431) refused_->cookies.clear();
    return {.refused = std::move(refused_)};
  }
  RequestHead head;
  if (!ParseRequestLine(request_line_, head)) return Refused(400, kMalformed);
  std::string out = request_line_ + "\r\n";
  bool close = false, keep_alive = false, expect = false;
  std::size_t codings = 0;
  for (std::string_view line : fields_) {
    // A name that is a token ends at the colon: no blank before it, no
    // folded line (which begins with one).
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || !IsToken(line.substr(0, colon))) {
      return Refused(400, kMalformed);
    }
    std::string_view name = line.substr(0, colon);
    std::string_view value = TrimOWS(line.substr(colon + 1));
    if (std::any_of(value.begin(), value.end(), IsControl)) return Refused(400, kMalformed);
    if (LayerOnly(name)) {
      if (Same(name, "connection")) {
        for (std::string_view option : ListMembers(value)) {
          close = close || Same(option, "close");
          keep_alive = keep_alive || Same(option, "keep-alive");
        }
      }
      expect = expect || (Same(name, "expect") && Same(value, "100-continue"));
      continue;
    }
    if (Same(name, "content-length")) {
      uint64_t n = 0;
      auto [end, err] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (value.empty() || err != std::errc() || end != value.data() + value.size() ||
          (head.length && *head.length != n)) {
        return Refused(400, kMalformed);
      }
      head.length = n;
      continue;
    }
    if (Same(name, "transfer-encoding")) {
      if (++codings > 1 || !Same(value, "chunked")) return Refused(400, kMalformed);
      head.chunked = true;
      continue;
    }
    // The HTTP library would inflate a compressed body, past every limit.
    if (Same(name, "content-encoding") && !Same(value, "identity")) {
      return Refused(415, "a request body must not be compressed (Content-Encoding)");
    }
    // The HTTP library drops a field without a value.
    if (value.empty()) continue;
    // Under its own name the HTTP library would compress answers for it.
    if (Same(name, "accept-encoding")) name = "X-Qob-Accept-Encoding";
    std::string field = std::string(name) + ": " + Escaped(value) + "\r\n";
    if (field.size() > kMaxLibraryLine) return Refused(431, "request header too large");
    out += field;
  }
  // The two may disagree on where the body ends.
  if (head.length && head.chunked) {
    return Refused(400, "a request body announced both by Content-Length and Transfer-Encoding");
  }
  if (head.length) out += "Content-Length: " + std::to_string(*head.length) + "\r\n";
  if (head.chunked) out += "Transfer-Encoding: chunked\r\n";
  if (!cookies_.empty()) {
    std::string field = "Cookie: " + Escaped(cookies_) + "\r\n";
    if (field.size() > kMaxLibraryLine) return Refused(431, "request header too large");
    out += field;
  }
  const bool http10 = head.version == "HTTP/1.0";
  // An HTTP/1.0 request with a Transfer-Encoding is framed in doubt: the
  // connection ends after it.
  head.keep_alive = http10 ? keep_alive && !close && !head.chunked : !close;
  head.expect_continue = expect && !http10;
  // The HTTP library ends the connection after "close", and after HTTP/1.0
  // without exactly "Keep-Alive".
  if (!head.keep_alive) {
    out += "Connection: close\r\n";
  } else if (http10) {
    out += "Connection: Keep-Alive\r\n";
  }
  out += "\r\n";
  head.canonical = std::move(out);
  return head;
}

}  // namespace qob::serve
