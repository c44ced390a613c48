// qob cache: where the store and the caches are and how much they hold,
// and their garbage collection (the store's unreferenced entries and blobs,
// the image step cache's unused layers and downloads).

#include <fmt/format.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "cmd/qob/commands.hpp"
#include "cmd/qob/helpers.hpp"
#include "cmd/qob/local_state.hpp"
#include "core/base/flags.hpp"
#include "core/base/freed.hpp"
#include "core/base/fs.hpp"
#include "core/base/path.hpp"
#include "core/base/quote.hpp"
#include "internal/image/step_cache.hpp"
#include "internal/image/steps.hpp"
#include "internal/store/gc.hpp"
#include "internal/store/home.hpp"
#include "internal/store/staging.hpp"

namespace qob::cmd::qob {
namespace {

namespace fs = base::fs;

// Reports how much the store and the caches hold, and removes what is no longer needed. CmdCache
// finds both home directories and passes them to cacheStatus or cachePrune. The status walks three
// directory trees through dirStats, which gathers its totals in a DirStats. Pruning runs the
// store's collection, the cleanup of stale staging and the step cache's pruning in turn, sharing
// one count of freed space, and reports once at the end as JSON or text.
struct DirStats {
  int64_t entries = 0;  // everything below the directory that is not a directory
  int64_t bytes = 0;    // their own sizes (a link's, not its target's)
};

// A file that vanished before its size was read: the walk ends there.
const base::Error errVanished = base::Sentinel("vanished");

// Walks the tree depth first and adds to the caller's stats, so what was counted before an error
// stays there. A directory with a 10-byte file and a subdirectory holding a 5-byte file gives 2
// entries and 15 bytes; the subdirectory itself adds nothing.
base::Error addDir(const std::string& dir, DirStats& stats) {
  base::Result<std::vector<fs::DirEntry>> entries = fs::ReadDir(dir);
  if (!entries) {
    // A directory that is missing, or vanished during the walk, counts 0.
    return fs::IsNotExist(entries.error()) ? base::Error() : entries.error();
  }
  for (const fs::DirEntry& e : *entries) {
    const std::string path = base::path::Join({dir, e.name});
    if (e.IsDir()) {
      // errVanished comes up this way too, so a file that vanishes deep in the tree ends the walk
      // at every level above it.
      if (base::Error err = addDir(path, stats)) return err;
      continue;
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      return errno == ENOENT ? errVanished : fs::MakePathError("lstat", path, errno);
    }
    ++stats.entries;
    // This is the file's length, not the disk space it takes, and a file with two hard links in
    // the tree is added twice.
    stats.bytes += st.st_size;
  }
  return {};
}

// Takes errVanished as a normal end and returns the totals reached so far. They can therefore be
// too low while another process is deleting files; other errors discard them.
base::Result<DirStats> dirStats(const std::string& dir) {
  DirStats stats;
  base::Error err = addDir(dir, stats);
  if (err && err != errVanished) return std::unexpected(err);
  return stats;
}

base::Error cacheStatus(const Args& args, const std::string& home, const std::string& cache_home) {
  base::flags::FlagSet fs("cache status");
  bool& json = fs.Bool("json", false, "machine-readable output");
  if (base::Error err = ParseFlags(fs, args, "usage: qob cache status [--json]")) return err;
  DirStats areas[3];
  // The order matters: the results are bound to blobs, stored and steps by position below, so a
  // change here needs the same change there.
  const std::string dirs[3] = {store::BlobsDir(cache_home), store::StoreDir(home),
                               image::StepCacheRoot(cache_home)};
  for (int i = 0; i < 3; ++i) {
    base::Result<DirStats> s = dirStats(dirs[i]);
    if (!s) return s.error();
    areas[i] = *s;
  }
  const auto& [blobs, stored, steps] = areas;
  if (json) {
    return PrintJSON({{"home", home},
                      {"cache_home", cache_home},
                      {"cached_blobs", blobs.entries},
                      {"cached_bytes", blobs.bytes},
                      {"store_entries", stored.entries},
                      {"store_bytes", stored.bytes},
                      {"image_steps_files", steps.entries},
                      {"image_steps_bytes", steps.bytes}});
  }
  PrintOut(
      fmt::format("home:          {}\ncache home:    {}\ncached blobs:  {} ({} bytes)\n"
                  "store files:   {} ({} bytes)\n"
                  "image steps:   {} files ({} bytes; layers, downloads, velund storage)\n",
                  home, cache_home, blobs.entries, blobs.bytes, stored.entries, stored.bytes,
                  steps.entries, steps.bytes));
  return {};
}

// An empty list is written as null and not as [], so a reader of the JSON output has to accept
// both null and an array.
base::json::Value listOrNull(const std::vector<std::string>& list) {
  return list.empty() ? base::json::Value(nullptr) : base::json::Value(list);
}

// Passes dry_run to each of the three stages, so a trial run and a real one go through the same
// calls and build the same report, differing in its wording.
base::Error cachePrune(const Args& args, const std::string& home, const std::string& cache_home) {
  base::flags::FlagSet fs("cache prune");
  bool& dry_run =
      fs.Bool("dry-run", false, "report what would be removed without deleting anything");
  bool& json = fs.Bool("json", false, "machine-readable output");
  bool& all = fs.Bool("all", false,
                      "also empty the image step cache entirely (layers, downloads, velund's "
                      "storage for the steps)");
  base::Duration& older_than = fs.Duration("older-than", image::DefaultStepCacheAge,
                                           "remove image step layers and downloads not used for "
                                           "this long");
  if (base::Error err = ParseFlags(
          fs, args,
          "usage: qob cache prune [--dry-run] [--json] [--all] [--older-than duration]")) {
    return err;
  }

  // One count for all: the staging's files are mostly links to blobs, and
  // a step input may be a link to a download.
  base::fs::FreedSpace freed;
  auto [gc, gc_err] = store::GC(home, cache_home, dry_run, freed);
  if (gc_err) return gc_err;
  // What interrupted installs, deploys and pulls left; a live one's stays.
  base::Result<store::StaleStaging> staging = store::RemoveStaleStaging(cache_home, dry_run, freed);
  if (!staging) return staging.error();
  auto [steps, steps_err] =
      image::PruneSteps(image::StepCacheRoot(cache_home), older_than, all, dry_run, freed);
  // The two stages before this one have finished by now. An error here returns without the report,
  // and what they removed stays removed.
  if (steps_err) return steps_err;

  if (json) {
    return PrintJSON({{"RemovedStoreDirs", listOrNull(gc.RemovedStoreDirs)},
                      {"RemovedBlobs", listOrNull(gc.RemovedBlobs)},
                      {"FreedBytes", gc.FreedBytes},
                      {"image_steps", image::ToJSON(steps)},
                      {"RemovedStaging", listOrNull(staging->Removed)},
                      {"StagingBytes", staging->Bytes}});
  }
  const std::string verb = dry_run ? "would remove" : "removed";
  std::string text;
  // A skipped step cache is no error: its reason is the first line, and the store and staging
  // results still follow.
  if (!steps.Skipped.empty()) text += AsLine("image step cache not pruned: " + steps.Skipped);
  // The two step lists may be absent as well as empty; this stands in for an absent one in the
  // loops and in the counts of the summary.
  const std::vector<std::string> none;
  for (const std::string& name : steps.RemovedLayers.value_or(none)) {
    text += AsLine(verb + " image step layer " + name);
  }
  for (const std::string& name : steps.RemovedDownloads.value_or(none)) {
    text += AsLine(verb + " step download " + name);
  }
  if (steps.RemovedVelund) text += AsLine(verb + " velund storage of the image steps");
  for (const std::string& dir : gc.RemovedStoreDirs) text += AsLine(verb + " store entry " + dir);
  for (const std::string& blob : gc.RemovedBlobs) text += AsLine(verb + " cached blob " + blob);
  for (const std::string& dir : staging->Removed) {
    text += AsLine(verb + " staging of an interrupted run " + dir);
  }
  // The summary is printed even when nothing was removed, with zero counts. Adding the three byte
  // counts relies on the stages having shared freed, since a file linked from two of them must not
  // count in both.
  text += AsLine(fmt::format(
      "{} {} store entries, {} blobs, {} image step layers, {} step downloads: {} {}", verb,
      gc.RemovedStoreDirs.size(), gc.RemovedBlobs.size(), steps.RemovedLayers.value_or(none).size(),
      steps.RemovedDownloads.value_or(none).size(),
      FormatSize(gc.FreedBytes + staging->Bytes + steps.Bytes),
      dry_run ? "would be freed" : "freed"));
  PrintOut(text);
  return {};
}

}  // namespace

// Both home directories are resolved before the subcommand is looked at, so a failure there is
// reported even for an unknown subcommand.
base::Error CmdCache(const Args& args) {
  if (args.empty()) return UsageError("usage: qob cache <status|prune> ...");
  base::Result<std::string> home = store::Home();
  if (!home) return home.error();
  base::Result<std::string> cache_home = store::CacheHome();
  if (!cache_home) return cache_home.error();
  // Drops the subcommand's name, so "prune --all" passes on just --all. The check for empty args
  // above makes the + 1 valid.
  const Args rest(args.begin() + 1, args.end());
  if (args[0] == "status") return cacheStatus(rest, *home, *cache_home);
  if (args[0] == "prune") return cachePrune(rest, *home, *cache_home);
  return UsageError(fmt::format("unknown cache command {}", base::Quote(args[0])));
}

}  // namespace qob::cmd::qob
