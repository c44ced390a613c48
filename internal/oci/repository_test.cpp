/*
 * Checks Repository end to end against a FakeRegistry that records each request and can be told to
 * misbehave. A test seeds content directly in the fake or pushes it through the repository, makes
 * a call, then checks the result, the sentinel that the error wraps and often the requests the
 * fake saw. An empty request list after ClearRequests shows that bad input was refused locally. A
 * base::Error is true when there is an error, so ASSERT_FALSE around a call means success, while a
 * base::Result is true when it holds a value.
 */
#include "internal/oci/repository.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/base/hash.hpp"
#include "internal/oci/errors.hpp"
#include "internal/oci/test_fixtures.hpp"
#include "tests/support/fake_registry.hpp"

namespace qob::oci {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using tests::support::FakeRegistry;
using namespace ocitest;

using ocitest::kBg;

// A fake registry with one repository and a client for it.
class RepositoryTest : public ::testing::Test {
 protected:
  // Page size 0 makes the fake list every tag at once, so pages in these tests come only from the
  // client's n=. The registry has to start first, because RepoOn takes its address from it, and a
  // failed start ends SetUp before the null pointer is used.
  void SetUp() override {
    fake_ = FakeRegistry::Start({.page_size = 0});
    ASSERT_TRUE(fake_);
    client_ = NewClient();
    repo_ = std::make_unique<Repository>(RepoOn(*fake_, "team/app", client_));
  }
  // Releases in the reverse order of SetUp, so that the repository and the client are gone before
  // the registry they talk to.
  void TearDown() override {
    repo_.reset();
    client_.reset();
    fake_.reset();
  }

  std::unique_ptr<FakeRegistry> fake_;
  // Kept beside repo_ so that a test can put a second Repository on the same client or ask how
  // many connections it opened.
  std::shared_ptr<Client> client_;
  std::unique_ptr<Repository> repo_;
};

// Needs no registry, since New only parses. A loopback address does not switch to plain HTTP by
// itself; the caller has to ask for it. The second text fails on its upper-case letter, which
// repository names do not allow.
TEST(RepositoryNew, KeepsTheReferenceAndRefusesBadOnes) {
  base::Result<Repository> repo = Repository::New("127.0.0.1:5000/team/app:1.0");
  ASSERT_TRUE(repo);
  EXPECT_EQ(repo->reference().registry, "127.0.0.1:5000");
  EXPECT_EQ(repo->reference().repository, "team/app");
  EXPECT_EQ(repo->reference().reference, "1.0");
  EXPECT_FALSE(repo->plain_http());
  base::Result<Repository> bad = Repository::New("127.0.0.1:5000/Team");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(base::Is(bad.error(), ErrInvalidReference));
}

TEST_F(RepositoryTest, BlobPushIsPostThenPutWithTheDigest) {
  // At 300 KiB the body is far larger than a single small write, yet it must still go up in one
  // PUT.
  const Content blob = MakeContent(Bytes(300 * 1024));
  ASSERT_FALSE(repo_->PushBlob(kBg, blob.desc, blob.bytes));
  EXPECT_EQ(fake_->Blob("team/app", blob.desc.digest), blob.bytes);
  std::vector<std::string> calls;
  for (const FakeRegistry::Seen& s : fake_->Requests()) calls.push_back(s.method + " " + s.target);
  // Exactly two requests also means that PushBlob does not ask first whether the blob exists; that
  // is the work of PushBlobIfMissing. The assertion has to be fatal because both elements are
  // indexed next.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], "POST /v2/team/app/blobs/uploads/");
  EXPECT_THAT(calls[1], HasSubstr("PUT /v2/team/app/blobs/uploads/"));
  // The colon is percent-encoded in the query, and substr(7) drops "sha256:" so that only the hex
  // digits are compared.
  EXPECT_THAT(calls[1], HasSubstr("digest=sha256%3A" + blob.desc.digest.substr(7)));

  // A body of another length is refused before any request.
  fake_->ClearRequests();
  // The digest is still right; only the size is off by one, 307201 against a body of 307200 bytes.
  Descriptor lying = blob.desc;
  lying.size += 1;
  EXPECT_TRUE(repo_->PushBlob(kBg, lying, blob.bytes));
  EXPECT_TRUE(fake_->Requests().empty());
}

TEST_F(RepositoryTest, PushOfABlobThatExistsUploadsNothing) {
  const Content blob = MakeContent("already there");
  fake_->PutBlob("team/app", blob.bytes);
  // Set only if the body factory runs. Making a body may be costly, so a blob that is already
  // present must leave this false.
  bool made = false;
  base::Result<bool> uploaded = repo_->PushBlobIfMissing(kBg, blob.desc, [&] {
    made = true;
    return base::Result<base::http::Body>(blob.bytes);
  });
  ASSERT_TRUE(uploaded) << uploaded.error().message();
  EXPECT_FALSE(*uploaded);
  EXPECT_FALSE(made);
  EXPECT_EQ(fake_->Count("", "/blobs/uploads"), 0);
  // A single HEAD is enough to decide that nothing has to be sent.
  EXPECT_EQ(fake_->Count("HEAD", "/blobs/"), 1);

  // The other branch: this digest is unknown to the registry, so the factory's body is uploaded
  // and the result turns true.
  const Content fresh = MakeContent("new");
  uploaded = repo_->PushBlobIfMissing(kBg, fresh.desc,
                                      [&] { return base::Result<base::http::Body>(fresh.bytes); });
  ASSERT_TRUE(uploaded);
  EXPECT_TRUE(*uploaded);
  EXPECT_EQ(fake_->Blob("team/app", fresh.desc.digest), fresh.bytes);
}

TEST_F(RepositoryTest, MountFromAnotherRepository) {
  const Content blob = MakeContent("shared layer");
  fake_->PutBlob("team/base", blob.bytes);
  base::Result<bool> mounted = repo_->MountBlob(kBg, blob.desc, "team/base");
  ASSERT_TRUE(mounted) << mounted.error().message();
  EXPECT_TRUE(*mounted);
  EXPECT_EQ(fake_->Blob("team/app", blob.desc.digest), blob.bytes);
  // A blob that the source repository lacks is not an error: the result holds false, which tells
  // the caller to upload it instead.
  mounted = repo_->MountBlob(kBg, MakeContent("absent").desc, "team/base");
  ASSERT_TRUE(mounted);
  EXPECT_FALSE(*mounted);
}

TEST_F(RepositoryTest, BlobFetchStreamsAndVerifies) {
  const Content blob = MakeContent(Bytes(1 << 20, 3));
  fake_->PutBlob("team/app", blob.bytes);
  std::string got;
  int chunks = 0;
  // There is no restart function here, which is allowed; this sink simply expects the transfer to
  // succeed at the first attempt.
  BlobSink sink{.write = [&](std::string_view chunk) -> base::Error {
    got.append(chunk);
    ++chunks;
    return {};
  }};
  ASSERT_FALSE(repo_->FetchBlob(kBg, blob.desc, sink));
  EXPECT_EQ(got, blob.bytes);
  // More than one chunk for 1 MiB shows that the blob is streamed rather than handed over whole.
  EXPECT_GT(chunks, 1);

  // A sink's error stops the transfer with that error.
  const base::Error full = base::Sentinel("disk full");
  BlobSink failing{.write = [&](std::string_view) { return full; }};
  EXPECT_TRUE(base::Is(repo_->FetchBlob(kBg, blob.desc, failing), full));

  // Never stored in the fake, so fetching it gets a 404. The one error must answer to both
  // ErrNotFound and ErrBlobUnknown and still carry the status, but must not pass for a missing tag
  // or manifest, which callers tell apart with IsReferenceNotFound.
  const Content none = MakeContent("none");
  base::Error missing = repo_->FetchBlob(kBg, none.desc, sink);
  EXPECT_TRUE(base::Is(missing, ErrNotFound)) << missing.message();
  EXPECT_TRUE(base::Is(missing, ErrBlobUnknown));
  EXPECT_FALSE(IsReferenceNotFound(missing));
  EXPECT_EQ(StatusCode(missing), 404);
  EXPECT_THAT(missing.message(), HasSubstr("the registry lacks blob " + none.desc.digest + " of "));
  EXPECT_THAT(missing.message(), EndsWith("/team/app"));
}

TEST_F(RepositoryTest, CutShortAndWrongBlobsAreRefused) {
  const Content blob = MakeContent(Bytes(64 * 1024, 9));
  fake_->PutBlob("team/app", blob.bytes);
  struct Case {
    const char* name;
    FakeRegistry::Fault fault;
    int count;
    Descriptor desc;
    base::Error want;  // a sentinel, or empty for a transport failure
  };
  // One byte less than the stored blob, 65535 against 65536, with the digest unchanged. The
  // registry behaves properly here, so this case injects nothing: its count is 0 and its fault
  // value is not used.
  Descriptor smaller = blob.desc;
  smaller.size -= 1;
  // The wrong digest and the short body are injected once only. If such a failure were repeated,
  // the second attempt would get the proper blob and succeed, so an error here also proves that
  // failed verification is final. A transfer cut off in transit is repeated: six faults cover the
  // first attempt and its five retries.
  const Case cases[] = {
      {"wrong digest", FakeRegistry::Fault::kWrongDigest, 1, blob.desc, ErrMismatchedDigest},
      {"short body", FakeRegistry::Fault::kShortBody, 1, blob.desc, ErrUnexpectedEOF},
      {"longer than the descriptor", FakeRegistry::Fault::kStatus, 0, smaller, ErrSizeExceeded},
      {"cut short on every attempt", FakeRegistry::Fault::kTruncate, 6, blob.desc, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.count > 0) {
      fake_->Inject({.fault = c.fault, .method = "GET", .path = "/blobs/", .count = c.count});
    }
    std::string got;
    int restarts = 0;
    BlobSink sink{.write = [&](std::string_view chunk) -> base::Error {
                    got.append(chunk);
                    return {};
                  },
                  .restart = [&]() -> base::Error {
                    // Drops the bytes of the failed attempt; without this, the next attempt would
                    // append the blob from its first byte to what is already there.
                    got.clear();
                    ++restarts;
                    return {};
                  }};
    base::Error err = repo_->FetchBlob(kBg, c.desc, sink);
    ASSERT_TRUE(err);
    // An empty Error is false, so the truncated case goes to the other branch, where the
    // transport's error kind is checked instead of a sentinel.
    if (c.want) {
      EXPECT_TRUE(base::Is(err, c.want)) << err.message();
    } else {
      EXPECT_EQ(base::http::KindOf(err), base::http::ErrorKind::kUnexpectedEOF) << err.message();
      EXPECT_EQ(restarts, 5);  // every repeated attempt started the sink over
    }
    // Proves that the injected faults were really met, and leaves none behind to disturb the next
    // case.
    EXPECT_EQ(fake_->FaultsLeft(), 0);
  }
  // Without faults the same blob is fine.
  base::Result<std::string> whole = repo_->FetchBlobBytes(kBg, blob.desc, 1 << 20);
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, blob.bytes);
  // FetchBlobBytes refuses a descriptor above its limit before any request.
  fake_->ClearRequests();
  EXPECT_TRUE(base::Is(repo_->FetchBlobBytes(kBg, blob.desc, 100).error(), ErrSizeExceedsLimit));
  EXPECT_TRUE(fake_->Requests().empty());
}

TEST_F(RepositoryTest, InvalidDigestsNeverReachAURL) {
  // In order: a path where the hex digits belong, upper-case hex, another algorithm, and no digest
  // at all.
  const std::string bad[] = {
      "sha256:../../../v2/other/blobs/x",
      "sha256:" + std::string(64, 'A'),
      "sha512:" + std::string(128, 'a'),
      "",
  };
  BlobSink sink{.write = [](std::string_view) { return base::Error(); }};
  for (const std::string& digest : bad) {
    // Two descriptors, as blob and manifest calls take different media types. Size 1 fits the body
    // "x" pushed below, so the digest is the only ground for refusal.
    Descriptor d{.media_type = "application/octet-stream", .digest = digest, .size = 1};
    Descriptor m{.media_type = std::string(kMediaTypeImageManifest), .digest = digest, .size = 1};
    EXPECT_TRUE(base::Is(repo_->FetchBlob(kBg, d, sink), ErrInvalidDigest)) << digest;
    EXPECT_TRUE(base::Is(repo_->Exists(kBg, d).error(), ErrInvalidDigest)) << digest;
    EXPECT_TRUE(base::Is(repo_->PushBlob(kBg, d, std::string("x")), ErrInvalidDigest)) << digest;
    EXPECT_TRUE(base::Is(repo_->FetchManifest(kBg, m).error(), ErrInvalidDigest)) << digest;
    EXPECT_TRUE(base::Is(repo_->DeleteManifest(kBg, m), ErrInvalidDigest)) << digest;
    EXPECT_TRUE(base::Is(repo_->Referrers(kBg, m, "", [](auto&) { return base::Error(); }),
                         ErrInvalidDigest))
        << digest;
  }
  // Resolve takes the text as a reference rather than a descriptor, hence the different sentinel.
  EXPECT_TRUE(base::Is(repo_->Resolve(kBg, "sha256:nothex").error(), ErrInvalidReference));
  // Nothing clears the log in this test, so this one check covers each call made above.
  EXPECT_TRUE(fake_->Requests().empty());
}

TEST_F(RepositoryTest, ManifestsByTagAndDigest) {
  // Only the manifest is pushed; the fake accepts it although the layer it names was never
  // uploaded.
  const Content layer = MakeContent("layer");
  const Content m = MakeManifest("application/vnd.zorvik.package.v1", layer.desc);
  ASSERT_FALSE(repo_->PushManifest(kBg, m.desc, m.bytes, "1.0"));
  EXPECT_EQ(fake_->Manifest("team/app", "1.0"), m.bytes);
  EXPECT_EQ(fake_->Requests().back().content_type, kMediaTypeImageManifest);

  // The tag and the digest must lead to the same descriptor and the same bytes.
  const std::string refs[] = {"1.0", m.desc.digest};
  for (const std::string& ref : refs) {
    base::Result<Descriptor> d = repo_->Resolve(kBg, ref);
    ASSERT_TRUE(d) << ref << ": " << d.error().message();
    EXPECT_TRUE(SameContent(*d, m.desc)) << ref;
    base::Result<Repository::Fetched> f = repo_->FetchReference(kBg, ref);
    ASSERT_TRUE(f) << f.error().message();
    EXPECT_EQ(f->content, m.bytes);
    EXPECT_TRUE(SameContent(f->descriptor, m.desc));
  }
  base::Result<std::string> by_desc = repo_->FetchManifest(kBg, m.desc);
  ASSERT_TRUE(by_desc);
  EXPECT_EQ(*by_desc, m.bytes);
  base::Result<bool> exists = repo_->Exists(kBg, m.desc);
  ASSERT_TRUE(exists);
  EXPECT_TRUE(*exists);

  // Another tag for the same manifest, then deletion by digest takes both.
  ASSERT_FALSE(repo_->Tag(kBg, m.desc, "stable"));
  EXPECT_THAT(fake_->Tags("team/app"), ElementsAre("1.0", "stable"));
  // Both tags name the same digest, so removing the manifest leaves neither of them resolvable.
  // Deleting it a second time reports ErrNotFound instead of passing silently.
  ASSERT_FALSE(repo_->DeleteManifest(kBg, m.desc));
  base::Result<Descriptor> gone = repo_->Resolve(kBg, "1.0");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(base::Is(gone.error(), ErrNotFound)) << gone.error().message();
  EXPECT_THAT(gone.error().message(), HasSubstr(fake_->host() + "/team/app:1.0: not found"));
  EXPECT_TRUE(base::Is(repo_->DeleteManifest(kBg, m.desc), ErrNotFound));

  // Content that does not match its descriptor is not pushed.
  fake_->ClearRequests();
  // The size still fits, so only hashing the content can reveal the mismatch, and that has to
  // happen before anything is sent.
  Descriptor wrong = m.desc;
  wrong.digest = base::SHA256Digest("other");
  EXPECT_TRUE(base::Is(repo_->PushManifest(kBg, wrong, m.bytes), ErrMismatchedDigest));
  EXPECT_TRUE(fake_->Requests().empty());
}

TEST_F(RepositoryTest, ManifestsAreVerifiedAgainstTheDescriptorNotTheHeaders) {
  const Content m = MakeManifest("t", MakeContent("l").desc);
  fake_->PutManifest("team/app", "v1", m.desc.media_type, m.bytes);

  // By digest: the changed body does not hash to the descriptor.
  fake_->Inject({.fault = FakeRegistry::Fault::kWrongDigest, .path = "/manifests/"});
  base::Result<std::string> got = repo_->FetchManifest(kBg, m.desc);
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), ErrMismatchedDigest)) << got.error().message();

  // By tag: the body must hash to the digest the registry names.
  fake_->Inject({.fault = FakeRegistry::Fault::kWrongDigest, .path = "/manifests/"});
  // A tag carries no digest of its own, so the body can only be compared with the digest in the
  // registry's answer.
  base::Result<Repository::Fetched> by_tag = repo_->FetchReference(kBg, "v1");
  ASSERT_FALSE(by_tag);
  EXPECT_TRUE(base::Is(by_tag.error(), ErrMismatchedDigest)) << by_tag.error().message();
  // The registry's header is quoted.
  EXPECT_NE(by_tag.error().message().find("the registry names \"sha256:"), std::string::npos)
      << by_tag.error().message();

  // A reference by digest is named once.
  fake_->Inject({.fault = FakeRegistry::Fault::kWrongDigest, .path = "/manifests/"});
  base::Result<Repository::Fetched> by_digest = repo_->FetchReference(kBg, m.desc.digest);
  ASSERT_FALSE(by_digest);
  const std::string message = by_digest.error().message();
  EXPECT_TRUE(base::Is(by_digest.error(), ErrMismatchedDigest)) << message;
  // Equal first and last positions mean that the digest does not occur twice in the message.
  EXPECT_EQ(message.find(m.desc.digest), message.rfind(m.desc.digest)) << message;

  // A descriptor of another size fails even though the registry is honest.
  Descriptor shorter = m.desc;
  // The body is intact but one byte longer than this descriptor allows, which gives
  // ErrSizeExceeded.
  shorter.size -= 1;
  EXPECT_TRUE(base::Is(repo_->FetchManifest(kBg, shorter).error(), ErrSizeExceeded));
}

TEST_F(RepositoryTest, OversizeManifestsAreRefused) {
  const Content m = MakeManifest("t", MakeContent("l").desc);
  fake_->PutManifest("team/app", "big", m.desc.media_type, m.bytes);
  fake_->Inject(
      {.fault = FakeRegistry::Fault::kOversize, .method = "GET", .path = "/manifests/big"});
  // A tag gives no size to check beforehand, so the cap has to act on the response itself. The
  // sentinel is ErrSizeExceedsLimit, for a fixed limit, not ErrSizeExceeded, for content longer
  // than its descriptor.
  base::Result<Repository::Fetched> got = repo_->FetchReference(kBg, "big");
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), ErrSizeExceedsLimit)) << got.error().message();
  EXPECT_THAT(got.error().message(), HasSubstr("team/app:big"));

  // A descriptor above the cap is refused before any request.
  fake_->ClearRequests();
  Descriptor huge = m.desc;
  // The smallest size that is over the cap.
  huge.size = kMaxManifestBytes + 1;
  base::Result<std::string> by_desc = repo_->FetchManifest(kBg, huge);
  ASSERT_FALSE(by_desc);
  EXPECT_TRUE(base::Is(by_desc.error(), ErrSizeExceedsLimit));
  EXPECT_TRUE(fake_->Requests().empty());
  // And nothing above it is pushed.
  const std::string big(kMaxManifestBytes + 1, ' ');
  // The descriptor is made from this very content and matches it, so the size is the only reason
  // to refuse.
  EXPECT_TRUE(base::Is(repo_->PushManifest(kBg, DescriptorFor(kMediaTypeImageManifest, big), big),
                       ErrSizeExceedsLimit));
  EXPECT_TRUE(fake_->Requests().empty());
}

TEST_F(RepositoryTest, TagListPagesFollowTheLinkHeader) {
  const Content m = MakeManifest("t", MakeContent("l").desc);
  // Stored out of order on purpose: the pages below must come back sorted.
  for (const char* tag : {"e", "a", "d", "b", "c"}) {
    fake_->PutManifest("team/app", tag, m.desc.media_type, m.bytes);
  }
  repo_->set_tag_page_size(2);
  std::vector<std::vector<std::string>> pages;
  auto collect = [&](const std::vector<std::string>& page) -> base::Error {
    pages.push_back(page);
    return {};
  };
  ASSERT_FALSE(repo_->Tags(kBg, "", collect));
  // Five tags at two a page make three requests, the last one bringing a single tag.
  EXPECT_THAT(pages, ElementsAre(ElementsAre("a", "b"), ElementsAre("c", "d"), ElementsAre("e")));
  EXPECT_EQ(fake_->Count("GET", "/tags/list"), 3);
  // Only the first target is built from the page size set above; later pages come from the links
  // the registry sends.
  EXPECT_EQ(fake_->Requests().front().target, "/v2/team/app/tags/list?n=2");

  pages.clear();
  // The listing starts after "c", not at it. The two tags left fill one page exactly, and no empty
  // page follows.
  ASSERT_FALSE(repo_->Tags(kBg, "c", collect));
  EXPECT_THAT(pages, ElementsAre(ElementsAre("d", "e")));

  // The page function's error stops the listing.
  const base::Error stop = base::Sentinel("stop");
  int calls = 0;
  EXPECT_TRUE(base::Is(repo_->Tags(kBg, "",
                                   [&](const auto&) {
                                     ++calls;
                                     return stop;
                                   }),
                       stop));
  // There were two more pages to come, so a single call shows that the error ended the listing at
  // once.
  EXPECT_EQ(calls, 1);

  Repository unknown = RepoOn(*fake_, "team/none", client_);
  base::Error err = unknown.Tags(kBg, "", collect);
  EXPECT_TRUE(base::Is(err, ErrNotFound)) << err.message();
  EXPECT_EQ(err.message(), fake_->host() + "/team/none: not found");
  // The readable message replaces the registry's answer, but the answer stays in the error chain
  // with its code for callers that need it.
  const ResponseError* answer = base::As<ResponseError>(err);
  ASSERT_NE(answer, nullptr);
  ASSERT_EQ(answer->errors.size(), 1u);
  EXPECT_EQ(answer->errors[0].code, "NAME_UNKNOWN");
}

// A repository of thousands of tags in small pages lists whole; a registry
// whose every tag page links another, whose pages add up to too many tags,
// or whose next page is on another origin, cannot keep a listing going: it
// ends with the bound's error, and the other origin is never asked.
TEST(TagListing, IsBounded) {
  auto elsewhere = FakeRegistry::Start();
  ASSERT_TRUE(elsewhere);
  // With 3000 tags in tens, 300 pages stay within both bounds. The 10000 faults outlast either
  // bound, so it is the bound that ends the listing. One tag a page gives 1024 pages and 1024
  // tags. At 3000 a page, 33 pages deliver 99000; the 34th is requested, but would make 102000 and
  // is not delivered. In the last case the first page is delivered before its link is refused.
  const struct {
    const char* name;
    int tags;       // stored in the repository
    int page_size;  // of the registry; 0 for every tag at once
    std::optional<FakeRegistry::FaultRule> fault;
    std::string want;  // after "tags of <host>/team/app: "; empty for success
    int pages;         // listing requests the registry sees
    int delivered;     // tags handed to the page function
  } cases[] = {
      {"3,000 tags in pages of 10", 3000, 10, std::nullopt, "", 300, 3000},
      {"10,000 linked pages", 1, 0,
       FakeRegistry::FaultRule{
           .fault = FakeRegistry::Fault::kNextPage, .path = "/tags/list", .count = 10000},
       "more than 1024 pages", 1024, 1024},
      {"pages of 3,000 tags each", 3000, 0,
       FakeRegistry::FaultRule{
           .fault = FakeRegistry::Fault::kNextPage, .path = "/tags/list", .count = 10000},
       "more than 100000 tags", 34, 99000},
      {"a next page on another origin", 1, 0,
       FakeRegistry::FaultRule{.fault = FakeRegistry::Fault::kNextPage,
                               .path = "/tags/list",
                               .redirect_to = elsewhere->URL("")},
       "refusing a next page on another origin: " + elsewhere->URL("/v2/team/app/tags/list"), 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new registry for each case, so that the request count starts at zero and no leftover fault
    // carries over.
    auto fake = FakeRegistry::Start({.page_size = c.page_size});
    ASSERT_TRUE(fake);
    const Content m = MakeManifest("t", MakeContent("l").desc);
    for (int i = 0; i < c.tags; ++i) {
      fake->PutManifest("team/app", fmt::format("1.0.{}", i), m.desc.media_type, m.bytes);
    }
    if (c.fault) fake->Inject(*c.fault);
    Repository repo = RepoOn(*fake, "team/app", NewClient());
    repo.set_tag_page_size(0);  // the pages are the registry's alone
    int delivered = 0;
    base::Error err = repo.Tags(kBg, "", [&](const std::vector<std::string>& page) {
      delivered += static_cast<int>(page.size());
      return base::Error();
    });
    if (c.want.empty()) {
      EXPECT_FALSE(err) << err.message();
    } else {
      // Only the start is compared, since the refused URL may go on with a query after the path in
      // the table.
      EXPECT_THAT(err.message(),
                  ::testing::StartsWith("tags of " + fake->host() + "/team/app: " + c.want));
    }
    EXPECT_EQ(fake->Count("GET", "/tags/list"), c.pages);
    // Pages that arrived before the bound was hit have already reached the page function, so a
    // caller may hold a partial list when the listing fails.
    EXPECT_EQ(delivered, c.delivered);
    EXPECT_TRUE(elsewhere->Requests().empty());
  }
}

TEST_F(RepositoryTest, OneConnectionServesTheWholeOperation) {
  for (int i = 0; i < 10; ++i) {
    const Content blob = MakeContent("blob " + std::to_string(i));
    base::Result<bool> uploaded = repo_->PushBlobIfMissing(
        kBg, blob.desc, [&] { return base::Result<base::http::Body>(blob.bytes); });
    ASSERT_TRUE(uploaded);
    ASSERT_TRUE(repo_->FetchBlobBytes(kBg, blob.desc, 64));
  }
  // Four requests for each of the ten blobs: HEAD, POST and PUT to upload it, then GET to read it
  // back.
  EXPECT_EQ(fake_->Requests().size(), 40u);
  // Counted on both sides, so neither a connection that the client opened unused nor one that it
  // failed to count can slip through.
  EXPECT_EQ(client_->connections_opened(), 1);
  EXPECT_EQ(fake_->connections(), 1);
}

}  // namespace
}  // namespace qob::oci
