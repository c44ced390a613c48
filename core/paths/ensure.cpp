// The Ensure operations: resolve a directory and create it.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/base/fs.hpp"
#include "core/paths/join.hpp"
#include "core/paths/resolver.hpp"

namespace qob::core::paths {

base::Result<std::string> Resolver::Ensure(PathKind kind) const {
  base::Result<value> v = DirValue(kind);
  if (!v) return std::unexpected(v.error());
  // Runtime files (sockets, pid files) are private to the user.
  const mode_t mode = kind == PathKind::RuntimePath ? 0700 : 0755;
  if (base::Error err = base::fs::MkdirAll(v->Path, mode)) return std::unexpected(err);
  return std::move(v->Path);
}

base::Result<std::string> Resolver::EnsureConfigDir() const { return Ensure(PathKind::ConfigPath); }
base::Result<std::string> Resolver::EnsureDataDir() const { return Ensure(PathKind::DataPath); }
base::Result<std::string> Resolver::EnsureStateDir() const { return Ensure(PathKind::StatePath); }
base::Result<std::string> Resolver::EnsureCacheDir() const { return Ensure(PathKind::CachePath); }
base::Result<std::string> Resolver::EnsureRuntimeDir() const {
  return Ensure(PathKind::RuntimePath);
}
base::Result<std::string> Resolver::EnsureLogDir() const { return Ensure(PathKind::LogPath); }
base::Result<std::string> Resolver::EnsureBinDir() const { return Ensure(PathKind::BinPath); }

base::Result<std::string> Resolver::LogAliasDir() const {
  base::Result<std::string> data = DataDir();
  if (!data) return data;
  return JoinDirFile(*data, "logs");
}

base::Result<std::string> Resolver::EnsureLogAlias() const {
  base::Result<std::string> alias = LogAliasDir();
  if (!alias) return alias;
  base::Result<std::string> logs = EnsureLogDir();
  if (!logs) return std::unexpected(logs.error());
  if (*logs == *alias) return alias;
  struct stat st;
  if (::lstat(alias->c_str(), &st) == 0) return alias;  // whatever is there stays
  if (base::Result<std::string> data = EnsureDataDir(); !data) {
    return std::unexpected(data.error());
  }
  if (::symlink(logs->c_str(), alias->c_str()) != 0 && errno != EEXIST) {
    return std::unexpected(base::fs::MakeLinkError("symlink", *logs, *alias, errno));
  }
  return alias;
}

}  // namespace qob::core::paths
