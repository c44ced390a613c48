#pragma once

// A streaming writer of POSIX tar archives for image layers. Every entry
// gets a USTAR header; a name or link target that does not fit the USTAR
// fields, or that is not ASCII, and a size beyond the 11 octal digits of
// the size field, travel in a PAX extended header right before the entry.
// The caller fixes every header field, so the same entries always give the
// same bytes.
//
// A tarWriter is used by one flow at a time. After its first error every
// call returns that error.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/base/error.hpp"

namespace qob::image {

// One entry's header.
struct tarHeader {
  std::string name{};      // the entry name, directories with a final "/"
  char typeflag = '0';     // '0' file, '2' symbolic link, '5' directory
  uint32_t mode = 0;       // permission bits
  int64_t size = 0;        // content length (files only)
  std::string linkname{};  // the target of a symbolic link
  int64_t mtime = 0;       // seconds since the Unix epoch
};

class tarWriter {
 public:
  // Receives the archive's bytes in order; an error stops the writer.
  using Sink = std::function<base::Error(std::string_view data)>;

  explicit tarWriter(Sink sink) : sink_(std::move(sink)) {}

  // Starts an entry; the previous one must have received all its content.
  // Owners are 0:0 without names, device numbers 0.
  base::Error writeHeader(const tarHeader& h);
  // Content of the current entry. More bytes than its size are refused
  // with "archive/tar: write too long".
  base::Error write(std::string_view data);
  // Pads the last entry and writes the end-of-archive marker (two zero
  // blocks). Fails when the last entry is short of its size.
  base::Error close();

 private:
  base::Error emit(std::string_view data);
  base::Error finishEntry();
  base::Error writeBlock(const tarHeader& h, std::string_view name, std::string_view prefix,
                         std::string_view linkname, int64_t size);

  Sink sink_;              // where the bytes go
  int64_t remaining_ = 0;  // content still owed by the current entry
  int64_t padding_ = 0;    // zero bytes that complete its last block
  base::Error err_;        // the first error, returned by every later call
};

}  // namespace qob::image
