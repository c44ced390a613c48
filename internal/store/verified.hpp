#pragma once

// Bundle files whose bytes were checked against their digests as they were
// written (the pull hashes every layer while it streams it), so that the
// store need not read them again. A record knows its file by identity: a
// change to the file since (a write, a mode change, a replacement) changes
// its inode or its change time, after which it counts as unchecked.

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>

#include "core/base/error.hpp"

namespace qob::store {

struct VerifiedFile {
  std::string Digest;  // what its bytes hash to
  int64_t Size = 0;
  dev_t Device = 0;
  ino_t Inode = 0;
  int64_t ChangedNs = 0;  // its change time, in nanoseconds
  // The blob cache held a file under its digest that did not hold these
  // bytes (the pull read it and fetched the layer instead): the file takes
  // that blob's place.
  bool ReplacesCached = false;
};

// Payload paths (relative to a bundle's payload/) to their checked files.
using VerifiedFiles = std::map<std::string, VerifiedFile>;

// The record of the file at path, whose bytes hash to digest, as it is now.
base::Result<VerifiedFile> RecordVerified(const std::string& path, const std::string& digest);

// Whether the file at path is still the one of record, unchanged.
bool StillVerified(const std::string& path, const VerifiedFile& record);

}  // namespace qob::store
