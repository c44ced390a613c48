#include "core/base/held_dir.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/base/path.hpp"
#include "core/base/random.hpp"

namespace qob::base::fs {

namespace {

int FlockRetrying(int fd, int op) {
  int rc = 0;
  do {
    rc = ::flock(fd, op);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

// Whether path still names the directory that fd has open.
bool NamesOpenDir(const std::string& path, int fd) {
  struct stat by_path {};
  struct stat by_fd {};
  return ::lstat(path.c_str(), &by_path) == 0 && ::fstat(fd, &by_fd) == 0 &&
         by_path.st_dev == by_fd.st_dev && by_path.st_ino == by_fd.st_ino;
}

Result<UniqueFd> OpenDir(const std::string& path) {
  return Open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
}

}  // namespace

Result<HeldDir> HeldDir::Create(const std::string& parent, std::string_view prefix, mode_t mode) {
  Result<Root> root = Root::Open(parent);
  if (!root) return std::unexpected(root.error());
  return Create(*root, prefix, mode);
}

Result<HeldDir> HeldDir::Create(const Root& parent, std::string_view prefix, mode_t mode) {
  if (prefix.empty()) return std::unexpected(MakePathError("mkdir", parent.Path(), EINVAL));
  (void)ForEachAbandoned(parent.Path(), prefix, RemoveAbandoned);
  for (;;) {
    const std::string name = std::string(prefix) + RandomHex(8);
    const std::string path = parent.PathOf(name);
    if (::mkdirat(parent.fd(), name.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;  // a name in use: draw another
      return std::unexpected(MakePathError("mkdir", path, errno));
    }
    const int fd =
        ::openat(parent.fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // A sweep into the same parent took the fresh directory for abandoned
    // before it was opened here: another is made.
    if (fd < 0 && errno == ENOENT) continue;
    if (fd < 0) {
      Error err = MakePathError("open", path, errno);
      (void)parent.RemoveAll(name);
      return std::unexpected(err);
    }
    UniqueFd dir(fd);
    // Waits out a sweep that took the fresh directory for abandoned in the
    // moment before it was locked here; it is gone then, and another is made.
    if (FlockRetrying(fd, LOCK_EX) != 0) {
      Error err = MakePathError("flock", path, errno);
      (void)parent.RemoveAll(name);
      return std::unexpected(err);
    }
    struct stat by_name {};
    struct stat by_fd {};
    if (::fstatat(parent.fd(), name.c_str(), &by_name, AT_SYMLINK_NOFOLLOW) != 0 ||
        ::fstat(fd, &by_fd) != 0 || by_name.st_dev != by_fd.st_dev ||
        by_name.st_ino != by_fd.st_ino) {
      continue;
    }
    if (::fchmod(fd, mode) != 0) {
      Error err = MakePathError("chmod", path, errno);
      (void)parent.RemoveAll(name);
      return std::unexpected(err);
    }
    HeldDir held;
    held.path_ = path;
    held.name_ = name;
    held.lock_ = std::move(dir);
    return held;
  }
}

Result<std::string> HeldDir::CreateInside(const std::string& held, std::string_view prefix) {
  for (;;) {
    const std::string path = base::path::Join({held, std::string(prefix) + RandomHex(8)});
    if (::mkdir(path.c_str(), 0700) == 0) return path;
    if (errno != EEXIST) return std::unexpected(MakePathError("mkdir", path, errno));
  }
}

Result<std::optional<UniqueFd>> TakeAbandoned(const std::string& path) {
  Result<UniqueFd> fd = OpenDir(path);
  if (!fd) {
    const PathError* pe = As<PathError>(fd.error());
    // Gone, a link or no directory: nothing of ours to take.
    if (IsNotExist(fd.error()) ||
        (pe != nullptr && (pe->errno_value == ELOOP || pe->errno_value == ENOTDIR))) {
      return std::optional<UniqueFd>();
    }
    return std::unexpected(fd.error());
  }
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(MakePathError("fstat", path, errno));
  // What another user left is theirs to remove.
  if (st.st_uid != ::geteuid()) return std::optional<UniqueFd>();
  if (FlockRetrying(fd->get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::optional<UniqueFd>();
    return std::unexpected(MakePathError("flock", path, errno));
  }
  // Removed, or replaced by another, while it was being locked.
  if (!NamesOpenDir(path, fd->get())) return std::optional<UniqueFd>();
  return std::optional<UniqueFd>(std::move(*fd));
}

Error RemoveAbandoned(const std::string& path) {
  // Directories only: the mode of a file, which may be a blob's, is left.
  // Walk visits a directory before its content, so each is opened up in
  // time to be read.
  (void)Walk(path, [&](const std::string& rel, const DirEntry& e) {
    if (e.IsDir()) (void)::chmod((rel.empty() ? path : path + "/" + rel).c_str(), 0700);
    return Error();
  });
  return RemoveAll(path);
}

Error ForEachAbandoned(const std::string& parent, std::string_view prefix,
                       const std::function<Error(const std::string& path)>& fn) {
  Result<std::vector<DirEntry>> entries = ReadDir(parent);
  if (!entries) return IsNotExist(entries.error()) ? Error() : entries.error();
  for (const DirEntry& e : *entries) {
    if (!e.IsDir() || !e.name.starts_with(prefix)) continue;
    const std::string path = base::path::Join({parent, e.name});
    Result<std::optional<UniqueFd>> taken = TakeAbandoned(path);
    if (!taken) return taken.error();
    if (!*taken) continue;
    if (Error err = fn(path)) return err;
  }
  return {};
}

}  // namespace qob::base::fs
