// qob cache status and prune, run as a user runs them, over a store and an
// image step cache laid out by the test.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "core/base/json.hpp"
#include "internal/image/step_cache.hpp"
#include "tests/e2e/qob_runner.hpp"
#include "tests/support/files.hpp"

namespace qob::tests::e2e {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Sets the modification time of path to days ago.
void Age(const std::string& path, int days) {
  // A day is 86400 seconds, so 31 days gives a time 2678400 seconds back, and 0 gives the present.
  const time_t t = ::time(nullptr) - static_cast<time_t>(days) * 86400;
  const timespec times[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Each test gets a new fixture and so its own Qob with an empty cache. The helpers write straight
// into the step cache's directories instead of running builds, which lets a test choose ages and
// sizes freely. The sizes are fixed because the tests add them up: 12 bytes for a layer entry and
// 100 for a download.
class CacheCommand : public ::testing::Test {
 protected:
  // A step cache with a layer entry used days ago and a download.
  void LayerEntry(const std::string& key, int days) {
    qob.tmp.Put("cache/image-steps/layers/" + key + "/layer.tar.gz", "0123456789");
    // Only layer.json is aged, while layer.tar.gz keeps the present time. An old entry is still
    // pruned, so its age is not taken from the archive.
    Age(qob.tmp.Put("cache/image-steps/layers/" + key + "/layer.json", "{}"), days);
  }
  void Download(const std::string& name, int days) {
    Age(qob.tmp.Put("cache/image-steps/downloads/" + name, std::string(100, 'd')), days);
  }
  std::string Root() const { return qob.tmp.Path("cache/image-steps"); }

  Qob qob;
};

TEST_F(CacheCommand, StatusOfAFreshInstallation) {
  RunResult r = qob({"cache", "status"});
  ASSERT_EQ(r.code, 0) << r.err;
  // None of the three areas has been filled yet; they are reported as zero, not as an error.
  EXPECT_EQ(r.out, "home:          " + qob.DataHome() + "\ncache home:    " + qob.tmp.Path("cache") +
                       "\ncached blobs:  0 (0 bytes)\nstore files:   0 (0 bytes)\n"
                       "image steps:   0 files (0 bytes; layers, downloads, velund storage)\n");
}

TEST_F(CacheCommand, StatusCountsTheThreeAreas) {
  qob.tmp.Put("cache/blobs/sha256/" + std::string(64, 'a'), "blob");
  qob.tmp.Put("data/store/x/1.0/payload/f", "12345");
  LayerEntry("k", 0);
  Download(std::string(64, 'b'), 0);
  // The link counts as a file of its own, with the 12 bytes of its target's name and not the 10 of
  // the archive it points to. That makes four files and 10 + 2 + 100 + 12 = 124 bytes.
  ASSERT_EQ(::symlink("layer.tar.gz", (Root() + "/layers/k/link").c_str()), 0);
  RunResult r = qob({"cache", "status", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, base::json::Value({{"home", qob.DataHome()},
                                      {"cache_home", qob.tmp.Path("cache")},
                                      {"cached_blobs", 1},
                                      {"cached_bytes", 4},
                                      {"store_entries", 1},
                                      {"store_bytes", 5},
                                      {"image_steps_files", 4},
                                      {"image_steps_bytes", 10 + 2 + 100 + 12}})
                           .dump(2) +
                       "\n");
}

TEST_F(CacheCommand, PruneOfNothing) {
  RunResult r = qob({"cache", "prune", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  // The text is compared as it stands, so field order and indentation count too. Lists with
  // nothing removed are null, not [], and removed_velund_storage does not appear.
  EXPECT_EQ(r.out, R"({
  "RemovedStoreDirs": null,
  "RemovedBlobs": null,
  "FreedBytes": 0,
  "image_steps": {
    "removed_step_layers": null,
    "removed_downloads": null,
    "removed_step_bytes": 0
  },
  "RemovedStaging": null,
  "StagingBytes": 0
}
)");
  EXPECT_FALSE(support::Exists(Root())) << "pruning creates no step cache";
}

// What an interrupted install left under the cache home (its lock file is
// gone with the process) is reported by a dry run and removed by a prune.
TEST_F(CacheCommand, PruneRemovesTheStagingOfInterruptedRuns) {
  const std::string left = qob.tmp.Path("cache/staging/install-cut");
  qob.tmp.Put("cache/staging/install-cut/bundle/payload/f", std::string(1000, 'x'));
  // The lock file is empty, so the total stays at the 1000 bytes of the payload. It has to go as
  // well, since the staging directory must end up empty.
  qob.tmp.Put("cache/staging/install-cut.lock", "");
  RunResult dry = qob({"cache", "prune", "--dry-run"});
  ASSERT_EQ(dry.code, 0) << dry.err;
  EXPECT_EQ(dry.out, "would remove staging of an interrupted run " + left +
                         "\nwould remove 0 store entries, 0 blobs, 0 image step layers, 0 step "
                         "downloads: 1000 B would be freed\n");
  EXPECT_TRUE(support::Exists(left));
  RunResult r = qob({"cache", "prune", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  base::json::Value v = base::json::Value::parse(r.out);
  EXPECT_EQ(v["RemovedStaging"], base::json::Value::array({left}));
  EXPECT_EQ(v["StagingBytes"], 1000);
  EXPECT_THAT(support::Names(qob.tmp.Path("cache/staging")), ::testing::IsEmpty());
}

TEST_F(CacheCommand, PruneRemovesStepLayersAndDownloadsByAge) {
  // The ages lie on either side of the default limit: one day is kept, 31 and 40 days are removed.
  LayerEntry("fresh", 1);
  LayerEntry("old", 31);
  Download(std::string(64, 'b'), 40);
  // A plain prune leaves this storage alone: the 112 bytes reported below are 10 + 2 for the old
  // layer and 100 for the download, without the 2 written here.
  qob.tmp.Put("cache/image-steps/velund/storage/x", "vm");

  RunResult dry = qob({"cache", "prune", "--dry-run"});
  ASSERT_EQ(dry.code, 0) << dry.err;
  EXPECT_EQ(dry.out, "would remove image step layer old\n"
                     "would remove step download " +
                         std::string(64, 'b') +
                         "\n"
                         "would remove 0 store entries, 0 blobs, 1 image step layers, 1 step "
                         "downloads: 112 B would be freed\n");
  // The dry run must have removed nothing, or the real prune below would have nothing to report.
  EXPECT_THAT(support::Names(Root() + "/layers"), ElementsAre("fresh", "old"));

  RunResult r = qob({"cache", "prune"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("removed image step layer old\n"));
  EXPECT_THAT(r.out, HasSubstr(": 112 B freed\n"));
  EXPECT_THAT(support::Names(Root() + "/layers"), ElementsAre("fresh"));
  EXPECT_THAT(support::Names(Root() + "/downloads"), ::testing::IsEmpty());

  // A limit of 0 days also takes the one-day-old layer that the default limit spared.
  r = qob({"cache", "prune", "--older-than", "0"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, StartsWith("removed image step layer fresh\n"));

  // An entry used just now shows that --all does not look at age. The velund storage, which
  // survived both earlier prunes, goes too.
  LayerEntry("new", 0);
  r = qob({"cache", "prune", "--all", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  const base::json::Value report = base::json::Value::parse(r.out)["image_steps"];
  EXPECT_EQ(report["removed_step_layers"], base::json::Value({"new"}));
  EXPECT_EQ(report["removed_velund_storage"], true);
  // The emptied directories and the lock file stay; only velund disappears from the root.
  EXPECT_THAT(support::Names(Root()), ElementsAre("downloads", "layers", "lock"));
}

TEST_F(CacheCommand, PruneSkipsTheStepCacheWhileABuildHoldsItWithoutWaiting) {
  // At 100 days the entry is far past the limit, so only the lock can keep it.
  LayerEntry("old", 100);
  // What a build holds while it runs its steps.
  base::Result<base::fs::Flock> build = image::lockStepCache(Root());
  ASSERT_TRUE(build);
  RunResult r = qob({"cache", "prune"});
  // A busy step cache is no failure: prune says that it skipped it, carries on with the other
  // areas and exits with 0.
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "image step cache not pruned: an image build is using the step cache\n"
            "removed 0 store entries, 0 blobs, 0 image step layers, 0 step downloads: 0 B freed\n");
  EXPECT_TRUE(support::Exists(Root() + "/layers/old"));

  // Release returns an error that is false on success. Once the lock is free, the same command
  // removes the entry, which shows that the lock alone held it back.
  ASSERT_FALSE(build->Release());
  r = qob({"cache", "prune"});
  EXPECT_THAT(r.out, StartsWith("removed image step layer old\n"));
}

TEST_F(CacheCommand, UsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  for (const Case& c : std::vector<Case>{
           {{"cache"}, "error: usage: qob cache <status|prune> ...\n"},
           {{"cache", "clean"}, "error: unknown cache command \"clean\"\n"},
       }) {
    RunResult r = qob(c.args);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, c.err);
  }
  // Kept apart from the table above because only part of the message is compared, not the whole of
  // standard error.
  RunResult r = qob({"cache", "prune", "--older-than", "soon"});
  EXPECT_EQ(r.code, 2);
  EXPECT_THAT(r.err, HasSubstr("invalid value \"soon\" for flag -older-than"));
}

}  // namespace
}  // namespace qob::tests::e2e
