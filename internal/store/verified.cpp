/*
 * Takes an lstat snapshot of a checked file and later compares a new snapshot with it, without
 * reading the file's bytes.
 */
#include "internal/store/verified.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "core/base/fs.hpp"

namespace qob::store {

namespace {

// Leaves Digest and ReplacesCached at their defaults. A change time of 2 s and 5 ns becomes
// 2000000005.
VerifiedFile Identity(const struct stat& st) {
  return VerifiedFile{.Size = st.st_size,
                      .Device = st.st_dev,
                      .Inode = st.st_ino,
                      .ChangedNs = int64_t{st.st_ctim.tv_sec} * 1000000000 + st.st_ctim.tv_nsec};
}

}  // namespace

base::Result<VerifiedFile> RecordVerified(const std::string& path, const std::string& digest) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    return std::unexpected(base::fs::MakePathError("lstat", path, errno));
  }
  VerifiedFile record = Identity(st);
  record.Digest = digest;
  return record;
}

// A failed lstat or anything but a regular file, such as a symbolic link, counts as changed.
bool StillVerified(const std::string& path, const VerifiedFile& record) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const VerifiedFile now = Identity(st);
  return now.Size == record.Size && now.Device == record.Device && now.Inode == record.Inode &&
         now.ChangedNs == record.ChangedNs;
}

}  // namespace qob::store
