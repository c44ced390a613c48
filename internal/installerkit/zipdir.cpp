#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "core/base/fs.hpp"
#include "core/base/path.hpp"
#include "core/base/quote.hpp"
#include "core/base/root.hpp"
#include "internal/installerkit/installerkit.hpp"
#include "internal/installerkit/zip_writer.hpp"

namespace qob::installerkit {
namespace {

constexpr size_t kReadChunk = 256 * 1024;

// The DOS fields of the Unix epoch in the local time zone.
DosTime EpochInLocalTime() {
  ::tzset();  // take TZ as it is now, not as it was at the first call
  const time_t zero = 0;
  struct tm tm {};
  ::localtime_r(&zero, &tm);
  return ToDosTime(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// The base name the entries begin with: that of dir made absolute, so that
// "." and "x/.." name a real directory.
base::Result<std::string> EntryPrefix(const std::string& dir) {
  std::string abs = dir;
  if (!base::path::IsAbs(dir)) {
    std::vector<char> buf(4096);
    while (::getcwd(buf.data(), buf.size()) == nullptr) {
      if (errno != ERANGE) return std::unexpected(base::fs::MakePathError("getwd", dir, errno));
      buf.resize(buf.size() * 2);
    }
    abs = std::string(buf.data()) + "/" + dir;
  }
  std::string base = base::path::Base(base::path::Clean(abs));
  if (base == "/") {
    return std::unexpected(
        base::Errorf("installerkit: cannot zip {}: it has no name", base::Quote(dir)));
  }
  return base;
}

// Streams the regular file at path into the open entry.
base::Error CopyFile(const std::string& path, ZipWriter& zw) {
  base::Result<base::fs::UniqueFd> fd = base::fs::OpenRead(path, O_NOFOLLOW);
  if (!fd) return fd.error();
  std::vector<char> buf(kReadChunk);
  for (;;) {
    const ssize_t n = ::read(fd->get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fs::MakePathError("read", path, errno);
    }
    if (n == 0) return {};
    if (base::Error err = zw.Write(std::string_view(buf.data(), static_cast<size_t>(n)))) {
      return err;
    }
  }
}

// Adds the item at full (relative path rel under the walk's root) as name.
base::Error AddItem(const std::string& full, std::string name, const DosTime& dos, ZipWriter& zw) {
  struct stat st;
  if (::lstat(full.c_str(), &st) != 0) return base::fs::MakePathError("lstat", full, errno);
  ZipEntryHeader h{
      .name = std::move(name),
      .deflate = true,
      .dos_time = dos.time,
      .dos_date = dos.date,
      .mode = static_cast<uint32_t>(st.st_mode & (S_IFMT | 07777)),
      .unix_mtime = 0,
  };
  switch (st.st_mode & S_IFMT) {
    case S_IFDIR:
      h.name += "/";
      h.deflate = false;
      return zw.Add(h, {});
    case S_IFREG:
      if (base::Error err = zw.Begin(h)) return err;
      if (base::Error err = CopyFile(full, zw)) return err;
      return zw.End();
    case S_IFLNK: {
      std::vector<char> buf(4096);
      for (;;) {
        const ssize_t n = ::readlink(full.c_str(), buf.data(), buf.size());
        if (n < 0) return base::fs::MakePathError("readlink", full, errno);
        if (static_cast<size_t>(n) < buf.size()) {
          return zw.Add(h, std::string_view(buf.data(), static_cast<size_t>(n)));
        }
        buf.resize(buf.size() * 2);
      }
    }
    default:
      return base::Errorf("installerkit: cannot zip {}: not a regular file, directory or link",
                          full);
  }
}

// Opens out created or truncated, by name in its directory (the caller's
// choice) so that a link at out is never written through; a missing
// directory fails as the open of out.
base::Result<base::fs::UniqueFd> CreateOut(const std::string& out) {
  base::Result<base::fs::Root> dir = base::fs::Root::Open(base::path::Dir(out));
  if (!dir) {
    const auto* pe = base::As<base::fs::PathError>(dir.error());
    if (pe == nullptr) return std::unexpected(dir.error());
    return std::unexpected(base::fs::MakePathError("open", out, pe->errno_value));
  }
  return dir->OpenFile(base::path::Base(out), O_WRONLY | O_CREAT | O_TRUNC, 0644);
}

// The directory of unnamed scratch files: $TMPDIR, else /tmp.
std::string TempDir() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

// Copies the finished archive in spool to a created or truncated out.
base::Error CopyOut(int spool, const std::string& spool_name, const std::string& out) {
  base::Result<base::fs::UniqueFd> fd = CreateOut(out);
  if (!fd) return fd.error();
  std::vector<char> buf(kReadChunk);
  for (off_t off = 0;;) {
    const ssize_t n = ::pread(spool, buf.data(), buf.size(), off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fs::MakePathError("read", spool_name, errno);
    }
    if (n == 0) break;
    if (base::Error err = base::fs::WriteAll(
            fd->get(), std::string_view(buf.data(), static_cast<size_t>(n)), out)) {
      return err;
    }
    off += n;
  }
  return fd->Close(out);
}

}  // namespace

base::Error ZipDir(const std::string& dir, const std::string& out) {
  base::Result<std::string> prefix = EntryPrefix(dir);
  if (!prefix) return prefix.error();
  const DosTime dos = EpochInLocalTime();

  // The archive is built in an unnamed temporary file first, so that a
  // failure while walking or reading never touches out and large files are
  // never held in memory.
  base::Result<base::fs::Root> tmp = base::fs::Root::Open(TempDir());
  if (!tmp) return tmp.error();
  base::Result<base::fs::Root::Temp> spool = tmp->CreateTemp(".", "qob-zipdir-*");
  if (!spool) return spool.error();
  if (base::Error err = tmp->Remove(spool->rel)) return err;
  const std::string spool_path = tmp->PathOf(spool->rel);
  FdZipSink sink(spool->fd.get(), spool_path);
  ZipWriter zw(sink);

  base::Error err = base::fs::Walk(dir, [&](const std::string& rel, const base::fs::DirEntry&) {
    const std::string full = rel.empty() ? dir : dir + "/" + rel;
    return AddItem(full, rel.empty() ? *prefix : *prefix + "/" + rel, dos, zw);
  });
  if (err) return err;
  if (base::Error finish = zw.Finish()) return finish;
  return CopyOut(spool->fd.get(), spool_path, out);
}

}  // namespace qob::installerkit
