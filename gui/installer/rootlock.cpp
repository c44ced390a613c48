// The product root's lock and its writes.

#include "gui/installer/rootlock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/base/path.hpp"

namespace qob::gui::installer {
namespace {

// An inode number is unique only within its file system, so the device has to match as well.
bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

base::Result<std::optional<RootLock>> RootLock::TryTake(const std::string& root) {
  base::Result<base::fs::Root> dir = base::fs::Root::Create(root, 0755);
  if (!dir) return std::unexpected(dir.error());
  if (base::Error err = dir->MkdirAll(base::path::Dir(kLockFile), 0755)) {
    return std::unexpected(err);
  }
  // Opened without O_TRUNC or O_EXCL: rivals must all open the same existing file for their locks
  // to collide.
  base::Result<base::fs::UniqueFd> fd = dir->OpenFile(kLockFile, O_RDWR | O_CREAT, 0644);
  if (!fd) return std::unexpected(fd.error());
  int rc;
  // A signal can interrupt flock, which is no answer about the lock, so the call is repeated.
  // LOCK_NB keeps it from waiting for another holder.
  do {
    rc = flock(fd->get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // Held elsewhere is an expected outcome, given as an empty optional and not as an error.
    if (errno == EWOULDBLOCK) return std::nullopt;
    return std::unexpected(dir->ErrorOf("flock", kLockFile, errno));
  }
  // The file locked must still be the one in place: an uninstall that held
  // the lock removes it (or the whole root) before it lets go.
  struct stat held {};
  if (fstat(fd->get(), &held) != 0) {
    return std::unexpected(dir->ErrorOf("stat", kLockFile, errno));
  }
  // Without this check two holders could coexist: one process opens the file, the old holder
  // deletes it and lets go, the first locks the deleted file, and a third creates and locks a new
  // one.
  base::Result<std::optional<struct stat>> now = dir->Lstat(kLockFile);
  if (!now) return std::unexpected(now.error());
  if (!*now || !SameFile(held, **now)) {
    return std::unexpected(dir->ErrorOf("lock", kLockFile, ENOENT));
  }
  return RootLock(std::move(*dir), std::move(*fd));
}

base::Error RootLock::WriteFileAtomic(std::string_view rel, std::string_view data,
                                      mode_t mode) const {
  // For rel "a/b.json" the pattern is ".b.json.tmp*".
  return root_.WriteFileAtomic(rel, data, "." + base::path::Base(rel) + ".tmp*", mode);
}

base::Error RootLock::ReplaceExecutable(std::string_view rel, const Fill& fill,
                                        const Check& check) const {
  const std::string folder = base::path::Dir(rel);
  if (folder != ".") {
    if (base::Error err = root_.MkdirAll(folder, 0755)) return err;
  }
  base::Result<base::fs::Root::Temp> tmp =
      root_.CreateTemp(folder, "." + base::path::Base(rel) + ".new*");
  if (!tmp) return tmp.error();
  const std::string shown = root_.PathOf(tmp->rel);
  const int fd = tmp->fd.get();
  // Each later step runs only while err is empty, so the first failure skips straight to the
  // cleanup.
  base::Error err = fill(fd, shown);
  if (!err && fchmod(fd, 0755) != 0) err = base::fs::MakePathError("chmod", shown, errno);
  // Flushed before the rename, so that after a crash rel does not name a file whose content never
  // reached the disk.
  if (!err && fsync(fd) != 0) err = base::fs::MakePathError("sync", shown, errno);
  // Closed before check, since Linux refuses to run a file that is still open for writing and
  // check may want to run it.
  if (!err) err = tmp->fd.Close(shown);
  if (!err && check) err = check(shown);
  if (!err) err = root_.Rename(tmp->rel, rel);
  // The result of the removal is dropped so that the caller gets the error that caused it.
  if (err) (void)root_.Remove(tmp->rel);
  return err;
}

base::Result<std::vector<base::fs::DirEntry>> RootLock::ReadDir() const {
  // Opens a new descriptor because base::fs::ReadDir takes it over; root_ keeps its own for later
  // calls.
  base::Result<base::fs::UniqueFd> dir = root_.OpenFile(".", O_RDONLY | O_DIRECTORY);
  if (!dir) return std::unexpected(dir.error());
  return base::fs::ReadDir(std::move(*dir), root_.Path());
}

base::Error RootLock::RemoveAll(std::string_view rel) const { return root_.RemoveAll(rel); }

base::Error RootLock::RemoveRoot() const {
  // The root's folder is an entry of its parent: removed there, by name,
  // and only while that name is still the folder this lock was taken in.
  const std::string& path = root_.Path();
  base::Result<base::fs::Root> parent = base::fs::Root::Open(base::path::Dir(path));
  // When the parent is gone the root is gone with it, which counts as done.
  if (!parent) return base::fs::IsNotExist(parent.error()) ? base::Error() : parent.error();
  const std::string name = base::path::Base(path);
  struct stat held {};
  // Asks the descriptor opened when the lock was taken, not the path, which may name another
  // folder by now.
  if (fstat(root_.fd(), &held) != 0) return base::fs::MakePathError("stat", path, errno);
  base::Result<std::optional<struct stat>> now = parent->Lstat(name);
  if (!now) return now.error();
  if (!*now || !SameFile(held, **now)) return {};
  return parent->Remove(name);
}

}  // namespace qob::gui::installer
