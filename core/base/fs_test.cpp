/*
 * Runs the path functions against the real file system and checks two things side by side: the
 * text or class of the returned Error, and what is left on disk. Tests on FsTest build a small
 * tree inside a scratch directory with helpers that take names relative to it, then call the
 * function with the joined path. The helpers themselves go through WriteFile, ReadDir and
 * RemoveAll, so a fault in one of these can surface in tests of something else. Expected modes
 * assume the umask set at the start of each such test. The error-text test needs no directory and
 * stands outside the fixture.
 */
#include "core/base/fs.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <thread>

#include "core/base/fs_by_path.hpp"
#include "tests/support/kernel_waits.hpp"
#include "tests/support/make_temp_dir.hpp"

namespace qob::base::fs {
namespace {

// A fresh directory for each test, removed afterwards.
class FsTest : public ::testing::Test {
 protected:
  // The umask belongs to the whole process and is pinned so that expected modes do not depend on
  // the caller's shell: a file created with 0666 would come out as 0666 & ~022 = 0644.
  void SetUp() override {
    ::umask(022);
    Result<std::string> dir = tests::support::MakeTempDir("", "fs_test-");
    ASSERT_TRUE(dir.has_value()) << dir.error().message();
    dir_ = *dir;
  }
  // Runs even when SetUp failed fatally, hence the check for an empty dir_. The chmod reaches dir_
  // itself and nothing below it, so a test that locks a subdirectory has to unlock it before it
  // ends.
  void TearDown() override {
    if (!dir_.empty()) {
      // Restore permissions a test may have taken away.
      ::chmod(dir_.c_str(), 0700);
      EXPECT_FALSE(RemoveAll(dir_));
    }
  }

  // Joins without normalising, so doubled and trailing slashes in rel reach the function under
  // test as written; the MkdirAll and RemoveAll tests depend on that.
  std::string P(std::string_view rel) const { return dir_ + "/" + std::string(rel); }

  // An Error is true when it holds a failure, so ASSERT_FALSE means success here and throughout. A
  // fatal assertion leaves just this helper: the test is marked failed but its body runs on.
  void Put(std::string_view rel, std::string_view data = "x") {
    ASSERT_FALSE(WriteFile(P(rel), data));
  }

  void Mkdir(std::string_view rel) { ASSERT_EQ(::mkdir(P(rel).c_str(), 0755), 0); }

  void Symlink(std::string_view target, std::string_view rel) {
    ASSERT_EQ(::symlink(std::string(target).c_str(), P(rel).c_str()), 0);
  }

  // Uses lstat so that a link counts as present whatever its target. Any failure of lstat reads as
  // absent, not just ENOENT.
  bool Exists(std::string_view rel) const {
    struct stat st;
    return ::lstat(P(rel).c_str(), &st) == 0;
  }

  // Drops the file type bits, so 0100644 gives 0644. A missing file yields 0, which no test here
  // expects as a mode.
  mode_t ModeOf(std::string_view rel) const {
    struct stat st;
    if (::lstat(P(rel).c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
  }

  // Names in dir_ (sorted) other than the ones given.
  std::vector<std::string> Names(std::string_view rel = "") const {
    // rel picks a directory below dir_, and an empty rel lists dir_ itself. A failed ReadDir gives
    // an empty list instead of a test failure.
    Result<std::vector<DirEntry>> entries = ReadDir(rel.empty() ? dir_ : P(rel));
    std::vector<std::string> names;
    if (entries) {
      for (const DirEntry& e : *entries) names.push_back(e.name);
    }
    return names;
  }

  // Stays empty until MakeTempDir has succeeded.
  std::string dir_;
};

TEST(FsErrors, TextsAreLowerCaseAndClassified) {
  struct Case {
    int errno_value;
    std::string_view reason;
    bool not_exist, exist;
  };
  // ENOTDIR counts as absence and ENOTEMPTY as existence, so callers need not tell the variants
  // apart. The last number has no system text and must fall back to the bare number.
  const Case cases[] = {
      {ENOENT, "no such file or directory", true, false},
      {ENOTDIR, "not a directory", true, false},
      {EEXIST, "file exists", false, true},
      {ENOTEMPTY, "directory not empty", false, true},
      {EACCES, "permission denied", false, false},
      {EISDIR, "is a directory", false, false},
      {EPERM, "operation not permitted", false, false},
      {EIO, "input/output error", false, false},
      {100000, "errno 100000", false, false},
  };
  for (const Case& c : cases) {
    Error err = MakePathError("open", "/x", c.errno_value);
    EXPECT_EQ(err.message(), fmt::format("open /x: {}", c.reason));
    // The classification sees through wrapping.
    Error wrapped = Errorf("verify a: {}", err);
    EXPECT_EQ(IsNotExist(wrapped), c.not_exist) << c.reason;
    EXPECT_EQ(IsExist(wrapped), c.exist) << c.reason;
    const PathError* payload = As<PathError>(wrapped);
    ASSERT_NE(payload, nullptr);
    EXPECT_EQ(payload->op, "open");
    EXPECT_EQ(payload->path, "/x");
    EXPECT_EQ(payload->errno_value, c.errno_value);
  }
  Error link = MakeLinkError("rename", "/a", "/b", EEXIST);
  EXPECT_EQ(link.message(), "rename /a /b: file exists");
  EXPECT_TRUE(IsExist(link));
  // Classification goes by the payload, not the words: the same text without a PathError is not a
  // missing file, and neither is the empty Error.
  EXPECT_FALSE(IsNotExist(NewError("no such file or directory")));
  EXPECT_FALSE(IsNotExist(Error()));
}

TEST_F(FsTest, ReadFileErrors) {
  Result<std::string> missing = ReadFile(P("missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + P("missing") + ": no such file or directory");
  EXPECT_TRUE(IsNotExist(missing.error()));

  Mkdir("d");
  // Linux lets a directory be opened for reading and fails at the first read, which is why the
  // message starts with "read" and not "open".
  Result<std::string> dir = ReadFile(P("d"));
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message(), "read " + P("d") + ": is a directory");

  Put("f");
  Result<std::string> under_file = ReadFile(P("f/x"));
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error().message(), "open " + P("f/x") + ": not a directory");
}

// A read-only open by path takes every flag that reads and refuses each
// that writes or creates, and so leaves the file as it was.
TEST_F(FsTest, OpenReadTakesReadingFlagsOnly) {
  Mkdir("d");
  Put("f", "kept");
  // On Linux O_TMPFILE includes the O_DIRECTORY bit, so the check of flags has to refuse the one
  // while still taking the other.
  struct Case {
    const char* name;
    const char* rel;
    int flags;
    bool opens;
  } cases[] = {
      {"plain", "f", 0, true},
      {"a directory", "d", O_DIRECTORY, true},
      {"no link followed", "f", O_NOFOLLOW, true},
      {"non-blocking", "f", O_NONBLOCK, true},
      {"write only", "f", O_WRONLY, false},
      {"read and write", "f", O_RDWR, false},
      {"create", "new", O_CREAT, false},
      {"truncate", "f", O_TRUNC, false},
      {"append", "f", O_APPEND, false},
      {"a temporary file", "d", O_TMPFILE | O_RDWR, false},
  };
  for (const Case& c : cases) {
    Result<UniqueFd> fd = OpenRead(P(c.rel), c.flags);
    EXPECT_EQ(fd.has_value(), c.opens) << c.name;
    if (!c.opens) {
      // A descriptor that was wrongly opened has no error to inspect; the null pointer turns that
      // case into a failed assertion.
      const PathError* pe = fd ? nullptr : As<PathError>(fd.error());
      ASSERT_NE(pe, nullptr) << c.name;
      EXPECT_EQ(pe->errno_value, EINVAL) << c.name;
    }
  }
  // The refusal must come before open(2) is called: the call itself would already have created
  // "new" or emptied "f".
  EXPECT_FALSE(Exists("new"));
  EXPECT_EQ(*ReadFile(P("f")), "kept");
}

TEST_F(FsTest, WriteAndReadBackAllSizes) {
  // Empty, small, and larger than any single read or the size hint.
  for (size_t size : {size_t{0}, size_t{1}, size_t{4096}, size_t{3 << 20}}) {
    std::string data(size, '\0');
    // The bytes run 0, 131, 11, ... and repeat after 251, a prime. Blocks of 4096 bytes therefore
    // start at different points of the pattern (4096 % 251 = 80), and a block lost, repeated or
    // swapped with its neighbour shows up in the comparison.
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 131 % 251);
    ASSERT_FALSE(WriteFile(P("f"), data));
    Result<std::string> back = ReadFile(P("f"));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, data) << size;
  }
  // Files whose size stat does not know still read whole.
  Result<std::string> proc = ReadFile("/proc/self/status");
  ASSERT_TRUE(proc);
  EXPECT_NE(proc->find("Name:"), std::string::npos);
}

// A file copied by the kernel, and a pipe, which the kernel cannot copy
// from: both arrive whole.
TEST_F(FsTest, CopyContentFromAFileAndFromAPipe) {
  std::string data(3 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 % 251);
  Put("src", data);
  Result<UniqueFd> src = Open(P("src"), O_RDONLY);
  // O_EXCL guarantees a new and so empty target, which CopyContent requires; the source was just
  // opened and stands at offset 0.
  Result<UniqueFd> dst = Open(P("dst"), O_WRONLY | O_CREAT | O_EXCL, 0644);
  ASSERT_TRUE(src && dst);
  ASSERT_FALSE(CopyContent(src->get(), P("src"), dst->get(), P("dst")));
  EXPECT_EQ(ReadFile(P("dst")).value_or(""), data);

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  UniqueFd in(fds[0]), out(fds[1]);
  // The 3 MiB do not fit into a pipe's buffer, so writing has to run beside the copy; on one
  // thread WriteAll would block with nobody reading.
  std::thread writer([&] {
    EXPECT_FALSE(WriteAll(out.get(), data, "pipe"));
    // Closing the write end is what gives the reader its end of file. Without it CopyContent would
    // wait for more data forever.
    out = UniqueFd();
  });
  Result<UniqueFd> piped = Open(P("piped"), O_WRONLY | O_CREAT | O_EXCL, 0644);
  ASSERT_TRUE(piped);
  base::Error err = CopyContent(in.get(), "pipe", piped->get(), P("piped"));
  // Joined before the assertion on err, because a fatal assertion returns from the test and
  // destroying a thread that is still joinable ends the process.
  writer.join();
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(ReadFile(P("piped")).value_or(""), data);
}

TEST_F(FsTest, WriteFileTruncatesAndKeepsMode) {
  ASSERT_FALSE(WriteFile(P("f"), "long content", 0600));
  ASSERT_FALSE(WriteFile(P("f"), "short", 0644));
  EXPECT_EQ(*ReadFile(P("f")), "short");
  EXPECT_EQ(ModeOf("f"), 0600u);  // an existing file keeps its mode

  Error err = WriteFile(P("missing/f"), "x");
  EXPECT_EQ(err.message(), "open " + P("missing/f") + ": no such file or directory");
}

TEST_F(FsTest, WriteFileAtomicReplacesWithExactMode) {
  Put("f", "old");
  ASSERT_FALSE(WriteFileAtomic(P("f"), "new"));
  EXPECT_EQ(*ReadFile(P("f")), "new");
  // Put created f with 0644. The rename brings in a new file with the default mode 0600, unlike
  // WriteFile, which writes into the existing file and keeps its mode.
  EXPECT_EQ(ModeOf("f"), 0600u);
  ASSERT_FALSE(WriteFileAtomic(P("g"), "data", 0666));
  EXPECT_EQ(ModeOf("g"), 0666u);  // set after creation: the umask does not apply
  EXPECT_EQ(Names(), (std::vector<std::string>{"f", "g"}));  // no temporary left
}

TEST_F(FsTest, WriteFileAtomicRemovesTemporaryOnFailure) {
  // The rename fails because the target is a directory.
  Mkdir("target");
  Put("target/inner");
  Error err = WriteFileAtomic(P("target"), "data");
  ASSERT_TRUE(err);
  // The temporary name ends in a part that cannot be predicted, so the message is checked from
  // both ends. The prefix also shows that the file is made beside its target, which keeps the
  // rename within one directory.
  EXPECT_TRUE(err.message().starts_with("rename " + P(".target.tmp"))) << err.message();
  EXPECT_TRUE(err.message().ends_with(fmt::format(" {}: is a directory", P("target"))))
      << err.message();
  // ReadDir leaves out just "." and "..", so a leftover ".target.tmp" file would appear in this
  // list despite its leading dot.
  EXPECT_EQ(Names(), std::vector<std::string>{"target"});

  // The directory does not exist: the temporary cannot even be created.
  err = WriteFileAtomic(P("missing/f"), "data");
  EXPECT_TRUE(IsNotExist(err)) << err.message();
}

TEST_F(FsTest, TempNamesFollowThePattern) {
  Result<TempFile> file = CreateTemp(dir_, "pre-*.json");
  ASSERT_TRUE(file) << file.error().message();
  const std::string name = file->path.substr(dir_.size() + 1);
  ASSERT_TRUE(name.starts_with("pre-") && name.ends_with(".json")) << name;
  // "pre-" takes 4 characters and ".json" 5, hence the 9: "pre-123.json" has 12, which leaves 3
  // for the number.
  const std::string middle = name.substr(4, name.size() - 9);
  EXPECT_FALSE(middle.empty());
  EXPECT_EQ(middle.find_first_not_of("0123456789"), std::string::npos) << middle;
  EXPECT_EQ(ModeOf(name), 0600u);
  EXPECT_EQ(::write(file->fd.get(), "ab", 2), 2);  // open for writing

  // Only the last star is replaced; no star appends the number.
  Result<TempFile> last = CreateTemp(dir_, "a*b*");
  ASSERT_TRUE(last);
  EXPECT_TRUE(last->path.starts_with(P("a*b"))) << last->path;
}

TEST_F(FsTest, TempInDefaultDirectoryAndErrors) {
  const char* old = std::getenv("TMPDIR");
  // Copied before setenv, which may invalidate the pointer from getenv. old is still tested later
  // for null, to tell an unset variable from an empty one. The restore comes before the
  // assertions, so a failure cannot leak the changed TMPDIR into other tests.
  const std::string saved = old ? old : "";
  ::setenv("TMPDIR", dir_.c_str(), 1);
  Result<TempFile> file = CreateTemp("", "t");
  if (old) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  ASSERT_TRUE(file);
  EXPECT_TRUE(file->path.starts_with(dir_ + "/t")) << file->path;

  Result<TempFile> sep = CreateTemp(dir_, "a/*");
  ASSERT_FALSE(sep);
  EXPECT_EQ(sep.error().message(), "createtemp a/*: pattern contains path separator");
  EXPECT_TRUE(Is(sep.error(), ErrPatternHasSeparator));
}

TEST_F(FsTest, MkdirAll) {
  // The doubled and the trailing slash must not produce empty path elements.
  ASSERT_FALSE(MkdirAll(P("a/b//c/"), 0750));
  EXPECT_EQ(ModeOf("a/b/c") & 0700, 0700u);
  EXPECT_FALSE(MkdirAll(P("a/b")));  // existing is fine
  Symlink("a", "link");
  EXPECT_FALSE(MkdirAll(P("link/b")));  // through a link to a directory

  Put("file");
  EXPECT_EQ(MkdirAll(P("file")).message(), "mkdir " + P("file") + ": not a directory");
  // The message names the element that blocks the way, "file", and not the full path that was
  // asked for.
  Error under_file = MkdirAll(P("file/sub"));
  EXPECT_EQ(under_file.message(), "mkdir " + P("file") + ": not a directory");
}

TEST_F(FsTest, RemoveAllRemovesTreesButNotLinkTargets) {
  Mkdir("keep");
  Put("keep/precious");
  Mkdir("tree");
  Mkdir("tree/sub");
  Put("tree/sub/f");
  Put("tree/g");
  // Both links lead to a directory with content, one from inside the tree and one at the top, so
  // following either would delete keep/precious.
  Symlink(P("keep"), "tree/link");
  Symlink(P("keep"), "dirlink");
  ASSERT_FALSE(RemoveAll(P("tree")));
  EXPECT_FALSE(Exists("tree"));
  EXPECT_TRUE(Exists("keep/precious"));

  // A trailing slash on a link removes the link only.
  ASSERT_FALSE(RemoveAll(P("dirlink/")));
  EXPECT_FALSE(Exists("dirlink"));
  EXPECT_TRUE(Exists("keep/precious"));

  Put("file");
  EXPECT_FALSE(RemoveAll(P("file")));
  EXPECT_FALSE(Exists("file"));
  EXPECT_FALSE(RemoveAll(P("missing")));
  EXPECT_FALSE(RemoveAll(P("missing/deeper")));

  // These are passed bare, relative to the working directory and not to dir_. A missing path would
  // be no error, so EINVAL shows that the refusal goes by spelling; "./" counts as "." once its
  // trailing slash is ignored.
  for (std::string_view bad : {".", "..", "keep/.", "keep/..", "./"}) {
    Error err = RemoveAll(std::string(bad));
    EXPECT_EQ(err.message(), fmt::format("RemoveAll {}: invalid argument", bad));
  }
  EXPECT_TRUE(Exists("keep/precious"));
}

TEST_F(FsTest, RemoveAllReportsWhatItCannotRemove) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores directory permissions";
  Mkdir("locked");
  Put("locked/f");
  // Mode 0500 still allows listing and entering the directory but not unlinking its entries, so
  // the error names the file inside and not the directory.
  ASSERT_EQ(::chmod(P("locked").c_str(), 0500), 0);
  Error err = RemoveAll(P("locked"));
  ::chmod(P("locked").c_str(), 0700);
  EXPECT_EQ(err.message(), "unlinkat " + P("locked/f") + ": permission denied");
}

TEST_F(FsTest, RenameNoReplaceNeverReplaces) {
  Put("a", "A");
  Put("b", "B");
  Mkdir("d1");
  Mkdir("d2");
  Error err = RenameNoReplace(P("a"), P("b"));
  EXPECT_EQ(err.message(), "rename " + P("a") + " " + P("b") + ": file exists");
  EXPECT_TRUE(IsExist(err));
  // Plain rename(2) would accept this, since a directory may replace an empty one; the refusal
  // comes from RENAME_NOREPLACE.
  EXPECT_TRUE(IsExist(RenameNoReplace(P("d1"), P("d2"))));  // also an empty directory
  EXPECT_EQ(*ReadFile(P("b")), "B");

  ASSERT_FALSE(RenameNoReplace(P("a"), P("c")));
  EXPECT_EQ(*ReadFile(P("c")), "A");
  EXPECT_FALSE(Exists("a"));
  // The source has already been moved to c, so this is a missing source, not an occupied target.
  EXPECT_TRUE(IsNotExist(RenameNoReplace(P("a"), P("e"))));

  // Plain Rename does replace.
  ASSERT_FALSE(Rename(P("c"), P("b")));
  EXPECT_EQ(*ReadFile(P("b")), "A");
}

TEST_F(FsTest, ReadDirSortsByBytesAndDoesNotFollowLinks) {
  for (std::string_view name : {"b", "B", "a.txt", "a", "_"}) Put(name);
  Mkdir("dir");
  Symlink("dir", "to-dir");
  Symlink("nowhere", "dangling");
  Result<std::vector<DirEntry>> entries = ReadDir(dir_);
  ASSERT_TRUE(entries);
  std::vector<std::string> names;
  for (const DirEntry& e : *entries) names.push_back(e.name);
  // Byte order puts "B" (0x42) before "_" (0x5F) before "a" (0x61), whatever the locale, and a
  // name before its longer extensions. The indices below count in this list: 2 is "a", 5
  // "dangling", 6 "dir", 7 "to-dir".
  EXPECT_EQ(names,
            (std::vector<std::string>{"B", "_", "a", "a.txt", "b", "dangling", "dir", "to-dir"}));
  EXPECT_TRUE((*entries)[2].IsRegular());
  EXPECT_TRUE((*entries)[5].IsSymlink());
  EXPECT_TRUE((*entries)[6].IsDir());
  EXPECT_TRUE((*entries)[7].IsSymlink());
  EXPECT_FALSE((*entries)[7].IsDir());

  EXPECT_TRUE(IsNotExist(ReadDir(P("missing")).error()));
  EXPECT_EQ(ReadDir(P("a")).error().message(), "open " + P("a") + ": not a directory");
}

TEST_F(FsTest, WalkVisitsInOrderAndHonoursSkipDir) {
  Mkdir("a");
  Put("a/x");
  Mkdir("a/skip");
  Put("a/skip/hidden");
  Mkdir("b");
  Put("b/1");
  Put("b/2");
  Put("b/3");
  Put("c");
  Symlink("a", "link");
  std::vector<std::string> seen;
  Error err = Walk(dir_, [&](const std::string& rel, const DirEntry& entry) -> Error {
    // The root's rel is empty, so it is recorded as "/". Recording comes before the skip, which is
    // why "a/skip/" appears in the list while its content does not.
    seen.push_back(rel + (entry.IsDir() ? "/" : ""));
    if (rel == "a/skip") return ErrSkipDir;
    if (rel == "b/2") return ErrSkipDir;  // from a file: the rest of b is skipped
    return {};
  });
  ASSERT_FALSE(err) << err.message();
  // "b/3" is absent because of the skip at "b/2", yet the walk goes on with "c": a skip ends one
  // directory, not the walk.
  EXPECT_EQ(seen, (std::vector<std::string>{"/", "a/", "a/skip/", "a/x", "b/", "b/1", "b/2", "c",
                                            "link"}));

  // Any other error stops the walk and comes back unchanged.
  const Error stop = NewError("stop");
  int visits = 0;
  EXPECT_EQ(Walk(dir_,
                 [&](const std::string& rel, const DirEntry&) -> Error {
                   ++visits;
                   return rel == "a" ? stop : Error();
                 }),
            stop);
  // The two visits are the root and "a"; nothing below "a" is reached.
  EXPECT_EQ(visits, 2);

  // A root that is a link is visited as a link, not entered.
  seen.clear();
  ASSERT_FALSE(Walk(P("link"), [&](const std::string& rel, const DirEntry& entry) -> Error {
    seen.push_back(rel + ":" + entry.name);
    EXPECT_TRUE(entry.IsSymlink());
    return {};
  }));
  EXPECT_EQ(seen, std::vector<std::string>{":link"});

  // The root is examined with lstat before any visit, so the operation in the message is "lstat"
  // and the visitor is not called.
  Error missing = Walk(P("missing"), [](const std::string&, const DirEntry&) { return Error(); });
  EXPECT_EQ(missing.message(), "lstat " + P("missing") + ": no such file or directory");
}

TEST_F(FsTest, FlockExcludesOtherOpenFiles) {
  const std::string lock = P("qob.lock");
  Result<Flock> held = Flock::Acquire(lock, Flock::Mode::kExclusive);
  ASSERT_TRUE(held) << held.error().message();
  ASSERT_TRUE(*held);
  EXPECT_EQ(ModeOf("qob.lock"), 0644u);

  // The same process opening the file again is refused like anyone else.
  Result<Flock> second = Flock::TryAcquire(lock, Flock::Mode::kExclusive);
  // A busy lock is not a failure: the Result holds a value, and the Flock inside it is empty.
  // Callers have to check both levels.
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_FALSE(*second);
  Result<Flock> shared = Flock::TryAcquire(lock, Flock::Mode::kShared);
  ASSERT_TRUE(shared);
  EXPECT_FALSE(*shared);

  // A blocked Acquire gets the lock once the holder releases it.
  std::atomic<bool> got{false};
  // w goes away when the thread's function returns and frees the lock, so after the join the file
  // is unlocked again for the shared attempts below.
  std::thread waiter([&] {
    Result<Flock> w = Flock::Acquire(lock, Flock::Mode::kExclusive);
    got = w.has_value() && static_cast<bool>(*w);
  });
  // Waits for the thread to block on the lock. Otherwise got could be false merely because the
  // thread had not started yet.
  EXPECT_TRUE(tests::support::WaitUntilFlockWaiter(lock));
  EXPECT_FALSE(got);
  // Has to come before the join: the waiter cannot finish while this lock is held.
  EXPECT_FALSE(held->Release());
  EXPECT_FALSE(*held);
  EXPECT_FALSE(held->Release());  // releasing twice is harmless
  waiter.join();
  EXPECT_TRUE(got);

  // Shared holders coexist; an exclusive one waits for them.
  Result<Flock> s1 = Flock::TryAcquire(lock, Flock::Mode::kShared);
  Result<Flock> s2 = Flock::TryAcquire(lock, Flock::Mode::kShared);
  ASSERT_TRUE(s1 && s2);
  EXPECT_TRUE(*s1 && *s2);
  EXPECT_FALSE(*Flock::TryAcquire(lock, Flock::Mode::kExclusive));
  *s1 = Flock();
  *s2 = Flock();  // dropping the Flock releases the lock
  // The temporary Flock dies at the end of the statement and takes its lock with it.
  EXPECT_TRUE(*Flock::TryAcquire(lock, Flock::Mode::kExclusive));

  Result<Flock> bad = Flock::TryAcquire(P("missing/qob.lock"), Flock::Mode::kExclusive);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "open " + P("missing/qob.lock") + ": no such file or directory");
}

TEST_F(FsTest, OpenAddsCloexecAndUniqueFdCloses) {
  Put("f");
  // Keeps the bare number beyond the scope of its owner, so that the descriptor can be probed
  // after it should be closed.
  int raw;
  {
    Result<UniqueFd> fd = Open(P("f"), O_RDONLY);
    ASSERT_TRUE(fd);
    raw = fd->get();
    EXPECT_TRUE(::fcntl(raw, F_GETFD) & FD_CLOEXEC);
    UniqueFd moved = std::move(*fd);
    // Tests the UniqueFd, not the Result: the Result still holds a value, but the move left the
    // descriptor in it empty.
    EXPECT_FALSE(*fd);
    EXPECT_EQ(moved.get(), raw);
  }
  // Nothing may open a file between the end of the scope and this call, since the kernel hands out
  // the lowest free number and raw could become valid again.
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);  // closed with its owner
  EXPECT_EQ(errno, EBADF);
  EXPECT_FALSE(UniqueFd().Close("x"));
}

}  // namespace
}  // namespace qob::base::fs
