// Image layouts: the readers on hand-made layouts, the pushes against a
// real registry (docker-registry on loopback) read back by skopeo, and
// layouts that try to reach outside themselves or carry wrong blobs.

#include "internal/ociclient/layout.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/base/fs.hpp"
#include "core/base/fs_by_path.hpp"
#include "internal/oci/errors.hpp"
#include "internal/ociclient/describe.hpp"
#include "internal/ociclient/image_fixtures.hpp"
#include "internal/ociclient/referrers.hpp"
#include "internal/ociclient/release.hpp"
#include "internal/ociclient/tags.hpp"

namespace qob::ociclient {
namespace {

using ::testing::Contains;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using namespace testing;

// The order matters: tests below take images[1] and variants[1] to be linux/arm64/v8, and Describe
// is expected to list amd64 first.
const std::vector<oci::Platform> kTwo = {OCIPlatform("linux", "amd64"),
                                         OCIPlatform("linux", "arm64", "v8")};

class LayoutReadTest : public ClientTest {
 protected:
  // index.json of dir holding entries.
  void WriteTop(const std::string& dir, const std::vector<oci::Descriptor>& entries) {
    oci::Index top;
    top.media_type = std::string(oci::kMediaTypeImageIndex);
    // The entries go in as given, so a test can name blobs that do not exist or digests that are
    // malformed.
    top.manifests = entries;
    ASSERT_FALSE(base::fs::MkdirAll(dir));
    ASSERT_FALSE(base::fs::WriteFile(dir + "/index.json", EncodedIndex(top).bytes));
  }
  // Takes the descriptor by value, so the caller's own stays untagged and can stand beside its
  // tagged copies in one index.
  static oci::Descriptor Named(oci::Descriptor d, const std::string& tag) {
    d.annotations[std::string(kAnnotationRefName)] = tag;
    return d;
  }
  tests::support::TempDir dir_;
};

TEST_F(LayoutReadTest, IsLayoutLooksOnlyForTheMarker) {
  // The marker is made as a directory here, since an entry of any kind counts.
  ASSERT_FALSE(base::fs::MkdirAll(dir_.Path("odd/oci-layout")));
  EXPECT_TRUE(IsLayout(dir_.Path("odd")));
  MakeBundle(dir_.Path("bundle"), "demo/tool", "1.0", {{"x", "x"}});
  EXPECT_FALSE(IsLayout(dir_.Path("bundle")));
  EXPECT_FALSE(IsLayout(dir_.Path("missing")));
}

TEST_F(LayoutReadTest, LayoutTagCountsTaggedEntries) {
  const ImageIndex idx = MakeImageIndex(kTwo, false);
  WriteLayout(dir_.Path("one"), idx, "1.0");
  base::Result<std::string> tag = LayoutTag(dir_.Path("one"));
  ASSERT_TRUE(tag) << tag.error().message();
  EXPECT_EQ(*tag, "1.0");

  // Three entries, two of them tagged: the message must say 2, so the untagged one is not counted.
  WriteTop(dir_.Path("two"),
           {Named(idx.index.desc, "a"), Named(idx.index.desc, "b"), idx.index.desc});
  EXPECT_EQ(LayoutTag(dir_.Path("two")).error().message(),
            "image layout " + dir_.Path("two") + " names 2 images, want exactly one");
  // One entry without a tag gives 0, not 1: the count is of tags, not of entries.
  WriteTop(dir_.Path("none"), {idx.index.desc});
  EXPECT_EQ(LayoutTag(dir_.Path("none")).error().message(),
            "image layout " + dir_.Path("none") + " names 0 images, want exactly one");
  // An array that is never closed fails to parse. Only the prefix is compared, as the rest is the
  // parser's wording.
  dir_.Put("bad/index.json", "[");
  EXPECT_THAT(LayoutTag(dir_.Path("bad")).error().message(), StartsWith("parse index.json: "));
  // The error for a missing layout must still be recognizable as "not exist", so that callers can
  // tell it from a broken one.
  EXPECT_TRUE(base::fs::IsNotExist(LayoutTag(dir_.Path("missing")).error()));
}

TEST_F(LayoutReadTest, LayoutPlatforms) {
  const ImageIndex idx = MakeImageIndex(kTwo, false, true);
  WriteLayout(dir_.Path("l"), idx, "1.0");
  base::Result<std::vector<Variant>> variants = LayoutPlatforms(dir_.Path("l"));
  ASSERT_TRUE(variants) << variants.error().message();
  ASSERT_EQ(variants->size(), 3u);  // the attestation entry has a platform too
  // Digest and size are those of the platform's image manifest, not of the index or the config.
  // The attestation entry does not shift the position of arm64, which stays at 1.
  EXPECT_EQ((*variants)[1], (Variant{.Platform = platform::Platform{"linux", "arm64", "v8"},
                                     .Digest = idx.images[1].manifest.desc.digest,
                                     .Size = idx.images[1].manifest.desc.size,
                                     .MediaType = std::string(oci::kMediaTypeImageManifest)}));

  // A single image manifest, as other tools write it, is no image index.
  WriteTop(dir_.Path("single"), {idx.images[0].manifest.desc});
  // No blob was written for this layout, so the refusal must come from the entry in index.json,
  // before its manifest is looked for.
  EXPECT_EQ(LayoutPlatforms(dir_.Path("single")).error().message(),
            "image layout " + dir_.Path("single") + " does not name exactly one image index");
}

TEST_F(LayoutReadTest, DigestsAreCheckedBeforeTheyBecomePaths) {
  // Taken as text, l/blobs/sha256/../../../outside climbs out of sha256, blobs and l and ends at
  // this file. It holds a well-formed empty index of 16 bytes, the size the descriptor gives, so
  // neither size nor parsing would be a reason to refuse it.
  dir_.Put("outside", "{\"manifests\":[]}");
  oci::Descriptor evil;
  evil.media_type = std::string(oci::kMediaTypeImageIndex);
  evil.digest = "sha256:../../../outside";
  evil.size = 16;
  WriteTop(dir_.Path("l"), {evil});
  base::Result<std::vector<Variant>> v = LayoutPlatforms(dir_.Path("l"));
  ASSERT_FALSE(v);
  // The kind of error matters: l has no blobs directory, so an attempt to open the path could fail
  // as well, but with another error than ErrInvalidDigest.
  EXPECT_TRUE(base::Is(v.error(), oci::ErrInvalidDigest)) << v.error().message();
}

TEST_F(LayoutReadTest, SymbolicLinksAreNotFollowed) {
  const ImageIndex idx = MakeImageIndex(kTwo, false);
  // The index blob replaced by a link to a copy of it outside the layout.
  WriteLayout(dir_.Path("file"), idx, "1.0");
  // substr(7) drops the "sha256:" prefix, as blob files are named by the hex digits alone.
  const std::string blob = dir_.Path("file/blobs/sha256/" + idx.index.desc.digest.substr(7));
  // The copy has exactly the index's bytes, so size and digest would match; only the link itself
  // can be the reason for the error.
  dir_.Put("elsewhere", idx.index.bytes);
  // The blob must go first, since symlink fails when the name is taken.
  ASSERT_EQ(::unlink(blob.c_str()), 0);
  ASSERT_EQ(::symlink(dir_.Path("elsewhere").c_str(), blob.c_str()), 0);
  base::Result<std::vector<Variant>> v = LayoutPlatforms(dir_.Path("file"));
  ASSERT_FALSE(v);
  EXPECT_THAT(v.error().message(), HasSubstr("a symbolic link in an image layout"));

  // The blobs directory a link to another layout's.
  WriteLayout(dir_.Path("real"), idx, "1.0");
  // The directory and its marker are real; blobs and index.json are links into an intact layout.
  // LayoutTag needs only index.json, so that link is the one it reports.
  ASSERT_FALSE(base::fs::MkdirAll(dir_.Path("dir")));
  dir_.Put("dir/oci-layout", "{}");
  ASSERT_EQ(::symlink(dir_.Path("real/blobs").c_str(), dir_.Path("dir/blobs").c_str()), 0);
  ASSERT_EQ(::symlink(dir_.Path("real/index.json").c_str(), dir_.Path("dir/index.json").c_str()),
            0);
  EXPECT_THAT(LayoutTag(dir_.Path("dir")).error().message(),
              HasSubstr("a symbolic link in an image layout"));
  EXPECT_FALSE(PushLayout(kBg, "127.0.0.1:1/x:1", dir_.Path("dir"), "1.0", Anonymous()));
}

class LayoutPushTest : public LoopbackRegistryTest {};

TEST_F(LayoutPushTest, PushWholeThenAgainUploadsNothing) {
  const ImageIndex idx = MakeImageIndex(kTwo, false);
  const std::string layout = dir_.Path("layout");
  WriteLayout(layout, idx, "1.0");

  Recorder first;
  // Two tags are in play: "1.0" selects the image in the layout, while v1 from the reference is
  // the tag set in the registry.
  base::Result<oci::Descriptor> root =
      PushLayout(first.Context(), Ref("team/img:v1"), layout, "1.0", Anonymous());
  ASSERT_TRUE(root) << root.error().message();
  EXPECT_EQ(root->digest, idx.index.desc.digest);
  // In these fixtures blobs[0] of an image is its config and blobs[1] its layer.
  const oci::Descriptor& config = idx.images[0].blobs[0].desc;
  EXPECT_THAT(first.lines, Contains(fmt::format("  uploading config {} ({} bytes)", config.digest,
                                                config.size)));
  EXPECT_THAT(first.lines, Contains(fmt::format("  uploading index {} ({} bytes)",
                                                idx.index.desc.digest, idx.index.desc.size)));
  EXPECT_EQ(first.lines.size(), 7u);  // 2 configs, 2 layers, 2 manifests, 1 index

  // Compared byte for byte: an index encoded anew on the way could differ and would then have
  // another digest.
  EXPECT_EQ(SkopeoRaw("team/img:v1"), idx.index.bytes);
  // Has another tool write a layout, which LayoutTag must read as well. The override picks the
  // arm64 image from the index whatever the host is.
  Skopeo({"copy", "--src-tls-verify=false", "docker://" + Ref("team/img:v1"),
          "oci:" + dir_.Path("copied") + ":v1", "--override-arch", "arm64"});
  base::Result<std::string> copied_tag = LayoutTag(dir_.Path("copied"));
  ASSERT_TRUE(copied_tag) << copied_tag.error().message();
  EXPECT_EQ(*copied_tag, "v1");

  Recorder second;
  ASSERT_TRUE(PushLayout(second.Context(), Ref("team/img:v2"), layout, "1.0", Anonymous()));
  // ElementsAre allows this one line only: when the registry has the root, nothing below it is
  // reported, neither uploaded nor skipped.
  EXPECT_THAT(second.lines, ElementsAre(fmt::format("  already present: index {} (skip)",
                                                    idx.index.desc.digest)));
  // The tag v2 must exist although nothing was uploaded for it.
  base::Result<TagDetails> d = Describe(kBg, Ref("team/img"), "v2", Anonymous());
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Digest, idx.index.desc.digest);
  EXPECT_EQ(d->Type, "image");
}

TEST_F(LayoutPushTest, PushPerPlatformThenRelease) {
  const ImageIndex idx = MakeImageIndex(kTwo, false);
  const std::string layout = dir_.Path("layout");
  WriteLayout(layout, idx, "1.0");
  base::Result<std::vector<Variant>> variants =
      PushLayoutVariants(kBg, Ref("team/img:ignored"), layout, Anonymous());
  ASSERT_TRUE(variants) << variants.error().message();
  ASSERT_EQ(variants->size(), 2u);
  base::Result<std::vector<std::string>> tags = ListTags(kBg, Ref("team/img"), Anonymous());
  // A repository without tags may be answered with an error or with an empty list; either passes.
  EXPECT_TRUE(!tags || tags->empty());  // nothing tagged, the index not pushed
  // Read by digest, the only way to reach an image that has no tag.
  EXPECT_EQ(SkopeoRaw("team/img@" + (*variants)[1].Digest), idx.images[1].manifest.bytes);

  // Release gets the variants just as the push returned them, so their digests and sizes must fit
  // the manifests now in the registry.
  ASSERT_FALSE(Release(kBg, Ref("team/img:1.0"), *variants, Anonymous()));
  base::Result<TagDetails> d = Describe(kBg, Ref("team/img"), "1.0", Anonymous());
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_THAT(d->Platforms, ElementsAre("linux/amd64", "linux/arm64/v8"));
  EXPECT_EQ(d->Type, "image");
  Skopeo({"copy", "--src-tls-verify=false", "docker://" + Ref("team/img:1.0"),
          "oci:" + dir_.Path("copied") + ":1.0"});
}

TEST_F(LayoutPushTest, PlatformlessIndexPushesNothing) {
  // With no platforms there is nothing to push, which is a success with an empty list, not an
  // error.
  ImageIndex idx = MakeImageIndex({}, false);
  WriteLayout(dir_.Path("l"), idx, "1.0");
  base::Result<std::vector<Variant>> v =
      PushLayoutVariants(kBg, Ref("team/x"), dir_.Path("l"), Anonymous());
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_THAT(*v, IsEmpty());
}

TEST_F(LayoutPushTest, MissingTagsAndBlobs) {
  const ImageIndex idx = MakeImageIndex(kTwo, false);
  const std::string layout = dir_.Path("layout");
  WriteLayout(layout, idx, "1.0");
  const std::string want = "image layout " + layout + " has no image tagged \"2.0\"";
  EXPECT_EQ(PushLayout(kBg, Ref("team/img"), layout, "2.0", Anonymous()).error().message(), want);

  // Removes the arm64 layer. The tag "1.0" is still in index.json, yet PushLayout reports it with
  // the same message as an unknown tag.
  ASSERT_EQ(
      ::unlink((layout + "/blobs/sha256/" + idx.images[1].blobs[1].desc.digest.substr(7)).c_str()),
      0);
  EXPECT_EQ(PushLayout(kBg, Ref("team/img"), layout, "1.0", Anonymous()).error().message(),
            "image layout " + layout + " has no image tagged \"1.0\"");
  base::Result<std::vector<Variant>> v =
      PushLayoutVariants(kBg, Ref("team/img"), layout, Anonymous());
  ASSERT_FALSE(v);
  // The push by platform says which image failed: amd64 is still whole, so the error names arm64.
  EXPECT_THAT(v.error().message(), StartsWith("push linux/arm64/v8 image: "));
  EXPECT_THAT(
      PushLayout(kBg, Ref("team/img"), dir_.Path("nothing"), "1.0", Anonymous()).error().message(),
      StartsWith("open image layout " + dir_.Path("nothing") + ": "));
}

TEST_F(LayoutPushTest, BlobsAreVerifiedWhileTheyArePushed) {
  const ImageIndex idx = MakeImageIndex(kTwo, false);
  const std::string layout = dir_.Path("layout");
  WriteLayout(layout, idx, "1.0");
  const oci::Descriptor& layer = idx.images[0].blobs[1].desc;
  std::string bytes = idx.images[0].blobs[1].bytes;
  // Flipping one bit keeps the size, so only hashing the content can reveal the change. The file
  // keeps the name of the original digest.
  bytes[0] ^= 1;
  dir_.Put("layout/blobs/sha256/" + layer.digest.substr(7), bytes);
  base::Result<oci::Descriptor> r = PushLayout(kBg, Ref("team/img:1"), layout, "1.0", Anonymous());
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), oci::ErrMismatchedDigest)) << r.error().message();

  // Now the original bytes with one more at the end: the content is right up to the descriptor's
  // size, and the push must still fail.
  dir_.Put("layout/blobs/sha256/" + layer.digest.substr(7), idx.images[0].blobs[1].bytes + "x");
  r = PushLayout(kBg, Ref("team/img:1"), layout, "1.0", Anonymous());
  ASSERT_FALSE(r);
  // Both failed pushes aimed at this tag; neither may leave it behind.
  EXPECT_FALSE(Resolve(kBg, Ref("team/img:1"), Anonymous()));
}

}  // namespace
}  // namespace qob::ociclient
