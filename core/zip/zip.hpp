#pragma once

// The one reader of zip archives: by their central directory, over zlib;
// stored and Deflate entries, the CRC-32 checked at each entry's end, random
// access through a window of a file (so that an archive appended to a
// program is read in place) or over bytes in memory. No Zip64, no
// encryption.
//
// Archives come from outside, so Open checks what would make reading them
// unsafe or unbounded before anything is allocated for them: the directory
// and its count of records fit in the archive, every local header is where
// its central record says, no two entries' data overlap (one Deflate stream
// shared by many records would be inflated again for each), no entry
// declares more than its data can hold (a stored entry its own length, a
// Deflate stream about 1032 times its length), and the entries that may be
// read (none declares more than Limits::max_entry bytes; Read refuses one
// that does) declare no more than Limits::max_total together. What a reader
// allocates is therefore bounded by the archive's own size.
//
//   base::Result<zip::Reader> r = zip::Reader::Open(fd, 0, size);
//   for (const zip::Entry& e : r->entries()) ... r->Read(e) ...
//
// A Reader is used by one thread at a time; the file or bytes it reads must
// stay open and unchanged while it is in use.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"

namespace qob::core::zip {

// The largest entry content read into memory (512 MiB), by default.
inline constexpr uint64_t kMaxEntrySize = 536870912;
// The largest sum of the entries' declared sizes (1 GiB), by default.
inline constexpr uint64_t kMaxTotalSize = uint64_t{1} << 30;

// What an archive may declare.
struct Limits {
  uint64_t max_entry = kMaxEntrySize;  // one entry's uncompressed size
  uint64_t max_total = kMaxTotalSize;  // the sum over all entries
};

// One entry, as its central directory record describes it.
struct Entry {
  std::string name;
  uint16_t made_by = 0;
  uint16_t needed = 0;  // the version needed to extract
  uint16_t flags = 0;
  uint16_t method = 0;  // 0 stored, 8 Deflate
  uint16_t dos_time = 0;
  uint16_t dos_date = 0;
  uint32_t crc = 0;
  uint64_t compressed = 0;
  uint64_t size = 0;  // uncompressed
  std::string extra;  // the central record's extra field
  uint32_t external = 0;
  uint64_t header_offset = 0;  // of the local header, within the archive
  uint64_t data_offset = 0;    // of the entry's data, within the archive
};

class Reader {
 public:
  // Reads and checks the central directory of the archive held by fd's
  // bytes [base, base + size). Errors: "zip: not a valid zip file" (also
  // for a local header that is not where its record says, or a directory
  // that does not fit), "zip: entries overlap", "zip: entry declares more
  // than its data holds", "zip: archive larger than <n> MiB" and read
  // errors.
  static base::Result<Reader> Open(int fd, uint64_t base, uint64_t size, Limits limits = {});
  // The same over bytes in memory, which must outlive the Reader.
  static base::Result<Reader> Open(std::string_view bytes, Limits limits = {});

  const std::vector<Entry>& entries() const { return entries_; }
  // The first entry named name, or null.
  const Entry* Find(std::string_view name) const;

  // The whole content of entry. An entry that declares more than
  // Limits::max_entry bytes is refused before anything is allocated ("zip:
  // entry larger than <n> MiB"); a bad compression stream gives "zip:
  // corrupt deflate data", a content of another length than declared or
  // another CRC-32 "zip: checksum error", another method "zip: unsupported
  // compression algorithm".
  base::Result<std::string> Read(const Entry& entry) const;
  // At most the first limit bytes of entry's content (of any declared
  // size); checked like Read when the entry is no longer than limit, else
  // only its stream up to there.
  base::Result<std::string> ReadPrefix(const Entry& entry, uint64_t limit) const;

 private:
  Reader(int fd, std::string_view bytes, uint64_t base, uint64_t size)
      : fd_(fd), bytes_(bytes), base_(base), size_(size) {}
  base::Error ReadDirectory(const Limits& limits);
  // Finds each entry's data behind its local header and refuses overlaps.
  base::Error LocateData();
  // Reads n bytes at offset off of the archive into out.
  base::Error ReadAt(uint64_t off, size_t n, char* out) const;
  base::Error ReadAt(uint64_t off, size_t n, std::string* out) const;
  // Inflates at most want bytes of entry's Deflate stream into out; with
  // whole, one more byte is offered, so that a longer stream shows.
  base::Error Inflate(const Entry& entry, uint64_t want, bool whole, std::string* out) const;
  base::Result<std::string> ReadUpTo(const Entry& entry, uint64_t want, bool whole) const;

  int fd_;                  // the file, not owned; -1 for bytes in memory
  std::string_view bytes_;  // the archive in memory, when fd_ is -1
  uint64_t base_;           // where the archive starts in the file
  uint64_t size_;           // the archive's length
  uint64_t max_entry_ = 0;  // Limits::max_entry
  std::vector<Entry> entries_;
};

}  // namespace qob::core::zip
