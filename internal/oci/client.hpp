#pragma once

// The HTTP client of the OCI client: the libcurl transport with a retry
// layer under an authentication layer, as every registry request of one
// operation uses it.
//
// Retries: see retry.hpp. Request bodies are replayed for every attempt;
// streamed response bodies start over through the caller's handler.
//
// Authentication: a request goes out anonymously (or with what this client
// learnt for its host before). A 401 answer is met once: a Basic challenge
// with the credential for the host, a Bearer challenge with a token from the
// challenge's realm for the request's scopes merged with the challenge's
// scope (an access token of the credential as it is; a refresh token through
// the OAuth2 form POST; a user name and password through the token GET with
// Basic authentication; nothing: anonymously). Tokens are cached per host
// and scope set for the life of the client, never beyond it.
//
// Credentials go only to the host they belong to: the credential function
// is asked for the host of the request URL; the transport drops
// credentials on a redirect to another origin; a 401 that comes from another
// origin after a redirect is not answered. A token realm receives the
// registry's credentials only over HTTPS, or over plain HTTP when both the
// registry and the realm are loopback hosts (127.0.0.0/8, ::1, localhost);
// any other realm fails the request with ErrInsecureRealm before anything
// is sent to it (an anonymous token request, which carries no secret, goes
// anywhere). A refresh token's form POST follows a 307/308 redirect only
// within the realm's origin; one elsewhere fails the request.
//
// Secrets never come back in a registry's text: the error of a request, and
// the body, status line and URL of an unexpected answer, have every
// password and token this client used (and their Base64 forms, and
// "user:password" as Basic authentication sends it) replaced by "***", so
// that a registry that echoes the Authorization header shows nothing.
//
// A Client may be used from several threads at once: concurrent requests
// run on separate connections, successive ones reuse the same connection.
// It is not copyable; share it by std::shared_ptr within one operation.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/context.hpp"
#include "core/base/error.hpp"
#include "core/base/http.hpp"
#include "core/base/mutex.hpp"
#include "internal/oci/retry.hpp"

namespace qob::oci {

// What a registry is told who we are. All empty means anonymous.
struct Credential {
  std::string username;
  std::string password;
  std::string refresh_token;  // an identity token; exchanged at the realm for access tokens
  std::string access_token;   // a registry token, sent as it is

  bool Empty() const {
    return username.empty() && password.empty() && refresh_token.empty() && access_token.empty();
  }
};

// Called whenever a registry asks for authentication, with the host (and
// its port when the URL names one) of the request. An error fails the
// request with that error.
using CredentialFunc =
    std::function<base::Result<Credential>(const base::Context& ctx, const std::string& host)>;

// Scope actions and helpers. Repository scopes read
// "repository:<name>:<actions>".
inline constexpr std::string_view kActionPull = "pull";
inline constexpr std::string_view kActionPush = "push";
inline constexpr std::string_view kActionDelete = "delete";
inline constexpr std::string_view kCatalogScope = "registry:catalog:*";

// "repository:<repository>:pull" and "repository:<repository>:push,pull".
std::string PullScope(std::string_view repository);
std::string PushScope(std::string_view repository);
std::string DeleteScope(std::string_view repository);

// The scopes of a and b with the actions of equal resources joined (the
// first list's order, then actions new in b); "*" covers every action.
std::vector<std::string> MergeScopes(const std::vector<std::string>& a,
                                     const std::vector<std::string>& b);

// The parsed WWW-Authenticate header.
struct Challenge {
  enum class Scheme { kUnknown, kBasic, kBearer };
  Scheme scheme = Scheme::kUnknown;
  std::string realm;
  std::string service;
  std::vector<std::string> scopes;  // the scope parameter split at blanks
};

// The first challenge of a known scheme among the header values.
Challenge ParseChallenge(const std::vector<std::string_view>& header_values);

// True when the realm may receive the credentials of the registry that
// registry_url addresses (see the header comment).
bool RealmMayReceiveCredentials(std::string_view registry_url, std::string_view realm_url);

struct ClientOptions {
  // The credential lookup; null means anonymous.
  CredentialFunc credential;
  RetryPolicy retry;
  // A PEM file of extra trusted roots beside the system's; empty for none.
  std::string ca_file;
  // The client_id of OAuth2 token requests.
  std::string client_id = "qob";
  // The time-out rules of every request (base::http::Request): the rate
  // floor over a window and the wait for response headers. A time-out is
  // retried as the retry policy says.
  int64_t min_rate = base::http::kMinTransferRate;
  std::chrono::milliseconds rate_window = base::http::kRateWindow;
  std::chrono::milliseconds header_timeout = base::http::kHeaderTimeout;
};

// Called with the head of each successful (2xx) answer of an attempt;
// returns where the body goes (a null sink drops it). When an attempt fails
// after its body had begun and the request is repeated, it is called again
// for the new attempt and must start its output over.
using SuccessHandler =
    std::function<base::Result<base::http::BodySink>(const base::http::Response& head)>;

// The connections of the clients of one operation: sessions (each with its
// open connection and TLS session) that a request takes while it runs and
// gives back when it ends. A client has a pool of its own; under
// WithConnectionPool the clients of an operation share one, so that its many
// short calls (a tag listing per installed package, a describe per plan
// entry) reuse connections instead of each making its own, with a handshake
// and the trusted roots loaded again. Safe from several threads.
class ConnectionPool {
 public:
  // A pool whose sessions trust the system's roots plus those of the PEM
  // file ca_file (none when empty); the file is read now, and a bad one
  // fails as base::http::Session::New says.
  static base::Result<std::shared_ptr<ConnectionPool>> New(std::string ca_file);
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  const std::string& ca_file() const { return ca_file_; }
  // A session no request is using (an idle one, else a new one); Release
  // gives it back.
  base::Result<base::http::Session*> Acquire();
  void Release(base::http::Session* session);
  // Connections opened by all requests over this pool so far.
  int64_t connections_opened() const;

 private:
  explicit ConnectionPool(std::string ca_file) : ca_file_(std::move(ca_file)) {}

  const std::string ca_file_;
  mutable base::Mutex mu_;
  std::vector<std::unique_ptr<base::http::Session>> sessions_ QOB_GUARDED_BY(mu_);
  std::vector<base::http::Session*> idle_ QOB_GUARDED_BY(mu_);
};

// A child of ctx under which every Client whose CA file is the pool's sends
// its requests over pool instead of its own connections. Tokens and
// credentials stay each client's own: a pool holds connections only, and a
// request's credentials are its own headers.
base::Context WithConnectionPool(const base::Context& ctx, std::shared_ptr<ConnectionPool> pool);

class Client {
 public:
  // Makes a client; an unreadable CA file, or one without a certificate,
  // fails with the transport's "read CA bundle: ..." or "no certificates
  // found in <path>".
  static base::Result<std::shared_ptr<Client>> New(ClientOptions options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends req on behalf of scopes, authenticating and retrying as above.
  // A 2xx body goes to on_success (null: dropped); any other answer is
  // returned with up to 64 KiB of its body in Response::body and the caller
  // decides what it means. Only transport, credential and token failures
  // are errors.
  base::Result<base::http::Response> Send(const base::Context& ctx, base::http::Request req,
                                          const std::vector<std::string>& scopes,
                                          const SuccessHandler& on_success);

  // Send with the 2xx body collected into Response::body; more than limit
  // bytes fail with an error that wraps ErrSizeExceedsLimit.
  base::Result<base::http::Response> Do(const base::Context& ctx, base::http::Request req,
                                        const std::vector<std::string>& scopes, int64_t limit);

  // Connections opened by the requests of this client over its own pool
  // so far (those sent under WithConnectionPool count in that pool).
  int64_t connections_opened() const;

 private:
  struct Impl;
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The client of a Registry or Repository and of every copy of it: the one
// set, or else one made with default options on first use. Safe from
// several threads.
class SharedClient {
 public:
  void Set(std::shared_ptr<Client> client);
  base::Result<std::shared_ptr<Client>> Get() const;

 private:
  struct State {
    base::Mutex mu;
    std::shared_ptr<Client> client QOB_GUARDED_BY(mu);
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace qob::oci
