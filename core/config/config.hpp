#pragma once

// The layered configuration resolver: finds every settings file that
// applies to an application and merges them into one tree, the file of
// higher priority winning key by key, then decodes that tree into the
// caller's record.
//
// The layers, highest priority first: the explicit file (--config, 1000),
// the file in the working directory (100), then the configuration search
// directories of the directory resolver with their own priorities (user 80,
// a Windows local one 90, system 10 and below). The resolver knows nothing
// of the keys; callers may name keys that the working-directory layer must
// not set (settings a checkout must not choose), which are then taken out
// of that layer before it is merged.
//
//   base::Result<config::Resolver> r = config::New(app, {config::WithExplicitPath(flag)});
//   Settings s;
//   if (base::Error err = config::LoadMerged(*r, s)) ...
//
// A Resolver is immutable after New; the layer list is computed anew, with
// fresh existence checks, on every call. Nothing here writes to disk.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/application.hpp"
#include "core/base/error.hpp"
#include "core/base/yaml.hpp"
#include "core/config/value.hpp"
#include "core/paths/environment.hpp"
#include "core/paths/resolver.hpp"

namespace qob::core::config {

// Priority of the explicit file.
inline constexpr int PriorityExplicit = 1000;
// Priority of the family-defaults layer.
inline constexpr int PriorityZorvikDefaults = 0;
// The working-directory layer's priority (the directory resolver's).
inline constexpr int PriorityWorkingDirectory = paths::PriorityWorkingDirectory;

// One candidate settings file.
struct Layer {
  std::string Path;
  paths::Source Source = paths::Source::APIOverride;
  int Priority = 0;       // higher wins; lists are highest first
  bool Exists = false;    // the path could be examined when the list was built
  bool Selected = false;  // the first existing layer of its list
  friend bool operator==(const Layer&, const Layer&) = default;
};

// A named tree for Merge.
struct Source {
  std::string Name;
  Map Data;
};

// A dotted key path ("signing.quessa.bin") to the name of the source that
// last set it. Only leaves (scalars and lists) have origins.
using Origins = std::map<std::string, std::string>;

class Resolver;
// Adjusts a resolver while New builds it.
using Option = std::function<void(Resolver&)>;

// The settings file name (default: the application name + ".yaml").
Option WithFilename(std::string name);
// Whether $VAR and ${VAR} in text values are expanded (default on).
Option WithEnvExpansion(bool enabled);
// The explicit file, the first layer; empty means none.
Option WithExplicitPath(std::string path);
// Where variables are read, for expansion and for the directory resolver
// (default: the process environment). env must not be null.
Option WithEnvironment(std::shared_ptr<const paths::Environment> env);
// Extra options for the directory resolver, applied after the environment.
Option WithPathsOptions(std::vector<paths::Option> options);
// The directory of the working-directory layer (default "."; the layer's
// path stays relative to the process's working directory).
Option WithWorkingDirectory(std::string dir);
// Dotted keys ("hooks", "signing.quessa.bin") that the working-directory
// layer may not set: they are removed from it (whatever their value) before
// it is merged, so lower layers keep theirs.
Option WithWorkingDirectoryExcludes(std::vector<std::string> keys);
// What happens to a layer other than the explicit one that exists but
// cannot be read: by default it fails the merge ("config: read <path>:
// ..."); with this option it is left out and its error goes to report.
using UnreadableFunc = std::function<void(const base::Error& err)>;
Option WithUnreadableLayers(UnreadableFunc report);

// The settings file name of an application: its name + ".yaml".
std::string Filename(const Application& app);

class Resolver {
 public:
  const Application& App() const { return app_; }
  // The file name in use.
  const std::string& Filename() const { return filename_; }
  const std::string& ExplicitPath() const { return explicit_path_; }
  bool EnvExpansion() const { return env_expansion_; }
  const std::vector<std::string>& WorkingDirectoryExcludes() const { return wd_excludes_; }
  const UnreadableFunc& Unreadable() const { return unreadable_; }
  const paths::Environment& Environment() const { return *env_; }
  // The directory resolver for App().
  const paths::Resolver& Paths() const { return *paths_; }
  // The path of the working-directory layer.
  std::string WorkingDirectoryPath() const;

 private:
  friend base::Result<Resolver> New(const Application&, const std::vector<Option>&);
  friend Option WithFilename(std::string);
  friend Option WithEnvExpansion(bool);
  friend Option WithExplicitPath(std::string);
  friend Option WithEnvironment(std::shared_ptr<const paths::Environment>);
  friend Option WithPathsOptions(std::vector<paths::Option>);
  friend Option WithWorkingDirectory(std::string);
  friend Option WithWorkingDirectoryExcludes(std::vector<std::string>);
  friend Option WithUnreadableLayers(UnreadableFunc);
  Resolver() = default;

  Application app_;                                // validated descriptor
  std::optional<paths::Resolver> paths_;           // built for app_ with env_ by New
  std::string filename_;                           // the settings file name
  std::string working_dir_ = ".";                  // directory of the working-directory layer
  bool env_expansion_ = true;                      // expand $VAR in text values
  std::shared_ptr<const paths::Environment> env_;  // never null
  std::vector<paths::Option> paths_options_;       // after the environment option
  std::string explicit_path_;                      // empty: none
  std::vector<std::string> wd_excludes_;           // keys dropped from the working directory
  UnreadableFunc unreadable_;                      // null: an unreadable layer fails the merge
};

// Validates app (its error returned as it is), applies the options in
// order and builds the directory resolver reading the same environment.
base::Result<Resolver> New(const Application& app, const std::vector<Option>& options = {});

// The layer list, highest priority first. An explicit path that cannot be
// examined fails with "config: explicit path <path> does not exist".
base::Result<std::vector<Layer>> ResolveAll(const Resolver& r);

// Every existing layer read (a vanished one is empty), expanded when
// expansion is on, the working-directory layer without its excluded keys,
// merged lowest priority first. Errors: "config: read <path>: <cause>",
// "config: parse <path>: <cause>", and those of ResolveAll.
base::Result<Map> MergeLayers(const Resolver& r);

// MergeLayers written as YAML again: the text that LoadMerged decodes.
base::Result<std::string> MergedYAML(const Resolver& r);

// Decodes the merged layers into target by its YAML fields; keys that the
// record does not know are ignored. A value of the wrong type fails with
// "config: unmarshal merged result: <cause>", whose line numbers count lines
// of the re-written merged document (MergedYAML), not of any source file.
template <class T>
base::Error LoadMerged(const Resolver& r, T& target) {
  base::Result<std::string> text = MergedYAML(r);
  if (!text) return text.error();
  if (base::Error err = base::yaml::Unmarshal(*text, target)) {
    return base::Errorf("config: unmarshal merged result: {}", err);
  }
  return {};
}

// The trees merged in list order, later ones winning, with the origin of
// every leaf. Order the list lowest priority first.
struct Merged {
  Map Tree;
  config::Origins Origins;
};
Merged Merge(const std::vector<Source>& sources);

// Merges over into base in place (the merge step of LoadMerged and Merge):
// null deletes a key and everything under it, a mapping merges into a
// mapping (replacing anything else), every other value (lists included)
// replaces. With origins, each leaf set gets source as its origin and
// deleted keys lose theirs.
void MergeInto(Map& base, const Map& over, Origins* origins = nullptr,
               std::string_view source = {});

// One file read as a tree; an empty document (or comments alone) is an
// empty tree. A missing file is an error too: "config: read <path>: ...".
// A document that is not a mapping fails with "config: parse <path>: ...".
base::Result<Map> ReadFile(const std::string& path);

// Expands $NAME and ${NAME} in every text value (not keys) of the tree by
// lookup; unknown names stay as written, $ before anything else stays,
// one pass only.
Map Expand(const Map& tree,
           const std::function<std::optional<std::string>(const std::string&)>& lookup);
std::string ExpandString(
    std::string_view text,
    const std::function<std::optional<std::string>(const std::string&)>& lookup);

// The excluded keys (WithWorkingDirectoryExcludes) that the working
// directory's settings file sets to something other than null, in the
// order given; empty when that file does not exist or is the same file as
// another existing layer (which then supplies them). Read errors as for
// ReadFile.
base::Result<std::vector<std::string>> ExcludedWorkingDirectoryKeys(const Resolver& r);

}  // namespace qob::core::config
