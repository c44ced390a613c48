/*
 * Runs the step cache against real files in temporary directories: measuring layer files, storing
 * and finding entries, linking blobs and pruning by age. Layers are built by the fixtures or the
 * layout writer and measured by checkLayer, whose result put records and get has to return
 * unchanged. The pruning tests write entries by hand instead, with chosen sizes and times and a
 * fixed clock, so that expected byte counts and age limits are exact. A base::Error is true on
 * failure while a base::Result is true on success, so ASSERT_FALSE around put or linkBlob asserts
 * that the call worked.
 */
#include "internal/image/step_cache.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "core/base/hash.hpp"
#include "core/base/quote.hpp"
#include "internal/image/layer_fixtures.hpp"
#include "internal/image/layout.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace qob::image {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace support = qob::tests::support;

using fixtures::Gzip;
using fixtures::Tar;

// Sets access and modification time alike, in whole seconds. A failed assertion here leaves only
// this helper; the calling test runs on.
void SetMTime(const std::string& path, base::Time t) {
  const timespec times[2] = {{t.UnixSeconds(), 0}, {t.UnixSeconds(), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// The writer counts and hashes while it writes, and checkLayer must reach the same digest, diff ID
// and size from the file alone. The names are passed in with a leading slash, which checkLayer
// refuses, so success also shows that the writer stores them relative.
TEST(CheckLayerTest, MeasuresALayerAsTheLayoutWroteIt) {
  support::TempDir tmp;
  layout out(tmp.Path("layout"));
  base::Result<layerWriter> w = out.newLayer();
  ASSERT_TRUE(w);
  ASSERT_FALSE(w->bytes("/etc/greeting", 0644, "hi\n"));
  ASSERT_FALSE(w->symlink("/usr/bin/hello", "/opt/hello/bin/hello"));
  base::Result<layerWriter::Closed> closed = w->close();
  ASSERT_TRUE(closed);
  base::Result<stepLayer> layer = checkLayer(out.blobPath(closed->descriptor.digest));
  ASSERT_TRUE(layer) << layer.error().message();
  EXPECT_EQ(*layer,
            (stepLayer{closed->descriptor.digest, closed->diffID, closed->descriptor.size}));
}

TEST(CheckLayerTest, EntryNamesMustBeCleanRelativePaths) {
  support::TempDir tmp;
  // At 246 bytes this fits neither the 100-byte name field nor a split with the 155-byte prefix,
  // so the full name can reach the check only through an extended header. The "/../" sits near the
  // end, where a cut name would hide it.
  const std::string long_name = std::string(120, 'a') + "/" + std::string(120, 'b') + "/../c";
  struct Case {
    std::string name;
    bool clean;
  };
  // One trailing slash is dropped before the check, so "etc/" passes as "etc", while "a/b//"
  // becomes "a/b/", which still differs from its cleaned form.
  for (const Case& c : std::vector<Case>{{"etc/", true},
                                         {"etc/.wh.old", true},
                                         {std::string(200, 'x') + "/y", true},
                                         {"/etc/passwd", false},
                                         {"../escape", false},
                                         {"..", false},
                                         {"a//b", false},
                                         {"a\\b", false},
                                         {"./a", false},
                                         {"a/./b", false},
                                         {"a/b//", false},
                                         {long_name, false}}) {
    SCOPED_TRACE(c.name);
    // The name under test comes second, so the reader must step over a whole entry correctly to
    // find it.
    const std::string tar = Tar({"ok", c.name});
    const std::string path = tmp.Put("layer.tar.gz", Gzip(tar));
    base::Result<stepLayer> layer = checkLayer(path);
    if (c.clean) {
      ASSERT_TRUE(layer) << layer.error().message();
      // The diff ID covers the entire tar stream, including what follows the first zero block,
      // where the entry check stops and Drain takes over.
      EXPECT_EQ(layer->DiffID, base::SHA256Digest(tar));
    } else {
      ASSERT_FALSE(layer);
      // The message quotes the name as stored, with any trailing slash, not the trimmed form that
      // was checked.
      EXPECT_EQ(layer.error().message(),
                "layer: entry " + base::Quote(c.name) + " is not a clean relative path");
    }
  }
}

TEST(CheckLayerTest, DamagedStreamsAreLayerErrors) {
  support::TempDir tmp;
  // Three kinds of damage: no gzip header at all, a file that ends inside a member, and bytes
  // after a complete member. The last are taken for the start of another member and are met only
  // when the rest of the stream is drained, after the entries have passed.
  const std::string good = Gzip(Tar({"a", "b"}));
  for (const std::string& bytes :
       {std::string("not gzip at all"), good.substr(0, good.size() / 2), good + "junk"}) {
    base::Result<stepLayer> layer = checkLayer(tmp.Put("bad.tar.gz", bytes));
    ASSERT_FALSE(layer);
    EXPECT_THAT(layer.error().message(), ::testing::StartsWith("layer: "));
  }
  // A failure to open the file is returned without the "layer: " prefix, so this case stays out of
  // the loop.
  EXPECT_FALSE(checkLayer(tmp.Path("missing.tar.gz")));

  // A header whose bytes no longer match its checksum, in a sound gzip
  // stream; the first and the second header.
  const std::string tar = Tar({"a", "b"});
  for (size_t at : {size_t{0}, size_t{512}}) {
    std::string damaged = tar;
    // The second byte of the name field changes, turning "a" into "ax" or "b" into "bx". Both are
    // clean names, so only the checksum can refuse the header.
    damaged[at + 1] = 'x';
    base::Result<stepLayer> layer = checkLayer(tmp.Put("bad.tar.gz", Gzip(damaged)));
    ASSERT_FALSE(layer) << at;
    EXPECT_EQ(layer.error().message(), "layer: archive/tar: invalid tar header") << at;
  }
}

class StepCacheEntriesTest : public ::testing::Test {
 protected:
  // The argument becomes the entry's name in the tar, so different arguments give different
  // digests. Each call overwrites the same file: store one layer before making the next.
  std::string Layer(std::string_view content) {
    const std::string path = tmp.Put("work/layer.tar.gz", Gzip(Tar({std::string(content)})));
    return path;
  }
  // Must stay declared before cache, whose initializer asks it for a path.
  support::TempDir tmp;
  stepCache cache{tmp.Path("image-steps/layers")};
};

TEST_F(StepCacheEntriesTest, PutThenGet) {
  EXPECT_FALSE(cache.get("k1"));
  const std::string file = Layer("a");
  const stepLayer layer = checkLayer(file).value();
  ASSERT_FALSE(cache.put("k1", file, layer));
  std::optional<stepCache::Hit> hit = cache.get("k1");
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->layer, layer);
  EXPECT_EQ(tmp.Read("image-steps/layers/k1/layer.tar.gz"), tmp.Read("work/layer.tar.gz"));
  // put sets no mode on the entry; it keeps that of the temporary directory that was renamed into
  // place.
  EXPECT_EQ(support::ModeOf(cache.entry("k1")), 0700u);
  const nlohmann::json record = nlohmann::json::parse(tmp.Read("image-steps/layers/k1/layer.json"));
  EXPECT_EQ(record, (nlohmann::json{
                        {"digest", layer.Digest}, {"diffID", layer.DiffID}, {"size", layer.Size}}));
  EXPECT_THAT(support::Names(tmp.Path("image-steps/layers")), ElementsAre("k1"));

  // The same key again replaces the entry whole.
  const std::string other = Layer("b");
  const stepLayer second = checkLayer(other).value();
  // Here the first rename finds the key taken, so put moves the old entry aside before renaming
  // the new one in.
  ASSERT_FALSE(cache.put("k1", other, second));
  EXPECT_EQ(cache.get("k1")->layer, second);
}

// The first record does not parse; the others are valid JSON that yields no usable digest. No
// layer file is needed, as get decides by the record alone.
TEST_F(StepCacheEntriesTest, UnreadableRecordIsAMiss) {
  for (const std::string& record : {std::string("{"), std::string("{\"digest\":\"\"}"),
                                    std::string("[1]"), std::string("{\"size\":\"x\"}")}) {
    tmp.Put("image-steps/layers/k/layer.json", record);
    EXPECT_FALSE(cache.get("k")) << record;
  }
  // A default stepCache has an empty dir: get misses, and put succeeds without storing anything.
  EXPECT_FALSE(stepCache{}.get("k"));
  EXPECT_FALSE(stepCache{}.put("k", Layer("a"), {}));
}

TEST_F(StepCacheEntriesTest, GetMarksTheEntryUsed) {
  const std::string file = Layer("a");
  ASSERT_FALSE(cache.put("k", file, checkLayer(file).value()));
  const std::string record = cache.entry("k") + "/layer.json";
  // A time far in the past makes the update visible without waiting for the clock to move. It is
  // set on layer.json because pruning reads an entry's last use there.
  SetMTime(record, base::Time::Unix(1000));
  ASSERT_TRUE(cache.get("k"));
  EXPECT_GT(support::Lstat(record).st_mtime, 1000);
}

// Four threads store one key 50 times each, so puts meet between moving the old entry aside and
// renaming the new one in. The loser finds the key gone or already filled, and both must count as
// success.
TEST_F(StepCacheEntriesTest, ConcurrentPutsOfOneKeyAllSucceed) {
  const std::string file = Layer("a");
  const stepLayer layer = checkLayer(file).value();
  std::vector<std::thread> threads;
  std::atomic<int> failures = 0;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        if (base::Error err = cache.put("k", file, layer)) {
          ADD_FAILURE() << err.message();
          ++failures;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(cache.get("k")->layer, layer);
  // No ".tmp-" directory may remain, whichever way each put ended.
  EXPECT_THAT(support::Names(tmp.Path("image-steps/layers")), ElementsAre("k"));
}

TEST(LinkBlobTest, LinksAndKeepsAnExistingTarget) {
  support::TempDir tmp;
  const std::string src = tmp.Put("src", "blob");
  ASSERT_FALSE(linkBlob(src, tmp.Path("a/b/dst")));
  // Comparing contents would also pass for the fallback copy; only the same file proves a hard
  // link.
  EXPECT_TRUE(support::SameFile(src, tmp.Path("a/b/dst")));
  tmp.Put("other", "old");
  ASSERT_FALSE(linkBlob(src, tmp.Path("other")));
  EXPECT_EQ(tmp.Read("other"), "old");
}

class PruneStepsTest : public ::testing::Test {
 protected:
  // A layer entry last used at t, with a layer file of n bytes.
  void LayerEntry(const std::string& key, base::Time t, size_t n = 10) {
    tmp.Put("image-steps/layers/" + key + "/layer.tar.gz", std::string(n, 'x'));
    // The record's two bytes are the "+ 2" in the expected sums below. Pruning looks at its time
    // and never parses it.
    SetMTime(tmp.Put("image-steps/layers/" + key + "/layer.json", "{}"), t);
  }
  void Download(const std::string& name, base::Time t, size_t n = 100) {
    SetMTime(tmp.Put("image-steps/downloads/" + name, std::string(n, 'd')), t);
  }
  base::Partial<StepPruneReport> Prune(base::Duration age, bool all = false, bool dry_run = false) {
    return PruneSteps(root, age, all, dry_run, base::FixedClock(now));
  }

  support::TempDir tmp;
  std::string root = tmp.Path("image-steps");
  base::Time now = base::Time::Unix(1800000000);
  base::Duration day = std::chrono::hours(24);
};

// A missing root is noticed before the lock is tried, so not even a lock file appears.
TEST_F(PruneStepsTest, NoCacheReportsNothingAndCreatesNothing) {
  auto [report, err] = Prune(DefaultStepCacheAge);
  ASSERT_FALSE(err);
  EXPECT_FALSE(support::Exists(root));
  EXPECT_EQ(base::json::Encode(ToJSON(report), {.indent = false}).value(),
            R"({"removed_step_layers":null,"removed_downloads":null,"removed_step_bytes":0})");
}

// The bytes reported are what leaves the disk: a file linked twice among
// the removed counts once, and one that keeps a link elsewhere not at all.
TEST_F(PruneStepsTest, BytesCountWhatLeavesTheDisk) {
  LayerEntry("old", now.Add(-31 * day), 7);
  Download(std::string(64, 'b'), now.Add(-40 * day), 100);
  ASSERT_EQ(::link(tmp.Path("image-steps/downloads/" + std::string(64, 'b')).c_str(),
                   tmp.Path("image-steps/layers/old/input").c_str()),
            0);
  ASSERT_EQ(::link(tmp.Path("image-steps/layers/old/layer.tar.gz").c_str(),
                   tmp.Path("kept-elsewhere").c_str()),
            0);
  // The dry run goes first, while the files still exist, and must reach the same sum: 100 for the
  // doubly linked download, 2 for the record, and nothing for the 7-byte layer that keeps its
  // outside link.
  for (bool dry_run : {true, false}) {
    auto [report, err] = Prune(DefaultStepCacheAge, false, dry_run);
    ASSERT_FALSE(err);
    EXPECT_EQ(report.Bytes, 100 + 2) << "dry run " << dry_run;
  }
}

TEST_F(PruneStepsTest, RemovesWhatWasNotUsedWithinTheAge) {
  LayerEntry("fresh", now.Add(-day));
  LayerEntry("old", now.Add(-31 * day), 7);
  // Used exactly at the cutoff, 1800000000 - 2592000 = 1797408000. Only a later time is kept, so
  // this entry goes.
  LayerEntry("exact", now.Add(-DefaultStepCacheAge), 3);
  // Without a layer.json there is no last use to read, and such an entry is removed whatever its
  // age; the same holds for the ".tmp-123" leftover.
  tmp.Put("image-steps/layers/norecord/layer.tar.gz", "12345");
  tmp.Put("image-steps/layers/.tmp-123/layer.tar.gz", "1");
  Download(std::string(64, 'a'), now.Add(-day));
  Download(std::string(64, 'b'), now.Add(-40 * day), 100);
  tmp.Put("image-steps/velund/storage/x", "vm");
  tmp.Put("image-steps/other/keep", "k");

  // A dry run reports what the real run removes, and removes nothing.
  auto [dry, dry_err] = Prune(DefaultStepCacheAge, false, true);
  ASSERT_FALSE(dry_err);
  auto [report, err] = Prune(DefaultStepCacheAge);
  ASSERT_FALSE(err);
  for (const StepPruneReport& r : {dry, report}) {
    EXPECT_THAT(*r.RemovedLayers, ElementsAre(".tmp-123", "exact", "norecord", "old"));
    EXPECT_THAT(*r.RemovedDownloads, ElementsAre(std::string(64, 'b')));
    EXPECT_FALSE(r.RemovedVelund);
    EXPECT_EQ(r.Bytes, 1 + (3 + 2) + 5 + (7 + 2) + 100);
  }
  EXPECT_THAT(support::Names(root + "/layers"), ElementsAre("fresh"));
  EXPECT_THAT(support::Names(root + "/downloads"), ElementsAre(std::string(64, 'a')));
  // The lock file was made by the prune itself. "other" is no part of the cache's layout and
  // stays, and "velund" goes only with all.
  EXPECT_THAT(support::Names(root), ElementsAre("downloads", "layers", "lock", "other", "velund"));
}

TEST_F(PruneStepsTest, AllEmptiesTheCacheAndTheToolStorage) {
  // Last used at this very moment, so only the all flag can remove it.
  LayerEntry("fresh", now);
  Download(std::string(64, 'a'), now);
  tmp.Put("image-steps/velund/storage/x", "vm");
  auto [report, err] = Prune(DefaultStepCacheAge, true);
  ASSERT_FALSE(err);
  EXPECT_THAT(*report.RemovedLayers, ElementsAre("fresh"));
  EXPECT_THAT(*report.RemovedDownloads, ElementsAre(std::string(64, 'a')));
  EXPECT_TRUE(report.RemovedVelund);
  EXPECT_EQ(report.Bytes, 10 + 2 + 100 + 2);
  EXPECT_THAT(support::Names(root), ElementsAre("downloads", "layers", "lock"));
  EXPECT_EQ(base::json::Encode(ToJSON(report), {.indent = false}).value(),
            R"({"removed_step_layers":["fresh"],"removed_downloads":[")" + std::string(64, 'a') +
                R"("],"removed_velund_storage":true,"removed_step_bytes":114})");
}

TEST_F(PruneStepsTest, SkipsWhileABuildHoldsTheCache) {
  // Both its age and the all flag would remove this entry, so its survival is due to the lock
  // alone.
  LayerEntry("old", now.Add(-100 * day));
  base::Result<base::fs::Flock> build = lockStepCache(root);
  ASSERT_TRUE(build);
  auto [report, err] = Prune(DefaultStepCacheAge, true);
  ASSERT_FALSE(err);
  EXPECT_EQ(report.Skipped, "an image build is using the step cache");
  EXPECT_FALSE(report.RemovedLayers);
  EXPECT_TRUE(support::Exists(root + "/layers/old"));
  EXPECT_THAT(base::json::Encode(ToJSON(report), {.indent = false}).value(),
              HasSubstr(R"("skipped":"an image build is using the step cache")"));

  ASSERT_FALSE(build->Release());
  // With the lock released, the same entry goes on age alone.
  EXPECT_THAT(*Prune(DefaultStepCacheAge).value.RemovedLayers, ElementsAre("old"));
}

}  // namespace
}  // namespace qob::image
