#include "core/zip/zip.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <utility>
#include <vector>

#include "core/base/fs.hpp"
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

// A zip of stored entries; each central record points at the local header
// of the entry numbered in points_at (its own by default), so that records
// can share one entry's data.
std::string storedZip(const std::vector<std::pair<std::string, std::string>>& entries,
                      std::vector<size_t> points_at = {}) {
  std::string out, dir;
  std::vector<uint32_t> offsets;
  for (const auto& [name, data] : entries) {
    offsets.push_back(static_cast<uint32_t>(out.size()));
    const uint32_t crc = static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
    put32(out, 0x04034b50);
    for (uint32_t v : {20u, 0u, 0u, 0u, 0u}) put16(out, v);
    for (uint32_t v : {crc, uint32_t(data.size()), uint32_t(data.size())}) put32(out, v);
    put16(out, static_cast<uint32_t>(name.size()));
    put16(out, 0);
    out += name + data;
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& [name, data] = entries[points_at.empty() ? i : points_at[i]];
    const uint32_t crc = static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
    put32(dir, 0x02014b50);
    for (uint32_t v : {20u, 20u, 0u, 0u, 0u, 0u}) put16(dir, v);
    for (uint32_t v : {crc, uint32_t(data.size()), uint32_t(data.size())}) put32(dir, v);
    for (uint32_t v : {uint32_t(name.size()), 0u, 0u, 0u, 0u}) put16(dir, v);
    put32(dir, 0);
    put32(dir, offsets[points_at.empty() ? i : points_at[i]]);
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

}  // namespace
}  // namespace qob::core::zip
