#pragma once

// The image step cache on disk, <cache home>/image-steps:
//
//   lock       the lock file: builds hold it shared while they run steps,
//              pruning takes it exclusively without waiting
//   layers/    one directory per step key (mode 0700) with layer.tar.gz, the
//              step's layer byte for byte, and layer.json, its record, whose
//              modification time is the entry's last use; ".tmp-*"
//              directories are entries being written
//   downloads/ one file per url input, named by its pinned SHA-256;
//              ".download-*" files are downloads under way
//   velund/    the VM tool's storage and its configuration files
//
// Builds only add and replace entries, each by one rename, so any number of
// them may use the cache at once; pruning removes entries and never runs
// while a build holds the lock. The lock is advisory: it orders only
// processes of this program.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/freed.hpp"
#include "core/base/fs.hpp"
#include "core/base/json.hpp"
#include "core/base/partial.hpp"
#include "core/base/root.hpp"
#include "core/base/time.hpp"

namespace qob::image {

// The age limit of the cache command when none is given: 30 days.
inline constexpr base::Duration DefaultStepCacheAge = std::chrono::hours(720);

// A step's layer: digest and size of the compressed file, diff ID of the
// tar stream. JSON keys "digest", "diffID", "size".
struct stepLayer {
  std::string Digest;
  std::string DiffID;
  int64_t Size = 0;
  friend bool operator==(const stepLayer&, const stepLayer&) = default;
};

// The entries of the step cache under dir (<root>/layers); an empty dir is
// no cache at all.
struct stepCache {
  std::string dir;

  // dir joined with key.
  std::string entry(const std::string& key) const;

  // The cached layer file of key and its record, marked used; nullopt when
  // there is no cache, no entry, or its layer.json cannot be read or names
  // no digest.
  struct Hit {
    std::string path;
    stepLayer layer;
  };
  std::optional<Hit> get(const std::string& key) const;

  // Stores the layer file under key through a ".tmp-*" directory renamed
  // into place (an older entry of the key is replaced). When another build
  // put the same key at the same moment and its entry stands in place, that
  // entry is kept: it has the same content. No cache: nothing, success.
  base::Error put(const std::string& key, const std::string& layer_file,
                  const stepLayer& layer) const;
};

// Measures a layer file in one pass (compressed hash, gzip, tar stream hash,
// tar entries) and checks that every entry name is a clean relative path.
// Errors: "layer: entry %q is not a clean relative path", "layer: %w" for a
// damaged gzip or tar stream, the file system's.
base::Result<stepLayer> checkLayer(const std::string& path);

// The directory of path, opened as a root (made, with its parents, when
// create is set), and path's last element: a file acted on by name in it.
struct InDir {
  base::fs::Root dir;
  std::string name;
};
base::Result<InDir> openDirOf(const std::string& path, bool create);

// dst (parents created) becomes a hard link to src; an existing dst stays
// as it is; where linking fails for another reason, a copy. The second
// form makes rel beneath into, with no link on the way.
base::Error linkBlob(const std::string& src, const std::string& dst);
base::Error linkBlob(const std::string& src, const base::fs::Root& into, const std::string& rel);

// dst is created or truncated (0666 less the umask) and gets src's content;
// never written through a link at dst. The second form writes rel beneath
// into.
base::Error copyFile(const std::string& src, const std::string& dst);
base::Error copyFile(const std::string& src, const base::fs::Root& into, const std::string& rel);

// Sets the access and modification times of path to now; failures ignored.
void touch(const std::string& path);

// Takes the shared lock of the step cache at root (created with its
// parents), waiting while pruning holds it. The lock lasts as long as the
// returned Flock.
base::Result<base::fs::Flock> lockStepCache(const std::string& root);

// What a prune removed, or would remove in a dry run.
struct StepPruneReport {
  std::optional<std::vector<std::string>> RemovedLayers;     // ascending; null when none
  std::optional<std::vector<std::string>> RemovedDownloads;  // ascending; null when none
  bool RemovedVelund = false;  // the VM tool's storage went (only with all)
  int64_t Bytes = 0;           // bytes the removal frees on disk
  std::string Skipped;         // why nothing was done; empty otherwise
};

// The text of a skipped prune.
inline constexpr std::string_view kStepCacheBusy = "an image build is using the step cache";

// Removes layer entries and downloads of the step cache at root last used
// olderThan ago or earlier (every one with all, and the VM tool's storage),
// or only reports them with dryRun. A build holding the cache makes it skip
// with Skipped set. The report is returned with an error too, holding what
// was done until then. clock gives the time the age limit counts from.
// Bytes counts what leaves the disk (a file once, when its last link goes).
base::Partial<StepPruneReport> PruneSteps(const std::string& root, base::Duration olderThan,
                                          bool all, bool dryRun, const base::Clock& clock = {});

// PruneSteps counting into freed, which the other clean-ups of the same run
// share.
base::Partial<StepPruneReport> PruneSteps(const std::string& root, base::Duration olderThan,
                                          bool all, bool dryRun, base::fs::FreedSpace& freed,
                                          const base::Clock& clock = {});

// The JSON form of a report: "removed_step_layers", "removed_downloads",
// "removed_velund_storage" (only when true), "removed_step_bytes",
// "skipped" (only when set).
base::json::Value ToJSON(const StepPruneReport& report);

}  // namespace qob::image
