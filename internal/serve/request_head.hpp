#pragma once

// The one parser of a request header. The connection layer feeds it the
// bytes of a header as they arrive; it decides everything the header
// announces (method, target, version, fields, how the body is framed,
// whether the connection is kept, whether the client waits for "100
// Continue") and writes the header again in a canonical form for the HTTP
// library, which that library cannot read differently: CRLF line ends, one
// field a line, names that are tokens, "%" written "%25" in every value
// (the library percent-decodes field values), and the connection decision
// as the one Connection field. Fields that only the layer acts on (Range,
// Expect, Connection, Keep-Alive) and the names the library sets itself are
// not handed on; Accept-Encoding is handed on as X-Qob-Accept-Encoding, so
// that the library compresses no answer on the fly.
//
// Cookies have a budget of their own: the pairs of the names the server
// reads (keep says which) are handed on and count into the header's size;
// all others, which a page on another port of the same host may have
// planted (cookies ignore ports), are dropped as they arrive and count
// only into kMaxRawHeader. A header still too large is refused with 431,
// naming its largest cookies so that the page can say which to clear.
//
// Not thread-safe: one reader per request header.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qob::serve {

// Bytes of a header, cookies included, past which it is refused (431).
inline constexpr std::size_t kMaxRawHeader = 1024 * 1024;
// The longest request line (CRLF included) and field line the HTTP library
// reads; a longer request line is refused with 414, a longer field with 431.
inline constexpr std::size_t kMaxLibraryLine = 8192;
// At most this many cookies are named in a refusal.
inline constexpr std::size_t kNamedCookies = 10;

// Whether the server reads the cookie of this name and value.
using CookieFilter = std::function<bool(std::string_view name, std::string_view value)>;

// A cookie of a request, for the refusal of a header too large.
struct SeenCookie {
  std::string name;  // cut at 64 bytes
  std::size_t size;  // bytes of its name=value pair
};

// A header refused without being handed on.
struct HeadRefusal {
  int status;           // 400, 414, 415 or 431
  std::string message;  // why, for the answer
  // The request's largest cookies, largest first (431 only).
  std::vector<SeenCookie> cookies;
  std::size_t cookie_bytes = 0;  // of all its cookies
};

// What a complete header announces, once parsed.
struct RequestHead {
  std::optional<HeadRefusal> refused;  // set: none of the rest is
  std::string method, target, version;
  std::optional<uint64_t> length;  // Content-Length
  bool chunked = false;            // Transfer-Encoding: chunked
  // Whether the connection may carry another request after this one: not
  // after HTTP/1.1 with "close" among its Connection options, nor HTTP/1.0
  // without "keep-alive" or with a Transfer-Encoding.
  bool keep_alive = true;
  bool expect_continue = false;  // HTTP/1.1 with "Expect: 100-continue"
  std::string canonical;         // what the HTTP library is handed
};

class HeadReader {
 public:
  // max_header bytes of fields (request line and kept cookies included) of
  // at most max_fields fields; keep empty: every cookie is kept.
  HeadReader(std::size_t max_header, std::size_t max_fields, CookieFilter keep);

  // Takes bytes of the header from the front of data, up to its end: how
  // many it took. Empty lines before the request line are skipped.
  std::size_t Take(std::string_view data);
  // The header's empty line was taken, or the header was refused.
  bool done() const { return done_; }
  // The parsed header; call once, after done().
  RequestHead Finish();

 private:
  void refuse(int status, std::string message);
  void endLine();
  void endPair();
  std::size_t keptBytes() const { return kept_bytes_ + line_.size(); }

  const std::size_t max_header_, max_fields_;
  const CookieFilter keep_;
  bool done_ = false;
  std::optional<HeadRefusal> refused_;
  std::size_t raw_ = 0;         // bytes taken
  std::size_t kept_bytes_ = 0;  // bytes of the lines and cookies kept
  bool have_request_line_ = false;
  std::string line_;           // the current line so far (not a Cookie field's)
  bool in_cookie_ = false;     // the current line is a Cookie field
  bool cr_ = false;            // the Cookie field's last byte was a CR
  std::string pair_;           // its current cookie pair, cut at kMaxPair
  std::size_t pair_size_ = 0;  // the pair's whole size
  std::string request_line_;
  std::vector<std::string> fields_;  // field lines other than Cookie
  std::string cookies_;              // the kept pairs, "; " between them
  std::vector<SeenCookie> seen_;     // the largest cookies, largest first
  std::size_t cookie_bytes_ = 0;
};

}  // namespace qob::serve
