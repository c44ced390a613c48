#include "core/configcmd/settings_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "core/base/fs.hpp"
#include "core/base/path.hpp"

namespace qob::core::configcmd::internal {
namespace fs = base::fs;
namespace {

constexpr mode_t kNewFileMode = 0600;
constexpr mode_t kNewDirMode = 0700;
constexpr mode_t kNewSystemFileMode = 0640;
constexpr mode_t kNewSystemDirMode = 0755;

// Where an existing path really is: its symbolic links resolved.
base::Result<std::string> RealPath(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (real == nullptr) return std::unexpected(fs::MakePathError("realpath", path, errno));
  return std::string(real.get());
}

}  // namespace

base::Error WriteSettingsFile(const std::string& path, std::string_view data, bool replace,
                              bool system) {
  std::string target = path;
  mode_t mode = system ? kNewSystemFileMode : kNewFileMode;
  struct stat st {};
  const bool exists = ::stat(path.c_str(), &st) == 0;
  if (exists) {
    if (!replace) return fs::MakePathError("create", path, EEXIST);
    base::Result<std::string> real = RealPath(path);
    if (!real) return real.error();
    target = *real;
    mode = st.st_mode & 07777;
  } else if (errno != ENOENT) {
    return fs::MakePathError("stat", path, errno);
  } else if (base::Error err =
                 fs::MkdirAll(base::path::Dir(path), system ? kNewSystemDirMode : kNewDirMode)) {
    return err;
  }

  std::string pattern = ".";
  pattern += base::path::Base(target);
  pattern += ".tmp*";
  base::Result<fs::TempFile> temp = fs::CreateTemp(base::path::Dir(target), pattern);
  if (!temp) return temp.error();
  auto fail = [&](base::Error err) {
    temp->fd = fs::UniqueFd();
    ::unlink(temp->path.c_str());
    return err;
  };
  const int fd = temp->fd.get();
  if (base::Error err = fs::WriteAll(fd, data, temp->path)) return fail(err);
  if (::fchmod(fd, mode) != 0) return fail(fs::MakePathError("chmod", temp->path, errno));
  // Keeping the owner needs privileges the caller may lack; the file is then
  // the caller's, as a new one would be.
  if (exists && (st.st_uid != ::geteuid() || st.st_gid != ::getegid())) {
    (void)::fchown(fd, st.st_uid, st.st_gid);
  }
  if (::fsync(fd) != 0) return fail(fs::MakePathError("sync", temp->path, errno));
  if (base::Error err = temp->fd.Close(temp->path)) return fail(err);
  base::Error err =
      exists || replace ? fs::Rename(temp->path, target) : fs::RenameNoReplace(temp->path, target);
  if (err) return fail(err);
  return {};
}

}  // namespace qob::core::configcmd::internal
