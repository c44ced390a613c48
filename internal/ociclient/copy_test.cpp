// Copy, move and delete: against real registries (two docker-registries on
// loopback, which keep referrers through the fallback tag) and against the
// scripted fake, where credentials and faults are watched.

#include "internal/ociclient/copy.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/oci/base64.hpp"
#include "internal/oci/errors.hpp"
#include "internal/ociclient/describe.hpp"
#include "internal/ociclient/image_fixtures.hpp"
#include "internal/ociclient/push.hpp"
#include "internal/ociclient/referrers.hpp"
#include "internal/ociclient/tags.hpp"
#include "tests/support/fake_registry.hpp"

namespace qob::ociclient {
namespace {

using ::testing::Contains;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace testing;
using tests::support::FakeRegistry;

// Second referrer type beside the signature, so that a listing shows which of the two referrers an
// entry came from and which one carries a signature of its own.
constexpr std::string_view kAttestation = "application/vnd.in-toto+json";

// PushSigned builds a tree of referrers two levels deep and ReferrerTypes flattens such a tree
// into sorted strings, so a test can compare the source and a copy with one equality check.
class CopyLoopbackTest : public LoopbackRegistryTest {
 protected:
  // Pushes a package to repo:1.0, signs it, attests it and signs the
  // attestation; returns the package's digest.
  std::string PushSigned(const std::string& repo) {
    MakeBundle(dir_.Path("bundle"), "demo/tool", "1.0",
               {{"big", std::string(5 << 20, 'z')}, {"small", "s"}});
    // gtest's ASSERT macros return void and cannot be used in a helper that returns a value, so
    // failures here are recorded with EXPECT and the unusable results are skipped by hand.
    EXPECT_TRUE(Push(kBg, Ref(repo + ":1.0"), dir_.Path("bundle"), Anonymous()));
    base::Result<Resolved> r = Resolve(kBg, Ref(repo + ":1.0"), Anonymous());
    EXPECT_TRUE(r);
    if (!r) return "";
    EXPECT_TRUE(PushReferrer(kBg, r->Repository, r->Descriptor, kArtifactTypeSignature, "sig"));
    // The descriptor is kept because the attestation becomes a subject itself in the next push.
    base::Result<oci::Descriptor> att =
        PushReferrer(kBg, r->Repository, r->Descriptor, kAttestation, "{}");
    EXPECT_TRUE(att);
    if (att) {
      // This referrer hangs on the attestation, not on the package: listing the package's
      // referrers does not show it, so a copy brings it along only by walking the referrers of
      // referrers.
      EXPECT_TRUE(PushReferrer(kBg, r->Repository, *att, kArtifactTypeSignature, "att-sig"));
    }
    return r->Descriptor.digest;
  }
  // The artifact types of the referrers of digest in repo of ref's registry.
  std::vector<std::string> ReferrerTypes(const std::string& repoRef, const std::string& digest) {
    // Resolves by digest rather than by tag, since the recursion below asks about referrers, which
    // are known by their digests.
    base::Result<Resolved> r = Resolve(kBg, repoRef + "@" + digest, Anonymous());
    EXPECT_TRUE(r) << r.error().message();
    if (!r) return {};
    base::Result<std::vector<oci::Descriptor>> list =
        ListReferrers(kBg, r->Repository, r->Descriptor, "");
    EXPECT_TRUE(list);
    std::vector<std::string> types;
    // A failed listing, already recorded above, iterates an empty vector. Both arms give a vector
    // by value, which the loop keeps alive until it ends.
    for (const oci::Descriptor& d : list ? *list : std::vector<oci::Descriptor>{}) {
      types.push_back(d.artifact_type);
      // Each nested entry is prefixed with its parent's type: an attestation A signed by S yields
      // "A" and "A>S". The recursion ends because a manifest names its subject by digest, so a
      // chain of referrers cannot loop back.
      for (const std::string& t : ReferrerTypes(repoRef, d.digest))
        types.push_back(d.artifact_type + ">" + t);
    }
    // Sorted so that the order in which a registry lists referrers does not affect the comparison.
    std::sort(types.begin(), types.end());
    return types;
  }
};

TEST_F(CopyLoopbackTest, CopyBringsTheReferrersAlongWithinAndAcrossRegistries) {
  const std::string digest = PushSigned("team/a");
  // In the sorted order ReferrerTypes returns. The middle entry is the signature of the
  // attestation, the one found at the second level.
  const std::vector<std::string> want = {
      std::string(kAttestation),
      std::string(kAttestation) + ">" + std::string(kArtifactTypeSignature),
      std::string(kArtifactTypeSignature)};
  // Checks the source first, so that equal lists after the copy mean the referrers travelled and
  // not that both sides lack them.
  ASSERT_EQ(ReferrerTypes(Ref("team/a"), digest), want);

  // The destination names no tag and so takes the source's, "1.0", which Describe looks up below.
  // Source and destination share a registry here, so blobs are first offered as cross-repository
  // mounts.
  base::Result<oci::Descriptor> same = Copy(kBg, Ref("team/a:1.0"), Ref("team/b"), Anonymous());
  ASSERT_TRUE(same) << same.error().message();
  EXPECT_EQ(same->digest, digest);
  EXPECT_EQ(ReferrerTypes(Ref("team/b"), digest), want);
  base::Result<TagDetails> d = Describe(kBg, Ref("team/b"), "1.0", Anonymous());
  ASSERT_TRUE(d) << d.error().message();
  // The copied signature referrer hangs on the digest (its payload, "sig",
  // is no signature document).
  EXPECT_EQ(d->Signature, SignatureState::kInvalid);

  // A second registry has another host, so PushBlob skips the mount and the blobs are downloaded
  // and uploaded.
  base::Result<tests::support::Registry> other = tests::support::Registry::Start();
  ASSERT_TRUE(other) << other.error().message();
  const std::string far = other->host() + "/mirror/tool";
  base::Result<oci::Descriptor> across = Copy(kBg, Ref("team/a:1.0"), far + ":stable", Anonymous());
  ASSERT_TRUE(across) << across.error().message();
  EXPECT_EQ(ReferrerTypes(far, digest), want);
  base::Result<std::vector<std::string>> tags = ListTags(kBg, far, Anonymous());
  ASSERT_TRUE(tags);
  // The raw listing also holds the fallback tags that keep the referrers, so they are split off
  // first. What remains shows that an explicit destination tag replaces the source's "1.0" instead
  // of joining it.
  EXPECT_THAT(SplitReferrerTags(*tags).versions, ElementsAre("stable"));

  // The copy is whole: it pulls back and verifies.
  base::Result<manifest::Manifest> pulled =
      Pull(kBg, far + ":stable", dir_.Path("pulled"), {}, Anonymous());
  ASSERT_TRUE(pulled) << pulled.error().message();
}

TEST_F(CopyLoopbackTest, DestinationTagDefaults) {
  oci::Repository a = Repo("team/a");
  const Image img = MakeImage(OCIPlatform("linux", "amd64"), true);
  Upload(a, img, "latest");
  Upload(a, img, "1.0");
  // Four ways to name source and destination: no tag on either side gives "latest"; a source tag
  // is carried over; an explicit destination tag wins; a source digest is carried over as the
  // reference, which makes no tag.
  ASSERT_TRUE(Copy(kBg, Ref("team/a"), Ref("team/b"), Anonymous()));
  ASSERT_TRUE(Copy(kBg, Ref("team/a:1.0"), Ref("team/c"), Anonymous()));
  ASSERT_TRUE(Copy(kBg, Ref("team/a:1.0"), Ref("team/c:stable"), Anonymous()));
  ASSERT_TRUE(Copy(kBg, Ref("team/a@" + img.manifest.desc.digest), Ref("team/d"), Anonymous()));
  // team/c was the target of two copies of one manifest, so it ends up with both tags.
  for (const auto& [repo, want] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"team/b", {"latest"}}, {"team/c", {"1.0", "stable"}}}) {
    base::Result<std::vector<std::string>> tags = ListTags(kBg, Ref(repo), Anonymous());
    ASSERT_TRUE(tags) << repo << ": " << tags.error().message();
    EXPECT_EQ(*tags, want) << repo;
  }
  // A copy by digest tags nothing.
  base::Result<Resolved> by_digest =
      Resolve(kBg, Ref("team/d@" + img.manifest.desc.digest), Anonymous());
  EXPECT_TRUE(by_digest);
  EXPECT_FALSE(Resolve(kBg, Ref("team/d:latest"), Anonymous()));
  // A digest cannot be pointed at other content the way a tag can, so a destination digest that
  // differs from the root's is an error.
  base::Result<oci::Descriptor> wrong =
      Copy(kBg, Ref("team/a:1.0"), Ref("team/e@sha256:" + std::string(64, '0')), Anonymous());
  ASSERT_FALSE(wrong);
  EXPECT_THAT(wrong.error().message(), HasSubstr("the destination names sha256:000"));
}

TEST_F(CopyLoopbackTest, MoveAndDelete) {
  oci::Repository a = Repo("team/a");
  const Image img = MakeImage(OCIPlatform("linux", "amd64"), false);
  // Two tags on one manifest: deletion goes by digest, so the later move out of this repository
  // has to take and report both.
  Upload(a, img, "1.0");
  Upload(a, img, "also");

  // Within one repository: a tag rename that keeps the source.
  MoveOutcome rename = Move(kBg, Ref("team/a:1.0"), Ref("team/a:2.0"), Anonymous());
  ASSERT_FALSE(rename.Err) << rename.Err.message();
  // All the tags share one digest, so deleting the source here would remove the new "2.0" as well;
  // Move returns before the deletion when both references name the same repository.
  EXPECT_FALSE(rename.Result.SourceDeleted);
  EXPECT_EQ(rename.Result.Descriptor.digest, img.manifest.desc.digest);
  base::Result<std::vector<std::string>> tags = ListTags(kBg, Ref("team/a"), Anonymous());
  ASSERT_TRUE(tags);
  EXPECT_THAT(*tags, ElementsAre("1.0", "2.0", "also"));

  // To another repository: the source manifest goes, with all its tags and
  // the fallback tag of its signature, and the move names them.
  base::Result<Resolved> source = Resolve(kBg, Ref("team/a:1.0"), Anonymous());
  ASSERT_TRUE(source) << source.error().message();
  // This registry keeps referrers through the fallback tag, so pushing the signature creates the
  // extra tag that the move must remove.
  ASSERT_TRUE(
      PushReferrer(kBg, source->Repository, source->Descriptor, kArtifactTypeSignature, "sig"));
  const std::string fallback = oci::ReferrersTag(img.manifest.desc.digest);
  MoveOutcome moved = Move(kBg, Ref("team/a:1.0"), Ref("team/b:1.0"), Anonymous());
  ASSERT_FALSE(moved.Err) << moved.Err.message();
  EXPECT_TRUE(moved.Result.SourceDeleted);
  // "2.0" comes from the rename above. The fallback tag is appended after the deletions and the
  // list is sorted then, which puts it last because it starts with "sha256".
  EXPECT_THAT(moved.Result.RemovedTags, ElementsAre("1.0", "2.0", "also", fallback));
  tags = ListTags(kBg, Ref("team/a"), Anonymous());
  // A repository left without tags may be answered with an error or with an empty list; either
  // shows that nothing remained.
  EXPECT_TRUE(!tags || tags->empty()) << ::testing::PrintToString(*tags);
  EXPECT_TRUE(Resolve(kBg, Ref("team/b:1.0"), Anonymous()));

  ASSERT_FALSE(Delete(kBg, Ref("team/b:1.0"), Anonymous()));
  base::Result<Resolved> gone = Resolve(kBg, Ref("team/b:1.0"), Anonymous());
  ASSERT_FALSE(gone);
  // The not-found error stays recognisable through the wrapping, so callers can test for it with
  // base::Is instead of reading the message.
  EXPECT_TRUE(base::Is(gone.error(), oci::ErrNotFound));
  // Deleting twice is an error, not a no-op: the second call already fails while resolving the
  // tag, before any delete request, hence the "resolve" prefix.
  base::Error again = Delete(kBg, Ref("team/b:1.0"), Anonymous());
  EXPECT_THAT(again.message(), StartsWith("resolve " + Ref("team/b:1.0") + ": "));
}

// The fake registry records its requests and can be told to fail, which lets these tests check
// what was sent as well as the outcome.
class CopyFakeTest : public ClientTest {
 protected:
  // The password follows from the user name ("alice" gets "alice-pw"), so two registries started
  // with different users do not accept each other's credentials.
  static std::unique_ptr<FakeRegistry> Basic(const std::string& user) {
    return FakeRegistry::Start(
        {.auth = FakeRegistry::Auth::kBasic, .username = user, .password = user + "-pw"});
  }
  // Stores an artifact in fake's team/app:1.0 with a layer of size n, and
  // a signature referrer of it; returns both.
  struct SignedArtifact {
    Blob artifact;
    Blob signature;
  };
  static SignedArtifact Signed(FakeRegistry& fake, size_t n) {
    const Blob a = PutArtifact(
        fake, "team/app", "1.0",
        {{"zorvik-package.json", "{}"}, {"payload/x", tests::support::PseudoRandomBytes(n, 7)}});
    oci::Manifest sig;
    sig.media_type = std::string(oci::kMediaTypeImageManifest);
    sig.artifact_type = std::string(kArtifactTypeSignature);
    sig.config = oci::EmptyJSONDescriptor();
    sig.layers = {oci::DescriptorFor(kArtifactTypeSignature, "sig")};
    // The subject is what makes this manifest a referrer of the artifact; it must be set before
    // encoding, since it is part of the bytes the digest covers.
    sig.subject = a.desc;
    // These must be the same bytes the layer descriptor was computed from, or the blob would not
    // be found under its digest.
    fake.PutBlob("team/app", "sig");
    const Blob s = EncodedManifest(sig);
    fake.PutManifest("team/app", "", oci::kMediaTypeImageManifest, s.bytes);
    return {a, s};
  }
};

TEST_F(CopyFakeTest, CredentialsGoOnlyToTheirOwnRegistry) {
  std::unique_ptr<FakeRegistry> src = Basic("alice");
  std::unique_ptr<FakeRegistry> dst = Basic("bob");
  ASSERT_TRUE(src && dst);
  const Blob a = Signed(*src, 5 << 20).artifact;  // larger than a manifest: streamed
  std::map<std::string, oci::Credential> accounts = {
      {src->host(), {.username = "alice", .password = "alice-pw"}},
      {dst->host(), {.username = "bob", .password = "bob-pw"}}};
  CredentialFunc cred = [&](const base::Context&,
                            const std::string& host) -> base::Result<oci::Credential> {
    // at() throws for a host that is not in the map, so asking for credentials of a third registry
    // cannot pass unnoticed.
    return accounts.at(host);
  };
  base::Result<oci::Descriptor> root =
      Copy(kBg, src->host() + "/team/app:1.0", dst->host() + "/copy/app", cred);
  ASSERT_TRUE(root) << root.error().message();
  EXPECT_EQ(root->digest, a.desc.digest);
  EXPECT_EQ(dst->Manifest("copy/app", "1.0"), a.bytes);

  auto authorizations = [](const FakeRegistry& fake) {
    // A set folds repeated headers into one, so a single element below means that one identity was
    // used for the whole copy. Requests without the header are left out.
    std::set<std::string> out;
    for (const FakeRegistry::Seen& s : fake.Requests()) {
      if (!s.authorization.empty()) out.insert(s.authorization);
    }
    return out;
  };
  EXPECT_THAT(authorizations(*src), ElementsAre("Basic " + oci::base64::Encode("alice:alice-pw")));
  EXPECT_THAT(authorizations(*dst), ElementsAre("Basic " + oci::base64::Encode("bob:bob-pw")));
  // A mount request names the source repository to the destination. It makes sense within one
  // registry only, so none may appear here.
  EXPECT_THAT(dst->Requests(),
              Each(::testing::Field(&FakeRegistry::Seen::target, Not(HasSubstr("mount=")))));
}

// To a registry without the referrers API, the fallback index of a subject
// with 50 referrers is written once, after them all, and lists them all (one
// rewrite per referrer fetched, put and deleted it 50 times over).
TEST_F(CopyFakeTest, TheFallbackIndexIsWrittenOnceForAllReferrers) {
  std::unique_ptr<FakeRegistry> src = FakeRegistry::Start();
  std::unique_ptr<FakeRegistry> dst = FakeRegistry::Start({.referrers_api = false});
  ASSERT_TRUE(src && dst);
  const Blob a = Signed(*src, 100).artifact;
  // Starts at 1 because Signed already stored the first signature: 49 more make 50.
  for (int i = 1; i < 50; ++i) {
    oci::Manifest sig;
    sig.media_type = std::string(oci::kMediaTypeImageManifest);
    sig.artifact_type = std::string(kArtifactTypeSignature);
    sig.config = oci::EmptyJSONDescriptor();
    // The text differs per round so that each manifest gets its own digest; identical ones would
    // count as a single referrer.
    const std::string layer = fmt::format("sig {}", i);
    sig.layers = {oci::DescriptorFor(kArtifactTypeSignature, layer)};
    sig.subject = a.desc;
    src->PutBlob("team/app", layer);
    src->PutManifest("team/app", "", oci::kMediaTypeImageManifest, EncodedManifest(sig).bytes);
  }
  base::Result<oci::Descriptor> root =
      Copy(kBg, src->host() + "/team/app:1.0", dst->host() + "/team/app", Anonymous());
  ASSERT_TRUE(root) << root.error().message();
  const std::string fallback = "/manifests/" + oci::ReferrersTag(a.desc.digest);
  EXPECT_EQ(dst->Count("PUT", fallback), 1);
  // Replacing an index leaves the old one to delete, so no deletes confirms that no intermediate
  // index was written.
  EXPECT_EQ(dst->Count("DELETE", "/manifests/"), 0);
  base::Result<Resolved> copied = Resolve(kBg, dst->host() + "/team/app:1.0", Anonymous());
  ASSERT_TRUE(copied) << copied.error().message();
  // This registry has no referrers API, so the listing is answered from the fallback index and the
  // count checks its content.
  base::Result<std::vector<oci::Descriptor>> listed =
      ListReferrers(kBg, copied->Repository, copied->Descriptor, "");
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_EQ(listed->size(), 50u);
}

TEST_F(CopyFakeTest, AFailedCopyLeavesTheDestinationTagAlone) {
  std::unique_ptr<FakeRegistry> src = FakeRegistry::Start();
  std::unique_ptr<FakeRegistry> dst = FakeRegistry::Start();
  ASSERT_TRUE(src && dst);
  const Blob sig = Signed(*src, 100).signature;
  // Its content differs from the source artifact, so the bytes under the tag tell at the end
  // whether the tag moved.
  const Blob old = PutArtifact(*dst, "team/app", "1.0", {{"zorvik-package.json", "{\"v\":0}"}});
  // The referrer's manifest is refused: the root is there, untagged.
  dst->Inject(
      {.method = "PUT", .path = "/manifests/" + sig.desc.digest, .count = 100, .status = 400});
  base::Result<oci::Descriptor> failed =
      Copy(kBg, src->host() + "/team/app:1.0", dst->host() + "/team/app", Anonymous());
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message(), StartsWith("copy " + src->host() + "/team/app:1.0 to " +
                                                   dst->host() + "/team/app: "));
  EXPECT_EQ(dst->Manifest("team/app", "1.0"), old.bytes);
}

// A registry that answers every referrers listing with new referrers ends
// the copy with an error, after a bounded number of listings and before
// anything is fetched of them: too many in all, or nested too deep.
TEST_F(CopyFakeTest, TheReferrerWalkIsBounded) {
  struct Case {
    const char* name;
    int items;  // invented referrers per listing
    std::string error;
    int max_listings;  // the root has a signature too: two subjects on each level
  };
  // Wide: ten listings bring about 1000 referrers and the eleventh passes 1024, within the 12
  // allowed. Deep: one listing for the root, two for each of levels 1 to 7, and the first subject
  // on level 8 fails, which makes 16 of the 20 allowed.
  for (const Case& c : {Case{"wide", 100, "more than 1024 in all", 12},
                        Case{"deep", 1, "nested deeper than 8 levels at ", 20}}) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<FakeRegistry> src = FakeRegistry::Start();
    std::unique_ptr<FakeRegistry> dst = FakeRegistry::Start();
    ASSERT_TRUE(src && dst);
    const Blob a = Signed(*src, 100).artifact;
    // The count is far above what the walk may use, so it is the copy's own bounds that end it and
    // not the fault running out.
    src->Inject({.fault = FakeRegistry::Fault::kInventReferrers,
                 .path = "/referrers/",
                 .count = 100000,
                 .items = c.items});
    base::Result<oci::Descriptor> copied =
        Copy(kBg, src->host() + "/team/app:1.0", dst->host() + "/team/app", Anonymous());
    ASSERT_FALSE(copied);
    EXPECT_THAT(copied.error().message(),
                HasSubstr("referrers of " + a.desc.digest + ": " + c.error));
    EXPECT_LE(src->Count("GET", "/referrers/"), c.max_listings);
    // The root's graph is already at the destination by now, but the walk fails before the tagging
    // step, so the tag does not exist.
    EXPECT_FALSE(dst->Manifest("team/app", "1.0"));
  }
}

TEST_F(CopyFakeTest, MoveOutOfARegistryThatRefusesDeletes) {
  std::unique_ptr<FakeRegistry> src = FakeRegistry::Start();
  std::unique_ptr<FakeRegistry> dst = FakeRegistry::Start();
  ASSERT_TRUE(src && dst);
  const Blob a = Signed(*src, 100).artifact;
  // Reads still work, so the copy succeeds and the move fails at its last stage.
  src->Inject({.method = "DELETE", .path = "/manifests/", .count = 100, .status = 405});
  const std::string from = src->host() + "/team/app:1.0";
  const std::string to = dst->host() + "/team/app:1.0";
  MoveOutcome out = Move(kBg, from, to, Anonymous());
  // The message nests two layers: Move's own text, then deleteSource's "delete <ref>: " around the
  // client's error.
  EXPECT_THAT(out.Err.message(), StartsWith("copied to " + to + " but failed to delete source " +
                                            from + ": delete " + from + ": "));
  // The descriptor is filled in before the deletion is tried, so a caller can tell from it,
  // together with SourceDeleted, that the artifact now exists in both places.
  EXPECT_EQ(out.Result.Descriptor.digest, a.desc.digest);
  EXPECT_FALSE(out.Result.SourceDeleted);
  EXPECT_EQ(dst->Manifest("team/app", "1.0"), a.bytes);

  // Both references are parsed before anything is transferred, the source first, and the prefix
  // tells which of the two was malformed.
  EXPECT_THAT(Copy(kBg, "Bad Ref", to, Anonymous()).error().message(),
              StartsWith("source \"Bad Ref\": parse reference: "));
  EXPECT_THAT(Copy(kBg, from, "Bad Ref", Anonymous()).error().message(),
              StartsWith("destination \"Bad Ref\": parse reference: "));
}

}  // namespace
}  // namespace qob::ociclient
