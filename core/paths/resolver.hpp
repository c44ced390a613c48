#pragma once

// The directory resolver of the product family: for an application
// descriptor it answers where the configuration, data, state, cache,
// runtime, log and executable directories live. Each kind is taken from an
// explicit override when there is one (an option, <PREFIX>_<KIND>_HOME,
// ZORVIK_<KIND>_HOME), else from the platform's rules: Unix with the XDG
// variables, macOS Library folders for desktop applications, Windows known
// folders. The platform and the environment are inputs, so every platform's
// directories can be computed anywhere.
//
// A Resolver is immutable after New and caches nothing: every question
// reads its environment again. It may be used from several threads at once
// when its Environment may. Only the search lists and Explain look at the
// file system (status queries), and only the Ensure operations change it.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/application.hpp"
#include "core/base/error.hpp"
#include "core/paths/environment.hpp"

namespace qob::core::paths {

// Directory kinds. The override variables end in "_" + the kind's suffix
// (CONFIG_HOME, DATA_HOME, STATE_HOME, CACHE_HOME, RUNTIME_HOME, LOG_HOME,
// BIN_HOME).
enum class PathKind : int {
  ConfigPath = 0,
  DataPath = 1,
  StatePath = 2,
  CachePath = 3,
  RuntimePath = 4,
  LogPath = 5,
  BinPath = 6,
};

// "config", "data", "state", "cache", "runtime", "log", "bin", else "unknown".
std::string String(PathKind kind);

// Where a directory came from.
enum class Source : int {
  APIOverride = 0,         // the resolver's override table (WithOverride)
  AppEnvironment = 1,      // <PREFIX>_<KIND>_HOME
  ZorvikEnvironment = 2,   // ZORVIK_<KIND>_HOME
  XDGEnvironment = 3,      // an XDG variable gave the base
  WindowsKnownFolder = 4,  // APPDATA, LOCALAPPDATA or PROGRAMDATA gave the base
  MacOSNative = 5,         // a per-user macOS Library folder or TMPDIR
  PlatformDefault = 6,     // a built-in default
  WorkingDirectory = 7,    // never produced here; for the settings cascade
  SystemDirectory = 8,     // a machine-wide directory
  PortableRoot = 9,        // never produced here
};

// "api-override", "app-environment", ... (the enumerator names in
// lower-case words joined by "-"), else "unknown".
std::string String(Source source);

// Priorities carried in search results.
inline constexpr int PriorityWorkingDirectory = 100;  // used only by the settings cascade
inline constexpr int PriorityUserLocal = 90;
inline constexpr int PriorityUser = 80;
inline constexpr int PrioritySystem = 10;

// Returned unwrapped; compare with base::Is.
inline const base::Error ErrNoHomeDirectory = base::Sentinel("paths: home directory not available");
inline const base::Error ErrRuntimeDirUnavailable =
    base::Sentinel("paths: runtime directory not available");

// The result of a directory rule.
struct value {
  std::string Path;
  paths::Source Source = paths::Source::APIOverride;
  friend bool operator==(const value&, const value&) = default;
};

// One entry of a search list before the file system is asked.
struct layer {
  std::string Path;
  paths::Source Source = paths::Source::APIOverride;
  int Priority = 0;
  friend bool operator==(const layer&, const layer&) = default;
};

// One entry of a search list, highest priority first.
struct SearchResult {
  std::string Path;
  paths::Source Source = paths::Source::APIOverride;
  int Priority = 0;
  bool Exists = false;    // a status query of Path succeeded (links followed)
  bool Selected = false;  // the first existing entry of its list
  friend bool operator==(const SearchResult&, const SearchResult&) = default;
};

// One row of the report.
struct PathInfo {
  PathKind Kind = PathKind::ConfigPath;
  std::string Path;
  paths::Source Source = paths::Source::APIOverride;
  core::Scope Scope = core::Scope::UserScope;
  bool Exists = false;
  bool Writable = false;  // exists and the owner-write bit (0200) is set
  friend bool operator==(const PathInfo&, const PathInfo&) = default;
};

// Everything the resolver resolves.
struct Explanation {
  core::Application Application;
  std::string Platform;
  std::vector<PathInfo> Paths;  // config, data, state, cache, runtime, log, bin
  std::map<PathKind, std::vector<SearchResult>> Search;  // ConfigPath, DataPath, BinPath
};

class Resolver;
namespace internal {
struct Rules;
}

// Adjusts a resolver under construction.
using Option = std::function<void(Resolver&)>;

// Variables come from a fixed table (MapEnvironment); an empty table has none.
Option WithEnvironment(std::map<std::string, std::string> vars);
// Variables come from env (must not be null).
Option WithEnvironmentProvider(std::shared_ptr<const Environment> env);
// The operating-system name in lower case, as "linux", "freebsd", "darwin",
// "windows". Only "windows", "darwin" and "freebsd" are told apart; any
// other name follows the Linux rules.
Option WithPlatform(std::string platform);
// kind resolves to dir (source APIOverride), ahead of every variable.
Option WithOverride(PathKind kind, std::string dir);
// Every directory handed out is moved under root (empty: no move).
Option WithRoot(std::string root);

// The name of the operating system this program was built for ("linux",
// "darwin", "windows", "freebsd", ...).
std::string HostPlatform();

// A resolver for app: the process environment, HostPlatform(), no root and
// no overrides, then the options applied in order (a later one wins over an
// earlier one of its kind). Fails only with app.Validate()'s error.
base::Result<Resolver> New(const Application& app, const std::vector<Option>& options = {});
// The same as New.
base::Result<Resolver> For(const Application& app, const std::vector<Option>& options = {});

class Resolver {
 public:
  // The platform text the rules are chosen by.
  const std::string& Platform() const { return platform_; }
  // The descriptor the resolver works for.
  const Application& App() const { return app_; }

  // The canonical directory of each kind, or ErrNoHomeDirectory when it
  // needs a home directory that is not set; RuntimeDir fails with
  // ErrRuntimeDirUnavailable on Unix in user scope without XDG_RUNTIME_DIR.
  base::Result<std::string> ConfigDir() const;
  base::Result<std::string> DataDir() const;
  base::Result<std::string> StateDir() const;
  base::Result<std::string> CacheDir() const;
  base::Result<std::string> RuntimeDir() const;
  base::Result<std::string> LogDir() const;
  base::Result<std::string> BinDir() const;

  // The same directories with their sources.
  base::Result<value> configDirValue() const;
  base::Result<value> dataDirValue() const;
  base::Result<value> stateDirValue() const;
  base::Result<value> cacheDirValue() const;
  base::Result<value> runtimeDirValue() const;
  base::Result<value> logDirValue() const;
  base::Result<value> binDirValue() const;
  // The directory of any kind with its source.
  base::Result<value> DirValue(PathKind kind) const;

  // The ordered search lists of the configuration, data and executable
  // directories: an override alone, else the user layers (user scope only,
  // those needing a missing home left out) followed by the system layers,
  // each marked whether it exists and whether it is the first that does.
  base::Result<std::vector<SearchResult>> ConfigSearchDirs() const;
  base::Result<std::vector<SearchResult>> DataSearchDirs() const;
  base::Result<std::vector<SearchResult>> ExecutableSearchDirs() const;

  // The report: one row per kind (a runtime directory that is not available
  // is an empty row) and the three search lists. Any other failure is
  // "explain <kind>: <cause>" or "explain <kind> search dirs: <cause>".
  base::Result<Explanation> Explain() const;

  // The directory of the kind, created with its missing parents (mode 0700
  // for the runtime directory, 0755 for the others, less the umask).
  base::Result<std::string> EnsureConfigDir() const;
  base::Result<std::string> EnsureDataDir() const;
  base::Result<std::string> EnsureStateDir() const;
  base::Result<std::string> EnsureCacheDir() const;
  base::Result<std::string> EnsureRuntimeDir() const;
  base::Result<std::string> EnsureLogDir() const;
  base::Result<std::string> EnsureBinDir() const;

  // Where the logs are also reachable from the data directory: "logs" in it.
  base::Result<std::string> LogAliasDir() const;
  // Creates the log directory and, unless something is at LogAliasDir
  // already or the two are the same path, a symbolic link there pointing at
  // it; returns LogAliasDir.
  base::Result<std::string> EnsureLogAlias() const;

 private:
  Resolver() = default;
  friend base::Result<Resolver> New(const Application&, const std::vector<Option>&);
  friend Option WithEnvironment(std::map<std::string, std::string>);
  friend Option WithEnvironmentProvider(std::shared_ptr<const Environment>);
  friend Option WithPlatform(std::string);
  friend Option WithOverride(PathKind, std::string);
  friend Option WithRoot(std::string);
  friend struct internal::Rules;

  base::Result<std::string> Ensure(PathKind kind) const;

  Application app_;                            // validated descriptor
  std::shared_ptr<const Environment> env_;     // never null
  std::string platform_;                       // lower-case operating-system name
  std::string root_;                           // rebasing root; empty: none
  std::string envPrefix_;                      // app_.EnvPrefix(), fixed at construction
  std::map<PathKind, std::string> overrides_;  // explicit directories per kind
};

}  // namespace qob::core::paths
