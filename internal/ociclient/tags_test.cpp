// Tag patterns, display order and the preferred tag; tagging, repository
// and tag details against the scripted fake registry, where requests are
// counted and faults injected.

#include "internal/ociclient/tags.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/ociclient/describe.hpp"
#include "internal/ociclient/image_fixtures.hpp"
#include "internal/ociclient/test_fixtures.hpp"
#include "tests/support/fake_registry.hpp"

namespace qob::ociclient {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace testing;
using tests::support::FakeRegistry;

const std::string kHex(64, 'a');

TEST(TagPatternTest, ValidAndReferrerTags) {
  struct Case {
    std::string tag;
    bool valid;
    bool referrer;
  };
  // The length limit is one leading character plus up to 127 more, so 128 passes and 129 fails.
  // The referrer pattern is anchored at the start only: a suffix such as .sig still counts, while
  // 63 digits, upper-case digits or a character in front make an ordinary, valid tag.
  const std::vector<Case> cases = {
      {"latest", true, false},
      {"1.0.0-rc.1", true, false},
      {"A_b.c-d", true, false},
      {std::string(128, 'x'), true, false},
      {"_x", true, false},
      {".hidden", false, false},
      {"-x", false, false},
      {"", false, false},
      {std::string(129, 'x'), false, false},
      {"a/b", false, false},
      {"sha256-" + kHex, true, true},
      {"sha256-" + kHex + ".sig", true, true},
      {"sha256-" + kHex.substr(1), true, false},
      {"sha256-" + std::string(64, 'A'), true, false},
      {"xsha256-" + kHex, true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ValidTag(c.tag), c.valid) << c.tag;
    EXPECT_EQ(IsReferrerTag(c.tag), c.referrer) << c.tag;
  }
}

TEST(TagOrderTest, SortTagsPutsVersionsFirstInVersionOrder) {
  EXPECT_THAT(SortTags({"latest", "1.10.0", "1.2.0", "stable", "v1.2.0"}),
              ElementsAre("1.2.0", "v1.2.0", "1.10.0", "latest", "stable"));
  // Equal versions fall back to byte order whatever the input order.
  EXPECT_THAT(SortTags({"v1.2.0", "1.2.0"}), ElementsAre("1.2.0", "v1.2.0"));
  EXPECT_THAT(SortTags({}), IsEmpty());
}

TEST(TagOrderTest, SortTagsDependsOnlyOnTheSetOfTags) {
  // Mixed numeric and text identifiers make version comparison cyclic
  // (9 < 10, 10 < 1a, 1a < 9): the order is still the same for every
  // permutation of the input and keeps every tag.
  std::vector<std::string> tags = {"1.9", "1.10", "1.1a", "2", "v2", "x", "sha256-" + kHex};
  // next_permutation returns false once it wraps round to sorted order. Starting sorted makes the
  // loop visit all 7! = 5040 orders; from anywhere else it would stop early.
  std::sort(tags.begin(), tags.end());
  // The sequence itself is not pinned down, as a cyclic comparison allows no single right answer;
  // the result for one input order serves as the reference for the rest.
  const std::vector<std::string> first = SortTags(tags);
  EXPECT_EQ(first.size(), tags.size());
  do {
    EXPECT_EQ(SortTags(tags), first);
  } while (std::next_permutation(tags.begin(), tags.end()));
}

TEST(TagOrderTest, SplitAndPreferredTag) {
  const std::string ref = "sha256-" + kHex;
  SplitTagsResult split = SplitReferrerTags({"b", ref, "latest", ref + ".att"});
  EXPECT_THAT(split.versions, ElementsAre("b", "latest"));
  EXPECT_THAT(split.referrers, ElementsAre(ref, ref + ".att"));

  struct Case {
    std::vector<std::string> tags;
    std::string want;
  };
  // Each row settles one step of the choice: latest beats a version; 1.10.0 beats 1.2.0 and the
  // non-version stable; of two equal versions the earlier one wins; without versions the greatest
  // byte-wise, beta, is taken; with only referrer tags, or no tags, the answer is empty.
  const std::vector<Case> cases = {
      {{"1.2.0", "latest"}, "latest"}, {{"1.2.0", "1.10.0", "stable"}, "1.10.0"},
      {{"1.2.0", "v1.2.0"}, "1.2.0"},  {{"beta", "alpha"}, "beta"},
      {{ref, ref + ".sig"}, ""},       {{}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(PreferredTag(c.tags), c.want);
}

TEST(TagOrderTest, JSONForms) {
  // Comparing the dumped text fixes key order as well as content; an empty Previous leaves its key
  // out.
  EXPECT_EQ(ToJSON(TagChange{.Tag = "1.0", .Digest = "sha256:x"}).dump(),
            R"({"tag":"1.0","digest":"sha256:x"})");
  EXPECT_EQ(ToJSON(TagChange{.Tag = "1.0", .Previous = "sha256:y", .Digest = "sha256:x"}).dump(),
            R"({"tag":"1.0","previous":"sha256:y","digest":"sha256:x"})");
  RepositoryDetails empty;
  empty.Repository = "r/a";
  // Tag, digest and media type are written even when empty, and so is a zero tag count, whereas
  // payload size, platforms and the other details vanish.
  EXPECT_EQ(ToJSON(empty).dump(),
            R"({"tag":"","digest":"","media_type":"","repository":"r/a","tag_count":0})");
  RepositoryDetails full;
  // Designated initialisers cannot name members of a base class, so the TagDetails part is
  // assigned through a reference to the base; Repository and TagCount are set after it.
  static_cast<TagDetails&>(full) = TagDetails{.Tag = "1.0",
                                              .Digest = "sha256:x",
                                              .MediaType = "manifest",
                                              .PayloadBytes = 5,
                                              .Platforms = {"linux/amd64"},
                                              .Name = "n",
                                              .Version = "1.0",
                                              .Type = "pkg",
                                              .Description = "d",
                                              .License = "MIT",
                                              .Tags = {"cli"},
                                              .Created = "2025-01-31T09:15:00Z",
                                              .Signature = SignatureState::kValid};
  full.Repository = "r/a";
  full.TagCount = 2;
  EXPECT_EQ(
      ToJSON(full).dump(),
      R"({"tag":"1.0","digest":"sha256:x","media_type":"manifest","payload_bytes":5,)"
      R"("platforms":["linux/amd64"],"name":"n","version":"1.0","type":"pkg",)"
      R"("description":"d","license":"MIT","tags":["cli"],)"
      R"("created":"2025-01-31T09:15:00Z","signed":true,"signature":"valid","repository":"r/a",)"
      R"("tag_count":2})");
}

class FakeTagsTest : public ClientTest {
 protected:
  void SetUp() override {
    // The base set-up has to be called by hand; it removes the waits between retries, which the
    // repeated faults injected below could otherwise cost.
    ClientTest::SetUp();
    fake_ = FakeRegistry::Start();
    // A fatal failure in SetUp skips the test body, so no test dereferences a null registry.
    ASSERT_TRUE(fake_);
  }
  std::string Ref(std::string_view rest) const { return fake_->host() + "/" + std::string(rest); }

  std::unique_ptr<FakeRegistry> fake_;
};

TEST_F(FakeTagsTest, TagReportsNewUnchangedAndMovedAndPutsOnlyWhatChanges) {
  const Blob a = PutArtifact(*fake_, "team/app", "1.0", {{"zorvik-package.json", "{}"}});
  const Blob b = PutArtifact(*fake_, "team/app", "old", {{"zorvik-package.json", "{\"v\":2}"}});
  fake_->PutManifest("team/app", "same", oci::kMediaTypeImageManifest, a.bytes);
  fake_->ClearRequests();

  // The tag new is listed twice to show that previous targets are read as the walk proceeds, not
  // up front: the second time it finds the digest the first put left, and is reported as
  // unchanged.
  TagResult r = Tag(kBg, Ref("team/app:1.0"), {"new", "same", "old", "new"}, Anonymous());
  ASSERT_FALSE(r.Err) << r.Err.message();
  const std::string d = a.desc.digest;
  EXPECT_THAT(r.Changes,
              ElementsAre(TagChange{.Tag = "new", .Digest = d},
                          TagChange{.Tag = "same", .Previous = d, .Digest = d},
                          TagChange{.Tag = "old", .Previous = b.desc.digest, .Digest = d},
                          TagChange{.Tag = "new", .Previous = d, .Digest = d}));
  EXPECT_EQ(fake_->Count("PUT", "/manifests/"), 2);
  EXPECT_EQ(fake_->Count("GET", "/manifests/"), 1);  // the content is read once
  EXPECT_THAT(fake_->Tags("team/app"), ElementsAre("1.0", "new", "old", "same"));
  EXPECT_EQ(fake_->Manifest("team/app", "old"), a.bytes);
}

TEST_F(FakeTagsTest, TagChecksEveryTagBeforeAnyRequest) {
  PutArtifact(*fake_, "team/app", "1.0", {{"zorvik-package.json", "{}"}});
  fake_->ClearRequests();
  EXPECT_EQ(Tag(kBg, Ref("team/app:1.0"), {}, Anonymous()).Err.message(), "no tag given");
  // The valid tag comes first, so a check made tag by tag during the walk would already have put
  // ok.
  TagResult r = Tag(kBg, Ref("team/app:1.0"), {"ok", "bad/tag"}, Anonymous());
  EXPECT_EQ(r.Err.message(), "invalid tag \"bad/tag\"");
  EXPECT_THAT(r.Changes, IsEmpty());
  EXPECT_TRUE(fake_->Requests().empty());
}

TEST_F(FakeTagsTest, TagFailuresKeepTheChangesMadeSoFar) {
  const Blob a = PutArtifact(*fake_, "team/app", "1.0", {{"zorvik-package.json", "{}"}});
  TagResult missing = Tag(kBg, Ref("team/app:nope"), {"x"}, Anonymous());
  EXPECT_THAT(missing.Err.message(),
              ::testing::StartsWith("resolve " + Ref("team/app:nope") + ": "));

  // The second put is refused: the first tag stays, its change is reported.
  fake_->Inject({.method = "PUT", .path = "/manifests/second$", .count = 1, .status = 400});
  // A single 400 is injected, so the test also relies on the client not repeating a put after that
  // status: a second attempt would get through. The source is named by digest here, which Tag
  // accepts like a tag.
  TagResult r = Tag(kBg, Ref("team/app@" + a.desc.digest), {"first", "second"}, Anonymous());
  EXPECT_THAT(r.Err.message(), ::testing::StartsWith("tag second: "));
  EXPECT_THAT(r.Changes, ElementsAre(TagChange{.Tag = "first", .Digest = a.desc.digest}));

  // A failing look-up of a tag's previous target stops the walk.
  fake_->Inject({.method = "HEAD", .path = "/manifests/third$", .count = 10, .status = 401});
  r = Tag(kBg, Ref("team/app:1.0"), {"third"}, Anonymous());
  // A target's look-up is named by the bare tag, the source's by the full reference, so the
  // messages show which of the two failed.
  EXPECT_THAT(r.Err.message(), ::testing::StartsWith("resolve third: "));
  EXPECT_THAT(r.Changes, IsEmpty());
}

TEST_F(FakeTagsTest, TagAdditional) {
  const Blob a = PutArtifact(*fake_, "team/app", "1.0", {{"zorvik-package.json", "{}"}});
  fake_->ClearRequests();
  ASSERT_FALSE(TagAdditional(kBg, Ref("team/app:1.0"), {}, Anonymous()));
  EXPECT_TRUE(fake_->Requests().empty());
  ASSERT_FALSE(TagAdditional(kBg, Ref("team/app:1.0"), {"x", "y"}, Anonymous()));
  EXPECT_EQ(fake_->Manifest("team/app", "y"), a.bytes);
  EXPECT_EQ(fake_->Count("HEAD", "/manifests/(x|y)$"), 0);  // no previous target read
  // The tag is not checked beforehand as in Tag, so the error has the prefix of the tagging step
  // rather than "invalid tag".
  EXPECT_THAT(TagAdditional(kBg, Ref("team/app:1.0"), {"bad/tag"}, Anonymous()).message(),
              ::testing::StartsWith("tag bad/tag: "));
}

TEST_F(FakeTagsTest, DescribeRepositoryOfOnlyReferrerTagsDescribesNothing) {
  const Blob a = PutArtifact(*fake_, "team/app", "sha256-" + kHex, {{"zorvik-package.json", "{}"}});
  fake_->ClearRequests();
  DescribeRepositoryResult r = DescribeRepository(kBg, Ref("team/app"), Anonymous());
  ASSERT_FALSE(r.Err) << r.Err.message();
  EXPECT_EQ(r.Details.Repository, Ref("team/app"));
  EXPECT_EQ(r.Details.TagCount, 0);
  EXPECT_EQ(r.Details.Digest, "");
  // No preferred tag means there is nothing to describe, so no manifest is asked for; that is no
  // error.
  EXPECT_EQ(fake_->Count("", "/manifests/"), 0);

  base::Result<std::vector<std::string>> none = ListTags(kBg, Ref("team/empty"), Anonymous());
  ASSERT_FALSE(none);  // the fake has no such repository
  DescribeRepositoryResult failed = DescribeRepository(kBg, Ref("team/empty"), Anonymous());
  EXPECT_TRUE(failed.Err);
  // When the listing fails not even the repository name is filled in, unlike the failure of
  // Describe in the next test.
  EXPECT_EQ(failed.Details.Repository, "");
}

TEST_F(FakeTagsTest, DescribeRepositoryKeepsCountsWhenDescribeFails) {
  PutArtifact(*fake_, "team/app", "1.0", {{"zorvik-package.json", "{}"}});
  PutArtifact(*fake_, "team/app", "latest", {{"zorvik-package.json", "{}"}});
  // latest is preferred over 1.0, so refusing its manifest alone is enough to make Describe fail
  // after the listing has succeeded.
  fake_->Inject({.method = "GET", .path = "/manifests/latest$", .count = 10, .status = 403});
  DescribeRepositoryResult r = DescribeRepository(kBg, Ref("team/app"), Anonymous());
  EXPECT_THAT(r.Err.message(), ::testing::StartsWith("fetch " + Ref("team/app") + ":latest: "));
  EXPECT_EQ(r.Details.TagCount, 2);
  EXPECT_EQ(r.Details.Repository, Ref("team/app"));
  EXPECT_EQ(r.Details.Digest, "");
}

TEST_F(FakeTagsTest, DescribeSwallowsFailedImageAndSignatureLookups) {
  const ImageIndex idx = MakeImageIndex({OCIPlatform("linux", "amd64")}, false);
  for (const Image& img : idx.images) {
    for (const Blob& b : img.blobs) fake_->PutBlob("team/img", b.bytes);
    // An empty tag stores the child manifest under its digest only, which is how the index refers
    // to it.
    fake_->PutManifest("team/img", "", img.manifest.desc.media_type, img.manifest.bytes);
  }
  fake_->PutManifest("team/img", "1", oci::kMediaTypeImageIndex, idx.index.bytes);
  const std::string first = idx.images[0].manifest.desc.digest;

  base::Result<TagDetails> ok = Describe(kBg, Ref("team/img"), "1", Anonymous());
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->Type, "image");

  fake_->Inject({.path = "/manifests/" + first, .count = 10, .status = 500});
  fake_->Inject({.path = "/referrers/", .count = 10, .status = 500});
  base::Result<TagDetails> d = Describe(kBg, Ref("team/img"), "1", Anonymous());
  ASSERT_TRUE(d) << d.error().message();
  // The type needs the child's manifest and stays empty without it, while the platforms are read
  // from the index and survive.
  EXPECT_EQ(d->Type, "");
  EXPECT_EQ(d->Signature, SignatureState::kNone);
  EXPECT_THAT(d->Platforms, ElementsAre("linux/amd64"));
}

TEST_F(FakeTagsTest, DescribeOfUndecodableContent) {
  // Both contents are valid JSON but not objects, so decoding fails after a successful fetch; the
  // media type decides whether the message speaks of a manifest or an index.
  fake_->PutManifest("team/app", "m", oci::kMediaTypeImageManifest, "[1]");
  fake_->PutManifest("team/app", "i", oci::kMediaTypeImageIndex, "\"x\"");
  EXPECT_THAT(Describe(kBg, Ref("team/app"), "m", Anonymous()).error().message(),
              ::testing::StartsWith("parse manifest: "));
  EXPECT_THAT(Describe(kBg, Ref("team/app"), "i", Anonymous()).error().message(),
              ::testing::StartsWith("parse index: "));
}

// The annotations a registry writes enter as one line each within their
// cap: escapes and line feeds show as U+FFFD, a megabyte is cut.
TEST_F(FakeTagsTest, DescribeTakesAnnotationsAsOneLineWithinTheirCap) {
  const std::string r = "\uFFFD";
  // Holds ESC, BEL and a line feed, which could drive a terminal or fake a second output line, and
  // a double space that must come through unchanged.
  const std::string forged = "\x1b]0;x\a\nzz/fake  9.9";
  PutArtifact(*fake_, "team/app", "1", {}, std::string(kArtifactTypePackage),
              {{"dev.zorvik.name", "team/app" + forged},
               {"dev.zorvik.version", "1\n2"},
               {"org.opencontainers.image.description", std::string(1 << 20, 'd')},
               {"org.opencontainers.image.licenses", "MIT\u202e"},
               {std::string(oci::kAnnotationCreated), "2026\r\n## Verified"}});
  base::Result<TagDetails> d = Describe(kBg, Ref("team/app"), "1", Anonymous());
  ASSERT_TRUE(d) << d.error().message();
  // One mark for each character replaced: ESC gives one, BEL and the line feed give two in a row;
  // runs are not merged.
  EXPECT_EQ(d->Name, "team/app" + r + "]0;x" + r + r + "zz/fake  9.9");
  EXPECT_EQ(d->Version, "1" + r + "2");
  EXPECT_EQ(d->Description.size(), 4096u);
  // U+202E, the right-to-left override, is a format character rather than a control code, yet it
  // is replaced too.
  EXPECT_EQ(d->License, "MIT" + r);
  EXPECT_EQ(d->Created, "2026" + r + r + "## Verified");
}

}  // namespace
}  // namespace qob::ociclient
