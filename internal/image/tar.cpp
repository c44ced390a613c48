#include "internal/image/tar.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace qob::image {
namespace {

constexpr std::size_t kBlock = 512;
constexpr std::size_t kNameSize = 100;
constexpr std::size_t kPrefixSize = 155;
// The largest size the 12-byte octal field holds (11 digits).
constexpr int64_t kMaxOctalSize = (int64_t{1} << 33) - 1;

// Field offsets and widths of the USTAR header.
struct Field {
  std::size_t offset;
  std::size_t size;
};
constexpr Field kName{0, 100}, kMode{100, 8}, kUid{108, 8}, kGid{116, 8}, kSize{124, 12},
    kMtime{136, 12}, kChksum{148, 8}, kTypeflag{156, 1}, kLinkname{157, 100}, kMagic{257, 6},
    kVersion{263, 2}, kDevmajor{329, 8}, kDevminor{337, 8}, kPrefix{345, 155};

bool isASCII(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The ASCII characters of s, cut to size: what the USTAR field of a value
// carried in a PAX record shows.
std::string asciiPart(std::string_view s, std::size_t size) {
  std::string out;
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x80) out += c;
  }
  if (out.size() > size) out.resize(size);
  return out;
}

void putString(std::array<char, kBlock>& b, Field f, std::string_view s) {
  if (s.empty()) return;
  std::memcpy(b.data() + f.offset, s.data(), std::min(s.size(), f.size));
}

// Zero-padded octal digits filling all but the last byte, which stays NUL.
void putOctal(std::array<char, kBlock>& b, Field f, int64_t value) {
  std::string digits = fmt::format("{:0{}o}", value, f.size - 1);
  putString(b, f, digits);
}

// name split into a USTAR prefix and name at a "/", when both then fit.
bool splitUSTARPath(std::string_view name, std::string_view& prefix, std::string_view& rest) {
  std::size_t length = name.size();
  if (length <= kNameSize || !isASCII(name)) return false;
  if (length > kPrefixSize + 1) {
    length = kPrefixSize + 1;
  } else if (name[length - 1] == '/') {
    --length;
  }
  const std::size_t i = name.substr(0, length).rfind('/');
  if (i == std::string_view::npos || i == 0) return false;
  const std::size_t nlen = name.size() - i - 1;
  if (nlen > kNameSize || nlen == 0 || i > kPrefixSize) return false;
  prefix = name.substr(0, i);
  rest = name.substr(i + 1);
  return true;
}

// One PAX record: "<length> <key>=<value>\n", the length counting itself.
std::string paxRecord(std::string_view key, std::string_view value) {
  const std::size_t body = 1 + key.size() + 1 + value.size() + 1;
  std::size_t total = body + std::to_string(body).size();
  total = body + std::to_string(total).size();
  return fmt::format("{} {}={}\n", total, key, value);
}

// The name of the PAX header entry of name: "PaxHeaders.0" inserted before
// the last element.
std::string paxHeaderName(std::string_view name) {
  std::string_view trimmed = name;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  const std::size_t slash = trimmed.rfind('/');
  const std::string_view dir = slash == std::string_view::npos ? "" : trimmed.substr(0, slash + 1);
  const std::string_view file =
      slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1);
  return asciiPart(fmt::format("{}PaxHeaders.0/{}", dir, file), kNameSize);
}

}  // namespace

base::Error tarWriter::emit(std::string_view data) {
  if (err_) return err_;
  err_ = sink_(data);
  return err_;
}

base::Error tarWriter::finishEntry() {
  if (err_) return err_;
  if (remaining_ != 0) {
    err_ = base::Errorf("archive/tar: missed writing {} bytes", remaining_);
    return err_;
  }
  static const std::array<char, kBlock> kZeros{};
  if (padding_ > 0) {
    if (base::Error err = emit({kZeros.data(), static_cast<std::size_t>(padding_)})) return err;
  }
  padding_ = 0;
  return {};
}

base::Error tarWriter::writeBlock(const tarHeader& h, std::string_view name,
                                  std::string_view prefix, std::string_view linkname,
                                  int64_t size) {
  std::array<char, kBlock> b{};
  putString(b, kName, name);
  putOctal(b, kMode, h.mode);
  putOctal(b, kUid, 0);
  putOctal(b, kGid, 0);
  putOctal(b, kSize, size);
  putOctal(b, kMtime, h.mtime);
  b[kTypeflag.offset] = h.typeflag;
  putString(b, kLinkname, linkname);
  putString(b, kMagic, std::string_view("ustar\0", 6));
  putString(b, kVersion, "00");
  putOctal(b, kDevmajor, 0);
  putOctal(b, kDevminor, 0);
  putString(b, kPrefix, prefix);
  // The checksum is taken with its own field read as blanks.
  std::memset(b.data() + kChksum.offset, ' ', kChksum.size);
  unsigned sum = 0;
  for (char c : b) sum += static_cast<unsigned char>(c);
  putString(b, kChksum, fmt::format("{:06o}", sum));
  b[kChksum.offset + 6] = '\0';
  return emit({b.data(), b.size()});
}

base::Error tarWriter::writeHeader(const tarHeader& h) {
  if (base::Error err = finishEntry()) return err;

  std::string_view name = h.name, prefix;
  std::string ustarName, ustarLink;
  std::vector<std::string> records;  // sorted by key
  const bool linkFits = h.linkname.size() <= kNameSize && isASCII(h.linkname);
  if (!linkFits) {
    records.push_back(paxRecord("linkpath", h.linkname));
    ustarLink = asciiPart(h.linkname, kNameSize);
  }
  const bool nameFits = h.name.size() <= kNameSize && isASCII(h.name);
  if (!nameFits && !splitUSTARPath(h.name, prefix, name)) {
    records.push_back(paxRecord("path", h.name));
    ustarName = asciiPart(h.name, kNameSize);
    name = ustarName;
  }
  int64_t fieldSize = h.size;
  if (h.size > kMaxOctalSize) {
    records.push_back(paxRecord("size", std::to_string(h.size)));
    fieldSize = 0;
  }
  if (!records.empty()) {
    std::string data;
    for (const std::string& r : records) data += r;
    tarHeader pax{.name = paxHeaderName(h.name),
                  .typeflag = 'x',
                  .mode = h.mode,
                  .size = static_cast<int64_t>(data.size()),
                  .mtime = h.mtime};
    if (base::Error err = writeBlock(pax, pax.name, "", "", pax.size)) return err;
    data.append((kBlock - data.size() % kBlock) % kBlock, '\0');
    if (base::Error err = emit(data)) return err;
  }
  if (base::Error err = writeBlock(h, name, prefix, linkFits ? h.linkname : ustarLink, fieldSize)) {
    return err;
  }
  remaining_ = h.size;
  padding_ = static_cast<int64_t>((kBlock - static_cast<std::size_t>(h.size) % kBlock) % kBlock);
  return {};
}

base::Error tarWriter::write(std::string_view data) {
  if (err_) return err_;
  if (static_cast<int64_t>(data.size()) > remaining_) {
    err_ = base::NewError("archive/tar: write too long");
    return err_;
  }
  remaining_ -= static_cast<int64_t>(data.size());
  return emit(data);
}

base::Error tarWriter::close() {
  if (base::Error err = finishEntry()) return err;
  static const std::array<char, 2 * kBlock> kEnd{};
  return emit({kEnd.data(), kEnd.size()});
}

}  // namespace qob::image
