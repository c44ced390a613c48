// Package pull against the scripted registry: verified layers, refused
// content and names, the output rules, platforms, progress events and
// where credentials go.

#include "internal/ociclient/pull.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "core/base/fs.hpp"
#include "core/base/fs_by_path.hpp"
#include "core/base/hash.hpp"
#include "internal/oci/errors.hpp"
#include "internal/ociclient/internal.hpp"
#include "internal/ociclient/push.hpp"
#include "internal/ociclient/release.hpp"
#include "internal/ociclient/test_fixtures.hpp"
#include "internal/store/blob.hpp"
#include "tests/support/fake_registry.hpp"
#include "tests/support/make_temp_dir.hpp"
#include "tests/support/temp_dir.hpp"

namespace qob::ociclient {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using namespace testing;
using tests::support::FakeRegistry;
using tests::support::TempDir;

// The tests rely on both the order and the sizes. Index 0 is a.txt and index 1 is bin/tool, and
// the contents are 6, 20 and 8 bytes. Mode 0 on the last file shows that a recorded mode of zero
// is applied as it stands, not taken as a missing value.
const std::vector<BundleFile> kFiles = {
    {"a.txt", "alpha\n", 0644},
    {"bin/tool", "#!/bin/sh\necho tool\n", 0755},
    {"secret", "no mode\n", 0},
};

using testing::P;

// Builds an index entry with nothing stored behind it. The digest is one character repeated 64
// times, so a test can tell which entry was chosen from its fill alone: '2' gives "sha256:222...".
// Without p the descriptor names no platform.
oci::Descriptor Entry(std::optional<platform::Platform> p, char fill = 'a') {
  oci::Descriptor d;
  d.media_type = std::string(oci::kMediaTypeImageManifest);
  d.digest = "sha256:" + std::string(64, fill);
  d.size = 100;
  if (p) d.platform = toOCI(*p);
  return d;
}

class PullTest : public ClientTest {
 protected:
  // The base fixture is set up first. The fatal assertion matters because the test bodies
  // dereference fake_ unchecked, and gtest skips the body when SetUp fails fatally.
  void SetUp() override {
    ClientTest::SetUp();
    fake_ = FakeRegistry::Start();
    ASSERT_TRUE(fake_);
  }
  std::string Ref(std::string_view tag = "1.0") const {
    return fmt::format("{}/demo/tool:{}", fake_->host(), tag);
  }
  // The layers of a well-formed package artifact of kFiles.
  std::vector<Layer> PackageLayers(std::optional<platform::Platform> p = std::nullopt) const {
    // The package manifest comes first and the payload follows in the order of kFiles, so front()
    // is the manifest, index 1 is a.txt and back() is secret. Tests that pick layers by position
    // depend on this.
    std::vector<Layer> layers = {
        {.title = "zorvik-package.json", .content = PackageManifestBytes(kFiles, std::move(p))}};
    for (const BundleFile& f : kFiles)
      layers.push_back({.title = "payload/" + f.path, .content = f.content});
    return layers;
  }
  // Pulls without credentials. A platform given by the caller is kept, and an empty one becomes
  // the host's unless AnyPlatform is set. opts is taken by value, so filling it in does not reach
  // the caller.
  base::Result<manifest::Manifest> PullTo(const std::string& out, PullOptions opts = {},
                                          std::string_view tag = "1.0") {
    if (opts.Platform.Empty() && !opts.AnyPlatform) opts.Platform = hostPlatform();
    return Pull(kBg, Ref(tag), out, opts, Anonymous());
  }
  // Fails the test when the parent of the outputs holds a staging directory.
  void ExpectNoStaging() const {
    // Only the direct entries of dir_ are looked at. Staging directories lie beside the output, so
    // this check is meaningful for outputs placed directly in dir_, not for those in a
    // subdirectory.
    for (const std::string& name : Names(dir_.path())) {
      EXPECT_THAT(name, ::testing::Not(StartsWith(".qob-pull-")));
    }
  }

  // gtest builds a new fixture for each test, so neither the stored artifacts nor the files in
  // dir_ carry over from one test to the next.
  std::unique_ptr<FakeRegistry> fake_;
  TempDir dir_;
};

TEST_F(PullTest, APushedBundleComesBackVerifiedWithItsModes) {
  const std::string bundle = dir_.Path("src/bundle");
  MakeBundle(bundle, "demo/tool", "1.0", kFiles);
  ASSERT_TRUE(Push(kBg, Ref(), bundle, Anonymous()));
  // Hashes the manifest bytes the registry holds, so the expected digest does not come from the
  // pull being tested.
  const std::string digest = base::SHA256Digest(*fake_->Manifest("demo/tool", "1.0"));

  std::string resolved;
  Recorder rec;
  // Neither "out" nor "out/new" exists yet, so the pull has to create the parents of its output.
  const std::string out = dir_.Path("out/new/pkg");
  base::Result<manifest::Manifest> m =
      Pull(rec.Context(), Ref(), out, {.ResolvedDigest = &resolved}, Anonymous());
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->Name, "demo/tool");
  EXPECT_EQ(resolved, digest);
  EXPECT_TRUE(manifest::VerifyBundle(out));
  EXPECT_EQ(ModeOf(out + "/payload/bin/tool"), 0755u);
  EXPECT_EQ(ModeOf(out + "/payload/a.txt"), 0644u);
  EXPECT_EQ(ModeOf(out + "/payload/secret"), 0u);
  // The staging directory is made in this same parent, so finding just "pkg" shows it was renamed
  // into place and that nothing was left beside it.
  EXPECT_THAT(Names(dir_.Path("out/new")), ElementsAre("pkg"));

  // One resolve event, then download events ending at the total.
  ASSERT_GE(rec.events.size(), 2u);
  // The total counts the package manifest's bytes as well as the payload's 6 + 20 + 8 = 34,
  // because the package manifest travels as a layer of its own.
  const int64_t total =
      static_cast<int64_t>(dir_.Read("src/bundle/zorvik-package.json").size() + 6 + 20 + 8);
  // Whole events are compared, so a field not named here must still have its default value. The
  // resolve event must carry the full total before any byte is downloaded.
  EXPECT_EQ(rec.events[0], (progress::Event{.Event = "resolve",
                                            .Package = "demo/tool",
                                            .Version = "1.0",
                                            .Total = total,
                                            .Message = digest}));
  EXPECT_EQ(rec.events.back(),
            (progress::Event{
                .Event = "download", .Package = "demo/tool", .Bytes = total, .Total = total}));
  EXPECT_THAT(rec.lines, IsEmpty());
}

// A layer the local blob cache holds is taken from it, never requested: a
// hard link to the blob where the recorded mode without its write bits is
// the blob's, else (another mode, another volume) a copy of its own with the
// recorded mode. A cache file that is not exactly the layer's bytes is
// passed over and the layer fetched. The cache's files never change.
TEST_F(PullTest, LayersTheLocalBlobCacheHoldsAreNotFetched) {
  const std::string bundle = dir_.Path("src/bundle");
  MakeBundle(bundle, "demo/tool", "1.0", kFiles);
  ASSERT_TRUE(Push(kBg, Ref(), bundle, Anonymous()));
  const std::string text = kFiles[0].content;  // a.txt, 0644
  const std::string tool = kFiles[1].content;  // bin/tool, 0755
  const std::string tool_digest = base::SHA256Digest(tool);
  dir_.Put("elsewhere", tool);
  // /dev/shm is a file system of its own on Linux: no links from there.
  base::Result<std::string> shm = qob::tests::support::MakeTempDir("/dev/shm", "qob-pull-test-");
  ASSERT_TRUE(shm) << shm.error().message();
  // The directory in /dev/shm lies outside dir_, so it needs its own cleanup. A destructor also
  // runs when a failed ASSERT returns from the test early.
  struct Removed {
    std::string path;
    ~Removed() { (void)base::fs::RemoveAll(path); }
  } shm_guard{*shm};
  // Comparing device numbers tells whether the two directories really are on different file
  // systems. If the temporary directory is itself on /dev/shm, hard links would work and the copy
  // case could not be shown.
  const bool shm_apart =
      tests::support::Lstat(*shm).st_dev != tests::support::Lstat(dir_.path()).st_dev;
  // One state of bin/tool's blob in the cache, with what the pull must make of it. want_gets is
  // also used below as the sign that the cached file was rejected, so it must be 1 exactly for
  // those cases.
  struct Case {
    std::string name;
    std::string planted;    // the bytes put at bin/tool's blob path
    mode_t blob_mode;       // of the planted blob
    bool symlink;           // a link to a file of the right bytes instead
    bool other_volume;      // the cache lies on another file system
    int want_gets;          // of bin/tool's blob
    bool want_tool_linked;  // bin/tool shares the blob's inode
  };
  // The recorded mode 0755 without its write bits is 0555. A blob with mode 0555 can therefore be
  // linked, while one with 0444 has the right bytes but the wrong mode and is copied. The damaged
  // blobs cover 20 bytes with other content, 19 bytes and 21 bytes, so size and digest are each
  // put to the test.
  const Case cases[] = {
      {"exact copy, executable", tool, 0555, false, false, 0, true},
      {"exact copy, not executable", tool, 0444, false, false, 0, false},
      {"exact copy on another volume", tool, 0555, false, true, 0, false},
      {"same size, other bytes", std::string(tool.size(), 'x'), 0555, false, false, 1, false},
      {"short", tool.substr(1), 0555, false, false, 1, false},
      {"longer", tool + "!", 0555, false, false, 1, false},
      {"symbolic link", "", 0555, true, false, 1, false},
  };
  int i = 0;
  for (const Case& c : cases) {
    if (c.other_volume && !shm_apart) continue;
    const std::string cache = c.other_volume ? *shm : dir_.Path(fmt::format("cache{}", i));
    // The index advances here, after the cache path has used it, so cache0 goes with out0. From
    // this point to the end of the loop body the current output is number i - 1, which the read of
    // bin/tool below relies on.
    const std::string out = dir_.Path(fmt::format("out{}", i++));
    // a.txt's blob, well placed, is never fetched in any case.
    const std::string text_blob = *store::BlobPath(cache, base::SHA256Digest(text));
    // A base::Error is true when it holds a failure, so ASSERT_FALSE demands success here. A
    // base::Result is the other way round and is true on success.
    ASSERT_FALSE(base::fs::MkdirAll(base::path::Dir(text_blob)));
    ASSERT_FALSE(base::fs::WriteFile(text_blob, text, 0444));
    const std::string blob = *store::BlobPath(cache, tool_digest);
    ASSERT_FALSE(base::fs::MkdirAll(base::path::Dir(blob)));
    // The link leads to a file with exactly the right bytes. If the pull followed it, the layer
    // would be accepted and no GET would be seen, so the expected fetch shows that links are
    // refused as such.
    if (c.symlink) {
      ASSERT_EQ(::symlink(dir_.Path("elsewhere").c_str(), blob.c_str()), 0);
    } else {
      ASSERT_FALSE(base::fs::WriteFile(blob, c.planted, c.blob_mode));
    }
    // The registry's request log still holds the push or the previous case's pull. Without
    // clearing it, the GET counts below would not belong to this pull alone.
    fake_->ClearRequests();
    Recorder rec;
    store::VerifiedFiles verified;
    base::Result<manifest::Manifest> m =
        Pull(rec.Context(), Ref(), out,
             {.Platform = hostPlatform(), .LocalBlobs = cache, .Verified = &verified}, Anonymous());
    ASSERT_TRUE(m) << c.name << ": " << m.error().message();
    // Every staged file is vouched for as it stands; one fetched over a
    // cache file that failed the check is to replace it.
    ASSERT_EQ(verified.size(), m->Files.size()) << c.name;
    for (const manifest::File& f : m->Files) {
      EXPECT_EQ(verified[f.Path].Digest, f.Digest) << c.name << " " << f.Path;
      EXPECT_TRUE(store::StillVerified(out + "/payload/" + f.Path, verified[f.Path]))
          << c.name << " " << f.Path;
    }
    // A fetched bin/tool here means that a cache file was found and failed its check, so the
    // record must ask for that file to be replaced. a.txt's blob is good in each case and must not
    // be marked.
    EXPECT_EQ(verified["bin/tool"].ReplacesCached, c.want_gets == 1) << c.name;
    EXPECT_FALSE(verified["a.txt"].ReplacesCached) << c.name;
    EXPECT_EQ(fake_->Count("GET", base::SHA256Digest(text)), 0) << c.name;
    EXPECT_EQ(fake_->Count("GET", tool_digest), c.want_gets) << c.name;
    EXPECT_EQ(dir_.Read(fmt::format("out{}/payload/bin/tool", i - 1)), tool) << c.name;
    EXPECT_TRUE(manifest::VerifyBundle(out)) << c.name;
    // The recorded modes reach the staged files, less the write bits where
    // a file is the cache's own; the cache's modes never change.
    const std::string staged_tool = out + "/payload/bin/tool";
    // Sharing an inode is what tells a hard link from a copy, since the bytes are equal either
    // way.
    EXPECT_EQ(tests::support::SameFile(staged_tool, blob), c.want_tool_linked) << c.name;
    // A linked file has the blob's mode, because the mode belongs to the shared inode: setting
    // 0755 on it would change the cache as well. A copy or a fetched file has its own inode and
    // gets the full 0755.
    EXPECT_EQ(ModeOf(staged_tool), c.want_tool_linked ? 0555u : 0755u) << c.name;
    // For a.txt the recorded 0644 without write bits is 0444, the mode its blob was planted with.
    // It is therefore linked in each case except on the other volume, where it becomes a copy with
    // 0644.
    EXPECT_EQ(tests::support::SameFile(out + "/payload/a.txt", text_blob), !c.other_volume)
        << c.name;
    EXPECT_EQ(ModeOf(out + "/payload/a.txt"), c.other_volume ? 0644u : 0444u) << c.name;
    EXPECT_EQ(ModeOf(text_blob), 0444u) << c.name;
    // The link case plants no bytes of its own, so there is no planted content or mode to compare
    // with.
    if (!c.symlink) {
      EXPECT_EQ(ModeOf(blob), c.blob_mode) << c.name;
      EXPECT_EQ(*base::fs::ReadFile(blob), c.planted) << c.name;
    }
    // The download events still end at the total, cached bytes counted once.
    ASSERT_FALSE(rec.events.empty()) << c.name;
    EXPECT_EQ(rec.events.back().Event, "download") << c.name;
    // A rejected cache file must not add to the count. In the short case, 19 cached bytes counted
    // on top of the 20 fetched ones would end the events 19 above the total.
    EXPECT_EQ(rec.events.back().Bytes, rec.events.front().Total) << c.name;
    ExpectNoStaging();
  }
}

// Each payload layer goes into the blob cache as soon as it has come whole
// and checked, so a pull cut short (here by a layer that fails its check)
// leaves what it received for the next one, which fetches only the rest
// (and the small package manifest). A pull that completes takes back the
// blobs it lent, and its files are its own.
TEST_F(PullTest, LayersReceivedWholeOutliveAPullCutShort) {
  const std::vector<Layer> layers = PackageLayers();
  PutArtifact(*fake_, "demo/tool", "1.0", layers);
  const std::string cache = dir_.Path("cache");
  const std::string last = base::SHA256Digest(layers.back().content);
  // Spoils the last payload layer, the one for secret, so that a.txt and bin/tool have arrived
  // whole by the time the pull fails.
  fake_->Inject({.fault = FakeRegistry::Fault::kWrongDigest, .method = "GET", .path = last});
  ASSERT_FALSE(PullTo(dir_.Path("cut"), {.LocalBlobs = cache}));
  for (const Layer& layer : layers) {
    const std::string blob = *store::BlobPath(cache, base::SHA256Digest(layer.content));
    // Two layers must be absent from the cache for different reasons: the last one failed its
    // check, and the first is the package manifest, which is not put there even though it arrived
    // whole.
    if (&layer == &layers.back() || &layer == &layers.front()) {
      EXPECT_FALSE(Exists(blob)) << layer.title;
    } else {
      EXPECT_EQ(*base::fs::ReadFile(blob), layer.content) << layer.title;
      // The blob is read-only even for bin/tool, whose recorded mode is 0755. The recorded mode
      // belongs to the bundle's file, not to the cache.
      EXPECT_EQ(ModeOf(blob), 0444u) << layer.title;
    }
  }
  EXPECT_FALSE(Exists(dir_.Path("cut")));
  ExpectNoStaging();

  fake_->ClearRequests();
  const std::string out = dir_.Path("out");
  base::Result<manifest::Manifest> m = PullTo(out, {.LocalBlobs = cache});
  ASSERT_TRUE(m) << m.error().message();
  for (const Layer& layer : layers) {
    // The second pull must fetch exactly what the cache lacked, which is secret and the package
    // manifest, one GET each. a.txt and bin/tool come from the cache, so their count is 0.
    const bool again = &layer == &layers.back() || &layer == &layers.front();
    EXPECT_EQ(fake_->Count("GET", base::SHA256Digest(layer.content)), again ? 1 : 0) << layer.title;
  }
  EXPECT_TRUE(manifest::VerifyBundle(out));
  EXPECT_EQ(ModeOf(out + "/payload/secret"), 0u);
  // This pull fetched secret and lent it to the cache as it arrived. The blob must be gone after
  // success, because a link left there would share the inode of the bundle's own file, whose mode
  // is now 0.
  EXPECT_FALSE(Exists(*store::BlobPath(cache, last)));
  EXPECT_EQ(ModeOf(out + "/zorvik-package.json"), 0644u);
}

TEST_F(PullTest, LayersThatDoNotMatchTheirDescriptorsAreRefused) {
  const std::vector<Layer> layers = PackageLayers();
  const std::string payload_digest = base::SHA256Digest(kFiles[0].content);
  // count is how many requests the fault spoils. An empty want accepts whatever error the pull
  // ends with.
  struct Case {
    std::string name;
    FakeRegistry::Fault fault;
    int count;
    base::Error want;
  };
  // The counts also pin down the retries. A wrong digest or a short body is spoiled once, so a
  // second attempt would get good bytes and the pull would succeed; failing shows there was none.
  // The cut-off needs 6 faults, since a seventh attempt would succeed.
  const Case cases[] = {
      {"wrong digest", FakeRegistry::Fault::kWrongDigest, 1, oci::ErrMismatchedDigest},
      {"short body", FakeRegistry::Fault::kShortBody, 1, oci::ErrUnexpectedEOF},
      {"cut off every time", FakeRegistry::Fault::kTruncate, 6, base::Error()},
  };
  PutArtifact(*fake_, "demo/tool", "1.0", layers);
  for (const Case& c : cases) {
    fake_->Inject(
        {.fault = c.fault, .method = "GET", .path = "/blobs/" + payload_digest, .count = c.count});
    const std::string out = dir_.Path("out");
    base::Result<manifest::Manifest> m = PullTo(out);
    ASSERT_FALSE(m) << c.name;
    if (c.want) {
      EXPECT_TRUE(base::Is(m.error(), c.want)) << c.name << ": " << m.error().message();
    }
    // No fault left over means that each one really was served, and that none can spoil the next
    // case.
    EXPECT_EQ(fake_->FaultsLeft(), 0) << c.name;
    // The cases share one output path, so a directory left behind here would make the next pull
    // fail with "output already exists" instead of its own error.
    EXPECT_FALSE(Exists(out)) << c.name;
    ExpectNoStaging();
  }
  // A cut that heals within the retries is no failure.
  fake_->Inject({.fault = FakeRegistry::Fault::kTruncate,
                 .method = "GET",
                 .path = "/blobs/" + payload_digest,
                 .count = 2});
  base::Result<manifest::Manifest> m = PullTo(dir_.Path("healed"));
  EXPECT_TRUE(m) << m.error().message();
}

TEST_F(PullTest, ALayerIsCheckedAgainstItsDescriptorNotThePackageManifest) {
  // The package manifest lists the altered bytes; the layer descriptor names
  // the original ones, which the registry alters in transit.
  const std::string original = "alpha\n";
  // Flipping the lowest bit of the first byte turns 'a' (0x61) into the backquote (0x60). The
  // length stays 6, so a size check cannot tell the two apart and only the digest can.
  std::string altered = original;
  altered[0] ^= 1;
  // With the altered digest listed here, a pull that checked the received bytes only against the
  // package manifest would accept them. The mismatch expected below can only come from the layer's
  // descriptor.
  const std::vector<BundleFile> listed = {{"a.txt", altered, 0644}};
  PutArtifact(*fake_, "demo/tool", "1.0",
              {{.title = "zorvik-package.json", .content = PackageManifestBytes(listed)},
               {.title = "payload/a.txt", .content = original}});
  fake_->Inject({.fault = FakeRegistry::Fault::kWrongDigest,
                 .method = "GET",
                 .path = "/blobs/" + base::SHA256Digest(original)});
  base::Result<manifest::Manifest> m = PullTo(dir_.Path("out"));
  ASSERT_FALSE(m);
  EXPECT_TRUE(base::Is(m.error(), oci::ErrMismatchedDigest)) << m.error().message();

  // A descriptor that claims a shorter size than the blob is refused too.
  PutArtifact(*fake_, "demo/tool", "2.0",
              {{.title = "zorvik-package.json", .content = PackageManifestBytes({})},
               {.title = "payload/a.txt", .content = original, .size = 3}});
  // The descriptor claims 3 bytes while the blob has 6, and its digest is right for the whole
  // blob. The error must therefore be the one for size.
  m = PullTo(dir_.Path("out"), {}, "2.0");
  ASSERT_FALSE(m);
  EXPECT_TRUE(base::Is(m.error(), oci::ErrSizeExceeded)) << m.error().message();
  EXPECT_FALSE(Exists(dir_.Path("out")));
}

TEST_F(PullTest, ManifestsAreCappedAndVerified) {
  PutArtifact(*fake_, "demo/tool", "1.0", PackageLayers());
  struct Case {
    FakeRegistry::Fault fault;
    base::Error want;
  };
  // Both faults spoil the answer to the manifest request: one makes it too large to be read whole,
  // the other gives it bytes that do not match its digest.
  for (const Case& c : {Case{FakeRegistry::Fault::kOversize, oci::ErrSizeExceedsLimit},
                        Case{FakeRegistry::Fault::kWrongDigest, oci::ErrMismatchedDigest}}) {
    fake_->Inject({.fault = c.fault, .method = "GET", .path = "/manifests/"});
    base::Result<manifest::Manifest> m = PullTo(dir_.Path("out"));
    ASSERT_FALSE(m);
    // A verification failure, not one of the fetch.
    EXPECT_THAT(m.error().message(), Not(StartsWith("fetch package: ")));
    EXPECT_TRUE(base::Is(m.error(), c.want)) << m.error().message();
  }

  // An index entry beyond 4 MiB is refused before it is requested.
  oci::Index index;
  index.media_type = std::string(oci::kMediaTypeImageIndex);
  oci::Descriptor huge = Entry(hostPlatform());
  // One byte over the cap, the smallest size that must be refused. The digest stands for nothing
  // in the registry, so asking for it would end in a different error than the expected one.
  huge.size = oci::kMaxManifestBytes + 1;
  index.manifests = {huge};
  fake_->PutManifest("demo/tool", "big", oci::kMediaTypeImageIndex, *oci::Encode(index));
  fake_->ClearRequests();
  base::Result<manifest::Manifest> m = PullTo(dir_.Path("out"), {}, "big");
  ASSERT_FALSE(m);
  EXPECT_TRUE(base::Is(m.error(), oci::ErrSizeExceedsLimit)) << m.error().message();
  EXPECT_EQ(fake_->Count("GET", huge.digest), 0);
}

TEST_F(PullTest, LayerNamesThatWouldLeaveTheBundleAreRefused) {
  for (std::string_view title : {"../evil", "payload/../x", "", "payload/", "/tmp/evil"}) {
    std::vector<Layer> layers = PackageLayers();
    // The bad layer comes last, after layers that are all well formed, so the refusal has to hold
    // even when the rest of the package is good. The empty title stands for a layer without any
    // title.
    layers.push_back({.title = std::string(title), .content = "evil", .no_title = title.empty()});
    PutArtifact(*fake_, "demo/tool", "1.0", layers);
    // The output lies one level down, so "../evil", taken from the staging directory, would land
    // in "out", where the check below would see it.
    base::Result<manifest::Manifest> m = PullTo(dir_.Path("out/pkg"));
    ASSERT_FALSE(m) << title;
    // Comparing with the validator's own message shows that the pull passes the error on
    // unchanged, with no prefix.
    EXPECT_EQ(m.error().message(), validateLayerName(title).message()) << title;
    // "out" itself may remain, because a failed pull keeps the parent directories it made. What
    // must not remain is anything inside it.
    EXPECT_THAT(Names(dir_.Path("out")), IsEmpty()) << title;
    EXPECT_THAT(Names(dir_.path()), ElementsAre("out")) << title;
  }
}

TEST_F(PullTest, ALayerDigestOutsideTheGrammarIsRefusedBeforeItIsRequested) {
  std::vector<Layer> layers = PackageLayers();
  // Index 1 is the layer of a.txt. Only its digest is bad; its title and content are in order, so
  // the digest check alone can refuse it.
  layers[1].digest = "sha256:../../../v2/_catalog";
  PutArtifact(*fake_, "demo/tool", "1.0", layers);
  base::Result<manifest::Manifest> m = PullTo(dir_.Path("out"));
  ASSERT_FALSE(m);
  EXPECT_TRUE(base::Is(m.error(), oci::ErrInvalidDigest)) << m.error().message();
  // Had the digest been pasted into a blob URL, its dots would show up in a request target.
  // Looking at each recorded request covers whatever path the client might have built.
  for (const FakeRegistry::Seen& seen : fake_->Requests()) {
    EXPECT_THAT(seen.target, ::testing::Not(HasSubstr(".."))) << seen.target;
  }
  EXPECT_THAT(Names(dir_.path()), IsEmpty());
}

TEST(LayerNames, TheManifestAndCleanPayloadPathsOnly) {
  struct Case {
    std::string name;
    std::string want;  // empty: accepted
  };
  // There are two kinds of refusal. A name that begins with "payload/" but is not a clean path
  // gets the path message, and other names get "invalid OCI layer name". The last case passes the
  // length 11 explicitly, since the literal would otherwise end at its NUL byte, and the message
  // must show that byte escaped.
  const Case cases[] = {
      {"zorvik-package.json", ""},
      {"payload/a", ""},
      {"payload/bin/tool", ""},
      {"payload/", "must be a clean relative slash-separated path"},
      {"payload/../x", "must be a clean relative slash-separated path"},
      {"payload/a//b", "must be a clean relative slash-separated path"},
      {"payload/./a", "must be a clean relative slash-separated path"},
      {"../evil", "invalid OCI layer name \"../evil\""},
      {"", "invalid OCI layer name \"\""},
      {"payload", "invalid OCI layer name \"payload\""},
      {"zorvik-package.json/x", "invalid OCI layer name \"zorvik-package.json/x\""},
      {"Payload/a", "invalid OCI layer name \"Payload/a\""},
      {std::string("payload/a\0b", 11), "invalid OCI layer name \"payload/a\\x00b\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(validateLayerName(c.name).message(), c.want) << c.name;
  }
}

TEST_F(PullTest, TwoLayersWithOneTitleFailAndLeaveNothing) {
  std::vector<Layer> layers = PackageLayers();
  layers.push_back({.title = "payload/a.txt", .content = "again"});
  PutArtifact(*fake_, "demo/tool", "1.0", layers);
  base::Result<manifest::Manifest> m = PullTo(dir_.Path("out"));
  ASSERT_FALSE(m);
  // The second layer must fail because the file is already there, not overwrite the first one's
  // bytes.
  EXPECT_TRUE(base::fs::IsExist(m.error())) << m.error().message();
  EXPECT_THAT(Names(dir_.path()), IsEmpty());
}

TEST_F(PullTest, AnUnlistedPayloadLayerStays) {
  std::vector<Layer> layers = PackageLayers();
  layers.push_back({.title = "payload/extra/readme", .content = "not listed"});
  PutArtifact(*fake_, "demo/tool", "1.0", layers);
  ASSERT_TRUE(PullTo(dir_.Path("out")));
  // The bundle check inside the pull accepts a payload file that the package manifest does not
  // list, and the file reaches the output with the rest.
  EXPECT_EQ(dir_.Read("out/payload/extra/readme"), "not listed");
}

TEST_F(PullTest, ForeignContentIsRefusedBeforeAnythingIsWritten) {
  const std::string pkg = PackageManifestBytes(kFiles);
  // An image is recognised by its config's media type when the artifact type is empty. The "none"
  // artifact below has the same empty type but not that config, so it gets the unsupported type
  // message instead.
  PutArtifact(*fake_, "demo/tool", "image", PackageLayers(), "", {},
              std::string(oci::kMediaTypeImageConfig));
  PutArtifact(*fake_, "demo/tool", "other", PackageLayers(), "application/x-other");
  PutArtifact(*fake_, "demo/tool", "none", PackageLayers(), "");
  oci::Index image_index;
  image_index.media_type = std::string(oci::kMediaTypeImageIndex);
  // This annotation marks the whole index as an image. Its one entry matches the host but has no
  // manifest stored, so the refusal must come from the index alone.
  image_index.annotations = {{"dev.zorvik.type", "image"}};
  image_index.manifests = {Entry(hostPlatform())};
  fake_->PutManifest("demo/tool", "image-index", oci::kMediaTypeImageIndex,
                     *oci::Encode(image_index));
  fake_->PutManifest("demo/tool", "bad-index", oci::kMediaTypeImageIndex, "{not json");
  // Valid JSON, but an array where an object is needed, so parsing must fail on the shape and not
  // just on the syntax.
  fake_->PutManifest("demo/tool", "bad-manifest", oci::kMediaTypeImageManifest, "[1,2]");

  struct Case {
    std::string tag;
    std::string want;
  };
  const Case cases[] = {
      {"image",
       Ref("image") + " is a container image, not a qob package (run it with docker/podman)"},
      {"image-index",
       Ref("image-index") + " is a container image, not a qob package (run it with docker/podman)"},
      {"other", "unsupported artifact type \"application/x-other\""},
      {"none", "unsupported artifact type \"\""},
      {"bad-index", "parse OCI index: "},
      {"bad-manifest", "parse OCI manifest: "},
      {"missing", "fetch package: "},
  };
  for (const Case& c : cases) {
    fake_->ClearRequests();
    // The parent "new" does not exist. Finding dir_ empty afterwards shows that the refusal came
    // before even the parent directories were made, unlike a refused layer name.
    base::Result<manifest::Manifest> m = PullTo(dir_.Path("new/out"), {}, c.tag);
    ASSERT_FALSE(m) << c.tag;
    EXPECT_THAT(m.error().message(), StartsWith(c.want)) << c.tag;
    EXPECT_EQ(fake_->Count("GET", "/blobs/"), 0) << c.tag;
    EXPECT_THAT(Names(dir_.path()), IsEmpty()) << c.tag;
  }
}

TEST_F(PullTest, AnExistingOutputIsRefusedBeforeAnyDownload) {
  PutArtifact(*fake_, "demo/tool", "1.0", PackageLayers());
  ASSERT_FALSE(base::fs::MkdirAll(dir_.Path("out")));
  dir_.Put("file", "x");
  // Both a directory, even an empty one, and a plain file count as an existing output.
  for (const std::string& out : {dir_.Path("out"), dir_.Path("file")}) {
    fake_->ClearRequests();
    base::Result<manifest::Manifest> m = PullTo(out);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message(), "output already exists: " + out);
    EXPECT_EQ(fake_->Count("GET", "/blobs/"), 0);
  }
  EXPECT_THAT(Names(dir_.path()), ElementsAre("file", "out"));
}

TEST(SelectPlatform, TheFirstMatchingEntry) {
  oci::Index index;
  // Entry '0' has no platform, so it can neither match nor appear in the list of available ones.
  // Entries '2' and '4' name the same platform, which shows that the first match wins and that the
  // list keeps duplicates.
  index.manifests = {Entry(std::nullopt, '0'), Entry(P("linux", "amd64"), '1'),
                     Entry(P("linux", "arm64", "v8"), '2'), Entry(P("unknown", "unknown"), '3'),
                     Entry(P("linux", "arm64", "v8"), '4')};
  struct Case {
    platform::Platform want;
    char chosen;  // the fill of the chosen digest; 0 for a failure
  };
  // A wanted platform without a variant matches an entry that has one, so linux/arm64 takes the v8
  // entry. Two different variants do not match, so v7 fails though the system and architecture
  // agree.
  const Case cases[] = {
      {P("linux", "amd64"), '1'},     {P("linux", "arm64"), '2'}, {P("linux", "arm64", "v8"), '2'},
      {P("linux", "arm64", "v7"), 0}, {P("darwin", "arm64"), 0},
  };
  for (const Case& c : cases) {
    base::Result<oci::Descriptor> got = selectPlatform(index, {.Platform = c.want});
    if (c.chosen == 0) {
      ASSERT_FALSE(got) << c.want.String();
      EXPECT_EQ(got.error().message(),
                fmt::format("no package build for {}; available platforms: linux/amd64, "
                            "linux/arm64/v8, unknown/unknown, linux/arm64/v8",
                            c.want.String()));
    } else {
      ASSERT_TRUE(got) << c.want.String();
      EXPECT_EQ(got->digest, "sha256:" + std::string(64, c.chosen)) << c.want.String();
    }
  }

  // No wanted platform: the host's.
  oci::Index host;
  // The host's entry is second, so simply taking the first one would give the wrong digest.
  host.manifests = {Entry(P("plan9", "mips"), '1'), Entry(hostPlatform(), '2')};
  base::Result<oci::Descriptor> got = selectPlatform(host, {});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->digest, "sha256:" + std::string(64, '2'));
}

TEST(SelectPlatform, AnyPlatformTakesASingleEntryOnly) {
  oci::Index one;
  one.manifests = {Entry(std::nullopt)};
  base::Result<oci::Descriptor> got = selectPlatform(one, {.AnyPlatform = true});
  ASSERT_TRUE(got);
  one.manifests = {Entry(P("plan9", "mips"))};
  // The single entry is taken even though the wanted platform is a different one: AnyPlatform
  // overrides Platform.
  EXPECT_TRUE(selectPlatform(one, {.Platform = P("linux", "amd64"), .AnyPlatform = true}));

  oci::Index two;
  two.manifests = {Entry(P("linux", "amd64")), Entry(P("linux", "arm64"))};
  // With AnyPlatform the wanted platform is not used to break the tie, although linux/amd64 would
  // match exactly one of the two entries.
  got = selectPlatform(two, {.Platform = P("linux", "amd64"), .AnyPlatform = true});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "index has 2 manifests; pass --platform to select one");
  got = selectPlatform(oci::Index{}, {.AnyPlatform = true});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "index has 0 manifests; pass --platform to select one");
}

TEST(CheckPulledPlatform, ThePackageMustDeclareAMatchingPlatformOrNone) {
  manifest::Manifest arm;
  arm.Platform = P("linux", "arm64");
  const std::string ref = "host:5000/demo/tool:1.0";
  base::Error err = checkPulledPlatform(ref, arm, {.Platform = P("darwin", "amd64")});
  EXPECT_EQ(err.message(),
            "host:5000/demo/tool:1.0 is published for linux/arm64, not darwin/amd64 (no "
            "multi-platform index found for it; ask the publisher to release every platform "
            "with \"qob publish\"/\"qob release\")");
  // A package that declares no variant suits a wanted v8, so a variant missing on the package's
  // side does not count against it.
  EXPECT_FALSE(checkPulledPlatform(ref, arm, {.Platform = P("linux", "arm64", "v8")}));
  EXPECT_FALSE(
      checkPulledPlatform(ref, arm, {.Platform = P("darwin", "amd64"), .AnyPlatform = true}));
  // A package that declares no platform at all is accepted for whichever platform is wanted.
  EXPECT_FALSE(checkPulledPlatform(ref, manifest::Manifest{}, {.Platform = P("darwin", "amd64")}));
}

TEST_F(PullTest, APackageOfAnotherPlatformIsRefusedAfterItsDownload) {
  // The tag leads straight to a single manifest with no index to choose from. The platform is
  // known only from the package manifest inside, which is why the refusal comes after the download
  // and the staging directory has to be cleared away.
  PutArtifact(*fake_, "demo/tool", "1.0", PackageLayers(P("linux", "arm64")));
  base::Result<manifest::Manifest> m = PullTo(dir_.Path("out"), {.Platform = P("darwin", "amd64")});
  ASSERT_FALSE(m);
  EXPECT_THAT(m.error().message(), HasSubstr("is published for linux/arm64, not darwin/amd64"));
  EXPECT_THAT(Names(dir_.path()), IsEmpty());
  // AnyPlatform skips the check.
  EXPECT_TRUE(PullTo(dir_.Path("out"), {.Platform = P("darwin", "amd64"), .AnyPlatform = true}));
}

TEST_F(PullTest, AReleasedIndexResolvesToItsDigestAndPullsTheChosenVariant) {
  std::vector<Variant> variants;
  for (const platform::Platform& p : {P("linux", "amd64"), P("linux", "arm64", "v8")}) {
    const std::string bundle = dir_.Path("src/" + p.Arch);
    MakeBundle(bundle, "demo/tool", "1.0", {{"arch", p.Arch + "\n", 0644}}, p);
    base::Result<PushedVariant> pushed =
        PushVariant(kBg, fake_->host() + "/demo/tool", bundle, Anonymous());
    ASSERT_TRUE(pushed) << pushed.error().message();
    // The order of pushing is kept, so variants[1] is the arm64 build that the checks below refer
    // to.
    variants.push_back(pushed->Variant);
  }
  ASSERT_FALSE(Release(kBg, Ref(), variants, Anonymous()));
  const std::string index_digest = base::SHA256Digest(*fake_->Manifest("demo/tool", "1.0"));

  std::string resolved;
  Recorder rec;
  // The wanted platform leaves out the variant, and the index offers arm64 only as v8, so the
  // choice depends on the loose match of variants.
  base::Result<manifest::Manifest> m =
      Pull(rec.Context(), Ref(), dir_.Path("out"),
           {.Platform = P("linux", "arm64"), .ResolvedDigest = &resolved}, Anonymous());
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(dir_.Read("out/payload/arch"), "arm64\n");
  // Two digests are reported and they differ. ResolvedDigest receives the index's, which stands
  // for the whole release, while the resolve event's message carries that of the chosen variant's
  // manifest.
  EXPECT_EQ(resolved, index_digest);
  ASSERT_FALSE(rec.events.empty());
  EXPECT_EQ(rec.events[0].Message, variants[1].Digest);

  m = Pull(kBg, Ref(), dir_.Path("out2"), {.Platform = P("windows", "amd64")}, Anonymous());
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(),
            "no package build for windows/amd64; available platforms: linux/amd64, linux/arm64/v8");
}

// An index names one package; an entry that holds another one (another
// name, another version) is refused after its download, and nothing of it
// stays.
TEST_F(PullTest, AnIndexEntryOfAnotherPackageIsRefused) {
  // Each case differs from the index's package in one respect only, first the name and then the
  // version, so both parts must be compared.
  struct Case {
    std::string name, version;
  } cases[] = {{"evil/other", "1.0"}, {"demo/tool", "6.6"}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + "@" + c.version);
    const std::string tag = "r" + std::to_string(++n);
    std::vector<Variant> variants;
    for (const auto& [p, name, version] :
         {std::tuple{P("linux", "amd64"), std::string("demo/tool"), std::string("1.0")},
          std::tuple{P("linux", "arm64"), c.name, c.version}}) {
      const std::string bundle = dir_.Path("src/" + tag + "/" + p.Arch);
      MakeBundle(bundle, name, version, {{"arch", p.Arch + "\n", 0644}}, p);
      base::Result<PushedVariant> pushed =
          PushVariant(kBg, fake_->host() + "/demo/tool", bundle, Anonymous());
      ASSERT_TRUE(pushed) << pushed.error().message();
      variants.push_back(pushed->Variant);
    }
    base::Error released = Release(kBg, Ref(tag), variants, Anonymous());
    ASSERT_FALSE(released) << released.message();

    const std::string out = dir_.Path("out-" + tag);
    // The same index still serves its proper entry. One foreign entry spoils only the pulls that
    // choose it.
    EXPECT_TRUE(Pull(kBg, Ref(tag), out, {.Platform = P("linux", "amd64")}, Anonymous()));
    const std::string other = dir_.Path("other-" + tag);
    base::Result<manifest::Manifest> m =
        Pull(kBg, Ref(tag), other, {.Platform = P("linux", "arm64")}, Anonymous());
    ASSERT_FALSE(m);
    // The tags are r1 and r2, yet the message says 1.0, so the expected package comes from the
    // index and not from the tag in the reference.
    EXPECT_EQ(m.error().message(), Ref(tag) + ": the index names demo/tool@1.0, but its " +
                                       variants[1].Digest + " entry holds " + c.name + "@" +
                                       c.version);
    EXPECT_FALSE(base::fs::ReadFile(other + "/zorvik-package.json"));
    ExpectNoStaging();
  }
}

TEST_F(PullTest, CredentialsStayWithTheirRegistryAcrossARedirect) {
  // The guarded registry demands basic authentication while fake_ asks for none, so an
  // Authorization header seen at fake_ could only have been carried over the redirect.
  auto guarded =
      FakeRegistry::Start({.auth = FakeRegistry::Auth::kBasic, .username = "u", .password = "p"});
  ASSERT_TRUE(guarded);
  const std::vector<Layer> layers = PackageLayers();
  PutArtifact(*guarded, "demo/tool", "1.0", layers);
  // The blobs live elsewhere too; the guarded registry redirects there.
  for (const Layer& l : layers) fake_->PutBlob("demo/tool", l.content);
  // The count is far above the number of layers, so each blob GET is redirected and the guarded
  // registry serves no layer itself.
  guarded->Inject({.fault = FakeRegistry::Fault::kRedirect,
                   .method = "GET",
                   .path = "/blobs/",
                   .count = 100,
                   .redirect_to = fake_->URL("")});
  // Records each host that credentials are asked for. The callback answers for any host, so a
  // request for the wrong one shows up in this list, not as a failed pull.
  std::vector<std::string> hosts;
  CredentialFunc cred = [&](const base::Context&,
                            const std::string& host) -> base::Result<oci::Credential> {
    hosts.push_back(host);
    return oci::Credential{.username = "u", .password = "p"};
  };
  base::Result<manifest::Manifest> m =
      Pull(kBg, guarded->host() + "/demo/tool:1.0", dir_.Path("out"), {}, cred);
  ASSERT_TRUE(m) << m.error().message();
  // Proves that the redirect was followed. Without any requests at fake_, the loop below would
  // have nothing to check and would pass.
  EXPECT_GT(fake_->Count("GET", "/blobs/"), 0);
  for (const FakeRegistry::Seen& seen : fake_->Requests()) {
    EXPECT_EQ(seen.authorization, "") << seen.target;
  }
  for (const std::string& host : hosts) EXPECT_EQ(host, guarded->host());
}

}  // namespace
}  // namespace qob::ociclient
