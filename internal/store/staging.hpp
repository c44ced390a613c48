#pragma once

// Staging directories: the private working directories in which installs,
// deploys and pulls assemble what they fetch, under the cache home's
// "staging/" (never the working directory or a shared temporary
// directory), on the file system of the blob cache so that fetched files
// can be linked into it.
//
// Commands install no signal handler, so an interrupted process leaves its
// staging directory behind. To tell such leftovers from the directories of
// processes still running, each directory staging/<name> is held through
// an exclusive advisory lock (flock) on its sibling file staging/<name>.lock:
// the lock file is created and locked before the directory is made, and the
// directory is removed before the lock file goes. The system releases the
// lock of a process that ends however it ends, so a directory whose lock
// nobody holds (or whose lock file is gone) is stale, and
// RemoveStaleStaging removes it.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/fs.hpp"
#include "internal/store/freed.hpp"

namespace qob::store {

// The staging root of a cache home: <cache home>/staging.
std::string StagingRoot(const std::string& cache_home);

// One held staging directory, removed (with its lock file) when the Staging
// goes away. Move-only.
class Staging {
 public:
  // Creates and holds a new directory staging/<prefix><random> (mode 0700;
  // the staging root is made 0700 when missing). Errors are the file
  // system's.
  static base::Result<Staging> Create(const std::string& cache_home, std::string_view prefix);

  Staging() = default;
  Staging(Staging&&) noexcept = default;
  Staging& operator=(Staging&& other) noexcept;
  ~Staging();

  const std::string& Path() const { return path_; }

 private:
  void Remove();

  std::string path_;         // the directory; empty when moved from
  base::fs::UniqueFd lock_;  // the locked lock file
};

// What RemoveStaleStaging found.
struct StaleStaging {
  std::vector<std::string> Removed{};  // directories removed (or to be removed)
  int64_t Bytes = 0;                   // what removing them frees on disk (freed.hpp)
};

// Removes every staging directory of cache_home that no live process
// holds, with its lock file, and lock files left without a directory;
// with dry_run it only reports them. A missing staging root is no error.
// Errors are the file system's; what was removed before one stays removed.
base::Result<StaleStaging> RemoveStaleStaging(const std::string& cache_home, bool dry_run = false);

// RemoveStaleStaging counting into freed, which the other clean-ups of the
// same run share (files linked to blobs that the run removes count once).
base::Result<StaleStaging> RemoveStaleStaging(const std::string& cache_home, bool dry_run,
                                              FreedSpace& freed);

// What installs, deploys and pulls call: removes the stale staging of
// cache_home, then creates and holds a new directory (Staging::Create). A
// failure of the clean-up does not stop the caller: it is retried by the
// next one, and only the new directory's errors are returned.
base::Result<Staging> NewStaging(const std::string& cache_home, std::string_view prefix);

}  // namespace qob::store
