/*
 * Runs ZipDir on small trees in temporary directories, then parses the archive's raw bytes to
 * check entry order, modes, times, link targets and contents, with Python listing names and modes
 * as a second reading. MakeTree builds the shared sample and WantEntries lists what it must turn
 * into, so a change to one needs the other. Time zone and umask are process-wide and affect both
 * tree and archive, so scoped objects set them first and restore them on exit. The later tests
 * cover how the output file is created, replaced or left alone on failure.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <random>

#include "core/base/fs.hpp"
#include "internal/installerkit/installerkit.hpp"
#include "internal/installerkit/zip_readback.hpp"
#include "internal/installerkit/zip_writer.hpp"
#include "tests/support/scoped_umask.hpp"
#include "tests/support/temp_dir.hpp"

namespace qob::installerkit {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// Sets TZ for one scope and puts the old value back.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    // Copied into a string at once, because the setenv below may invalidate the pointer getenv
    // returned.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTZ() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;  // TZ before, when it was set
};

using tests::support::ScopedUmask;

constexpr const char* kApp = "Foo Installer.app";

// The seed is fixed, so each call with the same n returns the same bytes, and such noise hardly
// compresses.
std::string Noise(size_t n) {
  std::mt19937 gen(7);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

const std::string& Program() {
  // 2 MiB + 5 bytes is eight 256 KiB chunks plus 5 bytes, so ZipDir's copy loop has to join
  // several reads and a short tail.
  static const std::string program = Noise(2 * 1024 * 1024 + 5);
  return program;
}

// A bundle-like tree under parent, every item stamped with the file time t.
std::string MakeTree(const tests::support::TempDir& tmp, std::string_view parent, time_t t) {
  const std::string app = std::string(parent) + "/" + kApp;
  tmp.Put(app + "/Contents/Info.plist", "<plist/>");
  tmp.Put(app + "/Contents/B", "upper case sorts first");
  tmp.Put(app + "/Contents/MacOS/qob-installer", Program(), 0755);
  tmp.Put(app + "/Contents/Resources/payload.zip", "PK...");
  tmp.Put(app + "/Contents/Resources/empty", "");
  tmp.Put(app + "/Contents/Resources/caf\xc3\xa9.txt", "accent");
  // Tells walk order from plain path order: '.' (0x2E) sorts before '/' (0x2F), so sorting whole
  // paths would put a.txt ahead of a/inner, while going by names within a directory visits a and
  // its contents first.
  tmp.Put(app + "/Contents/a/inner", "inside a");
  tmp.Put(app + "/Contents/a.txt", "after a/");
  tmp.Put(app + "/Contents/readonly", "ro", 0444);
  const std::string root = tmp.Path(app);
  EXPECT_EQ(::symlink("MacOS/qob-installer", (root + "/Contents/link").c_str()), 0);
  // Stamping comes after all items exist, since adding an entry to a directory would renew its
  // modification time.
  EXPECT_FALSE(base::fs::Walk(root, [&](const std::string& rel, const base::fs::DirEntry& e) {
    const std::string full = rel.empty() ? root : root + "/" + rel;
    if (e.IsDir()) {
      EXPECT_EQ(::chmod(full.c_str(), 0755), 0);
    }
    const struct timespec times[2] = {{t, 0}, {t, 0}};
    // The flag stamps the link itself; without it the call would follow the link and stamp the
    // program.
    EXPECT_EQ(::utimensat(AT_FDCWD, full.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << full;
    return base::Error();
  }));
  return root;
}

struct Want {
  std::string name;
  uint32_t mode;
};
// The order matters: the test compares by position and picks entries 5, 7 and 13 by index, so an
// insertion shifts them.
const std::vector<Want>& WantEntries() {
  static const std::vector<Want> want = {
      {"Foo Installer.app/", 040755},
      {"Foo Installer.app/Contents/", 040755},
      {"Foo Installer.app/Contents/B", 0100644},
      {"Foo Installer.app/Contents/Info.plist", 0100644},
      {"Foo Installer.app/Contents/MacOS/", 040755},
      {"Foo Installer.app/Contents/MacOS/qob-installer", 0100755},
      {"Foo Installer.app/Contents/Resources/", 040755},
      {"Foo Installer.app/Contents/Resources/caf\xc3\xa9.txt", 0100644},
      {"Foo Installer.app/Contents/Resources/empty", 0100644},
      {"Foo Installer.app/Contents/Resources/payload.zip", 0100644},
      {"Foo Installer.app/Contents/a/", 040755},
      {"Foo Installer.app/Contents/a/inner", 0100644},
      {"Foo Installer.app/Contents/a.txt", 0100644},
      {"Foo Installer.app/Contents/link", 0120777},
      {"Foo Installer.app/Contents/readonly", 0100444},
  };
  return want;
}

TEST(ZipDirTest, EntriesNamesModesDataAndTimes) {
  ScopedUmask um(022);
  ScopedTZ tz("UTC0");
  tests::support::TempDir tmp;
  const std::string root = MakeTree(tmp, "in", 1700000000);
  const std::string out = tmp.Path("out.zip");
  ASSERT_FALSE(ZipDir(root, out));

  std::vector<ziptest::Entry> entries = ziptest::ReadZip(tmp.Read("out.zip"));
  const std::vector<Want>& want = WantEntries();
  // Stops the test on a mismatch, because the loop and the fixed indexes below would run past a
  // shorter list.
  ASSERT_EQ(entries.size(), want.size());
  const DosTime epoch = ToDosTime(1970, 1, 1, 0, 0, 0);
  for (size_t i = 0; i < want.size(); ++i) {
    const ziptest::Entry& e = entries[i];
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(e.name, want[i].name);
    EXPECT_EQ(e.external >> 16, want[i].mode);
    EXPECT_EQ(e.made_by >> 8, 3) << "made by Unix";
    // The length 9 is passed because the literal holds NUL bytes. It reads as the tag UT, a
    // little-endian size of 5, one flag byte and four zero bytes of modification time, matching
    // the unix_mtime of 0 that ZipDir sets.
    EXPECT_EQ(e.extra, std::string("UT\x05\x00\x01\x00\x00\x00\x00", 9));
    EXPECT_EQ(e.local_extra, e.extra);
    EXPECT_EQ(e.dos_date, epoch.date);
    EXPECT_EQ(e.dos_time, epoch.time);
    if (e.name.ends_with("/")) {
      EXPECT_EQ(e.method, 0);
      EXPECT_EQ(e.compressed, 0u);
      EXPECT_EQ(e.data, "");
    } else {
      EXPECT_EQ(e.method, 8);
    }
  }
  // Compared inside EXPECT_TRUE so that a mismatch does not print two megabytes of noise.
  EXPECT_TRUE(entries[5].data == Program());
  EXPECT_EQ(entries[13].data, "MacOS/qob-installer") << "a link holds its target";
  EXPECT_EQ(entries[7].data, "accent");

  ziptest::ExpectReadersAccept(out);
  std::vector<std::string> names;
  std::string modes;
  for (const Want& w : want) {
    names.push_back(w.name);
    modes += fmt::format("{} {:o}\n", w.name, w.mode);
  }
  EXPECT_THAT(ziptest::PythonListedNames(out), ElementsAreArray(names));
  EXPECT_EQ(ziptest::PythonModes(out), modes);
}

// The archive with every DOS time and date field zeroed.
std::string WithoutDosTimes(std::string zip) {
  for (const ziptest::Entry& e : ziptest::ReadZip(zip)) {
    zip.replace(e.offset + 10, 4, 4, '\0');
  }
  // The end record takes 22 bytes when the archive has no comment, and its offset 16 holds where
  // the central directory starts.
  const size_t end = zip.size() - 22;
  size_t at = ziptest::Get32(zip, end + 16);
  while (at < end) {
    zip.replace(at + 12, 4, 4, '\0');
    // A central header is 46 fixed bytes followed by name, extra data and comment, whose lengths
    // sit at 28, 30 and 32. A 6-byte name with 9 bytes of extra and no comment moves at on by 61.
    at += 46 + ziptest::Get16(zip, at + 28) + ziptest::Get16(zip, at + 30) +
          ziptest::Get16(zip, at + 32);
  }
  return zip;
}

TEST(ZipDirTest, SameNamesModesAndContentsGiveTheSameBytesWhateverTheFileTimes) {
  ScopedUmask um(022);
  tests::support::TempDir tmp;
  const std::string one = MakeTree(tmp, "one", 1000000000);
  const std::string two = MakeTree(tmp, "two", 1700000000);
  struct Zone {
    const char* tz;
    DosTime epoch;  // 1970-01-01 00:00:00 UTC there
  };
  // In POSIX TZ strings a positive offset lies west of Greenwich: EST5 puts the epoch five hours
  // earlier, at 19:00 the day before, and JST-9 nine hours later.
  const Zone zones[] = {
      {"UTC0", ToDosTime(1970, 1, 1, 0, 0, 0)},
      {"EST5", ToDosTime(1969, 12, 31, 19, 0, 0)},
      {"JST-9", ToDosTime(1970, 1, 1, 9, 0, 0)},
  };
  std::vector<std::string> zips;
  for (const Zone& z : zones) {
    SCOPED_TRACE(z.tz);
    ScopedTZ tz(z.tz);
    ASSERT_FALSE(ZipDir(one, tmp.Path("one.zip")));
    ASSERT_FALSE(ZipDir(two, tmp.Path("two.zip")));
    const std::string a = tmp.Read("one.zip");
    EXPECT_TRUE(a == tmp.Read("two.zip")) << "file times leaked into the archive";
    std::vector<ziptest::Entry> entries = ziptest::ReadZip(a);
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries[0].dos_date, z.epoch.date);
    EXPECT_EQ(entries[0].dos_time, z.epoch.time);
    zips.push_back(a);
  }
  // Across zones only the DOS fields differ.
  EXPECT_FALSE(zips[0] == zips[1]);
  for (const std::string& z : zips) EXPECT_TRUE(WithoutDosTimes(z) == WithoutDosTimes(zips[0]));
}

TEST(ZipDirTest, OutputIsCreatedOrTruncatedWithMode0644LessTheMask) {
  ScopedUmask um(027);
  tests::support::TempDir tmp;
  tmp.Put("small/file", "x");
  ASSERT_FALSE(ZipDir(tmp.Path("small"), tmp.Path("new.zip")));
  struct stat st;
  ASSERT_EQ(::stat(tmp.Path("new.zip").c_str(), &st), 0);
  // 0644 with the bits of 027 removed leaves 0640.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_THAT(ziptest::Names(ziptest::ReadZip(tmp.Read("new.zip"))),
              ElementsAreArray({"small/", "small/file"}));

  // Far longer than the new archive, so leftover bytes would show up if the file were not
  // truncated.
  tmp.Put("old.zip", std::string(100000, 'j'));
  ASSERT_FALSE(ZipDir(tmp.Path("small"), tmp.Path("old.zip")));
  EXPECT_EQ(tmp.Read("old.zip"), tmp.Read("new.zip"));
}

TEST(ZipDirTest, FailuresWhileWalkingOrReadingLeaveTheOutputAlone) {
  tests::support::TempDir tmp;
  // a sorts before b-pipe, so an entry has already been written when the pipe is refused.
  tmp.Put("fifo/a", "a");
  ASSERT_EQ(::mkfifo(tmp.Path("fifo/b-pipe").c_str(), 0644), 0);
  struct Case {
    std::string dir;
    std::string message;
  };
  std::vector<Case> cases = {
      {tmp.Path("missing"), "lstat " + tmp.Path("missing") + ": no such file or directory"},
      {tmp.Path("fifo"), "installerkit: cannot zip " + tmp.Path("fifo/b-pipe") +
                             ": not a regular file, directory or link"},
  };
  if (::geteuid() != 0) {  // root reads any file
    tmp.Put("locked/secret", "s", 0000);
    cases.push_back(
        {tmp.Path("locked"), "open " + tmp.Path("locked/secret") + ": permission denied"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    tmp.Put("existing.zip", "old");
    EXPECT_EQ(ZipDir(c.dir, tmp.Path("existing.zip")).message(), c.message);
    EXPECT_EQ(tmp.Read("existing.zip"), "old");
    EXPECT_EQ(ZipDir(c.dir, tmp.Path("absent.zip")).message(), c.message);
    EXPECT_NE(::access(tmp.Path("absent.zip").c_str(), F_OK), 0);
  }
}

TEST(ZipDirTest, FailureWritingTheOutputIsReturnedAsItIs) {
  tests::support::TempDir tmp;
  tmp.Put("d/f", "x");
  // A directory at the output path makes the final open fail, after the archive itself was built.
  ASSERT_EQ(::mkdir(tmp.Path("out.zip").c_str(), 0755), 0);
  base::Error err = ZipDir(tmp.Path("d"), tmp.Path("out.zip"));
  EXPECT_EQ(err.message(), "open " + tmp.Path("out.zip") + ": is a directory");
  EXPECT_NE(base::As<base::fs::PathError>(err), nullptr);
}

TEST(ZipDirTest, NeverWritesThroughALinkAtTheOutput) {
  tests::support::TempDir tmp;
  tmp.Put("d/f", "x");
  const std::string target = tmp.Put("kept", "old");
  ASSERT_EQ(::symlink(target.c_str(), tmp.Path("out.zip").c_str()), 0);
  EXPECT_TRUE(ZipDir(tmp.Path("d"), tmp.Path("out.zip")));
  EXPECT_EQ(tmp.Read("kept"), "old");
}

}  // namespace
}  // namespace qob::installerkit
