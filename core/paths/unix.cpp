// Directory rules for every platform but Windows and the macOS desktop case:
// XDG variables with defaults under the home directory for the user scope,
// a per-system table (the flavour) for the machine-wide directories.

#include <string>
#include <string_view>
#include <vector>

#include "core/paths/join.hpp"
#include "core/paths/rules.hpp"

namespace qob::core::paths::internal {
namespace {

struct unixFlavor {
  std::vector<std::string> configDirs;  // the first is the canonical one
  std::vector<std::string> dataDirs;    // shared data directories searched by default
  std::string dataBase;
  std::string stateBase;
  std::string cacheBase;
  std::string runtimeBase;
  std::string logBase;
  std::string binDir;
};

const unixFlavor& linuxFlavor() {
  static const unixFlavor f{
      {"/etc"},     {"/usr/local/share", "/usr/share"},
      "/var/lib",   "/var/lib",
      "/var/cache", "/run",
      "/var/log",   "/usr/local/bin",
  };
  return f;
}

const unixFlavor& freebsdFlavor() {
  static const unixFlavor f{
      {"/usr/local/etc"}, {"/usr/local/share", "/usr/share"},
      "/var/db",          "/var/db",
      "/var/cache",       "/var/run",
      "/var/log",         "/usr/local/bin",
  };
  return f;
}

// Linux's table with the runtime base of macOS.
const unixFlavor& darwinFlavor() {
  static const unixFlavor f = [] {
    unixFlavor d = linuxFlavor();
    d.runtimeBase = "/var/run";
    return d;
  }();
  return f;
}

const unixFlavor& flavor(const Resolver& r) {
  if (r.Platform() == "darwin") return darwinFlavor();
  if (r.Platform() == "freebsd") return freebsdFlavor();
  return linuxFlavor();
}

// The XDG variable's value, else the home directory joined with the
// default parts.
base::Result<value> xdgBase(const Resolver& r, const std::string& var,
                            const std::vector<std::string_view>& defaultParts) {
  if (auto v = Rules::lookup(r, var)) return value{*v, Source::XDGEnvironment};
  base::Result<std::string> home = Rules::homeDir(r);
  if (!home) return std::unexpected(home.error());
  std::vector<std::string_view> parts{*home};
  parts.insert(parts.end(), defaultParts.begin(), defaultParts.end());
  return value{unixJoin(parts), Source::PlatformDefault};
}

// System scope: the system base and the name; user scope: the XDG base and
// the name. The override has been looked at already.
base::Result<value> unixCanonical(const Resolver& r, const std::string& var,
                                  std::string_view systemBase,
                                  const std::vector<std::string_view>& defaultParts) {
  const std::string& name = Rules::app(r).Name;
  if (Rules::systemScope(r)) return value{unixJoin({systemBase, name}), Source::SystemDirectory};
  base::Result<value> base = xdgBase(r, var, defaultParts);
  if (!base) return base;
  return value{unixJoin({base->Path, name}), base->Source};
}

// No fallback under the home or temporary directory.
base::Result<value> runtimeDirUnix(const Resolver& r) {
  const std::string& name = Rules::app(r).Name;
  if (Rules::systemScope(r)) {
    return value{unixJoin({flavor(r).runtimeBase, name}), Source::SystemDirectory};
  }
  if (auto v = Rules::lookup(r, "XDG_RUNTIME_DIR")) {
    return value{unixJoin({*v, name}), Source::XDGEnvironment};
  }
  return std::unexpected(ErrRuntimeDirUnavailable);
}

// In user scope "log" inside the whole state rule, its override included.
base::Result<value> logDirUnix(const Resolver& r) {
  if (Rules::systemScope(r)) {
    return value{unixJoin({flavor(r).logBase, Rules::app(r).Name}), Source::SystemDirectory};
  }
  base::Result<value> state = Rules::ruleValue(r, PathKind::StatePath);
  if (!state) return state;
  return value{JoinDirFile(state->Path, "log"), state->Source};
}

// ~/.local/bin without the name; no XDG variable.
base::Result<value> binDirUnix(const Resolver& r) {
  if (Rules::systemScope(r)) return value{flavor(r).binDir, Source::SystemDirectory};
  base::Result<std::string> home = Rules::homeDir(r);
  if (!home) return std::unexpected(home.error());
  return value{unixJoin({*home, ".local", "bin"}), Source::PlatformDefault};
}

// XDG_DATA_DIRS split at ":" (empty pieces dropped), else the defaults.
struct dataDirList {
  std::vector<std::string> dirs;
  bool fromXDG = false;
};
dataDirList xdgDataDirs(const Resolver& r) {
  if (auto v = Rules::lookup(r, "XDG_DATA_DIRS")) {
    std::vector<std::string> dirs = splitNonEmpty(*v, ':');
    if (!dirs.empty()) return {std::move(dirs), true};
  }
  return {flavor(r).dataDirs, false};
}

// The user layer of an XDG base and the name, left out without a home.
base::Result<std::vector<layer>> xdgUserLayer(const Resolver& r, const std::string& var,
                                              const std::vector<std::string_view>& defaultParts) {
  base::Result<value> base = xdgBase(r, var, defaultParts);
  if (!base) {
    if (base::Is(base.error(), ErrNoHomeDirectory)) return std::vector<layer>{};
    return std::unexpected(base.error());
  }
  return std::vector<layer>{
      {unixJoin({base->Path, Rules::app(r).Name}), base->Source, PriorityUser}};
}

base::Result<layerSet> configLayersUnix(const Resolver& r) {
  layerSet set;
  base::Result<std::vector<layer>> user = xdgUserLayer(r, "XDG_CONFIG_HOME", {".config"});
  if (!user) return std::unexpected(user.error());
  set.user = std::move(*user);
  const std::vector<std::string>& dirs = flavor(r).configDirs;
  for (std::size_t i = 0; i < dirs.size(); ++i) {
    set.system.push_back({unixJoin({dirs[i], Rules::app(r).Name}), Source::SystemDirectory,
                          PrioritySystem - static_cast<int>(i)});
  }
  return set;
}

base::Result<layerSet> dataLayersUnix(const Resolver& r) {
  layerSet set;
  base::Result<std::vector<layer>> user = xdgUserLayer(r, "XDG_DATA_HOME", {".local", "share"});
  if (!user) return std::unexpected(user.error());
  set.user = std::move(*user);
  dataDirList shared = xdgDataDirs(r);
  const Source source = shared.fromXDG ? Source::XDGEnvironment : Source::PlatformDefault;
  for (std::size_t i = 0; i < shared.dirs.size(); ++i) {
    set.system.push_back({unixJoin({shared.dirs[i], Rules::app(r).Name}), source,
                          PrioritySystem - static_cast<int>(i)});
  }
  return set;
}

base::Result<layerSet> executableLayersUnix(const Resolver& r) {
  layerSet set;
  if (base::Result<std::string> home = Rules::homeDir(r)) {
    set.user.push_back({unixJoin({*home, ".local", "bin"}), Source::PlatformDefault, PriorityUser});
  }
  set.system.push_back({flavor(r).binDir, Source::SystemDirectory, PrioritySystem});
  return set;
}

}  // namespace

base::Result<value> Rules::unixRule(const Resolver& r, PathKind kind) {
  const unixFlavor& f = flavor(r);
  switch (kind) {
    case PathKind::ConfigPath:
      return unixCanonical(r, "XDG_CONFIG_HOME", f.configDirs.front(), {".config"});
    case PathKind::DataPath:
      return unixCanonical(r, "XDG_DATA_HOME", f.dataBase, {".local", "share"});
    case PathKind::StatePath:
      return unixCanonical(r, "XDG_STATE_HOME", f.stateBase, {".local", "state"});
    case PathKind::CachePath:
      return unixCanonical(r, "XDG_CACHE_HOME", f.cacheBase, {".cache"});
    case PathKind::RuntimePath:
      return runtimeDirUnix(r);
    case PathKind::LogPath:
      return logDirUnix(r);
    case PathKind::BinPath:
      return binDirUnix(r);
  }
  return std::unexpected(base::Errorf("paths: unknown directory kind {}", static_cast<int>(kind)));
}

base::Result<layerSet> Rules::unixLayers(const Resolver& r, PathKind kind) {
  switch (kind) {
    case PathKind::ConfigPath:
      return configLayersUnix(r);
    case PathKind::DataPath:
      return dataLayersUnix(r);
    case PathKind::BinPath:
      return executableLayersUnix(r);
    default:
      break;
  }
  return std::unexpected(base::Errorf("paths: no search list for {}", String(kind)));
}

}  // namespace qob::core::paths::internal
