/*
 * Talks to an in-process registry over real sockets and compares what comes back on the wire with
 * what the fake reports about itself. No test shares a fake with another, so content, faults and
 * counters start fresh. Content goes in over HTTP or through PutBlob and PutManifest, and is then
 * read back by a Client, which sends its requests through one session. Tests of hanging or stalled
 * answers use threads, a cancellable context or a raw socket instead, because Client::Send returns
 * only when the exchange is over.
 */
#include "tests/support/fake_registry.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/base/context.hpp"
#include "core/base/fs.hpp"
#include "core/base/hash.hpp"
#include "core/base/http.hpp"

namespace qob::tests::support {
namespace {

namespace http = base::http;
using Json = nlohmann::json;

// A plain client of the fake: one session, raw requests.
class Client {
 public:
  // Keeps a reference only, so the fake must outlive the client; the tests declare the fake first.
  explicit Client(const FakeRegistry& fake) : fake_(fake) {}

  // Gives back the answer whatever its status, so a 404 or 429 is a normal result here and only a
  // transport failure fails the test. The caller then gets a default Response and its later checks
  // still run.
  http::Response Send(const std::string& method, const std::string& path, std::string body = "",
                      http::Headers headers = {}) {
    http::Request req{.method = method, .url = fake_.URL(path), .headers = std::move(headers)};
    // A PUT or POST sets the body even when it is empty, as when an upload is opened; other
    // methods without a body leave the field unset.
    if (!body.empty() || method == "PUT" || method == "POST") req.body = std::move(body);
    // 16 << 20 is 16 MiB, enough for the kOversize answer, which has to come through here with
    // more than 4 MiB.
    base::Result<http::Response> resp = session_.Do(base::Background(), req, 16 << 20);
    EXPECT_TRUE(resp) << method << " " << path << ": " << resp.error().message();
    return resp ? *resp : http::Response{};
  }
  // The counterpart of Send: the exchange itself must break. An answer of any status fails the
  // test and gives a default Error.
  base::Error Fails(const std::string& method, const std::string& path) {
    http::Request req{.method = method, .url = fake_.URL(path)};
    base::Result<http::Response> resp = session_.Do(base::Background(), req, 16 << 20);
    EXPECT_FALSE(resp) << method << " " << path << " answered " << (resp ? resp->status : 0);
    return resp ? base::Error() : resp.error();
  }
  http::Session& session() { return session_; }

 private:
  const FakeRegistry& fake_;
  http::Session session_;
};

const std::string kManifestType = "application/vnd.oci.image.manifest.v1+json";

// Takes one blob and one manifest through upload, read, mount and delete. The steps build on each
// other: the mount, for one, needs the blob already stored in team/app.
TEST(FakeRegistry, UploadsManifestsTagsAndDeletes) {
  auto fake = FakeRegistry::Start();
  ASSERT_TRUE(fake);
  Client c(*fake);
  EXPECT_EQ(c.Send("GET", "/v2/").status, 200);

  const std::string blob = "layer bytes";
  const std::string digest = base::SHA256Digest(blob);
  // The POST opens an upload and names its address in Location; the PUT to that address sends the
  // bytes and closes it with the digest.
  http::Response started = c.Send("POST", "/v2/team/app/blobs/uploads/");
  ASSERT_EQ(started.status, 202);
  const std::string location(started.headers.Get("Location"));
  // The digest is that of other bytes than the body, so the upload is refused.
  EXPECT_EQ(c.Send("PUT", location + "?digest=" + base::SHA256Digest("other"), blob).status, 400);
  // A new upload is opened, so nothing here depends on whether a refused one can be used again.
  started = c.Send("POST", "/v2/team/app/blobs/uploads/");
  EXPECT_EQ(c.Send("PUT", std::string(started.headers.Get("Location")) + "?digest=" + digest, blob)
                .status,
            201);
  EXPECT_EQ(fake->Blob("team/app", digest), blob);
  http::Response head = c.Send("HEAD", "/v2/team/app/blobs/" + digest);
  EXPECT_EQ(head.status, 200);
  // HEAD announces the size a GET would deliver, here 11 for "layer bytes".
  EXPECT_EQ(head.headers.Get("Content-Length"), std::to_string(blob.size()));
  EXPECT_EQ(c.Send("GET", "/v2/team/app/blobs/" + digest).body, blob);
  EXPECT_EQ(c.Send("GET", "/v2/team/app/blobs/" + base::SHA256Digest("none")).status, 404);
  // Mounting copies from another repository.
  EXPECT_EQ(
      c.Send("POST", "/v2/team/copy/blobs/uploads/?mount=" + digest + "&from=team/app").status,
      201);
  EXPECT_EQ(fake->Blob("team/copy", digest), blob);

  const std::string manifest = R"({"schemaVersion":2,"layers":[]})";
  http::Response put =
      c.Send("PUT", "/v2/team/app/manifests/v1", manifest, {{"Content-Type", kManifestType}});
  EXPECT_EQ(put.status, 201);
  // The digest covers the exact bytes sent, so the fake must not reformat the JSON before hashing
  // it.
  EXPECT_EQ(put.headers.Get("Docker-Content-Digest"), base::SHA256Digest(manifest));
  http::Response got = c.Send("GET", "/v2/team/app/manifests/v1");
  EXPECT_EQ(got.body, manifest);
  EXPECT_EQ(got.headers.Get("Content-Type"), kManifestType);
  EXPECT_EQ(fake->Tags("team/app"), std::vector<std::string>{"v1"});
  EXPECT_EQ(c.Send("DELETE", "/v2/team/app/manifests/v1").status, 400);  // by tag: refused
  // Deleting by digest also takes away the tag that pointed to the manifest, as the next two
  // checks show.
  EXPECT_EQ(c.Send("DELETE", "/v2/team/app/manifests/" + base::SHA256Digest(manifest)).status, 202);
  EXPECT_TRUE(fake->Tags("team/app").empty());
  EXPECT_FALSE(fake->Manifest("team/app", "v1"));
}

TEST(FakeRegistry, ReferrersApiOrItsAbsence) {
  // No manifest with this digest is ever pushed: a referrer is accepted although its subject is
  // absent.
  const std::string subject = base::SHA256Digest("subject");
  const std::string referrer =
      R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json","artifactType":"application/x-sig","config":{"mediaType":"application/vnd.oci.empty.v1+json","digest":"sha256:44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a","size":2},"layers":[],"subject":{"mediaType":"application/vnd.oci.image.manifest.v1+json","digest":")" +
      subject + R"(","size":7}})";
  for (bool api : {true, false}) {
    SCOPED_TRACE(api ? "with the API" : "without the API");
    auto fake = FakeRegistry::Start({.referrers_api = api});
    ASSERT_TRUE(fake);
    Client c(*fake);
    // Pushed under its own digest instead of a tag, so the referrer can be found only by digest or
    // through its subject.
    http::Response put = c.Send("PUT", "/v2/a/manifests/" + base::SHA256Digest(referrer), referrer,
                                {{"Content-Type", kManifestType}});
    EXPECT_EQ(put.status, 201);
    // The header confirms that the subject was taken note of; without the API it is absent and
    // reads as empty.
    EXPECT_EQ(put.headers.Get("OCI-Subject"), api ? subject : "");
    http::Response listed =
        c.Send("GET", "/v2/a/referrers/" + subject + "?artifactType=application/x-sig");
    // The answer without the API is plain text, so the loop moves on before the JSON parsing
    // below.
    if (!api) {
      EXPECT_EQ(listed.status, 404);
      EXPECT_EQ(listed.body, "404 page not found\n");
      continue;
    }
    EXPECT_EQ(listed.headers.Get("OCI-Filters-Applied"), "artifactType");
    Json index = Json::parse(listed.body);
    ASSERT_EQ(index["manifests"].size(), 1u);
    EXPECT_EQ(index["manifests"][0]["artifactType"], "application/x-sig");
    EXPECT_EQ(index["manifests"][0]["digest"], base::SHA256Digest(referrer));
    // A filter that matches nothing gives an empty list, not a 404.
    index = Json::parse(c.Send("GET", "/v2/a/referrers/" + subject + "?artifactType=other").body);
    EXPECT_TRUE(index["manifests"].empty());
  }
}

TEST(FakeRegistry, PagesWithLinkHeaders) {
  auto fake = FakeRegistry::Start({.page_size = 2});
  ASSERT_TRUE(fake);
  // Stored out of order, so that a, b on the first page and c on the second prove the listing is
  // sorted.
  for (const char* tag : {"c", "a", "b"}) fake->PutManifest("r", tag, kManifestType, "{}");
  // Makes s a second repository, so the catalog request with n=1 below has something to cut off.
  fake->PutBlob("s", "x");
  Client c(*fake);
  http::Response first = c.Send("GET", "/v2/r/tags/list");
  EXPECT_EQ(Json::parse(first.body)["tags"], Json({"a", "b"}));
  // The link carries the last name of this page and the page size; the next request follows it by
  // hand. The listing resumes after b, not at it, and the final page has no link, which ends the
  // paging.
  EXPECT_EQ(first.headers.Get("Link"), "</v2/r/tags/list?last=b&n=2>; rel=\"next\"");
  http::Response second = c.Send("GET", "/v2/r/tags/list?last=b&n=2");
  EXPECT_EQ(Json::parse(second.body)["tags"], Json({"c"}));
  EXPECT_FALSE(second.headers.Has("Link"));
  // The page size caps what n= asks for, as a registry's largest page does.
  EXPECT_EQ(Json::parse(c.Send("GET", "/v2/r/tags/list?n=5").body)["tags"], Json({"a", "b"}));
  // An n below the page size is honoured: of r and s only r is listed.
  EXPECT_EQ(Json::parse(c.Send("GET", "/v2/_catalog?n=1").body)["repositories"], Json({"r"}));
  EXPECT_EQ(c.Send("GET", "/v2/unknown/tags/list").status, 404);
}

// Follows the token flow from challenge to token to access, with pulls open to clients that do not
// log in.
TEST(FakeRegistry, TokenServiceAndChallenges) {
  auto fake = FakeRegistry::Start({.auth = FakeRegistry::Auth::kToken,
                                   .username = "u",
                                   .password = "p",
                                   .refresh_token = "rt",
                                   .anonymous_pull = true});
  ASSERT_TRUE(fake);
  fake->PutBlob("a", "x");
  Client c(*fake);
  // Anonymous pull does not mean pull without a token: the blob is still refused, and the client
  // has to fetch a token first, for which it needs no login.
  http::Response challenge = c.Send("GET", "/v2/a/blobs/" + base::SHA256Digest("x"));
  EXPECT_EQ(challenge.status, 401);
  // The scope is derived from the request: a GET in repository a asks for pull on a.
  EXPECT_EQ(challenge.headers.Get("WWW-Authenticate"),
            "Bearer realm=\"" + fake->URL("/token") +
                "\",service=\"fake-registry\",scope=\"repository:a:pull\"");

  // One request to the token endpoint and what it must give; granted is looked at only when status
  // is 200.
  struct Case {
    std::string name, method, target, body, authorization;
    int status;
    std::vector<std::string> granted;  // the scopes of the token
  };
  const std::string basic = "Basic dTpw";  // u:p
  // The first two cases ask for the same scope, push and pull: without a login it is cut down to
  // pull, with one it is granted whole. The refresh case sends its scope in a form body, where %3A
  // has to be decoded to a colon.
  const Case cases[] = {
      {"anonymous pull",
       "GET",
       "/token?scope=repository:a:push,pull",
       "",
       "",
       200,
       {"repository:a:pull"}},
      {"basic login",
       "GET",
       "/token?service=s&scope=repository:a:push,pull",
       "",
       basic,
       200,
       {"repository:a:push,pull"}},
      {"wrong login", "GET", "/token?scope=repository:a:pull", "", "Basic dTp4", 401, {}},
      {"refresh token",
       "POST",
       "/token",
       "grant_type=refresh_token&refresh_token=rt&scope=repository%3Aa%3Apull",
       "",
       200,
       {"repository:a:pull"}},
      {"stale refresh token",
       "POST",
       "/token",
       "grant_type=refresh_token&refresh_token=x",
       "",
       401,
       {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    http::Headers headers;
    if (!k.authorization.empty()) headers.Add("Authorization", k.authorization);
    if (k.method == "POST") headers.Add("Content-Type", "application/x-www-form-urlencoded");
    http::Response resp = c.Send(k.method, k.target, k.body, headers);
    // Ends the whole test on a mismatch, before the body is parsed as a token answer.
    ASSERT_EQ(resp.status, k.status);
    if (k.status != 200) continue;
    Json answer = Json::parse(resp.body);
    // The token may come under either name, so both are accepted.
    const std::string token = answer.contains("token") ? answer["token"] : answer["access_token"];
    // TokenFor computes the token from its scopes, so equality shows that exactly these were
    // granted.
    EXPECT_EQ(token, FakeRegistry::TokenFor(k.granted));
  }
  // A token with pull opens the blob; push needs more.
  http::Headers bearer{
      {"Authorization", "Bearer " + FakeRegistry::TokenFor({"repository:a:pull"})}};
  EXPECT_EQ(c.Send("GET", "/v2/a/blobs/" + base::SHA256Digest("x"), "", bearer).status, 200);
  // A valid token that lacks the scope gets 401, the same status as no token.
  EXPECT_EQ(c.Send("POST", "/v2/a/blobs/uploads/", "", bearer).status, 401);
}

TEST(FakeRegistry, FaultsApplyToTheNextMatchingRequestsOnly) {
  auto fake = FakeRegistry::Start();
  ASSERT_TRUE(fake);
  const std::string blob(1000, 'b');
  const std::string digest = fake->PutBlob("a", blob);
  const std::string path = "/v2/a/blobs/" + digest;
  Client c(*fake);

  // Only a matching request uses up a fault: the HEAD and the GET of /v2/ leave both in place, the
  // next two GETs take the count from 2 to 0, and the third gets the blob.
  fake->Inject({.fault = FakeRegistry::Fault::kStatus,
                .method = "GET",
                .path = "/blobs/",
                .count = 2,
                .status = 429});
  EXPECT_EQ(fake->FaultsLeft(), 2);
  EXPECT_EQ(c.Send("HEAD", path).status, 200);   // another method
  EXPECT_EQ(c.Send("GET", "/v2/").status, 200);  // another path
  EXPECT_EQ(c.Send("GET", path).status, 429);
  EXPECT_EQ(c.Send("GET", path).status, 429);
  EXPECT_EQ(c.Send("GET", path).body, blob);
  EXPECT_EQ(fake->FaultsLeft(), 0);

  // The faults from here on give no count and each hits a single request.
  fake->Inject({.fault = FakeRegistry::Fault::kWrongDigest, .path = "/blobs/"});
  std::string changed = blob;
  // Flips the lowest bit of the first byte, turning b into c: the length stays right and only the
  // digest is off.
  changed[0] = static_cast<char>(changed[0] ^ 1);
  EXPECT_EQ(c.Send("GET", path).body, changed);
  fake->Inject({.fault = FakeRegistry::Fault::kShortBody, .path = "/blobs/"});
  // Half of the 1000 bytes arrive as a complete answer, so Send succeeds. With kTruncate below the
  // connection ends too early and the exchange fails.
  EXPECT_EQ(c.Send("GET", path).body, blob.substr(0, 500));
  fake->Inject({.fault = FakeRegistry::Fault::kOversize, .path = "/blobs/"});
  http::Response big = c.Send("GET", path);
  EXPECT_GT(big.body.size(), 4u << 20);
  // The header agrees with the oversize body, though not with the digest asked for in the path.
  EXPECT_EQ(big.headers.Get("Docker-Content-Digest"), base::SHA256Digest(big.body));
  fake->Inject({.fault = FakeRegistry::Fault::kRedirect,
                .path = "/blobs/",
                .redirect_to = "http://localhost:1"});
  // The session follows the redirect itself, so the result is the error of the target and not a
  // 3xx answer.
  http::Request no_follow{.method = "GET", .url = fake->URL(path)};
  base::Result<http::Response> redirected = c.session().Do(base::Background(), no_follow, 1 << 20);
  ASSERT_FALSE(redirected);  // followed to a port where nothing listens
  EXPECT_EQ(http::KindOf(redirected.error()), http::ErrorKind::kConnectionRefused);

  fake->Inject({.fault = FakeRegistry::Fault::kTruncate, .path = "/blobs/"});
  EXPECT_EQ(http::KindOf(c.Fails("GET", path)), http::ErrorKind::kUnexpectedEOF);
  fake->Inject({.fault = FakeRegistry::Fault::kReset, .path = "/blobs/"});
  const http::ErrorKind reset = http::KindOf(c.Fails("GET", path));
  // A reset can reach the client as such or as an early end of the stream, so both kinds are
  // accepted.
  EXPECT_TRUE(reset == http::ErrorKind::kConnectionReset ||
              reset == http::ErrorKind::kUnexpectedEOF)
      << static_cast<int>(reset);
  EXPECT_EQ(c.Send("GET", path).body, blob);  // and then it is over
  EXPECT_EQ(fake->FaultsLeft(), 0);
}

TEST(FakeRegistry, CountsRequestsAndConnections) {
  auto fake = FakeRegistry::Start();
  ASSERT_TRUE(fake);
  {
    Client one(*fake);
    // Twelve requests in a row share one kept-alive connection.
    for (int i = 0; i < 12; ++i) one.Send("GET", "/v2/");
    EXPECT_EQ(one.session().connections_opened(), 1);
  }
  // A second client has its own session and so opens the second connection.
  Client two(*fake);
  two.Send("HEAD", "/v2/a/manifests/x");
  // The anchors keep /v2/a/manifests/x out of this count. An empty method or pattern below matches
  // everything, hence 12 + 1 = 13.
  EXPECT_EQ(fake->Count("GET", "^/v2/$"), 12);
  EXPECT_EQ(fake->Count("", "/manifests/"), 1);
  EXPECT_EQ(fake->Count("", ""), 13);
  EXPECT_EQ(fake->connections(), 2);
  EXPECT_EQ(fake->MaxInFlight(), 1);  // one after another
  // Also resets the connection count, although the client is still around.
  fake->ClearRequests();
  EXPECT_TRUE(fake->Requests().empty());
  EXPECT_EQ(fake->connections(), 0);
}

TEST(FakeRegistry, CountsTheRequestsAnsweredAtOnce) {
  auto fake = FakeRegistry::Start();
  ASSERT_TRUE(fake);
  fake->Inject({.fault = FakeRegistry::Fault::kHang, .path = "/manifests/", .count = 3});
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Destroying a joinable std::thread ends the process, so the checks before the join are EXPECT:
  // an ASSERT would return too early.
  std::vector<std::thread> clients;
  for (int i = 0; i < 3; ++i) {
    clients.emplace_back([&fake, ctx] {
      http::Session session;
      http::Request req{.method = "GET", .url = fake->URL("/v2/a/manifests/x")};
      EXPECT_FALSE(session.Do(ctx, req, 1 << 20));
    });
  }
  // The hanging requests are in flight together: each is counted before
  // it is recorded.
  EXPECT_TRUE(fake->AwaitCount("GET", "/manifests/", 3, std::chrono::seconds(60)));
  EXPECT_EQ(fake->MaxInFlight(), 3);
  // Has to come before the joins: the hung requests end only when the context they share is
  // cancelled.
  cancel();
  for (std::thread& t : clients) t.join();
}

// A body that a stalled answer trickles is sent after the handler has
// returned: the request is in flight until it is sent, so a request that
// comes meanwhile is the second at once.
TEST(FakeRegistry, CountsAStalledAnswerInFlightUntilItsBodyIsSent) {
  auto fake = FakeRegistry::Start();
  ASSERT_TRUE(fake);
  const std::string digest = fake->PutBlob("a", "stalled body");
  fake->Inject({.fault = FakeRegistry::Fault::kStall, .path = "/blobs/", .count = 1});
  const std::string host = fake->host();
  const int port = std::stoi(host.substr(host.rfind(':') + 1));
  // A raw socket, because a session would wait for the whole body and the test has to act between
  // header and body.
  base::fs::UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(sock);
  sockaddr_in addr{.sin_family = AF_INET, .sin_port = htons(static_cast<uint16_t>(port))};
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  const std::string get = "GET /v2/a/blobs/" + digest + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
  ASSERT_FALSE(base::fs::WriteAll(sock.get(), get, "request"));
  // The header is written once the handler has returned; the body stalls.
  std::string head;
  char buf[512];
  // The header may arrive in pieces, so the search covers all that was read so far. A closed or
  // failed connection fails the test instead of looping forever.
  while (head.find("\r\n\r\n") == std::string::npos) {
    const ssize_t got = ::read(sock.get(), buf, sizeof buf);
    ASSERT_GT(got, 0) << head;
    head.append(buf, static_cast<std::size_t>(got));
  }
  // Uses a connection of its own while the stalled one is still open, which makes two requests in
  // flight.
  EXPECT_EQ(Client(*fake).Send("GET", "/v2/").status, 200);
  EXPECT_EQ(fake->MaxInFlight(), 2);
}

// A hanging request ends when its client gives up and closes the
// connection: more requests than the server has threads hang and are
// given up one after another, and each reaches the registry.
TEST(FakeRegistry, AHangEndsWhenItsClientGoes) {
  auto fake = FakeRegistry::Start();
  ASSERT_TRUE(fake);
  constexpr int kHangs = 20;
  fake->Inject({.fault = FakeRegistry::Fault::kHang, .path = "/manifests/", .count = kHangs});
  // Shared by all rounds, but used by one thread at a time, since each round joins its client.
  http::Session session;
  for (int i = 1; i <= kHangs; ++i) {
    // A cancelled context stays cancelled, so each round needs a new one.
    auto [ctx, cancel] = base::WithCancel(base::Background());
    std::thread client([&session, &fake, ctx] {
      http::Request req{.method = "GET", .url = fake->URL("/v2/a/manifests/x")};
      EXPECT_FALSE(session.Do(ctx, req, 1 << 20));
    });
    // Waits until the request has arrived; cancelling earlier could stop it before it ever hung.
    // The count runs over all rounds, so round i waits for i.
    EXPECT_TRUE(fake->AwaitCount("GET", "/manifests/", i, std::chrono::seconds(60)));
    cancel();
    client.join();
    ASSERT_EQ(fake->Count("GET", "/manifests/"), i) << "the server had no thread left";
  }
  EXPECT_EQ(Client(*fake).Send("GET", "/v2/").status, 200);
}

TEST(FakeRegistry, TlsWithItsOwnAuthority) {
  auto fake = FakeRegistry::Start({.tls = true});
  ASSERT_TRUE(fake);
  ASSERT_FALSE(fake->ca_file().empty());
  EXPECT_EQ(fake->URL("/v2/").substr(0, 8), "https://");
  base::Result<http::Session> trusting = http::Session::New({.ca_file = fake->ca_file()});
  ASSERT_TRUE(trusting);
  base::Result<http::Response> resp =
      trusting->Do(base::Background(), http::Request{.url = fake->URL("/v2/")}, 1024);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 200);
  // A default session does not know the fake's CA, so the handshake fails before any HTTP answer.
  http::Session plain;
  resp = plain.Do(base::Background(), http::Request{.url = fake->URL("/v2/")}, 1024);
  ASSERT_FALSE(resp);
  EXPECT_EQ(http::KindOf(resp.error()), http::ErrorKind::kTLS);
}

}  // namespace
}  // namespace qob::tests::support
