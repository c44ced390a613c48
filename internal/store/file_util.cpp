/*
 * Wraps reads of an open descriptor, checks names and paths, and inspects or changes directory
 * trees through an open base::fs::Root. Tree walks have two halves: WalkBelow opens the starting
 * directory, and a recursive helper lists it, hands each entry to the visitor and descends. Seal
 * runs on that walk and then treats the starting directory itself, which the visitor is not given.
 * Errors come back as return values, and no state is kept between calls.
 */
#include "internal/store/file_util.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "core/base/fs.hpp"
#include "core/base/path.hpp"
#include "core/base/quote.hpp"
#include "internal/manifest/manifest.hpp"

namespace qob::store::internal {

ReadFunc FdReader(int fd, std::string path) {
  return [fd, path = std::move(path)](char* buf, std::size_t size) -> base::Result<std::size_t> {
    for (;;) {
      // A short count is passed on as it is and 0 means end of file, so a caller reads until 0.
      // EINTR means a signal came before any byte was read, so trying again loses nothing.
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
  // Room for both parts and the slash, so the appends need no second allocation. The slash is
  // added even after ".", which would give "./a"; WalkOpenDir handles that case itself.
  path.reserve(dir.size() + 1 + name.size());
  path.append(dir);
  path += '/';
  path.append(name);
  return path;
}

bool HasErrno(const base::Error& err, int e) {
  if (const auto* pe = base::As<base::fs::PathError>(err)) return pe->errno_value == e;
  if (const auto* le = base::As<base::fs::LinkError>(err)) return le->errno_value == e;
  return false;
}

base::Error CheckPathText(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) {
    return base::Errorf("invalid path {}", base::Quote(path));
  }
  return {};
}

namespace {

// Walks below the directory open as dir, which is rel below root.
base::Error WalkOpenDir(const base::fs::Root& root, const base::fs::UniqueFd& dir,
                        const std::string& rel, const BelowFunc& visit) {
  // ReadDir takes over the descriptor it is given, while dir must stay open for the visitor, so a
  // duplicate is handed over. The two share one read position.
  base::fs::UniqueFd listed(::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0));
  if (!listed) return root.ErrorOf("open", rel, errno);
  base::Result<std::vector<base::fs::DirEntry>> entries =
      base::fs::ReadDir(std::move(listed), root.PathOf(rel));
  if (!entries) return base::fs::IsNotExist(entries.error()) ? base::Error() : entries.error();
  // The listing is complete before the first visit, so a visitor may remove or rename entries
  // without disturbing it.
  for (const base::fs::DirEntry& e : *entries) {
    const std::string child = rel == "." ? e.name : Child(rel, e.name);
    base::Error err = visit(dir.get(), child, e);
    // Tested before the general error check, or a skip would end the whole walk.
    if (err == base::fs::ErrSkipDir) continue;
    if (err) return err;
    if (!e.IsDir()) continue;
    // Opened beneath the root with no link allowed: a directory replaced by
    // a link since it was listed is an error, never followed.
    base::Result<base::fs::UniqueFd> sub = root.OpenFile(child, O_RDONLY | O_DIRECTORY);
    if (!sub) {
      if (base::fs::IsNotExist(sub.error())) continue;  // removed meanwhile
      return sub.error();
    }
    // Each level keeps its own directory open during the recursion, so a deep tree holds at least
    // one descriptor per level.
    if (base::Error sub_err = WalkOpenDir(root, *sub, child, visit)) return sub_err;
  }
  return {};
}

// The mode of name in the directory dir with every write bit taken, set
// when it had one; directories and regular files only.
base::Error SealAt(const base::fs::Root& root, int dir, const std::string& rel,
                   const std::string& name) {
  struct stat st;
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return root.ErrorOf("lstat", rel, errno);
  }
  if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return {};
  // The mask 07777 keeps the set-id and sticky bits in the new mode. For example 0755 becomes 0555
  // and 0644 becomes 0444, while a file already at 0444 needs no chmod.
  const mode_t mode = st.st_mode & 07777;
  if ((mode & 0222) == 0) return {};
  return root.Chmod(rel, mode & ~mode_t{0222});
}

}  // namespace

base::Result<base::fs::Root> OpenBelow(const std::string& home, std::string_view rel, bool create,
                                       mode_t mode) {
  base::Result<base::fs::Root> root =
      create ? base::fs::Root::Create(home, mode) : base::fs::Root::Open(home);
  if (!root) return std::unexpected(root.error());
  if (create) {
    if (base::Error err = root->MkdirAll(rel, mode)) return std::unexpected(err);
  }
  return root->OpenDir(rel);
}

base::Result<bool> Exists(const base::fs::Root& root, std::string_view rel) {
  base::Result<std::optional<struct stat>> st = root.Lstat(rel);
  if (st) return st->has_value();
  const base::fs::PathError* pe = base::As<base::fs::PathError>(st.error());
  // With "a/b" where a is a regular file, lstat fails with ENOTDIR, and nothing can exist at that
  // path.
  if (pe != nullptr && pe->errno_value == ENOTDIR) return false;
  return std::unexpected(st.error());
}

base::Error MkdirUnder(const base::fs::Root& root, std::string_view rel, mode_t mode) {
  // Each level is made by name in its parent, opened in turn with no link.
  base::Result<base::fs::Root> dir = root.OpenDir(".");
  if (!dir) return dir.error();
  // For "a/b" the first round takes "a" and sets start to 2; the second finds no slash, takes "b"
  // and sets start to 4, past the end. An empty rel creates nothing.
  size_t start = 0;
  while (start < rel.size()) {
    size_t end = rel.find('/', start);
    if (end == std::string_view::npos) end = rel.size();
    const std::string_view name = rel.substr(start, end - start);
    start = end + 1;
    // Looked up before MkdirAll, since afterwards a new directory cannot be told from an old one,
    // whose mode must stay as it was.
    base::Result<std::optional<struct stat>> existed = dir->Lstat(name);
    if (!existed) return existed.error();
    // Also refuses an existing element that is no directory.
    if (base::Error err = dir->MkdirAll(name, mode)) return err;
    // The file-creation mask may have taken bits away from a new one.
    if (!*existed) {
      // With mode 0755 and a mask of 0077, the directory may start as 0700; this brings it to
      // 0755.
      if (base::Error err = dir->Chmod(name, mode)) return err;
    }
    base::Result<base::fs::Root> next = dir->OpenDir(name);
    if (!next) return next.error();
    *dir = std::move(*next);
  }
  return {};
}

base::Error WalkBelow(const base::fs::Root& root, std::string_view rel, const BelowFunc& visit) {
  base::Result<base::fs::UniqueFd> dir = root.OpenFile(rel, O_RDONLY | O_DIRECTORY);
  if (!dir) return base::fs::IsNotExist(dir.error()) ? base::Error() : dir.error();
  return WalkOpenDir(root, *dir, std::string(rel), visit);
}

base::Error Seal(const base::fs::Root& root, std::string_view rel) {
  base::Error err =
      WalkBelow(root, rel, [&](int dir, const std::string& path, const base::fs::DirEntry& e) {
        return SealAt(root, dir, path, e.name);
      });
  if (err) return err;
  // The walk reports success for a missing rel, so this lookup is what turns that case into
  // ENOENT.
  base::Result<std::optional<struct stat>> st = root.Lstat(rel);
  if (!st) return st.error();
  if (!*st) return root.ErrorOf("lstat", rel, ENOENT);
  const mode_t mode = (*st)->st_mode & 07777;
  return (mode & 0222) == 0 ? base::Error() : root.Chmod(rel, mode & ~mode_t{0222});
}

base::Error WithWritableDir(const base::fs::Root& root, std::string_view rel,
                            const std::function<base::Error()>& change) {
  base::Result<std::optional<struct stat>> st = root.Lstat(rel);
  if (!st) return st.error();
  if (!*st) return root.ErrorOf("lstat", rel, ENOENT);
  const mode_t mode = (*st)->st_mode & 07777;
  if ((mode & 0200) != 0) return change();
  if (base::Error err = root.Chmod(rel, mode | 0200)) return err;
  base::Error err = change();
  // Runs even when change failed, whose error then takes precedence. The mode goes back by name,
  // for example 0555 to 0755 and back, so change must leave rel at its path.
  base::Error back = root.Chmod(rel, mode);
  return err ? err : back;
}

}  // namespace qob::store::internal
