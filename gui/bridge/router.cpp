/*
 * Turns a page-local URL into a decoded path and query, then answers it from the asset resolver or
 * from a table of handlers. ServeNative checks the origin, parses the URL, builds a Request and
 * passes it to Serve, which picks serveAsset or serveRoute by the "/assets/" prefix and turns
 * exceptions into 500 answers. An ended context travels back as an error rather than a response,
 * and ServeNative passes it to the writer's Close. The route table, the frozen flag and the entry
 * name share one mutex, which is released before any handler or resolver call.
 */
#include "gui/bridge/router.hpp"

#include <cxxabi.h>
#include <fmt/format.h>

#include <exception>
#include <memory>
#include <typeinfo>

#include "core/base/fs.hpp"
#include "core/base/quote.hpp"
#include "core/base/unicode.hpp"
#include "core/base/url.hpp"
#include "gui/assets/assets.hpp"
#include "gui/bridge/cause.hpp"
#include "gui/document/document.hpp"

namespace qob::gui::bridge {
namespace {

constexpr std::string_view kPlainText = "text/plain; charset=utf-8";

// Form-encoded pairs; the first failure is the error.
base::Result<Values> parseQuery(std::string_view query) {
  // Semicolons are refused, not taken as separators, so "x=1;y=2" is an error instead of one or
  // two guessed pairs.
  base::ParsedQuery parsed = base::ParseQuery(query, /*semicolon_is_error=*/true);
  if (parsed.error) return std::unexpected(parsed.error);
  Values values;
  // Repeated keys keep their order: "a=1&a=2" gives a -> {"1", "2"}.
  for (auto& [key, value] : parsed.pairs) values[key].push_back(std::move(value));
  return values;
}

// Handle and serveRoute must build keys the same way; the space before the path is also what the
// 405 search in serveRoute matches on.
std::string routeKey(std::string_view method, std::string_view path) {
  return fmt::format("{} {}", method, path);
}

// A readable name of the type of the exception in flight.
std::string exceptionType() {
  // Valid only while a catch block is active, which is why Serve calls this from inside its
  // handlers.
  const std::type_info* type = abi::__cxa_current_exception_type();
  if (type == nullptr) return "unknown exception";
  int status = 0;
  // The demangler returns a malloc'ed buffer, so it has to be released with free, not delete.
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(type->name(), nullptr, nullptr, &status), std::free);
  // The buffer is null when demangling fails, so it is read only on status 0; otherwise the
  // mangled name is used.
  return status == 0 ? name.get() : type->name();
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Set after the letter is converted, so it applies to the next one: "x-a" becomes "X-A". Only
    // ASCII letters change.
    upper = c == '-';
  }
  return out;
}

void SetHeader(HeaderMap& h, std::string_view name, std::string value) {
  h[CanonicalHeaderKey(name)] = {std::move(value)};
}

std::string GetHeader(const HeaderMap& h, std::string_view name) {
  const auto found = h.find(CanonicalHeaderKey(name));
  // A name present with an empty value list reads the same as an absent name.
  return found == h.end() || found->second.empty() ? std::string() : found->second.front();
}

base::Result<LocalURL> ParseLocalURL(std::string_view raw) {
  // Whichever of "?" and "#" comes first ends the path, so in "/api/state#frag?x" the "?" belongs
  // to the fragment and there is no query.
  const std::size_t cut = raw.find_first_of("?#");
  std::string_view path = raw.substr(0, cut);
  LocalURL out;
  if (cut != std::string_view::npos && raw[cut] == '?') {
    std::string_view query = raw.substr(cut + 1);
    query = query.substr(0, query.find('#'));
    base::Result<Values> values = parseQuery(query);
    if (!values) return std::unexpected(base::Errorf("bad query: {}", values.error()));
    out.Query = std::move(*values);
  }
  std::string local;
  if (path.starts_with("assets:")) {
    local = fmt::format("/assets/{}", path.substr(7));
  } else if (path.starts_with("/") && !path.starts_with("//")) {
    local = path;
  } else {
    return std::unexpected(base::Errorf("not a local URL: {}", base::Quote(raw)));
  }
  // Decoding comes after the split, so an escaped "?" or "#" stays in the path. Dot segments are
  // kept: "/assets/%2e%2e/x" becomes "/assets/../x", and the resolver refuses it later.
  base::Result<std::string> decoded = base::PercentDecode(local, false);
  if (!decoded) return std::unexpected(base::Errorf("bad path escape: {}", decoded.error()));
  out.Path = std::move(*decoded);
  return out;
}

Response Text(int status, std::string text) {
  Response r{.Status = status, .Body = std::move(text)};
  SetHeader(r.Header, "Content-Type", std::string(kPlainText));
  return r;
}

Response JSONBytes(int status, std::string bytes) {
  Response r{.Status = status, .Body = std::move(bytes)};
  SetHeader(r.Header, "Content-Type", "application/json");
  return r;
}

Router::Router(std::shared_ptr<const assets::Resolver> res) : res_(std::move(res)) {}

base::Error Router::Handle(std::string_view method, std::string_view path, HandlerFunc handler) {
  const std::string m = base::ToUpper(method);
  if (!path.starts_with("/") || path.starts_with("/assets/") || !handler) {
    return base::Errorf("bridge: invalid route {} {}", m, path);
  }
  const std::string key = routeKey(m, path);
  base::WriterLock lock(mu_);
  // Checked under the same lock as the insertion, so no route can slip in after Freeze returns.
  if (frozen_) return base::Errorf("bridge: route {} registered after document start", key);
  if (routes_.contains(key)) return base::Errorf("bridge: duplicate route {}", key);
  routes_.emplace(key, std::move(handler));
  return {};
}

void Router::Freeze() {
  base::WriterLock lock(mu_);
  frozen_ = true;
}

void Router::SetDocument(std::string entry, bool native) {
  base::WriterLock lock(mu_);
  entry_ = std::move(entry);
  native_ = native;
}

Response Router::serveAsset(const base::Context& ctx, const Request& req) const {
  if (req.Method != "GET" && req.Method != "HEAD") return Text(405, "assets are read-only");
  // Serve sends only paths beginning with "/assets/" here, so dropping those 8 characters is
  // always in range.
  const std::string_view name = std::string_view(req.Path).substr(8);
  base::Result<assets::Resource> r = res_->Resolve(ctx, name);
  if (!r) {
    const base::Error& err = r.error();
    // A malformed name is the caller's error, a missing asset is 404, and other resolver failures
    // are 500.
    const int status = base::Is(err, assets::ErrInvalidPath) ? 400
                       : base::fs::IsNotExist(err)           ? 404
                                                             : 500;
    return Text(status, err.message());
  }
  Response out{.Status = 200};
  SetHeader(out.Header, "Content-Type", r->MIME);
  SetHeader(out.Header, "X-Zorvik-Asset-Source", r->Source);
  out.Body = std::move(r->Bytes);
  // Only native answers are rewritten, turning references such as "assets:a.png" into
  // "/assets/a.png"; a bridge request gets the stored bytes.
  if (req.Native) {
    const std::string type = assets::BaseMIME(r->MIME);
    const document::Options link{.Link = true};
    if (type == "text/css") {
      base::Result<std::string> css = document::PrepareCSS(ctx, *res_, name, out.Body, link);
      if (!css) return Text(500, css.error().message());
      out.Body = std::move(*css);
    } else if (type == "text/html") {
      base::Result<document::Result> doc = document::Prepare(ctx, *res_, name, out.Body, link);
      if (!doc) return Text(500, doc.error().message());
      out.Body = std::move(doc->HTML);
    }
  }
  if (req.Method == "HEAD") {
    // The size is taken after preparation and before clearing, so it is the length a GET of the
    // same kind would send.
    SetHeader(out.Header, "Content-Length", std::to_string(out.Body.size()));
    out.Body.clear();
  }
  return out;
}

// The answer of the route table; none when the handler failed after the
// context ended.
std::optional<Response> Router::serveRoute(const base::Context& ctx, const Request& req) const {
  // A copy of the handler is taken under the lock and called after it is released, so a slow
  // handler does not hold up SetDocument.
  HandlerFunc handler;
  bool other_method = false;
  {
    base::ReaderLock lock(mu_);
    auto found = routes_.find(routeKey(req.Method, req.Path));
    // An explicit HEAD route wins; otherwise the GET handler runs and still sees "HEAD" as the
    // method.
    if (found == routes_.end() && req.Method == "HEAD")
      found = routes_.find(routeKey("GET", req.Path));
    if (found != routes_.end()) {
      handler = found->second;
    } else {
      const std::string suffix = fmt::format(" {}", req.Path);
      // Keys end in " /path", so a suffix match finds the same path under another method and tells
      // 405 from 404.
      for (const auto& [key, h] : routes_) other_method = other_method || key.ends_with(suffix);
    }
  }
  if (!handler) {
    if (other_method) return Text(405, fmt::format("{} not allowed for {}", req.Method, req.Path));
    return Text(404, fmt::format("no route for {}", routeKey(req.Method, req.Path)));
  }
  base::Result<std::optional<Response>> got = handler(ctx, req);
  if (!got) {
    // The failure is probably a result of the ending, so no 500 is made; Serve reports the
    // context's cause.
    if (ctx.Done()) return std::nullopt;
    return Text(500, fmt::format("{} {}: {}", req.Method, req.Path, got.error().message()));
  }
  if (!*got) return Response{.Status = 204};
  Response out = std::move(**got);
  // Accepted statuses are 200 to 599, so 99 and 600 both become 500.
  if (out.Status < 200 || out.Status >= 600) {
    return Text(500, fmt::format("{} {}: handler returned invalid status {}", req.Method, req.Path,
                                 out.Status));
  }
  if (req.Method == "HEAD") out.Body.clear();
  return out;
}

base::Result<Response> Router::Serve(const base::Context& ctx, const Request& req) const {
  std::optional<Response> out;
  try {
    out = req.Path.starts_with("/assets/") ? serveAsset(ctx, req) : serveRoute(ctx, req);
  } catch (const std::exception& e) {
    return Text(500, fmt::format("{} {}: handler panic: {}\n{}", req.Method, req.Path, e.what(),
                                 exceptionType()));
  } catch (...) {
    return Text(500, fmt::format("{} {}: handler panic: {}\n{}", req.Method, req.Path,
                                 "non-standard exception", exceptionType()));
  }
  // This must come before the dereference below: serveRoute leaves the optional empty only when
  // the context has ended. A finished answer is dropped too in that case.
  if (ctx.Done()) return std::unexpected(Cause(ctx));
  return std::move(*out);
}

void Router::ServeNative(const base::Context& ctx, std::string_view origin, std::string_view method,
                         std::string_view raw_url, const HeaderMap& header, std::string body,
                         NativeWriter& w) const {
  HeaderMap plain;
  SetHeader(plain, "Content-Type", std::string(kPlainText));
  const std::string prefix = fmt::format("{}/", origin);
  if (!raw_url.starts_with(prefix)) {
    w.Respond(403, plain);
    (void)w.Write(fmt::format("not the app origin: {}", raw_url));
    return;
  }
  // Cutting only the origin keeps the leading "/" that ParseLocalURL requires.
  const std::string_view local = raw_url.substr(origin.size());
  base::Result<LocalURL> parsed = ParseLocalURL(local);
  if (!parsed) {
    w.Respond(400, plain);
    (void)w.Write(parsed.error().message());
    return;
  }
  if (parsed->Path == "/") {
    // The entry name is read under the lock, which ends with this block, before Serve takes it
    // again.
    base::ReaderLock lock(mu_);
    parsed->Path = fmt::format("/assets/{}", entry_);
  }
  Request req{.Native = true,
              .Method = base::ToUpper(method),
              .URL = std::string(local),
              .Path = std::move(parsed->Path),
              .Query = std::move(parsed->Query),
              .Header = header,
              .Body = std::move(body)};
  base::Result<Response> res = Serve(ctx, req);
  if (!res) {
    w.Close(res.error());
    return;
  }
  SetHeader(res->Header, "Cache-Control", "no-store");
  // The head goes out before any body bytes, so a later stream failure cannot change the status.
  w.Respond(res->Status, res->Header);
  if (res->Stream) {
    base::Error err = res->Stream(ctx, w);
    // A canceled stream is an ordinary end and closes without an error; other failures reach the
    // writer through Close.
    if (err && !base::Is(err, base::ErrCanceled)) {
      w.Close(base::Errorf("{} {}: stream: {}", req.Method, req.Path, err));
      return;
    }
  } else if (!res->Body.empty()) {
    (void)w.Write(res->Body);
  }
  w.Close({});
}

}  // namespace qob::gui::bridge
