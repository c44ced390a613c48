#pragma once

// Staging directories: the private working directories in which installs,
// deploys and pulls assemble what they fetch, under the cache home's
// "staging/" (never the working directory or a shared temporary
// directory), on the file system of the blob cache so that fetched files
// can be linked into it.
//
// Commands install no signal handler, so an interrupted process leaves its
// staging directory behind. Each staging/<name> is a held directory
// (core/base/held_dir.hpp): locked by its maker for as long as it runs, so
// one that nobody holds is stale, and RemoveStaleStaging removes it.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/freed.hpp"
#include "core/base/fs.hpp"
#include "core/base/held_dir.hpp"
#include "core/base/root.hpp"

namespace qob::store {

// The staging root of a cache home: <cache home>/staging.
std::string StagingRoot(const std::string& cache_home);

// One held staging directory, removed when the Staging goes away.
// Move-only.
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

  const std::string& Path() const { return dir_.Path(); }

 private:
  void Remove();

  base::fs::Root root_;    // the staging root, beneath which the directory goes
  base::fs::HeldDir dir_;  // empty when moved from
};

// What RemoveStaleStaging found.
struct StaleStaging {
  std::vector<std::string> Removed{};  // directories removed (or to be removed)
  int64_t Bytes = 0;                   // what removing them frees on disk (freed.hpp)
};

// Removes every staging directory of cache_home that no live process
// holds (and the lock files that earlier versions kept beside them); with
// dry_run it only reports them. A missing staging root is no error.
// Errors are the file system's; what was removed before one stays removed.
base::Result<StaleStaging> RemoveStaleStaging(const std::string& cache_home, bool dry_run = false);

// RemoveStaleStaging counting into freed, which the other clean-ups of the
// same run share (files linked to blobs that the run removes count once).
base::Result<StaleStaging> RemoveStaleStaging(const std::string& cache_home, bool dry_run,
                                              base::fs::FreedSpace& freed);

// What installs, deploys and pulls call: removes the stale staging of
// cache_home, then creates and holds a new directory (Staging::Create). A
// failure of the clean-up does not stop the caller: it is retried by the
// next one, and only the new directory's errors are returned.
base::Result<Staging> NewStaging(const std::string& cache_home, std::string_view prefix);

}  // namespace qob::store
