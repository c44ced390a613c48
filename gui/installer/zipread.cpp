// The zip reader: end record, central directory, local headers, inflate.

#include "gui/installer/zipread.hpp"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>

#include "core/base/fs.hpp"

namespace qob::gui::installer {
namespace {

constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint32_t kCentralSignature = 0x02014b50;
constexpr uint32_t kLocalSignature = 0x04034b50;
constexpr size_t kEndSize = 22;
constexpr size_t kMaxComment = 65535;
constexpr size_t kChunk = 256 * 1024;

const base::Error kErrFormat = base::Sentinel("zip: not a valid zip file");
const base::Error kErrChecksum = base::Sentinel("zip: checksum error");

uint32_t get16(std::string_view b, size_t at) {
  return static_cast<uint8_t>(b[at]) | static_cast<uint32_t>(static_cast<uint8_t>(b[at + 1])) << 8;
}
uint32_t get32(std::string_view b, size_t at) { return get16(b, at) | get16(b, at + 2) << 16; }

}  // namespace

base::Error ZipReader::ReadAt(uint64_t off, size_t n, std::string* out) const {
  if (off > size_ || n > size_ - off) return kErrFormat;
  out->resize(n);
  size_t done = 0;
  while (done < n) {
    ssize_t got = pread(fd_, out->data() + done, n - done, static_cast<off_t>(base_ + off + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return base::fs::MakePathError("read", "payload", errno);
    if (got == 0) return kErrFormat;
    done += static_cast<size_t>(got);
  }
  return {};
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
  out.reserve(static_cast<size_t>(entry.size));
  std::string chunk;
  uint64_t left = entry.compressed;
  if (entry.method == 0) {
    if (entry.compressed != entry.size) return std::unexpected(kErrChecksum);
    if (base::Error err = ReadAt(data, static_cast<size_t>(left), &out)) {
      return std::unexpected(err);
    }
  } else {
    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK) return std::unexpected(base::NewError("zip: zlib init"));
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
      if (z.avail_in == 0) {
        if (left == 0) break;
        size_t n = static_cast<size_t>(std::min<uint64_t>(left, kChunk));
        if (base::Error err = ReadAt(data, n, &chunk)) {
          inflateEnd(&z);
          return std::unexpected(err);
        }
        data += n;
        left -= n;
        z.next_in = reinterpret_cast<Bytef*>(chunk.data());
        z.avail_in = static_cast<uInt>(n);
      }
      // Never write past the declared size: a longer stream is damaged.
      const size_t have = out.size();
      const size_t room = std::min<size_t>(kChunk, static_cast<size_t>(entry.size) - have + 1);
      out.resize(have + room);
      z.next_out = reinterpret_cast<Bytef*>(out.data() + have);
      z.avail_out = static_cast<uInt>(room);
      rc = inflate(&z, Z_NO_FLUSH);
      out.resize(have + room - z.avail_out);
      if (out.size() > entry.size) rc = Z_DATA_ERROR;
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) break;
    }
    inflateEnd(&z);
    if (rc != Z_STREAM_END) {
      return std::unexpected(out.size() > entry.size ? kErrChecksum
                                                     : base::NewError("zip: corrupt deflate data"));
    }
  }
  if (out.size() != entry.size || crc32(0, reinterpret_cast<const Bytef*>(out.data()),
                                        static_cast<uInt>(out.size())) != entry.crc) {
    return std::unexpected(kErrChecksum);
  }
  return out;
}

}  // namespace qob::gui::installer
