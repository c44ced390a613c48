// Directory rules of Windows: the known folders named by APPDATA (roaming),
// LOCALAPPDATA (this machine) and PROGRAMDATA (all users), with built-in
// fallbacks, and one bin folder shared by the product family. Joined with
// the Windows family whatever the host.

#include <string>
#include <string_view>
#include <vector>

#include "core/paths/join.hpp"
#include "core/paths/rules.hpp"

namespace qob::core::paths::internal {
namespace {

constexpr std::string_view kFamilyFolder = "Zorvik";

// The variable's value, else its fallback.
base::Result<value> windowsBase(const Resolver& r, const std::string& var) {
  if (auto v = Rules::lookup(r, var)) return value{*v, Source::WindowsKnownFolder};
  if (var == "PROGRAMDATA") return value{"C:\\ProgramData", Source::PlatformDefault};
  base::Result<std::string> home = Rules::homeDir(r);
  if (!home) return std::unexpected(home.error());
  std::string_view leaf = var == "LOCALAPPDATA" ? "Local" : "Roaming";
  return value{windowsJoin({*home, "AppData", leaf}), Source::PlatformDefault};
}

// The scope's base (PROGRAMDATA or the per-user variable), the name and the
// optional sub-directory.
base::Result<value> windowsCanonical(const Resolver& r, const std::string& userVar,
                                     std::string_view sub) {
  base::Result<value> base = windowsBase(r, Rules::systemScope(r) ? "PROGRAMDATA" : userVar);
  if (!base) return base;
  return value{windowsJoin({base->Path, Rules::app(r).Name, sub}), base->Source};
}

base::Result<value> binDirWindows(const Resolver& r) {
  base::Result<value> base = windowsBase(r, Rules::systemScope(r) ? "PROGRAMDATA" : "LOCALAPPDATA");
  if (!base) return base;
  return value{windowsJoin({base->Path, kFamilyFolder, "bin"}), base->Source};
}

// A user layer of the variable's base joined with the parts; left out when
// the base needs a missing home directory.
base::Result<std::vector<layer>> userLayer(const Resolver& r, const std::string& var,
                                           const std::vector<std::string_view>& parts,
                                           int priority) {
  base::Result<value> base = windowsBase(r, var);
  if (!base) {
    if (base::Is(base.error(), ErrNoHomeDirectory)) return std::vector<layer>{};
    return std::unexpected(base.error());
  }
  std::vector<std::string_view> elements{base->Path};
  elements.insert(elements.end(), parts.begin(), parts.end());
  return std::vector<layer>{{windowsJoin(elements), base->Source, priority}};
}

base::Result<layer> windowsSystemLayer(const Resolver& r,
                                       const std::vector<std::string_view>& parts) {
  base::Result<value> base = windowsBase(r, "PROGRAMDATA");
  if (!base) return std::unexpected(base.error());
  std::vector<std::string_view> elements{base->Path};
  elements.insert(elements.end(), parts.begin(), parts.end());
  return layer{windowsJoin(elements), base->Source, PrioritySystem};
}

// The user layers given as (variable, priority), then the system layer, all
// joined with the same parts.
base::Result<layerSet> windowsLayerSet(const Resolver& r,
                                       const std::vector<std::pair<std::string, int>>& userVars,
                                       const std::vector<std::string_view>& parts) {
  layerSet set;
  for (const auto& [var, priority] : userVars) {
    base::Result<std::vector<layer>> user = userLayer(r, var, parts, priority);
    if (!user) return std::unexpected(user.error());
    set.user.insert(set.user.end(), user->begin(), user->end());
  }
  base::Result<layer> system = windowsSystemLayer(r, parts);
  if (!system) return std::unexpected(system.error());
  set.system.push_back(std::move(*system));
  return set;
}

base::Result<layerSet> configLayersWindows(const Resolver& r) {
  std::vector<std::pair<std::string, int>> vars;
  // The machine-local folder comes first, except for desktop applications.
  if (Rules::app(r).Kind != ApplicationKind::Desktop) {
    vars.emplace_back("LOCALAPPDATA", PriorityUserLocal);
  }
  vars.emplace_back("APPDATA", PriorityUser);
  return windowsLayerSet(r, vars, {Rules::app(r).Name});
}

base::Result<layerSet> dataLayersWindows(const Resolver& r) {
  return windowsLayerSet(r, {{"LOCALAPPDATA", PriorityUserLocal}}, {Rules::app(r).Name});
}

base::Result<layerSet> executableLayersWindows(const Resolver& r) {
  return windowsLayerSet(r, {{"LOCALAPPDATA", PriorityUserLocal}}, {kFamilyFolder, "bin"});
}

}  // namespace

base::Result<value> Rules::windowsRule(const Resolver& r, PathKind kind) {
  switch (kind) {
    case PathKind::ConfigPath:
      return windowsCanonical(r, "APPDATA", "");
    case PathKind::DataPath:
      return windowsCanonical(r, "LOCALAPPDATA", "");
    case PathKind::StatePath:
      return windowsCanonical(r, "LOCALAPPDATA", "state");
    case PathKind::CachePath:
      return windowsCanonical(r, "LOCALAPPDATA", "cache");
    case PathKind::RuntimePath:
      return windowsCanonical(r, "LOCALAPPDATA", "runtime");
    case PathKind::LogPath:
      return windowsCanonical(r, "LOCALAPPDATA", "log");
    case PathKind::BinPath:
      return binDirWindows(r);
  }
  return std::unexpected(base::Errorf("paths: unknown directory kind {}", static_cast<int>(kind)));
}

base::Result<layerSet> Rules::windowsLayers(const Resolver& r, PathKind kind) {
  switch (kind) {
    case PathKind::ConfigPath:
      return configLayersWindows(r);
    case PathKind::DataPath:
      return dataLayersWindows(r);
    case PathKind::BinPath:
      return executableLayersWindows(r);
    default:
      break;
  }
  return std::unexpected(base::Errorf("paths: no search list for {}", String(kind)));
}

}  // namespace qob::core::paths::internal
