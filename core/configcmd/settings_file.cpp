#include "core/configcmd/settings_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "core/base/fs.hpp"
#include "core/base/path.hpp"
#include "core/base/root.hpp"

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
  }
  // The file is written by name in its directory, opened once (made first
  // when it is missing).
  base::Result<fs::Root> dir =
      exists ? fs::Root::Open(base::path::Dir(target))
             : fs::Root::Create(base::path::Dir(path), system ? kNewSystemDirMode : kNewDirMode);
  if (!dir) return dir.error();
  const std::string name = base::path::Base(target);

  std::string pattern = ".";
  pattern += name;
  pattern += ".tmp*";
  base::Result<fs::Root::Temp> temp = dir->CreateTemp(".", pattern);
  if (!temp) return temp.error();
  const std::string shown = dir->PathOf(temp->rel);
  auto fail = [&](base::Error err) {
    temp->fd = fs::UniqueFd();
    (void)dir->Remove(temp->rel);
    return err;
  };
  const int fd = temp->fd.get();
  if (base::Error err = fs::WriteAll(fd, data, shown)) return fail(err);
  if (::fchmod(fd, mode) != 0) return fail(fs::MakePathError("chmod", shown, errno));
  // Keeping the owner needs privileges the caller may lack; the file is then
  // the caller's, as a new one would be.
  if (exists && (st.st_uid != ::geteuid() || st.st_gid != ::getegid())) {
    (void)::fchown(fd, st.st_uid, st.st_gid);
  }
  if (::fsync(fd) != 0) return fail(fs::MakePathError("sync", shown, errno));
  if (base::Error err = temp->fd.Close(shown)) return fail(err);
  if (base::Error err = dir->Rename(temp->rel, name, /*no_replace=*/!exists && !replace)) {
    return fail(err);
  }
  return {};
}

}  // namespace qob::core::configcmd::internal
