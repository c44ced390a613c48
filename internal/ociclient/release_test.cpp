// Multi-platform release against the scripted registry, and the variant
// descriptor file.

#include "internal/ociclient/release.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/base/hash.hpp"
#include "internal/oci/errors.hpp"
#include "internal/ociclient/internal.hpp"
#include "internal/ociclient/push.hpp"
#include "internal/ociclient/test_fixtures.hpp"
#include "tests/support/fake_registry.hpp"
#include "tests/support/temp_dir.hpp"

namespace qob::ociclient {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using namespace testing;
using tests::support::FakeRegistry;
using tests::support::TempDir;

using testing::P;

// Gives each test its own registry, bundle directory and counter. PushFor goes through the real
// PushVariant, so the digests and sizes handed to Release are those of manifests the registry
// holds.
class ReleaseTest : public ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    fake_ = FakeRegistry::Start();
    // A fatal failure here keeps the test body from running with a null fake_.
    ASSERT_TRUE(fake_);
  }
  std::string Ref(std::string_view tag = "1.0") const {
    return fmt::format("{}/demo/tool:{}", fake_->host(), tag);
  }
  // Pushes a variant of demo/tool 1.0 for p.
  Variant PushFor(std::optional<platform::Platform> p) {
    // The counter gives each push its own directory, bundle0, then bundle1, so two variants in one
    // test do not share files.
    const std::string bundle = dir_.Path(fmt::format("bundle{}", n_++));
    manifest::Manifest m = MakeBundle(bundle, "demo/tool", "1.0", {{"f", "content\n", 0644}}, p);
    base::Result<PushedVariant> pushed =
        PushVariant(kBg, fake_->host() + "/demo/tool", bundle, Anonymous());
    EXPECT_TRUE(pushed) << pushed.error().message();
    // ASSERT macros need a void function, so a failed push is recorded by the EXPECT above and an
    // empty Variant is returned.
    return pushed ? pushed->Variant : Variant{};
  }

  std::unique_ptr<FakeRegistry> fake_;
  TempDir dir_;
  int n_ = 0;
};

// The list order linux, darwin is the reverse of alphabetical order, so an index that sorted its
// entries by system would fail the comparison.
TEST_F(ReleaseTest, TwoPlatformsBecomeAnIndexInListOrder) {
  const Variant amd = PushFor(P("linux", "amd64"));
  const Variant arm = PushFor(P("darwin", "arm64"));
  // The clock moves on an hour after both pushes, from 09:15 to 10:15. The index must show 10:15,
  // which proves that its creation time is taken at release and not copied from a variant.
  SetClock(base::FixedClock(FixedTime().Add(std::chrono::hours(1))));
  Recorder rec;
  ASSERT_FALSE(Release(rec.Context(), Ref(), {amd, arm}, Anonymous()));

  const std::string stored = *fake_->Manifest("demo/tool", "1.0");
  // The whole stored text is compared, which pins member order and the absence of extra members as
  // well as the values. Doubled braces are fmt's escape for single ones.
  const std::string want = fmt::format(
      R"({{"schemaVersion":2,"mediaType":"application/vnd.oci.image.index.v1+json",)"
      R"("artifactType":"application/vnd.zorvik.index.v1","manifests":[)"
      R"({{"mediaType":"application/vnd.oci.image.manifest.v1+json","digest":"{}","size":{},)"
      R"("platform":{{"architecture":"amd64","os":"linux"}}}},)"
      R"({{"mediaType":"application/vnd.oci.image.manifest.v1+json","digest":"{}","size":{},)"
      R"("platform":{{"architecture":"arm64","os":"darwin"}}}}],)"
      R"("annotations":{{"dev.zorvik.name":"demo/tool","dev.zorvik.type":"generic",)"
      R"("dev.zorvik.version":"1.0","org.opencontainers.image.created":"2025-01-31T10:15:00Z",)"
      R"("org.opencontainers.image.description":"test bundle",)"
      R"("org.opencontainers.image.licenses":"MIT"}}}})",
      amd.Digest, amd.Size, arm.Digest, arm.Size);
  EXPECT_EQ(stored, want);
  // The digest in the last line is recomputed from the stored bytes, so the progress output must
  // name exactly what the tag resolves to.
  EXPECT_THAT(rec.lines, ElementsAre(fmt::format("  confirmed {} (linux/amd64)", amd.Digest),
                                     fmt::format("  confirmed {} (darwin/arm64)", arm.Digest),
                                     fmt::format("pushing index {} (2 variants)",
                                                 base::SHA256Digest(stored))));
}

TEST_F(ReleaseTest, OnePlatformNeutralVariantIsTaggedDirectly) {
  const Variant v = PushFor(std::nullopt);
  // Forgets the PUT requests made by PushFor, which would otherwise be counted below.
  fake_->ClearRequests();
  Recorder rec;
  ASSERT_FALSE(Release(rec.Context(), Ref("2.0"), {v}, Anonymous()));
  // Equal digests mean that the new tag serves the variant's manifest byte for byte.
  EXPECT_EQ(base::SHA256Digest(*fake_->Manifest("demo/tool", "2.0")), v.Digest);
  EXPECT_THAT(rec.lines, ElementsAre(fmt::format("  confirmed {} (platform-neutral)", v.Digest),
                                     fmt::format("tagging {} as 2.0", v.Digest)));
  // An index would be pushed under its digest before being tagged; direct tagging makes no such
  // request.
  EXPECT_EQ(fake_->Count("PUT", "/manifests/sha256:"), 0);
}

TEST_F(ReleaseTest, OneVariantWithAPlatformStillGetsAnIndex) {
  const Variant v = PushFor(P("linux", "arm64", "v8"));
  // The reference has no tag here, so the release must land under "latest".
  ASSERT_FALSE(Release(kBg, fake_->host() + "/demo/tool", {v}, Anonymous()));
  base::Result<oci::Index> index = oci::DecodeIndex(*fake_->Manifest("demo/tool", "latest"));
  ASSERT_TRUE(index);
  ASSERT_EQ(index->manifests.size(), 1u);
  EXPECT_EQ(index->manifests[0].digest, v.Digest);
  EXPECT_EQ(index->manifests[0].platform->variant, "v8");
  // Platforms are stated per entry, so the index as a whole must not claim one.
  EXPECT_FALSE(index->annotations.contains(std::string(kAnnotationPlatform)));
}

TEST_F(ReleaseTest, AMissingVariantStopsTheReleaseBeforeAnyWrite) {
  // The present variant comes first in the list, so the release fails after one successful check
  // and not at the very start.
  const Variant present = PushFor(P("linux", "amd64"));
  Variant absent = present;
  absent.Digest = base::SHA256Digest("never pushed");
  absent.Platform = P("darwin", "arm64");
  fake_->ClearRequests();
  base::Error err = Release(kBg, Ref(), {present, absent}, Anonymous());
  EXPECT_EQ(err.message(),
            fmt::format("variant {} (darwin/arm64) was not found in 1.0; push it before releasing",
                        absent.Digest));
  // Zero PUTs although the first variant was confirmed: checking and writing are not interleaved.
  EXPECT_EQ(fake_->Count("PUT", ""), 0);

  Variant bad = present;
  // A malformed digest makes the existence check itself fail, which is a different error from "was
  // not found". The kind must still be recognisable through the added "check variant" text.
  bad.Digest = "sha256:../../x";
  err = Release(kBg, Ref(), {bad}, Anonymous());
  EXPECT_THAT(err.message(), StartsWith("check variant sha256:../../x: "));
  EXPECT_TRUE(base::Is(err, oci::ErrInvalidDigest)) << err.message();

  fake_->ClearRequests();
  EXPECT_EQ(Release(kBg, Ref(), {}, Anonymous()).message(),
            "release requires at least one variant");
  // An empty list is rejected before the registry is contacted.
  EXPECT_THAT(fake_->Requests(), IsEmpty());
}

TEST_F(ReleaseTest, ContainerImageVariantsGiveAnIndexWithTheirAnnotations) {
  // The image config media type is what makes this a container image. The keys "vendor" and "x"
  // show that its annotations are copied whole and not filtered.
  const Blob image = PutArtifact(*fake_, "demo/tool", "", {}, "", {{"vendor", "acme"}, {"x", "y"}},
                                 std::string(oci::kMediaTypeImageConfig));
  // Filled in by hand because the image is put straight into the registry, without PushVariant.
  const Variant v{.Platform = P("linux", "amd64"),
                  .Digest = image.desc.digest,
                  .Size = image.desc.size,
                  .MediaType = std::string(oci::kMediaTypeImageManifest)};
  ASSERT_FALSE(Release(kBg, Ref(), {v}, Anonymous()));
  base::Result<oci::Index> index = oci::DecodeIndex(*fake_->Manifest("demo/tool", "1.0"));
  ASSERT_TRUE(index);
  EXPECT_EQ(index->artifact_type, "");
  EXPECT_EQ(index->annotations, (std::map<std::string, std::string>{
                                    {"org.opencontainers.image.created", "2025-01-31T09:15:00Z"},
                                    {"vendor", "acme"},
                                    {"x", "y"}}));
}

// Each case breaks one request of the same release, in the order they are made: reading the first
// manifest, pushing the index, tagging it. The error prefix must name the step that failed.
TEST_F(ReleaseTest, TheFirstVariantIsReadVerified) {
  const Variant v = PushFor(P("linux", "amd64"));
  struct Case {
    FakeRegistry::FaultRule fault;
    std::string want_prefix;
  };
  const Case cases[] = {
      {{.fault = FakeRegistry::Fault::kWrongDigest, .method = "GET", .path = v.Digest},
       "read variant " + v.Digest + ": "},
      {{.fault = FakeRegistry::Fault::kStatus, .method = "GET", .path = v.Digest, .status = 403},
       "fetch variant " + v.Digest + ": "},
      {{.fault = FakeRegistry::Fault::kStatus,
        .method = "PUT",
        .path = "/manifests/sha256:",
        .status = 403},
       "push index: "},
      {{.fault = FakeRegistry::Fault::kStatus,
        .method = "PUT",
        .path = "/manifests/1\\.0$",
        .status = 403},
       "tag 1.0: "},
  };
  for (const Case& c : cases) {
    fake_->Inject(c.fault);
    base::Error err = Release(kBg, Ref(), {v}, Anonymous());
    EXPECT_THAT(err.message(), StartsWith(c.want_prefix));
    // A rule left over would mean that the intended request was not made, and it could also
    // disturb the next case.
    EXPECT_EQ(fake_->FaultsLeft(), 0);
  }
  // Stored under its true digest and length, 14 bytes, so it passes verification and fails only
  // when decoded as a manifest.
  const std::string garbage = "not a manifest";
  const std::string digest =
      fake_->PutManifest("demo/tool", "", oci::kMediaTypeImageManifest, garbage);
  base::Error err = Release(kBg, Ref(),
                            {{.Platform = P("linux", "amd64"),
                              .Digest = digest,
                              .Size = static_cast<int64_t>(garbage.size()),
                              .MediaType = std::string(oci::kMediaTypeImageManifest)}},
                            Anonymous());
  EXPECT_THAT(err.message(), StartsWith("parse variant " + digest + ": "));
}

TEST(VariantFile, NeverWrittenThroughALink) {
  TempDir dir;
  const std::string target = dir.Put("kept", "old");
  // The descriptor's name is a link to an existing file. Following it with O_TRUNC would empty
  // that file, so the write has to fail and "old" has to survive.
  ASSERT_EQ(::symlink(target.c_str(), dir.Path("neutral.json").c_str()), 0);
  EXPECT_TRUE(WriteVariant(dir.Path("neutral.json"), Variant{.Digest = base::SHA256Digest("m")}));
  EXPECT_EQ(dir.Read("kept"), "old");
}

TEST(VariantFile, WrittenAndReadBack) {
  TempDir dir;
  const std::string digest = base::SHA256Digest("m");
  const Variant neutral{
      .Digest = digest, .Size = 1234, .MediaType = "application/vnd.oci.image.manifest.v1+json"};
  ASSERT_FALSE(WriteVariant(dir.Path("neutral.json"), neutral));
  // The exact text shows that an absent platform is left out and not written as null, and that the
  // file ends in a newline.
  EXPECT_EQ(dir.Read("neutral.json"),
            fmt::format("{{\n  \"digest\": \"{}\",\n  \"size\": 1234,\n  \"media_type\": "
                        "\"application/vnd.oci.image.manifest.v1+json\"\n}}\n",
                        digest));
  EXPECT_EQ(ModeOf(dir.Path("neutral.json")), 0644u);
  base::Result<Variant> back = ReadVariant(dir.Path("neutral.json"));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, neutral);

  const Variant arm{.Platform = P("linux", "arm64"),
                    .Digest = digest,
                    .Size = 7,
                    .MediaType = "application/vnd.oci.image.manifest.v1+json"};
  ASSERT_FALSE(WriteVariant(dir.Path("neutral.json"), arm));  // replaces the file
  // The platform comes first in the file, with os before arch.
  EXPECT_THAT(
      dir.Read("neutral.json"),
      StartsWith("{\n  \"platform\": {\n    \"os\": \"linux\",\n    \"arch\": \"arm64\"\n  },\n"));
  back = ReadVariant(dir.Path("neutral.json"));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, arm);

  // Covers two rules at once: the unknown member "builder" is skipped, and the missing platform
  // leaves the field unset.
  dir.Put("extra.json", R"({"digest":"sha256:x","size":3,"media_type":"m","builder":"ci-7"})");
  back = ReadVariant(dir.Path("extra.json"));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, (Variant{.Digest = "sha256:x", .Size = 3, .MediaType = "m"}));

  dir.Put("bad.json", "not json");
  EXPECT_THAT(ReadVariant(dir.Path("bad.json")).error().message(), StartsWith("json: "));
  // There is no digest here, yet the error is about size, so absent members are accepted while
  // wrongly typed ones are not.
  dir.Put("wrong.json", R"({"size":"big"})");
  EXPECT_THAT(ReadVariant(dir.Path("wrong.json")).error().message(), HasSubstr("size"));
  // The file system error keeps its kind, so a caller can tell a missing file from a malformed
  // one.
  EXPECT_TRUE(base::fs::IsNotExist(ReadVariant(dir.Path("missing.json")).error()));
}

}  // namespace
}  // namespace qob::ociclient
