/*
 * Sends HTTP requests through libcurl and words failures like Go's net/http. A session keeps a
 * share, a multi handle and a spare easy handle, so later requests can reuse connections, DNS
 * results and TLS sessions. Do wraps Stream, which validates the request and runs one transfer per
 * redirect hop. During a hop the callbacks share one Exchange: headers build the response head and
 * choose the body sink, body chunks go to that sink, uploads read the request body. A failing
 * callback leaves its error there and aborts the transfer. Nothing here locks the session.
 */
#include "core/base/http.hpp"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <utility>

#include "core/base/authority.hpp"
#include "core/base/curl_api.hpp"
#include "core/base/fs.hpp"
#include "core/base/quote.hpp"
#include "core/base/strings.hpp"
#include "core/base/time.hpp"

namespace qob::base::http {
namespace {

using internal::Curl;

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

// Strips spaces and tabs at both ends, but CR and LF at the back only: OnHeader passes header
// lines with their line ending still on. The result points into the text behind s and lives no
// longer than it.
std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// RFC 9110 token characters (method and header names).
bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c >= '0' && c <= '9') continue;
    // Setting bit 0x20 folds 'A'-'Z' onto 'a'-'z', so one range test covers both cases. The
    // neighbours stay out: '@' becomes '`' and '[' becomes '{'.
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') continue;
    // strchr also matches the string's terminating zero, so a NUL byte would pass as a token
    // character without the second test.
    if (std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0) continue;
    return false;
  }
  return true;
}

// Rejects what would break the request's framing: CR or LF would start a new header line, and a
// NUL would cut the value short where BuildHeaderList hands libcurl a C string. Empty values pass.
bool IsValidHeaderValue(std::string_view s) {
  for (unsigned char c : s) {
    if (c == '\r' || c == '\n' || c == 0) return false;
  }
  return true;
}

// "GET" -> "Get", as Go names the operation in its URL errors.
std::string TitleMethod(std::string_view method) {
  std::string out = LowerAscii(method);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z')
    out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

// The deleters let unique_ptr own the C handles below. A unique_ptr does not call its deleter for
// a null pointer, so none of them tests for it.
struct CurlEasyDeleter {
  void operator()(CURL* h) const { Curl().easy_cleanup(h); }
};
struct CurlShareDeleter {
  void operator()(CURLSH* h) const { Curl().share_cleanup(h); }
};
struct CurlMultiDeleter {
  void operator()(CURLM* h) const { Curl().multi_cleanup(h); }
};
struct CurlUrlDeleter {
  void operator()(CURLU* h) const { Curl().url_cleanup(h); }
};
struct CurlSlistDeleter {
  void operator()(curl_slist* l) const { Curl().slist_free_all(l); }
};
struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
using EasyPtr = std::unique_ptr<CURL, CurlEasyDeleter>;
using SharePtr = std::unique_ptr<CURLSH, CurlShareDeleter>;
using MultiPtr = std::unique_ptr<CURLM, CurlMultiDeleter>;
using UrlPtr = std::unique_ptr<CURLU, CurlUrlDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, CurlSlistDeleter>;
using X509Ptr = std::unique_ptr<X509, X509Deleter>;

// One part of a parsed URL, "" when absent.
std::string UrlPart(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* value = nullptr;
  if (Curl().url_get(u, part, &value, flags) != CURLUE_OK || value == nullptr) return "";
  // url_get hands over an allocated string, so it is copied and then released with libcurl's own
  // free.
  std::string out(value);
  Curl().free(value);
  return out;
}

// A parsed absolute http(s) URL.
struct ParsedUrl {
  UrlPtr handle;
  std::string scheme;  // lower case
  std::string host;    // lower case, IPv6 in brackets
  std::string port;    // explicit or the scheme's default
};

std::string CurlUrlReason(CURLUcode code) { return LowerAscii(Curl().url_strerror(code)); }

// Parses an absolute URL (or, with base, a reference resolved against it).
// Only http and https are accepted.
Result<ParsedUrl> ParseUrl(std::string_view text, const ParsedUrl* base = nullptr) {
  ParsedUrl out;
  if (base != nullptr) {
    out.handle.reset(Curl().url_dup(base->handle.get()));
  } else {
    out.handle.reset(Curl().url());
  }
  if (!out.handle) return std::unexpected(NewError("out of memory"));
  // A string_view need not end in a NUL, which url_set expects.
  const std::string copy(text);
  CURLUcode rc =
      Curl().url_set(out.handle.get(), CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    if (rc == CURLUE_BAD_SCHEME || rc == CURLUE_NO_SCHEME) {
      return std::unexpected(NewError("unsupported protocol scheme \"\""));
    }
    return std::unexpected(NewError(CurlUrlReason(rc)));
  }
  out.scheme = LowerAscii(UrlPart(out.handle.get(), CURLUPART_SCHEME));
  if (out.scheme != "http" && out.scheme != "https") {
    return std::unexpected(
        NewError(fmt::format("unsupported protocol scheme {}", Quote(out.scheme))));
  }
  out.host = LowerAscii(UrlPart(out.handle.get(), CURLUPART_HOST));
  if (out.host.empty()) return std::unexpected(NewError("no Host in request URL"));
  out.port = UrlPart(out.handle.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  return out;
}

// The handle has a single owner, so a copy needs a duplicate of it. Running out of memory aborts,
// which lets the caller have a plain value instead of a Result.
ParsedUrl CloneUrl(const ParsedUrl& url) {
  ParsedUrl out;
  out.handle.reset(Curl().url_dup(url.handle.get()));
  if (!out.handle) std::abort();
  out.scheme = url.scheme;
  out.host = url.host;
  out.port = url.port;
  return out;
}

std::string UrlText(const ParsedUrl& url) { return UrlPart(url.handle.get(), CURLUPART_URL); }

bool SameOrigin(const ParsedUrl& a, const ParsedUrl& b) {
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

// The URL as shown in messages: a password in it becomes "***".
std::string Redacted(const std::string& url) {
  UrlPtr u(Curl().url());
  if (!u ||
      Curl().url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return url;
  }
  if (UrlPart(u.get(), CURLUPART_PASSWORD).empty()) return url;
  Curl().url_set(u.get(), CURLUPART_PASSWORD, "***", 0);
  std::string shown = UrlPart(u.get(), CURLUPART_URL);
  return shown.empty() ? url : shown;
}

// The fields that must never travel to another origin.
bool IsCredentialHeader(std::string_view name) {
  return EqualFoldAscii(name, "Authorization") || EqualFoldAscii(name, "Proxy-Authorization") ||
         EqualFoldAscii(name, "Cookie") || EqualFoldAscii(name, "Cookie2") ||
         EqualFoldAscii(name, "WWW-Authenticate");
}

// The fields the transport writes itself.
bool IsManagedHeader(std::string_view name) {
  // BuildHeaderList skips these, so a value the caller sets for one of them does not reach the
  // wire: the length follows from the body and the host from the URL.
  return EqualFoldAscii(name, "Content-Length") || EqualFoldAscii(name, "Transfer-Encoding") ||
         EqualFoldAscii(name, "Trailer") || EqualFoldAscii(name, "Host");
}

// Stream drops these once a redirect has turned the request into a GET, since they describe a body
// that is no longer sent.
bool IsBodyHeader(std::string_view name) {
  return EqualFoldAscii(name, "Content-Type") || EqualFoldAscii(name, "Content-Encoding") ||
         EqualFoldAscii(name, "Content-Language") || EqualFoldAscii(name, "Content-Location");
}

std::string OsReason(long os_errno) { return fs::ErrnoText(static_cast<int>(os_errno)); }

class FileReader : public BodyReader {
 public:
  FileReader(fs::UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  // Returns what a single read yields, which may be less than size; 0 means the end of the file.
  // An interrupted read is simply repeated.
  Result<std::size_t> Read(char* buf, std::size_t size) override {
    while (true) {
      const ssize_t n = ::read(fd_.get(), buf, size);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      return std::unexpected(fs::MakePathError("read", path_, errno));
    }
  }

 private:
  fs::UniqueFd fd_;   // the open file
  std::string path_;  // its name in errors
};

// Reads the extra roots of a CA file: every PEM certificate in it.
Result<std::vector<X509Ptr>> LoadRoots(const std::string& path) {
  Result<std::string> pem = ReadCAFile(path);
  if (!pem) return std::unexpected(Errorf("read CA bundle: {}", pem.error()));
  std::vector<X509Ptr> roots;
  // The BIO reads straight from pem without copying it, so pem has to stay alive and unchanged
  // while bio is in use.
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())));
  if (!bio) return std::unexpected(NewError("out of memory"));
  // Go's AppendCertsFromPEM: blocks that are not certificates, or do not
  // parse, are skipped.
  while (true) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    if (std::strcmp(name, "CERTIFICATE") == 0) {
      // d2i_X509 moves the pointer it is given past the parsed bytes. The copy p takes that move,
      // so data still points at the block to free.
      const unsigned char* p = data;
      X509Ptr cert(d2i_X509(nullptr, &p, len));
      if (cert) roots.push_back(std::move(cert));
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  // The PEM_read_bio call that ends the loop leaves an entry in OpenSSL's per-thread error queue.
  // Left there, it could be taken for the error of a later TLS call on this thread.
  ERR_clear_error();
  // An empty list would mean "system roots only" to Stream, so a CA file without a usable
  // certificate has to be an error.
  if (roots.empty())
    return std::unexpected(NewError(fmt::format("no certificates found in {}", path)));
  return roots;
}

// Adds the extra roots to the store that libcurl filled with the system's.
CURLcode AddRoots(CURL*, void* ssl_ctx, void* userp) {
  // Stream passes the address of the session's roots here. X509_STORE_add_cert takes its own
  // reference, so the vector keeps owning its certificates and can serve the next connection too.
  const auto* roots = static_cast<const std::vector<X509Ptr>*>(userp);
  X509_STORE* store = Curl().ssl_ctx_get_cert_store(static_cast<const ssl_ctx_st*>(ssl_ctx));
  for (const X509Ptr& cert : *roots) X509_STORE_add_cert(store, cert.get());
  ERR_clear_error();  // a certificate already in the store is not a failure
  return CURLE_OK;
}

constexpr std::size_t kBufferSize = 128 * 1024;

}  // namespace

// ---------------------------------------------------------------- Headers

void Headers::Add(std::string name, std::string value) {
  fields_.push_back(Header{std::move(name), std::move(value)});
}

// Keeps the place of the first matching field, takes over the new spelling and value, and removes
// later duplicates. With A:1, B:2, a:3, setting a to 9 leaves a:9, B:2.
void Headers::Set(std::string name, std::string value) {
  auto it = std::find_if(fields_.begin(), fields_.end(),
                         [&](const Header& h) { return EqualFoldAscii(h.name, name); });
  if (it == fields_.end()) {
    Add(std::move(name), std::move(value));
    return;
  }
  it->name = std::move(name);
  it->value = std::move(value);
  // name has been moved from by now, so the comparison uses the stored copy. That copy stays put,
  // because remove_if only shifts the elements after it.
  const std::string_view kept = it->name;
  fields_.erase(std::remove_if(std::next(it), fields_.end(),
                               [&](const Header& h) { return EqualFoldAscii(h.name, kept); }),
                fields_.end());
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Header& h) { return EqualFoldAscii(h.name, name); });
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Header& h) { return EqualFoldAscii(h.name, name); });
}

// Gives the first match. A missing field and one with an empty value look the same here; Has tells
// them apart. The view points into fields_, so changing the fields can invalidate it.
std::string_view Headers::Get(std::string_view name) const {
  for (const Header& h : fields_) {
    if (EqualFoldAscii(h.name, name)) return h.value;
  }
  return {};
}

std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const Header& h : fields_) {
    if (EqualFoldAscii(h.name, name)) out.push_back(h.value);
  }
  return out;
}

// ---------------------------------------------------------------- CA files

Result<std::string> ReadCAFile(const std::string& path) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer.
  Result<fs::UniqueFd> fd = fs::OpenRead(path, O_NONBLOCK);
  if (!fd) return std::unexpected(fd.error());
  struct stat st {};
  // The checks look at the open descriptor, not the path, so they describe the very file that is
  // read even if the path is replaced meanwhile.
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(fs::MakePathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(NewError(fmt::format("{}: not a regular file", path)));
  }
  auto too_large = [&] {
    return std::unexpected(
        NewError(fmt::format("{}: larger than {} bytes", path, kMaxCAFileBytes)));
  };
  // Refuses by size before reading; a file of exactly kMaxCAFileBytes is accepted. The check in
  // the loop applies the same limit to the bytes actually read.
  if (st.st_size > kMaxCAFileBytes) return too_large();
  std::string out;
  char buf[16 * 1024];
  while (true) {
    const ssize_t n = ::read(fd->get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(fs::MakePathError("read", path, errno));
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
    if (static_cast<int64_t>(out.size()) > kMaxCAFileBytes) return too_large();  // it grew
  }
}

// ---------------------------------------------------------------- bodies

Result<StreamBody> FileBody(const std::string& path) {
  // This descriptor serves only the checks: a path that cannot be opened or is a directory fails
  // here, before any request starts.
  Result<fs::UniqueFd> fd = fs::OpenRead(path);
  if (!fd) return std::unexpected(fd.error());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(fs::MakePathError("stat", path, errno));
  if (S_ISDIR(st.st_mode)) return std::unexpected(fs::MakePathError("read", path, EISDIR));
  StreamBody body;
  // The size is fixed at this point. If the file has another size when it is sent, FillUpload
  // reports the mismatch.
  body.length = static_cast<int64_t>(st.st_size);
  // Opens the file anew on each call, so that a rewind or a redirect that keeps the body starts
  // from the first byte. The path is captured by value because the function outlives this call.
  body.open = [path]() -> Result<std::unique_ptr<BodyReader>> {
    Result<fs::UniqueFd> f = fs::OpenRead(path);
    if (!f) return std::unexpected(f.error());
    return std::make_unique<FileReader>(std::move(*f), path);
  };
  return body;
}

BodySink CollectBody(std::string* out, int64_t limit) {
  // The sink holds out as a bare pointer, so the string must outlive it. The size is tested before
  // appending: with a limit of 100 and 90 bytes held, a 20-byte chunk fails and the 90 stay as
  // they are.
  return [out, limit](std::string_view chunk) -> Error {
    if (static_cast<int64_t>(out->size() + chunk.size()) > limit) {
      return NewError(fmt::format("http: response body larger than {} bytes", limit),
                      {ErrBodyTooLarge});
    }
    out->append(chunk);
    return {};
  };
}

// Reads the classification that MakeError attached. An error without a TransportError counts as
// kOther.
ErrorKind KindOf(const Error& err) {
  const TransportError* te = As<TransportError>(err);
  return te != nullptr ? te->kind : ErrorKind::kOther;
}

// ---------------------------------------------------------------- Session

struct Session::Impl {
  // Members are destroyed in reverse order, so the easy and multi handles go before the share.
  // Move assignment relies on this, since it deletes the old Impl without running ~Session.
  SharePtr share;                  // connections, DNS and TLS sessions of this session
  MultiPtr multi;                  // drives transfers so that cancellation can wake them
  EasyPtr idle;                    // an easy handle kept for the next request
  std::vector<X509Ptr> roots;      // extra trusted roots; empty for the system's only
  int64_t connections_opened = 0;  // sum of CURLINFO_NUM_CONNECTS

  EasyPtr TakeEasy() {
    // Moving out leaves idle null, so the handle has one user until ReturnEasy brings it back.
    if (idle) return std::move(idle);
    EasyPtr easy(Curl().easy_init());
    if (!easy) std::abort();
    return easy;
  }
  void ReturnEasy(EasyPtr easy) {
    // The reset drops the handle's pointers into the finished request, such as its Exchange, error
    // buffer and header list. It keeps live connections. If idle is already occupied, the returned
    // handle is freed.
    Curl().easy_reset(easy.get());
    if (!idle) idle = std::move(easy);
  }
};

namespace {

// One request of a redirect chain as it goes on the wire.
struct Hop {
  std::string method;
  std::string url;  // normalised by the URL parser
  Headers headers;
  const Body* body = nullptr;  // null when the body was dropped by a redirect
};

// The state of one hop's transfer, reached from libcurl's callbacks.
struct Exchange {
  const HeadHandler* on_head = nullptr;
  Response head;  // filled from the header callback
  bool head_complete = false;
  bool follow = false;  // the response is a redirect that will be followed
  BodySink sink;        // where the final response's body goes
  Error callback_err;   // the error of a sink, head handler or body reader

  // Upload.
  const Body* body = nullptr;
  std::unique_ptr<BodyReader> reader;  // for a StreamBody
  std::size_t offset = 0;              // for bytes: next byte to send
  int64_t sent = 0;                    // for a StreamBody: bytes produced so far
  std::optional<int64_t> length;       // declared length of a StreamBody

  // For the time-out rules: bytes moved both ways (headers included), and
  // when the last byte of the request went out.
  int64_t moved = 0;
  // Begins as the start time of the hop, so for a request without a body header_timeout also
  // covers connecting.
  std::chrono::steady_clock::time_point last_sent{};
};

// Tells whether the last window of a transfer moved fewer bytes than its
// floor allows, from samples of the bytes moved so far.
class RateFloor {
 public:
  using Clock = std::chrono::steady_clock;
  RateFloor(int64_t min_rate, std::chrono::milliseconds window, Clock::time_point start)
      : min_rate_(min_rate), window_(window), samples_{{start, 0}} {}

  // Records that moved bytes had gone by now; true when the transfer has
  // run a whole window and the last one moved too little.
  bool Below(Clock::time_point now, int64_t moved) {
    // Each call adds a sample, then drops old ones. With a 10 s window and samples at 0, 4, 9 and
    // 14 s, the one at 4 is exactly a window old at 14, so the one at 0 goes and 4 becomes the
    // base.
    samples_.emplace_back(now, moved);
    // Keep one sample at least a window old: the base of the comparison.
    while (samples_.size() > 2 && samples_[1].first <= now - window_) samples_.pop_front();
    // No sample is a whole window old yet, as in the first seconds of a hop, so there is nothing
    // to judge.
    if (samples_.front().first > now - window_) return false;
    // The base may be somewhat older than the window, so the count can include a little extra and
    // errs towards letting the transfer go on.
    const int64_t bytes = moved - samples_.front().second;
    // Multiplied out to stay in integers. With 1000 bytes a second over 10,000 ms, 9,999 bytes are
    // too few and 10,000 are enough. A min_rate of 0 is never undercut.
    return bytes * 1000 < min_rate_ * window_.count();
  }

 private:
  int64_t min_rate_;
  std::chrono::milliseconds window_;
  std::deque<std::pair<Clock::time_point, int64_t>> samples_;  // oldest first
};

// How often the time-out rules of req are checked: at least once a second,
// and several times within its shortest limit.
std::chrono::milliseconds CheckInterval(const Request& req) {
  // The result is a quarter of the shortest limit in use, kept between 5 ms and 1 s: a 2 s limit
  // gives 500 ms, a 10 s one stays at 1 s, and a 10 ms one is raised from 2 ms to 5 ms. Limits of
  // zero are off and do not count.
  std::chrono::milliseconds every{1000};
  for (std::chrono::milliseconds limit : {req.header_timeout, req.rate_window}) {
    if (limit.count() > 0) every = std::min(every, limit / 4);
  }
  return std::max(every, std::chrono::milliseconds(5));
}

// Why the hop has waited too long ("" while it may go on): no response
// headers header_timeout after the last byte sent, or too few bytes over
// the last rate window.
std::string Impatience(const Request& req, const Exchange& ex, RateFloor& floor,
                       std::chrono::steady_clock::time_point now) {
  // A window of zero switches the rate rule off, so Below is not asked then. When both rules are
  // broken, the header time-out is the one reported.
  const bool rate_low = req.rate_window.count() > 0 && floor.Below(now, ex.moved);
  if (!ex.head_complete && req.header_timeout.count() > 0 &&
      now - ex.last_sent > req.header_timeout) {
    return "net/http: timeout awaiting response headers";
  }
  if (rate_low) {
    return fmt::format("transfer slower than {} bytes a second for {}", req.min_rate,
                       FormatDuration(req.rate_window));
  }
  return "";
}

// Other 3xx codes, such as 304, go to the caller as ordinary responses.
bool IsFollowedRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// libcurl calls this once per header line, line ending included, for interim responses and
// trailers too. Returning n accepts the line; returning 0 aborts the transfer with
// CURLE_WRITE_ERROR, which TransferError traces back to callback_err.
size_t OnHeader(char* data, size_t size, size_t nitems, void* userp) {
  auto* ex = static_cast<Exchange*>(userp);
  const std::size_t n = size * nitems;
  ex->moved += static_cast<int64_t>(n);
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new response: a 1xx interim one is replaced by what follows it.
    ex->head.headers = Headers();
    ex->head_complete = false;
    ex->follow = false;
    // Skips the protocol version: "HTTP/1.1 404 Not Found" leaves "404 Not Found", which gives
    // status 404 and reason "Not Found". A line without a space leaves nothing and the code stays
    // 0.
    std::string_view rest =
        line.substr(line.find(' ') == std::string_view::npos ? line.size() : line.find(' ') + 1);
    rest = TrimOWS(rest);
    int code = 0;
    // If these characters are not a number, code keeps 0. That is below 200, so the blank line
    // does not complete this head, and Stream reports a malformed response unless a proper one
    // follows.
    std::from_chars(rest.data(), rest.data() + std::min<std::size_t>(rest.size(), 3), code);
    ex->head.status = code;
    std::string_view reason = rest.size() > 3 ? TrimOWS(rest.substr(3)) : std::string_view();
    // HTTP/2 has no reason phrase, so StatusText supplies one.
    ex->head.status_line = fmt::format("{} {}", code, reason.empty() ? StatusText(code) : reason);
    return n;
  }
  if (ex->head_complete) return n;  // trailers
  if (line == "\r\n" || line == "\n") {
    if (ex->head.status < 200) return n;  // end of an interim response
    ex->head_complete = true;
    // A redirect status without a Location leads nowhere, so it is delivered like any final
    // response.
    ex->follow = IsFollowedRedirect(ex->head.status) && !ex->head.headers.Get("Location").empty();
    // The handler is not asked about responses that will be followed. Without a handler the sink
    // stays empty and OnBody discards the body.
    if (ex->follow || ex->on_head == nullptr || !*ex->on_head) return n;
    Result<BodySink> sink = (*ex->on_head)(ex->head);
    if (!sink) {
      ex->callback_err = sink.error();
      return 0;
    }
    ex->sink = std::move(*sink);
    return n;
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return n;  // not a field (folded or malformed): skip
  ex->head.headers.Add(std::string(TrimOWS(line.substr(0, colon))),
                       std::string(TrimOWS(line.substr(colon + 1))));
  return n;
}

size_t OnBody(char* data, size_t size, size_t nmemb, void* userp) {
  auto* ex = static_cast<Exchange*>(userp);
  const std::size_t n = size * nmemb;
  // Counted even if the bytes are thrown away below, so that the body of a redirect does not look
  // like a stalled transfer to the rate rule.
  ex->moved += static_cast<int64_t>(n);
  if (ex->follow || !ex->sink) return n;
  if (Error err = ex->sink(std::string_view(data, n))) {
    ex->callback_err = std::move(err);
    return 0;
  }
  return n;
}

// Puts the upload at its first byte, both before a hop and when OnSeek rewinds. A StreamBody gets
// a fresh reader from open(), while a string body needs only offset back at 0.
Error OpenUpload(Exchange& ex) {
  ex.offset = 0;
  ex.sent = 0;
  ex.reader.reset();
  if (ex.body == nullptr) return {};
  if (const auto* stream = std::get_if<StreamBody>(ex.body)) {
    if (!stream->open) return NewError("http: StreamBody without an open function");
    Result<std::unique_ptr<BodyReader>> reader = stream->open();
    if (!reader) return reader.error();
    ex.reader = std::move(*reader);
    ex.length = stream->length;
  }
  return {};
}

Error LengthMismatch(int64_t declared, int64_t actual) {
  return NewError(fmt::format("http: ContentLength={} with Body length {}", declared, actual));
}

// Fills buf with the next bytes of the request body.
size_t FillUpload(char* buf, size_t size, size_t nitems, Exchange* ex) {
  const std::size_t room = size * nitems;
  if (ex->body == nullptr) return 0;
  if (const auto* bytes = std::get_if<std::string>(ex->body)) {
    // At the end of the string this is 0, and returning 0 tells libcurl that the body is complete.
    const std::size_t n = std::min(room, bytes->size() - ex->offset);
    std::memcpy(buf, bytes->data() + ex->offset, n);
    ex->offset += n;
    return n;
  }
  if (!ex->reader) return 0;
  std::size_t want = room;
  // Asks for no more than the declared length still allows, which leaves any surplus in the reader
  // for the probe below to find.
  if (ex->length) want = static_cast<std::size_t>(std::min<int64_t>(want, *ex->length - ex->sent));
  std::size_t n = 0;
  if (want > 0) {
    Result<std::size_t> got = ex->reader->Read(buf, want);
    if (!got) {
      ex->callback_err = got.error();
      return CURL_READFUNC_ABORT;
    }
    n = std::min(*got, want);
  }
  ex->sent += static_cast<int64_t>(n);
  if (ex->length) {
    // The stream ended early: with 10 bytes declared and 7 produced, the error says
    // ContentLength=10 with Body length 7.
    if (n == 0 && ex->sent < *ex->length) {
      ex->callback_err = LengthMismatch(*ex->length, ex->sent);
      return CURL_READFUNC_ABORT;
    }
    // Checked in the same call that reaches the end, since libcurl need not ask again once it has
    // all the declared bytes. One surplus byte is enough: with 10 declared, the error says 11
    // however much more there is.
    if (ex->sent == *ex->length) {
      // The declared end: the stream must end here too.
      char probe = 0;
      Result<std::size_t> more = ex->reader->Read(&probe, 1);
      if (!more) {
        ex->callback_err = more.error();
        return CURL_READFUNC_ABORT;
      }
      if (*more > 0) {
        ex->callback_err = LengthMismatch(*ex->length, ex->sent + 1);
        return CURL_READFUNC_ABORT;
      }
    }
  }
  return n;
}

size_t OnUpload(char* buf, size_t size, size_t nitems, void* userp) {
  auto* ex = static_cast<Exchange*>(userp);
  const size_t n = FillUpload(buf, size, nitems, ex);
  // CURL_READFUNC_ABORT is far larger than the room libcurl offers, so the upper bound keeps an
  // abort from being counted as bytes. last_sent moves with each chunk, which restarts the header
  // time-out while the upload makes progress.
  if (n > 0 && n <= size * nitems) {
    ex->moved += static_cast<int64_t>(n);
    ex->last_sent = std::chrono::steady_clock::now();
  }
  return n;
}

// libcurl rewinds the body when it must send it again on a new connection.
int OnSeek(void* userp, curl_off_t offset, int origin) {
  auto* ex = static_cast<Exchange*>(userp);
  if (origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
  if (ex->body != nullptr) {
    if (const auto* bytes = std::get_if<std::string>(ex->body)) {
      // A string body can go to any offset, its end included.
      if (offset < 0 || static_cast<std::size_t>(offset) > bytes->size()) return CURL_SEEKFUNC_FAIL;
      ex->offset = static_cast<std::size_t>(offset);
      return CURL_SEEKFUNC_OK;
    }
  }
  // A stream cannot be positioned, only opened again, so the beginning is the one offset it can
  // offer.
  if (offset != 0) return CURL_SEEKFUNC_CANTSEEK;
  if (Error err = OpenUpload(*ex)) {
    ex->callback_err = std::move(err);
    return CURL_SEEKFUNC_FAIL;
  }
  return CURL_SEEKFUNC_OK;
}

// The same redacted form of the URL goes into the message and the payload. The cause, if there is
// one, is kept so that the original error of a callback or context stays reachable.
Error MakeError(ErrorKind kind, const std::string& method, const std::string& url,
                std::string_view reason, int curl_code = 0, Error cause = {}) {
  std::string shown = Redacted(url);
  std::string message = fmt::format("{} {}: {}", TitleMethod(method), Quote(shown), reason);
  std::vector<Error> causes;
  if (cause) causes.push_back(std::move(cause));
  return WithPayload(std::move(message), TransportError{kind, method, std::move(shown), curl_code},
                     std::move(causes));
}

bool IsTlsCode(CURLcode code) {
  switch (code) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_USE_SSL_FAILED:
      return true;
    default:
      return false;
  }
}

bool IsResetErrno(long e) { return e == ECONNRESET || e == EPIPE || e == ECONNABORTED; }

// The classified error of a failed transfer.
Error TransferError(const Hop& hop, const ParsedUrl& url, CURL* easy, CURLcode code,
                    const char* errbuf, Exchange& ex) {
  // libcurl does not fill the error buffer for every failure; the general text for the code stands
  // in then.
  const std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : Curl().easy_strerror(code);
  long os_errno = 0;
  Curl().easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
  char* ip = nullptr;
  Curl().easy_getinfo(easy, CURLINFO_PRIMARY_IP, &ip);
  // Without a known peer address the host name is used. A bare IPv6 address gets brackets, so ::1
  // with port 443 reads [::1]:443; a host taken from the URL has them already.
  std::string addr_host = (ip != nullptr && ip[0] != '\0') ? std::string(ip) : url.host;
  if (addr_host.find(':') != std::string::npos && !addr_host.starts_with("[")) {
    addr_host = "[" + addr_host + "]";
  }
  const std::string addr = addr_host + ":" + url.port;
  const int c = static_cast<int>(code);
  auto fail = [&](ErrorKind kind, std::string_view reason, Error cause = {}) {
    return MakeError(kind, hop.method, hop.url, reason, c, std::move(cause));
  };

  // A callback's error says more than libcurl's code, but it is used only with codes that an
  // aborting callback leads to. With another code the transfer failed for a different reason.
  if (ex.callback_err && (code == CURLE_WRITE_ERROR || code == CURLE_ABORTED_BY_CALLBACK ||
                          code == CURLE_READ_ERROR || code == CURLE_SEND_FAIL_REWIND)) {
    return fail(ErrorKind::kAborted, ex.callback_err.message(), ex.callback_err);
  }
  // The text is searched as well, for resets that show in libcurl's message but not in the OS
  // error.
  const bool reset = IsResetErrno(os_errno) || detail.find("reset by peer") != std::string::npos ||
                     detail.find("Broken pipe") != std::string::npos;
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return fail(ErrorKind::kDNS, fmt::format("dial tcp: lookup {}: no such host", url.host));
    case CURLE_COULDNT_RESOLVE_PROXY:
      return fail(ErrorKind::kDNS, fmt::format("proxyconnect tcp: {}", detail));
    case CURLE_COULDNT_CONNECT:
      if (os_errno == ECONNREFUSED) {
        return fail(ErrorKind::kConnectionRefused,
                    fmt::format("dial tcp {}: connect: connection refused", addr));
      }
      return fail(ErrorKind::kOther,
                  os_errno != 0 ? fmt::format("dial tcp {}: connect: {}", addr, OsReason(os_errno))
                                : fmt::format("dial tcp {}: {}", addr, detail));
    case CURLE_OPERATION_TIMEDOUT: {
      // A connect time of 0 is read as no connection made, and the message then names the address
      // that was dialled.
      curl_off_t connected = 0;
      Curl().easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connected);
      if (connected == 0)
        return fail(ErrorKind::kTimeout, fmt::format("dial tcp {}: i/o timeout", addr));
      return fail(ErrorKind::kTimeout, "i/o timeout");
    }
    case CURLE_PARTIAL_FILE:
      return fail(ErrorKind::kUnexpectedEOF, "unexpected EOF");
    case CURLE_GOT_NOTHING:
      return fail(ErrorKind::kUnexpectedEOF, "EOF");
    case CURLE_RECV_ERROR:
      if (reset) return fail(ErrorKind::kConnectionReset, "read: connection reset by peer");
      return fail(ErrorKind::kOther, fmt::format("read: {}", detail));
    case CURLE_SEND_ERROR:
      if (reset) {
        return fail(ErrorKind::kConnectionReset,
                    os_errno == EPIPE ? "write: broken pipe" : "write: connection reset by peer");
      }
      return fail(ErrorKind::kOther, fmt::format("write: {}", detail));
    case CURLE_PEER_FAILED_VERIFICATION:
      return fail(ErrorKind::kTLS, fmt::format("tls: failed to verify certificate: {}", detail));
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return fail(ErrorKind::kInvalidRequest, detail);
    default:
      break;
  }
  if (IsTlsCode(code)) {
    // A peer that drops the connection during the handshake is classified as a reset, not as a TLS
    // problem.
    if (code == CURLE_SSL_CONNECT_ERROR && reset) {
      return fail(ErrorKind::kConnectionReset, "read: connection reset by peer");
    }
    return fail(ErrorKind::kTLS, fmt::format("tls: {}", detail));
  }
  return fail(ErrorKind::kOther, detail);
}

// The header list for libcurl: the hop's fields, then removals of the
// fields libcurl would add by itself.
Result<SlistPtr> BuildHeaderList(const Hop& hop, bool upload) {
  SlistPtr list;
  auto append = [&](const std::string& line) -> bool {
    // On failure slist_append returns null and the old list stays intact, still owned by list. On
    // success next heads the same nodes, so list must let go of its pointer before taking next, or
    // reset would free them.
    curl_slist* next = Curl().slist_append(list.get(), line.c_str());
    if (next == nullptr) return false;
    (void)list.release();
    list.reset(next);
    return true;
  };
  for (const Header& h : hop.headers) {
    if (IsManagedHeader(h.name)) continue;
    // "Name;" is libcurl's way of sending a field with an empty value.
    if (!append(h.value.empty() ? h.name + ";" : h.name + ": " + h.value)) {
      return std::unexpected(NewError("out of memory"));
    }
  }
  if (!hop.headers.Has("Accept") && !append("Accept:"))
    return std::unexpected(NewError("out of memory"));
  // Keeps libcurl from sending "Expect: 100-continue" and waiting for the interim answer before
  // the body goes out.
  if (upload && !hop.headers.Has("Expect") && !append("Expect:")) {
    return std::unexpected(NewError("out of memory"));
  }
  return list;
}

}  // namespace

Session::Session() : Session(std::make_unique<Impl>()) {}

Session::Session(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
  impl_->share.reset(Curl().share_init());
  impl_->multi.reset(Curl().multi_init());
  if (!impl_->share || !impl_->multi) std::abort();
  // The easy handles attach to this share, so its caches outlast a single request. No lock
  // callbacks are set, and libcurl needs them for a share used by several threads, so a session
  // belongs to one thread at a time.
  Curl().share_setopt(impl_->share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  Curl().share_setopt(impl_->share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  Curl().share_setopt(impl_->share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

// Reads the CA file right away, so a bad one fails here and not at the first https request.
// Without a ca_file the list stays empty and Stream installs no AddRoots callback.
Result<Session> Session::New(const SessionOptions& options) {
  auto impl = std::make_unique<Impl>();
  if (!options.ca_file.empty()) {
    Result<std::vector<X509Ptr>> roots = LoadRoots(options.ca_file);
    if (!roots) return std::unexpected(roots.error());
    impl->roots = std::move(*roots);
  }
  return Session(std::move(impl));
}

Session::~Session() {
  // A moved-from session has no Impl left to take apart.
  if (!impl_) return;
  // Easy handles go before the share they point at.
  impl_->idle.reset();
  impl_->multi.reset();
  impl_->share.reset();
}

Session::Session(Session&& other) noexcept = default;
Session& Session::operator=(Session&& other) noexcept = default;

int64_t Session::connections_opened() const { return impl_->connections_opened; }

// Runs Stream with a handler that gathers the body in a local string. The limit applies twice: to
// the announced Content-Length before any of the body is taken, and to the actual bytes through
// CollectBody.
Result<Response> Session::Do(const Context& ctx, const Request& req, int64_t limit) {
  std::string body;
  HeadHandler collect = [&](const Response& head) -> Result<BodySink> {
    std::string_view length = head.headers.Get("Content-Length");
    // from_chars leaves -1 in place if the value is not a number or does not fit. As with an
    // absent field, the size is then unknown and only CollectBody enforces the limit.
    int64_t declared = -1;
    if (!length.empty()) std::from_chars(length.data(), length.data() + length.size(), declared);
    if (declared > limit) {
      return std::unexpected(NewError(
          fmt::format("http: response body larger than {} bytes", limit), {ErrBodyTooLarge}));
    }
    if (declared > 0) body.reserve(static_cast<std::size_t>(declared));
    return CollectBody(&body, limit);
  };
  Result<Response> resp = Stream(ctx, req, collect);
  if (resp) resp->body = std::move(body);
  return resp;
}

// Follows redirects until a final response, whose body goes to the sink that on_head returns; the
// Response given back holds only the head. Handlers and sinks run inside multi_perform, so they
// must not start another request on the same session.
Result<Response> Session::Stream(const Context& ctx, const Request& req,
                                 const HeadHandler& on_head) {
  using Clock = std::chrono::steady_clock;
  auto invalid = [&](std::string_view reason) {
    return std::unexpected(MakeError(ErrorKind::kInvalidRequest, req.method, req.url, reason));
  };
  if (!IsToken(req.method)) {
    return invalid(fmt::format("net/http: invalid method {}", Quote(req.method)));
  }
  for (const Header& h : req.headers) {
    if (!IsToken(h.name)) {
      return invalid(fmt::format("net/http: invalid header field name {}", Quote(h.name)));
    }
    if (!IsValidHeaderValue(h.value)) {
      return invalid(fmt::format("net/http: invalid header field value for {}", Quote(h.name)));
    }
  }
  Result<ParsedUrl> origin = ParseUrl(req.url);
  if (!origin) return invalid(origin.error().message());

  std::optional<Clock::time_point> deadline;
  // One deadline spans all hops; a timeout of zero or less sets none.
  if (req.timeout.count() > 0) deadline = Clock::now() + req.timeout;

  CURLM* multi = impl_->multi.get();
  // multi_wakeup may be called from any thread. A wake-up sent while no poll is running makes the
  // next multi_poll return at once, so a cancel that falls between ctx.Done() and the poll is not
  // lost.
  Context::Registration wake = ctx.OnCancel([multi] { Curl().multi_wakeup(multi); });

  Hop hop{req.method, req.url, req.headers, &req.body};
  // No body and an empty one differ: monostate becomes null, while an empty string remains a body
  // of length 0.
  if (std::holds_alternative<std::monostate>(req.body)) hop.body = nullptr;
  bool body_dropped = false;                 // a 301/302/303 turned the request into a GET
  const ParsedUrl home = CloneUrl(*origin);  // the origin the caller's credentials belong to
  ParsedUrl url = std::move(*origin);        // the current hop's

  EasyPtr easy = impl_->TakeEasy();
  // Hands the easy handle back on every way out. It is declared after easy and so destroyed first,
  // while easy still holds the handle.
  struct Giveback {
    Impl* impl;
    EasyPtr& easy;
    ~Giveback() { impl->ReturnEasy(std::move(easy)); }
  } giveback{impl_.get(), easy};

  for (int redirects = 0;;) {
    if (Error err = ctx.Err()) {
      return std::unexpected(
          MakeError(ErrorKind::kCanceled, hop.method, hop.url, err.message(), 0, err));
    }
    long timeout_ms = 0;
    if (deadline) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
      // Less than a millisecond is cut to 0 and counts as expired, because libcurl takes 0 as no
      // limit. With a 30 s timeout and 12 s used by earlier hops, the next one gets 18,000 ms.
      if (left.count() <= 0) {
        return std::unexpected(MakeError(ErrorKind::kTimeout, hop.method, hop.url, "i/o timeout"));
      }
      timeout_ms = static_cast<long>(left.count());
    }

    const bool is_head = hop.method == "HEAD";
    // POST, PUT and PATCH take the upload path even without a body, so that they announce a length
    // of 0.
    const bool sends_body = !is_head && (hop.body != nullptr || hop.method == "POST" ||
                                         hop.method == "PUT" || hop.method == "PATCH");
    Result<SlistPtr> header_list = BuildHeaderList(hop, sends_body);
    if (!header_list) return std::unexpected(header_list.error());

    Exchange ex;
    ex.on_head = &on_head;
    ex.head.url = hop.url;
    ex.body = is_head ? nullptr : hop.body;
    if (Error err = OpenUpload(ex)) {
      return std::unexpected(
          MakeError(ErrorKind::kAborted, hop.method, hop.url, err.message(), 0, err));
    }

    char errbuf[CURL_ERROR_SIZE] = {};
    CURL* h = easy.get();
    Curl().easy_reset(h);  // nothing of the previous hop carries over
    Curl().easy_setopt(h, CURLOPT_URL, hop.url.c_str());
    Curl().easy_setopt(h, CURLOPT_SHARE, impl_->share.get());
    Curl().easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    Curl().easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // The loop below follows redirects itself, which lets it decide for each hop what headers and
    // body go along.
    Curl().easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    // Otherwise a proxy's answer to CONNECT would reach OnHeader, where its blank line would pass
    // for the end of the real response head.
    Curl().easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    Curl().easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    Curl().easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
    Curl().easy_setopt(h, CURLOPT_HEADERDATA, &ex);
    Curl().easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
    Curl().easy_setopt(h, CURLOPT_WRITEDATA, &ex);
    Curl().easy_setopt(h, CURLOPT_HTTPHEADER, header_list->get());
    Curl().easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(kBufferSize));
    Curl().easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, static_cast<long>(kBufferSize));
    Curl().easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    // Zero selects libcurl's default connect time-out, not an unlimited one.
    Curl().easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                       static_cast<long>(req.connect_timeout.count()));
    if (timeout_ms > 0) Curl().easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms);
    // Like Go's proxy rule: loopback addresses are never proxied.
    if (IsLoopbackHost(url.host)) Curl().easy_setopt(h, CURLOPT_PROXY, "");
    if (!impl_->roots.empty()) {
      Curl().easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, AddRoots);
      Curl().easy_setopt(h, CURLOPT_SSL_CTX_DATA, &impl_->roots);
    }
    if (is_head) {
      Curl().easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (sends_body) {
      // With no body the size stays 0. For an unknown length it becomes -1, and libcurl sends the
      // body chunked over HTTP/1.1.
      curl_off_t size = 0;
      if (ex.body != nullptr) {
        if (const auto* bytes = std::get_if<std::string>(ex.body)) {
          size = static_cast<curl_off_t>(bytes->size());
        } else {
          size = ex.length ? static_cast<curl_off_t>(*ex.length) : -1;
        }
      }
      Curl().easy_setopt(h, CURLOPT_UPLOAD, 1L);
      Curl().easy_setopt(h, CURLOPT_INFILESIZE_LARGE, size);
      Curl().easy_setopt(h, CURLOPT_READFUNCTION, OnUpload);
      Curl().easy_setopt(h, CURLOPT_READDATA, &ex);
      Curl().easy_setopt(h, CURLOPT_SEEKFUNCTION, OnSeek);
      Curl().easy_setopt(h, CURLOPT_SEEKDATA, &ex);
      // CURLOPT_UPLOAD turns the request into a PUT, so another method, even a GET with a body,
      // has to override the name.
      if (hop.method != "PUT") Curl().easy_setopt(h, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
    } else if (hop.method != "GET") {
      Curl().easy_setopt(h, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
    }

    // Drive the transfer; a cancelled context wakes the poll at once, and
    // the time-out rules are checked every check_every.
    const std::chrono::milliseconds check_every = CheckInterval(req);
    const Clock::time_point started = Clock::now();
    ex.last_sent = started;
    RateFloor floor(req.min_rate, req.rate_window, started);
    Clock::time_point next_check = started + check_every;
    Curl().multi_add_handle(multi, h);
    bool canceled = false;
    std::string impatience;  // why the hop waited too long
    CURLcode code = CURLE_OK;
    CURLMcode mcode = CURLM_OK;
    while (true) {
      int running = 0;
      mcode = Curl().multi_perform(multi, &running);
      // A finished transfer leaves here, before the cancel check, so a cancel that comes too late
      // does not discard its result.
      if (mcode != CURLM_OK || running == 0) break;
      if (ctx.Done()) {
        canceled = true;
        break;
      }
      const Clock::time_point now = Clock::now();
      if (now >= next_check) {
        next_check = now + check_every;
        impatience = Impatience(req, ex, floor, now);
        if (!impatience.empty()) break;
      }
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_check - now);
      // The cast drops the fraction of a millisecond and the extra 1 makes up for it: with 249.7
      // ms left it waits up to 250 ms instead of waking early and going round again.
      mcode = Curl().multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()) + 1, nullptr);
      if (mcode != CURLM_OK) break;
    }
    if (!canceled && mcode == CURLM_OK) {
      int left = 0;
      // The result has to be read before multi_remove_handle, which discards the handle's pending
      // messages.
      while (CURLMsg* msg = Curl().multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) code = msg->data.result;
      }
    }
    Curl().multi_remove_handle(multi, h);
    long connects = 0;
    Curl().easy_getinfo(h, CURLINFO_NUM_CONNECTS, &connects);
    // Added before the outcome is examined, so failed transfers count too. A reused connection
    // adds 0.
    impl_->connections_opened += connects;

    // code is still CURLE_OK when the loop was left early, so the cancel, time-out and multi
    // errors have to be tested before it.
    if (canceled) {
      Error err = ctx.Err();
      return std::unexpected(
          MakeError(ErrorKind::kCanceled, hop.method, hop.url, err.message(), 0, err));
    }
    if (!impatience.empty()) {
      return std::unexpected(MakeError(ErrorKind::kTimeout, hop.method, hop.url, impatience));
    }
    if (mcode != CURLM_OK) {
      return std::unexpected(
          MakeError(ErrorKind::kOther, hop.method, hop.url, Curl().multi_strerror(mcode)));
    }
    if (code != CURLE_OK) {
      return std::unexpected(TransferError(hop, url, h, code, errbuf, ex));
    }
    if (!ex.head_complete) {
      return std::unexpected(
          MakeError(ErrorKind::kOther, hop.method, hop.url, "malformed HTTP response", 0));
    }
    // The sink has already received the whole body by this point.
    if (!ex.follow) return std::move(ex.head);

    // A redirect to follow.
    const std::string location(ex.head.headers.Get("Location"));
    // At most ten requests go out: nine redirects are followed and the tenth ends the chain.
    if (++redirects >= 10) {
      return std::unexpected(
          MakeError(ErrorKind::kRedirect, hop.method, location, "stopped after 10 redirects"));
    }
    // Resolved against the current hop and not the first URL, so a relative Location works
    // anywhere in the chain.
    Result<ParsedUrl> next = ParseUrl(location, &url);
    if (!next) {
      return std::unexpected(MakeError(
          ErrorKind::kRedirect, hop.method, hop.url,
          fmt::format("failed to parse Location header {}: {}", Quote(location), next.error())));
    }
    const int status = ex.head.status;
    // 307 and 308 are absent because they repeat the method and body.
    if ((status == 301 || status == 302 || status == 303) && hop.method != "GET" &&
        hop.method != "HEAD") {
      hop.method = "GET";
      hop.body = nullptr;
      // Remembered for the rest of the chain, since the fields are rebuilt from req.headers at
      // each hop.
      body_dropped = true;
    }
    // Every hop carries the caller's fields, less those of a dropped body;
    // credentials go along only while the chain stays at the origin they
    // were meant for, and so does a body that carries them.
    const bool same_origin = SameOrigin(*next, home);
    // Comes after the change to GET, because a body that was dropped there is not sent to anyone.
    if (req.secret_body && hop.body != nullptr && !same_origin) {
      return std::unexpected(
          MakeError(ErrorKind::kRedirect, hop.method, hop.url,
                    fmt::format("refusing to send a body with credentials to another origin ({})",
                                Redacted(location))));
    }
    Headers fields;
    // same_origin refers to home, not to the previous hop: after a redirect from a to b, a further
    // one within b still goes without credentials.
    for (const Header& f : req.headers) {
      if (body_dropped && IsBodyHeader(f.name)) continue;
      if (!same_origin && IsCredentialHeader(f.name)) continue;
      fields.Add(f.name, f.value);
    }
    hop.headers = std::move(fields);
    if (!same_origin) {
      // A null value removes the part. This has to happen before UrlText, or the user name and
      // password would remain in hop.url.
      Curl().url_set(next->handle.get(), CURLUPART_USER, nullptr, 0);
      Curl().url_set(next->handle.get(), CURLUPART_PASSWORD, nullptr, 0);
    }
    hop.url = UrlText(*next);
    url = std::move(*next);
  }
}

}  // namespace qob::base::http
