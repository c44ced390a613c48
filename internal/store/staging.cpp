/*
 * Creates private working directories under the cache home's staging root, holds each for the life
 * of its Staging object, and clears out those that nobody holds any more. NewStaging runs the
 * clean-up first and then creates. The hold is what separates live directories from leftovers, so
 * Remove deletes the directory before it lets the hold go. The two forms of RemoveStaleStaging
 * differ only in whose FreedSpace does the counting.
 */
#include "internal/store/staging.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/base/path.hpp"
#include "internal/store/file_util.hpp"

namespace qob::store {
namespace {

constexpr std::string_view kStagingDirName = "staging";

// Earlier versions held a staging directory through a lock file beside it;
// one that nobody holds guards nothing any more.
constexpr std::string_view kOldLockSuffix = ".lock";

base::Error removeOldLockFile(const base::fs::Root& root, const std::string& name) {
  base::Result<base::fs::UniqueFd> lock = root.OpenFile(name, O_RDONLY);
  if (!lock) return base::fs::IsNotExist(lock.error()) ? base::Error() : lock.error();
  int rc;
  do {
    // Does not wait: a lock held elsewhere answers EWOULDBLOCK at once, and only a signal's
    // interruption is retried.
    rc = ::flock(lock->get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0 && errno == EWOULDBLOCK) return {};  // an older qob still runs with it
  if (rc != 0) return base::fs::MakePathError("flock", root.PathOf(name), errno);
  return root.Remove(name);
}

}  // namespace

std::string StagingRoot(const std::string& cache_home) {
  return base::path::Join({cache_home, kStagingDirName});
}

base::Result<Staging> Staging::Create(const std::string& cache_home, std::string_view prefix) {
  base::Result<base::fs::Root> root = internal::OpenBelow(cache_home, kStagingDirName, true, 0700);
  if (!root) return std::unexpected(root.error());
  base::Result<base::fs::HeldDir> dir = base::fs::HeldDir::Create(*root, prefix);
  if (!dir) return std::unexpected(dir.error());
  Staging s;
  s.root_ = std::move(*root);
  s.dir_ = std::move(*dir);
  return s;
}

Staging& Staging::operator=(Staging&& other) noexcept {
  if (this != &other) {
    // The directory held so far is removed first; overwriting the members would lose its name.
    Remove();
    root_ = std::move(other.root_);
    dir_ = std::move(other.dir_);
  }
  return *this;
}

Staging::~Staging() { Remove(); }

void Staging::Remove() {
  // Nothing to remove for a default-built, moved-from or already cleared object.
  if (dir_.Path().empty()) return;
  // The directory goes while it is still held.
  (void)root_.RemoveAll(dir_.Name());
  dir_ = base::fs::HeldDir();
}

base::Result<StaleStaging> RemoveStaleStaging(const std::string& cache_home, bool dry_run) {
  base::fs::FreedSpace freed;
  return RemoveStaleStaging(cache_home, dry_run, freed);
}

base::Result<StaleStaging> RemoveStaleStaging(const std::string& cache_home, bool dry_run,
                                              base::fs::FreedSpace& freed) {
  StaleStaging out;
  base::Result<base::fs::Root> root = internal::OpenBelow(cache_home, kStagingDirName, false);
  if (!root) {
    if (base::fs::IsNotExist(root.error())) return out;
    return std::unexpected(root.error());
  }
  base::Error err = base::fs::ForEachAbandoned(root->Path(), "", [&](const std::string& path) {
    out.Removed.push_back(path);
    // Counted before the removal, while the files are still there to measure, and in a dry run
    // too.
    out.Bytes += freed.RemoveTree(path);
    return dry_run ? base::Error() : root->RemoveAll(base::path::Base(path));
  });
  if (err) return std::unexpected(err);
  // Old lock files are dealt with only in a real run, and they are not listed in Removed.
  if (dry_run) return out;
  base::Result<std::vector<base::fs::DirEntry>> entries = base::fs::ReadDir(root->Path());
  if (!entries) {
    // The root may have gone since the first pass, which leaves no lock files to look for.
    if (base::fs::IsNotExist(entries.error())) return out;
    return std::unexpected(entries.error());
  }
  for (const base::fs::DirEntry& e : *entries) {
    if (!e.IsRegular() || !e.name.ends_with(kOldLockSuffix)) continue;
    if (base::Error err = removeOldLockFile(*root, e.name)) return std::unexpected(err);
  }
  return out;
}

base::Result<Staging> NewStaging(const std::string& cache_home, std::string_view prefix) {
  (void)RemoveStaleStaging(cache_home);
  return Staging::Create(cache_home, prefix);
}

}  // namespace qob::store
