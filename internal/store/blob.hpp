#pragma once

// The content-addressed blob cache under the cache home: one read-only file
// per SHA-256 digest at blobs/sha256/<first two hex digits>/<64 hex digits>,
// through which every payload file of every store directory passes once.
//
// A blob's bytes never change once it is in place, and it is never
// writable: blobs are created read-only (0444, or the read-only mode of the
// store file they are made for), and LinkOrCopy hard-links a blob into a
// store directory whenever the store file's mode, which never has a write
// bit, is the blob's, so that store files share the blob's inode and cost
// no disk. Every other file is an independent copy (a reflink where the
// file system has them).
//
// No lock is taken here; callers that change the store hold the store lock.
// PutBlob is safe against another process writing the same blob at once.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <utility>

#include "core/base/error.hpp"
#include "core/base/io.hpp"
#include "core/base/partial.hpp"
#include "core/base/root.hpp"

namespace qob::store {

// A source of bytes: copies up to size bytes into buf and returns how many,
// 0 at the end.
using ReadFunc = base::ReadFunc;

// The path of the blob of digest below the cache home, refused as
// BlobPath refuses it.
base::Result<std::string> BlobRel(const std::string& digest);

// The path of the blob of digest under cache_home. A digest other than
// "sha256:" and 64 lower-case hex digits is refused with
// "unsupported digest %q" before any path is formed.
base::Result<std::string> BlobPath(const std::string& cache_home, const std::string& digest);

// Whether the blob of digest is present (a status query, links followed):
// not found is false; any other failure is returned.
base::Result<bool> HasBlob(const std::string& cache_home, const std::string& digest);

// Puts the bytes of reader into the cache under digest, hashing and writing
// them in one pass through a temporary ".blob-*" file in the shard directory
// that becomes the blob, with mode 0444, by one rename. When the blob is
// present already, the reader is drained and nothing is compared or written.
// Returns the bytes written into the cache (also the bytes copied so far
// with an error) and the error: the digest's, the file system's, or
// "digest mismatch: want %s, got %s", after which nothing is left behind.
base::Partial<int64_t> PutBlob(const std::string& cache_home, const std::string& digest,
                               const ReadFunc& reader);

// PutBlob creating the blob with mode & 0555 instead of 0444; a blob that
// exists keeps whatever mode it has.
base::Partial<int64_t> PutBlob(const std::string& cache_home, const std::string& digest,
                               const ReadFunc& reader, uint32_t mode);

// Makes dest a file with the blob's bytes and mode & 0555 (no write,
// set-user-ID, set-group-ID or sticky bit), creating dest's missing parent
// directories with mode 0755. When the blob is a regular file of exactly
// that mode, dest becomes a hard link to it; otherwise (another mode, or a
// link that fails: another volume, an existing dest, no hard links) dest is
// replaced by a new file of its own, so an existing dest is never written
// through. The blob is never changed.
base::Error LinkOrCopy(const std::string& cache_home, const std::string& digest,
                       const std::string& dest, uint32_t mode);

namespace internal {

// The steps of PutBlob and LinkOrCopy apart, for Materialize, which syncs
// the contents of all its new blobs at once before any of them is named.
// Each works beneath the root of the cache home (base/root.hpp), so that no
// directory of the cache replaced by a link leads a write outside, and on
// names in directories opened once for every file that lies in them, so
// that a file costs no more calls than its own.

// The shard directories of a cache home, each opened beneath its root once.
class Shards {
 public:
  explicit Shards(const base::fs::Root& cache) : cache_(cache) {}

  const base::fs::Root& cache() const { return cache_; }

  // The shard directory of the (checked) digest; with create it is made
  // (0755) when missing, else a missing one is null.
  base::Result<const base::fs::Root*> Of(const std::string& digest, bool create);

 private:
  const base::fs::Root& cache_;
  std::unordered_map<std::string, base::fs::Root> open_;  // by shard name
};

// The name of the (checked) digest's blob in its shard directory.
std::string BlobName(const std::string& digest);

// A new blob under a temporary ".blob-*" name in its shard directory.
struct PendingBlob {
  const base::fs::Root* shard = nullptr;  // its shard directory
  std::string temp;                       // where it is, in the shard
  std::string name;                       // its name to come, in the shard
  bool replace = false;                   // takes the place of a damaged blob of that name
};

// Writes the bytes of reader to a new pending blob of digest in shard with
// mode & 0555, hashing them in the same pass, and starts their writeback.
// Returns the bytes written (also with an error) and the error: the file
// system's, or "digest mismatch: want %s, got %s", after which nothing is
// left.
base::Partial<int64_t> WriteBlob(const base::fs::Root& shard, const std::string& digest,
                                 const ReadFunc& reader, uint32_t mode, PendingBlob* out);

// A new pending blob of digest in shard made of the file source below the
// root from, whose bytes are known to hash to digest (they are not read for
// it): a hard link to source where the file systems allow, which then takes
// mode & 0555 too, else a copy with that mode.
base::Result<PendingBlob> AdoptBlob(const base::fs::Root& shard, const std::string& digest,
                                    const base::fs::Root& from, const std::string& source,
                                    uint32_t mode);

// Gives a pending blob its name; unless it is to replace what is there,
// another writer's blob of that name holds the same bytes and counts as
// success. The temporary name is removed.
base::Error NameBlob(const PendingBlob& blob);

// LinkOrCopy from the blob named blob in the directory from (a pending or a
// named blob) to the name dest in the directory into, both plain names
// acted on in their opened directories; true when dest became a copy.
base::Result<bool> PlaceFile(const base::fs::Root& from, const std::string& blob,
                             const base::fs::Root& into, const std::string& dest, uint32_t mode);

}  // namespace internal

}  // namespace qob::store
