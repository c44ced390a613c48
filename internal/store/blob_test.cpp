/*
 * Exercises the blob cache on real temporary directories: which digests are refused, that a blob
 * is written once and read-only, what a failed put leaves, and when a placed file shares the
 * blob's inode. StringSource feeds PutBlob in pieces, and its position afterwards shows how much
 * was taken. Put stores the content that the LinkOrCopy tests then place, and SameFile tells a
 * hard link from a copy.
 */
#include "internal/store/blob.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "core/base/fs.hpp"
#include "core/base/fs_by_path.hpp"
#include "core/base/hash.hpp"
#include "core/base/path.hpp"
#include "tests/support/files.hpp"
#include "tests/support/make_temp_dir.hpp"
#include "tests/support/temp_dir.hpp"

namespace qob::store {
namespace {

using tests::support::Exists;
using tests::support::ModeOf;
using tests::support::Names;
using tests::support::SameFile;
using tests::support::TempDir;

// A reader over data in pieces of at most step bytes that records how much
// was taken from it.
struct StringSource {
  std::string data;
  // With this default the 14 bytes of "something else" arrive as 7, 7 and then 0.
  size_t step = 7;
  size_t pos = 0;

  // The reader captures this, so the source must outlive it and stay where it is. Reading uses the
  // source up, as pos is never reset.
  ReadFunc Reader() {
    return [this](char* buf, size_t size) -> base::Result<size_t> {
      // Once pos reaches the end the smallest value is 0, which is the end mark of a ReadFunc.
      size_t n = std::min({step, size, data.size() - pos});
      std::memcpy(buf, data.data() + pos, n);
      pos += n;
      return n;
    };
  }
};

TEST(BlobPathTest, ShardsByTheFirstByteAndRefusesOtherDigests) {
  // Two digits and 62 zeros make the 64 that a digest needs.
  const std::string hex = "ab" + std::string(62, '0');
  base::Result<std::string> p = BlobPath("/cache", "sha256:" + hex);
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, "/cache/blobs/sha256/ab/" + hex);

  // The entries with slashes have exactly 64 characters after the prefix, so a check of the length
  // alone would let them through. The sha512 one has valid digits and fails by its prefix only.
  const std::string bad[] = {
      "sha256:" + std::string(63, 'a'),
      "sha256:" + std::string(65, 'a'),
      "SHA256:" + std::string(64, 'a'),
      "sha256:" + std::string(63, 'A') + "a",
      "sha256:" + std::string(62, 'a') + "/.",
      "sha256:" + std::string(30, 'a') + "/../" + std::string(30, 'a'),
      "sha512:" + std::string(64, 'a'),
      "",
  };
  for (const std::string& digest : bad) {
    base::Result<std::string> r = BlobPath("/cache", digest);
    ASSERT_FALSE(r) << digest;
    EXPECT_EQ(r.error().message(), "unsupported digest \"" + digest + "\"");
  }
}

TEST(BlobTest, UnsupportedDigestTouchesNoFile) {
  TempDir dir;
  const std::string cache = dir.Path("cache");
  // The slash and the x bring the length to 64, so the refusal is due to the slash.
  const std::string digest = "sha256:" + std::string(62, 'a') + "/x";
  StringSource src{.data = "payload"};
  auto [n, err] = PutBlob(cache, digest, src.Reader());
  EXPECT_EQ(n, 0);
  EXPECT_EQ(err.message(), "unsupported digest \"" + digest + "\"");
  // False here means that the result holds an error, not that the blob is absent.
  EXPECT_FALSE(HasBlob(cache, digest));
  EXPECT_TRUE(LinkOrCopy(cache, digest, dir.Path("out/f"), 0644));
  // Both calls refuse the digest before they create a directory, so neither the cache home nor the
  // destination's parent appears.
  EXPECT_FALSE(Exists(cache));
  EXPECT_FALSE(Exists(dir.Path("out")));
}

TEST(BlobTest, PutWritesAReadOnlyBlobOnce) {
  TempDir dir;
  const std::string cache = dir.Path("cache");
  const std::string content(300000, 'q');  // larger than one read buffer
  const std::string digest = base::SHA256Digest(content);

  // Compared with false by value, so an error in the result would fail the test too.
  EXPECT_EQ(HasBlob(cache, digest), false);
  // Makes three reads of 100000 bytes and a fourth that returns 0, so hash and file are built up
  // over several chunks.
  StringSource src{.data = content, .step = 100000};
  auto [n, err] = PutBlob(cache, digest, src.Reader());
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(n, static_cast<int64_t>(content.size()));
  EXPECT_EQ(HasBlob(cache, digest), true);
  const std::string blob = *BlobPath(cache, digest);
  EXPECT_EQ(*base::fs::ReadFile(blob), content);
  EXPECT_EQ(ModeOf(blob), 0444u);
  // Only the owner's bits are compared, as the umask may take others away.
  EXPECT_EQ(ModeOf(base::path::Dir(blob)) & 0700, 0700u);
  // The blob is the only entry, so the temporary file is gone after the rename.
  EXPECT_EQ(Names(base::path::Dir(blob)), std::vector<std::string>{digest.substr(7)});

  // Present already: nothing written, the reader drained to its end even
  // though its content differs.
  StringSource other{.data = std::string(5000, 'z')};
  auto [n2, err2] = PutBlob(cache, digest, other.Reader());
  EXPECT_FALSE(err2);
  EXPECT_EQ(n2, 0);
  EXPECT_EQ(other.pos, other.data.size());
  EXPECT_EQ(*base::fs::ReadFile(blob), content);
}

TEST(BlobTest, ExecutableBlobIsReadOnlyToo) {
  TempDir dir;
  const std::string digest = base::SHA256Digest("#!/bin/sh\n");
  StringSource src{.data = "#!/bin/sh\n"};
  auto [n, err] = PutBlob(dir.Path("c"), digest, src.Reader(), 0755);
  ASSERT_FALSE(err);
  // 0755 & 0555 is 0555: the execute bits stay and the owner's write bit goes.
  EXPECT_EQ(ModeOf(*BlobPath(dir.Path("c"), digest)), 0555u);
}

TEST(BlobTest, FailedPutLeavesNothingBehind) {
  TempDir dir;
  const std::string cache = dir.Path("cache");
  const std::string digest = base::SHA256Digest("expected");

  StringSource wrong{.data = "something else"};
  auto [n, err] = PutBlob(cache, digest, wrong.Reader());
  // All 14 bytes were written before the digest could be compared, and the count reports them
  // despite the error.
  EXPECT_EQ(n, 14);
  EXPECT_EQ(err.message(),
            "digest mismatch: want " + digest + ", got " + base::SHA256Digest("something else"));

  // A reader that fails after some bytes: the count so far and its error.
  const base::Error cut = base::NewError("read body: unexpected EOF");
  int calls = 0;
  // The first call delivers "expe" and the second fails, so the error arrives with a temporary
  // file already partly filled.
  auto [n2, err2] = PutBlob(cache, digest, [&](char* buf, size_t) -> base::Result<size_t> {
    if (calls++ == 0) {
      std::memcpy(buf, "expe", 4);
      return 4;
    }
    return std::unexpected(cut);
  });
  EXPECT_EQ(n2, 4);
  EXPECT_EQ(err2, cut);

  EXPECT_EQ(HasBlob(cache, digest), false);
  // The shard directory was made for the attempts and stays; only its content has to be gone.
  const std::string shard = base::path::Dir(*BlobPath(cache, digest));
  EXPECT_THAT(Names(shard), ::testing::IsEmpty());  // no ".blob-*" left
}

// Puts content into cache and returns its digest.
std::string Put(const std::string& cache, const std::string& content, uint32_t mode = 0444) {
  StringSource src{.data = content};
  const std::string digest = base::SHA256Digest(content);
  auto [n, err] = PutBlob(cache, digest, src.Reader(), mode);
  // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that returns
  // a value.
  EXPECT_FALSE(err) << err.message();
  return digest;
}

// A store file never has a write bit; it shares the blob's inode whenever
// its read-only mode is the blob's, and the blob never changes.
TEST(LinkOrCopyTest, LinksAtTheBlobsModeNeverWritable) {
  // The wanted mode is mode & 0555, and a link is expected just where that equals blob_mode. So
  // 04755 loses its set-user-ID bit and links to a 0555 blob, while 0600 becomes 0400 and needs a
  // copy from a 0444 one.
  const struct {
    uint32_t mode;
    uint32_t blob_mode;
    mode_t want_mode;
    bool linked;
  } cases[] = {
      {0444, 0444, 0444, true},  {0555, 0555, 0555, true},  {0644, 0444, 0444, true},
      {0755, 0555, 0555, true},  {0755, 0444, 0555, false}, {0444, 0555, 0444, false},
      {04755, 0555, 0555, true}, {02555, 0555, 0555, true}, {01444, 0444, 0444, true},
      {0600, 0444, 0400, false}, {0666, 0444, 0444, true},
  };
  // A new directory for each case: a blob that is already present would keep its first mode, and
  // an existing dest would rule out the link.
  for (const auto& c : cases) {
    TempDir dir;
    const std::string cache = dir.Path("cache");
    const std::string digest = Put(cache, "content", c.blob_mode);
    const std::string blob = *BlobPath(cache, digest);
    const std::string dest = dir.Path("store/payload/bin/tool");

    ASSERT_FALSE(LinkOrCopy(cache, digest, dest, c.mode)) << std::oct << c.mode;
    EXPECT_EQ(ModeOf(dest), c.want_mode) << std::oct << c.mode;
    EXPECT_EQ(SameFile(dest, blob), c.linked) << std::oct << c.mode;
    // Also guards the copy cases, where the new mode must be set on the copy and not on the blob.
    EXPECT_EQ(ModeOf(blob), c.blob_mode) << std::oct << c.mode;
    EXPECT_EQ(*base::fs::ReadFile(dest), "content");
    EXPECT_EQ(ModeOf(dir.Path("store/payload/bin")) & 0755, 0755u);
  }
}

TEST(LinkOrCopyTest, ReplacesAnExistingDestinationWithoutWritingThroughIt) {
  TempDir dir;
  const std::string cache = dir.Path("cache");
  const std::string old_digest = Put(cache, "old");
  const std::string new_digest = Put(cache, "new");
  const std::string dest = dir.Path("out/f");
  ASSERT_FALSE(LinkOrCopy(cache, old_digest, dest, 0444));
  // The next step proves something only if dest really shares the old blob's inode here.
  ASSERT_TRUE(SameFile(dest, *BlobPath(cache, old_digest)));

  // The destination is a link to another blob: a copy onto it would change
  // that blob, so it is replaced by a file of its own.
  ASSERT_FALSE(LinkOrCopy(cache, new_digest, dest, 0644));
  EXPECT_EQ(*base::fs::ReadFile(dest), "new");
  EXPECT_EQ(ModeOf(dest), 0444u);
  // 0644 is masked to 0444, the blob's own mode, so a link was tried; it failed because dest
  // existed.
  EXPECT_FALSE(SameFile(dest, *BlobPath(cache, new_digest)));
  EXPECT_EQ(*base::fs::ReadFile(*BlobPath(cache, old_digest)), "old");
  EXPECT_EQ(ModeOf(*BlobPath(cache, old_digest)), 0444u);

  // At the blob's mode onto an existing file: the link fails, the copy
  // takes its place with the wanted mode.
  ASSERT_FALSE(LinkOrCopy(cache, old_digest, dest, 0444));
  EXPECT_EQ(*base::fs::ReadFile(dest), "old");
  EXPECT_EQ(ModeOf(dest), 0444u);
  // The link is not tried again after the old dest is removed, so the result is a separate file
  // even at the same mode.
  EXPECT_FALSE(SameFile(dest, *BlobPath(cache, old_digest)));
}

TEST(LinkOrCopyTest, CopiesAcrossVolumes) {
  // /dev/shm is a file system of its own on Linux.
  TempDir dir;
  // This directory is not held by a TempDir, so each way out of the test below has to remove it.
  base::Result<std::string> shm = qob::tests::support::MakeTempDir("/dev/shm", "qob-store-test-");
  if (!shm) GTEST_SKIP() << "no /dev/shm: " << shm.error().message();
  struct stat a = tests::support::Lstat(dir.path()), b = tests::support::Lstat(*shm);
  // On one volume a hard link could succeed, and the fallback to a copy would not be tested.
  if (a.st_dev == b.st_dev) {
    (void)base::fs::RemoveAll(*shm);
    GTEST_SKIP() << "/dev/shm is on the same volume";
  }
  const std::string digest = Put(*shm, "far away");
  const std::string dest = dir.Path("out/f");
  base::Error err = LinkOrCopy(*shm, digest, dest, 0444);
  // Not fatal, so that the removal at the end is still reached.
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(*base::fs::ReadFile(dest), "far away");
  EXPECT_EQ(ModeOf(dest), 0444u);
  // A single link shows that dest is a file of its own.
  EXPECT_EQ(tests::support::Lstat(dest).st_nlink, 1u);
  (void)base::fs::RemoveAll(*shm);
}

TEST(LinkOrCopyTest, MissingBlobIsAnError) {
  TempDir dir;
  base::Error err =
      LinkOrCopy(dir.Path("cache"), base::SHA256Digest("never put"), dir.Path("out/f"), 0644);
  // Here true means that there is an error.
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::fs::IsNotExist(err)) << err.message();
  EXPECT_FALSE(Exists(dir.Path("out/f")));
}

}  // namespace
}  // namespace qob::store
