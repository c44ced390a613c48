/*
 * Wraps the POSIX file calls: UniqueFd owns descriptors, failures become errors that carry their
 * errno as a payload, and RetryEintr repeats calls that a signal interrupted. Open underlies
 * reading, writing, temporary files and lock files, and makes their descriptors close-on-exec.
 * WriteFileAtomic builds on CreateTemp, WriteAll and Rename, in that order. ReadDir returns sorted
 * entries, and Walk uses their types to visit a tree without descending into links. RemoveAll
 * hands over to RemoveAt, which works down from directory descriptors.
 */
#include "core/base/fs.hpp"

#include <dirent.h>
#include <fcntl.h>

#ifdef __linux__
#include <linux/fs.h>
#include <sys/ioctl.h>
#endif

#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/base/fs_by_path.hpp"
#include "core/base/path.hpp"

namespace qob::base::fs {
namespace {

// Calls f until it does not fail with EINTR.
template <class F>
auto RetryEintr(F f) {
  // Only -1 with EINTR repeats, so f must report failure in that way and be repeatable. Other
  // failures return with errno still set for the caller.
  while (true) {
    auto r = f();
    if (r != -1 || errno != EINTR) return r;
  }
}

// A random decimal suffix for temporary names.
std::string RandomSuffix() {
  uint32_t value = 0;
  if (getrandom(&value, sizeof value, 0) != sizeof value) {
    // The kernel's generator does not fail for four bytes; a clock value is
    // still unlikely to collide, and collisions are retried.
    value = static_cast<uint32_t>(clock()) ^ static_cast<uint32_t>(getpid());
  }
  return std::to_string(value);
}

// The directory part and the pattern split at its last star.
struct TempName {
  std::string prefix;  // directory and pattern before the star
  std::string suffix;  // pattern after the star
};

Result<TempName> SplitPattern(std::string_view op, const std::string& dir,
                              std::string_view pattern) {
  // A slash would let the file land outside dir, so such a pattern is refused.
  if (pattern.find('/') != std::string_view::npos) {
    return std::unexpected(Errorf("{} {}: {}", op, pattern, ErrPatternHasSeparator));
  }
  std::string base = dir;
  if (base.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    base = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
  }
  if (base.back() != '/') base.push_back('/');
  TempName name;
  // The last star counts: "a*b*c" in "/d" gives the prefix "/d/a*b" and the suffix "c". Without a
  // star the random part goes at the end.
  if (const size_t star = pattern.rfind('*'); star != std::string_view::npos) {
    name.prefix = base + std::string(pattern.substr(0, star));
    name.suffix = std::string(pattern.substr(star + 1));
  } else {
    name.prefix = base + std::string(pattern);
  }
  return name;
}

constexpr int kTempAttempts = 10000;

// Removes the entry name of the directory open as dir_fd, and everything
// under it when it is a directory; shown is its path for messages.
Error RemoveAt(int dir_fd, const std::string& name, const std::string& shown) {
  // A plain unlink comes first, so files and links need no further look; only EISDIR and EPERM
  // lead on to the directory steps. An entry that is already gone counts as removed, here and
  // below.
  if (RetryEintr([&] { return unlinkat(dir_fd, name.c_str(), 0); }) == 0) return {};
  const int unlink_errno = errno;
  if (unlink_errno == ENOENT) return {};
  if (unlink_errno != EISDIR && unlink_errno != EPERM) {
    return MakePathError("unlinkat", shown, unlink_errno);
  }
  // EPERM is what unlink of a directory gives on some file systems; check.
  struct stat st;
  if (RetryEintr([&] { return fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW); }) != 0) {
    if (errno == ENOENT) return {};
    return MakePathError("lstat", shown, errno);
  }
  // For anything but a directory the unlink error was the real reason, so the errno saved from it
  // is reported.
  if (!S_ISDIR(st.st_mode)) return MakePathError("unlinkat", shown, unlink_errno);

  // O_NOFOLLOW makes this fail if the directory was swapped for a link since the check, so the
  // link's target is not emptied.
  const int fd = RetryEintr([&] {
    return openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  });
  if (fd < 0) {
    if (errno == ENOENT) return {};
    return MakePathError("open", shown, errno);
  }
  UniqueFd owned(fd);
  // Collect the names first: removing while reading a directory may skip
  // entries.
  std::vector<std::string> names;
  {
    // closedir also closes the stream's descriptor, so the stream gets a duplicate and fd stays
    // open for removing the children.
    DIR* d = fdopendir(dup(fd));
    if (d == nullptr) return MakePathError("fdopendir", shown, errno);
    // readdir returns null both at the end and on failure. Only errno tells them apart, so it is
    // cleared before each call.
    errno = 0;
    while (dirent* e = readdir(d)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
        names.emplace_back(e->d_name);
      }
      errno = 0;
    }
    const int read_errno = errno;
    closedir(d);
    if (read_errno != 0) return MakePathError("readdirent", shown, read_errno);
  }
  // Children are removed relative to fd, so renaming a parent directory meanwhile does not
  // redirect the removal. The first error ends it and leaves the remaining entries in place.
  for (const std::string& child : names) {
    if (Error err = RemoveAt(fd, child, shown + "/" + child)) return err;
  }
  if (RetryEintr([&] { return unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR); }) != 0 &&
      errno != ENOENT) {
    return MakePathError("unlinkat", shown, errno);
  }
  return {};
}

// Returns 0 for a type the file system did not record, which ReadDir takes as the signal to ask
// for it.
mode_t TypeOfDirent(unsigned char d_type) {
  switch (d_type) {
    case DT_REG:
      return S_IFREG;
    case DT_DIR:
      return S_IFDIR;
    case DT_LNK:
      return S_IFLNK;
    case DT_FIFO:
      return S_IFIFO;
    case DT_SOCK:
      return S_IFSOCK;
    case DT_CHR:
      return S_IFCHR;
    case DT_BLK:
      return S_IFBLK;
    default:
      return 0;
  }
}

std::string ChildPath(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// Walks the directory at full (shown to visit as rel) whose own visit has
// already happened.
Error WalkDir(const std::string& full, const std::string& rel,
              const std::function<Error(const std::string&, const DirEntry&)>& visit) {
  // The whole listing is read and its descriptor closed before the first visit, so depth costs no
  // open descriptors, and entries added to this directory later are not visited.
  Result<std::vector<DirEntry>> entries = ReadDir(full);
  if (!entries) return entries.error();
  for (const DirEntry& entry : *entries) {
    const std::string child_rel = rel.empty() ? entry.name : rel + "/" + entry.name;
    Error err = visit(child_rel, entry);
    if (err) {
      // For a directory, continue passes over its contents only. For a file, returning success
      // ends this directory, and the caller's loop goes on with the next sibling.
      if (err == ErrSkipDir) {
        if (entry.IsDir()) continue;
        return {};  // a file asks to skip the rest of its directory
      }
      return err;
    }
    if (entry.IsDir()) {
      if (Error sub = WalkDir(ChildPath(full, entry.name), child_rel, visit)) return sub;
    }
  }
  return {};
}

}  // namespace

std::string ErrnoText(int errno_value) {
  const char* text = strerrordesc_np(errno_value);
  if (text == nullptr) return fmt::format("errno {}", errno_value);
  std::string reason(text);
  // Lowers the first letter so that the text reads well after a colon: "No such file or directory"
  // becomes "no such file or directory".
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] += 'a' - 'A';
  return reason;
}

Error MakePathError(std::string_view op, std::string_view path, int errno_value) {
  return WithPayload(fmt::format("{} {}: {}", op, path, ErrnoText(errno_value)),
                     PathError{std::string(op), std::string(path), errno_value});
}

Error MakeLinkError(std::string_view op, std::string_view from, std::string_view to,
                    int errno_value) {
  return WithPayload(fmt::format("{} {} {}: {}", op, from, to, ErrnoText(errno_value)),
                     LinkError{std::string(op), std::string(from), std::string(to), errno_value});
}

namespace {
int ErrnoOf(const Error& err) {
  if (const PathError* p = As<PathError>(err)) return p->errno_value;
  if (const LinkError* l = As<LinkError>(err)) return l->errno_value;
  // 0 means that neither payload was found; it matches no errno, so both predicates below answer
  // false.
  return 0;
}
}  // namespace

bool IsNotExist(const Error& err) {
  const int e = ErrnoOf(err);
  // ENOTDIR means that an element before the last is not a directory, so nothing can exist at the
  // path either.
  return e == ENOENT || e == ENOTDIR;
}

bool IsExist(const Error& err) {
  const int e = ErrnoOf(err);
  // ENOTEMPTY is included because renaming a directory onto one that has entries may report it
  // instead of EEXIST.
  return e == EEXIST || e == ENOTEMPTY;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

UniqueFd::UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Without this test a self-move would close the descriptor and then keep its number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

int UniqueFd::release() { return std::exchange(fd_, -1); }

Error UniqueFd::Close(std::string_view path) {
  if (fd_ < 0) return {};
  // close is not retried on EINTR: on Linux the descriptor is gone either
  // way, and a retry could close another thread's new descriptor.
  if (::close(release()) != 0 && errno != EINTR) return MakePathError("close", path, errno);
  return {};
}

Result<UniqueFd> Open(const std::string& path, int flags, mode_t mode) {
  const int fd = RetryEintr([&] { return ::open(path.c_str(), flags | O_CLOEXEC, mode); });
  if (fd < 0) return std::unexpected(MakePathError("open", path, errno));
  return UniqueFd(fd);
}

Result<UniqueFd> OpenRead(const std::string& path, int flags) {
  // O_TMPFILE holds O_DIRECTORY's bit, which a reader may ask for: only
  // its own bit counts.
  constexpr int kWrites =
      O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND | (O_TMPFILE & ~O_DIRECTORY);
  // Flags that could write or create are refused with EINVAL before the file is touched.
  if ((flags & kWrites) != 0) return std::unexpected(MakePathError("open", path, EINVAL));
  return Open(path, flags | O_RDONLY);
}

Error WriteAll(int fd, std::string_view data, std::string_view path) {
  while (!data.empty()) {
    // write may take only part of the data; the loop goes on with the rest.
    const ssize_t n = RetryEintr([&] { return ::write(fd, data.data(), data.size()); });
    if (n < 0) return MakePathError("write", path, errno);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Error CopyContent(int src, const std::string& src_path, int dst, const std::string& dst_path) {
#ifdef FICLONE
  // A clone shares the blocks of the whole source, whatever the offsets. The ways below start at
  // the current offsets, so all of them agree only when src is at its start and dst is empty. Any
  // clone failure just moves on to them.
  if (::ioctl(dst, FICLONE, src) == 0) return {};
#endif
#ifdef __linux__
  for (bool first = true;; first = false) {
    // Null offsets make the kernel advance both descriptors' own positions, so each round
    // continues where the last one ended; one call asks for at most 1 GiB.
    const ssize_t n =
        RetryEintr([&] { return ::copy_file_range(src, nullptr, dst, nullptr, 1 << 30, 0); });
    if (n == 0) return {};
    if (n > 0) continue;
    // Refused before any byte moved: this pair of files needs plain reads.
    const bool unsupported = errno == EXDEV || errno == EINVAL || errno == ENOSYS ||
                             errno == EOPNOTSUPP || errno == EBADF || errno == EPERM;
    if (!first || !unsupported) return MakePathError("write", dst_path, errno);
    break;
  }
#endif
  constexpr size_t kBuffer = 256 * 1024;
  auto buf = std::make_unique<char[]>(kBuffer);
  while (true) {
    const ssize_t n = RetryEintr([&] { return ::read(src, buf.get(), kBuffer); });
    if (n < 0) return MakePathError("read", src_path, errno);
    if (n == 0) return {};
    if (Error err = WriteAll(dst, std::string_view(buf.get(), static_cast<size_t>(n)), dst_path)) {
      return err;
    }
  }
}

Result<std::string> ReadFile(const std::string& path, int open_flags) {
  Result<UniqueFd> fd = Open(path, O_RDONLY | open_flags);
  if (!fd) return std::unexpected(fd.error());
  std::string data;
  struct stat st;
  size_t capacity = 512;
  if (fstat(fd->get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    // A 100-byte file gets 101 bytes: the first read can fill 100 and the next finds the end in
    // the spare byte, with no doubling. Files that report size 0 start at 512.
    capacity = static_cast<size_t>(st.st_size) + 1;  // +1 to see the end at once
  }
  data.resize(capacity);
  size_t used = 0;
  while (true) {
    // The buffer must grow before it is full, since a read into no space returns 0 and would pass
    // for the end of the file.
    if (used == data.size()) data.resize(data.size() * 2);
    const ssize_t n =
        RetryEintr([&] { return ::read(fd->get(), data.data() + used, data.size() - used); });
    if (n < 0) return std::unexpected(MakePathError("read", path, errno));
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  data.resize(used);
  return data;
}

Error WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  // Truncates in place, so a failure later can leave a partial file. mode applies only to a new
  // file, less the umask.
  Result<UniqueFd> fd = Open(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (!fd) return fd.error();
  if (Error err = WriteAll(fd->get(), data, path)) return err;
  return fd->Close(path);
}

Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  // Built by appending: g++ 12 warns falsely (-Wrestrict) on "." + string.
  std::string pattern = ".";
  // For "/d/app" the temporary file is "/d/.app.tmp" plus digits. Sharing the target's directory
  // normally keeps the final rename within one file system, which rename requires.
  pattern += base::path::Base(path);
  pattern += ".tmp*";
  Result<TempFile> temp = CreateTemp(base::path::Dir(path), pattern);
  if (!temp) return temp.error();
  // From here on every failure removes the temporary file.
  auto fail = [&](Error err) {
    // Assigning an empty UniqueFd closes the file; after a completed Close there is nothing left
    // to close.
    temp->fd = UniqueFd();
    ::unlink(temp->path.c_str());
    return err;
  };
  const int fd = temp->fd.get();
  if (Error err = WriteAll(fd, data, temp->path)) return fail(err);
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (RetryEintr([&] { return ::fsync(fd); }) != 0) {
    return fail(MakePathError("sync", temp->path, errno));
  }
  // CreateTemp makes the file 0600; fchmod then sets mode exactly, without the umask, before the
  // file appears under its final name.
  if (RetryEintr([&] { return ::fchmod(fd, mode); }) != 0) {
    return fail(MakePathError("chmod", temp->path, errno));
  }
  if (Error err = temp->fd.Close(temp->path)) return fail(err);
  if (Error err = Rename(temp->path, path)) return fail(err);
  return {};
}

Result<TempFile> CreateTemp(const std::string& dir, std::string_view pattern) {
  Result<TempName> name = SplitPattern("createtemp", dir, pattern);
  if (!name) return std::unexpected(name.error());
  for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
    std::string candidate = name->prefix + RandomSuffix() + name->suffix;
    // O_EXCL fails on a name already taken, even by a dangling link, so an existing file is never
    // opened. Only that failure tries another suffix.
    Result<UniqueFd> fd = Open(candidate, O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd) return TempFile{std::move(*fd), std::move(candidate)};
    if (!IsExist(fd.error())) return std::unexpected(fd.error());
  }
  return std::unexpected(MakePathError("createtemp", name->prefix + "*" + name->suffix, EEXIST));
}

Error MkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  // stat follows links, so a link to a directory is accepted as an existing directory.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return MakePathError("mkdir", path, ENOTDIR);
  }
  // Create the parent first: everything before the last element.
  size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  // For "/a/b/", end stops after "/a/b" and slash moves back to 2, so the recursion gets "/a". For
  // "/a" slash reaches 0 and the recursion ends.
  size_t slash = end;
  while (slash > 0 && path[slash - 1] != '/') --slash;
  while (slash > 0 && path[slash - 1] == '/') --slash;
  if (slash > 0) {
    if (Error err = MkdirAll(path.substr(0, slash), mode)) return err;
  }
  if (RetryEintr([&] { return ::mkdir(path.c_str(), mode); }) != 0) {
    const int mkdir_errno = errno;
    // Someone else may have made it meanwhile; a directory is fine.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return MakePathError("mkdir", path, mkdir_errno);
  }
  return {};
}

Error RemoveAll(const std::string& path) {
  // An empty path removes nothing and succeeds, rather than standing for the working directory.
  if (path.empty()) return {};
  // Act on the entry itself: "link/" would otherwise resolve the link.
  std::string entry = path;
  while (entry.size() > 1 && entry.back() == '/') entry.pop_back();
  // Refuse "." and "..": removing the working directory or a parent is
  // never meant.
  if (const std::string last = base::path::Base(entry); last == "." || last == "..") {
    return MakePathError("RemoveAll", path, EINVAL);
  }
  return RemoveAt(AT_FDCWD, entry, path);
}

Error RenameNoReplace(const std::string& from, const std::string& to) {
  if (RetryEintr([&] {
        // The kernel checks and renames in one step, so no other process can create the target in
        // between. An existing target gives EEXIST, which IsExist recognizes.
        return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
      }) != 0)
    return MakeLinkError("rename", from, to, errno);
  return {};
}

Error Rename(const std::string& from, const std::string& to) {
  if (RetryEintr([&] { return ::rename(from.c_str(), to.c_str()); }) != 0) {
    return MakeLinkError("rename", from, to, errno);
  }
  return {};
}

bool DirEntry::IsDir() const { return S_ISDIR(type); }
bool DirEntry::IsRegular() const { return S_ISREG(type); }
bool DirEntry::IsSymlink() const { return S_ISLNK(type); }

Result<std::vector<DirEntry>> ReadDir(const std::string& path) {
  Result<UniqueFd> fd = Open(path, O_RDONLY | O_DIRECTORY);
  if (!fd) return std::unexpected(fd.error());
  return ReadDir(std::move(*fd), path);
}

Result<std::vector<DirEntry>> ReadDir(UniqueFd fd, const std::string& path) {
  // The stream takes over the descriptor only on success, so release comes after the check; on
  // failure UniqueFd still closes it.
  DIR* d = fdopendir(fd.get());
  if (d == nullptr) return std::unexpected(MakePathError("fdopendir", path, errno));
  fd.release();  // the stream owns it now
  std::vector<DirEntry> entries;
  errno = 0;
  while (dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
      entries.push_back({e->d_name, TypeOfDirent(e->d_type)});
    }
    errno = 0;
  }
  const int read_errno = errno;
  // The type from the directory itself is lstat's; file systems that do not
  // record it are asked per entry.
  Error stat_err;
  // erase already returns the next entry, so the iterator advances only past entries that are
  // kept. The stream stays open until after this loop because dirfd supplies the base for the
  // lookups.
  for (auto it = entries.begin(); it != entries.end();) {
    if (it->type == 0) {
      struct stat st;
      if (fstatat(dirfd(d), it->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) {  // removed since it was listed
          it = entries.erase(it);
          continue;
        }
        stat_err = MakePathError("lstat", ChildPath(path, it->name), errno);
        break;
      }
      it->type = st.st_mode & S_IFMT;
    }
    ++it;
  }
  closedir(d);
  if (read_errno != 0) return std::unexpected(MakePathError("readdirent", path, read_errno));
  if (stat_err) return std::unexpected(stat_err);
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

Error Walk(const std::string& root,
           const std::function<Error(const std::string& rel, const DirEntry& entry)>& visit) {
  struct stat st;
  // lstat keeps a root that is itself a link from being followed: it is visited once, with an
  // empty relative path, and not entered.
  if (::lstat(root.c_str(), &st) != 0) return MakePathError("lstat", root, errno);
  const DirEntry top{base::path::Base(root), st.st_mode & S_IFMT};
  Error err = visit("", top);
  if (err) return err == ErrSkipDir ? Error() : err;
  if (!top.IsDir()) return {};
  return WalkDir(root, "", visit);
}

Result<Flock> Flock::Lock(const std::string& path, Mode mode, bool wait) {
  // Creates the lock file if needed. flock locks belong to the open file, so two calls on one path
  // conflict even within one process.
  Result<UniqueFd> fd = Open(path, O_RDWR | O_CREAT, 0644);
  if (!fd) return std::unexpected(fd.error());
  const int op = (mode == Mode::kShared ? LOCK_SH : LOCK_EX) | (wait ? 0 : LOCK_NB);
  if (RetryEintr([&] { return ::flock(fd->get(), op); }) != 0) {
    // A lock held elsewhere is not an error for TryAcquire: the result is an empty Flock, which
    // the caller must tell apart from a held one.
    if (!wait && errno == EWOULDBLOCK) return Flock();
    return std::unexpected(MakePathError("flock", path, errno));
  }
  return Flock(std::move(*fd), path);
}

Result<Flock> Flock::Acquire(const std::string& path, Mode mode) { return Lock(path, mode, true); }

Result<Flock> Flock::TryAcquire(const std::string& path, Mode mode) {
  return Lock(path, mode, false);
}

Error Flock::Release() {
  if (!fd_) return {};
  Error unlock_err;
  // Unlocks explicitly because a descriptor inherited by a child process would otherwise keep the
  // lock after this one is closed.
  if (RetryEintr([&] { return ::flock(fd_.get(), LOCK_UN); }) != 0) {
    unlock_err = MakePathError("flock", path_, errno);
  }
  // The close happens even when unlocking failed, and the unlock error takes precedence.
  // Afterwards fd_ is empty, so a second Release does nothing.
  Error close_err = fd_.Close(path_);
  return unlock_err ? unlock_err : close_err;
}

}  // namespace qob::base::fs
