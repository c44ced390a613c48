/*
 * Runs the registry client against a scripted fake, which can demand credentials, cap its pages,
 * inject faults and count requests, and against a real registry started by the test. The fake
 * proves how many requests a call costs and what they carry; the real one proves that
 * authentication, pushes and paging work outside the fake. An error converts to true when a call
 * failed, so EXPECT_FALSE around a call means that it must succeed.
 */
#include "internal/oci/registry.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/base/exec.hpp"
#include "internal/oci/errors.hpp"
#include "internal/oci/test_fixtures.hpp"
#include "tests/support/fake_registry.hpp"
#include "tests/support/registry.hpp"
#include "tests/support/temp_dir.hpp"

namespace qob::oci {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using tests::support::FakeRegistry;
using namespace ocitest;

using ocitest::kBg;

// Points a plain-HTTP Registry at the fake. The client passed in decides which credentials are
// used, so tests switch between good, bad and anonymous access by changing that argument alone.
Registry On(const FakeRegistry& fake, std::shared_ptr<Client> client) {
  base::Result<Registry> r = Registry::New(fake.host());
  EXPECT_TRUE(r);
  r->set_plain_http(true);
  r->set_client(std::move(client));
  return *r;
}

// The rejected hosts cover an empty string, a path, a scheme, a space and a port that is not a
// number; the accepted ones include a bracketed IPv6 address with a port.
TEST(RegistryNew, HostWithOptionalPortOnly) {
  for (const char* ok : {"r.example", "127.0.0.1:5000", "[::1]:5000", "localhost"}) {
    EXPECT_TRUE(Registry::New(ok)) << ok;
  }
  for (const char* bad : {"", "r.example/path", "https://r.example", "r example", "r:port"}) {
    base::Result<Registry> r = Registry::New(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(base::Is(r.error(), ErrInvalidReference));
  }
}

TEST(Ping, SuccessNotFoundAndAuthentication) {
  auto fake =
      FakeRegistry::Start({.auth = FakeRegistry::Auth::kBasic, .username = "u", .password = "p"});
  ASSERT_TRUE(fake);
  RecordingCredential good{.cred = {.username = "u", .password = "p"}};
  EXPECT_FALSE(On(*fake, NewClient(good.Func())).Ping(kBg));
  // ElementsAre with one element also fixes the count: a ping looks up the credential once, under
  // the registry's host.
  EXPECT_THAT(*good.hosts, ElementsAre(fake->host()));

  RecordingCredential bad{.cred = {.username = "u", .password = "wrong"}};
  base::Error err = On(*fake, NewClient(bad.Func())).Ping(kBg);
  EXPECT_TRUE(IsUnauthorized(err)) << err.message();
  EXPECT_THAT(err.message(),
              HasSubstr("GET \"" + fake->URL("/v2/") + "\": response status code 401"));

  // The anchored pattern matches the API root and nothing below it. The credentials are good this
  // time, so the error comes from the injected 404 and not from a refused login.
  fake->Inject(
      {.fault = FakeRegistry::Fault::kStatus, .path = "^/v2/$", .count = 1, .status = 404});
  err = On(*fake, NewClient(good.Func())).Ping(kBg);
  EXPECT_TRUE(base::Is(err, ErrNotFound)) << err.message();

  // A token registry: the ping asks for a token without any scope.
  auto token =
      FakeRegistry::Start({.auth = FakeRegistry::Auth::kToken, .username = "u", .password = "p"});
  ASSERT_TRUE(token);
  EXPECT_FALSE(On(*token, NewClient(good.Func())).Ping(kBg));
  // Counted before the anonymous ping below, so the single token request belongs to the client
  // with credentials.
  EXPECT_EQ(token->Count("GET", "^/token$"), 1);
  EXPECT_TRUE(IsUnauthorized(On(*token, NewClient()).Ping(kBg)));
}

// A registry left to choose answers in its smallest pages and walks its
// storage again for each: both listings ask for pages of 1,000 names, and a
// registry that caps them lower is followed page by page as it links.
TEST(Listings, AskForLargePagesAndFollowTheRegistrysOwn) {
  // A cap of 0 leaves the fake uncapped, so the requested size of 1,000 decides the pages; a cap
  // of 100 overrides it.
  for (const int cap : {0, 100}) {
    SCOPED_TRACE(cap);
    auto fake = FakeRegistry::Start({.page_size = cap});
    ASSERT_TRUE(fake);
    const Content m = MakeManifest("t", MakeContent("l").desc);
    // Each round adds a new repository and a new tag of team/app. The catalog therefore ends with
    // 2,501 names, the 2,500 under r/ plus team/app itself, while team/app has 2,500 tags.
    for (int i = 0; i < 2500; ++i) {
      fake->PutManifest(fmt::format("r/{:04}", i), "1.0", m.desc.media_type, m.bytes);
      fake->PutManifest("team/app", fmt::format("1.0.{}", i), m.desc.media_type, m.bytes);
    }
    Registry registry = On(*fake, NewClient());
    int names = 0;
    ASSERT_FALSE(registry.Catalog(kBg, "", [&](const auto& page) {
      names += static_cast<int>(page.size());
      return base::Error();
    }));
    Repository repo = RepoOn(*fake, "team/app", NewClient());
    int tags = 0;
    ASSERT_FALSE(repo.Tags(kBg, "", [&](const auto& page) {
      tags += static_cast<int>(page.size());
      return base::Error();
    }));
    EXPECT_EQ(names, 2501);
    EXPECT_EQ(tags, 2500);
    // Uncapped, 2,501 names and 2,500 tags both need 3 pages of 1,000. At 100 a page the one extra
    // name costs the catalog a 26th page, while the tags fit exactly into 25.
    const int pages = cap == 0 ? 3 : 26;
    EXPECT_EQ(fake->Count("GET", "/_catalog"), pages);
    EXPECT_EQ(fake->Count("GET", "/tags/list"), cap == 0 ? 3 : 25);
    const std::vector<FakeRegistry::Seen> seen = fake->Requests();
    // The first catalog request is the one whose query the client builds itself; later ones follow
    // the links the registry returns.
    const auto first = std::ranges::find_if(
        seen, [](const FakeRegistry::Seen& s) { return s.path == "/v2/_catalog"; });
    ASSERT_NE(first, seen.end());
    EXPECT_THAT(first->target, HasSubstr("n=1000"));
  }
}

TEST(Catalog, PagesAndRepositoriesSharingTheClient) {
  auto fake =
      FakeRegistry::Start({.auth = FakeRegistry::Auth::kToken, .username = "u", .password = "p"});
  ASSERT_TRUE(fake);
  // Storing a blob is enough to make the repository appear in the fake's catalog. The names go in
  // unsorted, yet the pages below expect them sorted and split three and one.
  for (const char* name : {"b/two", "a/one", "c", "a/zero"}) fake->PutBlob(name, name);
  RecordingCredential cred{.cred = {.username = "u", .password = "p"}};
  std::shared_ptr<Client> client = NewClient(cred.Func());
  Registry registry = On(*fake, client);
  registry.set_catalog_page_size(3);
  std::vector<std::vector<std::string>> pages;
  ASSERT_FALSE(registry.Catalog(kBg, "", [&](const auto& page) {
    pages.push_back(page);
    return base::Error();
  }));
  EXPECT_THAT(pages, ElementsAre(ElementsAre("a/one", "a/zero", "b/two"), ElementsAre("c")));
  // The token request must carry the catalog scope, percent-encoded in its query:
  // registry%3Acatalog%3A%2A is registry:catalog:*.
  bool catalog_scope = false;
  for (const FakeRegistry::Seen& s : fake->Requests()) {
    if (s.path == "/token")
      catalog_scope |= s.target.find("registry%3Acatalog%3A%2A") != std::string::npos;
  }
  EXPECT_TRUE(catalog_scope);

  base::Result<Repository> repo = registry.OpenRepository("a/one");
  ASSERT_TRUE(repo);
  EXPECT_TRUE(repo->plain_http());
  EXPECT_EQ(*repo->client(), client);
  // PutBlob stored each name as its own content, so the blob to fetch is the text "a/one", well
  // within the limit of 64 bytes.
  base::Result<std::string> blob = repo->FetchBlobBytes(kBg, MakeContent("a/one").desc, 64);
  ASSERT_TRUE(blob) << blob.error().message();
  // Uppercase letters are not valid in a repository name, so this fails before any request.
  EXPECT_FALSE(registry.OpenRepository("A/One"));
  // The token requests, both catalog pages and the blob fetch shared one connection, which shows
  // that the opened repository really uses the registry's client.
  EXPECT_EQ(client->connections_opened(), 1);
}

// A registry whose every catalog page links another, or whose next page
// is on another origin, cannot keep a listing going.
TEST(Catalog, IsBounded) {
  // Started outside the loop because the table needs its URL, and because it must have seen no
  // request after either case.
  auto elsewhere = FakeRegistry::Start();
  ASSERT_TRUE(elsewhere);
  const struct {
    const char* name;
    FakeRegistry::FaultRule fault;
    std::string want;  // after "catalog of <host>: "
    int pages;         // listing requests the registry sees
  } cases[] = {
      {"10,000 linked pages",
       {.fault = FakeRegistry::Fault::kNextPage, .path = "/_catalog", .count = 10000},
       "more than 1024 pages",
       1024},
      {"a next page on another origin",
       {.fault = FakeRegistry::Fault::kNextPage,
        .path = "/_catalog",
        .redirect_to = elsewhere->URL("")},
       "refusing a next page on another origin: " + elsewhere->URL("/v2/_catalog"),
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fake = FakeRegistry::Start();
    ASSERT_TRUE(fake);
    fake->PutBlob("team/app", "x");
    fake->Inject(c.fault);
    int pages = 0;
    base::Error err = On(*fake, NewClient()).Catalog(kBg, "", [&](const auto&) {
      ++pages;
      return base::Error();
    });
    // Only the start of the message is compared.
    EXPECT_THAT(err.message(), ::testing::StartsWith("catalog of " + fake->host() + ": " + c.want));
    EXPECT_EQ(fake->Count("GET", "/_catalog"), c.pages);
    // Pages delivered equal pages requested even when the listing fails. The page with the refused
    // link still reaches the callback, because the link is examined after the callback returns.
    EXPECT_EQ(pages, c.pages);
    EXPECT_TRUE(elsewhere->Requests().empty());
  }
}

TEST(RealRegistry, BasicAuthenticationFromAnHtpasswdFile) {
  // Declared before the registry and so destroyed after it, which keeps the password file in place
  // while the registry runs.
  tests::support::TempDir dir;
  std::string entry;
  // The flags make htpasswd hash with bcrypt, take the password from the command line and print
  // the entry to standard output, where it is captured for the file.
  base::exec::Command htpasswd{.path = "/usr/bin/htpasswd", .args = {"-Bbn", "user", "pass"}};
  htpasswd.stdout_to = base::exec::Output::Capture(&entry);
  ASSERT_FALSE(base::exec::Run(kBg, htpasswd));
  base::Result<tests::support::Registry> real =
      tests::support::Registry::Start({.htpasswd_file = dir.Put("htpasswd", entry)});
  ASSERT_TRUE(real) << real.error().message();
  base::Result<Registry> registry = Registry::New(real->host());
  ASSERT_TRUE(registry);
  registry->set_plain_http(true);
  RecordingCredential good{.cred = {.username = "user", .password = "pass"}};
  registry->set_client(NewClient(good.Func()));
  EXPECT_FALSE(registry->Ping(kBg));
  EXPECT_THAT(*good.hosts, ElementsAre(real->host()));

  // The wrong password gets a Registry and client of its own, so nothing the successful ping
  // obtained can be reused.
  base::Result<Registry> denied = Registry::New(real->host());
  denied->set_plain_http(true);
  RecordingCredential bad{.cred = {.username = "user", .password = "wrong"}};
  denied->set_client(NewClient(bad.Func()));
  base::Error err = denied->Ping(kBg);
  EXPECT_TRUE(IsUnauthorized(err)) << err.message();
}

TEST(RealRegistry, PushResolveAndCatalogPages) {
  base::Result<tests::support::Registry> real = tests::support::Registry::Start();
  ASSERT_TRUE(real) << real.error().message();
  base::Result<Registry> registry = Registry::New(real->host());
  ASSERT_TRUE(registry);
  registry->set_plain_http(true);
  registry->set_client(NewClient());
  for (const char* name : {"x/a", "x/b", "y"}) {
    base::Result<Repository> repo = registry->OpenRepository(name);
    ASSERT_TRUE(repo);
    // The layer and the empty config are pushed before the manifest that refers to them, since a
    // registry may reject a manifest whose blobs it does not hold.
    const Content blob = MakeContent(name);
    ASSERT_FALSE(repo->PushBlob(kBg, blob.desc, blob.bytes));
    const Content m = MakeManifest("t", blob.desc);
    ASSERT_TRUE(repo->PushBlobIfMissing(kBg, EmptyJSONDescriptor(), [] {
      return base::Result<base::http::Body>(std::string("{}"));
    }));
    ASSERT_FALSE(repo->PushManifest(kBg, m.desc, m.bytes, "v1"));
  }
  EXPECT_FALSE(registry->Ping(kBg));
  base::Result<Repository> y = registry->OpenRepository("y");
  ASSERT_TRUE(y);
  base::Result<Descriptor> resolved = y->Resolve(kBg, "v1");
  ASSERT_TRUE(resolved) << resolved.error().message();
  // Building the manifest again from the same inputs gives the same content, so its descriptor can
  // be compared with the resolved one without keeping the pushed one.
  EXPECT_TRUE(SameContent(*resolved, MakeManifest("t", MakeContent("y").desc).desc));
  base::Result<Descriptor> missing = y->Resolve(kBg, "v2");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), ErrNotFound)) << missing.error().message();
  // Three repositories at two a page make one full page and a last page with "y" alone, so the
  // listing has to follow one real Link header.
  registry->set_catalog_page_size(2);
  std::vector<std::vector<std::string>> pages;
  ASSERT_FALSE(registry->Catalog(kBg, "", [&](const auto& page) {
    pages.push_back(page);
    return base::Error();
  }));
  EXPECT_THAT(pages, ElementsAre(ElementsAre("x/a", "x/b"), ElementsAre("y")));
}

}  // namespace
}  // namespace qob::oci
