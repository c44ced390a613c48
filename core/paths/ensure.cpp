// The Ensure operations: resolve a directory and create it.

#include <sys/stat.h>

#include "core/base/fs.hpp"
#include "core/base/path.hpp"
#include "core/base/root.hpp"
#include "core/paths/join.hpp"
#include "core/paths/resolver.hpp"

namespace qob::core::paths {

// Resolution comes first, so a kind that cannot be resolved returns its error before anything is
// created. The caller gets the resolved path alone; its source is dropped.
base::Result<std::string> Resolver::Ensure(PathKind kind) const {
  base::Result<value> v = DirValue(kind);
  if (!v) return std::unexpected(v.error());
  // Runtime files (sockets, pid files) are private to the user.
  const mode_t mode = kind == PathKind::RuntimePath ? 0700 : 0755;
  if (base::Result<base::fs::Root> made = base::fs::Root::Create(v->Path, mode); !made) {
    return std::unexpected(made.error());
  }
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

// The alias is a symbolic link from "logs" in the data directory to the log directory. The log
// directory is made first, so that a new link has a target.
base::Result<std::string> Resolver::EnsureLogAlias() const {
  base::Result<std::string> alias = LogAliasDir();
  if (!alias) return alias;
  base::Result<std::string> logs = EnsureLogDir();
  if (!logs) return std::unexpected(logs.error());
  // With a log directory of /d/logs and a data directory of /d both paths are the same, and a link
  // there would point to itself.
  if (*logs == *alias) return alias;
  struct stat st;
  // lstat does not follow links, so a link whose target is gone also counts as present.
  if (::lstat(alias->c_str(), &st) == 0) return alias;  // whatever is there stays
  base::Result<std::string> data = EnsureDataDir();
  if (!data) return std::unexpected(data.error());
  // The alias is made by name in the data directory, never through a link
  // put there.
  base::Result<base::fs::Root> root = base::fs::Root::Open(*data);
  if (!root) return std::unexpected(root.error());
  // Another process may create the entry after the lstat above; that outcome counts as success,
  // and the entry stays.
  if (base::Error err = root->Symlink(*logs, base::path::Base(*alias));
      err && !base::fs::IsExist(err)) {
    return std::unexpected(err);
  }
  return alias;
}

}  // namespace qob::core::paths
