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
#include "internal/store/durable.hpp"
#include "internal/store/home.hpp"

namespace qob::store {

namespace {

constexpr std::size_t kCopyBuffer = 256 * 1024;

template <class F>
auto RetryEintr(F f) {
  for (;;) {
    auto r = f();
    if (r >= 0 || errno != EINTR) return r;
  }
}

// dest as a new file of its own holding a copy of blob, with exactly mode.
base::Error CopyBlob(const std::string& blob, const std::string& dest, mode_t mode) {
  base::Result<base::fs::UniqueFd> src = base::fs::Open(blob, O_RDONLY);
  if (!src) return src.error();
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW;
  base::Result<base::fs::UniqueFd> dst = base::fs::Open(dest, flags, 0600);
  if (!dst && base::fs::IsExist(dst.error())) {
    // Never write through an existing file: it may be a link to a blob.
    if (::unlink(dest.c_str()) != 0 && errno != ENOENT) {
      return base::fs::MakePathError("remove", dest, errno);
    }
    dst = base::fs::Open(dest, flags, 0600);
  }
  if (!dst) return dst.error();
  auto fail = [&](base::Error err) {
    *dst = base::fs::UniqueFd();
    ::unlink(dest.c_str());
    return err;
  };
  if (base::Error err = base::fs::CopyContent(src->get(), blob, dst->get(), dest)) return fail(err);
  StartWriteback(dst->get());
  if (::fchmod(dst->get(), mode) != 0) return fail(base::fs::MakePathError("chmod", dest, errno));
  if (base::Error err = dst->Close(dest)) return fail(err);
  return {};
}

}  // namespace

base::Result<std::string> BlobPath(const std::string& cache_home, const std::string& digest) {
  if (!base::IsSHA256Digest(digest)) {
    return std::unexpected(base::Errorf("unsupported digest {}", base::Quote(digest)));
  }
  const std::string_view hex = std::string_view(digest).substr(7);
  std::string path = BlobsDir(cache_home);
  path += '/';
  path.append(hex.substr(0, 2));
  path += '/';
  path.append(hex);
  return path;
}

base::Result<bool> HasBlob(const std::string& cache_home, const std::string& digest) {
  base::Result<std::string> path = BlobPath(cache_home, digest);
  if (!path) return std::unexpected(path.error());
  struct stat st;
  if (::stat(path->c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return std::unexpected(base::fs::MakePathError("stat", *path, errno));
}

base::Partial<int64_t> PutBlob(const std::string& cache_home, const std::string& digest,
                               const ReadFunc& reader) {
  return PutBlob(cache_home, digest, reader, 0444);
}

base::Partial<int64_t> PutBlob(const std::string& cache_home, const std::string& digest,
                               const ReadFunc& reader, uint32_t mode) {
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
  internal::PendingBlob pending;
  auto [written, err] = internal::WriteBlob(cache_home, digest, reader, mode, &pending);
  if (err) return {written, err};
  // On the disk before it has its name: a present blob is never read again.
  if (base::Error sync = CurrentSync().Contents({pending.temp})) {
    ::unlink(pending.temp.c_str());
    return {written, sync};
  }
  return {written, internal::NameBlob(pending)};
}

base::Error LinkOrCopy(const std::string& cache_home, const std::string& digest,
                       const std::string& dest, uint32_t mode) {
  base::Result<std::string> blob = BlobPath(cache_home, digest);
  if (!blob) return blob.error();
  base::Result<bool> copied = internal::PlaceFile(*blob, dest, mode);
  return copied ? base::Error() : copied.error();
}

namespace internal {

base::Partial<int64_t> WriteBlob(const std::string& cache_home, const std::string& digest,
                                 const ReadFunc& reader, uint32_t mode, PendingBlob* out) {
  base::Result<std::string> path = BlobPath(cache_home, digest);
  if (!path) return {0, path.error()};
  const std::string shard = base::path::Dir(*path);
  if (base::Error err = base::fs::MkdirAll(shard, 0755)) return {0, err};
  base::Result<base::fs::TempFile> temp = base::fs::CreateTemp(shard, ".blob-*");
  if (!temp) return {0, temp.error()};
  int64_t written = 0;
  auto fail = [&](base::Error err) -> base::Partial<int64_t> {
    temp->fd = base::fs::UniqueFd();
    ::unlink(temp->path.c_str());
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
    if (base::Error err = base::fs::WriteAll(temp->fd.get(), chunk, temp->path)) return fail(err);
    written += static_cast<int64_t>(*n);
  }
  std::string got = "sha256:";
  got += hasher.FinishHex();
  if (got != digest) {
    return fail(base::Errorf("digest mismatch: want {}, got {}", digest, got));
  }
  StartWriteback(temp->fd.get());
  if (::fchmod(temp->fd.get(), static_cast<mode_t>(mode & 0555)) != 0) {
    return fail(base::fs::MakePathError("chmod", temp->path, errno));
  }
  if (base::Error err = temp->fd.Close(temp->path)) return fail(err);
  *out = PendingBlob{.temp = std::move(temp->path), .path = std::move(*path)};
  return {written, {}};
}

base::Result<PendingBlob> AdoptBlob(const std::string& cache_home, const std::string& digest,
                                    const std::string& source, uint32_t mode) {
  base::Result<std::string> path = BlobPath(cache_home, digest);
  if (!path) return std::unexpected(path.error());
  const std::string shard = base::path::Dir(*path);
  if (base::Error err = base::fs::MkdirAll(shard, 0755)) return std::unexpected(err);
  const mode_t want = static_cast<mode_t>(mode & 0555);
  // A name no writer uses: CreateTemp's, given up for the link.
  base::Result<base::fs::TempFile> temp = base::fs::CreateTemp(shard, ".blob-*");
  if (!temp) return std::unexpected(temp.error());
  temp->fd = base::fs::UniqueFd();
  PendingBlob pending{.temp = temp->path, .path = std::move(*path)};
  auto fail = [&](base::Error err) -> base::Result<PendingBlob> {
    ::unlink(pending.temp.c_str());
    return std::unexpected(err);
  };
  if (::rename(source.c_str(), pending.temp.c_str()) == 0) {
    // Moved in (one file system): link it back so that source stays.
    if (::link(pending.temp.c_str(), source.c_str()) != 0) {
      return fail(base::fs::MakeLinkError("link", pending.temp, source, errno));
    }
    if (::chmod(pending.temp.c_str(), want) != 0) {
      return fail(base::fs::MakePathError("chmod", pending.temp, errno));
    }
    return pending;
  }
  if (errno != EXDEV) return fail(base::fs::MakeLinkError("rename", source, pending.temp, errno));
  if (base::Error err = CopyBlob(source, pending.temp, want)) return fail(err);
  return pending;
}

base::Error NameBlob(const PendingBlob& blob) {
  base::Error err = blob.replace ? base::fs::Rename(blob.temp, blob.path)
                                 : base::fs::RenameNoReplace(blob.temp, blob.path);
  if (err) ::unlink(blob.temp.c_str());
  // Another writer put the same bytes in place first.
  return err && !base::fs::IsExist(err) ? err : base::Error();
}

base::Result<bool> PlaceFile(const std::string& blob, const std::string& dest, uint32_t mode) {
  const mode_t want = static_cast<mode_t>(mode & 0555);
  if (base::Error err = base::fs::MkdirAll(base::path::Dir(dest), 0755)) {
    return std::unexpected(err);
  }
  struct stat st;
  if (::lstat(blob.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777) == want) {
    if (RetryEintr([&] { return ::link(blob.c_str(), dest.c_str()); }) == 0) return false;
  }
  if (base::Error err = CopyBlob(blob, dest, want)) return std::unexpected(err);
  return true;
}

}  // namespace internal

}  // namespace qob::store
