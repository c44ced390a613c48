#pragma once

// Durability of the store: what a receipt names must reach the disk before
// the receipt does, or a power loss could leave a receipt that points at
// empty files. Each new blob is flushed (fdatasync) before it gets its
// name, since a blob that is present is never read again; a materialised
// store directory, its copies, directory entries and renames are flushed by
// one sync of its file system (and of the blob cache's, when that is
// another one) before Materialize returns, ahead of the receipt.
//
// The flushes are a process-wide value, replaced only by tests and
// benchmarks before other threads start.

#include <functional>
#include <string>

#include "core/base/error.hpp"

namespace qob::store {

struct Sync {
  // Flushes the data of the open file fd (at path, for errors).
  std::function<base::Error(int fd, const std::string& path)> File;
  // Flushes everything written to the file system that holds dir.
  std::function<base::Error(const std::string& dir)> FileSystem;
};

// The real flushes: fdatasync and syncfs.
Sync DefaultSync();

// Replaces the process-wide flushes.
void SetSync(Sync s);

// The process-wide flushes.
const Sync& CurrentSync();

// Flushes the file systems of the store directory store_path and of the
// blob cache directory blobs (each once; blobs may not exist).
base::Error SyncStore(const std::string& store_path, const std::string& blobs);

}  // namespace qob::store
