#pragma once

// A scripted OCI registry for tests: an in-process HTTP server on an
// ephemeral 127.0.0.1 port that keeps blobs, manifests and tags in memory
// and covers what the real registry of registry.hpp lacks: the OCI 1.1
// referrers API (with the OCI-Subject answer), token authentication (a
// token service on the same server: anonymous tokens, Basic login for
// tokens, refresh tokens through the OAuth2 form POST), tag paging with n=
// and Link headers, and faults injected in counted, bounded runs (the next
// N matching requests answer a status, are reset, are cut short, carry a
// wrong digest or an oversize manifest, or are redirected elsewhere).
// Every request is recorded, with the connection it came on, for
// assertions.
//
//   auto registry = FakeRegistry::Start({.auth = FakeRegistry::Auth::kBasic,
//                                        .username = "u", .password = "p"});
//   ASSERT_TRUE(registry);
//   registry->Inject({.fault = FakeRegistry::Fault::kStatus, .path = "/blobs/", .count = 5});
//   ... a client talks to registry->host() over plain HTTP ...
//   EXPECT_EQ(registry->Count("GET", "/blobs/"), 6);
//
// Tokens are self-describing ("fake." and the hex of the granted scopes), so
// a registry accepts the tokens of another FakeRegistry used as its realm.
// All members are thread-safe. Not copyable; the server stops when the
// FakeRegistry goes away (destroy clients first, or wait out the 1 s
// keep-alive).

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qob::tests::support {

class FakeRegistry {
 public:
  enum class Auth {
    kNone,   // everything open
    kBasic,  // Basic authentication with username and password
    kToken,  // Bearer tokens from the realm
  };

  struct Options {
    Auth auth = Auth::kNone;
    // The account of Basic authentication and of the token service's Basic
    // login and OAuth2 password grant.
    std::string username;
    std::string password;
    // The refresh token the token service accepts (OAuth2 grant_type
    // refresh_token); empty accepts none.
    std::string refresh_token;
    // Token service: anonymous token requests get the pull actions they ask
    // for; otherwise they are refused.
    bool anonymous_pull = false;
    // Which member the token GET answers with: "token", "access_token" or
    // "both". The OAuth2 POST always answers with access_token.
    std::string token_field = "token";
    // The realm of Bearer challenges; empty means this server's /token.
    std::string realm;
    // Serve GET /v2/<name>/referrers/<digest> and answer OCI-Subject to
    // manifests with a subject; otherwise both behave as in a registry
    // without the API (a plain-text 404, no header).
    bool referrers_api = true;
    // The largest page of tag and catalog listings, whatever n= the client
    // names (as a registry caps it); 0 lists everything at once when the
    // client names no n=.
    int page_size = 0;
    // Serve HTTPS with a certificate for 127.0.0.1 from a fresh CA, whose
    // PEM file is ca_file().
    bool tls = false;
  };

  enum class Fault {
    kStatus,             // answer status (with an OCI error body)
    kReset,              // reset the connection before any answer
    kTruncate,           // declare the full length, send half the body, close
    kShortBody,          // a complete answer with only the first half of the body
    kWrongDigest,        // the body with its first byte changed, headers unchanged
    kOversize,           // the body padded with blanks beyond 4 MiB, digest header to match
    kRedirect,           // 307 to redirect_to followed by the request's path and query
    kNextPage,           // the answer links a next page: the request's path and "?page=<n>",
                         // on redirect_to when it is set
    kStall,              // the answer's head, then its body a byte each trickle_ms (none when 0)
    kHang,               // accept the request and never answer it (until the registry stops
                         // or the client closes the connection)
    kInventReferrers,    // a referrers answer lists `items` more manifests, new each time,
                         // that exist nowhere
    kEchoAuthorization,  // 401 with the registry's challenge (Basic unless kToken) and an
                         // OCI error body whose message holds the request's Authorization
                         // header and, for Basic, the user:password it carries
  };

  struct FaultRule {
    Fault fault = Fault::kStatus;
    std::string method;  // "GET", ...; empty matches every method (HEAD counts as HEAD)
    std::string path;    // an RE2 pattern found anywhere in the request path
    int count = 1;       // how many matching requests it applies to
    int status = 503;    // for kStatus
    std::string message = "injected fault";  // for kStatus: the error body's message
    std::string redirect_to;                 // for kRedirect and kNextPage: "http://host:port"
    int trickle_ms = 0;                      // for kStall
    int items = 1;                           // for kInventReferrers
  };

  // One request as the server saw it.
  struct Seen {
    std::string method;
    std::string path;    // without the query
    std::string target;  // path and query as sent
    std::string authorization;
    std::string content_type;
    std::string body;
    int remote_port = 0;  // tells connections apart
  };

  // A token every FakeRegistry accepts for the scopes, as a token service
  // would issue it ("repository:team/app:pull", ...).
  static std::string TokenFor(const std::vector<std::string>& scopes);

  // Starts a registry; a failure fails the test and gives null.
  static std::unique_ptr<FakeRegistry> Start(Options options);
  static std::unique_ptr<FakeRegistry> Start() { return Start(Options{}); }
  ~FakeRegistry();
  FakeRegistry(const FakeRegistry&) = delete;
  FakeRegistry& operator=(const FakeRegistry&) = delete;

  // "127.0.0.1:<port>".
  std::string host() const;
  // "http://127.0.0.1:<port>" (https with tls) followed by path.
  std::string URL(std::string_view path) const;
  // The CA certificate of a tls registry; empty otherwise.
  std::string ca_file() const;

  // Stores content directly, as pushes would; the results are digests.
  std::string PutBlob(std::string_view repository, std::string_view content);
  std::string PutManifest(std::string_view repository, std::string_view tag,
                          std::string_view media_type, std::string_view content);
  // What is stored: a blob by digest, a manifest by tag or digest.
  std::optional<std::string> Blob(std::string_view repository, std::string_view digest) const;
  std::optional<std::string> Manifest(std::string_view repository,
                                      std::string_view reference) const;
  // The tags of a repository, sorted.
  std::vector<std::string> Tags(std::string_view repository) const;

  // Adds a fault; faults are tried in the order added and each applies to
  // the next count requests it matches.
  void Inject(FaultRule fault);
  // The applications left of every injected fault.
  int FaultsLeft() const;

  // Every request so far, in order of arrival.
  std::vector<Seen> Requests() const;
  // Requests whose method is method (any when empty) and whose path
  // contains a match of the RE2 pattern path.
  int Count(std::string_view method, std::string_view path) const;
  // Waits until Count(method, path) is at least n, or timeout passed;
  // whether it got there.
  bool AwaitCount(std::string_view method, std::string_view path, int n,
                  std::chrono::milliseconds timeout) const;
  // Connections seen so far (distinct client ports).
  int connections() const;
  // Forgets the recorded requests and connections.
  void ClearRequests();
  // The most requests that were being answered at one time (until their
  // answer was sent, a trickled body included) on connections their client
  // still held (looked at as each request arrives, so that a hanging
  // request whose client gave up is not counted) since the start or the
  // last ClearRequests.
  int MaxInFlight() const;

 private:
  struct State;
  explicit FakeRegistry(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace qob::tests::support
