#include "internal/store/file_util.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "core/base/fs.hpp"
#include "core/base/path.hpp"
#include "core/base/quote.hpp"
#include "internal/manifest/manifest.hpp"

namespace qob::store::internal {

namespace {

base::Error WriteTemp(const std::string& dir, std::string_view pattern, const std::string& target,
                      std::string_view data, mode_t mode, bool sync) {
  base::Result<base::fs::TempFile> temp = base::fs::CreateTemp(dir, pattern);
  if (!temp) return temp.error();
  auto fail = [&](base::Error err) {
    temp->fd = base::fs::UniqueFd();
    ::unlink(temp->path.c_str());
    return err;
  };
  const int fd = temp->fd.get();
  if (base::Error err = base::fs::WriteAll(fd, data, temp->path)) return fail(err);
  if (sync && ::fsync(fd) != 0) return fail(base::fs::MakePathError("sync", temp->path, errno));
  if (mode != 0600 && ::fchmod(fd, mode) != 0) {
    return fail(base::fs::MakePathError("chmod", temp->path, errno));
  }
  if (base::Error err = temp->fd.Close(temp->path)) return fail(err);
  if (base::Error err = base::fs::Rename(temp->path, target)) return fail(err);
  return {};
}

}  // namespace

base::Error WriteViaTemp(const std::string& dir, std::string_view pattern,
                         const std::string& target, std::string_view data, mode_t mode) {
  return WriteTemp(dir, pattern, target, data, mode, true);
}

base::Error WriteViaTempNoSync(const std::string& dir, std::string_view pattern,
                               const std::string& target, std::string_view data, mode_t mode) {
  return WriteTemp(dir, pattern, target, data, mode, false);
}

ReadFunc FdReader(int fd, std::string path) {
  return [fd, path = std::move(path)](char* buf, std::size_t size) -> base::Result<std::size_t> {
    for (;;) {
      ssize_t n = ::read(fd, buf, size);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return std::unexpected(base::fs::MakePathError("read", path, errno));
    }
  };
}

base::Error CheckIdentity(std::string_view name, std::string_view version) {
  // The type is no part of any path; a valid one stands in for it.
  return manifest::ValidateIdentity(name, version, "generic");
}

std::string Child(std::string_view dir, std::string_view name) {
  std::string path;
  path.reserve(dir.size() + 1 + name.size());
  path.append(dir);
  path += '/';
  path.append(name);
  return path;
}

base::Error CheckPathText(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) {
    return base::Errorf("invalid path {}", base::Quote(path));
  }
  return {};
}

base::Result<bool> Exists(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return std::unexpected(base::fs::MakePathError("lstat", path, errno));
}

base::Error MkdirUnder(const std::string& dir, std::string_view rel, mode_t mode) {
  std::string path = dir;
  size_t start = 0;
  while (start < rel.size()) {
    size_t end = rel.find('/', start);
    if (end == std::string_view::npos) end = rel.size();
    path += '/';
    path.append(rel.substr(start, end - start));
    start = end + 1;
    if (::mkdir(path.c_str(), mode) == 0) {
      // The file-creation mask may have taken bits away.
      if (::chmod(path.c_str(), mode) != 0) return base::fs::MakePathError("chmod", path, errno);
    } else if (errno != EEXIST) {
      return base::fs::MakePathError("mkdir", path, errno);
    }
  }
  return {};
}

base::Error WalkBelow(const std::string& root, const VisitFunc& visit) {
  base::Result<std::vector<base::fs::DirEntry>> entries = base::fs::ReadDir(root);
  if (!entries) return base::fs::IsNotExist(entries.error()) ? base::Error() : entries.error();
  for (const base::fs::DirEntry& e : *entries) {
    const std::string path = root + "/" + e.name;
    base::Error err = visit(path, e);
    if (err == base::fs::ErrSkipDir) continue;
    if (err) return err;
    if (e.IsDir()) {
      if (base::Error sub = WalkBelow(path, visit)) return sub;
    }
  }
  return {};
}

namespace {

// Calls change with the mode of path and of every entry below it that is a
// directory or a regular file; change returns the mode to give it.
base::Error ChangeModes(const std::string& path, mode_t (*change)(mode_t)) {
  auto apply = [&](const std::string& p) -> base::Error {
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) return base::fs::MakePathError("lstat", p, errno);
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return {};
    const mode_t want = change(st.st_mode & 07777);
    if (want == (st.st_mode & 07777)) return {};
    if (::chmod(p.c_str(), want) != 0) return base::fs::MakePathError("chmod", p, errno);
    return {};
  };
  if (base::Error err = apply(path)) return err;
  return WalkBelow(path, [&](const std::string& p, const base::fs::DirEntry&) { return apply(p); });
}

}  // namespace

base::Error Seal(const std::string& dir) {
  return ChangeModes(dir, [](mode_t m) -> mode_t { return m & ~mode_t{0222}; });
}

base::Error WithWritableDir(const std::string& dir, const std::function<base::Error()>& change) {
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) return base::fs::MakePathError("lstat", dir, errno);
  const mode_t mode = st.st_mode & 07777;
  if ((mode & 0200) != 0) return change();
  if (::chmod(dir.c_str(), mode | 0200) != 0) return base::fs::MakePathError("chmod", dir, errno);
  base::Error err = change();
  if (::chmod(dir.c_str(), mode) != 0 && !err) err = base::fs::MakePathError("chmod", dir, errno);
  return err;
}

base::Error RemoveTree(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    return errno == ENOENT ? base::Error() : base::fs::MakePathError("lstat", path, errno);
  }
  if (S_ISDIR(st.st_mode)) {
    // Only directories: the mode of a file, which may be a blob's, is left.
    if (::chmod(path.c_str(), 0700) != 0) return base::fs::MakePathError("chmod", path, errno);
    base::Error err = WalkBelow(path, [](const std::string& p, const base::fs::DirEntry& e) {
      if (!e.IsDir() || ::chmod(p.c_str(), 0700) == 0) return base::Error();
      return base::fs::MakePathError("chmod", p, errno);
    });
    if (err) return err;
  }
  return base::fs::RemoveAll(path);
}

}  // namespace qob::store::internal
