/*
 * Builds archives in memory, reads them back with ReadZip and compares every header field the
 * caller controls. The helper Build gives the reference bytes for a list of entries, and the
 * streaming test checks that split writes, implicit ends and a file sink produce those same bytes.
 * Python's zipfile, and unzip where installed, then judge a larger archive independently. The
 * remaining tests cover the empty archive, lasting errors, the entry limit and the packing of DOS
 * dates.
 */
#include "internal/installerkit/zip_writer.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <random>

#include "core/base/fs.hpp"
#include "core/base/fs_by_path.hpp"
#include "internal/installerkit/zip_readback.hpp"
#include "tests/support/temp_dir.hpp"

namespace qob::installerkit {
namespace {

using ::testing::HasSubstr;
using ziptest::ExpectReadersAccept;
using ziptest::ReadZip;

// Adds the items in order and finishes the archive. Its checks don't abort, so after a failure the
// caller still receives whatever bytes were written.
std::string Build(const std::vector<std::pair<ZipEntryHeader, std::string>>& items) {
  std::string out;
  StringZipSink sink(&out);
  ZipWriter zw(sink);
  for (const auto& [header, data] : items) EXPECT_FALSE(zw.Add(header, data));
  EXPECT_FALSE(zw.Finish());
  return out;
}

// Bytes that Deflate cannot shrink much, so that several output chunks pass.
std::string Noise(size_t n, unsigned seed) {
  // The standard defines the sequence of mt19937 for a given seed, so the same arguments yield the
  // same bytes on every run.
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

TEST(ZipWriterTest, HeadersCarryTheCallersFieldsAndNothingElse) {
  struct Case {
    const char* what;
    ZipEntryHeader header;
    uint16_t made_by;
    uint32_t external;
  };
  // The 0x0314 cases combine creator 3 (Unix) with version 20; without a mode, 20 stands alone and
  // the attributes are zero. The upper half of external is the mode, such as 0x81ed for a regular
  // file with 0755. The low bits mark a directory (0x10) or a missing owner write permission
  // (0x01).
  const Case cases[] = {
      {"no mode", {.name = "recipe.json"}, 20, 0},
      {"executable", {.name = "bin/tool", .mode = S_IFREG | 0755}, 0x0314, 0x81ed0000},
      {"directory", {.name = "dir/", .deflate = false, .mode = S_IFDIR | 0755}, 0x0314, 0x41ed0010},
      {"read-only file", {.name = "ro", .mode = S_IFREG | 0444}, 0x0314, 0x81240001},
      {"link", {.name = "l", .mode = S_IFLNK | 0777}, 0x0314, 0xa1ff0000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ZipEntryHeader h = c.header;
    // Four different bytes, so that swapping the two fields or their byte order would show up.
    h.dos_time = 0x1234;
    h.dos_date = 0x5678;
    const std::string data = h.deflate ? "hello hello hello" : "";
    auto entries = ReadZip(Build({{h, data}}));
    ASSERT_EQ(entries.size(), 1u);
    const ziptest::Entry& e = entries[0];
    EXPECT_EQ(e.name, h.name);
    EXPECT_EQ(e.made_by, c.made_by);
    EXPECT_EQ(e.needed, 20);
    EXPECT_EQ(e.external, c.external);
    EXPECT_EQ(e.method, h.deflate ? 8 : 0);
    EXPECT_EQ(e.dos_time, 0x1234);
    EXPECT_EQ(e.dos_date, 0x5678);
    EXPECT_EQ(e.extra, "");
    EXPECT_EQ(e.local_extra, "");
    // Bit 3 would announce CRC and sizes after the data; this writer patches them into the local
    // header instead.
    EXPECT_EQ(e.flags & 0x8, 0) << "no data descriptor";
    EXPECT_EQ(e.data, data);
  }
}

TEST(ZipWriterTest, ExtendedTimestampGoesIntoBothHeaders) {
  // A time of 0 is still a time: the field is written because the optional is set, not because its
  // value is nonzero.
  auto entries = ReadZip(Build(
      {{{.name = "a", .unix_mtime = 0}, "x"}, {{.name = "b", .unix_mtime = 0x01020304}, "y"}}));
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].extra, std::string("UT\x05\x00\x01\x00\x00\x00\x00", 9));
  EXPECT_EQ(entries[1].extra, std::string("UT\x05\x00\x01\x04\x03\x02\x01", 9));
  for (const auto& e : entries) EXPECT_EQ(e.local_extra, e.extra);
}

TEST(ZipWriterTest, NameFlagSaysUTF8OnlyForWellFormedNames) {
  struct Case {
    std::string name;
    bool utf8;
  };
  // The valid names use one- to four-byte sequences. The others each break one rule: an impossible
  // byte, a missing continuation, an overlong slash and an encoded surrogate.
  const Case cases[] = {
      {"plain.txt", true},
      {"caf\xc3\xa9/\xe2\x82\xac.txt", true},
      {"\xf0\x9f\x93\xa6", true},
      {"bad\xff", false},
      {"cut\xc3", false},
      {"overlong\xc0\xaf", false},
      {"surrogate\xed\xa0\x80", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto entries = ReadZip(Build({{{.name = c.name}, "x"}}));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ((entries[0].flags & 0x800) != 0, c.utf8);
    // Names that fail the check are still written byte for byte; just the flag is missing.
    EXPECT_EQ(entries[0].name, c.name);
  }
}

TEST(ZipWriterTest, StreamedEntriesEqualWholeOnesAndPassStandardReaders) {
  // The noise makes the compressed output run through the 64 KiB buffer many times, while the run
  // of "z" ensures that the entry still shrinks, as checked further down.
  const std::string big = Noise(3 * 1024 * 1024 + 17, 1) + std::string(1 << 20, 'z');
  std::string streamed;
  {
    StringZipSink sink(&streamed);
    ZipWriter zw(sink);
    ASSERT_FALSE(zw.Begin({.name = "big.bin", .mode = S_IFREG | 0644}));
    // Pieces of 4099 bytes don't line up with the power-of-two buffers, and substr shortens the
    // last one.
    for (size_t at = 0; at < big.size(); at += 4099) {
      ASSERT_FALSE(zw.Write(std::string_view(big).substr(at, 4099)));
    }
    ASSERT_FALSE(zw.End());
    ASSERT_FALSE(zw.Add({.name = "empty", .mode = S_IFREG | 0644}, ""));
    ASSERT_FALSE(zw.Add({.name = "stored.bin", .deflate = false}, "stored as it is"));
    // Begin closes the entry still open; Finish closes the last one.
    ASSERT_FALSE(zw.Begin({.name = "open1"}));
    ASSERT_FALSE(zw.Write("one"));
    ASSERT_FALSE(zw.Begin({.name = "open2"}));
    ASSERT_FALSE(zw.Write("two"));
    ASSERT_FALSE(zw.Finish());
  }
  const std::string whole = Build({{{.name = "big.bin", .mode = S_IFREG | 0644}, big},
                                   {{.name = "empty", .mode = S_IFREG | 0644}, ""},
                                   {{.name = "stored.bin", .deflate = false}, "stored as it is"},
                                   {{.name = "open1"}, "one"},
                                   {{.name = "open2"}, "two"}});
  // Comparing inside EXPECT_TRUE keeps a failure from printing megabytes of binary data.
  EXPECT_TRUE(streamed == whole) << "chunking changed the archive";

  auto entries = ReadZip(streamed);
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_TRUE(entries[0].data == big);
  EXPECT_LT(entries[0].compressed, entries[0].uncompressed);
  EXPECT_EQ(entries[1].data, "");
  EXPECT_EQ(entries[2].compressed, entries[2].uncompressed);

  tests::support::TempDir tmp;
  const std::string path = tmp.Put("streamed.zip", streamed);
  ExpectReadersAccept(path);

  // Through a file sink the bytes are the same.
  base::Result<base::fs::UniqueFd> fd =
      base::fs::Open(tmp.Path("fd.zip"), O_RDWR | O_CREAT | O_TRUNC, 0644);
  ASSERT_TRUE(fd);
  // The file was just created or truncated, so the descriptor stands at offset 0 as the sink
  // requires.
  FdZipSink fd_sink(fd->get(), tmp.Path("fd.zip"));
  ZipWriter zw(fd_sink);
  ASSERT_FALSE(zw.Add({.name = "big.bin", .mode = S_IFREG | 0644}, big));
  ASSERT_FALSE(zw.Finish());
  ASSERT_FALSE(fd->Close(tmp.Path("fd.zip")));
  EXPECT_TRUE(tmp.Read("fd.zip") == Build({{{.name = "big.bin", .mode = S_IFREG | 0644}, big}}));
}

TEST(ZipWriterTest, EmptyArchiveIsJustTheEndRecord) {
  // That is 22 bytes: the signature, then zero for the disk numbers, counts, directory size,
  // directory offset and comment length.
  EXPECT_EQ(Build({}), std::string("PK\x05\x06", 4) + std::string(18, '\0'));
}

TEST(ZipWriterTest, MisuseFailsAndTheFirstErrorSticks) {
  std::string out;
  StringZipSink sink(&out);
  ZipWriter zw(sink);
  base::Error err = zw.Write("x");
  EXPECT_EQ(err.message(), "zip: write outside an entry");
  // This call would succeed on a fresh writer; it fails here only because the earlier error is
  // kept.
  EXPECT_EQ(zw.Begin({.name = "a"}), err);
  EXPECT_EQ(zw.Finish(), err);

  std::string out2;
  StringZipSink sink2(&out2);
  // A second writer is needed, as the first can report nothing but its stored error.
  ZipWriter done(sink2);
  ASSERT_FALSE(done.Finish());
  EXPECT_EQ(done.Begin({.name = "late"}).message(), "zip: write to a finished archive");
}

TEST(ZipWriterTest, SinkFailuresAreReturnedUnchanged) {
  struct FailingSink : ZipSink {
    base::Error fail = base::Errorf("write out.zip: no space left on device");
    base::Error Write(std::string_view) override { return fail; }
    base::Error WriteAt(uint64_t, std::string_view) override { return fail; }
  } sink;
  ZipWriter zw(sink);
  // Compared as whole errors, so the writer must not wrap or reword what the sink returned.
  EXPECT_EQ(zw.Begin({.name = "a"}), sink.fail);
  EXPECT_EQ(zw.Finish(), sink.fail);
}

TEST(ZipWriterTest, RefusesWhatWouldNeedZip64) {
  std::string out;
  StringZipSink sink(&out);
  ZipWriter zw(sink);
  // Fills the archive to its limit of 0xfffe entries. Repeating one name works because the writer
  // doesn't look for duplicates, and storing avoids the compressor.
  for (int i = 0; i < 65534; ++i) {
    ASSERT_FALSE(zw.Add({.name = "e", .deflate = false}, "")) << i;
  }
  // The refusal comes from Begin, before any byte of the extra entry is written.
  EXPECT_EQ(zw.Begin({.name = "one too many", .deflate = false}).message(),
            "zip: too many entries for an archive without Zip64");
}

TEST(ToDosTimeTest, PacksFieldsAndWrapsYearsBefore1980) {
  struct Case {
    int y, mo, d, h, mi, s;
    uint16_t date, time;
  };
  // Expected values list date before time. For 1969-12-31 19:00 the date is 31 + 384 - 5632 =
  // -5217, which wraps to 60319, and the time is 19 * 2048 = 38912.
  const Case cases[] = {
      {1980, 1, 1, 0, 0, 0, 0x0021, 0x0000},
      {2024, 6, 15, 13, 45, 58, static_cast<uint16_t>(15 + (6 << 5) + (44 << 9)),
       static_cast<uint16_t>(29 + (45 << 5) + (13 << 11))},
      // The Unix epoch in UTC and five hours west of it.
      {1970, 1, 1, 0, 0, 0, 0xec21, 0x0000},
      {1969, 12, 31, 19, 0, 0, 60319, 38912},
  };
  for (const Case& c : cases) {
    DosTime t = ToDosTime(c.y, c.mo, c.d, c.h, c.mi, c.s);
    EXPECT_EQ(t.date, c.date) << c.y << "-" << c.mo << "-" << c.d;
    EXPECT_EQ(t.time, c.time) << c.h << ":" << c.mi << ":" << c.s;
  }
}

}  // namespace
}  // namespace qob::installerkit
