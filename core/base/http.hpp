#pragma once

// The HTTP client transport (libcurl). A Session sends Requests and delivers
// Responses; it shares connections, DNS answers and TLS sessions between its
// requests, so the successive requests of one operation reuse one
// connection. Redirects are followed here, never by libcurl, the way Go's
// client does: the 10th redirect of a chain fails with "stopped after 10
// redirects", and a hop to another origin (scheme, host or port) loses the
// Authorization, Cookie and Proxy-Authorization headers and any
// user:password in the URL; a body marked secret never follows a redirect
// to another origin. TLS trusts the system's roots plus, when
// configured, the certificates of one extra PEM file. A cancelled or expired
// Context aborts a transfer at once.
//
//   auto session = http::Session::New({.ca_file = path});
//   if (!session) return session.error();
//   http::Request req{.method = "GET", .url = url};
//   req.headers.Add("Accept", "application/json");
//   auto resp = session->Do(ctx, req, 1 << 20);  // body collected, at most 1 MiB
//
// A Session is used by one thread at a time; different Sessions are
// independent and may run on different threads at once. Failures are Errors
// in Go's net/http wording ("Get \"url\": <reason>") carrying a
// TransportError payload that tells the retry layer what went wrong.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/context.hpp"
#include "core/base/error.hpp"

namespace qob::base::http {

struct Header {
  std::string name{};
  std::string value{};
};

// An ordered list of header fields. Lookups ignore the letter case of names;
// repeated fields (WWW-Authenticate, Link) are all kept in their order.
class Headers {
 public:
  Headers() = default;
  Headers(std::initializer_list<Header> fields) : fields_(fields) {}

  // Appends a field, keeping any others of the same name.
  void Add(std::string name, std::string value);
  // Replaces every field of that name with one field (appended at the end
  // when there was none).
  void Set(std::string name, std::string value);
  // Removes every field of that name.
  void Del(std::string_view name);

  // True when a field of that name exists.
  bool Has(std::string_view name) const;
  // The value of the first field of that name, "" when there is none.
  std::string_view Get(std::string_view name) const;
  // The values of every field of that name, in order.
  std::vector<std::string_view> Values(std::string_view name) const;

  const std::vector<Header>& fields() const { return fields_; }
  std::vector<Header>::const_iterator begin() const { return fields_.begin(); }
  std::vector<Header>::const_iterator end() const { return fields_.end(); }
  bool empty() const { return fields_.empty(); }
  std::size_t size() const { return fields_.size(); }

 private:
  std::vector<Header> fields_;  // in the order added or received
};

// One pass over a request body.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Copies up to size bytes of the body into buf; returns how many, 0 at the
  // end of the body.
  virtual Result<std::size_t> Read(char* buf, std::size_t size) = 0;
};

// A request body that can be produced again from its start, so that it can
// be sent once more after a 307/308 redirect or by a retry layer.
struct StreamBody {
  // Opens a new pass over the body from its first byte; called once for
  // every time the body is sent.
  std::function<Result<std::unique_ptr<BodyReader>>()> open{};
  // The body's length in bytes when known: it is sent as Content-Length and
  // a pass that yields another length fails the request. Without it the
  // body is sent in chunks.
  std::optional<int64_t> length{};
};

// A StreamBody over the file at path: every pass opens the file anew; the
// length is the file's size now. Errors are the file system's ("open <path>:
// ...", "read <path>: ...").
Result<StreamBody> FileBody(const std::string& path);

// No body, the body's bytes, or a replayable stream.
using Body = std::variant<std::monostate, std::string, StreamBody>;

// The time-out rules of every transfer, so that a registry that answers
// slowly, or not at all, holds no command for long (Request):
// - a transfer that moves fewer than kMinTransferRate bytes a second over
//   the last kRateWindow (60 KiB in 60 s: a drip feed, or nothing) fails as
//   a time-out;
// - a request whose response headers have not come kHeaderTimeout (30 s)
//   after its last byte was sent fails as a time-out.
// Retry layers repeat such time-outs within their own overall bound.
inline constexpr int64_t kMinTransferRate = 1024;  // bytes a second
inline constexpr std::chrono::milliseconds kRateWindow{std::chrono::seconds(60)};
inline constexpr std::chrono::milliseconds kHeaderTimeout{std::chrono::seconds(30)};

struct Request {
  std::string method = "GET";  // sent as given ("GET", "PUT", "HEAD", ...)
  std::string url{};           // absolute http:// or https:// URL
  // Sent in order. Content-Length, Transfer-Encoding, Trailer and Host are
  // managed by the transport and ignored here. Nothing is added on top of
  // these but what the protocol needs: no Accept, no User-Agent, no Expect.
  Headers headers{};
  Body body{};
  // The body carries a secret (a password, a refresh token): a 307 or 308
  // redirect, which would send it again, is followed only within the
  // request's own origin; one to another origin fails the request
  // (ErrorKind::kRedirect) before anything is sent there.
  bool secret_body = false;
  // Limit for the whole exchange (every redirect hop and the body); zero
  // means none but the context's.
  std::chrono::milliseconds timeout{0};
  // A transfer whose bytes (sent and received, headers included) over the
  // last rate_window are fewer than min_rate a second fails as a time-out
  // (ErrorKind::kTimeout), which retry layers repeat; a zero window means
  // no such floor. Checked at least once a second.
  int64_t min_rate = kMinTransferRate;
  std::chrono::milliseconds rate_window{kRateWindow};
  // The longest wait for the response headers after the last byte of the
  // request went out (a time-out, as above); zero for none.
  std::chrono::milliseconds header_timeout{kHeaderTimeout};
  // Limit for setting up each connection (TCP and TLS).
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
};

struct Response {
  int status = 0;             // 200
  std::string status_line{};  // code and reason as sent, "404 Not Found"
  Headers headers{};          // as received, in order
  std::string url{};          // the URL that answered, after redirects
  std::string body{};         // the collected body (Session::Do only)
};

// Receives a response body in pieces as they arrive, without copies; the
// data is valid only during the call. An error aborts the transfer and the
// request fails with an error that wraps it (ErrorKind::kAborted).
using BodySink = std::function<Error(std::string_view chunk)>;

// Called once the final response's status and headers are known (never for
// a redirect that is followed), before any of its body. Returns the sink for
// the body (a null sink drops it), or an error that aborts the request.
using HeadHandler = std::function<Result<BodySink>(const Response& head)>;

// What CollectBody fails with when the body passes its limit.
inline const Error ErrBodyTooLarge = Sentinel("http: response body too large");

// A sink that appends the body to *out; more than limit bytes in all fail
// with "http: response body larger than <limit> bytes", which wraps
// ErrBodyTooLarge. out must outlive the transfer.
BodySink CollectBody(std::string* out, int64_t limit);

// The kind of failure, for deciding whether a request may be repeated.
enum class ErrorKind {
  kOther,              // anything not listed below
  kInvalidRequest,     // malformed URL, method or header; unsupported scheme
  kDNS,                // the host name could not be resolved
  kConnectionRefused,  // nothing listens at the address
  kConnectionReset,    // the peer reset or closed the connection under us
  kTimeout,            // a connect, header or rate time-out, or the request's own
  kUnexpectedEOF,      // the response ended early (cut body, empty reply)
  kTLS,                // handshake or certificate verification failed
  kRedirect,           // too many redirects or an unusable Location
  kAborted,            // a sink, head handler or body reader returned an error
  kCanceled,           // the context was cancelled or its deadline passed
};

// The payload of every error that Session::Do and Session::Stream return.
struct TransportError {
  ErrorKind kind = ErrorKind::kOther;
  std::string method{};  // of the request that failed, after redirects
  std::string url{};     // of that request (a password in it shown as "***")
  int curl_code = 0;     // the libcurl result code, 0 when libcurl was not asked
};

// The kind of a transport error anywhere in err's chain; kOther when there
// is none.
ErrorKind KindOf(const Error& err);

// The standard reason phrase of an HTTP status code ("Not Found"), "" for an
// unknown code.
std::string_view StatusText(int code);

// The largest CA file read: a bundle of every public root is a few hundred
// KiB.
inline constexpr int64_t kMaxCAFileBytes = int64_t{1} << 20;

// The bytes of the CA file at path: only a regular file (a FIFO, a device
// or a directory is refused before it is read, so that none can block or
// flood a command) of at most kMaxCAFileBytes. Errors name the file:
// "open <path>: ...", "<path>: not a regular file", "<path>: larger than
// 1048576 bytes".
Result<std::string> ReadCAFile(const std::string& path);

struct SessionOptions {
  // Path of a PEM file whose certificates are trusted in addition to the
  // system's roots; empty for the system's roots only. The file is read once
  // (ReadCAFile), when the session is made.
  std::string ca_file{};
};

class Session {
 public:
  // A session that trusts the system's roots only.
  Session();
  // A session with options. An unreadable CA file fails with
  // "read CA bundle: <reason naming the file>"; a file without a usable PEM
  // certificate fails with "no certificates found in <path>".
  static Result<Session> New(const SessionOptions& options);

  ~Session();
  Session(Session&& other) noexcept;
  Session& operator=(Session&& other) noexcept;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Sends req, following redirects, and collects the final response's body
  // into Response::body; a body longer than limit bytes fails (see
  // CollectBody), and so does a Content-Length above it, before any body.
  // Any status is a success; only transport failures are errors.
  Result<Response> Do(const Context& ctx, const Request& req, int64_t limit);

  // Sends req, following redirects; the final response's body goes to the
  // sink that on_head returns. The returned Response has an empty body.
  Result<Response> Stream(const Context& ctx, const Request& req, const HeadHandler& on_head);

  // How many connections this session has opened so far; requests that
  // reused a connection add nothing.
  int64_t connections_opened() const;

 private:
  struct Impl;
  explicit Session(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;  // null only after a move
};

}  // namespace qob::base::http
