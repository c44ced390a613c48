// The zip reader: end record, central directory, local headers, inflate.

#include "gui/installer/zipread.hpp"

#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "core/base/fs.hpp"

namespace qob::gui::installer {
namespace {

constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint32_t kCentralSignature = 0x02014b50;
constexpr uint32_t kLocalSignature = 0x04034b50;
constexpr size_t kEndSize = 22;
constexpr size_t kMaxComment = 65535;
constexpr size_t kChunk = size_t{1} << 20;  // compressed input read at a time

const base::Error kErrFormat = base::Sentinel("zip: not a valid zip file");
const base::Error kErrChecksum = base::Sentinel("zip: checksum error");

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

base::Error ZipReader::ReadAt(uint64_t off, size_t n, char* out) const {
  if (off > size_ || n > size_ - off) return kErrFormat;
  size_t done = 0;
  while (done < n) {
    ssize_t got = pread(fd_, out + done, n - done, static_cast<off_t>(base_ + off + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return base::fs::MakePathError("read", "payload", errno);
    if (got == 0) return kErrFormat;
    done += static_cast<size_t>(got);
  }
  return {};
}

base::Error ZipReader::ReadAt(uint64_t off, size_t n, std::string* out) const {
  base::Error err;
  // The bytes are read straight into the string, without filling it first.
  out->resize_and_overwrite(n, [&](char* p, size_t) {
    adviseHugePages(p, n);
    err = ReadAt(off, n, p);
    return err ? size_t{0} : n;
  });
  return err;
}

base::Result<ZipReader> ZipReader::Open(int fd, uint64_t base, uint64_t size) {
  ZipReader r(fd, base, size);
  if (size < kEndSize) return std::unexpected(kErrFormat);
  // The end record is in the last 22 bytes plus at most a comment's length.
  const size_t tail_len = static_cast<size_t>(std::min<uint64_t>(size, kEndSize + kMaxComment));
  std::string tail;
  if (base::Error err = r.ReadAt(size - tail_len, tail_len, &tail)) return std::unexpected(err);
  size_t end = std::string::npos;
  for (size_t at = tail_len - kEndSize + 1; at-- > 0;) {
    if (get32(tail, at) == kEndSignature && at + kEndSize + get16(tail, at + 20) <= tail_len) {
      end = at;
      break;
    }
  }
  if (end == std::string::npos) return std::unexpected(kErrFormat);
  const uint32_t count = get16(tail, end + 10);
  const uint64_t dir_size = get32(tail, end + 12);
  const uint64_t dir_offset = get32(tail, end + 16);
  std::string dir;
  if (base::Error err = r.ReadAt(dir_offset, static_cast<size_t>(dir_size), &dir)) {
    return std::unexpected(err);
  }
  size_t at = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (at + 46 > dir.size() || get32(dir, at) != kCentralSignature) {
      return std::unexpected(kErrFormat);
    }
    ZipEntry e;
    e.method = static_cast<uint16_t>(get16(dir, at + 10));
    e.crc = get32(dir, at + 16);
    e.compressed = get32(dir, at + 20);
    e.size = get32(dir, at + 24);
    const size_t name_len = get16(dir, at + 28);
    const size_t skip = name_len + get16(dir, at + 30) + get16(dir, at + 32);
    e.header_offset = get32(dir, at + 42);
    if (at + 46 + skip > dir.size()) return std::unexpected(kErrFormat);
    e.name = dir.substr(at + 46, name_len);
    r.entries_.push_back(std::move(e));
    at += 46 + skip;
  }
  return r;
}

base::Error ZipReader::Inflate(uint64_t data, const ZipEntry& entry, std::string* out) const {
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return base::NewError("zip: zlib init");
  auto chunk = std::make_unique_for_overwrite<char[]>(kChunk);
  uint64_t left = entry.compressed;
  base::Error err;
  int rc = Z_OK;
  // The output goes straight into its final place, in one call per chunk
  // of input. One byte more than declared is offered, so that a longer
  // stream shows.
  const size_t room = static_cast<size_t>(entry.size) + 1;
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
  if (out->size() > entry.size) return kErrChecksum;
  if (rc != Z_STREAM_END) return base::NewError("zip: corrupt deflate data");
  return {};
}

base::Result<std::string> ZipReader::Read(const ZipEntry& entry) const {
  if (entry.size > kMaxEntrySize) {
    return std::unexpected(base::NewError("zip: entry larger than 512 MiB"));
  }
  if (entry.method != 0 && entry.method != 8) {
    return std::unexpected(base::NewError("zip: unsupported compression algorithm"));
  }
  std::string header;
  if (base::Error err = ReadAt(entry.header_offset, 30, &header)) return std::unexpected(err);
  if (get32(header, 0) != kLocalSignature) return std::unexpected(kErrFormat);
  uint64_t data = entry.header_offset + 30 + get16(header, 26) + get16(header, 28);
  if (data > size_ || entry.compressed > size_ - data) return std::unexpected(kErrFormat);

  std::string out;
  if (entry.method == 0) {
    if (entry.compressed != entry.size) return std::unexpected(kErrChecksum);
    if (base::Error err = ReadAt(data, static_cast<size_t>(entry.size), &out)) {
      return std::unexpected(err);
    }
  } else if (base::Error err = Inflate(data, entry, &out)) {
    return std::unexpected(err);
  }
  if (out.size() != entry.size ||
      crc32_z(0, reinterpret_cast<const Bytef*>(out.data()), out.size()) != entry.crc) {
    return std::unexpected(kErrChecksum);
  }
  return out;
}

}  // namespace qob::gui::installer
