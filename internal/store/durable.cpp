#include "internal/store/durable.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <utility>

#include "core/base/fs.hpp"
#include "core/base/path.hpp"

namespace qob::store {

namespace {

Sync& Current() {
  static Sync s = DefaultSync();
  return s;
}

// Opens each path for reading with flags and calls flush on it.
base::Error FlushEach(const std::vector<std::string>& paths, int flags, int (*flush)(int)) {
  for (const std::string& path : paths) {
    base::Result<base::fs::UniqueFd> fd = base::fs::OpenRead(path, flags);
    if (!fd) return fd.error();
    if (flush(fd->get()) != 0) return base::fs::MakePathError("sync", path, errno);
  }
  return {};
}

// From this many paths on, one syncfs makes them durable sooner than a
// flush of each, every one a journal commit of its own.
constexpr size_t kManyPaths = 64;

base::Error SyncContents(const std::vector<std::string>& paths) {
  return paths.size() < kManyPaths ? FlushFiles(paths) : SyncFileSystems(paths);
}

base::Error SyncNames(const std::vector<std::string>& dirs) {
  return dirs.size() < kManyPaths ? FlushDirs(dirs) : SyncFileSystems(dirs);
}

}  // namespace

base::Error FlushFiles(const std::vector<std::string>& paths) {
  return FlushEach(paths, O_NOFOLLOW, ::fdatasync);
}

base::Error FlushDirs(const std::vector<std::string>& dirs) {
  return FlushEach(dirs, O_DIRECTORY, ::fsync);
}

base::Error SyncFileSystems(const std::vector<std::string>& paths) {
  std::set<dev_t> done;
  for (const std::string& path : paths) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return base::fs::MakePathError("stat", path, errno);
    if (!done.insert(st.st_dev).second) continue;
    // A directory, as a file's own mode may not let it be opened.
    const std::string dir = S_ISDIR(st.st_mode) ? path : base::path::Dir(path);
    base::Result<base::fs::UniqueFd> fd = base::fs::OpenRead(dir, O_DIRECTORY);
    if (!fd) return fd.error();
#ifdef __linux__
    if (::syncfs(fd->get()) != 0) return base::fs::MakePathError("sync", dir, errno);
#else
    ::sync();
#endif
  }
  return {};
}

Sync DefaultSync() { return Sync{.Contents = SyncContents, .Names = SyncNames}; }

void SetSync(Sync s) { Current() = std::move(s); }

const Sync& CurrentSync() { return Current(); }

void StartWriteback(int fd) {
#ifdef __linux__
  (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
#else
  (void)fd;
#endif
}

}  // namespace qob::store
