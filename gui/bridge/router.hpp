#pragma once

// The page bridge's router: answers every page-local request of the page in
// the installer window. There is no network listener; requests arrive by two
// roads:
//
// - native requests: the web view loads the page and its assets through the
//   program's custom URL scheme, and the window hands each load to
//   ServeNative with a writer that streams the answer back;
// - bridge requests: the page script sends fetch and XMLHttpRequest calls as
//   messages, which the Session (session.hpp) turns into a Request for Serve.
//
// "/assets/<name>" is answered read-only from the asset resolver (HTML and
// CSS prepared in link mode for native requests); every other path goes to a
// fixed table of application routes keyed by method and exact path, filled
// before the page starts and frozen when the first session is made.
//
// Thread safety: Handle, Freeze and SetDocument take the write lock, route
// lookup and the entry's read the read lock, never held while a handler,
// the resolver or the preparer runs; Serve and ServeNative may run on many
// threads at once, so handlers run in parallel and guard their own state.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/context.hpp"
#include "core/base/error.hpp"
#include "core/base/mutex.hpp"
#include "gui/assets/resolver.hpp"

namespace qob::gui::bridge {

// Header fields by canonical name ("Content-Type"): the first letter and
// each letter after a "-" in upper case, the others in lower case.
using HeaderMap = std::map<std::string, std::vector<std::string>>;
// Query values by key, in their order.
using Values = std::map<std::string, std::vector<std::string>>;

// The canonical form of a header name.
std::string CanonicalHeaderKey(std::string_view name);
// Replaces the values of name (any case) by the one value.
void SetHeader(HeaderMap& h, std::string_view name, std::string value);
// The first value of name (any case), or empty.
std::string GetHeader(const HeaderMap& h, std::string_view name);

struct Request {
  bool Native = false;            // true for custom-scheme loads, false for bridge calls
  std::string Method{};           // upper case
  std::string URL{};              // the local URL as received, query and fragment included
  std::string Path{};             // decoded, always beginning with "/"
  std::optional<Values> Query{};  // absent when the URL has no query
  HeaderMap Header{};
  std::string Body{};
};

// Where a streamed body goes.
class BodyWriter {
 public:
  virtual ~BodyWriter() = default;
  // Sends the bytes; an error means some or all were not sent.
  virtual base::Error Write(std::string_view data) = 0;
};

struct Response {
  int Status = 200;
  HeaderMap Header{};
  std::string Body{};
  // When set, produces the body instead of Body, writing to the sink until
  // it returns; it must stop when the context ends.
  std::function<base::Error(const base::Context&, BodyWriter&)> Stream{};
};

// An application route: a response, or none for 204, or an error for 500.
using HandlerFunc =
    std::function<base::Result<std::optional<Response>>(const base::Context&, const Request&)>;

// How a native request is answered; implemented by the native window.
class NativeWriter : public BodyWriter {
 public:
  // Ends the answer, as a failure when err is set. A second call is ignored.
  virtual void Close(const base::Error& err) = 0;
  // Sends the answer's head.
  virtual void Respond(int status, const HeaderMap& header) = 0;
};

// A page-local URL taken apart.
struct LocalURL {
  std::string Path{};             // decoded, beginning with "/"
  std::optional<Values> Query{};  // absent when there is no query
};

// Parses a page-local URL: "assets:<name>" or a path beginning with "/"
// (but not "//"), with an optional form-encoded query and fragment. Errors:
// "not a local URL: <quoted raw>", "bad query: ...", "bad path escape: ...".
base::Result<LocalURL> ParseLocalURL(std::string_view raw);

// A response with Content-Type "text/plain; charset=utf-8" and the text.
Response Text(int status, std::string text);
// A response with Content-Type "application/json" and the encoded bytes.
Response JSONBytes(int status, std::string bytes);

class Router {
 public:
  // Over the resolver that serves "/assets/"; no routes, not frozen, no
  // entry document.
  explicit Router(std::shared_ptr<const assets::Resolver> res);
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Registers a handler for one method (any case) and one exact path.
  // Errors: "bridge: invalid route M P" (path not beginning with "/", below
  // "/assets/", or no handler), "bridge: duplicate route M P",
  // "bridge: route M P registered after document start".
  base::Error Handle(std::string_view method, std::string_view path, HandlerFunc handler);

  // Ends registration for good (called by NewSession).
  void Freeze();

  // Sets the asset name of the entry document that "/" serves; any time.
  void SetDocument(std::string entry, bool native);

  // Answers one request. Handler failures become 500 answers; an error is
  // returned only when the request's context has ended, and it is then the
  // context's cause (see Cause in cause.hpp).
  base::Result<Response> Serve(const base::Context& ctx, const Request& req) const;

  // Answers one native request through w: refused with 403 unless raw_url
  // begins with origin + "/"; "/" serves the entry document; the answer
  // carries "Cache-Control: no-store". Closes w with an error when the
  // dispatch or the stream fails; the writer's owner closes it otherwise.
  void ServeNative(const base::Context& ctx, std::string_view origin, std::string_view method,
                   std::string_view raw_url, const HeaderMap& header, std::string body,
                   NativeWriter& w) const;

 private:
  base::Result<Response> dispatch(const base::Context& ctx, const Request& req) const;
  Response serveAsset(const base::Context& ctx, const Request& req) const;
  std::optional<Response> serveRoute(const base::Context& ctx, const Request& req) const;

  mutable base::SharedMutex mu_;
  // "METHOD /path" -> handler.
  std::map<std::string, HandlerFunc> routes_ QOB_GUARDED_BY(mu_);
  bool frozen_ QOB_GUARDED_BY(mu_) = false;
  std::shared_ptr<const assets::Resolver> res_;
  std::string entry_ QOB_GUARDED_BY(mu_);    // asset name of the entry document
  bool native_ QOB_GUARDED_BY(mu_) = false;  // as SetDocument recorded it
};

}  // namespace qob::gui::bridge
