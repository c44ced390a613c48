#pragma once

// Test-only: reads the archives this package writes back, field by field,
// through the tree's zip reader, and runs standard zip readers over them (python3's zipfile, and
// unzip when it is installed).

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/context.hpp"
#include "core/base/exec.hpp"
#include "core/base/fs.hpp"
#include "core/zip/zip.hpp"

namespace qob::installerkit::ziptest {

inline uint32_t Get16(std::string_view b, size_t at) {
  return static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8;
}
inline uint32_t Get32(std::string_view b, size_t at) {
  return Get16(b, at) | Get16(b, at + 2) << 16;
}

// One entry as its central directory record and its local header describe it.
struct Entry {
  uint16_t made_by = 0;
  uint16_t needed = 0;
  uint16_t flags = 0;
  uint16_t method = 0;
  uint16_t dos_time = 0;
  uint16_t dos_date = 0;
  uint32_t crc = 0;
  uint32_t compressed = 0;
  uint32_t uncompressed = 0;
  std::string name;
  std::string extra;        // of the central record
  std::string local_extra;  // of the local header
  uint32_t external = 0;
  uint32_t offset = 0;
  std::string data;  // the entry's data, decompressed
};

// Every entry of zip, in central directory order, as the zip reader of the
// tree reads it (sizes, CRC-32 and the layout checked there), and each
// local header checked against its central record.
inline std::vector<Entry> ReadZip(std::string_view zip) {
  std::vector<Entry> entries;
  // The writer puts no comment: the end record is the last 22 bytes, and
  // the central directory ends where it begins.
  if (zip.size() < 22 || Get32(zip, zip.size() - 22) != 0x06054b50) {
    ADD_FAILURE() << "no end record in the last 22 bytes";
    return entries;
  }
  const size_t end = zip.size() - 22;
  EXPECT_EQ(Get16(zip, end + 8), Get16(zip, end + 10));
  EXPECT_EQ(Get32(zip, end + 16) + Get32(zip, end + 12), end)
      << "central directory does not end at the end record";
  base::Result<core::zip::Reader> reader = core::zip::Reader::Open(zip);
  if (!reader) {
    ADD_FAILURE() << reader.error().message();
    return entries;
  }
  for (const core::zip::Entry& z : reader->entries()) {
    Entry e{.made_by = z.made_by,
            .needed = z.needed,
            .flags = z.flags,
            .method = z.method,
            .dos_time = z.dos_time,
            .dos_date = z.dos_date,
            .crc = z.crc,
            .compressed = static_cast<uint32_t>(z.compressed),
            .uncompressed = static_cast<uint32_t>(z.size),
            .name = z.name,
            .extra = z.extra,
            .external = z.external,
            .offset = static_cast<uint32_t>(z.header_offset)};
    const size_t lh = e.offset;
    EXPECT_EQ(Get16(zip, lh + 4), e.needed) << e.name;
    EXPECT_EQ(Get16(zip, lh + 6), e.flags) << e.name;
    EXPECT_EQ(Get16(zip, lh + 8), e.method) << e.name;
    EXPECT_EQ(Get16(zip, lh + 10), e.dos_time) << e.name;
    EXPECT_EQ(Get16(zip, lh + 12), e.dos_date) << e.name;
    EXPECT_EQ(Get32(zip, lh + 14), e.crc) << e.name;
    EXPECT_EQ(Get32(zip, lh + 18), e.compressed) << e.name;
    EXPECT_EQ(Get32(zip, lh + 22), e.uncompressed) << e.name;
    const uint32_t lname = Get16(zip, lh + 26);
    const uint32_t lextra = Get16(zip, lh + 28);
    EXPECT_EQ(zip.substr(lh + 30, lname), e.name);
    e.local_extra = std::string(zip.substr(lh + 30 + lname, lextra));
    base::Result<std::string> data = reader->Read(z);
    if (!data) ADD_FAILURE() << e.name << ": " << data.error().message();
    e.data = data.value_or("");
    entries.push_back(std::move(e));
  }
  return entries;
}

inline std::vector<std::string> Names(const std::vector<Entry>& entries) {
  std::vector<std::string> names;
  for (const Entry& e : entries) names.push_back(e.name);
  return names;
}

// Runs /usr/bin/python3 with args; returns its standard output and fails the
// test when it exits unsuccessfully.
inline std::string Python(std::vector<std::string> args) {
  std::string out;
  base::exec::Command cmd{.path = "/usr/bin/python3", .args = std::move(args)};
  cmd.env = base::exec::FromParent({"PATH", "HOME", "LANG", "LC_ALL"});
  base::Error err = base::exec::CombinedOutput(base::Background(), cmd, &out);
  EXPECT_FALSE(err) << err.message() << "\n" << out;
  return out;
}

// The names as python3 -m zipfile -l lists them (the first column; the
// listing pads names to 46 columns and follows them with date and size).
inline std::vector<std::string> PythonListedNames(const std::string& path) {
  std::string out = Python({"-m", "zipfile", "-l", path});
  std::vector<std::string> names;
  size_t pos = out.find('\n');  // the header line
  while (pos != std::string::npos && pos + 1 < out.size()) {
    const size_t next = out.find('\n', pos + 1);
    std::string line = out.substr(pos + 1, next - pos - 1);
    pos = next;
    // Strip "<date> <time> <size>" from the right.
    for (int field = 0; field < 3; ++field) {
      line.erase(line.find_last_not_of(' ') + 1);
      line.erase(line.find_last_of(' ') + 1);
    }
    line.erase(line.find_last_not_of(' ') + 1);
    names.push_back(line);
  }
  return names;
}

// "name mode" lines (mode in octal, from the external attributes) as
// python3's zipfile reads them.
inline std::string PythonModes(const std::string& path) {
  return Python({"-c",
                 "import sys, zipfile\n"
                 "for i in zipfile.ZipFile(sys.argv[1]).infolist():\n"
                 "    print('%s %o' % (i.filename, i.external_attr >> 16))\n",
                 path});
}

// The integrity tests of python3's zipfile and, when installed, unzip.
inline void ExpectReadersAccept(const std::string& path) {
  std::string out = Python({"-m", "zipfile", "-t", path});
  EXPECT_NE(out.find("Done testing"), std::string::npos) << out;
  base::Result<std::string> unzip = base::exec::LookPath("unzip", "/usr/bin:/bin");
  if (!unzip) return;
  std::string uout;
  base::exec::Command cmd{.path = *unzip, .args = {"-t", path}};
  base::Error err = base::exec::CombinedOutput(base::Background(), cmd, &uout);
  EXPECT_FALSE(err) << err.message() << "\n" << uout;
  EXPECT_NE(uout.find("No errors detected"), std::string::npos) << uout;
}

}  // namespace qob::installerkit::ziptest
