#include "internal/store/durable.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "core/base/fs.hpp"

namespace qob::store {

namespace {

Sync& Current() {
  static Sync s = DefaultSync();
  return s;
}

base::Error SyncFile(int fd, const std::string& path) {
  if (::fdatasync(fd) != 0) return base::fs::MakePathError("sync", path, errno);
  return {};
}

base::Error SyncFileSystem(const std::string& dir) {
  base::Result<base::fs::UniqueFd> fd = base::fs::Open(dir, O_RDONLY | O_DIRECTORY);
  if (!fd) return fd.error();
#ifdef __linux__
  if (::syncfs(fd->get()) != 0) return base::fs::MakePathError("sync", dir, errno);
#else
  ::sync();
#endif
  return {};
}

}  // namespace

Sync DefaultSync() { return Sync{.File = SyncFile, .FileSystem = SyncFileSystem}; }

void SetSync(Sync s) { Current() = std::move(s); }

const Sync& CurrentSync() { return Current(); }

base::Error SyncStore(const std::string& store_path, const std::string& blobs) {
  struct stat store_st;
  if (::stat(store_path.c_str(), &store_st) != 0) {
    return base::fs::MakePathError("stat", store_path, errno);
  }
  if (base::Error err = CurrentSync().FileSystem(store_path)) return err;
  struct stat blobs_st;
  if (::stat(blobs.c_str(), &blobs_st) != 0) {
    return errno == ENOENT ? base::Error() : base::fs::MakePathError("stat", blobs, errno);
  }
  if (blobs_st.st_dev == store_st.st_dev) return {};
  return CurrentSync().FileSystem(blobs);
}

}  // namespace qob::store
