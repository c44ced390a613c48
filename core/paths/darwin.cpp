// Directory rules of macOS desktop applications: one folder under
// Application Support for configuration, data, state and the runtime
// fallback, separate Caches and Logs folders, TMPDIR for runtime files.

#include <string>
#include <string_view>

#include "core/paths/join.hpp"
#include "core/paths/rules.hpp"

namespace qob::core::paths::internal {
namespace {

// The home directory, read only in user scope.
base::Result<std::string> darwinHomeIfNeeded(const Resolver& r) {
  if (Rules::systemScope(r)) return std::string();
  return Rules::homeDir(r);
}

// home/Library/<folder> in user scope, /Library/<folder> in system scope,
// joined with the name.
base::Result<value> darwinLibraryDir(const Resolver& r, std::string_view folder) {
  base::Result<std::string> home = darwinHomeIfNeeded(r);
  if (!home) return std::unexpected(home.error());
  const std::string& name = Rules::app(r).Name;
  if (Rules::systemScope(r)) {
    return value{unixJoin({"/Library", folder, name}), Source::SystemDirectory};
  }
  return value{unixJoin({*home, "Library", folder, name}), Source::MacOSNative};
}

base::Result<value> darwinAppSupportBase(const Resolver& r) {
  return darwinLibraryDir(r, "Application Support");
}

// The application folder: the configuration kind's whole rule, override
// included, which data, state and runtime fall back on.
base::Result<value> darwinDesktopAppDir(const Resolver& r) {
  return Rules::ruleValue(r, PathKind::ConfigPath);
}

base::Result<value> inAppDir(const Resolver& r, std::string_view sub) {
  base::Result<value> dir = darwinDesktopAppDir(r);
  if (!dir) return dir;
  return value{JoinDirFile(dir->Path, sub), dir->Source};
}

}  // namespace

base::Result<value> Rules::darwinDesktopRule(const Resolver& r, PathKind kind) {
  switch (kind) {
    case PathKind::ConfigPath:
      return darwinAppSupportBase(r);
    case PathKind::DataPath:
      return darwinDesktopAppDir(r);
    case PathKind::StatePath:
      return inAppDir(r, "State");
    case PathKind::CachePath:
      return darwinLibraryDir(r, "Caches");
    case PathKind::LogPath:
      return darwinLibraryDir(r, "Logs");
    case PathKind::RuntimePath:
      if (auto tmp = lookup(r, "TMPDIR")) {
        return value{unixJoin({*tmp, app(r).Name}), Source::MacOSNative};
      }
      return inAppDir(r, "Runtime");
    case PathKind::BinPath:
      return unixRule(r, kind);
  }
  return unixRule(r, kind);
}

base::Result<layerSet> Rules::darwinDesktopLayers(const Resolver& r) {
  layerSet set;
  const std::string& name = app(r).Name;
  if (base::Result<std::string> home = homeDir(r)) {
    set.user.push_back({unixJoin({*home, "Library", "Application Support", name}),
                        Source::MacOSNative, PriorityUser});
  }
  set.system.push_back(
      {unixJoin({"/Library/Application Support", name}), Source::SystemDirectory, PrioritySystem});
  return set;
}

}  // namespace qob::core::paths::internal
