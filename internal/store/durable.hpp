#pragma once

// Durability of the store: what a receipt names must reach the disk before
// the receipt does, or a power loss could leave a receipt that points at
// empty files. A materialisation makes it so in two syncs: the contents of
// every new file (blobs under their temporary names, copies, the manifest)
// are made durable, only then do the blobs get their digest names and the
// store directory its place, and one more sync makes those names durable
// before Materialize returns, ahead of the receipt. A blob that has its name
// thus always holds its bytes, since a present blob is never read again.
//
// The syncs are a process-wide value, replaced only by tests and
// benchmarks before other threads start.

#include <functional>
#include <string>
#include <vector>

#include "core/base/error.hpp"

namespace qob::store {

struct Sync {
  // Makes the data of the files at paths durable.
  std::function<base::Error(const std::vector<std::string>& paths)> Contents;
  // Makes the entries of the directories dirs durable.
  std::function<base::Error(const std::vector<std::string>& dirs)> Names;
};

// The real syncs. Contents: one syncfs of each file system that holds the
// files when there are many (measured on ext4 for 1000 new files of 200 KiB:
// about 0.4 s against 1.3 s for an fdatasync of each, whose writeback
// StartWriteback began as it was written, each a journal commit of its
// own), else an fdatasync of each, which leaves alone what else the file
// system holds unwritten (the install's temporary bundle among it). Names:
// an fsync of each directory, a few dozen at most.
Sync DefaultSync();

// One syncfs of each file system that holds the paths, for either step:
// the other way, for the benchmark that compares them.
Sync FileSystemSync();

// Replaces the process-wide syncs.
void SetSync(Sync s);

// The process-wide syncs.
const Sync& CurrentSync();

// Starts writing the data of the open file fd to the disk without waiting,
// so that the later Contents sync finds little left to do.
void StartWriteback(int fd);

}  // namespace qob::store
