#pragma once

// The content-addressed blob cache under the cache home: one read-only file
// per SHA-256 digest at blobs/sha256/<first two hex digits>/<64 hex digits>,
// through which every payload file of every store directory passes once.
//
// A blob's file never changes once it is in place, neither its bytes nor its
// mode: blobs are created read-only (0444, or 0555 when asked for an
// executable), and LinkOrCopy hard-links a blob into a store directory only
// when the wanted mode is exactly the blob's, so that no store file shares
// its inode with the cache under another mode or writable. Every other file
// is an independent copy (a reflink where the file system has them).
//
// No lock is taken here; callers that change the store hold the store lock.
// PutBlob is safe against another process writing the same blob at once.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "core/base/error.hpp"
#include "core/base/io.hpp"

namespace qob::store {

// A source of bytes: copies up to size bytes into buf and returns how many,
// 0 at the end.
using ReadFunc = base::ReadFunc;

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
[[nodiscard]] std::pair<int64_t, base::Error> PutBlob(const std::string& cache_home,
                                                      const std::string& digest,
                                                      const ReadFunc& reader);

// PutBlob creating the blob with mode 0555 instead of 0444 when executable;
// a blob that exists keeps whatever mode it has.
[[nodiscard]] std::pair<int64_t, base::Error> PutBlob(const std::string& cache_home,
                                                      const std::string& digest,
                                                      const ReadFunc& reader, bool executable);

// Makes dest a file with the blob's bytes and mode & 0777 (set-user-ID,
// set-group-ID and sticky bits are never given), creating dest's missing
// parent directories with mode 0755. When the blob is a regular file whose
// mode equals that mode and the mode has no write bit, dest becomes a hard
// link to it; otherwise (other mode, or a link that fails: another volume,
// an existing dest, no hard links) dest is replaced by a new file of its own,
// so an existing dest is never written through. The blob is never changed.
base::Error LinkOrCopy(const std::string& cache_home, const std::string& digest,
                       const std::string& dest, uint32_t mode);

}  // namespace qob::store
