#include "internal/store/staging.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "core/base/path.hpp"
#include "core/base/random.hpp"

namespace qob::store {
namespace {

constexpr std::string_view kLockSuffix = ".lock";

// Whether path names the very file that fd has open.
bool namesOpenFile(const std::string& path, int fd) {
  struct stat by_path {};
  struct stat by_fd {};
  return ::lstat(path.c_str(), &by_path) == 0 && ::fstat(fd, &by_fd) == 0 &&
         by_path.st_dev == by_fd.st_dev && by_path.st_ino == by_fd.st_ino;
}

int flockRetrying(int fd, int op) {
  int rc = 0;
  do {
    rc = ::flock(fd, op);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

// Who holds a staging directory's lock file.
enum class Holder { kLive, kNobody, kNoLockFile };

struct HoldResult {
  Holder holder = Holder::kLive;
  base::fs::UniqueFd lock{};  // held when holder is kNobody
};

// Tries to take the lock of lock_path without waiting. A lock file that
// changed while it was taken (its holder removed it on the way out) counts
// as held: what it guarded is its holder's business.
base::Result<HoldResult> tryHold(const std::string& lock_path) {
  base::Result<base::fs::UniqueFd> fd = base::fs::Open(lock_path, O_RDWR | O_NOFOLLOW);
  if (!fd) {
    if (base::fs::IsNotExist(fd.error())) return HoldResult{.holder = Holder::kNoLockFile};
    return std::unexpected(fd.error());
  }
  if (flockRetrying(fd->get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return HoldResult{};
    return std::unexpected(base::fs::MakePathError("flock", lock_path, errno));
  }
  if (!namesOpenFile(lock_path, fd->get())) return HoldResult{};
  return HoldResult{.holder = Holder::kNobody, .lock = std::move(*fd)};
}

// The bytes that removing the regular files below dir frees (most are hard
// links to blobs, which free nothing while the blob stays).
int64_t regularBytes(const std::string& dir, FreedSpace& freed) {
  int64_t bytes = 0;
  (void)base::fs::Walk(dir, [&](const std::string& rel, const base::fs::DirEntry& e) {
    struct stat st {};
    if (e.IsRegular() && ::lstat(base::path::Join({dir, rel}).c_str(), &st) == 0) {
      bytes += freed.Remove(st);
    }
    return base::Error();
  });
  return bytes;
}

base::Error unlinkIgnoringMissing(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return base::fs::MakePathError("remove", path, errno);
  }
  return {};
}

}  // namespace

std::string StagingRoot(const std::string& cache_home) {
  return base::path::Join({cache_home, "staging"});
}

base::Result<Staging> Staging::Create(const std::string& cache_home, std::string_view prefix) {
  const std::string root = StagingRoot(cache_home);
  if (base::Error err = base::fs::MkdirAll(root, 0700)) return std::unexpected(err);
  for (;;) {
    const std::string dir = base::path::Join({root, std::string(prefix) + base::RandomHex(8)});
    const std::string lock_path = dir + std::string(kLockSuffix);
    base::Result<base::fs::UniqueFd> fd =
        base::fs::Open(lock_path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (!fd && base::fs::IsExist(fd.error())) continue;  // a name in use: draw another
    if (!fd) return std::unexpected(fd.error());
    if (flockRetrying(fd->get(), LOCK_EX) != 0) {
      base::Error err = base::fs::MakePathError("flock", lock_path, errno);
      ::unlink(lock_path.c_str());
      return std::unexpected(err);
    }
    // A sweep may have taken the fresh lock file for a leftover and removed
    // it before it was locked here: then the lock guards nothing.
    if (!namesOpenFile(lock_path, fd->get())) continue;
    if (::mkdir(dir.c_str(), 0700) != 0) {
      base::Error err = base::fs::MakePathError("mkdir", dir, errno);
      ::unlink(lock_path.c_str());
      return std::unexpected(err);
    }
    Staging s;
    s.path_ = dir;
    s.lock_ = std::move(*fd);
    return s;
  }
}

Staging& Staging::operator=(Staging&& other) noexcept {
  if (this != &other) {
    Remove();
    path_ = std::move(other.path_);
    lock_ = std::move(other.lock_);
    other.path_.clear();
  }
  return *this;
}

Staging::~Staging() { Remove(); }

void Staging::Remove() {
  if (path_.empty()) return;
  // The directory goes first, while the lock still says it is in use.
  (void)base::fs::RemoveAll(path_);
  ::unlink((path_ + std::string(kLockSuffix)).c_str());
  path_.clear();
  lock_ = base::fs::UniqueFd();
}

base::Result<StaleStaging> RemoveStaleStaging(const std::string& cache_home, bool dry_run) {
  FreedSpace freed;
  return RemoveStaleStaging(cache_home, dry_run, freed);
}

base::Result<StaleStaging> RemoveStaleStaging(const std::string& cache_home, bool dry_run,
                                              FreedSpace& freed) {
  const std::string root = StagingRoot(cache_home);
  base::Result<std::vector<base::fs::DirEntry>> entries = base::fs::ReadDir(root);
  if (!entries) {
    if (base::fs::IsNotExist(entries.error())) return StaleStaging{};
    return std::unexpected(entries.error());
  }
  std::set<std::string> dirs;
  for (const base::fs::DirEntry& e : *entries) {
    if (e.IsDir()) dirs.insert(e.name);
  }
  StaleStaging out;
  for (const base::fs::DirEntry& e : *entries) {
    const std::string path = base::path::Join({root, e.name});
    if (e.IsDir()) {
      const std::string lock_path = path + std::string(kLockSuffix);
      base::Result<HoldResult> held = tryHold(lock_path);
      if (!held) return std::unexpected(held.error());
      if (held->holder == Holder::kLive) continue;
      out.Removed.push_back(path);
      out.Bytes += regularBytes(path, freed);
      if (dry_run) continue;
      if (base::Error err = base::fs::RemoveAll(path)) return std::unexpected(err);
      if (held->holder == Holder::kNobody) {
        if (base::Error err = unlinkIgnoringMissing(lock_path)) return std::unexpected(err);
      }
      continue;
    }
    // A lock file without its directory: left by a process that ended
    // between the two, unless its owner is about to make the directory,
    // which it does only once it holds the lock.
    if (dry_run || !e.name.ends_with(kLockSuffix) ||
        dirs.contains(e.name.substr(0, e.name.size() - kLockSuffix.size()))) {
      continue;
    }
    base::Result<HoldResult> held = tryHold(path);
    if (!held) return std::unexpected(held.error());
    struct stat st {};
    const std::string dir = path.substr(0, path.size() - kLockSuffix.size());
    if (held->holder == Holder::kNobody && ::lstat(dir.c_str(), &st) != 0) {
      if (base::Error err = unlinkIgnoringMissing(path)) return std::unexpected(err);
    }
  }
  return out;
}

base::Result<Staging> NewStaging(const std::string& cache_home, std::string_view prefix) {
  (void)RemoveStaleStaging(cache_home);
  return Staging::Create(cache_home, prefix);
}

}  // namespace qob::store
