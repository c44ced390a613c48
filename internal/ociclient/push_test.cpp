// Package artifact push against the scripted registry: the artifact's exact
// form, its progress lines, skipped blobs, variants, and refusals.

#include "internal/ociclient/push.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base/fs.hpp"
#include "core/base/hash.hpp"
#include "internal/oci/errors.hpp"
#include "internal/ociclient/internal.hpp"
#include "internal/ociclient/test_fixtures.hpp"
#include "tests/support/fake_registry.hpp"
#include "tests/support/temp_dir.hpp"

namespace qob::ociclient {
namespace {

using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using namespace testing;
using tests::support::FakeRegistry;
using tests::support::TempDir;

// Digest of the two bytes "{}", the config blob that every successful push in these tests refers
// to.
constexpr std::string_view kEmptyDigest =
    "sha256:44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a";

// Sizes and count appear literally in the expected progress lines: "alpha\n" is 6 bytes, the
// script 10 + 10 = 20. The tests also expect the layers in this order, so a change here must be
// carried over to them.
const std::vector<BundleFile> kPushed = {
    {"a.txt", "alpha\n", 0644},
    {"bin/tool", "#!/bin/sh\necho tool\n", 0755},
};

// Each test gets its own registry and its own directory, so tags, blobs and recorded requests
// never carry over from one test to the next.
class PushTest : public ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    fake_ = FakeRegistry::Start();
    // A fatal failure in SetUp keeps the test body from running, so the tests can use fake_
    // without checking it.
    ASSERT_TRUE(fake_);
  }
  std::string Ref(std::string_view tag = "1.0") const {
    return fmt::format("{}/demo/tool:{}", fake_->host(), tag);
  }

  std::unique_ptr<FakeRegistry> fake_;
  TempDir dir_;
};

// Compares the whole manifest as one string rather than field by field. The digest covers the
// exact bytes, so a changed key order or an added space would already make a different artifact.
TEST_F(PushTest, TheArtifactHasTheFixedForm) {
  const std::string bundle = dir_.Path("bundle");
  // With an empty Variant the platform annotation has two parts, "linux/amd64", and no trailing
  // slash.
  MakeBundle(bundle, "demo/tool", "1.0", kPushed,
             platform::Platform{.OS = "linux", .Arch = "amd64", .Variant = ""});
  base::Result<manifest::Manifest> pushed = Push(kBg, Ref(), bundle, Anonymous());
  ASSERT_TRUE(pushed) << pushed.error().message();
  EXPECT_EQ(pushed->Name, "demo/tool");

  const std::string pkg = dir_.Read("bundle/zorvik-package.json");
  // Builds the expected JSON of one layer from its content, so digest and size follow from the
  // bytes. Doubled braces are how fmt writes a single literal brace.
  auto layer = [](std::string_view media_type, std::string_view content, std::string_view title) {
    return fmt::format(
        R"({{"mediaType":"{}","digest":"{}","size":{},"annotations":{{"org.opencontainers.image.title":"{}"}}}})",
        media_type, base::SHA256Digest(content), content.size(), title);
  };
  // The annotation keys stand in sorted order, as the std::map they come from iterates:
  // "dev.zorvik.name" before "dev.zorvik.platform", and those before "org.opencontainers". A new
  // annotation has to be inserted at its sorted place.
  const std::string want =
      R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json",)"
      R"("artifactType":"application/vnd.zorvik.package.v1",)"
      R"("config":{"mediaType":"application/vnd.oci.empty.v1+json","digest":")" +
      std::string(kEmptyDigest) + R"(","size":2,"data":"e30="},"layers":[)" +
      layer(kMediaTypePackageManifest, pkg, "zorvik-package.json") + "," +
      layer(kMediaTypePayload, kPushed[0].content, "payload/a.txt") + "," +
      layer(kMediaTypePayload, kPushed[1].content, "payload/bin/tool") +
      R"(],"annotations":{"dev.zorvik.name":"demo/tool","dev.zorvik.platform":"linux/amd64",)"
      R"("dev.zorvik.type":"generic","dev.zorvik.version":"1.0",)"
      R"("org.opencontainers.image.created":"2025-01-31T09:15:00Z",)"
      R"("org.opencontainers.image.description":"test bundle",)"
      R"("org.opencontainers.image.licenses":"MIT"}})";
  EXPECT_EQ(fake_->Manifest("demo/tool", "1.0"), want);
  // The tag and the digest must lead to the same bytes, since tagging only adds a second name.
  EXPECT_EQ(fake_->Manifest("demo/tool", base::SHA256Digest(want)), want);

  // Every layer and the config are blobs, byte for byte.
  EXPECT_EQ(fake_->Blob("demo/tool", base::SHA256Digest(pkg)), pkg);
  for (const BundleFile& f : kPushed) {
    EXPECT_EQ(fake_->Blob("demo/tool", base::SHA256Digest(f.content)), f.content) << f.path;
  }
  EXPECT_EQ(fake_->Blob("demo/tool", kEmptyDigest), "{}");
}

// Pushes one bundle twice to the same registry, with the clock moved in between. The blobs depend
// on the bundle alone and are skipped the second time, while the manifest also holds the creation
// time and changes.
TEST_F(PushTest, ASecondPushUploadsNoBlobButANewManifest) {
  const std::string bundle = dir_.Path("bundle");
  MakeBundle(bundle, "demo/tool", "1.0", kPushed);
  const std::string pkg = dir_.Read("bundle/zorvik-package.json");

  Recorder first;
  ASSERT_TRUE(Push(first.Context(), Ref(), bundle, Anonymous()));
  const std::string digest1 = base::SHA256Digest(*fake_->Manifest("demo/tool", "1.0"));
  // The config's upload line comes after "pushing manifest" because pushManifest reports the
  // manifest before it copies the config. The config has no title and is listed by its digest.
  EXPECT_THAT(
      first.lines,
      ElementsAre("verified bundle demo/tool@1.0 (2 files)",
                  fmt::format("  uploading zorvik-package.json ({} bytes)", pkg.size()),
                  "  uploading payload/a.txt (6 bytes)", "  uploading payload/bin/tool (20 bytes)",
                  fmt::format("pushing manifest {}", digest1),
                  fmt::format("  uploading {} (2 bytes)", kEmptyDigest),
                  fmt::format("tagging {} as 1.0", digest1)));
  // One upload for the package manifest, two for the payload files and one for the config.
  EXPECT_EQ(fake_->Count("POST", "/blobs/uploads/"), 4);

  fake_->ClearRequests();
  // One second is enough to change the creation annotation; with the same time both pushes would
  // give equal digests and the check below would fail.
  SetClock(base::FixedClock(FixedTime().Add(std::chrono::seconds(1))));
  Recorder second;
  ASSERT_TRUE(Push(second.Context(), Ref(), bundle, Anonymous()));
  const std::string digest2 = base::SHA256Digest(*fake_->Manifest("demo/tool", "1.0"));
  EXPECT_NE(digest1, digest2);
  EXPECT_THAT(second.lines, ElementsAre("verified bundle demo/tool@1.0 (2 files)",
                                        "  already present: zorvik-package.json (skip)",
                                        "  already present: payload/a.txt (skip)",
                                        "  already present: payload/bin/tool (skip)",
                                        fmt::format("pushing manifest {}", digest2),
                                        fmt::format("  already present: {} (skip)", kEmptyDigest),
                                        fmt::format("tagging {} as 1.0", digest2)));
  // Both halves of an upload are counted, the POST that opens it and the PUT under the blob path,
  // so a skipped blob causes neither.
  EXPECT_EQ(fake_->Count("POST", "/blobs/uploads/"), 0);
  EXPECT_EQ(fake_->Count("PUT", "/blobs/"), 0);

  // The first manifest stays stored under its digest.
  EXPECT_TRUE(fake_->Manifest("demo/tool", digest1));
}

// The context carries only an event callback, so the progress lines have no receiver. The push
// must still succeed, and the list staying empty shows that the lines are not delivered as events
// instead.
TEST_F(PushTest, WithoutAProgressFunctionNothingIsReported) {
  const std::string bundle = dir_.Path("bundle");
  MakeBundle(bundle, "demo/tool", "1.0", kPushed);
  Recorder events_only;
  base::Context ctx =
      progress::With(kBg, [&](const progress::Event& e) { events_only.events.push_back(e); });
  ASSERT_TRUE(Push(ctx, Ref(), bundle, Anonymous()));
  EXPECT_THAT(events_only.events, IsEmpty());
}

TEST_F(PushTest, AReferenceWithoutTagIsTaggedLatest) {
  const std::string bundle = dir_.Path("bundle");
  MakeBundle(bundle, "demo/tool", "1.0", kPushed);
  ASSERT_TRUE(Push(kBg, fake_->host() + "/demo/tool", bundle, Anonymous()));
  EXPECT_THAT(fake_->Tags("demo/tool"), ElementsAre("latest"));
}

// Runs a platform-neutral package and one for linux/arm64/v8. The neutral one must have no
// platform annotation at all, not an empty one.
TEST_F(PushTest, VariantsAreUntaggedAndCarryThePlatform) {
  struct Case {
    std::optional<platform::Platform> platform;
    std::optional<std::string> annotation;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {platform::Platform{.OS = "linux", .Arch = "arm64", .Variant = "v8"}, "linux/arm64/v8"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // The counter gives each case a directory of its own, "bundle0" and "bundle1", so no files are
    // left over from the case before.
    const std::string bundle = dir_.Path(fmt::format("bundle{}", n++));
    MakeBundle(bundle, "demo/tool", "1.0", kPushed, c.platform);
    // The tag in the reference must have no effect; the empty tag list at the end of the test
    // proves that "ignored" was not created.
    base::Result<PushedVariant> pushed =
        PushVariant(kBg, fake_->host() + "/demo/tool:ignored", bundle, Anonymous());
    ASSERT_TRUE(pushed) << pushed.error().message();
    EXPECT_EQ(pushed->Variant.Platform, c.platform);
    EXPECT_EQ(pushed->Variant.MediaType, oci::kMediaTypeImageManifest);
    std::optional<std::string> stored = fake_->Manifest("demo/tool", pushed->Variant.Digest);
    ASSERT_TRUE(stored);
    EXPECT_EQ(pushed->Variant.Size, static_cast<int64_t>(stored->size()));
    base::Result<oci::Manifest> m = oci::DecodeManifest(*stored);
    ASSERT_TRUE(m);
    auto it = m->annotations.find(std::string(kAnnotationPlatform));
    // A missing annotation becomes nullopt, so one comparison covers both cases.
    EXPECT_EQ(it == m->annotations.end() ? std::nullopt : std::optional(it->second), c.annotation);
  }
  EXPECT_THAT(fake_->Tags("demo/tool"), IsEmpty());
}

// Covers a payload file changed after the bundle was made and a bundle without any files. Both
// entry points must refuse them.
TEST_F(PushTest, ABundleThatFailsItsCheckSendsNothing) {
  const std::string changed = dir_.Path("changed");
  MakeBundle(changed, "demo/tool", "1.0", kPushed);
  // Overwrites the file after MakeBundle has described it, so the content no longer agrees with
  // the package manifest.
  dir_.Put("changed/payload/a.txt", "tampered\n");
  const std::string empty = dir_.Path("empty");
  MakeBundle(empty, "demo/tool", "1.0", {});

  for (const std::string& bundle : {changed, empty}) {
    base::Result<manifest::Manifest> pushed = Push(kBg, Ref(), bundle, Anonymous());
    ASSERT_FALSE(pushed) << bundle;
    base::Result<PushedVariant> variant =
        PushVariant(kBg, fake_->host() + "/demo/tool", bundle, Anonymous());
    ASSERT_FALSE(variant) << bundle;
    // Push and PushVariant share verifiedBundle, which passes the error on unchanged, so the
    // messages are equal.
    EXPECT_EQ(variant.error().message(), pushed.error().message());
  }
  EXPECT_THAT(Push(kBg, Ref(), changed, Anonymous()).error().message(),
              HasSubstr("integrity check failed for"));
  // Not even an existence query was sent, because the bundle check runs before the first request.
  EXPECT_THAT(fake_->Requests(), IsEmpty());
}

// Each case refuses a later step than the one before: first blob, manifest, tag. A case can only
// reach its step if the earlier ones now succeed, so the order of the cases matters and a fault
// must not outlast its own push.
TEST_F(PushTest, RefusalsOfTheRegistry) {
  const std::string bundle = dir_.Path("bundle");
  MakeBundle(bundle, "demo/tool", "1.0", kPushed);
  struct Case {
    std::string method, path;
    std::string want_prefix;
  };
  const Case cases[] = {
      {"PUT", "/blobs/uploads/",
       fmt::format("push blob {}: ", base::SHA256Digest(dir_.Read("bundle/zorvik-package.json")))},
      {"PUT", "/manifests/sha256:", "push manifest: "},
      {"PUT", "/manifests/1\\.0$", "tag 1.0: "},
  };
  for (const Case& c : cases) {
    fake_->Inject(
        {.fault = FakeRegistry::Fault::kStatus, .method = c.method, .path = c.path, .status = 403});
    base::Result<manifest::Manifest> pushed = Push(kBg, Ref(), bundle, Anonymous());
    ASSERT_FALSE(pushed) << c.path;
    EXPECT_THAT(pushed.error().message(), StartsWith(c.want_prefix));
    // The added prefix must not hide the status, so callers can still tell a 403 from other
    // failures.
    EXPECT_EQ(oci::StatusCode(pushed.error()), 403) << pushed.error().message();
  }
  // The refused tag left the manifest under its digest only; a retry
  // uploads no blob again.
  EXPECT_THAT(fake_->Tags("demo/tool"), IsEmpty());
  fake_->ClearRequests();
  ASSERT_TRUE(Push(kBg, Ref(), bundle, Anonymous()));
  EXPECT_EQ(fake_->Count("POST", "/blobs/uploads/"), 0);
  EXPECT_THAT(fake_->Tags("demo/tool"), ElementsAre("1.0"));
}

// Exercises the store without a registry. Files added by name and small items pushed from memory
// are both found again through their descriptors, which is what lets copyBlob treat layers and
// config alike.
TEST(FileStore, ServesFilesAndSmallItemsByDigest) {
  TempDir dir;
  dir.Put("payload/a", "file bytes");
  base::Result<FileStore> store = FileStore::Open(dir.path());
  ASSERT_TRUE(store) << store.error().message();

  base::Result<oci::Descriptor> added = store->Add("payload/a", kMediaTypePayload);
  ASSERT_TRUE(added) << added.error().message();
  EXPECT_EQ(added->digest, base::SHA256Digest("file bytes"));
  EXPECT_EQ(added->size, 10);
  // The name given to Add becomes the title, which copyBlob later prints as the label.
  EXPECT_EQ(added->annotations.at(std::string(oci::kAnnotationTitle)), "payload/a");
  base::Result<base::http::Body> body = store->Fetch(*added);
  ASSERT_TRUE(body);
  // A file comes back as a stream, so a large payload need not be held in memory.
  EXPECT_TRUE(std::holds_alternative<base::http::StreamBody>(*body));

  // Names that would leave the directory are refused before any path is formed.
  for (std::string_view name : {"../outside", "/etc/passwd", "payload/../../x", ""}) {
    // "payload/../../x" starts inside the directory, but its second ".." climbs one level above
    // it, so looking at the start of a name would not be enough.
    EXPECT_FALSE(store->Add(name, kMediaTypePayload)) << name;
  }
  // A well-formed name still fails when no such file exists.
  EXPECT_FALSE(store->Add("payload/missing", kMediaTypePayload));

  // In memory: verified against the descriptor, at most 4 MiB.
  const oci::Descriptor empty = oci::EmptyJSONDescriptor();
  // Push returns an error value that is true on failure, so EXPECT_FALSE here means that the item
  // was accepted.
  EXPECT_FALSE(store->Push(empty, "{}"));
  base::Result<std::string> bytes = store->FetchBytes(empty);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, "{}");
  // "[]" is two bytes long like "{}", so the size agrees and only the digest can reveal the
  // difference.
  EXPECT_TRUE(base::Is(store->Push(empty, "[]"), oci::ErrMismatchedDigest));
  // One byte over the limit. The descriptor is computed from the same string, so digest and size
  // agree and the limit alone is the reason for the refusal.
  const std::string big(oci::kMaxManifestBytes + 1, ' ');
  EXPECT_TRUE(base::Is(store->Push(oci::DescriptorFor("application/json", big), big),
                       oci::ErrSizeExceedsLimit));

  // A valid descriptor for content that was neither added nor pushed.
  const oci::Descriptor unknown = oci::DescriptorFor("application/json", "unknown");
  ASSERT_FALSE(store->Fetch(unknown));
  EXPECT_TRUE(base::Is(store->Fetch(unknown).error(), oci::ErrNotFound));
  store->Close();
  // Closing also ends access to items held in memory, so pushManifest must keep its store open
  // until the last copy is done.
  EXPECT_FALSE(store->FetchBytes(empty));

  // Open needs an existing directory: a regular file is refused, and so is a path where nothing
  // exists.
  EXPECT_FALSE(FileStore::Open(dir.Path("payload/a")));
  EXPECT_FALSE(FileStore::Open(dir.Path("nothing")));
}

}  // namespace
}  // namespace qob::ociclient
