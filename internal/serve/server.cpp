#include "internal/serve/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <openssl/ssl.h>
#include <re2/re2.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "core/base/authority.hpp"
#include "core/base/fs.hpp"
#include "core/base/mutex.hpp"
#include "core/base/quote.hpp"
#include "core/base/root.hpp"
#include "core/base/thread_annotations.hpp"
#include "core/base/unicode.hpp"
#include "internal/serve/answers.hpp"
#include "internal/serve/connections.hpp"
#include "webui/httpsec/url.hpp"

namespace qob::serve {
namespace internal {
extern const std::pair<std::string_view, std::string_view> kWebFiles[];
extern const std::size_t kWebFilesCount;
}  // namespace internal

webui::EmbeddedFiles WebFiles(std::string_view dir) {
  webui::EmbeddedFiles files;
  for (std::size_t i = 0; i < internal::kWebFilesCount; ++i) {
    auto [name, content] = internal::kWebFiles[i];
    if (name.starts_with(dir)) files.emplace_back(name.substr(dir.size()), content);
  }
  return files;
}

namespace {

namespace httpsec = webui::httpsec;

constexpr std::string_view kCSP =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'self'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";
// The whole body of a request, from the end of its header.
constexpr std::chrono::seconds kBodyTimeout{10};
constexpr std::chrono::seconds kStopBudget{5};
constexpr std::chrono::seconds kDefaultShutdown{120};
// Bodies up to what readJSON reads are read whole; a longer one is refused
// unread, so that a client who never logged in makes each connection hold
// 64 KiB at most, not the 1 MiB of every one of the 512 connections.
constexpr std::size_t kPayloadLimit = maxBody;

bool StartsWithFold(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && base::EqualFold(text.substr(0, prefix.size()), prefix);
}

// scheme "://" host of an absolute http(s) URL; empty when it is none.
std::string OriginOf(std::string_view url) {
  std::optional<base::URLParts> parts = base::SplitURL(url);
  if (!parts) return "";
  std::string scheme = base::ToLower(parts->scheme);
  if (scheme != "http" && scheme != "https") return "";
  std::optional<base::Authority> authority = base::ParseAuthority(parts->authority);
  if (!authority || authority->hostport.empty()) return "";
  return scheme + "://" + std::string(authority->hostport);
}

// The lock of a state directory, held by its one server, with the holder
// ("pid N since <time>") written into it; refused, naming the holder, while
// another process holds it. The kernel releases it when the holder ends.
// The lock file is never opened through a link, which would create or
// truncate a file elsewhere.
base::Result<base::fs::UniqueFd> LockStateDir(const std::string& dir) {
  base::Result<base::fs::Root> root = base::fs::Root::Create(dir, 0700);
  if (!root) return std::unexpected(root.error());
  if (base::Error err = CheckStateDir(dir)) return std::unexpected(err);
  const std::string path = root->PathOf("serve.lock");
  auto fd = root->OpenFile("serve.lock", O_RDWR | O_CREAT, 0644);
  if (!fd) return std::unexpected(fd.error());
  if (::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) {
      return std::unexpected(base::Errorf("flock {}: {}", path, std::strerror(errno)));
    }
    char buf[256];
    ssize_t n = ::pread(fd->get(), buf, sizeof buf, 0);
    std::string text(
        base::TrimSpace(std::string_view(buf, n > 0 ? static_cast<std::size_t>(n) : 0)));
    return std::unexpected(
        base::Errorf("the state directory {} is in use by another qob serve ({})", dir,
                     text.empty() ? "its holder is unknown" : text));
  }
  std::string holder = fmt::format("pid {} since {}\n", ::getpid(),
                                   base::FormatRFC3339(base::Clock::SystemNow().UTC()));
  if (::ftruncate(fd->get(), 0) != 0 ||
      ::pwrite(fd->get(), holder.data(), holder.size(), 0) != static_cast<ssize_t>(holder.size())) {
    return std::unexpected(base::Errorf("write {}: {}", path, std::strerror(errno)));
  }
  return std::move(*fd);
}

void PlainText(httplib::Response& res, int status, std::string_view text) {
  res.status = status;
  res.set_content(std::string(text) + "\n", "text/plain; charset=utf-8");
}

// Whether the server reads the cookie: the session's (its name with a port
// or without) and the page's appearance, each a short value. The rest,
// which pages on other ports of this host may set (cookies ignore ports),
// is dropped as it arrives.
bool ReadsCookie(std::string_view name, std::string_view value) {
  constexpr std::size_t kMaxValue = 128;
  std::string_view port = name.substr(std::min(name.size(), kSessionCookie.size() + 1));
  bool session =
      name == kSessionCookie ||
      (name.starts_with(kSessionCookie) && name[kSessionCookie.size()] == '_' && !port.empty() &&
       port.size() <= 5 &&
       std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }));
  return value.size() <= kMaxValue &&
         (session || name == webui::kThemeCookie || name == webui::kPaletteCookie);
}

// The page for a request header too large: most often the cookies of this
// host's other ports, which only the browser can clear, so it names the
// largest.
void TooLargePage(httplib::Response& res, const HeadRefusal& refusal) {
  std::string page =
      "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<title>Request header too large</title></head>\n<body>\n<h1>Request header too "
      "large</h1>\n";
  if (refusal.cookies.empty()) {
    page += "<p>The request header is larger than qob serve reads.</p>\n";
  } else {
    page += fmt::format(
        "<p>The browser sent {:.1f} KB of cookies with this request, more than qob serve reads. "
        "Cookies are shared by every port of a host, so pages served from other ports of this "
        "host may have set them. Clear this site's cookies in the browser's settings (site "
        "data), or at least these, then reload the page:</p>\n<ul>\n",
        static_cast<double>(refusal.cookie_bytes) / 1000);
    for (const SeenCookie& c : refusal.cookies) {
      page +=
          fmt::format("<li><code>{}</code> ({:.1f} KB)</li>\n",
                      webui::EscapeHTML(base::Quote(c.name)), static_cast<double>(c.size) / 1000);
    }
    page += "</ul>\n";
  }
  page += "</body></html>\n";
  res.status = 431;
  res.set_content(page, "text/html; charset=utf-8");
}

}  // namespace

bool IsLoopback(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (base::EqualFold(host, "localhost")) return true;
  std::string h(host);
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

base::Result<Config> Config::normalized() const {
  Config c = *this;
  if (c.Listen.empty()) c.Listen = "127.0.0.1:7470";
  auto addr = base::SplitHostPort(c.Listen);
  if (!addr) {
    return std::unexpected(
        base::Errorf("invalid listen address {}: {}", base::Quote(c.Listen), addr.error()));
  }
  if (addr->port.empty()) {
    return std::unexpected(
        base::Errorf("invalid listen address {}: no port", base::Quote(c.Listen)));
  }
  if (c.TLSCert.empty() != c.TLSKey.empty()) {
    return std::unexpected(base::NewError("--tls-cert and --tls-key go together"));
  }
  if (!IsLoopback(addr->host) && c.TLSCert.empty() && !c.InsecureHTTP) {
    return std::unexpected(base::Errorf(
        "{} is not a loopback address: serve TLS (--tls-cert/--tls-key), or -- only behind a "
        "TLS-terminating proxy on a trusted network -- pass --insecure-http (see \"qob manual "
        "serve\")",
        c.Listen));
  }
  if (c.BasePath.empty()) c.BasePath = "/";
  if (!c.BasePath.starts_with('/') || c.BasePath.find_first_of("?#\\ ") != std::string::npos ||
      c.BasePath.find("..") != std::string::npos) {
    return std::unexpected(base::Errorf("invalid base path {}", base::Quote(c.BasePath)));
  }
  if (!c.BasePath.ends_with('/')) c.BasePath += '/';
  if (!c.PublicURL.empty() && OriginOf(c.PublicURL).empty()) {
    return std::unexpected(base::Errorf("invalid public URL {} (want http(s)://host[:port]/...)",
                                        base::Quote(c.PublicURL)));
  }
  if (c.StateDir.empty()) return std::unexpected(base::NewError("no state directory"));
  if (c.ShutdownTimeout <= std::chrono::nanoseconds::zero()) c.ShutdownTimeout = kDefaultShutdown;
  return c;
}

Server::Server(std::shared_ptr<const Backend> backend, std::function<void(const std::string&)> log,
               Config config)
    : config_(std::move(config)), backend_(std::move(backend)), log_(std::move(log)) {
  std::tie(serving_ctx_, end_serving_) = base::WithCancel(base::Background());
}

Server::~Server() {
  end_serving_();
  // The queue's finish callbacks use the update cache: end them first.
  jobs_.reset();
}

base::Result<std::unique_ptr<Server>> Server::New(std::shared_ptr<const Backend> backend,
                                                  std::function<void(const std::string&)> log,
                                                  Config config) {
  auto c = config.normalized();
  if (!c) return std::unexpected(c.error());
  auto state_lock = LockStateDir(c->StateDir);
  if (!state_lock) return std::unexpected(state_lock.error());
  if (auto token = LoadOrCreateToken(c->StateDir); !token) {
    return std::unexpected(base::Errorf("access token: {}", token.error()));
  }
  std::unique_ptr<Server> s(new Server(std::move(backend), std::move(log), std::move(*c)));
  s->state_lock_ = std::move(*state_lock);
  std::string build = s->config_.BuildInfo.empty() ? s->config_.Version : s->config_.BuildInfo;
  auto renderer = webui::Renderer::New(WebFiles("web/"), "templates", {"index"}, ".html.tmpl",
                                       {{"buildInfo", [build] { return build; }}});
  if (!renderer) return std::unexpected(renderer.error());
  s->renderer_.emplace(std::move(*renderer));
  // Both tests fold letter case: "HTTPS://" is as secure as "https://".
  bool https = !s->config_.TLSCert.empty() || StartsWithFold(s->config_.PublicURL, "https://");
  std::string base = s->config_.BasePath.substr(0, s->config_.BasePath.size() - 1);
  s->auth_ = std::make_unique<auth>(auth::Options{.state_dir = s->config_.StateDir,
                                                  .secure_cookie = https,
                                                  .cookie_path = httpsec::CookiePath(base)});
  Server* self = s.get();
  auto jobs =
      Jobs::Open(s->config_.StateDir + "/jobs", *s->backend_, s->log_, [self](const Job& job) {
        if (job.Result && job.Result->Installed + job.Result->Upgraded + job.Result->Removed > 0) {
          self->invalidate();
        }
      });
  if (!jobs) return std::unexpected(base::Errorf("job history: {}", jobs.error()));
  s->jobs_ = std::move(*jobs);
  return s;
}

webui::httpsec::Handler Server::handleIndex() {
  return [this](const httplib::Request& req, httplib::Response& res) {
    std::string base = config_.BasePath.substr(0, config_.BasePath.size() - 1);
    std::string escaped = webui::EscapeHTML(base);
    webui::PageHeader h{
        // The page's script names each view in the title as it draws it.
        .Title = "Web UI",
        .AppName = "qob",
        .AppearancePath = "/appearance",
        .Brand = "QOB",
        .BrandInitial = "q",
        .Subtitle = "package manager",
        .BasePath = base,
        .NavItems = {{"updates", "Updates", "/#/updates"},
                     {"jobs", "Jobs", "/#/jobs"},
                     {"packages", "Packages", "/#/packages"},
                     {"browse", "Browse", "/#/browse"},
                     {"search", "Search", "/#/search"},
                     {"setup", "Setup", "/#/setup"},
                     {"trust", "Trust", "/#/trust"},
                     {"status", "Status", "/#/status"},
                     {"manual", "Manual", "/#/manual"}},
        .NavbarRightExtra =
            "<span class=\"badge\" id=\"scope\" hidden></span>"
            "<button type=\"button\" class=\"btn btn-outline-secondary btn-sm\" id=\"logout\" "
            "hidden>Log out</button>",
        .ExtraHeadHTML = "<link rel=\"stylesheet\" href=\"" + escaped +
                         "/static/app.css\">\n<script defer src=\"" + escaped +
                         "/static/markdown.js\"></script>\n<script defer src=\"" + escaped +
                         "/static/app.js\"></script>",
        .SidebarAttrs = " id=\"nav\" hidden",
    };
    httplib::Request page = req;
    page.path = config_.BasePath.substr(0, config_.BasePath.size() - 1) + req.path;
    h.ApplyAppearance(page);
    std::string out;
    if (base::Error err = renderer_->ExecuteNamed(out, "index", "base", h)) {
      PlainText(res, 500, "rendering the page: " + err.message());
      return;
    }
    res.status = 200;
    res.set_content(out, "text/html; charset=utf-8");
  };
}

namespace {

// What the request checks compare against, from the configuration.
struct RequestGate {
  std::vector<std::string> allowed_hosts;  // names the host gate lets pass
  std::string base;                        // the base path without its last "/"
  std::string trusted_origin;              // the public URL's origin, lower case
};

// One Host header: the host gate and the cross-origin guard each read the
// first, so a second one could name something else.
bool OneHostHeader(const httplib::Request& req, httplib::Response& res) {
  if (req.get_header_value_count("Host") <= 1) return true;
  writeErrorKind(res, 400, "invalid", "more than one Host header");
  return false;
}

// Host gate: names other than IP literals and localhost must be listed, so
// a page that rebinds its own name to this address does not reach the
// server through the browser.
bool KnownHost(const httplib::Request& req, httplib::Response& res, const RequestGate& gate) {
  std::string host = req.get_header_value("Host");
  if (httpsec::HostAllowed(host, gate.allowed_hosts)) return true;
  writeErrorKind(res, 421, "host",
                 fmt::format("unknown host {} (see qob serve --allowed-host)", base::Quote(host)));
  return false;
}

// Base path: the base path itself redirects to its "/" form and paths
// outside it are not found; below is the request with the base path taken
// off its path, which is what the routes match.
bool UnderBasePath(const httplib::Request& req, httplib::Response& res, const RequestGate& gate,
                   httplib::Request& below) {
  if (req.path == gate.base) {
    res.set_redirect(gate.base + "/", 301);
    return false;
  }
  if (!req.path.starts_with(gate.base + "/")) {
    PlainText(res, 404, "404 page not found");
    return false;
  }
  below = req;
  below.path = req.path.substr(gate.base.size());
  return true;
}

// Cross-origin guard: a request that may change something (not GET, HEAD
// or OPTIONS) comes from this server's own pages, or from the public URL's
// origin. Browsers that send no Sec-Fetch-Site are judged by Origin
// against Host; a request with neither header is no browser's and passes.
bool SameOrigin(const httplib::Request& req, httplib::Response& res, const RequestGate& gate) {
  if (req.method == "GET" || req.method == "HEAD" || req.method == "OPTIONS") return true;
  std::string origin = req.get_header_value("Origin");
  if (!origin.empty() && base::ToLower(origin) == gate.trusted_origin) return true;
  std::string site = req.get_header_value("Sec-Fetch-Site");
  if (!site.empty() && site != "same-origin" && site != "none") {
    PlainText(res, 403, "cross-origin request detected from Sec-Fetch-Site header");
    return false;
  }
  if (site.empty() && !origin.empty()) {
    // An Origin is scheme and authority only: one with a path matches no Host.
    std::optional<base::URLParts> parts = base::SplitURL(origin);
    if (!parts || !parts->rest.empty() || parts->authority != req.get_header_value("Host")) {
      PlainText(res, 403,
                "cross-origin request detected, and/or browser is out of date: "
                "Sec-Fetch-Site is missing, and Origin does not match Host");
      return false;
    }
  }
  return true;
}

}  // namespace

webui::httpsec::Handler Server::Handler() {
  RequestGate gate{.allowed_hosts = config_.AllowedHosts,
                   .base = config_.BasePath.substr(0, config_.BasePath.size() - 1),
                   .trusted_origin = base::ToLower(OriginOf(config_.PublicURL))};
  if (!config_.PublicURL.empty()) gate.allowed_hosts.push_back(httpsec::HostOf(config_.PublicURL));
  webui::httpsec::Handler route = router();
  // The checks in the order they run; each answers the request it refuses.
  auto checked = [gate = std::move(gate), route](const httplib::Request& req,
                                                 httplib::Response& res) {
    if (!OneHostHeader(req, res) || !KnownHost(req, res, gate)) return;
    httplib::Request below;
    if (!gate.base.empty() && !UnderBasePath(req, res, gate, below)) return;
    const httplib::Request& inner = gate.base.empty() ? req : below;
    if (!SameOrigin(inner, res, gate)) return;
    route(inner, res);
  };
  return httpsec::Headers(checked, headerOptions());
}

webui::httpsec::HeaderOptions Server::headerOptions() const {
  bool tls = !config_.TLSCert.empty() || StartsWithFold(config_.PublicURL, "https://");
  return {.CSP = std::string(kCSP),
          .TLS = tls,
          .CacheablePrefixes = {config_.BasePath + "static/", config_.BasePath + "webui-static/"}};
}

namespace {

// How the serving thread ended, as it reports it.
struct ServingEnd {
  base::Mutex mu;
  base::CondVar cv;  // the thread ended, or the run's context did
  bool served QOB_GUARDED_BY(mu) = false;
  bool ok QOB_GUARDED_BY(mu) = true;
};

}  // namespace

base::Result<Server::Listener> Server::newListener(Shutter& shutter) {
  // As many connections as the open-file limit leaves room for, so that a
  // new one can always be accepted and make room.
  ConnectionLimits limits{.max_connections = FitConnections(kMaxConnections),
                          .body_timeout = kBodyTimeout,
                          .max_body = kPayloadLimit};
  // A logged-in request makes its connection one that is never ended to
  // make room for another.
  TrustFunc trusted = [this](const httplib::Request& req) { return auth_->authenticated(req); };
  Listener out;
  if (config_.TLSCert.empty()) {
    BoundServer plain = NewConnectionServer(shutter, limits, trusted, ReadsCookie);
    out.bind = std::move(plain.bind);
    out.http = std::move(plain.http);
    return out;
  }
  std::string cert = config_.TLSCert, key = config_.TLSKey;
  BoundServer tls =
      NewTLSConnectionServer(shutter, limits, trusted, ReadsCookie, [cert, key](SSL_CTX& ssl) {
        return SSL_CTX_set_min_proto_version(&ssl, TLS1_2_VERSION) == 1 &&
               SSL_CTX_use_certificate_chain_file(&ssl, cert.c_str()) == 1 &&
               SSL_CTX_use_PrivateKey_file(&ssl, key.c_str(), SSL_FILETYPE_PEM) == 1 &&
               SSL_CTX_check_private_key(&ssl) == 1;
      });
  if (!tls.http->is_valid()) {
    return std::unexpected(
        base::Errorf("TLS: cannot load the certificate {} with the key {}", cert, key));
  }
  out.bind = std::move(tls.bind);
  out.http = std::move(tls.http);
  return out;
}

void Server::handleAll(httplib::Server& http) {
  http.set_payload_max_length(kPayloadLimit);
  // Answers go out as soon as they are written: with Nagle's algorithm a
  // small answer written in two pieces waits for the client's delayed
  // acknowledgement (40 ms) on every keep-alive request.
  http.set_tcp_nodelay(true);
  // Every method and path goes to the one handler chain, which routes.
  httplib::Server::Handler serve = [this, chain = Handler()](const httplib::Request& req,
                                                             httplib::Response& res) {
    ++in_flight_requests_;
    chain(req, res);
    --in_flight_requests_;
  };
  const char* any = ".*";
  http.Get(any, serve);
  http.Post(any, serve);
  http.Put(any, serve);
  http.Patch(any, serve);
  http.Delete(any, serve);
  http.Options(any, serve);
  // Refusals of the connection layer (a header it refused) and of the HTTP
  // library in the JSON error form, a header too large as a page that says
  // which cookies to clear, with the chain's security headers; answers with
  // a body of their own stay.
  webui::httpsec::Handler refusal = httpsec::Headers(
      [](const httplib::Request& req, httplib::Response& res) {
        res.headers.erase("EXCEPTION_WHAT");
        if (const HeadRefusal* refused = RefusedHead()) {
          if (refused->status == 431) {
            TooLargePage(res, *refused);
          } else {
            writeErrorKind(res, refused->status, "invalid", refused->message);
          }
        } else if (res.status == 413 || req.has_header(std::string(kBodyCutField))) {
          writeErrorKind(res, 400, "invalid", "invalid request body: request body too large");
        } else if (res.status >= 500) {
          writeErrorKind(res, 500, "error", "internal error");
        } else {
          writeErrorKind(res, res.status, "invalid",
                         res.status == 414 ? "request URI too long" : "malformed request");
        }
      },
      headerOptions());
  http.set_error_handler(httplib::Server::HandlerWithResponse(
      [refusal](const httplib::Request& req, httplib::Response& res) {
        if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        refusal(req, res);
        return httplib::Server::HandlerResponse::Handled;
      }));
}

base::Error Server::bindAndAnnounce(const Listener& listener) {
  // normalized() has checked the address.
  auto addr = base::SplitHostPort(config_.Listen);
  std::string host(addr->host.empty() ? "0.0.0.0" : addr->host);
  int bound = listener.bind(host, std::atoi(std::string(addr->port).c_str()));
  if (bound < 0) return base::Errorf("listen tcp {}: cannot bind", config_.Listen);
  std::string shown_host = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  log_(
      fmt::format("qob serve: listening on {}://{}:{}{} ({} store); log in with the token from "
                  "\"qob serve token\"\n",
                  config_.TLSCert.empty() ? "http" : "https", shown_host, bound, config_.BasePath,
                  config_.Scope));
  return {};
}

void Server::stopServing(httplib::Server& http, Shutter& shutter) {
  // No new connections, none waits for a request any more; requests in
  // flight get up to 5 s, then their reads, writes and backend calls are
  // ended.
  http.stop();
  shutter.Stop();
  auto deadline = std::chrono::steady_clock::now() + kStopBudget;
  while (in_flight_requests_ > 0 && std::chrono::steady_clock::now() < deadline) {
    // A request signals nothing when it ends: look again soon.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  shutter.Abort();
  end_serving_();
}

void Server::stopJobs() {
  log_("qob serve: stopping; waiting for a running job to finish\n");
  auto [stop_ctx, cancel] = base::WithTimeout(base::Background(), config_.ShutdownTimeout);
  if (base::Error err = jobs_->Shutdown(stop_ctx)) {
    log_(fmt::format("qob serve: {}; it will show as interrupted after the next start\n", err));
  }
  cancel();
}

base::Error Server::Run(const base::Context& ctx) {
  Shutter shutter;
  auto listener = newListener(shutter);
  if (!listener) return listener.error();
  handleAll(*listener->http);
  if (base::Error err = bindAndAnnounce(*listener)) return err;

  ServingEnd end;
  std::thread serving([&] {
    bool ok = listener->http->listen_after_bind();
    base::MutexLock lock(end.mu);
    end.served = true;
    end.ok = ok;
    end.cv.NotifyAll();
  });
  bool ok = true;
  {
    auto wake = ctx.OnCancel([&] {
      base::MutexLock lock(end.mu);
      end.cv.NotifyAll();
    });
    base::MutexLock lock(end.mu);
    while (!end.served && !ctx.Done()) end.cv.Wait(end.mu);
  }
  stopServing(*listener->http, shutter);
  {
    // A stop that comes before the listening thread has begun to accept
    // is not seen by it (the library drops a stop while it is not yet
    // running): stop again until the thread says it has ended.
    base::MutexLock lock(end.mu);
    while (!end.served) {
      listener->http->stop();
      end.cv.WaitFor(end.mu, std::chrono::milliseconds(20));
    }
    ok = end.ok;
  }
  serving.join();
  stopJobs();
  if (!ctx.Done() && !ok) return base::Errorf("serving {} failed", config_.Listen);
  return {};
}

}  // namespace qob::serve
