#pragma once

// A small zip writer over zlib, for archives that must come out the same
// byte for byte whenever their input is the same: the caller fixes every
// header field (times, modes), entries go in the order they are added, and
// nothing depends on the clock or the machine.
//
// Entry data are streamed: Begin writes the local header with the CRC and
// sizes still zero, Write compresses each chunk straight into the sink, and
// End writes the real CRC and sizes back into that header (no data
// descriptors). Zip64 is not written: an entry, an offset or the central
// directory that reaches 4 GiB, or a 65535th entry, is refused.
//
// A ZipWriter is used by one thread at a time. After its first error every
// call returns that error.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.hpp"

namespace qob::installerkit {

// Where a ZipWriter puts the archive. Writes append; WriteAt rewrites bytes
// already written (the local header of the entry just finished).
class ZipSink {
 public:
  virtual ~ZipSink() = default;
  virtual base::Error Write(std::string_view data) = 0;
  virtual base::Error WriteAt(uint64_t offset, std::string_view data) = 0;
};

// A sink that appends to a text it does not own (the text must outlive it).
// Never fails.
class StringZipSink : public ZipSink {
 public:
  explicit StringZipSink(std::string* out) : out_(out) {}
  base::Error Write(std::string_view data) override;
  base::Error WriteAt(uint64_t offset, std::string_view data) override;

 private:
  std::string* out_;  // the archive so far
};

// A sink over a file descriptor it does not own, positioned where the
// archive starts (offset 0). name is the path shown in errors.
class FdZipSink : public ZipSink {
 public:
  FdZipSink(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  base::Error Write(std::string_view data) override;
  base::Error WriteAt(uint64_t offset, std::string_view data) override;

 private:
  int fd_;            // the file written to
  std::string name_;  // its path in error texts
};

// The header fields of one entry that the caller decides.
struct ZipEntryHeader {
  std::string name;       // slash-separated; a directory's ends in "/"
  bool deflate = true;    // Deflate (raw, default level), else stored
  uint16_t dos_time = 0;  // MS-DOS time and date fields
  uint16_t dos_date = 0;
  // Type and permission bits as in st_mode, stored in the upper half of the
  // external attributes with "made by Unix"; absent: no mode at all
  // ("made by MS-DOS", attributes zero).
  std::optional<uint32_t> mode;
  // When set, the extended-timestamp extra field (0x5455) with this
  // modification time in Unix seconds, in the local and the central header.
  std::optional<int32_t> unix_mtime;
};

// The MS-DOS time and date fields of a broken-down time: the usual formula,
// kept to 16 bits, so that a year before 1980 wraps as other writers do.
struct DosTime {
  uint16_t time = 0;
  uint16_t date = 0;
};
DosTime ToDosTime(int year, int month, int day, int hour, int minute, int second);

class ZipWriter {
 public:
  // sink must stay alive while the writer is in use.
  explicit ZipWriter(ZipSink& sink);
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // Starts an entry (ending one still open first).
  base::Error Begin(const ZipEntryHeader& header);
  // Adds data to the entry begun last.
  base::Error Write(std::string_view data);
  // Ends the entry begun last: flushes its compressed data and fills in its
  // CRC-32 and sizes.
  base::Error End();
  // Begin, Write and End in one.
  base::Error Add(const ZipEntryHeader& header, std::string_view data);
  // Ends an open entry and writes the central directory and the end record.
  // Nothing may be added afterwards.
  base::Error Finish();

 private:
  struct Entry {
    ZipEntryHeader header;
    uint16_t flags = 0;
    std::string extra;  // the extra field, the same in both headers
    uint32_t crc = 0;
    uint64_t compressed = 0;
    uint64_t uncompressed = 0;
    uint64_t offset = 0;  // of the local header
  };
  struct Deflater;

  base::Error Fail(base::Error err);
  base::Error Emit(std::string_view data);
  base::Error Compress(std::string_view data, bool finish);

  ZipSink& sink_;                       // the archive's destination
  std::vector<Entry> entries_;          // written so far, in order
  bool open_ = false;                   // the last entry still takes data
  bool finished_ = false;               // Finish was called
  uint64_t offset_ = 0;                 // bytes written to the sink
  std::unique_ptr<Deflater> deflater_;  // zlib state, made on first use
  base::Error err_;                     // the first failure, returned ever after
};

}  // namespace qob::installerkit
