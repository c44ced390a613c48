#include "core/zip/zip.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/fs.hpp"
#include "core/base/fs_by_path.hpp"
#include "tests/support/temp_dir.hpp"

namespace qob::core::zip {
namespace {

void put16(std::string& b, uint32_t v) {
  b.push_back(static_cast<char>(v));
  b.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& b, uint32_t v) {
  put16(b, v & 0xffff);
  put16(b, v >> 16);
}
uint32_t get32At(const std::string& b, size_t at) {
  uint32_t v = 0;
  for (size_t i = 4; i-- > 0;) v = v << 8 | static_cast<uint8_t>(b[at + i]);
  return v;
}
// The copy of zip with the 16- or 32-bit field at at set to v.
std::string with16(std::string zip, size_t at, uint32_t v) {
  zip[at] = static_cast<char>(v);
  zip[at + 1] = static_cast<char>(v >> 8);
  return zip;
}
std::string with32(std::string zip, size_t at, uint32_t v) {
  return with16(with16(std::move(zip), at, v & 0xffff), at + 2, v >> 16);
}

uint32_t crcOf(std::string_view data) {
  return static_cast<uint32_t>(
      crc32_z(0, reinterpret_cast<const Bytef*>(data.data()), data.size()));
}

// data as one raw Deflate stream.
std::string deflated(std::string_view data) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// A zip of the entries, stored or Deflate-compressed; each central record
// points at the local header of the entry numbered in points_at (its own by
// default), so that records can share one entry's data.
std::string zipOf(const std::vector<std::pair<std::string, std::string>>& entries,
                  bool deflate = false, std::vector<size_t> points_at = {}) {
  const uint32_t method = deflate ? 8 : 0;
  std::string out, dir;
  std::vector<uint32_t> offsets;
  for (const auto& [name, data] : entries) {
    const std::string stream = deflate ? deflated(data) : data;
    offsets.push_back(static_cast<uint32_t>(out.size()));
    put32(out, 0x04034b50);
    for (uint32_t v : {20u, 0u, method, 0u, 0u}) put16(out, v);
    for (uint32_t v : {crcOf(data), uint32_t(stream.size()), uint32_t(data.size())}) put32(out, v);
    put16(out, static_cast<uint32_t>(name.size()));
    put16(out, 0);
    out += name + stream;
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    const size_t of = points_at.empty() ? i : points_at[i];
    const auto& [name, data] = entries[of];
    const size_t stream = deflate ? deflated(data).size() : data.size();
    put32(dir, 0x02014b50);
    for (uint32_t v : {20u, 20u, 0u, method, 0u, 0u}) put16(dir, v);
    for (uint32_t v : {crcOf(data), uint32_t(stream), uint32_t(data.size())}) put32(dir, v);
    for (uint32_t v : {uint32_t(name.size()), 0u, 0u, 0u, 0u}) put16(dir, v);
    put32(dir, 0);
    put32(dir, offsets[of]);
    dir += name;
  }
  const uint32_t dir_offset = static_cast<uint32_t>(out.size());
  out += dir;
  put32(out, 0x06054b50);
  for (uint32_t v : {0u, 0u, uint32_t(entries.size()), uint32_t(entries.size())}) put16(out, v);
  put32(out, static_cast<uint32_t>(dir.size()));
  put32(out, dir_offset);
  put16(out, 0);
  return out;
}

std::string storedZip(const std::vector<std::pair<std::string, std::string>>& entries,
                      std::vector<size_t> points_at = {}) {
  return zipOf(entries, false, std::move(points_at));
}

// Where the fields of a zip written by zipOf are.
size_t endRecord(const std::string& zip) { return zip.rfind(std::string("PK\x05\x06", 4)); }
size_t centralRecord(const std::string& zip, size_t n) {
  size_t at = get32At(zip, endRecord(zip) + 16);
  for (size_t i = 0; i < n; ++i) at = zip.find(std::string("PK\x01\x02", 4), at + 1);
  return at;
}

TEST(ZipTest, ReadsBytesAndAWindowOfAFileAlike) {
  const std::string zip = storedZip({{"a.txt", "alpha"}, {"dir/b", "beta"}});
  tests::support::TempDir tmp;
  const std::string path = tmp.Put("prog", "PROGRAM" + zip + "TRAILER");
  base::Result<base::fs::UniqueFd> fd = base::fs::Open(path, O_RDONLY);
  ASSERT_TRUE(fd);
  base::Result<Reader> in_file = Reader::Open(fd->get(), 7, zip.size());
  base::Result<Reader> in_memory = Reader::Open(zip);
  for (base::Result<Reader>* r : {&in_file, &in_memory}) {
    ASSERT_TRUE(*r) << (*r).error().message();
    ASSERT_EQ((*r)->entries().size(), 2u);
    const Entry* b = (*r)->Find("dir/b");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ((*r)->Read(*b).value_or("?"), "beta");
    EXPECT_EQ((*r)->ReadPrefix(*b, 2).value_or("?"), "be");
    EXPECT_EQ((*r)->Read((*r)->entries()[0]).value_or("?"), "alpha");
    EXPECT_EQ((*r)->Find("b"), nullptr);
  }
}

TEST(ZipTest, RefusesWhatIsUnsafeToRead) {
  // Three records sharing one entry's data, as a payload that repeats one
  // big stream to multiply the work would.
  const std::string shared = storedZip({{"a", "xxxx"}, {"b", "yyyy"}, {"c", "zzzz"}}, {0, 0, 0});
  std::string no_local = storedZip({{"a", "data"}});
  no_local[0] = 'X';
  struct Case {
    std::string name, zip;
    Limits limits;
    std::string want;
  };
  const Case cases[] = {
      {"shared data", shared, {}, "zip: entries overlap"},
      {"no local header", no_local, {}, "zip: not a valid zip file"},
      {"not a zip", std::string(100, 'z'), {}, "zip: not a valid zip file"},
      {"too much in all",
       storedZip({{"a", std::string(700 << 10, 'a')}, {"b", std::string(700 << 10, 'b')}}),
       {.max_entry = 1 << 20, .max_total = 1 << 20},
       "zip: archive larger than 1 MiB"},
      {"within the limits",
       storedZip({{"a", std::string(700 << 10, 'a')}}),
       {.max_entry = 1 << 20, .max_total = 1 << 20},
       ""},
  };
  for (const Case& c : cases) {
    base::Result<Reader> r = Reader::Open(c.zip, c.limits);
    EXPECT_EQ(r ? "" : r.error().message(), c.want) << c.name;
  }
}

// An entry over its own limit is refused when read, not when listed, and
// its beginning may still be read.
TEST(ZipTest, AnEntryOverItsLimit) {
  const std::string zip = storedZip({{"big", std::string(3 << 20, 'b')}, {"small", "s"}});
  base::Result<Reader> r = Reader::Open(zip, {.max_entry = 1 << 20, .max_total = 1 << 20});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Read(r->entries()[0]).error().message(), "zip: entry larger than 1 MiB");
  EXPECT_EQ(r->ReadPrefix(r->entries()[0], 3).value_or("?"), "bbb");
  EXPECT_EQ(r->Read(r->entries()[1]).value_or("?"), "s");
}

// n bytes that Deflate cannot shrink.
std::string noise(size_t n) {
  std::string out(n, '\0');
  uint64_t x = 3;
  for (size_t i = 0; i < n; i += 4) {
    x = x * 6364136223846793005u + 1442695040888963407u;
    const uint32_t word = static_cast<uint32_t>(x >> 32);
    std::memcpy(out.data() + i, &word, std::min<size_t>(4, n - i));
  }
  return out;
}

// The zip with one central record's field (offset in the record) set to v.
std::string withRecord32(const std::string& zip, size_t record, size_t field, uint32_t v) {
  return with32(zip, centralRecord(zip, record) + field, v);
}

// Damaged archives: what Open says, and what reading every entry says then.
TEST(ZipTest, CorruptArchives) {
  const std::string stored = storedZip({{"a", "alpha"}, {"b", "beta"}});
  const std::string big = noise(size_t{3} << 19);
  const std::string packed = zipOf({{"r", "recipe"}, {"big", big}}, true);
  const uint32_t packed_size = get32At(packed, centralRecord(packed, 1) + 24);
  const uint32_t packed_compressed = get32At(packed, centralRecord(packed, 1) + 20);
  ASSERT_GT(packed_compressed, uint32_t{1} << 20);  // more than one read of input
  const size_t end = endRecord(stored);
  // Entry b's local header and data, carried inside entry a's data too.
  const std::string inner = storedZip({{"b", "beta"}}).substr(0, 30 + 1 + 4);
  const std::string carrier = storedZip({{"a", inner}, {"b", "beta"}});
  const std::string nested = with32(carrier, centralRecord(carrier, 1) + 42, 30 + 1);
  std::string flipped_stored = stored;
  flipped_stored[stored.find("beta")] ^= 0x20;
  std::string flipped_deflate = packed;
  flipped_deflate[packed.size() / 2] ^= 0x55;
  struct Case {
    std::string name, zip, open, read;
  };
  const std::string kFormat = "zip: not a valid zip file";
  const Case cases[] = {
      {"stored", stored, "", ""},
      {"deflate", packed, "", ""},
      {"cut in the end record", stored.substr(0, stored.size() - 1), kFormat, ""},
      {"cut at the front", stored.substr(10), kFormat, ""},
      {"cut in an entry's data", stored.substr(0, 33) + stored.substr(35), kFormat, ""},
      {"directory of 4 GiB", with32(stored, end + 12, 0xffffffff), kFormat, ""},
      {"directory past the end", with32(stored, end + 16, 0xfffffff0), kFormat, ""},
      {"directory overlapping the end record",
       with32(stored, end + 12, get32At(stored, end + 12) + 1), kFormat, ""},
      {"65535 records declared", with16(with16(stored, end + 8, 0xffff), end + 10, 0xffff), kFormat,
       ""},
      {"one record more than there are", with16(stored, end + 10, 3), kFormat, ""},
      {"stored entry longer than its data", withRecord32(stored, 1, 24, 5),
       "zip: entry declares more than its data holds", ""},
      {"stream declaring 4 GiB", withRecord32(packed, 0, 24, 0xffffffff),
       "zip: entry declares more than its data holds", ""},
      {"stream declaring past its densest form",
       withRecord32(packed, 0, 24, get32At(packed, centralRecord(packed, 0) + 20) * 1032 + 9),
       "zip: entry declares more than its data holds", ""},
      {"stream longer than declared", withRecord32(packed, 1, 24, packed_size - 1), "",
       "zip: checksum error"},
      {"stream shorter than declared", withRecord32(packed, 1, 24, packed_size + 1), "",
       "zip: checksum error"},
      {"stream cut", withRecord32(packed, 1, 20, packed_compressed - 4096), "",
       "zip: corrupt deflate data"},
      {"stream running into the directory", withRecord32(packed, 1, 20, packed_compressed + 10),
       "zip: entries overlap", ""},
      {"stored byte changed", flipped_stored, "", "zip: checksum error"},
      {"shared data", storedZip({{"a", "xxxx"}, {"b", "yyyy"}}, {0, 0}), "zip: entries overlap",
       ""},
      {"header inside another entry's data", nested, "zip: entries overlap", ""},
      {"unknown method", with16(stored, centralRecord(stored, 0) + 10, 12), "",
       "zip: unsupported compression algorithm"},
  };
  for (const Case& c : cases) {
    base::Result<Reader> r = Reader::Open(c.zip);
    ASSERT_EQ(r ? "" : r.error().message(), c.open) << c.name;
    if (!r) continue;
    std::string read;
    for (const Entry& e : r->entries()) {
      base::Result<std::string> content = r->Read(e);
      if (!content) {
        read = content.error().message();
        break;
      }
    }
    EXPECT_EQ(read, c.read) << c.name;
  }
  // A changed byte in the middle of a Deflate stream fails its entry, by
  // its stream or its CRC-32.
  base::Result<Reader> r = Reader::Open(flipped_deflate);
  ASSERT_TRUE(r) << r.error().message();
  base::Result<std::string> content = r->Read(r->entries()[1]);
  ASSERT_FALSE(content);
  EXPECT_TRUE(content.error().message() == "zip: checksum error" ||
              content.error().message() == "zip: corrupt deflate data")
      << content.error().message();
  r = Reader::Open(packed);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Read(r->entries()[1]).value_or(""), big);
}

// The program's virtual memory plus extra bytes as its address-space
// limit; under AddressSanitizer, which reserves terabytes of shadow, no
// single allocation may exceed extra instead.
void LimitMemory(uint64_t extra) {
#if defined(__SANITIZE_ADDRESS__)
  (void)extra;  // set by the parent through ASAN_OPTIONS, before the child starts
#else
  std::string status = base::fs::ReadFile("/proc/self/status").value_or("");
  const size_t at = status.find("VmSize:");
  const uint64_t kib = at == std::string::npos ? 0 : std::stoull(status.substr(at + 7));
  const rlimit limit{.rlim_cur = kib * 1024 + extra, .rlim_max = kib * 1024 + extra};
  if (setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(3);
#endif
}

constexpr uint64_t kMemoryBound = uint64_t{64} << 20;

// Runs fn in a fresh copy of this test program whose memory is bounded.
void InBoundedChild(const std::function<void()>& fn, bool want_survive) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const char* old = std::getenv("ASAN_OPTIONS");
  const std::string saved = old ? old : "";
  setenv("ASAN_OPTIONS",
         (saved + ":max_allocation_size_mb=" + std::to_string(kMemoryBound >> 20) +
          ":allocator_may_return_null=0")
             .c_str(),
         1);
  auto child = [&] {
    LimitMemory(kMemoryBound);
    fn();
    std::_Exit(0);
  };
  if (want_survive) {
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
  } else {
    EXPECT_DEATH(child(), "");
  }
  if (old) {
    setenv("ASAN_OPTIONS", saved.c_str(), 1);
  } else {
    unsetenv("ASAN_OPTIONS");
  }
}

// Opening and reading a small hostile archive costs memory by its own size,
// not by what it declares: none of these may allocate 64 MiB, and the bound
// does stop a program that does.
TEST(ZipTest, HostileArchivesStayWithinMemory) {
  const std::string stored = storedZip({{"a", "alpha"}, {"b", "beta"}});
  const std::string packed = zipOf({{"recipe.json", "{}"}, {"qob", "program"}}, true);
  const size_t end = endRecord(stored);
  std::vector<std::string> hostile = {
      with32(stored, end + 12, 0xffffffff),
      with16(with16(stored, end + 8, 0xffff), end + 10, 0xffff),
      withRecord32(packed, 0, 24, 500u << 20),
      withRecord32(withRecord32(packed, 0, 24, 500u << 20), 1, 24, 500u << 20),
  };
  InBoundedChild(
      [&] {
        for (const std::string& zip : hostile) {
          base::Result<Reader> r = Reader::Open(zip);
          for (size_t i = 0; r && i < r->entries().size(); ++i) (void)r->Read(r->entries()[i]);
        }
      },
      true);
  InBoundedChild([] { EXPECT_FALSE(std::string(kMemoryBound * 2, 'x').empty()); }, false);
}

}  // namespace
}  // namespace qob::core::zip
