#pragma once

// A reader of zip archives by their central directory, over zlib: stored
// and Deflate entries, the CRC-32 checked at each entry's end, random access
// through a window of a file, so that an archive appended to a program is
// read in place. No Zip64, no encryption.
//
// A ZipReader is used by one thread at a time; the file it reads must stay
// open while it is in use.

#include <cstdint>
#include <string>
#include <vector>

#include "core/base/error.hpp"

namespace qob::gui::installer {

// The largest entry content read into memory (512 MiB).
inline constexpr uint64_t kMaxEntrySize = 536870912;

// One entry of the central directory.
struct ZipEntry {
  std::string name;
  uint16_t method = 0;  // 0 stored, 8 Deflate
  uint32_t crc = 0;
  uint64_t compressed = 0;
  uint64_t size = 0;           // uncompressed
  uint64_t header_offset = 0;  // of the local header, within the window
};

class ZipReader {
 public:
  // Reads the central directory of the archive held by fd's bytes
  // [base, base + size). Errors: "zip: not a valid zip file" and read
  // errors.
  static base::Result<ZipReader> Open(int fd, uint64_t base, uint64_t size);

  const std::vector<ZipEntry>& entries() const { return entries_; }

  // The whole content of entry. An entry that declares more than
  // kMaxEntrySize bytes is refused before anything is allocated ("zip:
  // entry larger than 512 MiB"); a bad compression stream gives "zip:
  // corrupt deflate data", a content of another length than declared or
  // another CRC-32 "zip: checksum error".
  base::Result<std::string> Read(const ZipEntry& entry) const;

 private:
  ZipReader(int fd, uint64_t base, uint64_t size) : fd_(fd), base_(base), size_(size) {}
  // Reads n bytes at offset off of the window into out.
  base::Error ReadAt(uint64_t off, size_t n, char* out) const;
  base::Error ReadAt(uint64_t off, size_t n, std::string* out) const;
  // Inflates the Deflate stream of entry, which starts at offset data of
  // the window, into out (at most entry.size + 1 bytes).
  base::Error Inflate(uint64_t data, const ZipEntry& entry, std::string* out) const;

  int fd_;         // the file, not owned
  uint64_t base_;  // where the archive starts in the file
  uint64_t size_;  // the archive's length
  std::vector<ZipEntry> entries_;
};

}  // namespace qob::gui::installer
