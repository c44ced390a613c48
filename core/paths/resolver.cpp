/*
 * Builds resolvers from an application descriptor and options, and answers directory questions by
 * trying overrides before platform rules. The public accessors all lead to DirValue, which checks
 * the kind, asks Rules::ruleValue for a path with its source, and then moves the path under the
 * root. Errors pass through unchanged, so callers can compare them with the sentinels. Options run
 * once, inside New; afterwards the const methods only read the resolver's fields.
 */
#include "core/paths/resolver.hpp"

#include <array>
#include <utility>

#include "core/paths/join.hpp"
#include "core/paths/rules.hpp"

namespace qob::core::paths {
namespace {

// The suffix of each kind's override variables, by kind value.
constexpr std::array<std::string_view, 7> envSuffix = {
    "CONFIG_HOME", "DATA_HOME", "STATE_HOME", "CACHE_HOME", "RUNTIME_HOME", "LOG_HOME", "BIN_HOME",
};

// Indexes without a range check. DirValue rejects kinds outside the table before the rules get
// here, and a new kind needs its suffix added at the matching position.
std::string_view Suffix(PathKind kind) { return envSuffix[static_cast<std::size_t>(kind)]; }

// The language runs this initialiser once even if several threads arrive together, so resolvers
// that keep the default share one object.
const std::shared_ptr<const Environment>& ProcessEnvironment() {
  static const std::shared_ptr<const Environment> env = std::make_shared<OSEnvironment>();
  return env;
}

}  // namespace

// There is no default branch: a number cast to the enum without a matching enumerator leaves the
// switch and yields "unknown".
std::string String(PathKind kind) {
  switch (kind) {
    case PathKind::ConfigPath:
      return "config";
    case PathKind::DataPath:
      return "data";
    case PathKind::StatePath:
      return "state";
    case PathKind::CachePath:
      return "cache";
    case PathKind::RuntimePath:
      return "runtime";
    case PathKind::LogPath:
      return "log";
    case PathKind::BinPath:
      return "bin";
  }
  return "unknown";
}

std::string String(Source source) {
  switch (source) {
    case Source::APIOverride:
      return "api-override";
    case Source::AppEnvironment:
      return "app-environment";
    case Source::ZorvikEnvironment:
      return "zorvik-environment";
    case Source::XDGEnvironment:
      return "xdg-environment";
    case Source::WindowsKnownFolder:
      return "windows-known-folder";
    case Source::MacOSNative:
      return "macos-native";
    case Source::PlatformDefault:
      return "platform-default";
    case Source::WorkingDirectory:
      return "working-directory";
    case Source::SystemDirectory:
      return "system-directory";
    case Source::PortableRoot:
      return "portable-root";
  }
  return "unknown";
}

// Android is tested before Linux because its compilers define __linux__ too; in the other order it
// would be reported as "linux".
std::string HostPlatform() {
#if defined(__APPLE__)
  return "darwin";
#elif defined(_WIN32)
  return "windows";
#elif defined(__ANDROID__)
  return "android";
#elif defined(__linux__)
  return "linux";
#elif defined(__FreeBSD__)
  return "freebsd";
#elif defined(__OpenBSD__)
  return "openbsd";
#elif defined(__NetBSD__)
  return "netbsd";
#elif defined(__DragonFly__)
  return "dragonfly";
#elif defined(__sun)
  return "solaris";
#else
  return "unknown";
#endif
}

// The table is moved into shared storage once. Copies of the option, and resolvers it is applied
// to, then point at the same constant table.
Option WithEnvironment(std::map<std::string, std::string> vars) {
  auto env = std::make_shared<const MapEnvironment>(std::move(vars));
  return [env](Resolver& r) { r.env_ = env; };
}

Option WithEnvironmentProvider(std::shared_ptr<const Environment> env) {
  return [env = std::move(env)](Resolver& r) {
    // A null provider leaves the environment set so far in place, which keeps env_ non-null for
    // the lookups that dereference it.
    if (env) r.env_ = env;
  };
}

Option WithPlatform(std::string platform) {
  return [platform = std::move(platform)](Resolver& r) { r.platform_ = platform; };
}

// An empty dir still counts as an override, because overrideValue tests for the entry and not for
// its text.
Option WithOverride(PathKind kind, std::string dir) {
  return [kind, dir = std::move(dir)](Resolver& r) { r.overrides_[kind] = dir; };
}

Option WithRoot(std::string root) {
  return [root = std::move(root)](Resolver& r) { r.root_ = root; };
}

base::Result<Resolver> New(const Application& app, const std::vector<Option>& options) {
  if (base::Error err = app.Validate()) return std::unexpected(err);
  Resolver r;
  r.app_ = app;
  // The defaults go in before the options run, so that an option replaces them and a later option
  // replaces an earlier one.
  r.env_ = ProcessEnvironment();
  r.platform_ = HostPlatform();
  r.envPrefix_ = app.EnvPrefix();
  for (const Option& option : options) {
    if (option) option(r);
  }
  return r;
}

base::Result<Resolver> For(const Application& app, const std::vector<Option>& options) {
  return New(app, options);
}

namespace internal {

bool Rules::isDarwinDesktop(const Resolver& r) {
  return r.platform_ == "darwin" && r.app_.Kind == ApplicationKind::Desktop;
}

// A variable set to the empty string is treated as unset, so the search goes on to the next
// source.
std::optional<std::string> Rules::lookup(const Resolver& r, const std::string& name) {
  std::optional<std::string> v = r.env_->Lookup(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

// The order of the steps is the precedence. With QOB_DATA_HOME=/x and ZORVIK_DATA_HOME=/y the
// first gives "/x" as it stands; with the second alone the application name is joined on, giving
// "/y/qob".
std::optional<value> Rules::overrideValue(const Resolver& r, PathKind kind) {
  if (auto it = r.overrides_.find(kind); it != r.overrides_.end()) {
    return value{it->second, Source::APIOverride};
  }
  const std::string_view suffix = Suffix(kind);
  if (!r.envPrefix_.empty()) {
    if (auto v = lookup(r, r.envPrefix_ + "_" + std::string(suffix))) {
      return value{*v, Source::AppEnvironment};
    }
  }
  if (auto v = lookup(r, "ZORVIK_" + std::string(suffix))) {
    // The family-wide bin directory is shared; the other family-wide
    // variables name a parent with one directory per application.
    if (kind == PathKind::BinPath) return value{*v, Source::ZorvikEnvironment};
    return value{JoinFamily(r.platform_, {*v, r.app_.Name}), Source::ZorvikEnvironment};
  }
  return std::nullopt;
}

base::Result<std::string> Rules::homeDir(const Resolver& r) {
  if (auto home = lookup(r, windows(r) ? "USERPROFILE" : "HOME")) return *home;
  return std::unexpected(ErrNoHomeDirectory);
}

std::string Rules::rebase(const Resolver& r, std::string_view path) {
  return applyRootRebase(r.root_, path, windows(r));
}

// The result is not rebased yet. Windows is decided before the desktop case, and a darwin
// application that is not a desktop one falls through to the Unix rules.
base::Result<value> Rules::ruleValue(const Resolver& r, PathKind kind) {
  if (std::optional<value> v = overrideValue(r, kind)) return *v;
  if (windows(r)) return windowsRule(r, kind);
  if (isDarwinDesktop(r)) return darwinDesktopRule(r, kind);
  return unixRule(r, kind);
}

}  // namespace internal

base::Result<value> Resolver::DirValue(PathKind kind) const {
  // The cast to unsigned turns a negative kind into a very large number, so one comparison catches
  // both ends of the range.
  if (static_cast<unsigned>(kind) >= envSuffix.size()) {
    return std::unexpected(
        base::Errorf("paths: unknown directory kind {}", static_cast<int>(kind)));
  }
  base::Result<value> v = internal::Rules::ruleValue(*this, kind);
  if (!v) return v;
  // The root is applied once, after the rule, so overrides are moved as well. A rule that builds
  // one kind on another must use the path from before this step, or the root would be put in front
  // twice.
  v->Path = internal::Rules::rebase(*this, v->Path);
  return v;
}

base::Result<value> Resolver::configDirValue() const { return DirValue(PathKind::ConfigPath); }
base::Result<value> Resolver::dataDirValue() const { return DirValue(PathKind::DataPath); }
base::Result<value> Resolver::stateDirValue() const { return DirValue(PathKind::StatePath); }
base::Result<value> Resolver::cacheDirValue() const { return DirValue(PathKind::CachePath); }
base::Result<value> Resolver::runtimeDirValue() const { return DirValue(PathKind::RuntimePath); }
base::Result<value> Resolver::logDirValue() const { return DirValue(PathKind::LogPath); }
base::Result<value> Resolver::binDirValue() const { return DirValue(PathKind::BinPath); }

namespace {

// Drops the source and hands a failure on with the same error value.
base::Result<std::string> PathOf(base::Result<value> v) {
  if (!v) return std::unexpected(v.error());
  return std::move(v->Path);
}

}  // namespace

base::Result<std::string> Resolver::ConfigDir() const { return PathOf(configDirValue()); }
base::Result<std::string> Resolver::DataDir() const { return PathOf(dataDirValue()); }
base::Result<std::string> Resolver::StateDir() const { return PathOf(stateDirValue()); }
base::Result<std::string> Resolver::CacheDir() const { return PathOf(cacheDirValue()); }
base::Result<std::string> Resolver::RuntimeDir() const { return PathOf(runtimeDirValue()); }
base::Result<std::string> Resolver::LogDir() const { return PathOf(logDirValue()); }
base::Result<std::string> Resolver::BinDir() const { return PathOf(binDirValue()); }

}  // namespace qob::core::paths
