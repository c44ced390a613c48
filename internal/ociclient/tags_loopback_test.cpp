// Tag details, tag listing and tagging against a real registry
// (docker-registry on loopback: no referrers API, unsorted tag lists).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/base/json.hpp"
#include "core/trust/testing.hpp"
#include "internal/oci/repository.hpp"
#include "internal/ociclient/describe.hpp"
#include "internal/ociclient/image_fixtures.hpp"
#include "internal/ociclient/push.hpp"
#include "internal/ociclient/referrers.hpp"
#include "internal/ociclient/release.hpp"
#include "internal/ociclient/tags.hpp"
#include "internal/ociclient/test_fixtures.hpp"

namespace qob::ociclient {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace testing;

using testing::P;

// Bundles are built on disk and pushed as variants, and Release then puts a tag on them. What the
// tag names depends on the platform: variants with one end up behind an index that has its own
// digest, while a variant without one is tagged directly, so the tag resolves to the variant's
// digest.
class TagsLoopbackTest : public LoopbackRegistryTest {
 protected:
  // Pushes a bundle of name@version with files and returns its variant.
  Variant PushPackage(const std::string& repo, const std::string& version,
                      const std::vector<BundleFile>& files,
                      std::optional<platform::Platform> p = std::nullopt) {
    // The directory name carries version and OS but neither architecture nor repository: 2.0 for
    // linux/amd64 gives bundle-2.0-linux. Two variants in one test that agree in both would share
    // a directory.
    const std::string bundle = dir_.Path("bundle-" + version + (p ? "-" + p->OS : ""));
    MakeBundle(bundle, "demo/tool", version, files, p);
    base::Result<PushedVariant> pushed = PushVariant(kBg, Ref(repo), bundle, Anonymous());
    // A fatal assertion needs a function returning void, so this one only records the failure; the
    // caller goes on with an empty Variant.
    EXPECT_TRUE(pushed) << pushed.error().message();
    return pushed ? pushed->Variant : Variant{};
  }
};

TEST_F(TagsLoopbackTest, DescribeAPackageAndItsSignature) {
  const Variant v =
      PushPackage("demo/tool", "1.0", {{"a", std::string(100, 'a')}, {"b", std::string(1000, 'b')}},
                  P("linux", "amd64"));
  ASSERT_FALSE(Release(kBg, Ref("demo/tool:1.0"), {v}, Anonymous()));
  base::Result<Resolved> r = Resolve(kBg, Ref("demo/tool@" + v.Digest), Anonymous());
  ASSERT_TRUE(r);
  base::Result<oci::Manifest> m = FetchManifest(kBg, r->Repository, r->Descriptor);
  ASSERT_TRUE(m);
  // The size of the first layer is taken from the registry instead of being written down; the
  // payload expected below adds the files' 100 + 1000 bytes to it.
  const int64_t manifest_layer = m->layers[0].size;

  base::Result<TagDetails> d = Describe(kBg, Ref("demo/tool"), v.Digest, Anonymous());
  ASSERT_TRUE(d) << d.error().message();
  // The whole struct is compared, so fields not named here, among them Tags and Signature, must
  // still hold their defaults: nothing has been signed yet.
  EXPECT_EQ(*d, (TagDetails{.Tag = v.Digest,
                            .Digest = v.Digest,
                            .MediaType = "manifest",
                            .PayloadBytes = manifest_layer + 1100,
                            .Platforms = {"linux/amd64"},
                            .Name = "demo/tool",
                            .Version = "1.0",
                            .Type = "generic",
                            .Description = "test bundle",
                            .License = "MIT",
                            .Created = "2025-01-31T09:15:00Z"}));

  // The signatures are verified over the digest described: what hangs
  // there decides, referrer by referrer, never their count.
  const core::trust::minisign::PrivateKey key = core::trust::testing::KeyWithID(0x5);
  const auto document = [&](const std::string& digest) {
    return *base::json::Encode(core::trust::ToJSON(core::trust::testing::DocumentFor(key, digest)),
                               {.indent = false});
  };
  const std::string other = "sha256:" + std::string(64, 'e');
  struct Step {
    std::string added;  // the referrer pushed before describing
    SignatureState want;
  } steps[] = {
      {"not valid", SignatureState::kInvalid},
      {document(other), SignatureState::kInvalid},  // another digest's signature, copied
      {document(v.Digest), SignatureState::kValid},
  };
  // Referrers pile up from step to step, so by the last one two unusable ones hang beside the
  // valid one and the state still turns to valid. Reordering the steps would change what each
  // expects.
  for (const Step& step : steps) {
    SCOPED_TRACE(step.added);
    ASSERT_TRUE(
        PushReferrer(kBg, r->Repository, r->Descriptor, kArtifactTypeSignature, step.added));
    d = Describe(kBg, Ref("demo/tool"), v.Digest, Anonymous());
    ASSERT_TRUE(d);
    EXPECT_EQ(d->Signature, step.want);
    const base::json::Value json = ToJSON(*d);
    // The signed flag is true for a valid signature alone; the default of false covers a missing
    // key. The state's name is there in every step, which tells an invalid signature from none.
    EXPECT_EQ(json.value("signed", false), step.want == SignatureState::kValid);
    EXPECT_EQ(json["signature"], SignatureStateName(step.want));
  }

  // The release index over it is another digest, unsigned.
  d = Describe(kBg, Ref("demo/tool"), "1.0", Anonymous());
  ASSERT_TRUE(d);
  EXPECT_EQ(d->MediaType, "index");
  EXPECT_EQ(d->Signature, SignatureState::kNone);
  // With no signature the key itself is absent, unlike the invalid state above.
  EXPECT_FALSE(ToJSON(*d).contains("signature"));

  base::Result<TagDetails> missing = Describe(kBg, Ref("demo/tool"), "9.9", Anonymous());
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), StartsWith("fetch " + Ref("demo/tool") + ":9.9: "));
}

TEST_F(TagsLoopbackTest, DescribeATwoPlatformRelease) {
  const Variant amd = PushPackage("demo/tool", "2.0", {{"x", "x"}}, P("linux", "amd64"));
  const Variant arm = PushPackage("demo/tool", "2.0", {{"x", "y"}}, P("darwin", "arm64"));
  ASSERT_FALSE(Release(kBg, Ref("demo/tool:2.0"), {amd, arm}, Anonymous()));
  base::Result<TagDetails> d = Describe(kBg, Ref("demo/tool"), "2.0", Anonymous());
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->MediaType, "index");
  EXPECT_EQ(d->PayloadBytes, 0);
  // The order is that of the variants handed to Release, not alphabetical: darwin would otherwise
  // come first.
  EXPECT_THAT(d->Platforms, ElementsAre("linux/amd64", "darwin/arm64"));
  EXPECT_EQ(d->Name, "demo/tool");
  EXPECT_EQ(d->Version, "2.0");
  EXPECT_EQ(d->Type, "generic");
  EXPECT_EQ(ToJSON(*d).contains("payload_bytes"), false);
}

TEST_F(TagsLoopbackTest, DescribeImages) {
  oci::Repository repo = Repo("team/img");
  // Two layers of 10 and 20 bytes give the payload of 30 below.
  Upload(repo, MakeImage(OCIPlatform("linux", "amd64"), false, {10, 20}), "single");
  Upload(repo,
         MakeImageIndex({OCIPlatform("linux", "amd64"), OCIPlatform("linux", "arm64", "v8")}, false,
                        true, {{"org.opencontainers.image.description", "an image"}}),
         "oci");
  Upload(repo, MakeImageIndex({OCIPlatform("linux", "amd64")}, true), "docker");

  base::Result<TagDetails> single = Describe(kBg, Ref("team/img"), "single", Anonymous());
  ASSERT_TRUE(single) << single.error().message();
  EXPECT_EQ(single->Type, "image");
  EXPECT_EQ(single->PayloadBytes, 30);
  EXPECT_EQ(single->Name, "");
  // A single image manifest reports no platforms, although the image was made for linux/amd64;
  // with an index they come from its entries.
  EXPECT_TRUE(single->Platforms.empty());

  base::Result<TagDetails> index = Describe(kBg, Ref("team/img"), "oci", Anonymous());
  ASSERT_TRUE(index) << index.error().message();
  EXPECT_EQ(index->Type, "image");
  EXPECT_THAT(index->Platforms, ElementsAre("linux/amd64", "linux/arm64/v8"));
  EXPECT_EQ(index->Description, "an image");

  base::Result<TagDetails> docker = Describe(kBg, Ref("team/img"), "docker", Anonymous());
  ASSERT_TRUE(docker) << docker.error().message();
  EXPECT_EQ(docker->MediaType, "index");
  EXPECT_EQ(docker->Type, "image");
}

TEST_F(TagsLoopbackTest, ListSortAndDescribeTheRepository) {
  const Variant v1 = PushPackage("demo/tool", "1.2.0", {{"x", "1"}});
  ASSERT_FALSE(Release(kBg, Ref("demo/tool:1.2.0"), {v1}, Anonymous()));
  const Variant v2 = PushPackage("demo/tool", "1.10.0", {{"x", "2"}});
  ASSERT_FALSE(Release(kBg, Ref("demo/tool:1.10.0"), {v2}, Anonymous()));
  base::Result<Resolved> r = Resolve(kBg, Ref("demo/tool:1.2.0"), Anonymous());
  ASSERT_TRUE(r);
  // This registry has no referrers API, so the push also leaves a tag made from the subject's
  // digest; that is the extra name the listing must show.
  ASSERT_TRUE(PushReferrer(kBg, r->Repository, r->Descriptor, kArtifactTypeSignature, "sig"));
  const std::string referrer_tag = oci::ReferrersTag(v1.Digest);

  // Tag the first version without pushing content.
  TagResult tagged = Tag(kBg, Ref("demo/tool:1.2.0"), {"stable", "v1.2.0"}, Anonymous());
  ASSERT_FALSE(tagged.Err) << tagged.Err.message();
  ASSERT_EQ(tagged.Changes.size(), 2u);
  EXPECT_EQ(tagged.Changes[0].Digest, v1.Digest);
  EXPECT_EQ(tagged.Changes[0].Previous, "");

  base::Result<std::vector<std::string>> tags = ListTags(kBg, Ref("demo/tool"), Anonymous());
  ASSERT_TRUE(tags) << tags.error().message();
  // Byte order, not version order: 1.10.0 precedes 1.2.0 because '1' sorts before '2' at the third
  // character, and the sha256- tag precedes stable because 'h' sorts before 't'.
  EXPECT_THAT(*tags, ElementsAre("1.10.0", "1.2.0", referrer_tag, "stable", "v1.2.0"));
  const SplitTagsResult split = SplitReferrerTags(*tags);
  EXPECT_THAT(split.referrers, ElementsAre(referrer_tag));
  // Compared as versions, 2 is below 10. 1.2.0 and v1.2.0 are equal and fall back to byte order,
  // where '1' comes before 'v'.
  EXPECT_THAT(SortTags(split.versions), ElementsAre("1.2.0", "v1.2.0", "1.10.0", "stable"));

  DescribeRepositoryResult repo = DescribeRepository(kBg, Ref("demo/tool"), Anonymous());
  ASSERT_FALSE(repo.Err) << repo.Err.message();
  // Five tags are listed, but the referrer tag is not counted. Without a latest tag the highest
  // version, 1.10.0, stands for the repository.
  EXPECT_EQ(repo.Details.TagCount, 4);
  EXPECT_EQ(repo.Details.Tag, "1.10.0");
  EXPECT_EQ(repo.Details.Digest, v2.Digest);

  // Moving stable to the other version reports where it was.
  tagged = Tag(kBg, Ref("demo/tool:1.10.0"), {"stable"}, Anonymous());
  ASSERT_FALSE(tagged.Err);
  EXPECT_THAT(tagged.Changes,
              ElementsAre(TagChange{.Tag = "stable", .Previous = v1.Digest, .Digest = v2.Digest}));
  // Only stable moved, so v1.2.0 still names the first version's digest and the referrer pushed to
  // it.
  base::Result<TagDetails> signed_details = Describe(kBg, Ref("demo/tool"), "v1.2.0", Anonymous());
  ASSERT_TRUE(signed_details);
  // The referrer hangs on the digest (its payload is no signature
  // document).
  EXPECT_EQ(signed_details->Signature, SignatureState::kInvalid);
}

}  // namespace
}  // namespace qob::ociclient
