#pragma once

// Garbage collection of the store: the store directories that no receipt
// points at and the blobs that no kept store directory lists, with the
// number of bytes their removal frees on disk (each file counted once,
// however many hard links it has, and not at all while a link to it
// stays). Files of the cache home outside blobs/sha256 are not looked at.
//
// A real run holds the store lock (taken by the caller); a dry run may run
// without it and then sees whatever the store is at the moment.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/partial.hpp"
#include "core/base/freed.hpp"

namespace qob::store {

struct GCReport {
  std::vector<std::string> RemovedStoreDirs;  // store directories removed (or to be), walk order
  std::vector<std::string> RemovedBlobs;      // blob files removed (or to be), walk order
  int64_t FreedBytes = 0;                     // bytes the removals free

  friend bool operator==(const GCReport&, const GCReport&) = default;
};

// Finds, and unless dry_run removes (store directories first, then blobs),
// everything unreferenced. A store directory is kept exactly when a
// receipt's store path is its path; a blob exactly when the manifest of a
// kept store directory lists its digest. Errors of listing receipts, of
// walking and of removing end the run; they are returned with the report
// gathered so far (an empty one for a failed listing of receipts).
//
// A store directory is renamed into a fresh "<store>/.gc-*" directory before
// it is deleted, so that a run killed part-way leaves no partly deleted
// store directory behind; a real run first deletes what earlier runs left
// there.
//
// The staging directories of materialisations (".store-*", with a manifest
// or without) that no live process holds are removed as store directories
// are; a live one is left alone. FreedBytes counts a file once the last of
// its links is among the removed (freed.hpp).
base::Partial<GCReport> GC(const std::string& data_home, const std::string& cache_home,
                           bool dry_run);

// GC counting into freed, which the other clean-ups of the same run share.
base::Partial<GCReport> GC(const std::string& data_home, const std::string& cache_home,
                           bool dry_run, base::fs::FreedSpace& freed);

}  // namespace qob::store
