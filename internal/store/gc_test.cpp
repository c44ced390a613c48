#include "internal/store/gc.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/base/fs.hpp"
#include "internal/store/blob.hpp"
#include "internal/store/home.hpp"
#include "internal/store/materialize.hpp"
#include "internal/store/receipt.hpp"
#include "tests/support/bundle.hpp"
#include "tests/support/files.hpp"
#include "tests/support/plain_owner.hpp"
#include "tests/support/temp_dir.hpp"

namespace qob::store {
namespace {

using tests::support::BundleFile;
using tests::support::Exists;
using tests::support::TempDir;
using tests::support::VerifiedBundle;

// A store with packages materialised from bundles and, for some, receipts.
class Store {
  TempDir dir_;  // first: the paths below are in it

 public:
  std::string data = dir_.Path("data");
  std::string cache = dir_.Path("cache");

  // Materialises name@version with files; returns its store directory.
  std::string Add(const std::string& name, const std::string& version,
                  const std::vector<BundleFile>& files, bool receipt = true) {
    const std::string bundle = dir_.Path("bundles/" + name + "@" + version);
    manifest::Manifest m = VerifiedBundle(bundle, name, version, files);
    base::Result<std::string> dest = Materialize(data, cache, m, bundle);
    EXPECT_TRUE(dest) << dest.error().message();
    if (receipt) {
      EXPECT_FALSE(WriteReceipt(data, {.Name = name, .Version = version, .Type = "generic"}));
      // The receipt points at what was materialised.
      EXPECT_EQ(ReadReceipt(data, name, version)->StorePath, dest.value_or(""));
    }
    return dest.value_or("");
  }

  std::string Blob(const std::string& content) const {
    return *BlobPath(cache, base::SHA256Digest(content));
  }
  int64_t ManifestSize(const std::string& store_dir) const {
    return tests::support::Lstat(store_dir + "/zorvik-package.json").st_size;
  }
  TempDir& dir() { return dir_; }
};

const std::string kShared(1000, 's');    // in both versions: hard-linked
const std::string kOld(3000, 'o');       // only in 1.0, twice at two modes: linked, then copied
const std::string kOldLinked(200, 'l');  // only in 1.0: hard-linked
const std::string kNew(500, 'n');        // only in 2.0

std::vector<BundleFile> OldFiles() {
  return {{"shared", kShared, 0444},
          {"old", kOld, 0644},
          {"old-exe", kOld, 0755},
          {"old-ro", kOldLinked, 0644}};
}
std::vector<BundleFile> NewFiles() { return {{"shared", kShared, 0444}, {"new", kNew, 0755}}; }

TEST(GCTest, MissingStoreAndCacheGiveAnEmptyReport) {
  TempDir dir;
  auto [report, err] = GC(dir.Path("data"), dir.Path("cache"), false);
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(report, GCReport{});
}

TEST(GCTest, RemovesWhatNoReceiptKeepsAndCountsEachInodeOnce) {
  Store s;
  const std::string old_dir = s.Add("tool", "1.0", OldFiles(), /*receipt=*/false);
  const std::string new_dir = s.Add("tool", "2.0", NewFiles());
  ASSERT_FALSE(base::fs::WriteFile(s.cache + "/updates.json", "{}"));  // not a blob

  // Freed: the old blob once (one of its store files is the same inode),
  // the copy at the other mode, the old linked blob once, the old manifest.
  // The shared blob stays, so the old store directory's link to it frees
  // nothing.
  const int64_t want_freed = 2 * static_cast<int64_t>(kOld.size()) +
                             static_cast<int64_t>(kOldLinked.size()) + s.ManifestSize(old_dir);
  const GCReport want{.RemovedStoreDirs = {old_dir},
                      .RemovedBlobs = {s.Blob(kOld), s.Blob(kOldLinked)},
                      .FreedBytes = want_freed};
  // In walk order: the blobs' shard directories sort by digest.
  std::vector<std::string> blobs = want.RemovedBlobs;
  std::sort(blobs.begin(), blobs.end());
  GCReport sorted_want = want;
  sorted_want.RemovedBlobs = blobs;

  auto [dry, dry_err] = GC(s.data, s.cache, true);
  ASSERT_FALSE(dry_err) << dry_err.message();
  EXPECT_EQ(dry, sorted_want);
  EXPECT_TRUE(Exists(old_dir));
  EXPECT_TRUE(Exists(s.Blob(kOld)));

  tests::support::PlainOwner owner;  // held to the read-only modes
  auto [real, real_err] = GC(s.data, s.cache, false);
  ASSERT_FALSE(real_err) << real_err.message();
  EXPECT_EQ(real, dry);  // nothing changed in between
  EXPECT_FALSE(Exists(old_dir));
  EXPECT_FALSE(Exists(s.Blob(kOld)));
  EXPECT_FALSE(Exists(s.Blob(kOldLinked)));
  EXPECT_TRUE(Exists(s.Blob(kShared)));
  EXPECT_TRUE(Exists(s.Blob(kNew)));
  EXPECT_EQ(*base::fs::ReadFile(new_dir + "/payload/shared"), kShared);
  EXPECT_TRUE(Exists(s.cache + "/updates.json"));

  auto [after, after_err] = GC(s.data, s.cache, false);
  EXPECT_FALSE(after_err);
  EXPECT_EQ(after, GCReport{});
}

TEST(GCTest, NoReceiptsRemovesEverythingCountingLinksOnce) {
  Store s;
  const std::string a = s.Add("tool", "1.0", OldFiles(), false);
  const std::string b = s.Add("tool", "2.0", NewFiles(), false);
  const int64_t manifests = s.ManifestSize(a) + s.ManifestSize(b);
  tests::support::PlainOwner owner;  // held to the read-only modes
  auto [report, err] = GC(s.data, s.cache, false);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(report.RemovedStoreDirs, (std::vector<std::string>{a, b}));
  EXPECT_EQ(report.RemovedBlobs.size(), 4u);
  // Every blob once, the copy, the manifests; the links to blobs (in both
  // store directories) nothing more.
  const int64_t blobs = kShared.size() + kOld.size() + kOldLinked.size() + kNew.size();
  const int64_t copies = kOld.size();
  EXPECT_EQ(report.FreedBytes, blobs + copies + manifests);
  EXPECT_EQ(tests::support::Names(s.data + "/store/tool").size(), 2u);  // version directories stay
  EXPECT_TRUE(tests::support::Names(s.data + "/store/tool/1.0").empty());
  EXPECT_TRUE(
      tests::support::Names(s.cache + "/blobs/sha256/" + base::SHA256Digest(kOld).substr(7, 2))
          .empty());
}

TEST(GCTest, ReferencedDirectoryWithUnreadableManifestKeepsNoBlob) {
  Store s;
  const std::string dir = s.Add("tool", "1.0", {{"only", "only here", 0444}});
  ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
  ASSERT_FALSE(base::fs::WriteFileAtomic(dir + "/zorvik-package.json", "{broken", 0444));
  auto [report, err] = GC(s.data, s.cache, false);
  ASSERT_FALSE(err) << err.message();
  EXPECT_TRUE(report.RemovedStoreDirs.empty());
  EXPECT_EQ(report.RemovedBlobs, std::vector<std::string>{s.Blob("only here")});
  // The blob's bytes stay on disk through the store file that links it, but
  // the blob file itself is counted as what its removal frees.
  EXPECT_EQ(report.FreedBytes, 9);
  EXPECT_TRUE(Exists(dir + "/payload/only"));
  EXPECT_FALSE(Exists(s.Blob("only here")));
}

TEST(GCTest, StagingLeftoversAndStrayBlobs) {
  Store s;
  s.Add("tool", "1.0", {{"f", "kept", 0444}});
  // An interrupted materialisation that got as far as its manifest, one
  // that did not, and an interrupted blob write.
  TempDir& d = s.dir();
  const std::string with_manifest = s.data + "/store/tool/2.0/.store-1";
  d.Put("data/store/tool/2.0/.store-1/zorvik-package.json", "{}");
  d.Put("data/store/tool/2.0/.store-1/payload/x", "12345");
  d.Put("data/store/tool/3.0/.store-2/payload/y", "ignored");
  const std::string partial_blob = s.cache + "/blobs/sha256/00/.blob-77";
  d.Put("cache/blobs/sha256/00/.blob-77", "partial");
  // A store directory that an interrupted run had moved aside to delete.
  d.Put("data/store/.gc-9/dir/zorvik-package.json", "{}");
  d.Put("data/store/.gc-9/dir/payload/z", "half gone");

  auto [report, err] = GC(s.data, s.cache, false);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(report.RemovedStoreDirs, std::vector<std::string>{with_manifest});
  EXPECT_EQ(report.RemovedBlobs, std::vector<std::string>{partial_blob});
  EXPECT_EQ(report.FreedBytes, 2 + 5 + 7);
  EXPECT_FALSE(Exists(with_manifest));
  EXPECT_FALSE(Exists(s.data + "/store/.gc-9"));
  EXPECT_EQ(tests::support::Names(s.data + "/store"), std::vector<std::string>{"tool"});
  EXPECT_TRUE(Exists(s.data + "/store/tool/3.0/.store-2/payload/y"));
  EXPECT_TRUE(Exists(s.Blob("kept")));
}

TEST(GCTest, ReceiptErrorsStopBeforeAnything) {
  Store s;
  const std::string dir = s.Add("tool", "1.0", {{"f", "x", 0444}}, false);
  s.dir().Put("data/packages/broken/1.0/receipt.json", "not json");
  auto [report, err] = GC(s.data, s.cache, false);
  EXPECT_TRUE(err);
  EXPECT_EQ(report, GCReport{});
  EXPECT_TRUE(Exists(dir));
}

}  // namespace
}  // namespace qob::store
