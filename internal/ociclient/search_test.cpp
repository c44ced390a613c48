// Search and browse: the name-space walk over a nested catalog of a real
// registry (docker-registry on loopback), and the catalog failures of the
// scripted fake registry.

#include "internal/ociclient/search.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/oci/errors.hpp"
#include "internal/ociclient/image_fixtures.hpp"
#include "internal/ociclient/tags.hpp"
#include "tests/support/fake_registry.hpp"

namespace qob::ociclient {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Optional;
using namespace testing;
using tests::support::FakeRegistry;

using Tags = std::optional<std::vector<std::string>>;

class SearchLoopbackTest : public LoopbackRegistryTest {
 protected:
  void SetUp() override {
    LoopbackRegistryTest::SetUp();
    if (HasFatalFailure()) return;
    const Image img = MakeImage(OCIPlatform("linux", "amd64"), false, {10});
    // Repositories a/b/c, a/b, a/d, ab, e, team/web-site (tags 2, 1).
    for (const auto& [name, tags] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"a/b/c", {"1"}},
             {"a/b", {"x", "w"}},
             {"a/d", {"1"}},
             {"ab", {"1"}},
             {"e", {"1"}},
             {"team/web-site", {"2", "1"}}}) {
      oci::Repository repo = Repo(name);
      for (const std::string& tag : tags) Upload(repo, img, tag);
    }
  }
  BrowseResult Browsed(std::string_view path) {
    base::Result<BrowseResult> r = Browse(kBg, registry_->host() + std::string(path), Anonymous());
    EXPECT_TRUE(r) << path << ": " << r.error().message();
    return r ? *r : BrowseResult{};
  }
};

TEST_F(SearchLoopbackTest, BrowseWalksOneLevelOfTheNameSpace) {
  BrowseResult root = Browsed("");
  EXPECT_THAT(root.Entries,
              ElementsAre(BrowseEntry{"a", false, true}, BrowseEntry{"ab", true, false},
                          BrowseEntry{"e", true, false}, BrowseEntry{"team", false, true}));
  EXPECT_EQ(root.Tags, std::nullopt);
  EXPECT_EQ(ToJSON(root).dump().substr(0, 60),
            R"({"Entries":[{"Name":"a","IsRepository":false,"HasChildren":t)");

  BrowseResult a = Browsed("/a");
  EXPECT_THAT(a.Entries, ElementsAre(BrowseEntry{"b", true, true}, BrowseEntry{"d", true, false}));
  EXPECT_EQ(a.Tags, std::nullopt);  // "ab" is not below "a"

  BrowseResult ab = Browsed("/a/b");
  EXPECT_THAT(ab.Entries, ElementsAre(BrowseEntry{"c", true, false}));
  EXPECT_EQ(ab.Tags, (Tags{{"w", "x"}}));

  BrowseResult trailing = Browsed("/a/");  // the prefix is used as written
  EXPECT_THAT(trailing.Entries, IsEmpty());
  EXPECT_EQ(trailing.Tags, std::nullopt);
  EXPECT_EQ(ToJSON(trailing).dump(), R"({"Entries":[],"Tags":null})");
}

TEST_F(SearchLoopbackTest, SearchMatchesWithoutRegardToCase) {
  base::Result<std::vector<SearchResult>> web = Search(kBg, registry_->host(), "WEB", Anonymous());
  ASSERT_TRUE(web) << web.error().message();
  EXPECT_THAT(*web,
              ElementsAre(SearchResult{registry_->host() + "/team/web-site", Tags{{"1", "2"}}}));
  EXPECT_EQ(ToJSON((*web)[0]).dump(),
            R"({"Repository":")" + registry_->host() + R"(/team/web-site","Tags":["1","2"]})");

  base::Result<std::vector<SearchResult>> all = Search(kBg, registry_->host(), "", Anonymous());
  ASSERT_TRUE(all);
  std::vector<std::string> names;
  for (const SearchResult& r : *all) names.push_back(r.Repository.substr(registry_->host().size()));
  EXPECT_THAT(names, ElementsAre("/a/b", "/a/b/c", "/a/d", "/ab", "/e", "/team/web-site"));

  base::Result<std::vector<SearchResult>> none = Search(kBg, registry_->host(), "zzz", Anonymous());
  ASSERT_TRUE(none);
  EXPECT_THAT(*none, IsEmpty());
}

// A push interrupted before its tag leaves a repository in the catalog
// whose tag list the registry does not know (404 NAME_UNKNOWN): search
// lists it without tags, and browse of it gives an empty tag list.
TEST_F(SearchLoopbackTest, ARepositoryThatNeverGotATagIsListedWithoutTags) {
  oci::Repository untagged = Repo("team/interrupted");
  Upload(untagged, MakeImage(OCIPlatform("linux", "amd64"), false, {10}));
  base::Result<std::vector<SearchResult>> found =
      Search(kBg, registry_->host(), "team", Anonymous());
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_THAT(*found,
              ElementsAre(SearchResult{registry_->host() + "/team/interrupted", std::nullopt},
                          SearchResult{registry_->host() + "/team/web-site", Tags{{"1", "2"}}}));
  EXPECT_THAT(Browsed("/team/interrupted").Tags, Optional(IsEmpty()));
}

class FakeCatalogTest : public ClientTest {};

// A catalog the registry refuses or lacks is recognisable as such; a
// registry that fails or cannot be reached is that failure, never a
// missing catalog.
TEST_F(FakeCatalogTest, RefusedCatalogsAreUnavailableAndFailingRegistriesAreNot) {
  for (int status : {404, 403, 405}) {
    SCOPED_TRACE(status);
    std::unique_ptr<FakeRegistry> fake = FakeRegistry::Start();
    ASSERT_TRUE(fake);
    fake->Inject({.path = "/_catalog", .count = 2, .status = status});
    base::Result<std::vector<SearchResult>> s = Search(kBg, fake->host(), "", Anonymous());
    ASSERT_FALSE(s);
    EXPECT_TRUE(base::Is(s.error(), ErrCatalogUnavailable));
    EXPECT_THAT(
        s.error().message(),
        ::testing::MatchesRegex(
            "registry does not provide a repository catalog; use qob available with a known "
            "repository instead \\(GET .*_catalog.*response status code " +
            std::to_string(status) + ".*\\)"));
    base::Result<BrowseResult> b = Browse(kBg, fake->host() + "/team", Anonymous());
    ASSERT_FALSE(b);
    EXPECT_TRUE(base::Is(b.error(), ErrCatalogUnavailable));
  }

  std::unique_ptr<FakeRegistry> failing = FakeRegistry::Start();
  ASSERT_TRUE(failing);
  failing->Inject({.path = "/_catalog", .count = 1000, .status = 503});
  std::unique_ptr<FakeRegistry> refusing = FakeRegistry::Start();
  ASSERT_TRUE(refusing);
  refusing->Inject({.path = "/_catalog", .count = 1000, .status = 401});
  std::string closed;  // where a registry listened and nothing does now
  {
    std::unique_ptr<FakeRegistry> gone = FakeRegistry::Start();
    ASSERT_TRUE(gone);
    closed = gone->host();
  }
  struct Case {
    std::string host;
    std::string cause;  // in the message
  };
  for (const Case& c :
       {Case{failing->host(), "response status code 503"}, Case{closed, "onnection refused"},
        // Refused credentials say so, and how to log in.
        Case{refusing->host(), refusing->host() + " refused the credentials (run \"qob login " +
                                   refusing->host() + "\"): GET"}}) {
    SCOPED_TRACE(c.host);
    base::Result<std::vector<SearchResult>> s = Search(kBg, c.host, "", Anonymous());
    ASSERT_FALSE(s);
    EXPECT_FALSE(base::Is(s.error(), ErrCatalogUnavailable));
    EXPECT_THAT(s.error().message(), ::testing::StartsWith("search " + c.host + ": "));
    EXPECT_THAT(s.error().message(), ::testing::HasSubstr(c.cause));
    EXPECT_THAT(s.error().message(), ::testing::Not(::testing::HasSubstr("catalog;")));
    base::Result<BrowseResult> b = Browse(kBg, c.host + "/team", Anonymous());
    ASSERT_FALSE(b);
    EXPECT_FALSE(base::Is(b.error(), ErrCatalogUnavailable));
    EXPECT_THAT(b.error().message(), ::testing::StartsWith("browse " + c.host + "/team: "));
  }
}

TEST_F(FakeCatalogTest, ARepositoryWithoutTagsAndAFailingTagListing) {
  std::unique_ptr<FakeRegistry> fake = FakeRegistry::Start();
  ASSERT_TRUE(fake);
  fake->PutBlob("team/empty", "x");  // a repository without tags
  fake->PutManifest("team/app", "1", oci::kMediaTypeImageManifest, "{}");
  base::Result<std::vector<SearchResult>> s = Search(kBg, fake->host(), "team", Anonymous());
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_THAT(*s, ElementsAre(SearchResult{fake->host() + "/team/app", Tags{{"1"}}},
                              SearchResult{fake->host() + "/team/empty", std::nullopt}));
  EXPECT_EQ(ToJSON((*s)[1]).dump(),
            R"({"Repository":")" + fake->host() + R"(/team/empty","Tags":null})");

  fake->Inject({.path = "/team/app/tags/list", .count = 100, .status = 500});
  s = Search(kBg, fake->host(), "", Anonymous());
  ASSERT_FALSE(s);
  EXPECT_FALSE(base::Is(s.error(), ErrCatalogUnavailable));
  base::Result<BrowseResult> b = Browse(kBg, fake->host() + "/team/app", Anonymous());
  ASSERT_FALSE(b);
}

// A registry with per-repository permissions lists repositories whose
// tags this caller may not read: a refused listing (403, or 401 as token
// registries answer once the catalog has answered) leaves that one out and
// the others are found; a repository the registry does not know (404) has
// no tags; a failing registry still ends the search, with its own cause.
TEST_F(FakeCatalogTest, ARepositoryWhoseTagsAreForbiddenIsLeftOut) {
  struct Case {
    int status;
    std::vector<std::string> found;  // the repositories, when the search succeeds
    std::string failure;             // in the message otherwise
  };
  const Case cases[] = {
      {403, {"team/app", "team/zoo"}, ""},
      {404, {"team/app", "team/secret", "team/zoo"}, ""},
      {401, {"team/app", "team/zoo"}, ""},
      {500, {}, "response status code 500"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    std::unique_ptr<FakeRegistry> fake = FakeRegistry::Start();
    ASSERT_TRUE(fake);
    for (std::string name : {"team/app", "team/secret", "team/zoo"}) {
      fake->PutManifest(name, "1", oci::kMediaTypeImageManifest, "{}");
    }
    fake->Inject({.path = "/team/secret/tags/list", .count = 100, .status = c.status});
    base::Result<std::vector<SearchResult>> s = Search(kBg, fake->host(), "team", Anonymous());
    if (!c.failure.empty()) {
      ASSERT_FALSE(s);
      EXPECT_THAT(s.error().message(), HasSubstr(c.failure));
      continue;
    }
    ASSERT_TRUE(s) << s.error().message();
    std::vector<SearchResult> want;
    for (const std::string& name : c.found) {
      want.push_back({fake->host() + "/" + name, name == "team/secret" ? Tags{} : Tags{{"1"}}});
    }
    EXPECT_EQ(*s, want);
  }
}

// A forbidden repository browsed by its name is that failure: the caller
// asked for it.
TEST_F(FakeCatalogTest, BrowsingAForbiddenRepositoryFails) {
  std::unique_ptr<FakeRegistry> fake = FakeRegistry::Start();
  ASSERT_TRUE(fake);
  fake->PutManifest("team/secret", "1", oci::kMediaTypeImageManifest, "{}");
  fake->Inject({.path = "/team/secret/tags/list", .count = 100, .status = 403});
  base::Result<BrowseResult> b = Browse(kBg, fake->host() + "/team/secret", Anonymous());
  ASSERT_FALSE(b);
  EXPECT_TRUE(oci::IsForbidden(b.error())) << b.error().message();
}

// A catalog name that is no valid repository name cannot be opened: both
// views leave it out instead of failing as a whole.
TEST_F(FakeCatalogTest, InvalidCatalogNamesAreLeftOut) {
  std::unique_ptr<FakeRegistry> fake = FakeRegistry::Start();
  ASSERT_TRUE(fake);
  fake->PutManifest("team/app", "1", oci::kMediaTypeImageManifest, "{}");
  fake->PutManifest("team/Upper", "1", oci::kMediaTypeImageManifest, "{}");
  fake->PutManifest("Odd/app", "1", oci::kMediaTypeImageManifest, "{}");
  base::Result<std::vector<SearchResult>> s = Search(kBg, fake->host(), "", Anonymous());
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_THAT(*s, ElementsAre(SearchResult{fake->host() + "/team/app", Tags{{"1"}}}));
  base::Result<BrowseResult> root = Browse(kBg, fake->host(), Anonymous());
  ASSERT_TRUE(root) << root.error().message();
  EXPECT_THAT(root->Entries, ElementsAre(BrowseEntry{"team", false, true}));
  base::Result<BrowseResult> team = Browse(kBg, fake->host() + "/team", Anonymous());
  ASSERT_TRUE(team) << team.error().message();
  EXPECT_THAT(team->Entries, ElementsAre(BrowseEntry{"app", true, false}));
}

// A listed tag that is no valid tag name cannot be asked for, and its text
// is the registry's to choose: every road that lists tags leaves it out.
TEST_F(FakeCatalogTest, InvalidTagNamesAreLeftOut) {
  std::unique_ptr<FakeRegistry> fake = FakeRegistry::Start();
  ASSERT_TRUE(fake);
  for (const std::string& tag : std::vector<std::string>{"1", "line\u2028break", "../../x", "-dash",
                                                         "\x1b[2J", std::string(129, 'a')}) {
    fake->PutManifest("team/app", tag, oci::kMediaTypeImageManifest, "{}");
  }
  const std::string repo = fake->host() + "/team/app";
  base::Result<std::vector<std::string>> listed = ListTags(kBg, repo, Anonymous());
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_THAT(*listed, ElementsAre("1"));
  base::Result<std::vector<SearchResult>> s = Search(kBg, fake->host(), "team", Anonymous());
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_THAT(*s, ElementsAre(SearchResult{repo, Tags{{"1"}}}));
  base::Result<BrowseResult> browsed = Browse(kBg, repo, Anonymous());
  ASSERT_TRUE(browsed) << browsed.error().message();
  EXPECT_EQ(browsed->Tags, (Tags{{"1"}}));
}

// A registry of 1,500 repositories whose tag listings take a while each
// (about 30 ms, a byte a millisecond): one after another they would take
// 45 s; the search must end within the 30 s the web page gives it, with a
// bounded number of listings at once.
TEST_F(FakeCatalogTest, TagListingsOfAThousandsRepositoryCatalogStayWithinTheTimeLimit) {
  constexpr int kRepositories = 1500;
  constexpr auto kTimeLimit = std::chrono::seconds(30);
  std::unique_ptr<FakeRegistry> fake = FakeRegistry::Start();
  ASSERT_TRUE(fake);
  for (int i = 0; i < kRepositories; ++i) {
    fake->PutManifest(fmt::format("team/r{:04}", i), "1", oci::kMediaTypeImageManifest, "{}");
  }
  fake->Inject({.fault = FakeRegistry::Fault::kStall,
                .path = "/tags/list",
                .count = kRepositories,
                .trickle_ms = 1});
  const auto start = std::chrono::steady_clock::now();
  base::Result<std::vector<SearchResult>> s = Search(kBg, fake->host(), "team", Anonymous());
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_EQ(s->size(), static_cast<std::size_t>(kRepositories));
  EXPECT_EQ((*s)[1234], (SearchResult{fake->host() + "/team/r1234", Tags{{"1"}}}));
  EXPECT_EQ(fake->FaultsLeft(), 0) << "every listing was a slow one";
  EXPECT_LT(took, kTimeLimit);
  EXPECT_GT(fake->MaxInFlight(), 1);
  EXPECT_LE(fake->MaxInFlight(), 8);
}

// The first failing tag listing is the search's failure: it cancels the
// listings still running (here they would never be answered) and no more
// are made.
TEST_F(FakeCatalogTest, AFailingTagListingEndsTheSearch) {
  std::unique_ptr<FakeRegistry> fake = FakeRegistry::Start();
  ASSERT_TRUE(fake);
  for (int i = 0; i < 200; ++i) {
    fake->PutManifest(fmt::format("team/r{:03}", i), "1", oci::kMediaTypeImageManifest, "{}");
  }
  fake->Inject({.path = "/team/r000/tags/list", .count = 100, .status = 400});
  fake->Inject({.fault = FakeRegistry::Fault::kHang, .path = "/tags/list", .count = 1000});
  // Listings left waiting would end only with this deadline (before the
  // client's own 30 s wait for an answer's head).
  auto [ctx, cancel] = base::WithTimeout(kBg, std::chrono::seconds(25));
  base::Result<std::vector<SearchResult>> s = Search(ctx, fake->host(), "", Anonymous());
  EXPECT_FALSE(ctx.Done()) << "the search waited for the listings that never end";
  cancel();
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().message(), ::testing::HasSubstr("response status code 400"));
  EXPECT_LE(fake->Count("GET", "/tags/list"), 8);
}

}  // namespace
}  // namespace qob::ociclient
