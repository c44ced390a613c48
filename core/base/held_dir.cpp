#include "core/base/held_dir.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/base/kill_point.hpp"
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

// Whether name of parent still names the directory that fd has open.
bool NamesOpenDir(const Root& parent, std::string_view name, int fd) {
  Result<std::optional<struct stat>> by_name = parent.Lstat(name);
  struct stat by_fd {};
  return by_name && *by_name && ::fstat(fd, &by_fd) == 0 && (*by_name)->st_dev == by_fd.st_dev &&
         (*by_name)->st_ino == by_fd.st_ino;
}

// The directory rel of root opened for reading, with no link on the way nor
// as rel itself.
Result<UniqueFd> OpenDirRead(const Root& root, std::string_view rel) {
  return root.OpenFile(rel, O_RDONLY | O_DIRECTORY);
}

// The entries of the directory open as root.
Result<std::vector<DirEntry>> Entries(const Root& root) {
  Result<UniqueFd> fd = OpenDirRead(root, ".");
  if (!fd) return std::unexpected(fd.error());
  return ReadDir(std::move(*fd), root.Path());
}

}  // namespace

Result<HeldDir> HeldDir::Create(const std::string& parent, std::string_view prefix, mode_t mode) {
  Result<Root> root = Root::Open(parent);
  if (!root) return std::unexpected(root.error());
  return Create(*root, prefix, mode);
}

Result<HeldDir> HeldDir::Create(const Root& parent, std::string_view prefix, mode_t mode) {
  if (prefix.empty()) return std::unexpected(MakePathError("mkdir", parent.Path(), EINVAL));
  (void)ForEachAbandoned(parent, prefix,
                         [&](const Abandoned& taken) { return RemoveAbandoned(parent, taken); });
  for (;;) {
    const std::string name = std::string(prefix) + RandomHex(8);
    if (Error err = parent.Mkdir(name, 0700)) {
      if (IsExist(err)) continue;  // a name in use: draw another
      return std::unexpected(err);
    }
    Result<UniqueFd> dir = OpenDirRead(parent, name);
    // A sweep into the same parent took the fresh directory for abandoned
    // before it was opened here: another is made.
    if (!dir && IsNotExist(dir.error())) continue;
    if (!dir) {
      (void)parent.RemoveAll(name);
      return std::unexpected(dir.error());
    }
    const std::string path = parent.PathOf(name);
    // Waits out a sweep that took the fresh directory for abandoned in the
    // moment before it was locked here; it is gone then, and another is made.
    if (FlockRetrying(dir->get(), LOCK_EX) != 0) {
      Error err = MakePathError("flock", path, errno);
      (void)parent.RemoveAll(name);
      return std::unexpected(err);
    }
    if (!NamesOpenDir(parent, name, dir->get())) continue;
    if (::fchmod(dir->get(), mode) != 0) {
      Error err = MakePathError("chmod", path, errno);
      (void)parent.RemoveAll(name);
      return std::unexpected(err);
    }
    HeldDir held;
    held.path_ = path;
    held.name_ = name;
    held.lock_ = std::move(*dir);
    return held;
  }
}

Result<std::string> HeldDir::CreateInside(const std::string& held, std::string_view prefix) {
  Result<Root> root = Root::Open(held);
  if (!root) return std::unexpected(root.error());
  for (;;) {
    const std::string name = std::string(prefix) + RandomHex(8);
    Error err = root->Mkdir(name, 0700);
    if (!err) return root->PathOf(name);
    if (!IsExist(err)) return std::unexpected(err);
  }
}

Result<std::optional<Abandoned>> TakeAbandoned(const Root& parent, std::string_view name) {
  Result<Root> dir = parent.OpenDir(name);
  Result<UniqueFd> fd = dir ? OpenDirRead(*dir, ".") : std::unexpected(dir.error());
  if (!fd) {
    // Gone, a link or no directory: nothing of ours to take.
    if (IsNotExist(fd.error()) || Is(fd.error(), ErrThroughLink)) {
      return std::optional<Abandoned>();
    }
    return std::unexpected(fd.error());
  }
  const std::string path = parent.PathOf(name);
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(MakePathError("fstat", path, errno));
  // What another user left is theirs to remove.
  if (st.st_uid != ::geteuid()) return std::optional<Abandoned>();
  if (FlockRetrying(fd->get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::optional<Abandoned>();
    return std::unexpected(MakePathError("flock", path, errno));
  }
  // Removed, or replaced by another, while it was being locked.
  if (!NamesOpenDir(parent, name, fd->get())) return std::optional<Abandoned>();
  return std::optional<Abandoned>(Abandoned{std::string(name), std::move(*dir), std::move(*fd)});
}

Result<std::optional<UniqueFd>> TakeAbandoned(const std::string& path) {
  Result<Root> parent = Root::Open(base::path::Dir(path));
  if (!parent) {
    if (IsNotExist(parent.error())) return std::optional<UniqueFd>();
    return std::unexpected(parent.error());
  }
  Result<std::optional<Abandoned>> taken = TakeAbandoned(*parent, base::path::Base(path));
  if (!taken) return std::unexpected(taken.error());
  if (!*taken) return std::optional<UniqueFd>();
  return std::optional<UniqueFd>(std::move((*taken)->lock));
}

Error RemoveAbandoned(const Root& parent, const Abandoned& taken) {
  const Root& dir = taken.dir;
  StepPoint("remove-abandoned", dir.Path());
  // Opened up through its locked descriptor: the directory that was checked,
  // whatever its name now is.
  if (::fchmod(taken.lock.get(), 0700) != 0) {
    return MakePathError("chmod", dir.Path(), errno);
  }
  Result<std::vector<DirEntry>> entries = Entries(dir);
  if (!entries) return entries.error();
  for (const DirEntry& e : *entries) {
    if (e.IsDir()) StepPoint("remove-abandoned", dir.PathOf(e.name));
    // Each entry by name beneath the directory, a link as itself: a
    // directory swapped for a link since it was listed loses the link.
    if (Error err = dir.RemoveAll(e.name, /*open_up=*/true)) return err;
  }
  // The name goes only while it is still the emptied directory's.
  if (!NamesOpenDir(parent, taken.name, taken.lock.get())) return {};
  return parent.Remove(taken.name);
}

Error ForEachAbandoned(const Root& parent, std::string_view prefix,
                       const std::function<Error(const Abandoned& taken)>& fn) {
  Result<std::vector<DirEntry>> entries = Entries(parent);
  if (!entries) return entries.error();
  for (const DirEntry& e : *entries) {
    if (!e.IsDir() || !e.name.starts_with(prefix)) continue;
    Result<std::optional<Abandoned>> taken = TakeAbandoned(parent, e.name);
    if (!taken) return taken.error();
    if (!*taken) continue;
    if (Error err = fn(**taken)) return err;
  }
  return {};
}

Error ForEachAbandoned(const std::string& parent, std::string_view prefix,
                       const std::function<Error(const std::string& path)>& fn) {
  Result<Root> root = Root::Open(parent);
  if (!root) return IsNotExist(root.error()) ? Error() : root.error();
  return ForEachAbandoned(*root, prefix,
                          [&](const Abandoned& taken) { return fn(root->PathOf(taken.name)); });
}

}  // namespace qob::base::fs
