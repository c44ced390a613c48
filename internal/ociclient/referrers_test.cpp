// Referrers and manifests by digest against the scripted registry: with the
// referrers API, without it (the fallback tag), verified reads and the
// platform choice of an index.

#include "internal/ociclient/referrers.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base/hash.hpp"
#include "internal/oci/errors.hpp"
#include "internal/oci/repository.hpp"
#include "internal/ociclient/internal.hpp"
#include "internal/ociclient/test_fixtures.hpp"
#include "tests/support/fake_registry.hpp"

namespace qob::ociclient {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using namespace testing;
using tests::support::FakeRegistry;

constexpr std::string_view kSignature = "application/vnd.zorvik.signature.v1+json";
constexpr std::string_view kSbom = "application/spdx+json";

using testing::P;

// Reduces a listing to its digests, in order, so a test can compare which referrers came back
// without spelling out their other fields.
std::vector<std::string> Digests(const std::vector<oci::Descriptor>& list) {
  std::vector<std::string> out;
  for (const oci::Descriptor& d : list) out.push_back(d.digest);
  return out;
}

// The parameter says whether the fake registry offers the referrers API, so each TEST_P below runs
// once with it and once through the fallback tag and must give the same results.
class ReferrersTest : public ClientTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    fake_ = FakeRegistry::Start({.referrers_api = GetParam()});
    ASSERT_TRUE(fake_);
    // An image subject: the repository does not hold the empty config yet.
    subject_ = PutArtifact(*fake_, "demo/tool", "1.0", {{.title = "payload/a", .content = "a"}}, "",
                           {}, std::string(oci::kMediaTypeImageConfig));
  }
  Resolved ResolveSubject() {
    base::Result<Resolved> r = Resolve(kBg, fake_->host() + "/demo/tool:1.0", Anonymous());
    // The ASSERT macros need a function that returns void, so a failed Resolve is only recorded
    // here before r is dereferenced.
    EXPECT_TRUE(r) << r.error().message();
    return std::move(*r);
  }

  std::unique_ptr<FakeRegistry> fake_;
  Blob subject_;
};

// Follows two referrers of one subject through their life: attach, inspect as stored, list with
// and without a type filter, read, delete. The steps build on each other, and the request counts
// depend on where ClearRequests is called.
TEST_P(ReferrersTest, AttachListReadAndDelete) {
  Resolved r = ResolveSubject();
  EXPECT_TRUE(oci::SameContent(r.Descriptor, subject_.desc));

  fake_->ClearRequests();
  base::Result<oci::Descriptor> sig =
      PushReferrer(kBg, r.Repository, r.Descriptor, kSignature, "signature bytes");
  ASSERT_TRUE(sig) << sig.error().message();
  EXPECT_EQ(fake_->Count("POST", "/blobs/uploads/"), 2);  // the empty config and the payload
  fake_->ClearRequests();
  base::Result<oci::Descriptor> sbom =
      AttachReferrer(kBg, r.Repository, r.Descriptor,
                     {.ArtifactType = std::string(kSbom),
                      .MediaType = "application/json",
                      .Payload = "{\"sbom\":1}",
                      .Annotations = {{"dev.zorvik.note", "attached"}}});
  ASSERT_TRUE(sbom) << sbom.error().message();
  EXPECT_EQ(fake_->Count("POST", "/blobs/uploads/"), 1);  // the config is present already

  EXPECT_EQ(sig->media_type, oci::kMediaTypeImageManifest);
  EXPECT_EQ(sig->artifact_type, kSignature);
  EXPECT_EQ(sbom->annotations.at("dev.zorvik.note"), "attached");

  // The referrer manifest as stored.
  base::Result<oci::Manifest> m = FetchManifest(kBg, r.Repository, *sbom);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->artifact_type, kSbom);
  EXPECT_EQ(m->config, oci::EmptyJSONDescriptor());
  ASSERT_EQ(m->layers.size(), 1u);
  EXPECT_EQ(m->layers[0], oci::DescriptorFor("application/json", "{\"sbom\":1}"));
  // The subject link inside the stored manifest is what makes it a referrer; it must carry the
  // full descriptor of the image it was attached to.
  EXPECT_EQ(m->subject, subject_.desc);

  base::Result<std::vector<oci::Descriptor>> all =
      ListReferrers(kBg, r.Repository, r.Descriptor, "");
  ASSERT_TRUE(all) << all.error().message();
  // The order of the two referrers is left open, because this check has to hold for the API and
  // for the fallback tag alike.
  EXPECT_THAT(Digests(*all), ::testing::UnorderedElementsAre(sig->digest, sbom->digest));
  base::Result<std::vector<oci::Descriptor>> sigs =
      ListReferrers(kBg, r.Repository, r.Descriptor, kSignature);
  ASSERT_TRUE(sigs);
  EXPECT_THAT(Digests(*sigs), ElementsAre(sig->digest));

  // The descriptor comes from the listing, not from the push, so this also shows that a listed
  // entry is enough to read the payload.
  base::Result<std::string> payload = FetchReferrerPayload(kBg, r.Repository, (*sigs)[0]);
  ASSERT_TRUE(payload) << payload.error().message();
  EXPECT_EQ(*payload, "signature bytes");

  // Deleting must also take the referrer out of the listing. In the fallback run that means the
  // index behind the tag may no longer name it.
  ASSERT_FALSE(DeleteManifest(kBg, r.Repository, *sig));
  sigs = ListReferrers(kBg, r.Repository, r.Descriptor, kSignature);
  ASSERT_TRUE(sigs);
  EXPECT_THAT(*sigs, IsEmpty());
  base::Error err = DeleteManifest(kBg, r.Repository, *sig);
  // rfind with position 0 finds the text only at the very start, so a result of 0 means the
  // message begins with it.
  EXPECT_EQ(err.message().rfind("delete " + sig->digest + ": ", 0), 0u) << err.message();
  EXPECT_TRUE(base::Is(err, oci::ErrNotFound)) << err.message();

  // Which way the listing went.
  const bool fallback =
      !fake_->Tags("demo/tool").empty() && fake_->Tags("demo/tool").back().starts_with("sha256-");
  EXPECT_EQ(fallback, !GetParam());
  // Counted since the ClearRequests that followed the first attach. Without the API the expected
  // number is zero, so the steps after that point must not ask the referrers endpoint again.
  EXPECT_EQ(fake_->Count("GET", "/referrers/") > 0, GetParam());
}

// An empty payload must still produce a layer. If it were left out, the manifest would have no
// layers and FetchReferrerPayload would refuse it by its shape.
TEST_P(ReferrersTest, AnEmptyPayloadIsAZeroSizeLayer) {
  Resolved r = ResolveSubject();
  base::Result<oci::Descriptor> d = PushReferrer(kBg, r.Repository, r.Descriptor, kSignature, "");
  ASSERT_TRUE(d) << d.error().message();
  base::Result<oci::Manifest> m = FetchManifest(kBg, r.Repository, *d);
  ASSERT_TRUE(m);
  ASSERT_EQ(m->layers.size(), 1u);
  EXPECT_EQ(m->layers[0].size, 0);
  EXPECT_EQ(m->layers[0].digest, base::SHA256Digest(""));
  base::Result<std::string> payload = FetchReferrerPayload(kBg, r.Repository, *d);
  ASSERT_TRUE(payload) << payload.error().message();
  EXPECT_EQ(*payload, "");
}

// Bool() yields false and true; the lambda turns them into the readable test name suffixes
// FallbackTag and Api.
INSTANTIATE_TEST_SUITE_P(WithAndWithoutTheApi, ReferrersTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Api" : "FallbackTag"; });

// Starts the fake registry with its default options and opens one repository without a tag, as
// these tests address content by descriptor. The repository is in an optional because it can only
// be made once the registry's host is known.
class ByDigestTest : public ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    fake_ = FakeRegistry::Start();
    ASSERT_TRUE(fake_);
    base::Result<oci::Repository> repo =
        NewRepositoryRef(fake_->host() + "/demo/tool", Anonymous());
    ASSERT_TRUE(repo);
    repo_.emplace(std::move(*repo));
  }
  std::unique_ptr<FakeRegistry> fake_;
  std::optional<oci::Repository> repo_;
};

TEST_F(ByDigestTest, PayloadsAreReadVerifiedAndOfOneLayer) {
  // A plain artifact will do here: FetchReferrerPayload looks at the number of layers and does not
  // ask for a subject.
  const Blob two = PutArtifact(*fake_, "demo/tool", "two",
                               {{.title = "a", .content = "a"}, {.title = "b", .content = "b"}});
  base::Result<std::string> payload = FetchReferrerPayload(kBg, *repo_, two.desc);
  ASSERT_FALSE(payload);
  EXPECT_EQ(payload.error().message(), "unexpected referrer manifest shape (2 layers)");
  const Blob none = PutArtifact(*fake_, "demo/tool", "none", {});
  EXPECT_EQ(FetchReferrerPayload(kBg, *repo_, none.desc).error().message(),
            "unexpected referrer manifest shape (0 layers)");

  // The bytes are checked, not the server's headers.
  const Blob one = PutArtifact(*fake_, "demo/tool", "one", {{.title = "a", .content = "payload"}});
  // Each round spoils a different read. The first digest is the manifest's and the second is that
  // of its only layer, so both steps of FetchReferrerPayload are shown to verify their bytes.
  for (const std::string& digest : {one.desc.digest, base::SHA256Digest("payload")}) {
    fake_->Inject({.fault = FakeRegistry::Fault::kWrongDigest, .method = "GET", .path = digest});
    payload = FetchReferrerPayload(kBg, *repo_, one.desc);
    ASSERT_FALSE(payload) << digest;
    EXPECT_TRUE(base::Is(payload.error(), oci::ErrMismatchedDigest)) << payload.error().message();
  }
  // With no new fault injected the same call succeeds, so the failures above came from the faults
  // and not from the stored artifact.
  payload = FetchReferrerPayload(kBg, *repo_, one.desc);
  ASSERT_TRUE(payload) << payload.error().message();
  EXPECT_EQ(*payload, "payload");
}

TEST_F(ByDigestTest, ManifestsAndIndexesAreVerifiedThenDecoded) {
  const Blob m = PutArtifact(*fake_, "demo/tool", "m", {{.title = "a", .content = "a"}});
  oci::Descriptor index_desc = m.desc;
  index_desc.media_type = std::string(oci::kMediaTypeImageIndex);

  base::Result<oci::Manifest> manifest = FetchManifest(kBg, *repo_, m.desc);
  ASSERT_TRUE(manifest) << manifest.error().message();
  EXPECT_EQ(manifest->layers.size(), 1u);

  fake_->Inject(
      {.fault = FakeRegistry::Fault::kWrongDigest, .method = "GET", .path = m.desc.digest});
  manifest = FetchManifest(kBg, *repo_, m.desc);
  ASSERT_FALSE(manifest);
  EXPECT_TRUE(base::Is(manifest.error(), oci::ErrMismatchedDigest)) << manifest.error().message();

  // This is well-formed JSON and is stored under its true digest, so verification passes and the
  // failure comes from the decoder, which expects an object.
  const std::string garbage = "[\"not a manifest\"]";
  const std::string digest =
      fake_->PutManifest("demo/tool", "", oci::kMediaTypeImageManifest, garbage);
  oci::Descriptor bad = oci::DescriptorFor(oci::kMediaTypeImageManifest, garbage);
  EXPECT_THAT(FetchManifest(kBg, *repo_, bad).error().message(),
              StartsWith("decode manifest " + digest + ": "));
  // The same bytes serve for the index case; only the media type of the descriptor changes, and
  // with it the prefix of the error.
  bad.media_type = std::string(oci::kMediaTypeImageIndex);
  EXPECT_THAT(FetchIndex(kBg, *repo_, bad).error().message(),
              StartsWith("decode index " + digest + ": "));

  // More than 4 MiB is refused before any request.
  fake_->ClearRequests();
  oci::Descriptor huge = index_desc;
  // One byte over the limit. The descriptor's digest still names a manifest that exists, so the
  // refusal can only rest on the declared size.
  huge.size = oci::kMaxManifestBytes + 1;
  base::Result<oci::Index> index = FetchIndex(kBg, *repo_, huge);
  ASSERT_FALSE(index);
  EXPECT_TRUE(base::Is(index.error(), oci::ErrSizeExceedsLimit)) << index.error().message();
  EXPECT_THAT(fake_->Requests(), IsEmpty());
}

TEST_F(ByDigestTest, ResolveNamesLatestWhenNoTagIsGiven) {
  const Blob m = PutArtifact(*fake_, "demo/tool", "latest", {{.title = "a", .content = "a"}});
  base::Result<Resolved> r = Resolve(kBg, fake_->host() + "/demo/tool", Anonymous());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Descriptor.digest, m.desc.digest);
  EXPECT_EQ(r->Descriptor.size, m.desc.size);
  EXPECT_EQ(r->Descriptor.media_type, oci::kMediaTypeImageManifest);

  const std::string missing = fake_->host() + "/demo/tool:9.9";
  r = Resolve(kBg, missing, Anonymous());
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), StartsWith("resolve " + missing + ": "));
  EXPECT_TRUE(base::Is(r.error(), oci::ErrNotFound)) << r.error().message();
  // Text that does not parse never reaches the lookup, so the message lacks the "resolve" prefix
  // that the missing tag above has.
  EXPECT_THAT(Resolve(kBg, "not a reference", Anonymous()).error().message(),
              StartsWith("parse reference: "));
}

// AttachReferrer uploads the empty config, then the payload, then the manifest, and each fault is
// aimed at one of these steps. The calls depend on each other, because a blob stored by one call
// is not uploaded again by the next.
TEST_F(ByDigestTest, RefusedReferrers) {
  // An image subject: the empty config is not in the repository yet.
  const Blob subject = PutArtifact(*fake_, "demo/tool", "1.0", {{.title = "a", .content = "a"}}, "",
                                   {}, std::string(oci::kMediaTypeImageConfig));
  // The empty config's upload failure comes back unchanged.
  fake_->Inject({.fault = FakeRegistry::Fault::kStatus,
                 .method = "POST",
                 .path = "/blobs/uploads/",
                 .status = 403});
  base::Result<oci::Descriptor> d = PushReferrer(kBg, *repo_, subject.desc, kSignature, "s");
  ASSERT_FALSE(d);
  // The missing prefix is what tells a failed config upload from a failed payload or manifest
  // push.
  EXPECT_THAT(d.error().message(), ::testing::Not(StartsWith("push referrer")));
  EXPECT_EQ(oci::StatusCode(d.error()), 403) << d.error().message();

  // The path matches a manifest pushed by digest. Both blob uploads of this call go through, which
  // leaves the config and the payload "s" in the repository for the call after it.
  fake_->Inject({.fault = FakeRegistry::Fault::kStatus,
                 .method = "PUT",
                 .path = "/manifests/sha256:",
                 .status = 403});
  d = PushReferrer(kBg, *repo_, subject.desc, kSignature, "s");
  ASSERT_FALSE(d);
  EXPECT_THAT(d.error().message(), StartsWith("push referrer manifest: "));
  EXPECT_EQ(oci::StatusCode(d.error()), 403) << d.error().message();

  // The config is present now: the payload upload is the one refused.
  fake_->Inject({.fault = FakeRegistry::Fault::kStatus,
                 .method = "POST",
                 .path = "/blobs/uploads/",
                 .status = 403});
  // The payload has to be new. "s" was stored by the call before, so pushBytes would skip its
  // upload, the POST fault would not be hit and the push would succeed.
  d = PushReferrer(kBg, *repo_, subject.desc, kSignature, "t");
  ASSERT_FALSE(d);
  EXPECT_THAT(d.error().message(), StartsWith("push referrer payload: "));

  fake_->Inject({.fault = FakeRegistry::Fault::kStatus,
                 .method = "GET",
                 .path = "/referrers/",
                 .status = 403});
  // A 403 from the referrers endpoint is reported as an error; it is not read as a sign that the
  // registry lacks the API.
  base::Result<std::vector<oci::Descriptor>> list = ListReferrers(kBg, *repo_, subject.desc, "");
  ASSERT_FALSE(list);
  EXPECT_THAT(list.error().message(), StartsWith("list referrers: "));
}

TEST(SelectPlatformManifest, SkipsUnknownEntriesAndHasNoDefault) {
  // Builds an entry whose digest repeats one character 64 times, the length of a SHA-256 in hex,
  // so the digest alone tells which entry was chosen. Without a platform the field stays unset.
  auto entry = [](std::optional<platform::Platform> p, char fill) {
    oci::Descriptor d;
    d.media_type = std::string(oci::kMediaTypeImageManifest);
    d.digest = "sha256:" + std::string(64, fill);
    if (p) d.platform = toOCI(*p);
    return d;
  };
  oci::Index index;
  index.manifests = {entry(P("linux", "amd64"), '1'), entry(P("linux", "arm64", "v8"), '2'),
                     entry(P("unknown", "unknown"), '3'), entry(std::nullopt, '4')};
  struct Case {
    platform::Platform want;
    char chosen;  // 0: none
  };
  // The second case finds the arm64 entry although that one has the variant v8. The third asks for
  // exactly what entry 3 says and still gets nothing, because "unknown" entries are skipped before
  // they are compared.
  const Case cases[] = {
      {P("linux", "amd64"), '1'},
      {P("linux", "arm64"), '2'},
      {P("unknown", "unknown"), 0},
      {P("darwin", "arm64"), 0},
  };
  for (const Case& c : cases) {
    base::Result<oci::Descriptor> got = SelectPlatformManifest(index, c.want);
    if (c.chosen == 0) {
      ASSERT_FALSE(got) << c.want.String();
      // The list names two of the four entries: the "unknown" one and the one without a platform
      // are not offered as available.
      EXPECT_EQ(got.error().message(),
                fmt::format("no manifest for platform {} (available: linux/amd64, linux/arm64/v8)",
                            c.want.String()));
    } else {
      ASSERT_TRUE(got) << c.want.String();
      EXPECT_EQ(got->digest, "sha256:" + std::string(64, c.chosen));
    }
  }
}

}  // namespace
}  // namespace qob::ociclient
