// The zip reader: end record, central directory, local headers, inflate.

#include "core/zip/zip.hpp"

#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "core/base/fs.hpp"

namespace qob::core::zip {
namespace {

constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint32_t kCentralSignature = 0x02014b50;
constexpr uint32_t kLocalSignature = 0x04034b50;
constexpr size_t kEndSize = 22;
constexpr size_t kCentralSize = 46;
constexpr size_t kLocalSize = 30;
constexpr size_t kMaxComment = 65535;
constexpr size_t kChunk = size_t{1} << 20;  // compressed input read at a time
// Deflate's densest form: 258 bytes for a 2-bit code, so no stream
// inflates to more than about 1032 times its length (plus its end).
constexpr uint64_t kMaxDeflateRatio = 1032;
constexpr uint64_t kMaxDeflateSlack = 8;

const base::Error kErrFormat = base::Sentinel("zip: not a valid zip file");
const base::Error kErrChecksum = base::Sentinel("zip: checksum error");
const base::Error kErrOverlap = base::Sentinel("zip: entries overlap");
const base::Error kErrSize = base::Sentinel("zip: entry declares more than its data holds");

base::Error tooLarge(std::string_view what, uint64_t limit) {
  return base::Errorf("zip: {} larger than {} MiB", what, limit >> 20);
}

// Whether entry's data can hold what it declares: a stored entry is as
// long as its content, a Deflate stream cannot grow past its densest form.
// Other methods are refused when read.
bool plausibleSize(const Entry& e) {
  if (e.method == 0) return e.size == e.compressed;
  if (e.method == 8) return e.size <= e.compressed * kMaxDeflateRatio + kMaxDeflateSlack;
  return true;
}

uint32_t get16(std::string_view b, size_t at) {
  return static_cast<uint8_t>(b[at]) | static_cast<uint32_t>(static_cast<uint8_t>(b[at + 1])) << 8;
}
uint32_t get32(std::string_view b, size_t at) { return get16(b, at) | get16(b, at + 2) << 16; }

// Asks for huge pages for the whole 2 MiB pages of the fresh buffer
// [p, p + n) before it is first written: an entry of tens of MiB otherwise
// takes a page fault every 4 KiB, close to half of its reading time. Only a
// hint; smaller buffers are left alone.
void adviseHugePages(char* p, size_t n) {
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + n) & ~(kHuge - 1);
  if (end > begin) (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace

base::Error Reader::ReadAt(uint64_t off, size_t n, char* out) const {
  if (off > size_ || n > size_ - off) return kErrFormat;
  if (fd_ < 0) {
    std::memcpy(out, bytes_.data() + off, n);
    return {};
  }
  size_t done = 0;
  while (done < n) {
    ssize_t got = pread(fd_, out + done, n - done, static_cast<off_t>(base_ + off + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return base::fs::MakePathError("read", "zip", errno);
    // The file ends inside the window it was opened with: it was cut short.
    if (got == 0) return kErrFormat;
    done += static_cast<size_t>(got);
  }
  return {};
}

base::Error Reader::ReadAt(uint64_t off, size_t n, std::string* out) const {
  // A range outside the archive fails before its buffer is allocated.
  if (off > size_ || n > size_ - off) return kErrFormat;
  base::Error err;
  // The bytes are read straight into the string, without filling it first.
  out->resize_and_overwrite(n, [&](char* p, size_t) {
    adviseHugePages(p, n);
    err = ReadAt(off, n, p);
    return err ? size_t{0} : n;
  });
  return err;
}

base::Result<Reader> Reader::Open(int fd, uint64_t base, uint64_t size, Limits limits) {
  Reader r(fd, {}, base, size);
  if (base::Error err = r.ReadDirectory(limits)) return std::unexpected(err);
  return r;
}

base::Result<Reader> Reader::Open(std::string_view bytes, Limits limits) {
  Reader r(-1, bytes, 0, bytes.size());
  if (base::Error err = r.ReadDirectory(limits)) return std::unexpected(err);
  return r;
}

base::Error Reader::ReadDirectory(const Limits& limits) {
  max_entry_ = limits.max_entry;
  if (size_ < kEndSize) return kErrFormat;
  // The end record is in the last 22 bytes plus at most a comment's length.
  const size_t tail_len = static_cast<size_t>(std::min<uint64_t>(size_, kEndSize + kMaxComment));
  std::string tail;
  if (base::Error err = ReadAt(size_ - tail_len, tail_len, &tail)) return err;
  size_t end = std::string::npos;
  for (size_t at = tail_len - kEndSize + 1; at-- > 0;) {
    if (get32(tail, at) == kEndSignature && at + kEndSize + get16(tail, at + 20) <= tail_len) {
      end = at;
      break;
    }
  }
  if (end == std::string::npos) return kErrFormat;
  const uint32_t count = get16(tail, end + 10);
  const uint64_t dir_size = get32(tail, end + 12);
  const uint64_t dir_offset = get32(tail, end + 16);
  // The directory lies before the end record and holds count records at
  // least: a lying count or size is refused before anything is read.
  const uint64_t end_offset = size_ - tail_len + end;
  if (dir_offset > end_offset || dir_size > end_offset - dir_offset ||
      uint64_t{count} * kCentralSize > dir_size) {
    return kErrFormat;
  }
  entries_.reserve(count);
  std::string dir;
  if (base::Error err = ReadAt(dir_offset, static_cast<size_t>(dir_size), &dir)) return err;
  uint64_t total = 0;
  size_t at = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (at + kCentralSize > dir.size() || get32(dir, at) != kCentralSignature) return kErrFormat;
    Entry e;
    e.made_by = static_cast<uint16_t>(get16(dir, at + 4));
    e.needed = static_cast<uint16_t>(get16(dir, at + 6));
    e.flags = static_cast<uint16_t>(get16(dir, at + 8));
    e.method = static_cast<uint16_t>(get16(dir, at + 10));
    e.dos_time = static_cast<uint16_t>(get16(dir, at + 12));
    e.dos_date = static_cast<uint16_t>(get16(dir, at + 14));
    e.crc = get32(dir, at + 16);
    e.compressed = get32(dir, at + 20);
    e.size = get32(dir, at + 24);
    const size_t name_len = get16(dir, at + 28);
    const size_t extra_len = get16(dir, at + 30);
    const size_t skip = name_len + extra_len + get16(dir, at + 32);
    e.external = get32(dir, at + 38);
    e.header_offset = get32(dir, at + 42);
    if (at + kCentralSize + skip > dir.size()) return kErrFormat;
    e.name = dir.substr(at + kCentralSize, name_len);
    e.extra = dir.substr(at + kCentralSize + name_len, extra_len);
    if (!plausibleSize(e)) return kErrSize;
    // What can be read at all must not add up to more than the total; an
    // entry over its own limit fails when it is read.
    if (e.size <= limits.max_entry) total += e.size;
    if (total > limits.max_total) return tooLarge("archive", limits.max_total);
    entries_.push_back(std::move(e));
    at += kCentralSize + skip;
  }
  if (base::Error err = LocateData()) return err;
  // The entries' data lies before the central directory.
  for (const Entry& e : entries_) {
    if (e.data_offset + e.compressed > dir_offset) return kErrOverlap;
  }
  return {};
}

base::Error Reader::LocateData() {
  for (Entry& e : entries_) {
    char header[kLocalSize];
    if (base::Error err = ReadAt(e.header_offset, kLocalSize, header)) return err;
    const std::string_view h(header, kLocalSize);
    if (get32(h, 0) != kLocalSignature) return kErrFormat;
    // The local header's own lengths: its extra field may differ from the central one.
    e.data_offset = e.header_offset + kLocalSize + get16(h, 26) + get16(h, 28);
    if (e.data_offset > size_ || e.compressed > size_ - e.data_offset) return kErrFormat;
  }
  // Each entry, from its local header to the end of its data, ends before
  // the next one (by offset) begins.
  std::vector<const Entry*> by_offset;
  for (const Entry& e : entries_) by_offset.push_back(&e);
  std::sort(by_offset.begin(), by_offset.end(),
            [](const Entry* a, const Entry* b) { return a->header_offset < b->header_offset; });
  for (size_t i = 1; i < by_offset.size(); ++i) {
    const Entry& prev = *by_offset[i - 1];
    if (prev.data_offset + prev.compressed > by_offset[i]->header_offset) return kErrOverlap;
  }
  return {};
}

const Entry* Reader::Find(std::string_view name) const {
  for (const Entry& e : entries_) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

base::Error Reader::Inflate(const Entry& entry, uint64_t want, bool whole, std::string* out) const {
  z_stream z{};
  // Negative window bits: raw Deflate as zip stores it, without zlib's header and trailer.
  if (inflateInit2(&z, -15) != Z_OK) return base::NewError("zip: zlib init");
  auto chunk = std::make_unique_for_overwrite<char[]>(kChunk);
  uint64_t data = entry.data_offset;
  uint64_t left = entry.compressed;
  base::Error err;
  int rc = Z_OK;
  // The output goes straight into its final place, in one call per chunk
  // of input.
  const size_t room = static_cast<size_t>(want) + (whole ? 1 : 0);
  out->resize_and_overwrite(room, [&](char* p, size_t) {
    adviseHugePages(p, room);
    z.next_out = reinterpret_cast<Bytef*>(p);
    z.avail_out = static_cast<uInt>(room);
    while (rc == Z_OK && z.avail_out > 0) {
      if (z.avail_in == 0) {
        if (left == 0) break;
        const size_t n = static_cast<size_t>(std::min<uint64_t>(left, kChunk));
        if ((err = ReadAt(data, n, chunk.get()))) break;
        data += n;
        left -= n;
        z.next_in = reinterpret_cast<Bytef*>(chunk.get());
        z.avail_in = static_cast<uInt>(n);
      }
      rc = inflate(&z, Z_NO_FLUSH);
      if (rc == Z_BUF_ERROR && z.avail_in == 0) rc = Z_OK;  // wants more input
    }
    return room - z.avail_out;
  });
  inflateEnd(&z);
  if (err) return err;
  // A prefix stops inside the stream, so only a broken stream fails it.
  if (!whole) {
    return rc == Z_OK || rc == Z_STREAM_END ? base::Error()
                                            : base::NewError("zip: corrupt deflate data");
  }
  // The byte offered past the declared size was filled: the stream holds more.
  if (out->size() > entry.size) return kErrChecksum;
  if (rc != Z_STREAM_END) return base::NewError("zip: corrupt deflate data");
  // The stream ends where the entry's compressed data ends.
  if (z.avail_in != 0 || left != 0) return kErrChecksum;
  return {};
}

base::Result<std::string> Reader::ReadUpTo(const Entry& entry, uint64_t want, bool whole) const {
  if (entry.method != 0 && entry.method != 8) {
    return std::unexpected(base::NewError("zip: unsupported compression algorithm"));
  }
  std::string out;
  if (entry.method == 0) {
    if (base::Error err = ReadAt(entry.data_offset, static_cast<size_t>(want), &out)) {
      return std::unexpected(err);
    }
  } else if (base::Error err = Inflate(entry, want, whole, &out)) {
    return std::unexpected(err);
  }
  if (whole && (out.size() != entry.size ||
                crc32_z(0, reinterpret_cast<const Bytef*>(out.data()), out.size()) != entry.crc)) {
    return std::unexpected(kErrChecksum);
  }
  return out;
}

base::Result<std::string> Reader::Read(const Entry& entry) const {
  // Refused before anything is allocated for it.
  if (entry.size > max_entry_) return std::unexpected(tooLarge("entry", max_entry_));
  return ReadUpTo(entry, entry.size, true);
}

base::Result<std::string> Reader::ReadPrefix(const Entry& entry, uint64_t limit) const {
  if (entry.size <= limit) return Read(entry);
  return ReadUpTo(entry, limit, false);
}

}  // namespace qob::core::zip
