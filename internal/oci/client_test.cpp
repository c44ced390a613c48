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

const base::Context kBg = base::Background();

// ------------------------------------------------------------ pure parts

TEST(ParseChallenge, SchemesAndParameters) {
  Challenge ch = ParseChallenge(
      {R"(Bearer realm="https://auth.example/token",service="registry.example",scope="repository:a/b:pull repository:c:push,pull")"});
  EXPECT_EQ(ch.scheme, Challenge::Scheme::kBearer);
  EXPECT_EQ(ch.realm, "https://auth.example/token");
  EXPECT_EQ(ch.service, "registry.example");
  EXPECT_THAT(ch.scopes, ElementsAre("repository:a/b:pull", "repository:c:push,pull"));

  ch = ParseChallenge({R"(basic Realm="x \"quoted\"")"});
  EXPECT_EQ(ch.scheme, Challenge::Scheme::kBasic);
  EXPECT_EQ(ch.realm, R"(x "quoted")");

  // Unknown schemes are passed over for a known one.
  ch = ParseChallenge({"Negotiate abc", "BEARER realm=http://r/token, service=s"});
  EXPECT_EQ(ch.scheme, Challenge::Scheme::kBearer);
  EXPECT_EQ(ch.realm, "http://r/token");
  EXPECT_EQ(ch.service, "s");
  EXPECT_EQ(ParseChallenge({"Digest realm=x"}).scheme, Challenge::Scheme::kUnknown);
  EXPECT_EQ(ParseChallenge({}).scheme, Challenge::Scheme::kUnknown);
}

TEST(Scopes, RepositoryScopesAndMerging) {
  EXPECT_EQ(PullScope("team/app"), "repository:team/app:pull");
  EXPECT_EQ(PushScope("team/app"), "repository:team/app:push,pull");
  EXPECT_EQ(DeleteScope("team/app"), "repository:team/app:delete");
  EXPECT_THAT(MergeScopes({PushScope("a")}, {PullScope("a")}),
              ElementsAre("repository:a:push,pull"));
  EXPECT_THAT(MergeScopes({PullScope("a")}, {"repository:a:delete", PullScope("b")}),
              ElementsAre("repository:a:pull,delete", "repository:b:pull"));
  EXPECT_THAT(MergeScopes({"repository:a:*"}, {PushScope("a")}), ElementsAre("repository:a:*"));
  EXPECT_THAT(MergeScopes({}, {std::string(kCatalogScope), "odd"}),
              ElementsAre("registry:catalog:*", "odd"));
}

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

TEST(Client, BadCaFileFailsWhenTheClientIsMade) {
  base::Result<std::shared_ptr<Client>> c = Client::New({.ca_file = "/nonexistent/ca.pem"});
  ASSERT_FALSE(c);
  EXPECT_THAT(c.error().message(), HasSubstr("read CA bundle: "));
}

// ------------------------------------------------------------ token flows

std::string TokenRequestsQuery(const FakeRegistry& fake) {
  std::string all;
  for (const FakeRegistry::Seen& s : fake.Requests()) {
    if (s.path == "/token") all += s.target + "\n";
  }
  return all;
}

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
      EXPECT_EQ(s.authorization, "");
      EXPECT_THAT(s.target, HasSubstr("service=fake-registry"));
      EXPECT_THAT(s.target, HasSubstr("scope=repository%3Ateam%2Fapp%3Apull"));
    }
  }

  // Anonymous tokens carry no push access: a push is refused as unauthorised.
  const Content other = MakeContent("push attempt");
  base::Error err = repo.PushBlob(kBg, other.desc, other.bytes);
  ASSERT_TRUE(err);
  EXPECT_TRUE(IsUnauthorized(err)) << err.message();
}

TEST(Bearer, BasicLoginAtTheRealmForPushScopes) {
  auto fake = FakeRegistry::Start(
      {.auth = FakeRegistry::Auth::kToken, .username = "alice", .password = "s3cret"});
  ASSERT_TRUE(fake);
  RecordingCredential cred{.cred = {.username = "alice", .password = "s3cret"}};
  Repository repo = RepoOn(*fake, "team/app", NewClient(cred.Func()));
  const Content blob = MakeContent("pushed with a token");
  ASSERT_FALSE(repo.PushBlob(kBg, blob.desc, blob.bytes));
  EXPECT_EQ(fake->Blob("team/app", blob.desc.digest), blob.bytes);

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
    EXPECT_THAT(s.target, HasSubstr("scope=repository%3Ateam%2Fapp%3Apush%2Cpull"));
  }
  EXPECT_EQ(token_requests, 1);  // the POST and the PUT share the token
  // The credential function is asked for the registry's host:port only.
  EXPECT_THAT(*cred.hosts, Each(fake->host()));

  RecordingCredential wrong{.cred = {.username = "alice", .password = "nope"}};
  Repository denied = RepoOn(*fake, "team/app", NewClient(wrong.Func()));
  base::Result<bool> exists = denied.Exists(kBg, blob.desc);
  ASSERT_FALSE(exists);
  EXPECT_TRUE(IsUnauthorized(exists.error())) << exists.error().message();
}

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
    EXPECT_EQ(s.authorization, "");
    EXPECT_EQ(s.content_type, "application/x-www-form-urlencoded");
    EXPECT_THAT(s.body, HasSubstr("grant_type=refresh_token"));
    EXPECT_THAT(s.body, HasSubstr("refresh_token=rt-1"));
    EXPECT_THAT(s.body, HasSubstr("service=fake-registry"));
    EXPECT_THAT(s.body, HasSubstr("scope=repository%3Ateam%2Fapp%3Apull"));
    EXPECT_THAT(s.body, HasSubstr("client_id=qob"));
  }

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
    fake->Inject({.fault = FakeRegistry::Fault::kRedirect,
                  .method = "POST",
                  .path = "^/token$",
                  .redirect_to = elsewhere ? other->URL("") : fake->URL("")});
    RecordingCredential cred{.cred = {.refresh_token = "rt-1"}};
    Repository repo = RepoOn(*fake, "team/app", NewClient(cred.Func()));
    base::Result<std::string> got = repo.FetchBlobBytes(kBg, blob.desc, 1024);
    EXPECT_THAT(other->Requests(), IsEmpty());
    if (!elsewhere) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(fake->Count("POST", "^/token$"), 2);
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(base::http::KindOf(got.error()), base::http::ErrorKind::kRedirect);
    EXPECT_THAT(got.error().message(),
                HasSubstr("refusing to send a body with credentials to another origin (" +
                          other->URL("/token") + ")"));
  }
}

// A registry that stops sending, or sends a byte every few seconds, holds
// no transfer for ever: it is a time-out, retried as the policy says.
TEST(Client, AStalledTransferIsATimeOutThatIsRetried) {
  EXPECT_EQ(base::http::kStallTimeout, std::chrono::seconds(60));
  EXPECT_EQ(base::http::Request{}.stall_timeout, base::http::kStallTimeout);
  EXPECT_EQ(ClientOptions{}.stall_timeout, base::http::kStallTimeout);
  for (int trickle_ms : {0, 1500}) {
    SCOPED_TRACE(trickle_ms == 0 ? "nothing at all" : "a byte every 1.5 s");
    auto fake = FakeRegistry::Start();
    ASSERT_TRUE(fake);
    const Content blob = MakeContent(std::string(64, 'b'));
    fake->PutBlob("team/app", blob.bytes);
    fake->Inject({.fault = FakeRegistry::Fault::kStall,
                  .method = "GET",
                  .path = "/blobs/",
                  .count = 2,
                  .trickle_ms = trickle_ms});
    RetryPolicy retry = NoWait();
    retry.max_retries = 1;
    base::Result<std::shared_ptr<Client>> client =
        Client::New({.retry = retry, .stall_timeout = std::chrono::seconds(1)});
    ASSERT_TRUE(client) << client.error().message();
    Repository repo = RepoOn(*fake, "team/app", *client);
    const auto start = std::chrono::steady_clock::now();
    base::Result<std::string> got = repo.FetchBlobBytes(kBg, blob.desc, 1024);
    ASSERT_FALSE(got);
    EXPECT_EQ(base::http::KindOf(got.error()), base::http::ErrorKind::kTimeout)
        << got.error().message();
    EXPECT_EQ(fake->Count("GET", "/blobs/"), 2);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  }
}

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
  EXPECT_EQ(fake->Count("GET", "^/token$"), 2) << TokenRequestsQuery(*fake);
}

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
  ASSERT_EQ(realm->Count("GET", "/token"), 1);
  EXPECT_EQ(realm->Requests().back().authorization, "");
}

// ------------------------------------------------------------ Basic

TEST(Basic, CredentialsAfterTheFirstChallengeThenPreemptively) {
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
    fake->ClearRequests();
    Repository r = RepoOn(*fake, "a", NewClient(c.func));
    base::Result<std::string> got = r.FetchBlobBytes(kBg, blob.desc, 64);
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(IsUnauthorized(got.error())) << c.name << ": " << got.error().message();
    EXPECT_FALSE(IsForbidden(got.error()));
    EXPECT_LE(fake->Count("GET", "/blobs/"), 2) << c.name;
  }
}

TEST(Auth, ForbiddenAndFailingCredentialLookups) {
  auto fake =
      FakeRegistry::Start({.auth = FakeRegistry::Auth::kBasic, .username = "u", .password = "p"});
  ASSERT_TRUE(fake);
  const Content blob = MakeContent("x");
  fake->PutBlob("a", blob.bytes);

  fake->Inject(
      {.fault = FakeRegistry::Fault::kStatus, .path = "/blobs/", .count = 1, .status = 403});
  Repository repo = RepoOn(*fake, "a", NewClient());
  base::Result<std::string> got = repo.FetchBlobBytes(kBg, blob.desc, 64);
  ASSERT_FALSE(got);
  EXPECT_TRUE(IsForbidden(got.error())) << got.error().message();
  EXPECT_FALSE(IsUnauthorized(got.error()));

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
    registry->Inject({.fault = FakeRegistry::Fault::kRedirect,
                      .method = "GET",
                      .path = "/blobs/",
                      .redirect_to = target->URL("")});

    base::Result<std::string> got = repo.FetchBlobBytes(kBg, blob.desc, 64);
    EXPECT_EQ(bool(got), c.fetched) << (got ? "" : got.error().message());
    if (!c.fetched) {
      EXPECT_TRUE(IsUnauthorized(got.error()));
    }
    ASSERT_GE(target->Requests().size(), 1u);
    for (const FakeRegistry::Seen& s : target->Requests()) {
      EXPECT_EQ(s.authorization, "") << s.method << " " << s.target;
    }
    EXPECT_THAT(*cred.hosts, Each(registry->host()));
    const std::vector<FakeRegistry::Seen> seen = registry->Requests();
    EXPECT_NE(seen.back().authorization, "");  // the registry got them on the redirected GET
  }
}

}  // namespace
}  // namespace qob::oci
