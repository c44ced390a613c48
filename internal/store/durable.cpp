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

// Opens path (a directory with O_DIRECTORY) and calls flush on it.
base::Error FlushEach(const std::vector<std::string>& paths, int flags, int (*flush)(int)) {
  for (const std::string& path : paths) {
    base::Result<base::fs::UniqueFd> fd = base::fs::Open(path, flags | O_CLOEXEC);
    if (!fd) return fd.error();
    if (flush(fd->get()) != 0) return base::fs::MakePathError("sync", path, errno);
  }
  return {};
}

// One syncfs per file system that holds one of dirs.
base::Error SyncFileSystems(const std::vector<std::string>& dirs) {
  std::set<dev_t> done;
  for (const std::string& dir : dirs) {
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0) return base::fs::MakePathError("stat", dir, errno);
    if (!done.insert(st.st_dev).second) continue;
    base::Result<base::fs::UniqueFd> fd = base::fs::Open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (!fd) return fd.error();
#ifdef __linux__
    if (::syncfs(fd->get()) != 0) return base::fs::MakePathError("sync", dir, errno);
#else
    ::sync();
#endif
  }
  return {};
}

}  // namespace

namespace {

// From this many files on, one syncfs makes their contents durable sooner
// than an fdatasync of each.
constexpr size_t kManyFiles = 64;

base::Error SyncContents(const std::vector<std::string>& paths) {
  return paths.size() < kManyFiles ? FlushEach(paths, O_RDONLY | O_NOFOLLOW, ::fdatasync)
                                   : FileSystemSync().Contents(paths);
}

}  // namespace

Sync DefaultSync() {
  return Sync{.Contents = SyncContents, .Names = [](const std::vector<std::string>& dirs) {
                return FlushEach(dirs, O_RDONLY | O_DIRECTORY, ::fsync);
              }};
}

Sync FileSystemSync() {
  return Sync{.Contents =
                  [](const std::vector<std::string>& paths) {
                    std::vector<std::string> dirs;
                    for (const std::string& p : paths) dirs.push_back(base::path::Dir(p));
                    return SyncFileSystems(dirs);
                  },
              .Names = SyncFileSystems};
}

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
