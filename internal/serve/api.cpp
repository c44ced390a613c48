// The JSON API of the web server: the route table and its handlers, the
// request checks and the update-check cache.

#include "internal/serve/api.hpp"

#include <httplib.h>
#include <re2/re2.h>

#include <climits>
#include <nlohmann/json.hpp>
#include <variant>

#include "core/base/json.hpp"
#include "core/base/quote.hpp"
#include "core/base/unicode.hpp"
#include "internal/cliutil/coded.hpp"
#include "internal/ociclient/search.hpp"
#include "internal/platform/platform.hpp"
#include "internal/serve/answers.hpp"
#include "internal/serve/connections.hpp"
#include "internal/serve/kinds.hpp"
#include "internal/serve/server.hpp"
#include "qobmanual/qobmanual.hpp"

namespace qob::serve {
namespace {

// Twenty-four lowercase hex digits, nothing before or after. The function-local static compiles
// the pattern on first use, once even with several threads, and RE2 matching is const, so requests
// can share it. The other pattern functions work the same way.
const RE2& fingerprintPattern() {
  static const RE2 kRE("^[0-9a-f]{24}$");
  return kRE;
}
// Lowercase hex only: a digest written in capitals is refused. Text that passes holds no "/", "@"
// or "?", which is why attestationTarget can append it to a repository name without escaping.
const RE2& sha256Digest() {
  static const RE2 kRE("^sha256:[0-9a-f]{64}$");
  return kRE;
}
// Eight digits, "T", six digits, "-", eight lowercase hex digits. No slash or dot can pass, so
// what reaches the job store has a fixed length and shape.
const RE2& jobIDPattern() {
  static const RE2 kRE("^[0-9]{8}T[0-9]{6}-[0-9a-f]{8}$");
  return kRE;
}
const RE2& idempotencyKeyPattern() {
  static const RE2 kRE("^[A-Za-z0-9_-]{8,128}$");
  return kRE;
}

// These limits are compared with std::string::size, so they count bytes.
constexpr std::size_t kMaxSearch = 128;
constexpr std::size_t kMaxBrowsePath = 512;
constexpr std::size_t kMaxPlatform = 64;

// The first value of a query parameter.
std::string Param(const httplib::Request& req, const char* name) {
  // A missing parameter and an empty one both come back as "", so handlers cannot tell them apart
  // and treat both as not given.
  return req.has_param(name) ? req.get_param_value(name) : "";
}

// Encodes a vector through the ToJSON overload that argument-dependent lookup finds for T, so a
// new element type needs its ToJSON in its own namespace.
template <class T>
base::json::Value List(const std::vector<T>& items) {
  // Starting from an explicit array makes an empty vector answer [] and not null.
  base::json::Value out = base::json::Value::array();
  for (const T& item : items) out.push_back(ToJSON(item));
  return out;
}

// Marks the message as a usage error, which is what gives it exit code 2 and lets writeError pick
// the answer from the error alone.
base::Error Invalid(std::string message) {
  return cliutil::Coded(cliutil::Kind::kUsage, base::NewError(std::move(message)));
}

// Shared by handlePlan and handleSubmit, so both accept the same request fields. "file" and "keep"
// are let through here, but validRequest refuses them when set, with a message that says what the
// operation does take.
const std::vector<std::string_view> kRequestFields = {
    "kind", "reference", "platform", "name", "prune", "force", "trust", "file", "keep"};

// Common to reading a job, reading its log and cancelling it, so one job error gives the same
// status on each of these routes.
void writeJobError(httplib::Response& res, const base::Error& err) {
  if (base::Is(err, ErrJobNotFound)) {
    // An unknown id gets the same status and kind as a malformed one, which jobID answers.
    writeErrorKind(res, 404, "not_found", err.message());
  } else if (base::Is(err, ErrNotCancellable) || base::Is(err, ErrJobFinished)) {
    writeErrorKind(res, 409, "not_cancellable", err.message());
  } else {
    writeError(res, err);
  }
}

// A search failure: a registry that offers no catalog is 404; a failure
// of the registry itself (refused, reset, 5xx) that is a plain failure
// (exit code 1) is 502, or 504 when it ran out of time; the rest as usual.
void writeSearchError(httplib::Response& res, const base::Error& err) {
  // Errors with another exit code, such as a usage error, are not the registry's failure and go to
  // writeError below.
  if (cliutil::ExitCode(err) == cliutil::ExitError) {
    // Tested before the class is taken, since a missing catalog would otherwise leave here as 502
    // or 504.
    if (base::Is(err, ociclient::ErrCatalogUnavailable)) {
      return writeErrorKind(res, 404, "not_found", err.message());
    }
    ErrorClass c = ClassOf(err);
    // The kind comes from ClassOf, but the status is narrowed to two values: a class of 500 is
    // sent as 502, one of 504 stays 504.
    return writeErrorKind(res, c.Status == 504 ? 504 : 502, c.Kind, err.message());
  }
  writeError(res, err);
}

// "updates" is null until a check has succeeded, which differs from an empty list of updates.
// After a failed check the answer can hold both the earlier list and "error", because refresh
// keeps the list when it fails.
base::json::Value UpdatesJSON(const UpdatesSnapshot& s) {
  base::json::Value out = {{"updates", s.Updates ? ToJSON(*s.Updates) : base::json::Value(nullptr)},
                           {"checked_at", base::FormatRFC3339Nano(s.CheckedAt.UTC())}};
  base::json::PutIfNotEmpty(out, "error", s.Error);
  out["stale"] = s.Stale;
  return out;
}

}  // namespace

// Keeps the encoded package list for as long as the store's stamp stays the same. The text is
// shared and const, so a request still sending it is not disturbed when another request replaces
// the cached pointer. The lock covers just the comparison and the replacement; the packages are
// read and encoded without it, so two requests that both miss may do that work twice.
base::Result<std::shared_ptr<const std::string>> Server::packagesAnswer() {
  std::string stamp = backend_->StoreStamp();
  // An empty stamp cannot vouch for a cached answer, so it skips the cache here and also the
  // storing below.
  if (!stamp.empty()) {
    base::MutexLock lock(packages_mu_);
    if (stamp == packages_stamp_) return packages_answer_;
  }
  auto packages = backend_->Packages();
  if (!packages) return std::unexpected(packages.error());
  auto answer = std::make_shared<const std::string>(answerText(List(*packages)));
  // The stamp is read again because the store may change while it is being listed. If it was A
  // before and is B now, the answer is still sent but not kept; filed under A, it might mix old
  // and new content. The next request sees B and reads again.
  if (!stamp.empty() && backend_->StoreStamp() == stamp) {
    base::MutexLock lock(packages_mu_);
    packages_stamp_ = stamp;
    packages_answer_ = answer;
  }
  return answer;
}

// Copies the whole struct under the lock, so list, error, time and stale mark belong together, and
// the caller can encode them without holding it.
UpdatesSnapshot Server::snapshot() {
  base::MutexLock lock(updates_mu_);
  return updates_;
}

// Marks the result as outdated without dropping it or starting a check: clients go on getting the
// old list with "stale" true until a refresh succeeds.
void Server::invalidate() {
  base::MutexLock lock(updates_mu_);
  updates_.Stale = true;
}

// Runs at most one update check at a time. The first caller does the work and later ones wait for
// it. Nothing is returned: the outcome is left in updates_, and callers read it with snapshot()
// afterwards.
void Server::refresh(const base::Context& ctx) {
  {
    base::MutexLock lock(updates_mu_);
    // ctx matters just for a caller that joins: its deadline, or updateCheckTimeout from now if it
    // has none, bounds the wait. The caller that runs the check does not use it.
    if (in_flight_) {
      // Join the running check, each waiter bounded by its own limit.
      auto deadline =
          ctx.Deadline().value_or(std::chrono::steady_clock::now() + updateCheckTimeout);
      // in_flight_ is tested again after each wakeup, since a condition variable can wake without
      // a notification. A false result from WaitUntil ends the wait, and the caller then sees
      // whatever snapshot exists.
      while (in_flight_ && updates_cv_.WaitUntil(updates_mu_, deadline)) {
      }
      return;
    }
    // Set under the same lock that found it false, so two callers cannot both start a check.
    in_flight_ = true;
  }
  // A check of its own limit: a client that goes away does not end a check
  // others may wait for.
  auto [check_ctx, cancel] = base::WithTimeout(serving_ctx_, updateCheckTimeout);
  // Called without updates_mu_: held here, it would block snapshot() and invalidate() for the
  // length of a registry check.
  auto result = backend_->Updates(check_ctx);
  cancel();
  base::MutexLock lock(updates_mu_);
  // Cleared on success and failure alike. Left set, it would turn later calls into waiters for a
  // check that is no longer running.
  in_flight_ = false;
  // The time of the last attempt, moved forward by a failed check too.
  updates_.CheckedAt = base::Clock::SystemNow().UTC();
  if (result) {
    updates_.Updates = std::move(*result);
    updates_.Error.clear();
    updates_.Stale = false;
  } else {
    // A failure records just its message: the earlier list and the stale mark stay as they were.
    updates_.Error = result.error().message();
  }
  // Several requests may be waiting for this one check, so waking a single one would not do.
  updates_cv_.NotifyAll();
}

namespace {

// Nothing when name is empty or installed; else a not-found error.
base::Error installedName(const Backend& backend, const std::string& name) {
  // Tested first, so a request without a package name does not read the store.
  if (name.empty()) return {};
  auto packages = backend.Packages();
  // A store that cannot be read keeps its own error and is not reported as a missing package.
  if (!packages) return packages.error();
  for (const pkgops::Package& p : *packages) {
    if (p.Name == name) return {};
  }
  return cliutil::NotFoundf("package {} is not installed", name);
}

}  // namespace

// Works on its own copy of the request and returns it normalised. The caller's original stays
// untouched, which handleSubmit relies on to see whether anything was rewritten. Fields foreign to
// the operation are refused before the backend is asked.
base::Result<pkgops::Request> validRequest(const Backend& backend, pkgops::Request r) {
  if (r.Kind == "install") {
    if (!r.Name.empty() || r.Prune || r.Force || r.Keep || !r.File.empty()) {
      return std::unexpected(Invalid("install takes a reference, an optional platform and trust"));
    }
    // Surrounding blanks are cut before resolving, so "  short:1 " is looked up as "short:1".
    auto ref = backend.ResolveReference(std::string(base::TrimSpace(r.Reference)));
    if (!ref) return std::unexpected(ref.error());
    r.Reference = *ref;
    if (!r.Platform.empty()) {
      auto p = platform::Parse(r.Platform);
      // The length is that of the text as sent, not of the normalised form: "linux/" followed by
      // 70 letters is 76 bytes and is refused whether or not it parses.
      if (!p || r.Platform.size() > kMaxPlatform) {
        return std::unexpected(Invalid(
            fmt::format("invalid platform {} (want os/arch[/variant])", base::Quote(r.Platform))));
      }
      // Rebuilt from the parsed parts, so different spellings of one platform end up as the same
      // text. The variant's slash is added just when there is a variant: "linux/arm64/v8" has
      // three parts, "linux/amd64" two.
      r.Platform = p->OS + "/" + p->Arch + (p->Variant.empty() ? "" : "/" + p->Variant);
    }
  } else if (r.Kind == "upgrade") {
    // Prune and Trust are left out of this test because an upgrade may carry them.
    if (!r.Reference.empty() || !r.Platform.empty() || r.Force || r.Keep || !r.File.empty()) {
      return std::unexpected(Invalid("upgrade takes an optional package name, prune and trust"));
    }
    if (base::Error err = installedName(backend, r.Name)) return std::unexpected(err);
  } else if (r.Kind == "setup") {
    // The reverse of upgrade for two flags: setup accepts Force and refuses Prune.
    if (!r.Reference.empty() || !r.Platform.empty() || r.Prune || r.Keep || !r.File.empty()) {
      return std::unexpected(Invalid("setup takes an optional package name, force and trust"));
    }
    if (base::Error err = installedName(backend, r.Name)) return std::unexpected(err);
  } else {
    // An empty kind ends here as well.
    return std::unexpected(Invalid(
        fmt::format("unknown operation {} (want install, upgrade or setup)", base::Quote(r.Kind))));
  }
  return r;
}

namespace {

using Req = const httplib::Request&;
using Res = httplib::Response&;

// Answers a backend result, or its error.
template <class R>
void answer(Res res, const R& result) {
  // Works for backend results whose value type has a ToJSON that argument-dependent lookup can
  // find; handlers that need another encoder or error mapping write their answers themselves.
  if (result) {
    writeJSON(res, 200, ToJSON(*result));
  } else {
    writeError(res, result.error());
  }
}

// The checked job id of a job route; false after answering 404.
bool jobID(Res res, const std::string& id) {
  // On false the answer is already written, so the caller must return without touching res. The
  // message is the one for an unknown job: a malformed id simply names no job.
  if (RE2::FullMatch(id, jobIDPattern())) return true;
  writeErrorKind(res, 404, "not_found", ErrJobNotFound.message());
  return false;
}

}  // namespace

// A route: method, pattern over the path below the base path (its one
// group, if any, is the path value), whether it needs a session, handler.
struct Server::Route {
  using Plain = void (Server::*)(Req req, Res res);
  using WithValue = void (Server::*)(Req req, Res res, const std::string& value);
  // Views of the string literals in routes(), which live as long as the program.
  std::string_view method, pattern;
  bool guarded;
  // The handler's shape has to fit the pattern: one that takes a value needs a group in the
  // pattern, or it is handed an empty string.
  std::variant<Plain, WithValue> handler;

  // Runs the handler on this server, with the path value if it takes one.
  void call(Server& server, Req req, Res res, const std::string& value) const {
    // plain points at a pointer to member, so *plain is the member pointer and .* applies it to
    // the server.
    if (const Plain* plain = std::get_if<Plain>(&handler)) return (server.**plain)(req, res);
    (server.*std::get<WithValue>(handler))(req, res, value);
  }
};

// Order matters: the router takes the first entry whose path and method both match. The broad job
// patterns must stay below the specific ones, or they would answer 404 for real jobs. Patterns
// have to match the whole path, so "/api/jobs" does not cover "/api/jobs/x". The flag is what puts
// a route behind a session, so a new entry needs it chosen with care.
const std::vector<Server::Route>& Server::routes() {
  // Static because the router keeps pointers to these entries.
  static const std::vector<Route> kRoutes = {
      {"GET", "/api/health", false, &Server::handleHealth},
      {"GET", "/api/session", false, &Server::handleSession},
      {"POST", "/api/login", false, &Server::handleLogin},
      {"POST", "/api/logout", true, &Server::handleLogout},
      {"GET", "/api/packages", true, &Server::handlePackages},
      {"GET", "/api/updates", true, &Server::handleUpdates},
      {"GET", "/api/registries", true, &Server::handleRegistries},
      {"GET", "/api/search", true, &Server::handleSearch},
      {"GET", "/api/browse", true, &Server::handleBrowse},
      {"GET", "/api/repository", true, &Server::handleRepository},
      {"GET", "/api/tag", true, &Server::handleTag},
      {"GET", "/api/attestations", true, &Server::handleAttestations},
      {"GET", "/api/attestation", true, &Server::handleAttestation},
      {"GET", "/api/trust", true, &Server::handleTrust},
      {"GET", "/api/status", true, &Server::handleStatus},
      {"GET", "/api/manual", true, &Server::handleManual},
      {"GET", "/api/manual/([^/]+)", true, &Server::handleManualTopic},
      {"POST", "/api/plan", true, &Server::handlePlan},
      {"GET", "/api/jobs", true, &Server::handleJobs},
      {"POST", "/api/jobs", true, &Server::handleSubmit},
      {"GET", "/api/jobs/([^/]+)", true, &Server::handleJob},
      {"GET", "/api/jobs/([^/]+)/log", true, &Server::handleJobLog},
      {"POST", "/api/jobs/([^/]+)/cancel", true, &Server::handleCancel},
      // A job id holding an encoded slash reaches none of the routes above.
      {"GET", "/api/jobs/.+", true, &Server::handleNoSuchJob},
      {"POST", "/api/jobs/.+", true, &Server::handleNoSuchJob},
      {"GET", "/", false, &Server::handlePage},
      {"POST", "/appearance", false, &Server::handleAppearance},
      {"GET", "/static/.*", false, &Server::handleStatic},
      {"GET", "/webui-static/.*", false, &Server::handleKitStatic},
  };
  return kRoutes;
}

// A context for one backend call, derived from serving_ctx_ and not from the request: it ends with
// the limit or with the server's own context. The cancel function goes out through the parameter,
// because the caller has to call it once the backend has returned.
base::Context Server::limited(std::chrono::seconds limit, base::CancelFunc& cancel) const {
  base::Context ctx;
  std::tie(ctx, cancel) = base::WithTimeout(serving_ctx_, limit);
  return ctx;
}

// Members not named here, such as the pause after a wrong token, keep their defaults.
auth::Facts Server::facts() const { return {.scope = config_.Scope, .version = config_.Version}; }

// Needs no session and asks neither the store nor a registry, so it shows just that the server
// answers requests.
void Server::handleHealth(Req, Res res) { writeJSON(res, 200, base::json::Value{{"ok", true}}); }

// The auth object returns a handler, which is built for this request and run at once. Login and
// logout do the same.
void Server::handleSession(Req req, Res res) { auth_->handleSession(facts())(req, res); }

void Server::handleLogin(Req req, Res res) { auth_->handleLogin(facts())(req, res); }

// The route is guarded, so the session and its CSRF token have been checked before this runs.
void Server::handleLogout(Req req, Res res) { auth_->handleLogout()(req, res); }

void Server::handlePackages(Req, Res res) {
  auto packages = packagesAnswer();
  if (!packages) return writeError(res, packages.error());
  // The text is already encoded JSON, so it is sent as it is. The first star opens the result, the
  // second the shared pointer.
  writeAnswerText(res, 200, **packages);
}

// Answers 200 even if the refresh failed: the failure is told in the "error" field, next to the
// last good list. Without refresh=1 no registry is contacted.
void Server::handleUpdates(Req req, Res res) {
  if (Param(req, "refresh") == "1") {
    base::CancelFunc cancel;
    // This context bounds the wait for a check that another request is running; a check started
    // here gets its own limit inside refresh.
    refresh(limited(updateCheckTimeout, cancel));
    cancel();
  }
  writeJSON(res, 200, UpdatesJSON(snapshot()));
}

void Server::handleRegistries(Req, Res res) {
  auto sources = backend_->Registries();
  if (!sources) return writeError(res, sources.error());
  writeJSON(res, 200, List(*sources));
}

void Server::handleSearch(Req req, Res res) {
  std::string registry = Param(req, "registry"), q = Param(req, "q");
  // An empty query is allowed and passed on, while an empty registry name is refused.
  if (registry.empty() || registry.size() > kMaxSearch || q.size() > kMaxSearch) {
    return writeErrorKind(res, 400, "invalid",
                          "registry (a configured registry name) is required; query at most "
                          "128 characters");
  }
  base::CancelFunc cancel;
  auto hits = backend_->Search(limited(queryTimeout, cancel), registry, q);
  // The result no longer needs the context, so it is released before either answer is written.
  cancel();
  if (!hits) return writeSearchError(res, hits.error());
  writeJSON(res, 200, List(*hits));
}

void Server::handleBrowse(Req req, Res res) {
  std::string path = Param(req, "path");
  // "reg/org/" and "reg/org" name the same place. A lone "/" becomes empty here and is refused by
  // the next test.
  if (path.ends_with('/')) path.pop_back();
  // The path becomes part of a registry URL: nothing in it may step out of
  // the named registry or start a query, a fragment or another host.
  if (path.empty() || path.size() > kMaxBrowsePath ||
      path.find_first_of("@?#\\ \t\r\n") != std::string::npos ||
      path.find("..") != std::string::npos || path.find("//") != std::string::npos) {
    return writeErrorKind(res, 400, "invalid",
                          "path must be registry[/prefix] under a configured registry");
  }
  base::CancelFunc cancel;
  answer(res, backend_->Browse(limited(queryTimeout, cancel), path));
  cancel();
}

// Resolves the name first, so that a short name works and the backend is asked for the full
// repository name.
void Server::handleRepository(Req req, Res res) {
  auto ref = backend_->ResolveReference(Param(req, "repo"));
  if (!ref) return writeError(res, ref.error());
  // A resolved "reg/app:1" is split so that "reg/app" is queried; if it does not split, the
  // resolved text is used whole.
  pkgops::SplitRef split = pkgops::SplitReference(*ref);
  // Resolving may have added the default tag; the repository has none.
  std::string repo = split.Ok ? split.Repository : *ref;
  base::CancelFunc cancel;
  answer(res, backend_->Repository(limited(queryTimeout, cancel), repo));
  cancel();
}

void Server::handleTag(Req req, Res res) {
  // Both parameters are joined into one reference, so the resolver judges the name and the tag
  // together.
  auto ref = backend_->ResolveReference(Param(req, "repo") + ":" + Param(req, "tag"));
  if (!ref) return writeError(res, ref.error());
  pkgops::SplitRef split = pkgops::SplitReference(*ref);
  base::CancelFunc cancel;
  auto details = backend_->Tag(limited(queryTimeout, cancel), split.Repository, split.Tag);
  cancel();
  if (!details) return writeError(res, details.error());
  writeJSON(res, 200, ociclient::ToJSON(*details));
}

// Finds what both attestation handlers ask about. Without a subject it is the resolved reference.
// With one, the digest takes the place of the tag: "reg/app:1" becomes "reg/app@sha256:..." with
// the given digest. The repository part still comes from the resolver, so a subject cannot lead to
// another repository.
base::Result<std::string> Server::attestationTarget(Req req) const {
  auto ref = backend_->ResolveReference(Param(req, "ref"));
  if (!ref) return ref;
  std::string subject = Param(req, "subject");
  if (subject.empty()) return ref;
  if (!RE2::FullMatch(subject, sha256Digest())) {
    return std::unexpected(Invalid("subject must be a sha256 digest"));
  }
  return pkgops::SplitReference(*ref).Repository + "@" + subject;
}

void Server::handleAttestations(Req req, Res res) {
  auto target = attestationTarget(req);
  if (!target) return writeError(res, target.error());
  base::CancelFunc cancel;
  auto report = backend_->Attestations(limited(queryTimeout, cancel), *target);
  cancel();
  if (!report) return writeError(res, report.error());
  writeJSON(res, 200, pkgops::ToJSON(*report));
}

// Two digests can be involved: "subject" narrows what is attested, and the required "digest" picks
// the one statement to return.
void Server::handleAttestation(Req req, Res res) {
  auto target = attestationTarget(req);
  if (!target) return writeError(res, target.error());
  std::string digest = Param(req, "digest");
  if (!RE2::FullMatch(digest, sha256Digest())) {
    return writeErrorKind(res, 400, "invalid", "digest must be a sha256 digest");
  }
  base::CancelFunc cancel;
  auto statement = backend_->AttestationStatement(limited(queryTimeout, cancel), *target, digest);
  cancel();
  if (!statement) return writeError(res, statement.error());
  // A statement that is not JSON is shown as the text it is.
  auto value = base::json::Parse(*statement);
  // The answer is valid JSON in both cases, since the fallback sends the text as a JSON string.
  writeJSON(res, 200, value ? *value : base::json::Value(*statement));
}

void Server::handleTrust(Req, Res res) { answer(res, backend_->Trust()); }

// Joins two sources: the backend's status at the top level and this server's own settings under
// "serve".
void Server::handleStatus(Req, Res res) {
  auto status = backend_->Status();
  if (!status) return writeError(res, status.error());
  base::json::Value out = ToJSON(*status);
  base::json::Value serve = {{"version", config_.Version},
                             {"scope", config_.Scope},
                             {"listen", config_.Listen},
                             {"base_path", config_.BasePath}};
  base::json::PutIfNotEmpty(serve, "public_url", config_.PublicURL);
  // Set to an array before the loop, so that a server without allowed hosts still answers [].
  serve["allowed_hosts"] = base::json::Value::array();
  for (const std::string& h : config_.AllowedHosts) serve["allowed_hosts"].push_back(h);
  // Tells whether a certificate is configured, not where its file is.
  serve["tls"] = !config_.TLSCert.empty();
  serve["insecure_http"] = config_.InsecureHTTP;
  serve["state_dir"] = config_.StateDir;
  out["serve"] = serve;
  writeJSON(res, 200, out);
}

// Lists the topics without their text, which handleManualTopic sends one at a time.
void Server::handleManual(Req, Res res) {
  base::json::Value topics = base::json::Value::array();
  for (const qobmanual::ManualTopic& t : qobmanual::ManualTopics()) {
    topics.push_back({{"slug", t.Slug}, {"title", t.Title}, {"path", t.path}});
  }
  writeJSON(res, 200, topics);
}

void Server::handleManualTopic(Req, Res res, const std::string& slug) {
  for (const qobmanual::ManualTopic& t : qobmanual::ManualTopics()) {
    // The slug has to equal that of a listed topic before a text is looked up, so Manual is not
    // called with arbitrary input.
    if (t.Slug != slug) continue;
    // A listed topic without a text is still answered with 200 and an empty "markdown".
    auto text = qobmanual::Manual(slug);
    writeJSON(res, 200,
              base::json::Value{{"slug", t.Slug},
                                {"title", t.Title},
                                {"path", t.path},
                                {"markdown", text ? std::string(*text) : ""}});
    return;
  }
  writeErrorKind(res, 404, "not_found", "no manual topic " + base::Quote(slug));
}

// Previews an operation without submitting a job. It accepts a short reference and plans the
// normalised request, whereas handleSubmit insists on the normalised form.
void Server::handlePlan(Req req, Res res) {
  pkgops::Request request;
  // On false there is nothing left to do here: readJSON was given res to answer with.
  if (!readJSON(res, req, kRequestFields,
                [&request](const base::json::Value& v) { return FromJSON(v, request); })) {
    return;
  }
  auto checked = validRequest(*backend_, request);
  if (!checked) return writeError(res, checked.error());
  base::CancelFunc cancel;
  auto plan = backend_->Plan(limited(updateCheckTimeout, cancel), *checked);
  cancel();
  if (!plan) return writeError(res, plan.error());
  writeJSON(res, 200, PlanJSON(*plan));
}

void Server::handleJobs(Req, Res res) { writeJSON(res, 200, List(jobs_->List())); }

// Checks in a fixed order: the key, the body, the fingerprint's shape, the request itself, then
// that normalising changed nothing. Submit is reached after all of these pass, so a refused
// request leaves no job behind.
void Server::handleSubmit(Req req, Res res) {
  // A missing header reads as "", which fails the minimum of 8 characters, so missing and
  // malformed keys get the same answer.
  std::string key = req.get_header_value("Idempotency-Key");
  if (!RE2::FullMatch(key, idempotencyKeyPattern())) {
    return writeErrorKind(res, 400, "invalid",
                          "an Idempotency-Key header (8-128 characters A-Z a-z 0-9 _ -) is "
                          "required");
  }
  pkgops::Request request;
  std::string fingerprint;
  if (!readJSON(res, req, {"request", "fingerprint"}, [&](const base::json::Value& v) {
        if (base::Error err =
                base::json::Field(v, "request", [&request](const base::json::Value& r) {
                  // The field list given to readJSON names the outer object's two fields, so the
                  // nested request needs a check of its own.
                  if (base::Error err = KnownFields(r, kRequestFields)) return err;
                  return FromJSON(r, request);
                })) {
          return err;
        }
        return base::json::Field(v, "fingerprint", fingerprint);
      })) {
    return;
  }
  // Also catches a fingerprint that is still empty after reading. This tests the shape alone; the
  // value goes to Submit with the request.
  if (!RE2::FullMatch(fingerprint, fingerprintPattern())) {
    return writeErrorKind(res, 400, "invalid", "the fingerprint of the reviewed plan is required");
  }
  auto checked = validRequest(*backend_, request);
  if (!checked) return writeError(res, checked.error());
  // A job runs the request exactly as the reviewed plan shows it: one that
  // validation still rewrites (a reference resolved, a platform
  // normalised) is not that request.
  if (!(*checked == request)) {
    return writeErrorKind(res, 400, "invalid",
                          "the request differs from the reviewed plan's; review it again");
  }
  auto submitted = jobs_->Submit(*checked, fingerprint, key);
  if (!submitted) {
    const base::Error& err = submitted.error();
    // The key is well formed but clashes with an earlier use, hence 422 and not 400.
    if (base::Is(err, ErrIdempotencyConflict)) {
      return writeErrorKind(res, 422, "conflict", err.message());
    }
    // Both are states of the server and not faults of the request, so the answer is 503.
    if (base::Is(err, ErrQueueFull) || base::Is(err, ErrShuttingDown)) {
      return writeErrorKind(res, 503, "unavailable", err.message());
    }
    return writeError(res, err);
  }
  // 200: a retry or an identical request joined a job that already exists.
  writeJSON(res, submitted->Created ? 202 : 200,
            base::json::Value{{"job", ToJSON(submitted->Job)}, {"created", submitted->Created}});
}

void Server::handleJob(Req, Res res, const std::string& id) {
  if (!jobID(res, id)) return;
  auto job = jobs_->Get(id);
  if (!job) return writeJobError(res, job.error());
  writeJSON(res, 200, ToJSON(*job));
}

// Sends a part of a job's log, starting from the offset the client asks for.
void Server::handleJobLog(Req req, Res res, const std::string& id) {
  if (!jobID(res, id)) return;
  // The offset used when the parameter is missing or is not a number; a malformed one is not an
  // error.
  int64_t offset = 0;
  std::string text = Param(req, "offset");
  if (!text.empty()) {
    char* end = nullptr;
    long long v = std::strtoll(text.c_str(), &end, 10);  // saturates at the limits
    // The number counts if at least one digit was read and nothing follows: "12" gives 12, while
    // "12x" and "x" leave 0. A minus sign is accepted, so ReadLog has to cope with negative
    // offsets.
    if (end != nullptr && *end == '\0' && end != text.c_str()) offset = v;
  }
  auto chunk = jobs_->ReadLog(id, offset);
  if (!chunk) return writeJobError(res, chunk.error());
  writeJSON(res, 200, base::json::Value{{"text", chunk->Text}, {"offset", chunk->Offset}});
}

void Server::handleCancel(Req, Res res, const std::string& id) {
  if (!jobID(res, id)) return;
  auto [job, err] = jobs_->Cancel(id);
  // The error is looked at first: a job that is unknown or can no longer be cancelled becomes 404
  // or 409.
  if (err) return writeJobError(res, err);
  writeJSON(res, 200, ToJSON(job));
}

// Also takes a POST to "/api/jobs/x" without "/cancel": the broad POST pattern matches it, so the
// client gets a JSON 404 and not a 405.
void Server::handleNoSuchJob(Req, Res res) {
  writeErrorKind(res, 404, "not_found", ErrJobNotFound.message());
}

// page_ and the other three stored handlers are filled in by router(), which must have run before
// a request is dispatched.
void Server::handlePage(Req req, Res res) { page_(req, res); }

void Server::handleAppearance(Req req, Res res) { appearance_(req, res); }

// The static files' handlers send compressed copies they keep.
void Server::handleStatic(Req req, Res res) { static_files_(WithAcceptEncoding(req), res); }

void Server::handleKitStatic(Req req, Res res) { kit_static_(WithAcceptEncoding(req), res); }

// Prepares the stored handlers, compiles the routes once and returns the function that dispatches
// requests. That function keeps a plain pointer to this server, so the server must outlive it.
webui::httpsec::Handler Server::router() {
  // Drops the last character of the base path: "/" becomes "" and "/qob/" becomes "/qob".
  std::string base = config_.BasePath.substr(0, config_.BasePath.size() - 1);
  page_ = handleIndex();
  appearance_ = webui::AppearanceHandler(base);
  static_files_ = webui::FileServer(WebFiles("web/static/"), "/static/");
  kit_static_ = webui::StaticHandler("/webui-static/");
  // An RE2 cannot be copied, so it is held by pointer to let entries be stored in a vector. The
  // route pointer stays valid because the table in routes() is static.
  struct Compiled {
    const Route* route;
    std::shared_ptr<RE2> pattern;
  };
  // Shared, so that copies of the returned handler use one compiled table.
  auto table = std::make_shared<std::vector<Compiled>>();
  for (const Route& route : routes()) {
    table->push_back({&route, std::make_shared<RE2>(std::string(route.pattern))});
  }
  return [this, table](const httplib::Request& req, httplib::Response& res) {
    // HEAD is served by the GET routes. Just the local copy changes: handlers still see HEAD in
    // req.
    std::string method = req.method == "HEAD" ? "GET" : req.method;
    // The methods of routes whose path matched but whose method did not. If it is still empty
    // after the loop, the path is unknown, which separates 404 from 405.
    std::vector<std::string> allowed;
    for (const Compiled& c : *table) {
      std::string value;
      // RE2 reports no match when asked to fill more values than the pattern has groups, so value
      // is passed just to patterns that have one.
      bool match = c.pattern->NumberOfCapturingGroups() > 0
                       ? RE2::FullMatch(req.path, *c.pattern, &value)
                       : RE2::FullMatch(req.path, *c.pattern);
      if (!match) continue;
      if (c.route->method == method) {
        const Route& route = *c.route;
        if (!route.guarded) return route.call(*this, req, res, value);
        // The wrapped handler is built and run within this statement, so holding route and value
        // by reference is fine. If the session or CSRF check fails, require answers and the route
        // does not run.
        return auth_->require(
            [this, &route, &value](const httplib::Request& r, httplib::Response& s) {
              route.call(*this, r, s, value);
            })(req, res);
      }
      allowed.emplace_back(c.route->method);
      if (c.route->method == "GET") allowed.push_back("HEAD");
    }
    if (allowed.empty()) {
      res.status = 404;
      res.set_content("404 page not found\n", "text/plain; charset=utf-8");
      return;
    }
    std::string allow;
    // Joins the methods in table order: a PUT to "/api/jobs" gets "GET, HEAD, POST".
    for (const std::string& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
    res.set_header("Allow", allow);
    res.status = 405;
    res.set_content("Method Not Allowed\n", "text/plain; charset=utf-8");
  };
}

}  // namespace qob::serve
