/*
 * Turns a stream of bytes or an existing file into a read-only file named by its hash, and places
 * such files elsewhere by hard link or copy. New content first lies under a temporary name in its
 * shard directory, takes its mode there and gets its final name last, through NameBlob. PutBlob
 * runs WriteBlob, a sync and NameBlob in that order. A PendingBlob carries the state between these
 * steps and points at a Root owned by Shards, which must outlive it. LinkOrCopy finds the shard
 * and leaves the choice between link and copy to PlaceFile.
 */
#include "internal/store/blob.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "core/base/fs.hpp"
#include "core/base/hash.hpp"
#include "core/base/path.hpp"
#include "core/base/quote.hpp"
#include "core/base/random.hpp"
#include "core/base/root.hpp"
#include "internal/store/durable.hpp"
#include "internal/store/file_util.hpp"
#include "internal/store/home.hpp"

namespace qob::store {

namespace {

constexpr std::size_t kCopyBuffer = 256 * 1024;

// Fills the new file out with the bytes of in and gives it exactly mode;
// the paths name them in messages.
base::Error FillCopy(int in, const std::string& in_path, base::fs::UniqueFd& out,
                     const std::string& out_path, mode_t mode) {
  // The content goes in before the mode, because the mode asked for may have no write bit; the
  // open descriptor stays writable either way.
  if (base::Error err = base::fs::CopyContent(in, in_path, out.get(), out_path)) return err;
  StartWriteback(out.get());
  // Set on the descriptor after creation, so the process umask takes no bits away from mode.
  if (::fchmod(out.get(), mode) != 0) return base::fs::MakePathError("chmod", out_path, errno);
  // Close is checked because some file systems report a failed write only then.
  return out.Close(out_path);
}

// dest in into as a new file of its own holding a copy of blob in from,
// with exactly mode.
base::Error CopyBlob(const base::fs::Root& from, const std::string& blob,
                     const base::fs::Root& into, const std::string& dest, mode_t mode) {
  base::Result<base::fs::UniqueFd> src = from.OpenFile(blob, O_RDONLY);
  if (!src) return src.error();
  // O_EXCL makes the open fail on any existing name, a symbolic link included, so the bytes can
  // only land in a file created here. The 0600 below keeps it private until FillCopy sets the real
  // mode.
  const int flags = O_WRONLY | O_CREAT | O_EXCL;
  base::Result<base::fs::UniqueFd> dst = into.OpenFile(dest, flags, 0600);
  if (!dst && base::fs::IsExist(dst.error())) {
    // Never write through an existing file: it may be a link to a blob.
    if (base::Error err = into.Remove(dest)) return err;
    // Tried once more only: if the name is taken again in between, that error goes to the caller.
    dst = into.OpenFile(dest, flags, 0600);
  }
  if (!dst) return dst.error();
  // A partial copy is removed, and the copy's error is returned even if the removal fails too. A
  // file that stood at dest before is already gone by then.
  if (base::Error err = FillCopy(src->get(), from.PathOf(blob), *dst, into.PathOf(dest), mode)) {
    *dst = base::fs::UniqueFd();
    (void)into.Remove(dest);
    return err;
  }
  return {};
}

}  // namespace

base::Result<std::string> BlobRel(const std::string& digest) {
  // Must come before the cuts below, which rely on the fixed length, and it keeps slashes and dots
  // in a digest out of the path.
  if (!base::IsSHA256Digest(digest)) {
    return std::unexpected(base::Errorf("unsupported digest {}", base::Quote(digest)));
  }
  // Skips the 7 characters of "sha256:". Hex digits starting with ab12 give a path ending in
  // /ab/ab12..., so the file name repeats the two shard digits.
  const std::string_view hex = std::string_view(digest).substr(7);
  std::string rel(kBlobsRel);
  rel += '/';
  rel.append(hex.substr(0, 2));
  rel += '/';
  rel.append(hex);
  return rel;
}

base::Result<std::string> BlobPath(const std::string& cache_home, const std::string& digest) {
  base::Result<std::string> rel = BlobRel(digest);
  if (!rel) return std::unexpected(rel.error());
  return internal::Child(cache_home, *rel);
}

base::Result<bool> HasBlob(const std::string& cache_home, const std::string& digest) {
  base::Result<std::string> path = BlobPath(cache_home, digest);
  if (!path) return std::unexpected(path.error());
  struct stat st;
  // Existence is enough: the type, mode and content of what is found are not looked at.
  if (::stat(path->c_str(), &st) == 0) return true;
  // ENOTDIR means that something on the way is not a directory, so the blob cannot be there
  // either.
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return std::unexpected(base::fs::MakePathError("stat", *path, errno));
}

base::Partial<int64_t> PutBlob(const std::string& cache_home, const std::string& digest,
                               const ReadFunc& reader) {
  return PutBlob(cache_home, digest, reader, 0444);
}

base::Partial<int64_t> PutBlob(const std::string& cache_home, const std::string& digest,
                               const ReadFunc& reader, uint32_t mode) {
  // Also checks the digest before the cache home is created; Shards::Of and BlobName cut it up
  // without a check of their own.
  base::Result<bool> present = HasBlob(cache_home, digest);
  if (!present) return {0, present.error()};
  if (*present) {
    // Drained so that a caller streaming from a network body finishes it.
    auto buf = std::make_unique<char[]>(kCopyBuffer);
    for (;;) {
      base::Result<std::size_t> n = reader(buf.get(), kCopyBuffer);
      if (!n) return {0, n.error()};
      if (*n == 0) return {0, {}};
    }
  }
  base::Result<base::fs::Root> cache = base::fs::Root::Create(cache_home, 0755);
  if (!cache) return {0, cache.error()};
  // Keeps a reference to cache, and pending will point to a Root inside shards, so both have to
  // live until NameBlob is done.
  internal::Shards shards(*cache);
  base::Result<const base::fs::Root*> shard = shards.Of(digest, /*create=*/true);
  if (!shard) return {0, shard.error()};
  internal::PendingBlob pending;
  auto [written, err] = internal::WriteBlob(**shard, digest, reader, mode, &pending);
  if (err) return {written, err};
  // On the disk before it has its name: a present blob is never read again.
  if (base::Error sync = CurrentSync().Contents({pending.shard->PathOf(pending.temp)})) {
    (void)pending.shard->Remove(pending.temp);
    return {written, sync};
  }
  // If another writer was first, this still reports the bytes written here, with no error.
  return {written, internal::NameBlob(pending)};
}

base::Error LinkOrCopy(const std::string& cache_home, const std::string& digest,
                       const std::string& dest, uint32_t mode) {
  // Refuses a bad digest before anything is opened or created. The path itself only serves the
  // message for a missing shard.
  base::Result<std::string> path = BlobPath(cache_home, digest);
  if (!path) return path.error();
  base::Result<base::fs::Root> cache = base::fs::Root::Open(cache_home);
  if (!cache) return cache.error();
  internal::Shards shards(*cache);
  base::Result<const base::fs::Root*> shard = shards.Of(digest, /*create=*/false);
  if (!shard) return shard.error();
  // A missing shard directory is reported as a missing blob, before any parent directory of dest
  // is made.
  if (*shard == nullptr) return base::fs::MakePathError("open", *path, ENOENT);
  // dest's directory is the caller's choice, as a root's own path is.
  base::Result<base::fs::Root> into = base::fs::Root::Create(base::path::Dir(dest), 0755);
  if (!into) return into.error();
  base::Result<bool> copied =
      internal::PlaceFile(**shard, internal::BlobName(digest), *into, base::path::Base(dest), mode);
  return copied ? base::Error() : copied.error();
}

namespace internal {

// The digest must be checked already: substr throws on a string shorter than 7 characters.
std::string BlobName(const std::string& digest) { return digest.substr(7); }

base::Result<const base::fs::Root*> Shards::Of(const std::string& digest, bool create) {
  std::string name = digest.substr(7, 2);
  if (auto it = open_.find(name); it != open_.end()) return &it->second;
  const std::string rel = Child(kBlobsRel, name);
  if (create) {
    if (base::Error err = cache_.MkdirAll(rel, 0755)) return std::unexpected(err);
  }
  base::Result<base::fs::Root> dir = cache_.OpenDir(rel);
  if (!dir) {
    // The null is not remembered, so a later call looks for the directory again.
    if (!create && base::fs::IsNotExist(dir.error())) return nullptr;
    return std::unexpected(dir.error());
  }
  // Elements of an unordered_map keep their address when it grows, so pointers handed out earlier
  // stay valid as more shards are opened.
  return &open_.emplace(std::move(name), std::move(*dir)).first->second;
}

base::Partial<int64_t> WriteBlob(const base::fs::Root& shard, const std::string& digest,
                                 const ReadFunc& reader, uint32_t mode, PendingBlob* out) {
  // Created in the shard itself, so that naming the blob is a rename within one directory.
  base::Result<base::fs::Root::Temp> temp = shard.CreateTemp(".", ".blob-*");
  if (!temp) return {0, temp.error()};
  const std::string path = shard.PathOf(temp->rel);
  int64_t written = 0;
  // Each failure from here on leaves through this, which closes and removes the temporary file and
  // keeps the count reached so far.
  auto fail = [&](base::Error err) -> base::Partial<int64_t> {
    temp->fd = base::fs::UniqueFd();
    (void)shard.Remove(temp->rel);
    return {written, err};
  };

  auto buf = std::make_unique<char[]>(kCopyBuffer);
  base::Hasher hasher;
  for (;;) {
    base::Result<std::size_t> n = reader(buf.get(), kCopyBuffer);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    const std::string_view chunk(buf.get(), *n);
    hasher.Update(chunk);
    if (base::Error err = base::fs::WriteAll(temp->fd.get(), chunk, path)) return fail(err);
    // Counted after the write, so a chunk whose write failed is not included.
    written += static_cast<int64_t>(*n);
  }
  std::string got = "sha256:";
  got += hasher.FinishHex();
  // The digest is known only at the end of the stream, when all bytes are already in the temporary
  // file. An empty stream is compared in the same way, by the hash of no bytes.
  if (got != digest) {
    return fail(base::Errorf("digest mismatch: want {}, got {}", digest, got));
  }
  StartWriteback(temp->fd.get());
  // The mask drops write and special bits: 0755 becomes 0555 and 0644 becomes 0444.
  if (::fchmod(temp->fd.get(), static_cast<mode_t>(mode & 0555)) != 0) {
    return fail(base::fs::MakePathError("chmod", path, errno));
  }
  if (base::Error err = temp->fd.Close(path)) return fail(err);
  *out = PendingBlob{.shard = &shard, .temp = std::move(temp->rel), .name = BlobName(digest)};
  return {written, {}};
}

base::Result<PendingBlob> AdoptBlob(const base::fs::Root& shard, const std::string& digest,
                                    const base::fs::Root& from, const std::string& source,
                                    uint32_t mode) {
  const mode_t want = static_cast<mode_t>(mode & 0555);
  // Runs again only when the random name is taken; any other outcome returns or breaks out to the
  // copy below.
  for (;;) {
    PendingBlob pending{
        .shard = &shard, .temp = ".blob-" + base::RandomHex(8), .name = BlobName(digest)};
    // source is linked as itself, whatever it is, with no link on the way.
    if (base::Error err = shard.Link(from, source, pending.temp)) {
      if (HasErrno(err, EEXIST)) continue;  // a name in use: draw another
      break;  // another file system, or one without hard links: a copy
    }
    // Never through a link: the mode of a link cannot be set.
    if (base::Error err = shard.Chmod(pending.temp, want)) {
      (void)shard.Remove(pending.temp);
      return std::unexpected(err);
    }
    return pending;
  }
  // Reached after a link failed for another reason than a taken name. If source cannot be opened
  // either, the error of this open is the one returned.
  base::Result<base::fs::UniqueFd> in = from.OpenFile(source, O_RDONLY);
  if (!in) return std::unexpected(in.error());
  base::Result<base::fs::Root::Temp> temp = shard.CreateTemp(".", ".blob-*");
  if (!temp) return std::unexpected(temp.error());
  if (base::Error err =
          FillCopy(in->get(), from.PathOf(source), temp->fd, shard.PathOf(temp->rel), want)) {
    temp->fd = base::fs::UniqueFd();
    (void)shard.Remove(temp->rel);
    return std::unexpected(err);
  }
  return PendingBlob{.shard = &shard, .temp = std::move(temp->rel), .name = BlobName(digest)};
}

base::Error NameBlob(const PendingBlob& blob) {
  // With replace unset, an existing blob makes the rename fail with EEXIST instead of being
  // overwritten.
  base::Error err = blob.shard->Rename(blob.temp, blob.name, /*no_replace=*/!blob.replace);
  if (!err) return {};
  (void)blob.shard->Remove(blob.temp);
  // Another writer put the same bytes in place first.
  if (HasErrno(err, EEXIST)) return {};
  return err;
}

base::Result<bool> PlaceFile(const base::fs::Root& from, const std::string& blob,
                             const base::fs::Root& into, const std::string& dest, uint32_t mode) {
  const mode_t want = static_cast<mode_t>(mode & 0555);
  // Plain names in directories opened beneath their roots: a link shares
  // the blob when its mode is already the file's.
  struct stat st;
  // The link is tried last, once type and mode fit. A mode of 0644 gives want 0444 and can share a
  // 0444 blob, while 0755 gives 0555 and cannot. All of 07777 is compared, so a special bit on the
  // blob also rules out sharing.
  if (::fstatat(from.fd(), blob.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
      (st.st_mode & 07777) == want && !into.Link(from, blob, dest)) {
    return false;
  }
  // Takes over after any failure above; a missing blob shows up here as the error of opening it.
  if (base::Error err = CopyBlob(from, blob, into, dest, want)) return std::unexpected(err);
  return true;
}

}  // namespace internal

}  // namespace qob::store
