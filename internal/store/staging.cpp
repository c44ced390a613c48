#include "internal/store/staging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/base/path.hpp"

namespace qob::store {
namespace {

// Earlier versions held a staging directory through a lock file beside it;
// one that nobody holds guards nothing any more.
constexpr std::string_view kOldLockSuffix = ".lock";

base::Error removeOldLockFile(const std::string& path) {
  base::Result<base::fs::Flock> lock =
      base::fs::Flock::TryAcquire(path, base::fs::Flock::Mode::kExclusive);
  if (!lock) return base::fs::IsNotExist(lock.error()) ? base::Error() : lock.error();
  if (!*lock) return {};  // an older qob still runs with it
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
  base::Result<base::fs::HeldDir> dir = base::fs::HeldDir::Create(root, prefix);
  if (!dir) return std::unexpected(dir.error());
  Staging s;
  s.dir_ = std::move(*dir);
  return s;
}

Staging& Staging::operator=(Staging&& other) noexcept {
  if (this != &other) {
    Remove();
    dir_ = std::move(other.dir_);
  }
  return *this;
}

Staging::~Staging() { Remove(); }

void Staging::Remove() {
  if (dir_.Path().empty()) return;
  // The directory goes while it is still held.
  (void)base::fs::RemoveAll(dir_.Path());
  dir_ = base::fs::HeldDir();
}

base::Result<StaleStaging> RemoveStaleStaging(const std::string& cache_home, bool dry_run) {
  base::fs::FreedSpace freed;
  return RemoveStaleStaging(cache_home, dry_run, freed);
}

base::Result<StaleStaging> RemoveStaleStaging(const std::string& cache_home, bool dry_run,
                                              base::fs::FreedSpace& freed) {
  const std::string root = StagingRoot(cache_home);
  StaleStaging out;
  base::Error err = base::fs::ForEachAbandoned(root, "", [&](const std::string& path) {
    out.Removed.push_back(path);
    out.Bytes += freed.RemoveTree(path);
    return dry_run ? base::Error() : base::fs::RemoveAll(path);
  });
  if (err) return std::unexpected(err);
  if (dry_run) return out;
  base::Result<std::vector<base::fs::DirEntry>> entries = base::fs::ReadDir(root);
  if (!entries) {
    if (base::fs::IsNotExist(entries.error())) return out;
    return std::unexpected(entries.error());
  }
  for (const base::fs::DirEntry& e : *entries) {
    if (!e.IsRegular() || !e.name.ends_with(kOldLockSuffix)) continue;
    if (base::Error err = removeOldLockFile(base::path::Join({root, e.name}))) {
      return std::unexpected(err);
    }
  }
  return out;
}

base::Result<Staging> NewStaging(const std::string& cache_home, std::string_view prefix) {
  (void)RemoveStaleStaging(cache_home);
  return Staging::Create(cache_home, prefix);
}

}  // namespace qob::store
