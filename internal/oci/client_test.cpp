/*
 * Checks the OCI client from both ends: the challenge, scope and realm helpers are called
 * directly, while the rest runs through a Client, mostly by way of a Repository, against fake
 * registries. A test seeds blobs, injects a fault if it needs one, makes its requests and then
 * reads the fake's request log, so it judges what went over the wire as well as what the caller
 * got back. Order matters in that path: a fault has to be injected after the requests it must not
 * touch and before the one it is meant for. The tests start their own fakes and clients, so cached
 * tokens and request counts do not leak from one test to another.
 */
#include "internal/oci/client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "internal/oci/base64.hpp"
#include "internal/oci/errors.hpp"
#include "internal/oci/test_fixtures.hpp"
#include "tests/support/fake_registry.hpp"

namespace qob::oci {
namespace {

using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using tests::support::FakeRegistry;
using namespace ocitest;

using ocitest::kBg;

// ------------------------------------------------------------ pure parts

TEST(ParseChallenge, SchemesAndParameters) {
  // The quoted scope holds a blank and a comma. Blanks separate scopes, while a comma belongs to
  // the action list, so the value gives two scopes and "push,pull" stays in one piece.
  Challenge ch = ParseChallenge(
      {R"(Bearer realm="https://auth.example/token",service="registry.example",scope="repository:a/b:pull repository:c:push,pull")"});
  EXPECT_EQ(ch.scheme, Challenge::Scheme::kBearer);
  EXPECT_EQ(ch.realm, "https://auth.example/token");
  EXPECT_EQ(ch.service, "registry.example");
  EXPECT_THAT(ch.scopes, ElementsAre("repository:a/b:pull", "repository:c:push,pull"));

  // Scheme and parameter names match in any letter case, and a backslash escape inside a quoted
  // value is undone.
  ch = ParseChallenge({R"(basic Realm="x \"quoted\"")"});
  EXPECT_EQ(ch.scheme, Challenge::Scheme::kBasic);
  EXPECT_EQ(ch.realm, R"(x "quoted")");

  // Unknown schemes are passed over for a known one.
  ch = ParseChallenge({"Negotiate abc", "BEARER realm=http://r/token, service=s"});
  // The parameters here are unquoted: the realm ends at the comma although it contains a colon and
  // slashes itself.
  EXPECT_EQ(ch.scheme, Challenge::Scheme::kBearer);
  EXPECT_EQ(ch.realm, "http://r/token");
  EXPECT_EQ(ch.service, "s");
  // An unusable header is no error: the result is a Challenge whose scheme is kUnknown, so callers
  // have to look at the scheme before they use the realm.
  EXPECT_EQ(ParseChallenge({"Digest realm=x"}).scheme, Challenge::Scheme::kUnknown);
  EXPECT_EQ(ParseChallenge({}).scheme, Challenge::Scheme::kUnknown);
}

// The order of actions is part of the result, since the expectations compare whole strings: a
// scope list that means the same but is ordered differently would fail here.
TEST(Scopes, RepositoryScopesAndMerging) {
  EXPECT_EQ(PullScope("team/app"), "repository:team/app:pull");
  EXPECT_EQ(PushScope("team/app"), "repository:team/app:push,pull");
  EXPECT_EQ(DeleteScope("team/app"), "repository:team/app:delete");
  // Pull is already among the push scope's actions, so the merge adds nothing to "push,pull".
  EXPECT_THAT(MergeScopes({PushScope("a")}, {PullScope("a")}),
              ElementsAre("repository:a:push,pull"));
  // The new action goes behind the existing one, giving "pull,delete", and a resource that the
  // first list lacks follows as an entry of its own.
  EXPECT_THAT(MergeScopes({PullScope("a")}, {"repository:a:delete", PullScope("b")}),
              ElementsAre("repository:a:pull,delete", "repository:b:pull"));
  // The wildcard takes in push and pull, so the scope stays "*" and does not grow to
  // "*,push,pull".
  EXPECT_THAT(MergeScopes({"repository:a:*"}, {PushScope("a")}), ElementsAre("repository:a:*"));
  // A string that does not have the resource:name:actions form passes through unchanged.
  EXPECT_THAT(MergeScopes({}, {std::string(kCatalogScope), "odd"}),
              ElementsAre("registry:catalog:*", "odd"));
}

// Walks through the combinations of registry and realm. An HTTPS realm is accepted from either
// kind of registry; a plain HTTP realm needs a registry that is itself plain HTTP, with both hosts
// on loopback.
TEST(RealmMayReceiveCredentials, HttpsOrLoopbackOnBothSides) {
  struct Case {
    std::string registry, realm;
    bool want;
  };
  const Case cases[] = {
      {"https://r.example/v2/", "https://auth.example/token", true},
      {"http://127.0.0.1:5000/v2/", "https://auth.example/token", true},
      {"http://127.0.0.1:5000/v2/", "http://127.0.0.1:5001/token", true},
      {"http://localhost:5000/v2/", "http://127.0.0.2/token", true},
      {"http://[::1]:5000/v2/", "http://[::1]:5001/token", true},
      // A registry spoken to over HTTPS never sends its secrets in clear text.
      {"https://127.0.0.1:5000/v2/", "http://127.0.0.1:5001/token", false},
      {"https://r.example/v2/", "http://auth.example/token", false},
      // Plain HTTP to a non-loopback registry or realm.
      {"http://10.0.0.7:5000/v2/", "http://10.0.0.7:5000/token", false},
      {"http://127.0.0.1:5000/v2/", "http://auth.example/token", false},
      {"http://127.0.0.1:5000/v2/", "ftp://127.0.0.1/token", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RealmMayReceiveCredentials(c.registry, c.realm), c.want)
        << c.registry << " -> " << c.realm;
  }
}

// The CA file is read while the client is being made, so a bad path shows up before any request is
// sent.
TEST(Client, BadCaFileFailsWhenTheClientIsMade) {
  base::Result<std::shared_ptr<Client>> c = Client::New({.ca_file = "/nonexistent/ca.pem"});
  ASSERT_FALSE(c);
  EXPECT_THAT(c.error().message(), HasSubstr("read CA bundle: "));
}

// ------------------------------------------------------------ token flows

std::string TokenRequestsQuery(const FakeRegistry& fake) {
  // Joins the targets of the token requests, one per line, as the failure text of a token count:
  // it shows which scopes were asked for.
  std::string all;
  for (const FakeRegistry::Seen& s : fake.Requests()) {
    if (s.path == "/token") all += s.target + "\n";
  }
  return all;
}

// Clients under one pool send over its connections, each with its own
// tokens; a client that trusts other roots than the pool's keeps its own
// connections (over the pool's it could not verify its registry).
TEST(ConnectionPool, ClientsOfOneOperationShareItsConnections) {
  // Anonymous pull lets clients without a credential obtain a token, so the token requests can be
  // counted per client. The second registry speaks TLS with a CA file that the pool, made with an
  // empty path, does not have.
  auto fake = FakeRegistry::Start({.auth = FakeRegistry::Auth::kToken, .anonymous_pull = true});
  auto tls = FakeRegistry::Start({.tls = true});
  ASSERT_TRUE(fake && tls);
  const Content blob = MakeContent("shared");
  fake->PutBlob("team/app", blob.bytes);
  tls->PutBlob("team/app", blob.bytes);
  base::Result<std::shared_ptr<ConnectionPool>> pool = ConnectionPool::New("");
  ASSERT_TRUE(pool) << pool.error().message();
  const base::Context ctx = WithConnectionPool(kBg, *pool);

  std::vector<std::shared_ptr<Client>> clients;
  // The clients work one after another, so the session that one gives back is idle when the next
  // asks for it. Overlapping requests would need further connections and break the counts below.
  for (int i = 0; i < 3; ++i) {
    clients.push_back(NewClient());
    Repository repo = RepoOn(*fake, "team/app", clients.back());
    base::Result<std::string> got = repo.FetchBlobBytes(ctx, blob.desc, 1024);
    ASSERT_TRUE(got) << got.error().message();
    // A connection is counted by the pool that opened it, so the client's own pool still reports
    // zero after a successful fetch.
    EXPECT_EQ(clients.back()->connections_opened(), 0);
  }
  // Three rounds of challenge, token request and authorised GET all travel over this one
  // connection.
  EXPECT_EQ(fake->connections(), 1);
  EXPECT_EQ((*pool)->connections_opened(), 1);
  EXPECT_EQ(fake->Count("GET", "^/token$"), 3) << "tokens stay each client's own";

  // This client is used under the same context, but its CA file differs from the pool's. It
  // therefore opens a connection of its own, and the pool's count stays at one.
  std::shared_ptr<Client> own_roots = NewClient(nullptr, tls->ca_file());
  Repository repo = RepoOn(*tls, "team/app", own_roots);
  base::Result<std::string> got = repo.FetchBlobBytes(ctx, blob.desc, 1024);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(own_roots->connections_opened(), 1);
  EXPECT_EQ((*pool)->connections_opened(), 1);
}

// Repeats one fetch with one client: the first pays for the challenge and the token, and the later
// ones send the cached token straight away.
TEST(Bearer, AnonymousTokenIsFetchedOnceAndCachedPerScope) {
  auto fake = FakeRegistry::Start({.auth = FakeRegistry::Auth::kToken, .anonymous_pull = true});
  ASSERT_TRUE(fake);
  const Content blob = MakeContent("anonymous pull");
  fake->PutBlob("team/app", blob.bytes);
  Repository repo = RepoOn(*fake, "team/app", NewClient());

  for (int i = 0; i < 3; ++i) {
    base::Result<std::string> got = repo.FetchBlobBytes(kBg, blob.desc, 1024);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, blob.bytes);
  }
  EXPECT_EQ(fake->Count("GET", "^/token$"), 1);
  EXPECT_EQ(fake->Count("GET", "/blobs/"), 4);  // one challenge, then three with the token
  for (const FakeRegistry::Seen& s : fake->Requests()) {
    if (s.path == "/token") {
      // Without a credential the token request carries no Authorization header, just the service
      // and the scope in its query. The scope is percent-encoded there: ":" becomes %3A and "/"
      // becomes %2F.
      EXPECT_EQ(s.authorization, "");
      EXPECT_THAT(s.target, HasSubstr("service=fake-registry"));
      EXPECT_THAT(s.target, HasSubstr("scope=repository%3Ateam%2Fapp%3Apull"));
    }
  }

  // Anonymous tokens carry no push access: a push is refused as unauthorised.
  const Content other = MakeContent("push attempt");
  // An Error is true when something failed, whereas a Result is true when it succeeded. Hence
  // ASSERT_TRUE here demands a refusal, and ASSERT_FALSE around a push elsewhere demands success.
  base::Error err = repo.PushBlob(kBg, other.desc, other.bytes);
  ASSERT_TRUE(err);
  EXPECT_TRUE(IsUnauthorized(err)) << err.message();
}

// Follows a user name and password through the token flow: they go to the realm as Basic
// authentication, and the registry's other endpoints see the resulting token instead.
TEST(Bearer, BasicLoginAtTheRealmForPushScopes) {
  auto fake = FakeRegistry::Start(
      {.auth = FakeRegistry::Auth::kToken, .username = "alice", .password = "s3cret"});
  ASSERT_TRUE(fake);
  RecordingCredential cred{.cred = {.username = "alice", .password = "s3cret"}};
  Repository repo = RepoOn(*fake, "team/app", NewClient(cred.Func()));
  const Content blob = MakeContent("pushed with a token");
  ASSERT_FALSE(repo.PushBlob(kBg, blob.desc, blob.bytes));
  EXPECT_EQ(fake->Blob("team/app", blob.desc.digest), blob.bytes);

  // Basic authentication sends the Base64 form of "user:password", so the expected header is built
  // the same way.
  const std::string basic = "Basic " + base64::Encode("alice:s3cret");
  int token_requests = 0;
  for (const FakeRegistry::Seen& s : fake->Requests()) {
    if (s.path != "/token") {
      // The registry itself never sees the password.
      EXPECT_THAT(s.authorization, Not(HasSubstr("Basic"))) << s.method << " " << s.target;
      continue;
    }
    ++token_requests;
    EXPECT_EQ(s.authorization, basic);
    // The token is requested for the whole push scope; %2C is the comma between push and pull.
    EXPECT_THAT(s.target, HasSubstr("scope=repository%3Ateam%2Fapp%3Apush%2Cpull"));
  }
  EXPECT_EQ(token_requests, 1);  // the POST and the PUT share the token
  // The credential function is asked for the registry's host:port only.
  EXPECT_THAT(*cred.hosts, Each(fake->host()));

  // The realm turns this password down. Exists has to report that as an error: a plain false would
  // tell the caller that the blob is absent.
  RecordingCredential wrong{.cred = {.username = "alice", .password = "nope"}};
  Repository denied = RepoOn(*fake, "team/app", NewClient(wrong.Func()));
  base::Result<bool> exists = denied.Exists(kBg, blob.desc);
  ASSERT_FALSE(exists);
  EXPECT_TRUE(IsUnauthorized(exists.error())) << exists.error().message();
}

// A refresh token is exchanged by a form POST. The absence of any GET on the token path matters as
// much as the POST itself, because a GET would carry its parameters in the URL.
TEST(Bearer, RefreshTokenGoesThroughTheOAuth2Form) {
  auto fake = FakeRegistry::Start({.auth = FakeRegistry::Auth::kToken, .refresh_token = "rt-1"});
  ASSERT_TRUE(fake);
  const Content blob = MakeContent("refreshed");
  fake->PutBlob("team/app", blob.bytes);
  RecordingCredential cred{.cred = {.refresh_token = "rt-1"}};
  Repository repo = RepoOn(*fake, "team/app", NewClient(cred.Func()));
  base::Result<std::string> got = repo.FetchBlobBytes(kBg, blob.desc, 1024);
  ASSERT_TRUE(got) << got.error().message();

  EXPECT_EQ(fake->Count("GET", "^/token$"), 0);
  ASSERT_EQ(fake->Count("POST", "^/token$"), 1);
  for (const FakeRegistry::Seen& s : fake->Requests()) {
    if (s.path != "/token") continue;
    // The secret travels in the form body, so there is no Authorization header beside it.
    EXPECT_EQ(s.authorization, "");
    EXPECT_EQ(s.content_type, "application/x-www-form-urlencoded");
    EXPECT_THAT(s.body, HasSubstr("grant_type=refresh_token"));
    EXPECT_THAT(s.body, HasSubstr("refresh_token=rt-1"));
    EXPECT_THAT(s.body, HasSubstr("service=fake-registry"));
    EXPECT_THAT(s.body, HasSubstr("scope=repository%3Ateam%2Fapp%3Apull"));
    // This is the default client_id of ClientOptions; changing that default changes what token
    // services see and fails this line.
    EXPECT_THAT(s.body, HasSubstr("client_id=qob"));
  }

  // A refused refresh token surfaces as an unauthorised error, the same kind that a wrong password
  // gives.
  RecordingCredential stale{.cred = {.refresh_token = "rt-0"}};
  Repository denied = RepoOn(*fake, "team/app", NewClient(stale.Func()));
  got = denied.FetchBlobBytes(kBg, blob.desc, 1024);
  ASSERT_FALSE(got);
  EXPECT_TRUE(IsUnauthorized(got.error())) << got.error().message();
}

// A token request that carries a refresh token is sent again on a 307: only
// to the realm's own origin, never to whatever the redirect names.
TEST(Bearer, ARefreshTokenNeverFollowsARedirectElsewhere) {
  for (bool elsewhere : {false, true}) {
    SCOPED_TRACE(elsewhere ? "another origin" : "the same origin");
    auto other = FakeRegistry::Start();
    auto fake = FakeRegistry::Start({.auth = FakeRegistry::Auth::kToken, .refresh_token = "rt-1"});
    ASSERT_TRUE(fake && other);
    const Content blob = MakeContent("refreshed");
    fake->PutBlob("team/app", blob.bytes);
    // The redirect names a base address, and the path of the request is kept: the refusal checked
    // below quotes the other server's /token URL.
    fake->Inject({.fault = FakeRegistry::Fault::kRedirect,
                  .method = "POST",
                  .path = "^/token$",
                  .redirect_to = elsewhere ? other->URL("") : fake->URL("")});
    RecordingCredential cred{.cred = {.refresh_token = "rt-1"}};
    Repository repo = RepoOn(*fake, "team/app", NewClient(cred.Func()));
    base::Result<std::string> got = repo.FetchBlobBytes(kBg, blob.desc, 1024);
    // Checked in both rounds, before the outcome is looked at: the other server must not have
    // received even a request without the token.
    EXPECT_THAT(other->Requests(), IsEmpty());
    if (!elsewhere) {
      ASSERT_TRUE(got) << got.error().message();
      // The first POST is answered with the redirect, and the second is the same form sent again
      // to the same origin.
      EXPECT_EQ(fake->Count("POST", "^/token$"), 2);
      continue;
    }
    ASSERT_FALSE(got);
    // The failure is a transport error of kind kRedirect, not an unauthorised answer, since the
    // client itself declined to send the body.
    EXPECT_EQ(base::http::KindOf(got.error()), base::http::ErrorKind::kRedirect);
    EXPECT_THAT(got.error().message(),
                HasSubstr("refusing to send a body with credentials to another origin (" +
                          other->URL("/token") + ")"));
  }
}

// The time-out rules and their defaults: a rate floor of 1 KiB/s over 60 s,
// 30 s for the response headers, 2 minutes for a request that times out,
// retries included.
TEST(Client, TimeOutRulesDefaults) {
  // The defaults appear in three places: the transport's constants, a plain Request and
  // ClientOptions. Checking all three keeps a change in one from going unnoticed in the others.
  EXPECT_EQ(base::http::kMinTransferRate, 1024);
  EXPECT_EQ(base::http::kRateWindow, std::chrono::seconds(60));
  EXPECT_EQ(base::http::kHeaderTimeout, std::chrono::seconds(30));
  const base::http::Request req;
  EXPECT_EQ(req.min_rate, base::http::kMinTransferRate);
  EXPECT_EQ(req.rate_window, base::http::kRateWindow);
  EXPECT_EQ(req.header_timeout, base::http::kHeaderTimeout);
  const ClientOptions options;
  EXPECT_EQ(options.min_rate, base::http::kMinTransferRate);
  EXPECT_EQ(options.rate_window, base::http::kRateWindow);
  EXPECT_EQ(options.header_timeout, base::http::kHeaderTimeout);
  EXPECT_EQ(RetryPolicy{}.timeout_budget, std::chrono::minutes(2));
}

// A registry that stops sending, or drips its answer below the rate floor
// (here 1 KiB/s over 300 ms; the drip is about 200 bytes a second), holds
// no transfer for long: it is a time-out, retried as the policy says. A
// transfer above the floor goes on however slow.
TEST(Client, ATransferBelowTheRateFloorIsATimeOutThatIsRetried) {
  // The rows differ in drip and floor. At 5 ms a step the drip brings about 60 bytes in a 300 ms
  // window; a floor of 1024 wants about 307 and fails it, while a floor of 50 wants 15 and lets it
  // pass.
  struct Case {
    const char* name;
    int trickle_ms;  // 0: the body never comes
    int64_t floor;   // bytes a second
    bool succeeds;
  };
  for (const Case& c :
       {Case{"nothing at all", 0, 1024, false}, Case{"a drip below the floor", 5, 1024, false},
        Case{"a drip above the floor", 5, 50, true}}) {
    SCOPED_TRACE(c.name);
    auto fake = FakeRegistry::Start();
    ASSERT_TRUE(fake);
    // The sizes fit the drip of about 200 bytes a second. 150 bytes take some 750 ms, longer than
    // two rate windows, so the slow success really is measured. 4000 bytes would take about 20 s,
    // so the failing drip cannot finish before the floor catches it.
    const Content blob = MakeContent(std::string(c.succeeds ? 150 : 4000, 'b'));
    fake->PutBlob("team/app", blob.bytes);
    // Two faults cover the first attempt and the single retry set below. With one fault the retry
    // would succeed and hide the time-out.
    fake->Inject({.fault = FakeRegistry::Fault::kStall,
                  .method = "GET",
                  .path = "/blobs/",
                  .count = 2,
                  .trickle_ms = c.trickle_ms});
    RetryPolicy retry = NoWait();
    retry.max_retries = 1;
    base::Result<std::shared_ptr<Client>> client = Client::New(
        {.retry = retry, .min_rate = c.floor, .rate_window = std::chrono::milliseconds(300)});
    ASSERT_TRUE(client) << client.error().message();
    Repository repo = RepoOn(*fake, "team/app", *client);
    const auto start = std::chrono::steady_clock::now();
    base::Result<std::string> got = repo.FetchBlobBytes(kBg, blob.desc, 4096);
    if (c.succeeds) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, blob.bytes);
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(base::http::KindOf(got.error()), base::http::ErrorKind::kTimeout)
        << got.error().message();
    EXPECT_THAT(got.error().message(),
                HasSubstr("transfer slower than 1024 bytes a second for 300ms"));
    // One attempt plus one retry: the time-out was retried, and the limit on retries was kept.
    EXPECT_EQ(fake->Count("GET", "/blobs/"), 2);
    // The bound lies well under the 20 s that the dripped body would need, so waiting for the
    // whole transfer would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  }
}

// A registry that accepts a request and never answers it: each attempt
// waits for the headers at most header_timeout, and the request with its
// retries ends within the time-out budget although retries are left.
TEST(Client, ARegistryThatNeverAnswersEndsWithinTheBudget) {
  auto fake = FakeRegistry::Start();
  ASSERT_TRUE(fake);
  const Content blob = MakeContent("never sent");
  fake->PutBlob("team/app", blob.bytes);
  // At most 51 attempts are allowed (one plus 50 retries), so 100 faults cannot run out and let a
  // late attempt succeed.
  fake->Inject({.fault = FakeRegistry::Fault::kHang, .path = "/blobs/", .count = 100});
  RetryPolicy retry = NoWait();
  retry.max_retries = 50;
  // With header waits of 400 ms, three fit whole into 1500 ms and a fourth would end at about 1600
  // ms. The budget, not the 50 retries, therefore has to end the request.
  retry.timeout_budget = std::chrono::milliseconds(1500);
  base::Result<std::shared_ptr<Client>> client =
      Client::New({.retry = retry, .header_timeout = std::chrono::milliseconds(400)});
  ASSERT_TRUE(client) << client.error().message();
  Repository repo = RepoOn(*fake, "team/app", *client);
  const auto start = std::chrono::steady_clock::now();
  base::Result<std::string> got = repo.FetchBlobBytes(kBg, blob.desc, 1024);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got);
  EXPECT_EQ(base::http::KindOf(got.error()), base::http::ErrorKind::kTimeout)
      << got.error().message();
  // Retried (several header waits fit into the budget), but far fewer
  // times than the policy allows, and not past the budget by much.
  const int attempts = fake->Count("GET", "/blobs/");
  EXPECT_GE(attempts, 2);
  EXPECT_LE(attempts, 5);
  // An attempt that reached the registry is expected to have waited its full 400 ms. Four attempts
  // thus need at least 1600 ms, which holds only if the budget does not cut a running attempt
  // short.
  EXPECT_GE(took, attempts * std::chrono::milliseconds(400));
  // The two extra seconds leave room for the last attempt to finish and for a slow machine.
  EXPECT_LT(took, std::chrono::milliseconds(1500) + std::chrono::seconds(2));
}

// The token is accepted under "token", under "access_token" or when both are present. A client
// that read just one of the members would fail one of the rounds.
TEST(Bearer, TokenAnswersWithEitherMember) {
  for (const char* field : {"token", "access_token", "both"}) {
    auto fake = FakeRegistry::Start(
        {.auth = FakeRegistry::Auth::kToken, .anonymous_pull = true, .token_field = field});
    ASSERT_TRUE(fake);
    const Content blob = MakeContent(field);
    fake->PutBlob("a", blob.bytes);
    Repository repo = RepoOn(*fake, "a", NewClient());
    base::Result<std::string> got = repo.FetchBlobBytes(kBg, blob.desc, 1024);
    EXPECT_TRUE(got) << field << ": " << got.error().message();
  }
}

// An access token skips the exchange: after the challenge it is sent as the Bearer token itself,
// with no request to the realm. The fake makes the token for exactly the scope that the fetch
// needs.
TEST(Bearer, AccessTokenOfTheCredentialIsSentAsItIs) {
  auto fake = FakeRegistry::Start({.auth = FakeRegistry::Auth::kToken});
  ASSERT_TRUE(fake);
  const Content blob = MakeContent("with an access token");
  fake->PutBlob("a", blob.bytes);
  const std::string token = FakeRegistry::TokenFor({"repository:a:pull"});
  RecordingCredential cred{.cred = {.access_token = token}};
  Repository repo = RepoOn(*fake, "a", NewClient(cred.Func()));
  ASSERT_TRUE(repo.FetchBlobBytes(kBg, blob.desc, 1024));
  EXPECT_EQ(fake->Count("", "^/token$"), 0);
  EXPECT_EQ(fake->Requests().back().authorization, "Bearer " + token);
}

// Alternates pulls and pushes to show that the two scope sets have separate cache entries and that
// using one does not evict the other.
TEST(Bearer, TokensAreCachedByScope) {
  auto fake =
      FakeRegistry::Start({.auth = FakeRegistry::Auth::kToken, .username = "u", .password = "p"});
  ASSERT_TRUE(fake);
  const Content a = MakeContent("a");
  fake->PutBlob("repo", a.bytes);
  RecordingCredential cred{.cred = {.username = "u", .password = "p"}};
  Repository repo = RepoOn(*fake, "repo", NewClient(cred.Func()));
  ASSERT_TRUE(repo.FetchBlobBytes(kBg, a.desc, 16));  // pull scope
  const Content b = MakeContent("b");
  ASSERT_FALSE(repo.PushBlob(kBg, b.desc, b.bytes));  // push scope: a new token
  ASSERT_TRUE(repo.FetchBlobBytes(kBg, b.desc, 16));  // pull again: cached
  ASSERT_FALSE(repo.PushBlob(kBg, MakeContent("c").desc, std::string("c")));  // cached too
  // Two tokens serve four operations: one for pull and one for push,pull.
  EXPECT_EQ(fake->Count("GET", "^/token$"), 2) << TokenRequestsQuery(*fake);
}

// Pairs an HTTPS registry with a plain HTTP realm and tries it with and without a secret. The
// realm accepts u and p, so a client that did send them would succeed and the test would notice.
TEST(Bearer, CredentialsNeverGoToAPlainHttpRealmOfAnHttpsRegistry) {
  // The token service is a plain-HTTP server; the registry speaks HTTPS.
  auto realm = FakeRegistry::Start({.username = "u", .password = "p", .anonymous_pull = true});
  ASSERT_TRUE(realm);
  auto registry = FakeRegistry::Start(
      {.auth = FakeRegistry::Auth::kToken, .realm = realm->URL("/token"), .tls = true});
  ASSERT_TRUE(registry);
  const Content blob = MakeContent("behind an https registry");
  registry->PutBlob("a", blob.bytes);

  RecordingCredential cred{.cred = {.username = "u", .password = "p"}};
  Repository with_secret = RepoOn(*registry, "a", NewClient(cred.Func(), registry->ca_file()));
  // A precondition: if the repository spoke plain HTTP, the rule for HTTPS registries would not be
  // exercised at all.
  ASSERT_FALSE(with_secret.plain_http());
  base::Result<std::string> got = with_secret.FetchBlobBytes(kBg, blob.desc, 1024);
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), ErrInsecureRealm)) << got.error().message();
  EXPECT_THAT(got.error().message(), HasSubstr("refusing to send the credentials of " +
                                               registry->host() + " to " + realm->URL("/token")));
  EXPECT_EQ(realm->Count("", "/token"), 0);  // nothing at all reached the realm

  // Without a secret the token request goes anonymously.
  Repository anonymous = RepoOn(*registry, "a", NewClient(nullptr, registry->ca_file()));
  got = anonymous.FetchBlobBytes(kBg, blob.desc, 1024);
  ASSERT_TRUE(got) << got.error().message();
  // The count was zero after the refused attempt, so this one request belongs to the anonymous
  // client.
  ASSERT_EQ(realm->Count("GET", "/token"), 1);
  EXPECT_EQ(realm->Requests().back().authorization, "");
}

// A registry that echoes the credentials it was sent in its refusal: the
// error a caller shows carries neither the password, nor "user:password"
// in Base64, nor a token, in any form.
TEST(Client, EchoedCredentialsAreTakenOutOfRegistryTexts) {
  struct Case {
    const char* name;
    FakeRegistry::Auth auth;
    Credential cred;
    std::string shown;  // the echo as the error shows it
    std::vector<std::string> secrets;
  };
  // The user name is no secret and stays readable. In the first row the Base64 form of the whole
  // "user:password" pair becomes one "***", while in the plain echo just the password is replaced:
  // "alice:***".
  for (const Case& c : {
           Case{"password",
                FakeRegistry::Auth::kBasic,
                {.username = "alice", .password = "pa55-word"},
                "not authorized: Basic *** (alice:***)",
                {"pa55-word", base64::Encode("alice:pa55-word"), base64::Encode("pa55-word")}},
           Case{"access token",
                FakeRegistry::Auth::kToken,
                {.access_token = "tok-123456"},
                "not authorized: Bearer ***",
                {"tok-123456", base64::Encode("tok-123456")}},
       }) {
    SCOPED_TRACE(c.name);
    auto fake = FakeRegistry::Start({.auth = c.auth, .username = "alice", .password = "pa55-word"});
    ASSERT_TRUE(fake);
    const Content blob = MakeContent("guarded");
    fake->PutBlob("team/app", blob.bytes);
    // Two faults are enough for the first request and its repeat with credentials; the echo of the
    // latter is the one with something to hide.
    fake->Inject({.fault = FakeRegistry::Fault::kEchoAuthorization, .path = "/blobs/", .count = 2});
    RecordingCredential cred{.cred = c.cred};
    Repository repo = RepoOn(*fake, "team/app", NewClient(cred.Func()));
    base::Result<std::string> got = repo.FetchBlobBytes(kBg, blob.desc, 1024);
    ASSERT_FALSE(got);
    EXPECT_TRUE(IsUnauthorized(got.error())) << got.error().message();
    EXPECT_THAT(got.error().message(), HasSubstr(c.shown));
    for (const std::string& secret : c.secrets) {
      EXPECT_THAT(got.error().message(), Not(HasSubstr(secret)));
    }
  }
}

// ------------------------------------------------------------ Basic

TEST(Basic, CredentialsAfterTheFirstChallengeThenPreemptively) {
  // The blob pushed in this first part stays in the fake, so the refused fetches further down fail
  // for want of authentication and not because the blob is absent.
  auto fake =
      FakeRegistry::Start({.auth = FakeRegistry::Auth::kBasic, .username = "u", .password = "p"});
  ASSERT_TRUE(fake);
  const Content blob = MakeContent("basic");
  RecordingCredential cred{.cred = {.username = "u", .password = "p"}};
  Repository repo = RepoOn(*fake, "a", NewClient(cred.Func()));
  ASSERT_FALSE(repo.PushBlob(kBg, blob.desc, blob.bytes));
  ASSERT_TRUE(repo.FetchBlobBytes(kBg, blob.desc, 64));
  int challenged = 0;
  for (const FakeRegistry::Seen& s : fake->Requests()) {
    if (s.authorization.empty()) ++challenged;
  }
  // The push and the fetch make several requests, yet just the first goes out without credentials:
  // what the client learnt for the host is used from then on.
  EXPECT_EQ(challenged, 1);
  EXPECT_EQ(cred.hosts->size(), 1u);  // looked up once per client

  struct Case {
    const char* name;
    CredentialFunc func;
  };
  const Case refused[] = {
      {"wrong password", RecordingCredential{.cred = {.username = "u", .password = "x"}}.Func()},
      {"no credential", nullptr},
  };
  for (const Case& c : refused) {
    // Clears the log so that the count below covers this row alone.
    fake->ClearRequests();
    Repository r = RepoOn(*fake, "a", NewClient(c.func));
    base::Result<std::string> got = r.FetchBlobBytes(kBg, blob.desc, 64);
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(IsUnauthorized(got.error())) << c.name << ": " << got.error().message();
    EXPECT_FALSE(IsForbidden(got.error()));
    // At most one anonymous request and one with the credential: a second 401 is final, so a wrong
    // password does not lead to a loop.
    EXPECT_LE(fake->Count("GET", "/blobs/"), 2) << c.name;
  }
}

// Keeps three outcomes apart: a 403 is forbidden, a 401 is unauthorised, and a failing credential
// lookup comes back as the lookup's own error.
TEST(Auth, ForbiddenAndFailingCredentialLookups) {
  auto fake =
      FakeRegistry::Start({.auth = FakeRegistry::Auth::kBasic, .username = "u", .password = "p"});
  ASSERT_TRUE(fake);
  const Content blob = MakeContent("x");
  fake->PutBlob("a", blob.bytes);

  // The single fault is used up by the first client, so the second one meets the registry's real
  // Basic challenge, which is what triggers its credential lookup.
  fake->Inject(
      {.fault = FakeRegistry::Fault::kStatus, .path = "/blobs/", .count = 1, .status = 403});
  Repository repo = RepoOn(*fake, "a", NewClient());
  base::Result<std::string> got = repo.FetchBlobBytes(kBg, blob.desc, 64);
  ASSERT_FALSE(got);
  EXPECT_TRUE(IsForbidden(got.error())) << got.error().message();
  EXPECT_FALSE(IsUnauthorized(got.error()));

  // The lambda below holds this error by reference, so it has to be declared before the client
  // that keeps the function and outlive it. Comparing with base::Is finds it even if the client
  // wraps it in further text.
  const base::Error lookup_failed = base::Sentinel("credential helper failed");
  CredentialFunc failing = [&](const base::Context&,
                               const std::string&) -> base::Result<Credential> {
    return std::unexpected(lookup_failed);
  };
  Repository broken = RepoOn(*fake, "a", NewClient(failing));
  got = broken.FetchBlobBytes(kBg, blob.desc, 64);
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), lookup_failed)) << got.error().message();
}

// ------------------------------------------------------------ redirects

TEST(Redirect, CredentialsStayWithTheRegistryHost) {
  struct Case {
    const char* name;
    FakeRegistry::Auth registry_auth;
    FakeRegistry::Auth target_auth;  // the other host; kBasic challenges the client
    bool fetched;
  };
  const Case cases[] = {
      {"basic registry, open target", FakeRegistry::Auth::kBasic, FakeRegistry::Auth::kNone, true},
      {"token registry, open target", FakeRegistry::Auth::kToken, FakeRegistry::Auth::kNone, true},
      {"basic registry, challenging target", FakeRegistry::Auth::kBasic, FakeRegistry::Auth::kBasic,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both servers accept the same user and password. Had the client answered the target's
    // challenge, the fetch would succeed, so the failure expected in the last row proves that it
    // did not.
    auto target = FakeRegistry::Start({.auth = c.target_auth, .username = "u", .password = "p"});
    auto registry =
        FakeRegistry::Start({.auth = c.registry_auth, .username = "u", .password = "p"});
    ASSERT_TRUE(target && registry);
    const Content blob = MakeContent("redirected blob");
    registry->PutBlob("a", blob.bytes);
    target->PutBlob("a", blob.bytes);
    // The same credential would be answered for any host.
    RecordingCredential cred{.cred = {.username = "u", .password = "p"}};
    Repository repo = RepoOn(*registry, "a", NewClient(cred.Func()));
    // Learn the registry's authentication first, so the GET carries it.
    base::Result<bool> exists = repo.Exists(kBg, blob.desc);
    ASSERT_TRUE(exists && *exists);
    // Injected after Exists and limited to GET, so the redirect hits the blob fetch and not the
    // request that learns the authentication.
    registry->Inject({.fault = FakeRegistry::Fault::kRedirect,
                      .method = "GET",
                      .path = "/blobs/",
                      .redirect_to = target->URL("")});

    base::Result<std::string> got = repo.FetchBlobBytes(kBg, blob.desc, 64);
    // The message needs the conditional because this check can also fail when got holds a value,
    // and then there is no error to read.
    EXPECT_EQ(bool(got), c.fetched) << (got ? "" : got.error().message());
    if (!c.fetched) {
      EXPECT_TRUE(IsUnauthorized(got.error()));
    }
    // Makes sure that the redirect was followed; without a request at the target the loop below
    // would pass without checking anything.
    ASSERT_GE(target->Requests().size(), 1u);
    for (const FakeRegistry::Seen& s : target->Requests()) {
      EXPECT_EQ(s.authorization, "") << s.method << " " << s.target;
    }
    // The credential function was not asked about the target's host, even in the row where the
    // target sends a challenge.
    EXPECT_THAT(*cred.hosts, Each(registry->host()));
    const std::vector<FakeRegistry::Seen> seen = registry->Requests();
    EXPECT_NE(seen.back().authorization, "");  // the registry got them on the redirected GET
  }
}

}  // namespace
}  // namespace qob::oci
