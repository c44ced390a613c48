/*
 * Carries out file operations beneath one directory that is held open as a descriptor, so that
 * names are looked up from it and not from a path that could change meaning. Most operations call
 * OpenParent, which walks to the parent directory through Resolve and openat2, and then make one
 * system call on the last name within it. Larger operations such as WriteFileAtomic are built from
 * the smaller ones. The helpers at the top report errno values, which the methods turn into errors
 * showing the full path. The const methods share only the root's descriptor, path and label.
 */
#include "core/base/root.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "core/base/fs_by_path.hpp"
#include "core/base/hash.hpp"
#include "core/base/path.hpp"
#include "core/base/random.hpp"

namespace qob::base::fs {
namespace {

// Repeats a call interrupted by a signal. Any other result is returned with errno untouched, so
// callers can read errno right after it.
template <class F>
auto RetryEintr(F f) {
  for (;;) {
    auto r = f();
    if (r != -1 || errno != EINTR) return r;
  }
}

// Whether rel is a plain relative path: no empty, "." or ".." element and
// no leading or trailing "/", so that its last element is a real name.
bool IsPlainRelative(std::string_view rel) {
  if (rel.empty()) return false;
  size_t start = 0;
  for (;;) {
    const size_t slash = rel.find('/', start);
    // For the last element slash is npos, and substr clips the huge count to the end of the text.
    const std::string_view elem = rel.substr(start, slash - start);
    if (elem.empty() || elem == "." || elem == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// Splits a path that IsPlainRelative has accepted: "a/b" gives "a" and "b". It does no checking
// itself, so "a//b" would yield an empty element.
std::vector<std::string> Elements(std::string_view rel) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t slash = rel.find('/', start);
    out.emplace_back(rel.substr(start, slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

// openat2 of path beneath dirfd; -1 with errno on failure.
int OpenAt2(int dirfd, const char* path, int flags, mode_t mode, bool follow) {
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  // openat2 fails with EINVAL when a mode is given without a creating flag or has bits outside
  // 07777, where openat would ignore them.
  how.mode = (flags & O_CREAT) != 0 ? (mode & 07777) : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | (follow ? 0 : RESOLVE_NO_SYMLINKS);
  for (;;) {
    const long fd = ::syscall(SYS_openat2, dirfd, path, &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    // The kernel asks for a retry when a rename raced the lookup.
    if (errno != EINTR && errno != EAGAIN) return -1;
  }
}

// The names of the open directory fd but "." and "..".
std::expected<std::vector<std::string>, int> Names(int fd) {
  // closedir also closes the descriptor it was given, so the stream gets a duplicate and the
  // caller's fd stays open for further calls.
  const int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  DIR* d = dup < 0 ? nullptr : ::fdopendir(dup);
  if (d == nullptr) {
    const int e = errno;
    if (dup >= 0) ::close(dup);
    return std::unexpected(e);
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure, and only errno tells them apart. It has
  // to be zero before each call, hence the second reset at the bottom of the loop.
  errno = 0;
  while (dirent* ent = ::readdir(d)) {
    if (std::strcmp(ent->d_name, ".") != 0 && std::strcmp(ent->d_name, "..") != 0) {
      names.emplace_back(ent->d_name);
    }
    errno = 0;
  }
  const int e = errno;
  ::closedir(d);
  if (e != 0) return std::unexpected(e);
  return names;
}

// Removes name of the directory dirfd and everything under it, never
// following a link (with open_up making each directory writable first); 0
// or the errno of the failure.
int RemoveTreeAt(int dirfd, const std::string& name, bool open_up) {
  // Trying a plain unlink first removes files and links without asking for their type, so there is
  // no gap between a check and the removal. A name that is already gone counts as removed.
  if (RetryEintr([&] { return ::unlinkat(dirfd, name.c_str(), 0); }) == 0) return 0;
  if (errno == ENOENT) return 0;
  // These are the answers a directory gives to a plain unlink: EISDIR on Linux, EPERM by POSIX. If
  // the name is a link by now, O_NOFOLLOW and O_DIRECTORY keep the open below from entering its
  // target.
  if (errno != EISDIR && errno != EPERM) return errno;
  const int fd = RetryEintr([&] {
    return ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  });
  if (fd < 0) return errno == ENOENT ? 0 : errno;
  UniqueFd dir(fd);
  // This has to come before the children are removed, because deleting an entry needs write and
  // search permission on the directory that holds it.
  if (open_up && ::fchmod(fd, 0700) != 0) return errno;
  std::expected<std::vector<std::string>, int> names = Names(fd);
  if (!names) return names.error();
  // The first failure stops the walk, leaving the remaining entries in place. Each level keeps its
  // directory open during the recursion, so the depth of the tree is bounded by the descriptors
  // available.
  for (const std::string& child : *names) {
    if (const int e = RemoveTreeAt(fd, child, open_up); e != 0) return e;
  }
  if (RetryEintr([&] { return ::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR); }) != 0 &&
      errno != ENOENT) {
    return errno;
  }
  return 0;
}

// Removes the file, link or empty directory name of dirfd; 0 or the errno.
int RemoveOneAt(int dirfd, const std::string& name) {
  if (RetryEintr([&] { return ::unlinkat(dirfd, name.c_str(), 0); }) == 0) return 0;
  if (errno == ENOENT) return 0;
  if (errno != EISDIR && errno != EPERM) return errno;
  // Only an empty directory goes here; one with entries fails with ENOTEMPTY, which is passed on.
  if (RetryEintr([&] { return ::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR); }) == 0) return 0;
  return errno == ENOENT ? 0 : errno;
}

}  // namespace

Result<Root> Root::Open(const std::string& dir, std::string what) {
  Result<UniqueFd> fd = fs::Open(dir, O_PATH | O_DIRECTORY);
  if (!fd) return std::unexpected(fd.error());
  return Root(dir, std::move(what), std::move(*fd));
}

Result<Root> Root::Create(const std::string& dir, mode_t mode) {
  if (Error err = fs::MkdirAll(dir, mode)) return std::unexpected(err);
  return Open(dir);
}

std::string Root::PathOf(std::string_view rel) const {
  // The root's path is returned as given, not cleaned. The result is for display and labels, while
  // lookups go through the descriptor.
  if (rel.empty() || rel == ".") return dir_;
  return base::path::Join({dir_, rel});
}

Error Root::ErrorOf(std::string_view op, std::string_view rel, int errno_value) const {
  const std::string path = PathOf(rel);
  // openat2 reports an attempt to leave the starting directory under RESOLVE_BENEATH as EXDEV.
  // Calls where EXDEV means two file systems, such as rename and link, must therefore build their
  // error without this method.
  if (errno_value == EXDEV) {
    return Errorf("{} {}: path escapes from {}", op, path, what_.empty() ? dir_ : what_);
  }
  if (errno_value == ELOOP) return Errorf("{} {}: {}", op, path, ErrThroughLink);
  return MakePathError(op, path, errno_value);
}

Result<UniqueFd> Root::Resolve(std::string_view op, std::string_view rel, int flags, mode_t mode,
                               Links links) const {
  const bool follow = links == Links::kBeneath;
  // Links::kBeneath leaves ".." to the kernel, which refuses a climb out;
  // everything else names its elements plainly.
  if (!follow && rel != "." && !IsPlainRelative(rel)) {
    return std::unexpected(ErrorOf(op, rel, EINVAL));
  }
  const std::string path(rel);
  // RESOLVE_NO_SYMLINKS covers the last element too (O_NOFOLLOW would open
  // a link there itself, with O_PATH).
  const int fd = OpenAt2(fd_.get(), path.c_str(), flags, mode, follow);
  // ErrorOf words ELOOP as a path through a forbidden link, which would be wrong when links are
  // allowed, so this case takes the plain system error.
  if (fd < 0 && follow && errno == ELOOP) {
    return std::unexpected(MakePathError(op, PathOf(rel), errno));  // a loop of links
  }
  if (fd < 0) return std::unexpected(ErrorOf(op, rel, errno));
  return UniqueFd(fd);
}

Result<Root::Parent> Root::OpenParent(std::string_view op, std::string_view rel) const {
  if (!IsPlainRelative(rel)) return std::unexpected(ErrorOf(op, rel, EINVAL));
  const size_t slash = rel.rfind('/');
  // For "a/b/c" the directory is "a/b" and the name "c". For "c" alone it is ".", and slash + 1
  // below wraps from npos to 0, so the whole text becomes the name.
  const std::string_view dir = slash == std::string_view::npos ? "." : rel.substr(0, slash);
  Result<UniqueFd> fd = Resolve(op, dir, O_PATH | O_DIRECTORY, 0, Links::kNever);
  if (!fd) return std::unexpected(fd.error());
  return Parent{std::move(*fd), std::string(rel.substr(slash + 1))};
}

Result<UniqueFd> Root::OpenFile(std::string_view rel, int flags, mode_t mode, Links links) const {
  // Without O_CREAT the whole path is resolved in one step, and rel may also be "." for the root
  // itself. Creation needs a plain last name to make, and takes the route through the parent.
  if ((flags & O_CREAT) == 0) return Resolve("open", rel, flags, mode, links);
  // A new file is made by name in its opened directory, so that a link put
  // in its place is met, never followed.
  Result<Parent> parent = OpenParent("open", rel);
  if (!parent) return std::unexpected(parent.error());
  const int fd = RetryEintr([&] {
    return ::openat(parent->dir.get(), parent->name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  });
  if (fd < 0) return std::unexpected(ErrorOf("open", rel, errno));
  return UniqueFd(fd);
}

Result<std::optional<struct stat>> Root::Lstat(std::string_view rel) const {
  Result<Parent> parent = OpenParent("lstat", rel);
  // A missing parent means the entry is missing too, which is an empty optional and not an error.
  // Callers must test both the Result and the optional inside.
  if (!parent) {
    if (IsNotExist(parent.error())) return std::optional<struct stat>();
    return std::unexpected(parent.error());
  }
  struct stat st {};
  if (::fstatat(parent->dir.get(), parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<struct stat>();
    return std::unexpected(ErrorOf("lstat", rel, errno));
  }
  return std::optional<struct stat>(st);
}

Error Root::Mkdir(std::string_view rel, mode_t mode) const {
  Result<Parent> parent = OpenParent("mkdir", rel);
  if (!parent) return parent.error();
  if (RetryEintr([&] { return ::mkdirat(parent->dir.get(), parent->name.c_str(), mode); }) != 0) {
    return ErrorOf("mkdir", rel, errno);
  }
  return {};
}

Error Root::MkdirAll(std::string_view rel, mode_t mode) const {
  if (!IsPlainRelative(rel)) return ErrorOf("mkdir", rel, EINVAL);
  // The walk starts from a fresh descriptor of the root, because dir is replaced at each level and
  // fd_ must stay as it is.
  Result<UniqueFd> dir = Resolve("mkdir", ".", O_PATH | O_DIRECTORY, 0, Links::kNever);
  if (!dir) return dir.error();
  std::string done;
  for (const std::string& elem : Elements(rel)) {
    done = done.empty() ? elem : done + "/" + elem;
    // EEXIST is accepted without asking what exists; the open that follows decides. A file there
    // fails with ENOTDIR and a link with ELOOP.
    if (RetryEintr([&] { return ::mkdirat(dir->get(), elem.c_str(), mode); }) != 0 &&
        errno != EEXIST) {
      return ErrorOf("mkdir", done, errno);
    }
    // Opened by name with no link allowed: what exists must be a directory.
    const int next = OpenAt2(dir->get(), elem.c_str(), O_PATH | O_DIRECTORY, 0, false);
    if (next < 0) return ErrorOf("mkdir", done, errno);
    *dir = UniqueFd(next);
  }
  return {};
}

Error Root::Remove(std::string_view rel) const {
  Result<Parent> parent = OpenParent("remove", rel);
  // Removing something whose parent is missing succeeds, as does removing a missing name, so the
  // call can be repeated.
  if (!parent) return IsNotExist(parent.error()) ? Error() : parent.error();
  if (const int e = RemoveOneAt(parent->dir.get(), parent->name); e != 0) {
    return ErrorOf("remove", rel, e);
  }
  return {};
}

Error Root::RemoveAll(std::string_view rel, bool open_up) const {
  Result<Parent> parent = OpenParent("remove", rel);
  if (!parent) return IsNotExist(parent.error()) ? Error() : parent.error();
  if (const int e = RemoveTreeAt(parent->dir.get(), parent->name, open_up); e != 0) {
    return ErrorOf("remove", rel, e);
  }
  return {};
}

Error Root::RemoveWithParents(std::string_view rel, bool all) const {
  if (Error err = all ? RemoveAll(rel) : Remove(rel)) return err;
  // Parents are tidied only after the removal succeeded, and a failure to tidy is not reported. A
  // rel without a slash lies directly in the root, which is never removed.
  if (const size_t slash = rel.rfind('/'); slash != std::string_view::npos) {
    RemoveEmptyDirs(rel.substr(0, slash));
  }
  return {};
}

// Walks upward from rel: for "a/b/c" it tries "a/b/c", "a/b" and "a". The kernel refuses to remove
// a directory that has entries, so no separate emptiness check is needed.
void Root::RemoveEmptyDirs(std::string_view rel) const {
  for (;;) {
    Result<Parent> parent = OpenParent("remove", rel);
    if (!parent) return;
    if (RetryEintr([&] {
          return ::unlinkat(parent->dir.get(), parent->name.c_str(), AT_REMOVEDIR);
        }) != 0 &&
        errno != ENOENT) {
      return;  // not empty, or not ours to remove: the walk up ends here
    }
    const size_t slash = rel.rfind('/');
    if (slash == std::string_view::npos) return;
    rel = rel.substr(0, slash);
  }
}

Error Root::Rename(std::string_view from, std::string_view to, bool no_replace) const {
  return Rename(*this, from, to, no_replace);
}

Error Root::Rename(const Root& from_root, std::string_view from, std::string_view to,
                   bool no_replace) const {
  Result<Parent> src = from_root.OpenParent("rename", from);
  if (!src) return src.error();
  Result<Parent> dst = OpenParent("rename", to);
  if (!dst) return dst.error();
  // Both parents are open beneath their roots, so an escape has failed
  // above: EXDEV here is two mounts, not a way out.
  if (RetryEintr([&] {
        return ::renameat2(src->dir.get(), src->name.c_str(), dst->dir.get(), dst->name.c_str(),
                           no_replace ? RENAME_NOREPLACE : 0);
      }) != 0) {
    const int e = errno;
    if (e == ELOOP) return from_root.ErrorOf("rename", from, e);
    // Shows both paths, each under its own root, since the two roots can differ.
    return MakeLinkError("rename", from_root.PathOf(from), PathOf(to), e);
  }
  return {};
}

Error Root::Symlink(const std::string& target, std::string_view rel) const {
  Result<Parent> parent = OpenParent("symlink", rel);
  if (!parent) return parent.error();
  // The target is stored as written and is not looked up, so it may name something that does not
  // exist.
  if (::symlinkat(target.c_str(), parent->dir.get(), parent->name.c_str()) != 0) {
    return MakeLinkError("symlink", target, PathOf(rel), errno);
  }
  return {};
}

Result<std::optional<std::string>> Root::Readlink(std::string_view rel) const {
  Result<Parent> parent = OpenParent("readlink", rel);
  if (!parent) {
    if (IsNotExist(parent.error())) return std::optional<std::string>();
    return std::unexpected(parent.error());
  }
  // readlinkat neither adds a terminator nor reports a cut. With 256 bytes, a result of 255 is
  // known to be whole, but 256 leads to another read with 512.
  std::string buf(256, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(parent->dir.get(), parent->name.c_str(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>();
      return std::unexpected(ErrorOf("readlink", rel, errno));
    }
    // A text that fills the buffer may have been cut: read again, larger.
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return std::optional<std::string>(std::move(buf));
    }
    buf.resize(buf.size() * 2);
  }
}

Error Root::WriteFileAtomic(std::string_view rel, std::string_view data, std::string_view pattern,
                            mode_t mode, Flush flush) const {
  const size_t slash = rel.rfind('/');
  const std::string_view dir = slash == std::string_view::npos ? "." : rel.substr(0, slash);
  if (dir != ".") {
    if (Error err = MkdirAll(dir, 0755)) return err;
  }
  // The temporary file lies in the target's own directory, so the final rename stays within one
  // directory and swaps the name in one step.
  Result<Temp> temp = CreateTemp(dir, pattern);
  if (!temp) return temp.error();
  const std::string shown = PathOf(temp->rel);
  const int fd = temp->fd.get();
  Error err = WriteAll(fd, data, shown);
  // The data is flushed before the rename, so that the new name does not appear ahead of its
  // content. Each later step runs only while err is empty, which keeps the first failure as the
  // one returned.
  if (!err && flush == Flush::kYes && RetryEintr([&] { return ::fsync(fd); }) != 0) {
    err = MakePathError("sync", shown, errno);
  }
  // CreateTemp made it 0600 already.
  if (!err && mode != 0600 && RetryEintr([&] { return ::fchmod(fd, mode); }) != 0) {
    err = MakePathError("chmod", shown, errno);
  }
  // The descriptor is closed whatever happened before, and a close error counts only if nothing
  // failed earlier. It must precede the rename, as a late write error can surface at close.
  if (Error closed = temp->fd.Close(shown); !err) err = closed;
  if (!err) err = Rename(temp->rel, rel);
  // The failed removal of a leftover is ignored in favour of the error that caused it.
  if (err) (void)Remove(temp->rel);
  return err;
}

Error Root::CopyFileIn(const std::string& src, std::string_view rel, mode_t mode) const {
  if (const size_t slash = rel.rfind('/'); slash != std::string_view::npos) {
    if (Error err = MkdirAll(rel.substr(0, slash), 0755)) return err;
  }
  Result<UniqueFd> in = fs::Open(src, O_RDONLY | O_NOFOLLOW);
  if (!in) return in.error();
  // The content goes straight into rel, cutting an existing file to zero length first. The mode
  // applies only when the file is new, is reduced by the umask, and loses the setuid, setgid and
  // sticky bits.
  Result<UniqueFd> out = OpenFile(rel, O_WRONLY | O_CREAT | O_TRUNC, mode & 0777);
  if (!out) return out.error();
  const std::string dst = PathOf(rel);
  Error err = CopyContent(in->get(), src, out->get(), dst);
  Error closed = out->Close(dst);
  return err ? err : closed;
}

Result<Root::Temp> Root::CreateTemp(std::string_view dir, std::string_view pattern) const {
  if (pattern.find('/') != std::string_view::npos) {
    return std::unexpected(Errorf("createtemp {}: {}", PathOf(dir), ErrPatternHasSeparator));
  }
  // The root itself needs no lookup: its own descriptor is the directory.
  Result<UniqueFd> parent =
      dir == "." ? UniqueFd() : Resolve("createtemp", dir, O_PATH | O_DIRECTORY, 0, Links::kNever);
  if (!parent) return std::unexpected(parent.error());
  const int in = dir == "." ? fd_.get() : parent->get();
  // The last star is replaced: "a*b*c" gives the prefix "a*b" and the suffix "c". Without a star
  // the random digits are appended.
  const size_t star = pattern.rfind('*');
  const std::string_view prefix =
      star == std::string_view::npos ? pattern : pattern.substr(0, star);
  const std::string_view suffix = star == std::string_view::npos ? "" : pattern.substr(star + 1);
  // O_EXCL makes a taken name fail with EEXIST instead of opening it, and the loop then draws
  // another 16 hex digits. The returned rel is relative to the root, so Rename and Remove accept
  // it directly.
  for (;;) {
    std::string name = std::string(prefix) + RandomHex(8) + std::string(suffix);
    const int fd = RetryEintr([&] {
      return ::openat(in, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    });
    std::string rel = dir == "." ? name : std::string(dir) + "/" + name;
    if (fd >= 0) return Temp{UniqueFd(fd), std::move(rel)};
    if (errno != EEXIST) return std::unexpected(ErrorOf("createtemp", rel, errno));
  }
}

Error Root::Link(const Root& from_root, std::string_view from, std::string_view to) const {
  Result<Parent> src = from_root.OpenParent("link", from);
  if (!src) return src.error();
  Result<Parent> dst = OpenParent("link", to);
  if (!dst) return dst.error();
  if (RetryEintr([&] {
        // With flags of 0 linkat does not follow a source that is itself a link; the new name
        // refers to the link.
        return ::linkat(src->dir.get(), src->name.c_str(), dst->dir.get(), dst->name.c_str(), 0);
      }) != 0) {
    return MakeLinkError("link", from_root.PathOf(from), PathOf(to), errno);
  }
  return {};
}

Error Root::Chmod(std::string_view rel, mode_t mode) const {
  Result<Parent> parent = OpenParent("chmod", rel);
  if (!parent) return parent.error();
  if (RetryEintr([&] {
        return ::fchmodat(parent->dir.get(), parent->name.c_str(), mode, AT_SYMLINK_NOFOLLOW);
      }) != 0) {
    // A link as the last element: its mode is not changed, nor what it names.
    return ErrorOf("chmod", rel, errno == EOPNOTSUPP ? ELOOP : errno);
  }
  return {};
}

Error Root::Exchange(std::string_view a, std::string_view b) const {
  Result<Parent> first = OpenParent("rename", a);
  if (!first) return first.error();
  Result<Parent> second = OpenParent("rename", b);
  if (!second) return second.error();
  if (RetryEintr([&] {
        // RENAME_EXCHANGE swaps the two names in one step, so both must exist and neither is
        // absent at any moment.
        return ::renameat2(first->dir.get(), first->name.c_str(), second->dir.get(),
                           second->name.c_str(), RENAME_EXCHANGE);
      }) != 0) {
    return MakeLinkError("rename", PathOf(a), PathOf(b), errno);
  }
  return {};
}

Result<Root> Root::OpenDir(std::string_view rel) const {
  Result<UniqueFd> fd = Resolve("open", rel, O_PATH | O_DIRECTORY, 0, Links::kNever);
  if (!fd) return std::unexpected(fd.error());
  // The label of the outer root is handed down. A directory "sub" opened from an unlabelled root
  // "/data" is shown as "/data/sub", but an escape from it is reported as leaving "/data".
  return Root(PathOf(rel), what_.empty() ? dir_ : what_, std::move(*fd));
}

// Tells whether a file still has one of the recorded digests. The lstat gives a cheap early
// answer, and the checks on the opened descriptor repeat it for the file that is really read. With
// no digests, a regular file counts as changed.
Result<Recorded> CompareWithRecord(const Root& root, std::string_view rel,
                                   std::span<const std::string> digests) {
  Result<std::optional<struct stat>> st = root.Lstat(rel);
  if (!st) return std::unexpected(st.error());
  if (!*st) return Recorded::kGone;
  if (!S_ISREG((*st)->st_mode)) return Recorded::kChanged;
  // Opened without following a link and without blocking, so that a link or
  // a pipe put there since the lstat is met, never read through or waited on.
  Result<UniqueFd> fd = root.OpenFile(rel, O_RDONLY | O_NONBLOCK);
  if (!fd) {
    // The file may have vanished or become a link since the lstat. Both are answers about its
    // state, so they do not come back as errors.
    if (IsNotExist(fd.error())) return Recorded::kGone;
    if (Is(fd.error(), ErrThroughLink)) return Recorded::kChanged;
    return std::unexpected(fd.error());
  }
  struct stat opened {};
  if (::fstat(fd->get(), &opened) != 0) {
    return std::unexpected(root.ErrorOf("fstat", rel, errno));
  }
  if (!S_ISREG(opened.st_mode)) return Recorded::kChanged;
  Result<FileDigest> digest = DigestFd(fd->get(), root.PathOf(rel));
  if (!digest) return std::unexpected(digest.error());
  for (const std::string& d : digests) {
    if (d == digest->digest) return Recorded::kAsRecorded;
  }
  return Recorded::kChanged;
}

}  // namespace qob::base::fs
