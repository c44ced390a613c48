#include "internal/store/gc.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/base/fs.hpp"
#include "core/base/fs_by_path.hpp"
#include "core/base/held_dir.hpp"
#include "internal/store/blob.hpp"
#include "internal/store/home.hpp"
#include "internal/store/materialize.hpp"
#include "internal/store/receipt.hpp"
#include "internal/store/staging.hpp"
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
  // The name and version directories the removal empties go with it.
  EXPECT_TRUE(tests::support::Names(s.data + "/store").empty());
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
  // The blob's bytes stay on disk through the store file that links it:
  // removing the blob file frees nothing.
  EXPECT_EQ(report.FreedBytes, 0);
  EXPECT_TRUE(Exists(dir + "/payload/only"));
  EXPECT_FALSE(Exists(s.Blob("only here")));
}

TEST(GCTest, StagingLeftoversAndStrayBlobs) {
  Store s;
  s.Add("tool", "1.0", {{"f", "kept", 0444}});
  // Interrupted materialisations: one that got as far as its manifest, one
  // that did not (its file a link to a blob that goes too), one sealed
  // read-only; and an interrupted blob write.
  TempDir& d = s.dir();
  const std::string with_manifest = s.data + "/store/tool/2.0/.store-1";
  d.Put("data/store/tool/2.0/.store-1/zorvik-package.json", "{}");
  d.Put("data/store/tool/2.0/.store-1/payload/x", "12345");
  const std::string without = s.data + "/store/tool/3.0/.store-2";
  const std::string stray = d.Put("cache/blobs/sha256/01/" + std::string(64, '1'), "no manifest");
  ASSERT_EQ(::mkdir(d.Path("data/store/tool/3.0").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(without.c_str(), 0700), 0);
  ASSERT_EQ(::link(stray.c_str(), (without + "/y").c_str()), 0);
  const std::string sealed = s.data + "/store/tool/4.0/.store-3";
  d.Put("data/store/tool/4.0/.store-3/payload/z", "sealed");
  ASSERT_EQ(::chmod((sealed + "/payload").c_str(), 0555), 0);
  ASSERT_EQ(::chmod(sealed.c_str(), 0500), 0);
  const std::string partial_blob = s.cache + "/blobs/sha256/00/.blob-77";
  d.Put("cache/blobs/sha256/00/.blob-77", "partial");
  // A store directory that an interrupted run had moved aside to delete.
  d.Put("data/store/.gc-9/dir/zorvik-package.json", "{}");
  d.Put("data/store/.gc-9/dir/payload/z", "half gone");
  // And the staging directory of a materialisation that still runs.
  ASSERT_FALSE(base::fs::MkdirAll(s.data + "/store/tool/5.0"));
  base::Result<base::fs::HeldDir> live =
      base::fs::HeldDir::Create(s.data + "/store/tool/5.0", kStoreStagingPrefix);
  ASSERT_TRUE(live) << live.error().message();
  ASSERT_FALSE(base::fs::WriteFile(live->Path() + "/zorvik-package.json", "{}"));

  auto [dry, dry_err] = GC(s.data, s.cache, true);
  ASSERT_FALSE(dry_err) << dry_err.message();
  tests::support::PlainOwner owner;  // held to the read-only modes
  auto [report, err] = GC(s.data, s.cache, false);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(report, dry);
  EXPECT_EQ(report.RemovedStoreDirs, (std::vector<std::string>{with_manifest, without, sealed}));
  EXPECT_EQ(report.RemovedBlobs, (std::vector<std::string>{partial_blob, stray}));
  // Each file once, the blob and its link in the leftover together, and
  // what the interrupted removal left in its trash.
  EXPECT_EQ(report.FreedBytes, 2 + 5 + 11 + 6 + 7 + (2 + 9));
  for (const std::string& gone : {with_manifest, without, sealed, stray}) {
    EXPECT_FALSE(Exists(gone)) << gone;
  }
  EXPECT_FALSE(Exists(s.data + "/store/.gc-9"));
  EXPECT_EQ(tests::support::Names(s.data + "/store"), std::vector<std::string>{"tool"});
  EXPECT_TRUE(Exists(live->Path() + "/zorvik-package.json"));
  EXPECT_TRUE(Exists(s.Blob("kept")));
}

// The freed figure is what the removals free on disk: each file once, when
// the last of its links goes, whether the links are blobs, store files or
// the staging of interrupted runs.
TEST(GCTest, FreedBytesCountWhatLeavesTheDisk) {
  struct Case {
    std::string name;
    bool receipt;           // the store directory stays
    bool staging_link;      // an interrupted install's staging links the blob
    bool outside_link;      // a file outside the store links the blob
    int64_t gc_freed;       // bytes the garbage collection reports
    int64_t staging_freed;  // bytes the staging sweep adds
  };
  const int64_t size = 4096;
  const std::vector<Case> cases = {
      {"unreferenced", false, false, false, size, 0},
      {"kept", true, false, false, 0, 0},
      {"unreferenced, linked by staging", false, true, false, 0, size},
      {"kept, linked by staging", true, true, false, 0, 0},
      {"unreferenced, linked outside", false, false, true, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Store s;
    const std::string content(size, 'p');
    const std::string dir = s.Add("tool", "1.0", {{"p", content, 0444}}, c.receipt);
    const int64_t manifest = c.receipt ? 0 : s.ManifestSize(dir);
    if (c.staging_link) {
      s.dir().Put("cache/staging/install-cut/bundle/zorvik-package.json", "{}");
      ASSERT_EQ(::link(s.Blob(content).c_str(),
                       s.dir().Path("cache/staging/install-cut/bundle/p").c_str()),
                0);
    }
    if (c.outside_link) {
      ASSERT_EQ(::link(s.Blob(content).c_str(), s.dir().Path("pulled-p").c_str()), 0);
    }
    for (bool dry_run : {true, false}) {
      tests::support::PlainOwner owner;
      base::fs::FreedSpace freed;
      auto [report, err] = GC(s.data, s.cache, dry_run, freed);
      ASSERT_FALSE(err) << err.message();
      base::Result<StaleStaging> staging = RemoveStaleStaging(s.cache, dry_run, freed);
      ASSERT_TRUE(staging) << staging.error().message();
      EXPECT_EQ(report.FreedBytes, c.gc_freed + manifest) << "dry run " << dry_run;
      EXPECT_EQ(staging->Bytes, c.staging_freed + (c.staging_link ? 2 : 0))
          << "dry run " << dry_run;
    }
  }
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
