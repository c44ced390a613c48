/*
 * Sends requests to OCI registries and answers their authentication challenges. Client::Send goes
 * to Impl::Send, which tries a cached header first and, on a 401, parses the challenge, obtains a
 * Basic header or a token and sends the request once more. RoundTrip below it does the retries,
 * borrowing a session from a connection pool for one attempt at a time. On the way back, Redacted
 * takes known secrets out of failures. Schemes, headers, tokens and credentials are cached in Impl
 * under mu, which is not held during requests or credential lookups.
 */
#include "internal/oci/client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>

#include "core/base/authority.hpp"
#include "core/base/json.hpp"
#include "core/base/mutex.hpp"
#include "core/base/strings.hpp"
#include "core/base/unicode.hpp"
#include "core/base/url.hpp"
#include "internal/oci/base64.hpp"
#include "internal/oci/errors.hpp"
#include "internal/oci/refused.hpp"
#include "internal/oci/url.hpp"

namespace qob::oci {
namespace {

namespace http = base::http;

// The most of an unexpected answer's body that is kept for its error.
constexpr std::size_t kErrorBodyLimit = 64 * 1024;
// The largest token answer read.
constexpr int64_t kTokenResponseLimit = 128 * 1024;
// The shortest secret that is taken out of texts a registry may echo.
constexpr std::size_t kMinRedacted = 4;

// Makes one cache key for equal sets of scopes, whatever their order: {"b", "a", "b"} and {"a",
// "b"} both give "a b". The vector is taken by value because sorting would otherwise disturb the
// order the caller sends.
std::string ScopeKey(std::vector<std::string> scopes) {
  std::sort(scopes.begin(), scopes.end());
  scopes.erase(std::unique(scopes.begin(), scopes.end()), scopes.end());
  std::string key;
  for (const std::string& s : scopes) {
    if (!key.empty()) key += ' ';
    key += s;
  }
  return key;
}

std::string RepositoryScope(std::string_view repository, std::string_view actions) {
  return fmt::format("repository:{}:{}", repository, actions);
}

// Colon and slash count as token characters, so an unquoted URL is read whole as a value. Bytes
// from 127 up are out whether char is signed or not.
bool IsTokenChar(char c) {
  return c > ' ' && c < 127 && c != ',' && c != '=' && c != '"' && c != ';';
}

// One challenge: `scheme k=v, k="quoted \" value"`.
Challenge ParseOne(std::string_view v) {
  Challenge ch;
  v = base::TrimSpace(v);
  const std::size_t space = v.find(' ');
  const std::string_view scheme = v.substr(0, space);
  if (base::EqualFold(scheme, "basic")) {
    ch.scheme = Challenge::Scheme::kBasic;
  } else if (base::EqualFold(scheme, "bearer")) {
    ch.scheme = Challenge::Scheme::kBearer;
  } else {
    // The parameters of an unknown scheme are not read; ParseChallenge relies on kUnknown to go on
    // to the next header value.
    return ch;
  }
  std::string_view rest = space == std::string_view::npos ? std::string_view() : v.substr(space);
  std::size_t i = 0;
  auto skip = [&](std::string_view chars) {
    while (i < rest.size() && chars.find(rest[i]) != std::string_view::npos) ++i;
  };
  // Each pass moves i forward, by a key, a value or a stray character, so malformed input cannot
  // hold the loop. Example: in `realm="r",scope="a b"` the first pass stops at the comma, which
  // the next pass skips before it reads "scope".
  while (i < rest.size()) {
    skip(" \t,");
    const std::size_t key_start = i;
    while (i < rest.size() && IsTokenChar(rest[i])) ++i;
    const std::string key = base::ToLower(rest.substr(key_start, i - key_start));
    skip(" \t");
    // A key without "=" is dropped, and parsing resumes at the character that followed it.
    if (i >= rest.size() || rest[i] != '=') {
      if (key.empty()) ++i;  // stray character: step over it
      continue;
    }
    ++i;
    skip(" \t");
    std::string value;
    if (i < rest.size() && rest[i] == '"') {
      ++i;
      while (i < rest.size() && rest[i] != '"') {
        // A backslash is dropped and the character after it taken literally, so \" does not end
        // the value. A backslash at the very end of the input is kept as it is.
        if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
        value.push_back(rest[i++]);
      }
      ++i;  // the closing quote
    } else {
      const std::size_t value_start = i;
      while (i < rest.size() && IsTokenChar(rest[i])) ++i;
      value = std::string(rest.substr(value_start, i - value_start));
    }
    if (key == "realm") {
      ch.realm = value;
    } else if (key == "service") {
      ch.service = value;
    } else if (key == "scope") {
      // Scopes are separated by blanks, and a blank at the front yields no empty scope: "a  b"
      // gives "a" and "b". A repeated scope parameter adds to the list, whereas a repeated realm
      // or service replaces the earlier one.
      std::string_view s = value;
      while (!s.empty()) {
        const std::size_t blank = s.find(' ');
        if (blank != 0) ch.scopes.emplace_back(s.substr(0, blank));
        if (blank == std::string_view::npos) break;
        s.remove_prefix(blank + 1);
      }
    }
  }
  return ch;
}

std::string BasicHeader(const Credential& cred) {
  return "Basic " + base64::Encode(cred.username + ":" + cred.password);
}

// The token of a token service's JSON answer: access_token, else token.
base::Result<std::string> TokenFromAnswer(std::string_view realm, std::string_view body) {
  base::Result<base::json::Value> doc = base::json::Parse(body);
  if (!doc)
    return std::unexpected(base::Errorf("decode token answer of {}: {}", realm, doc.error()));
  // An empty access_token falls through to token; when both are empty the answer counts as a
  // failure, so no blank Bearer header is built from it.
  for (std::string_view key : {"access_token", "token"}) {
    std::string token;
    if (base::Error err = base::json::Field(*doc, key, token)) {
      return std::unexpected(base::Errorf("decode token answer of {}: {}", realm, err));
    }
    if (!token.empty()) return token;
  }
  return std::unexpected(base::NewError(fmt::format("{}: empty token returned", realm)));
}

}  // namespace

std::string PullScope(std::string_view repository) {
  return RepositoryScope(repository, kActionPull);
}

std::string PushScope(std::string_view repository) {
  return RepositoryScope(repository, "push,pull");
}

std::string DeleteScope(std::string_view repository) {
  return RepositoryScope(repository, kActionDelete);
}

// Joins two scope lists so that each resource appears once with the union of its actions.
// Resources and actions keep the order of first appearance: "repository:x:pull" merged with
// "repository:x:push,pull" gives "repository:x:pull,push".
std::vector<std::string> MergeScopes(const std::vector<std::string>& a,
                                     const std::vector<std::string>& b) {
  struct Entry {
    std::string resource;  // "repository:name"; the whole scope when it has no actions
    std::vector<std::string> actions;
    bool plain = false;  // a scope without "type:name:actions" form, kept as it is
  };
  std::vector<Entry> entries;
  auto add = [&](const std::string& scope) {
    // The last colon separates the actions, so a resource name may itself contain colons:
    // "repository:h:5000/x:pull" splits into "repository:h:5000/x" and "pull".
    const std::size_t last = scope.rfind(':');
    const bool plain = std::count(scope.begin(), scope.end(), ':') < 2;
    const std::string resource = plain ? scope : scope.substr(0, last);
    auto it = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) {
      return e.resource == resource && e.plain == plain;
    });
    // push_back may move the entries, so the iterator is taken anew from the end.
    if (it == entries.end()) {
      entries.push_back(Entry{resource, {}, plain});
      it = std::prev(entries.end());
    }
    if (plain) return;
    std::string_view actions = std::string_view(scope).substr(last + 1);
    while (true) {
      const std::size_t comma = actions.find(',');
      const std::string action(actions.substr(0, comma));
      if (!action.empty() &&
          std::find(it->actions.begin(), it->actions.end(), action) == it->actions.end()) {
        it->actions.push_back(action);
      }
      if (comma == std::string_view::npos) break;
      actions.remove_prefix(comma + 1);
    }
  };
  for (const std::string& s : a) add(s);
  for (const std::string& s : b) add(s);
  std::vector<std::string> out;
  for (const Entry& e : entries) {
    if (e.plain) {
      out.push_back(e.resource);
      continue;
    }
    std::string actions;
    // "*" absorbs the other actions: "pull" and "*" become just "*".
    if (std::find(e.actions.begin(), e.actions.end(), "*") != e.actions.end()) {
      actions = "*";
    } else {
      for (const std::string& action : e.actions) {
        if (!actions.empty()) actions += ',';
        actions += action;
      }
    }
    out.push_back(e.resource + ":" + actions);
  }
  return out;
}

// The first header value with a known scheme wins, so the registry's order decides between Basic
// and Bearer. Without one the result has scheme kUnknown, which Send takes as a reason to hand the
// 401 back.
Challenge ParseChallenge(const std::vector<std::string_view>& header_values) {
  for (std::string_view v : header_values) {
    Challenge ch = ParseOne(v);
    if (ch.scheme != Challenge::Scheme::kUnknown) return ch;
  }
  return Challenge{};
}

// An https realm is accepted for any registry. Otherwise the registry must itself use plain http
// and both hosts must be loopback, as with a local registry on port 5000 and its token service on
// port 5001. A URL that does not split gives false, so nothing secret goes to a realm that cannot
// be judged.
bool RealmMayReceiveCredentials(std::string_view registry_url, std::string_view realm_url) {
  base::Result<url::Parts> realm = url::Split(realm_url);
  if (!realm) return false;
  if (realm->scheme == "https") return true;
  base::Result<url::Parts> registry = url::Split(registry_url);
  if (!registry) return false;
  return registry->scheme == "http" && base::IsLoopbackHost(registry->host) &&
         base::IsLoopbackHost(realm->host);
}

// ---------------------------------------------------------------- Client

namespace {

// The context value under which WithConnectionPool keeps the pool.
struct poolKey {
  std::shared_ptr<ConnectionPool> pool;
};

}  // namespace

struct Client::Impl {
  ClientOptions options;
  // Set by Client::New before the client is handed out, so PoolFor dereferences it without a
  // check.
  std::shared_ptr<ConnectionPool> own_pool;  // used unless the context names another

  base::Mutex mu;
  // By host: what it asked for last.
  std::map<std::string, Challenge::Scheme> schemes QOB_GUARDED_BY(mu);
  // Read only when schemes names Basic for the host; Send writes both maps under one lock so that
  // they agree.
  std::map<std::string, std::string> basic QOB_GUARDED_BY(mu);   // by host: the Basic header
  std::map<std::string, std::string> tokens QOB_GUARDED_BY(mu);  // by host "\n" scope key: a token
  // By host: what the lookup gave.
  std::map<std::string, Credential> credentials QOB_GUARDED_BY(mu);

  // The pool of a request sent under ctx: the operation's when it trusts
  // the same roots as this client, else this client's own.
  ConnectionPool& PoolFor(const base::Context& ctx) {
    const poolKey* shared = base::Value<poolKey>(ctx);
    // A pool with another CA file would check servers against other roots, so it is passed over.
    // The pool pointer needs no null test because WithConnectionPool does not store a null one.
    if (shared != nullptr && shared->pool->ca_file() == options.ca_file) return *shared->pool;
    return *own_pool;
  }

  // Returns the header to try first, or an empty string when the host has not challenged yet or no
  // token is stored for exactly these scopes. A stale token does no lasting harm: the 401 it
  // causes makes Send fetch and store a new one.
  std::string CachedAuthorization(const std::string& host, const std::vector<std::string>& scopes) {
    base::MutexLock lock(mu);
    auto scheme = schemes.find(host);
    if (scheme == schemes.end()) return "";
    if (scheme->second == Challenge::Scheme::kBasic) {
      auto it = basic.find(host);
      return it != basic.end() ? it->second : "";
    }
    auto it = tokens.find(host + "\n" + ScopeKey(scopes));
    return it != tokens.end() ? "Bearer " + it->second : "";
  }

  // Asks the credential callback and remembers its answer by host, an empty credential included.
  // Errors are not stored, so a later request asks again.
  base::Result<Credential> Lookup(const base::Context& ctx, const std::string& host) {
    {
      base::MutexLock lock(mu);
      if (auto it = credentials.find(host); it != credentials.end()) return it->second;
    }
    if (!options.credential) return Credential{};
    // The callback runs without mu, so a slow one does not block other requests. Two threads may
    // therefore both ask for the same host; the later answer is the one kept.
    base::Result<Credential> cred = options.credential(ctx, host);
    if (!cred) return cred;
    base::MutexLock lock(mu);
    credentials[host] = *cred;
    return cred;
  }

  // req with the time-out rules of the options.
  http::Request WithLimits(http::Request req) const {
    req.min_rate = options.min_rate;
    req.rate_window = options.rate_window;
    req.header_timeout = options.header_timeout;
    return req;
  }

  // One request with retries, without authentication.
  base::Result<http::Response> RoundTrip(const base::Context& ctx, const http::Request& req,
                                         const SuccessHandler& on_success) {
    using Clock = std::chrono::steady_clock;
    // Set once an attempt timed out: when the request began to wait.
    std::optional<Clock::time_point> waiting_since;
    http::Request limited;  // req with the rest of the time-out budget as its limit
    for (int attempt = 0;; ++attempt) {
      const Clock::time_point attempt_start = Clock::now();
      if (waiting_since) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            options.retry.timeout_budget - (attempt_start - *waiting_since));
        limited = req;
        // The pause may overrun and leave nothing of the budget; the floor of 1 ms keeps the limit
        // positive.
        limited.timeout = std::max(left, std::chrono::milliseconds(1));
      }
      const http::Request& sent = waiting_since ? limited : req;
      ConnectionPool& pool = PoolFor(ctx);
      base::Result<http::Session*> session = pool.Acquire();
      if (!session) return std::unexpected(session.error());
      std::string error_body;
      base::Error handler_err;
      bool success = false;
      http::HeadHandler on_head = [&](const http::Response& head) -> base::Result<http::BodySink> {
        if (!IsSuccess(head.status)) {
          success = false;
          error_body.clear();
          return [&error_body](std::string_view chunk) -> base::Error {
            // error_body never grows past the limit, so this subtraction cannot wrap. Bytes beyond
            // it are dropped without an error, which lets the answer finish and keeps its status
            // usable.
            const std::size_t room = kErrorBodyLimit - error_body.size();
            error_body.append(chunk.substr(0, std::min(room, chunk.size())));
            return {};
          };
        }
        success = true;
        if (!on_success) return http::BodySink{};
        base::Result<http::BodySink> sink = on_success(head);
        if (!sink) {
          // Keeps the caller's own failure apart from a transport failure. Without it the error
          // that Stream returns could be taken for a retryable one, and a body the caller rejected
          // would be fetched again.
          handler_err = sink.error();
          return sink;
        }
        if (!*sink) return http::BodySink{};
        return [&handler_err, inner = std::move(*sink)](std::string_view chunk) -> base::Error {
          base::Error err = inner(chunk);
          if (err) handler_err = err;
          return err;
        };
      };
      base::Result<http::Response> resp = (*session)->Stream(ctx, sent, on_head);
      // Given back before the result is examined, so that success, failure and the pause before a
      // retry all leave the session free for others.
      pool.Release(*session);
      bool more = attempt < options.retry.max_retries;
      if (!resp && http::KindOf(resp.error()) == http::ErrorKind::kTimeout && !waiting_since) {
        // A transfer may run well for long before it stalls, so at most one rate window of the
        // failed attempt counts as waiting. With a window of 30 s, an attempt that began at 0 s
        // and timed out at 100 s has waited since 70 s; a budget of 120 s then ends at 190 s.
        // Later time-outs do not move this start.
        waiting_since = std::max(attempt_start, Clock::now() - req.rate_window);
      }
      const base::Duration backoff = options.retry.Backoff(attempt);
      if (waiting_since) {
        // The coming pause is counted too, so no retry is planned that would begin after the
        // budget has ended.
        more = more && Clock::now() - *waiting_since + backoff < options.retry.timeout_budget;
      }
      if (resp) {
        if (success) return resp;
        // The body went to the sink above rather than into resp, so the kept text is put back for
        // the caller's error message.
        resp->body = std::move(error_body);
        if (!RetryableStatus(resp->status) || !more) return resp;
      } else {
        // Checked before RetryableError: a failure from the caller's handler ends the request at
        // once.
        if (handler_err) return std::unexpected(handler_err);
        if (!RetryableError(resp.error()) || !more || ctx.Done()) return resp;
      }
      if (base::Error err = options.retry.Pause(ctx, backoff)) return std::unexpected(err);
    }
  }

  // Gets a bearer token for host: a ready access token is used as it is, a refresh token is
  // exchanged by POST, and otherwise a GET carries the user and password if there are any. With no
  // credential at all the GET goes out unauthenticated, asking for an anonymous token.
  base::Result<std::string> FetchToken(const base::Context& ctx, const std::string& registry_url,
                                       const std::string& host, const Challenge& ch,
                                       const std::vector<std::string>& scopes) {
    base::Result<Credential> cred = Lookup(ctx, host);
    if (!cred) return std::unexpected(cred.error());
    // Comes before the checks of the realm, since a ready token needs no token service.
    if (!cred->access_token.empty()) return cred->access_token;
    if (ch.realm.empty()) {
      return std::unexpected(
          base::NewError(fmt::format("the bearer challenge of {} names no realm", host)));
    }
    base::Result<url::Parts> realm = url::Split(ch.realm);
    if (!realm) {
      return std::unexpected(base::Errorf("token realm of {}: {}", host, realm.error()));
    }
    // Anonymous requests skip the realm check because they carry nothing to protect. The check
    // must stay ahead of building the request, which puts the secrets into its body or header.
    const bool secret =
        !cred->username.empty() || !cred->password.empty() || !cred->refresh_token.empty();
    if (secret && !RealmMayReceiveCredentials(registry_url, ch.realm)) {
      return std::unexpected(
          base::Errorf("{}: refusing to send the credentials of {} to {} over plain HTTP",
                       ErrInsecureRealm, host, ch.realm));
    }

    http::Request req = WithLimits({});
    if (!cred->refresh_token.empty()) {
      // OAuth2: the identity token is exchanged for an access token.
      std::string form =
          "grant_type=refresh_token&refresh_token=" + base::QueryEscape(cred->refresh_token);
      if (!ch.service.empty()) form += "&service=" + base::QueryEscape(ch.service);
      if (!scopes.empty()) {
        form += "&scope=" + base::QueryEscape(base::Join(scopes, " "));
      }
      form += "&client_id=" + base::QueryEscape(options.client_id);
      req.method = "POST";
      req.url = ch.realm;
      req.headers.Set("Content-Type", "application/x-www-form-urlencoded");
      req.body = std::move(form);
      req.secret_body = true;
    } else {
      std::string query;
      if (!ch.service.empty()) query += "service=" + base::QueryEscape(ch.service);
      // The GET form repeats the scope parameter, whereas the POST form above joins the scopes
      // with blanks in a single one.
      for (const std::string& s : scopes) {
        query += (query.empty() ? "" : "&") + std::string("scope=") + base::QueryEscape(s);
      }
      req.method = "GET";
      req.url = ch.realm;
      // A realm may bring its own query: one ending in "?a=b" is extended with "&", one without a
      // query with "?".
      if (!query.empty()) req.url += (ch.realm.find('?') == std::string::npos ? "?" : "&") + query;
      if (secret) req.headers.Set("Authorization", BasicHeader(*cred));
    }

    std::string body;
    SuccessHandler collect = [&body](const http::Response&) -> base::Result<http::BodySink> {
      // RoundTrip may call this again after a broken attempt, and the partial answer must not
      // precede the new one.
      body.clear();
      return http::CollectBody(&body, kTokenResponseLimit);
    };
    base::Result<http::Response> resp = RoundTrip(ctx, req, collect);
    if (!resp) return std::unexpected(resp.error());
    if (!IsSuccess(resp->status)) {
      base::Error answer = NewResponseError(req.method, resp->url.empty() ? ch.realm : resp->url,
                                            resp->status, resp->body);
      // The realm refused the credentials of the registry, not its own.
      return std::unexpected(resp->status == 401 ? RefusedCredentials(host, answer) : answer);
    }
    return TokenFromAnswer(ch.realm, body);
  }

  // One request with authentication (see the header comment), its texts
  // not yet redacted.
  base::Result<http::Response> Send(const base::Context& ctx, http::Request req,
                                    const std::vector<std::string>& scopes,
                                    const SuccessHandler& on_success) {
    base::Result<url::Parts> parts = url::Split(req.url);
    if (!parts) return std::unexpected(parts.error());
    const std::string& host = parts->authority;
    req = WithLimits(std::move(req));
    // Taken before the first try, so a host that has challenged once usually costs no further 401.
    // A host without an entry is asked without this header and left to name its scheme.
    const std::string cached = CachedAuthorization(host, scopes);
    if (!cached.empty()) req.headers.Set("Authorization", cached);

    base::Result<http::Response> resp = RoundTrip(ctx, req, on_success);
    if (!resp || resp->status != 401) return resp;
    // A challenge from another origin (a redirect led there) is not answered:
    // the credentials belong to the request's host.
    if (!resp->url.empty() && url::Origin(resp->url) != url::Origin(req.url)) return resp;

    const Challenge ch = ParseChallenge(resp->headers.Values("WWW-Authenticate"));
    std::string header;
    switch (ch.scheme) {
      case Challenge::Scheme::kBasic: {
        base::Result<Credential> cred = Lookup(ctx, host);
        if (!cred) return std::unexpected(cred.error());
        // Without credentials there is nothing to answer with, so the caller gets the registry's
        // 401.
        if (cred->username.empty() && cred->password.empty()) return resp;
        header = BasicHeader(*cred);
        // Taken after Lookup, which locks mu itself, and released at the end of this case, before
        // the request is repeated.
        base::MutexLock lock(mu);
        schemes[host] = ch.scheme;
        basic[host] = header;
        break;
      }
      case Challenge::Scheme::kBearer: {
        // The registry may ask for more than the caller named, so the token is requested for both
        // sets together.
        const std::vector<std::string> merged = MergeScopes(scopes, ch.scopes);
        base::Result<std::string> token = FetchToken(ctx, req.url, host, ch, merged);
        if (!token) return std::unexpected(token.error());
        header = "Bearer " + *token;
        base::MutexLock lock(mu);
        schemes[host] = ch.scheme;
        // Stored under both keys. If the caller named pull and the challenge added push, the next
        // request for pull alone finds the token by the first key, and one naming both actions
        // finds it by the second.
        tokens[host + "\n" + ScopeKey(scopes)] = *token;
        tokens[host + "\n" + ScopeKey(merged)] = *token;
        break;
      }
      case Challenge::Scheme::kUnknown:
        return resp;
    }
    // The same answer again would only be refused again.
    if (req.headers.Get("Authorization") == header) return resp;
    // The second answer is final: another 401 is returned to the caller, not answered with a new
    // challenge round.
    req.headers.Set("Authorization", header);
    return RoundTrip(ctx, req, on_success);
  }

  // Every secret this client holds or has sent, and its Base64 forms: the
  // passwords and tokens of the credentials looked up, "user:password" as
  // Basic authentication sends it, and the tokens the realms gave; longest
  // first, so that no part of a longer one is left behind. Secrets shorter
  // than kMinRedacted bytes are left out: hiding them protects nothing and
  // would garble every text they occur in.
  std::vector<std::string> Secrets() {
    std::vector<std::string> out;
    auto add = [&out](const std::string& secret) {
      if (secret.size() < kMinRedacted) return;
      out.push_back(secret);
      out.push_back(base64::Encode(secret));
    };
    base::MutexLock lock(mu);
    for (const auto& [host, cred] : credentials) {
      add(cred.password);
      add(cred.refresh_token);
      add(cred.access_token);
      if (cred.password.size() >= kMinRedacted) {
        // Encodes the same text as BasicHeader, because the Base64 of the password alone does not
        // generally occur within the Base64 of the pair.
        out.push_back(base64::Encode(cred.username + ":" + cred.password));
      }
    }
    for (const auto& [key, token] : tokens) add(token);
    // Equal lengths are ordered by content so that duplicates become neighbours, which std::unique
    // needs.
    std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
      return a.size() != b.size() ? a.size() > b.size() : a < b;
    });
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }

  // text with every secret replaced by "***".
  static std::string Redact(std::string text, const std::vector<std::string>& secrets) {
    for (const std::string& secret : secrets) {
      // The search resumes behind the inserted "***", so a secret made of asterisks cannot match
      // its own replacement and loop forever.
      for (std::size_t at = text.find(secret); at != std::string::npos;
           at = text.find(secret, at + 3)) {
        text.replace(at, secret.size(), "***");
      }
    }
    return text;
  }

  // resp with the secrets taken out of what a registry may echo and callers
  // show: the error's text, or the body, status line and URL of an
  // unexpected answer.
  base::Result<http::Response> Redacted(base::Result<http::Response> resp) {
    // A successful answer passes unchanged; its body may be data whose bytes must not be altered.
    if (resp && IsSuccess(resp->status)) return resp;
    const std::vector<std::string> secrets = Secrets();
    if (secrets.empty()) return resp;
    if (!resp) {
      std::string text = Redact(resp.error().message(), secrets);
      // When nothing was replaced the original error is returned, not a new one wrapped around it.
      if (text == resp.error().message()) return resp;
      return std::unexpected(base::NewError(std::move(text), {resp.error()}));
    }
    resp->body = Redact(std::move(resp->body), secrets);
    resp->status_line = Redact(std::move(resp->status_line), secrets);
    resp->url = Redact(std::move(resp->url), secrets);
    return resp;
  }
};

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete, as the unique_ptr needs to delete it.
Client::~Client() = default;

base::Result<std::shared_ptr<ConnectionPool>> ConnectionPool::New(std::string ca_file) {
  // The first session reads the CA file now, so a bad one fails here.
  base::Result<http::Session> first = http::Session::New({.ca_file = ca_file});
  if (!first) return std::unexpected(first.error());
  std::shared_ptr<ConnectionPool> pool(new ConnectionPool(std::move(ca_file)));
  base::MutexLock lock(pool->mu_);  // not shared yet; held for the checker
  pool->sessions_.push_back(std::make_unique<http::Session>(std::move(*first)));
  // idle_ holds plain pointers into sessions_, which owns the sessions through unique_ptr, so they
  // stay valid when the vector grows.
  pool->idle_.push_back(pool->sessions_.back().get());
  return pool;
}

ConnectionPool::~ConnectionPool() = default;

// Lends a session to one borrower until Release. The most recently returned one goes out first,
// and a new one is made when none is idle, so the pool grows to the peak number of simultaneous
// requests and does not shrink.
base::Result<http::Session*> ConnectionPool::Acquire() {
  {
    base::MutexLock lock(mu_);
    if (!idle_.empty()) {
      http::Session* s = idle_.back();
      idle_.pop_back();
      return s;
    }
  }
  // Made outside the lock, so that setting up a session does not hold up threads returning or
  // taking others. It is not put into idle_, since the caller has it already.
  base::Result<http::Session> made = http::Session::New({.ca_file = ca_file_});
  if (!made) return std::unexpected(made.error());
  auto owned = std::make_unique<http::Session>(std::move(*made));
  http::Session* s = owned.get();
  base::MutexLock lock(mu_);
  sessions_.push_back(std::move(owned));
  return s;
}

// Expects a session obtained from this pool's Acquire, given back once. A second release would
// list it twice and lend it to two requests at the same time.
void ConnectionPool::Release(http::Session* session) {
  base::MutexLock lock(mu_);
  idle_.push_back(session);
}

int64_t ConnectionPool::connections_opened() const {
  base::MutexLock lock(mu_);
  int64_t n = 0;
  // Counts borrowed sessions as well as idle ones, since sessions_ keeps both.
  for (const auto& s : sessions_) n += s->connections_opened();
  return n;
}

base::Context WithConnectionPool(const base::Context& ctx, std::shared_ptr<ConnectionPool> pool) {
  // A null pool leaves the context as it was, so requests under it use a pool set earlier or the
  // client's own.
  if (!pool) return ctx;
  return base::WithValue(ctx, poolKey{std::move(pool)});
}

base::Result<std::shared_ptr<Client>> Client::New(ClientOptions options) {
  auto impl = std::make_unique<Impl>();
  // Reads options.ca_file before options is moved away below. An unusable CA file makes New fail
  // here, not at the first request.
  base::Result<std::shared_ptr<ConnectionPool>> pool = ConnectionPool::New(options.ca_file);
  if (!pool) return std::unexpected(pool.error());
  impl->options = std::move(options);
  impl->own_pool = std::move(*pool);
  return std::shared_ptr<Client>(new Client(std::move(impl)));
}

// Clients handed out earlier live on with their holders. Setting null makes the next Get create a
// default client.
void SharedClient::Set(std::shared_ptr<Client> client) {
  base::MutexLock lock(state_->mu);
  state_->client = std::move(client);
}

base::Result<std::shared_ptr<Client>> SharedClient::Get() const {
  // Held while the default client is made, so simultaneous first callers share one client. A
  // failure is not stored, and the next call tries again.
  base::MutexLock lock(state_->mu);
  if (!state_->client) {
    base::Result<std::shared_ptr<Client>> made = Client::New({});
    if (!made) return made;
    state_->client = std::move(*made);
  }
  return state_->client;
}

base::Result<http::Response> Client::Send(const base::Context& ctx, http::Request req,
                                          const std::vector<std::string>& scopes,
                                          const SuccessHandler& on_success) {
  return impl_->Redacted(impl_->Send(ctx, std::move(req), scopes, on_success));
}

// Collects a successful body in memory up to limit bytes. Exceeding the limit is a handler
// failure, which RoundTrip does not retry.
base::Result<http::Response> Client::Do(const base::Context& ctx, http::Request req,
                                        const std::vector<std::string>& scopes, int64_t limit) {
  std::string body;
  SuccessHandler collect = [&body,
                            limit](const http::Response& head) -> base::Result<http::BodySink> {
    body.clear();
    std::string_view length = head.headers.Get("Content-Length");
    int64_t declared = -1;
    // A missing, malformed or overflowing length leaves declared at -1, which passes the test
    // below; the count of received bytes then enforces the limit.
    if (!length.empty()) std::from_chars(length.data(), length.data() + length.size(), declared);
    if (declared > limit) {
      return std::unexpected(base::Errorf("{}: the answer has {} bytes, more than {}",
                                          ErrSizeExceedsLimit, declared, limit));
    }
    return [&body, limit](std::string_view chunk) -> base::Error {
      // Tested before appending, so body never exceeds limit: with a limit of 10 and 8 bytes held,
      // a chunk of 3 is refused, while one of 2 still fits.
      if (static_cast<int64_t>(body.size() + chunk.size()) > limit) {
        return base::Errorf("{}: the answer has more than {} bytes", ErrSizeExceedsLimit, limit);
      }
      body.append(chunk);
      return {};
    };
  };
  base::Result<http::Response> resp = Send(ctx, std::move(req), scopes, collect);
  // For another status resp->body already holds the error text kept by RoundTrip and must not be
  // overwritten.
  if (resp && IsSuccess(resp->status)) resp->body = std::move(body);
  return resp;
}

// Covers this client's own pool; connections opened through a pool from the context are counted by
// that pool.
int64_t Client::connections_opened() const { return impl_->own_pool->connections_opened(); }

}  // namespace qob::oci
