/*
 * Writes a zip archive front to back into a ZipSink, going back only to patch each local header.
 * Begin emits a header with empty CRC and sizes, Write feeds the CRC and either stores or
 * compresses the data, and End flushes the compressor and patches the header. Finish then turns
 * the remembered entries into the central directory and the end record. Appended bytes pass
 * through Emit, which keeps offset_ equal to the archive length, and failures pass through Fail,
 * which makes the first one permanent.
 */
#include "internal/installerkit/zip_writer.hpp"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>

#include "core/base/fs.hpp"
#include "core/base/quote.hpp"

namespace qob::installerkit {
namespace {

// Signatures are written low byte first, so 0x04034b50 comes out as "PK" 03 04.
constexpr uint32_t kLocalHeaderSig = 0x04034b50;
constexpr uint32_t kCentralHeaderSig = 0x02014b50;
constexpr uint32_t kEndSig = 0x06054b50;
constexpr uint16_t kVersion20 = 20;        // what every entry here needs: 2.0
// Combined with version 20 this gives 0x0314. The upper byte tells readers how to interpret the
// external attributes.
constexpr uint16_t kCreatorUnix = 3 << 8;  // "version made by" upper byte
constexpr uint16_t kFlagUTF8 = 0x800;      // the name is UTF-8
constexpr uint16_t kMethodStore = 0;
constexpr uint16_t kMethodDeflate = 8;
// Reads "UT" in the file, again low byte first.
constexpr uint16_t kExtendedTimestampTag = 0x5455;
constexpr uint32_t kMsdosDir = 0x10;
constexpr uint32_t kMsdosReadOnly = 0x01;
// Sizes and offsets must stay below this; Zip64 would take over from it.
constexpr uint64_t kMax32 = 0xffffffff;
// An entry count of 0xffff would mean "see the Zip64 record".
constexpr size_t kMaxEntries = 0xfffe;
// Size of the stack buffer that Compress drains the compressor into.
constexpr size_t kOutChunk = 64 * 1024;
// zlib takes lengths as uInt; feed it at most this much at once.
constexpr size_t kInChunk = 1u << 30;

void Put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}

void Put32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// True when name is well-formed UTF-8 (no overlong forms, surrogates or
// values past U+10FFFF).
bool ValidUTF8(std::string_view s) {
  // Walks one code point at a time. The lead byte gives the number n of continuation bytes; 0xc0
  // and 0xc1 could only begin overlong forms and 0xf5 upwards would pass U+10FFFF, so they fall
  // through to the rejection.
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xc2 && c <= 0xdf) {
      n = 1;
      cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
      n = 2;
      cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // The index of the last continuation byte is i + n. For "cut" followed by 0xc3, i is 3 and n
    // is 1, and 4 is not below the size 4.
    if (i + n >= s.size()) return false;  // cut short
    for (size_t k = 1; k <= n; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    // Catches what the lead byte can't show. The bytes ed a0 80, for instance, decode to 0xd800, a
    // surrogate. Two-byte forms need no lower bound since 0xc2 already starts at 0x80.
    if ((n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10ffff ||
        (cp >= 0xd800 && cp <= 0xdfff)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

// Puts the Unix mode in the upper 16 bits and mirrors part of it in the MS-DOS bits below. A
// directory with 0755 is 0x41ed, giving 0x41ed0010; a regular file with 0444 gives 0x81240001.
uint32_t ExternalAttributes(const ZipEntryHeader& h) {
  if (!h.mode) return 0;
  uint32_t attrs = *h.mode << 16;
  if ((*h.mode & S_IFMT) == S_IFDIR) attrs |= kMsdosDir;
  if ((*h.mode & S_IWUSR) == 0) attrs |= kMsdosReadOnly;
  return attrs;
}

}  // namespace

base::Error StringZipSink::Write(std::string_view data) {
  out_->append(data);
  return {};
}

base::Error StringZipSink::WriteAt(uint64_t offset, std::string_view data) {
  // Compares by subtraction because offset + data.size() could wrap around; the first test keeps
  // the subtraction from going below zero.
  if (offset > out_->size() || data.size() > out_->size() - offset) {
    return base::Errorf("zip: rewrite past the end of the archive");
  }
  out_->replace(offset, data.size(), data);
  return {};
}

base::Error FdZipSink::Write(std::string_view data) { return base::fs::WriteAll(fd_, data, name_); }

// Leaves the file position alone, as pwrite does, so the next Write still appends at the end.
// Offsets count from the start of the file, which is why the archive has to begin there. The loop
// covers partial writes and interrupted calls.
base::Error FdZipSink::WriteAt(uint64_t offset, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::pwrite(fd_, data.data(), data.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fs::MakePathError("write", name_, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
    offset += static_cast<uint64_t>(n);
  }
  return {};
}

DosTime ToDosTime(int year, int month, int day, int hour, int minute, int second) {
  DosTime t;
  // Day takes bits 0 to 4, month 5 to 8 and year from 9 up. Multiplying copes with a negative year
  // count: 1970-01-01 gives 1 + 32 - 5120 = -5087, which wraps to 0xec21.
  t.date = static_cast<uint16_t>(day + (month << 5) + (year - 1980) * 512);
  // Seconds are kept in steps of two, so an odd second is rounded down.
  t.time = static_cast<uint16_t>(second / 2 + (minute << 5) + (hour << 11));
  return t;
}

// One raw Deflate stream, reset for every entry.
struct ZipWriter::Deflater {
  // Zeroed allocator fields make zlib use its default allocation functions.
  z_stream stream{};
  bool ready = false;  // deflateInit2 succeeded
  ~Deflater() {
    if (ready) deflateEnd(&stream);
  }
};

ZipWriter::ZipWriter(ZipSink& sink) : sink_(sink) {}

// Defined here because destroying the unique_ptr needs the complete Deflater type. It doesn't call
// Finish, so an archive abandoned earlier has no central directory.
ZipWriter::~ZipWriter() = default;

base::Error ZipWriter::Fail(base::Error err) {
  if (!err_) err_ = err;
  return err_;
}

base::Error ZipWriter::Emit(std::string_view data) {
  if (base::Error err = sink_.Write(data)) return Fail(err);
  // Advances only after a successful write. Patches through WriteAt bypass this since they add no
  // bytes.
  offset_ += data.size();
  return {};
}

base::Error ZipWriter::Begin(const ZipEntryHeader& header) {
  if (err_) return err_;
  if (finished_) return Fail(base::Errorf("zip: write to a finished archive"));
  if (open_) {
    if (base::Error err = End()) return err;
  }
  if (entries_.size() >= kMaxEntries) {
    return Fail(base::Errorf("zip: too many entries for an archive without Zip64"));
  }
  if (offset_ >= kMax32) {
    return Fail(base::Errorf("zip: archive too large for a format without Zip64"));
  }
  if (header.name.size() > 0xffff) {
    return Fail(base::Errorf("zip: entry name too long: {}", base::Quote(header.name)));
  }

  Entry e;
  e.header = header;
  // Taken before the header is emitted, so it points at the header's first byte; End and the
  // central directory both rely on that.
  e.offset = offset_;
  if (ValidUTF8(header.name)) e.flags |= kFlagUTF8;
  if (header.unix_mtime) {
    Put16(e.extra, kExtendedTimestampTag);
    // Five bytes follow: one flag byte and a four-byte time, making the whole field nine bytes.
    Put16(e.extra, 5);
    e.extra.push_back(0x01);  // the modification time follows
    Put32(e.extra, static_cast<uint32_t>(*header.unix_mtime));
  }

  std::string h;
  Put32(h, kLocalHeaderSig);
  Put16(h, kVersion20);
  Put16(h, e.flags);
  Put16(h, header.deflate ? kMethodDeflate : kMethodStore);
  Put16(h, header.dos_time);
  Put16(h, header.dos_date);
  Put32(h, 0);  // CRC-32, compressed and uncompressed size: filled in by End
  Put32(h, 0);
  Put32(h, 0);
  Put16(h, static_cast<uint16_t>(header.name.size()));
  Put16(h, static_cast<uint16_t>(e.extra.size()));
  h += header.name;
  h += e.extra;
  if (base::Error err = Emit(h)) return err;

  if (header.deflate) {
    if (!deflater_) {
      deflater_ = std::make_unique<Deflater>();
      // Negative window bits select raw Deflate without the zlib wrapper, the form zip requires.
      // If this fails, the stored error stops later calls from reaching deflateReset on an
      // uninitialised stream.
      if (deflateInit2(&deflater_->stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8,
                       Z_DEFAULT_STRATEGY) != Z_OK) {
        return Fail(base::Errorf("zip: deflate: cannot start the compressor"));
      }
      deflater_->ready = true;
    } else if (deflateReset(&deflater_->stream) != Z_OK) {
      return Fail(base::Errorf("zip: deflate: cannot reset the compressor"));
    }
  }
  // Added only once the header is out and the compressor is ready, so entries_.back() is the entry
  // that Write and End work on.
  entries_.push_back(std::move(e));
  open_ = true;
  return {};
}

base::Error ZipWriter::Compress(std::string_view data, bool finish) {
  z_stream& z = deflater_->stream;
  char out[kOutChunk];
  // Runs at least once even for empty data, which is how End gets the final block out with no
  // input left.
  do {
    const size_t take = std::min(data.size(), kInChunk);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(take);
    // Z_FINISH may go only with the final piece; given earlier, it would close the stream before
    // the rest was fed in.
    const bool last = finish && take == data.size();
    int rc;
    do {
      z.next_out = reinterpret_cast<Bytef*>(out);
      z.avail_out = sizeof out;
      rc = deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
      if (rc == Z_STREAM_ERROR) return Fail(base::Errorf("zip: deflate: stream error"));
      const size_t have = sizeof out - z.avail_out;
      if (have > 0) {
        if (base::Error err = Emit(std::string_view(out, have))) return err;
        entries_.back().compressed += have;
      }
    } while (z.avail_out == 0 || (last && rc != Z_STREAM_END));
    data.remove_prefix(take);
  } while (!data.empty());
  return {};
}

base::Error ZipWriter::Write(std::string_view data) {
  if (err_) return err_;
  if (!open_) return Fail(base::Errorf("zip: write outside an entry"));
  Entry& e = entries_.back();
  if (data.empty()) return {};
  for (std::string_view rest = data; !rest.empty();) {
    const size_t take = std::min(rest.size(), kInChunk);
    // The CRC covers the uncompressed bytes and continues from the previous call, so the way data
    // is split over Write calls doesn't affect it.
    e.crc = static_cast<uint32_t>(
        crc32(e.crc, reinterpret_cast<const Bytef*>(rest.data()), static_cast<uInt>(take)));
    rest.remove_prefix(take);
  }
  e.uncompressed += data.size();
  if (e.header.deflate) return Compress(data, false);
  e.compressed += data.size();
  return Emit(data);
}

base::Error ZipWriter::End() {
  if (err_) return err_;
  if (!open_) return Fail(base::Errorf("zip: no entry to end"));
  open_ = false;
  if (entries_.back().header.deflate) {
    // Must come before the sizes are read, because the flush emits more bytes and raises the
    // compressed count. Even an empty deflated entry gets a few bytes here.
    if (base::Error err = Compress({}, true)) return err;
  }
  const Entry& e = entries_.back();
  if (e.compressed >= kMax32 || e.uncompressed >= kMax32) {
    return Fail(base::Errorf("zip: entry {} too large for an archive without Zip64",
                             base::Quote(e.header.name)));
  }
  std::string fields;
  Put32(fields, e.crc);
  Put32(fields, static_cast<uint32_t>(e.compressed));
  Put32(fields, static_cast<uint32_t>(e.uncompressed));
  // The CRC field starts 14 bytes into the local header: a 4-byte signature and five 2-byte
  // fields. The 12 bytes written cover CRC and both sizes.
  if (base::Error err = sink_.WriteAt(e.offset + 14, fields)) return Fail(err);
  return {};
}

base::Error ZipWriter::Add(const ZipEntryHeader& header, std::string_view data) {
  if (base::Error err = Begin(header)) return err;
  if (base::Error err = Write(data)) return err;
  return End();
}

base::Error ZipWriter::Finish() {
  if (err_) return err_;
  if (finished_) return Fail(base::Errorf("zip: archive finished twice"));
  if (open_) {
    if (base::Error err = End()) return err;
  }
  finished_ = true;
  // Read after End, whose flush can still move offset_; otherwise the directory would appear to
  // start inside the last entry's data.
  const uint64_t start = offset_;
  for (const Entry& e : entries_) {
    const ZipEntryHeader& h = e.header;
    std::string c;
    Put32(c, kCentralHeaderSig);
    Put16(c, h.mode ? (kCreatorUnix | kVersion20) : kVersion20);
    Put16(c, kVersion20);
    Put16(c, e.flags);
    Put16(c, h.deflate ? kMethodDeflate : kMethodStore);
    Put16(c, h.dos_time);
    Put16(c, h.dos_date);
    Put32(c, e.crc);
    Put32(c, static_cast<uint32_t>(e.compressed));
    Put32(c, static_cast<uint32_t>(e.uncompressed));
    Put16(c, static_cast<uint16_t>(h.name.size()));
    Put16(c, static_cast<uint16_t>(e.extra.size()));
    Put16(c, 0);  // comment length
    Put16(c, 0);  // disk number
    Put16(c, 0);  // internal attributes
    Put32(c, ExternalAttributes(h));
    // Fits in 32 bits because Begin refuses an entry whose offset reaches the limit.
    Put32(c, static_cast<uint32_t>(e.offset));
    c += h.name;
    c += e.extra;
    if (base::Error err = Emit(c)) return err;
  }
  const uint64_t size = offset_ - start;
  if (start >= kMax32 || size >= kMax32) {
    return Fail(base::Errorf("zip: archive too large for a format without Zip64"));
  }
  std::string end;
  Put32(end, kEndSig);
  Put16(end, 0);  // this disk
  Put16(end, 0);  // the disk of the central directory
  // The count appears twice, for this disk and for the whole archive, which are the same in a
  // single-file archive.
  Put16(end, static_cast<uint16_t>(entries_.size()));
  Put16(end, static_cast<uint16_t>(entries_.size()));
  Put32(end, static_cast<uint32_t>(size));
  Put32(end, static_cast<uint32_t>(start));
  Put16(end, 0);  // comment length
  return Emit(end);
}

}  // namespace qob::installerkit
