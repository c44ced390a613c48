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

// The real syncs, each step alike: a flush of each path when there are few,
// one syncfs of each file system that holds them when there are many. A
// syncfs writes whatever else the file system holds unwritten too (the
// install's temporary bundle, other programs' files); a flush of each costs
// a journal commit per path. Measured on ext4 (store_bench, 1000 new files
// of 100 KiB, medians of 7 runs on a shared machine): a cold
// materialisation takes 0.44 s with a syncfs for both steps, 0.53 s with
// an fsync of each of its 281 directories for the names, 0.66 s with an
// fdatasync of each file too; with 256 MiB of another program's data
// unwritten, 0.63, 0.93 and 0.80 s. A warm one (one new file, 27
// directories) takes 41 to 56 ms either way on a quiet file system, but
// 50 ms with flushes against 0.23 to 0.29 s with a syncfs for either step
// while the other data waits.
Sync DefaultSync();

// The ways the syncs are made of, each for a list of paths; the benchmark
// compares them. FlushFiles: an fdatasync of each file. FlushDirs: an fsync
// of each directory. SyncFileSystems: one syncfs of each file system that
// holds one of the paths (files or directories).
base::Error FlushFiles(const std::vector<std::string>& paths);
base::Error FlushDirs(const std::vector<std::string>& dirs);
base::Error SyncFileSystems(const std::vector<std::string>& paths);

// Replaces the process-wide syncs.
void SetSync(Sync s);

// The process-wide syncs.
const Sync& CurrentSync();

// Starts writing the data of the open file fd to the disk without waiting,
// so that the later Contents sync finds little left to do.
void StartWriteback(int fd);

}  // namespace qob::store
