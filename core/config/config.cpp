/*
 * Finds the YAML settings files of an application and folds them into one map. New builds a
 * Resolver from options, ResolveAll lists the candidate files with the strongest first, and
 * MergeLayers walks that list backwards so that stronger layers are laid over weaker ones. On the
 * way each layer has its environment references expanded if enabled, and the working-directory
 * layer loses its excluded keys. Both this path and Merge end in MergeAt, which joins mappings key
 * by key, replaces other values whole and takes null as a deletion. No layer is cached, so each
 * call looks at the file system again.
 */
#include "core/config/config.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "core/base/fs.hpp"
#include "core/paths/join.hpp"

namespace qob::core::config {
namespace yaml = base::yaml;
namespace {

bool Examine(const std::string& path, struct stat* st) { return ::stat(path.c_str(), st) == 0; }

// Whether a layer's file is there: a path that cannot be examined for
// another reason than its absence (a directory without search permission on
// the way) counts as there, so that reading it reports the reason.
bool Exists(const std::string& path) {
  struct stat st;
  // ENOTDIR means that a step of the path is a plain file, which is absence too. errno still comes
  // from the stat in Examine, so no other call may slip in between.
  return Examine(path, &st) || (errno != ENOENT && errno != ENOTDIR);
}

// The content node of a document, aliases followed; null when empty.
const yaml::Node* Content(const yaml::Node& root) {
  // The result points into the tree, so it is valid only while the tree lives.
  const yaml::Node* n = &root;
  if (n->kind == yaml::Kind::kDocument) {
    n = n->children.empty() ? nullptr : &n->children.front();
  }
  while (n != nullptr && n->kind == yaml::Kind::kAlias) n = n->alias;
  return n;
}

// Parses the bytes of one settings file; errors are the parser's, to be
// wrapped by the caller.
base::Result<Map> ParseTree(std::string_view data) {
  base::Result<yaml::Tree> tree = yaml::Parse(data);
  if (!tree) return std::unexpected(tree.error());
  // An empty file, an empty document and a bare null all make an empty layer rather than an error.
  if (tree->Empty()) return Map{};
  const yaml::Node* content = Content(*tree->root());
  if (content == nullptr || content->IsNull()) return Map{};
  if (content->kind != yaml::Kind::kMapping) {
    // The decoder serves only to phrase the error: Mismatch records the node's wrong kind and
    // Finish returns it.
    yaml::Decoder d;
    d.Mismatch(*content, "map[string]any");
    return std::unexpected(d.Finish());
  }
  base::Result<Value> value = FromNode(*content);
  if (!value) return std::unexpected(value.error());
  // The mapping check above is what allows AsMap to be dereferenced without a test.
  return std::move(*value->AsMap());
}

// Reads a layer's file; missing counts as empty when vanished_ok, and so
// does a file that cannot be read when unreadable is set (it gets the error).
base::Result<Map> ReadTree(const std::string& path, bool vanished_ok,
                           const UnreadableFunc& unreadable = nullptr) {
  base::Result<std::string> data = base::fs::ReadFile(path);
  if (!data) {
    // Absence is tested first, so a file that vanished after ResolveAll saw it is passed over
    // without a report.
    if (vanished_ok && base::fs::IsNotExist(data.error())) return Map{};
    base::Error err = base::Errorf("config: read {}: {}", path, data.error());
    if (!unreadable) return std::unexpected(err);
    unreadable(err);
    return Map{};
  }
  base::Result<Map> tree = ParseTree(*data);
  // Only read errors go to unreadable; a file that can be read but not parsed fails the call in
  // every case.
  if (!tree) return std::unexpected(base::Errorf("config: parse {}: {}", path, tree.error()));
  return tree;
}

// The value under a dotted key, or null when some step is missing or not a
// mapping.
const Value* Find(const Map& tree, std::string_view dotted) {
  // Takes one step per round: for "a.b" it looks up a, goes down into its mapping, then looks up
  // b. A key that itself contains a dot cannot be reached this way.
  const Map* m = &tree;
  while (true) {
    const std::size_t dot = dotted.find('.');
    auto it = m->find(dotted.substr(0, dot));
    if (it == m->end()) return nullptr;
    if (dot == std::string_view::npos) return &it->second;
    m = it->second.AsMap();
    if (m == nullptr) return nullptr;
    dotted.remove_prefix(dot + 1);
  }
}

// Walks as Find does and erases the last step only. Parents stay even when emptied: removing "a.b"
// from {a: {b: 1}} leaves {a: {}}.
void Remove(Map& tree, std::string_view dotted) {
  Map* m = &tree;
  while (true) {
    const std::size_t dot = dotted.find('.');
    auto it = m->find(dotted.substr(0, dot));
    if (it == m->end()) return;
    if (dot == std::string_view::npos) {
      m->erase(it);
      return;
    }
    m = it->second.AsMap();
    if (m == nullptr) return;
    dotted.remove_prefix(dot + 1);
  }
}

void EraseOrigins(Origins* origins, const std::string& key) {
  if (origins == nullptr) return;
  // Two erases are needed because other keys can sort in between: for "db" the range takes
  // "db.host", while "db-x" lies before "db." and "db2" after "db/", so both stay.
  origins->erase(key);
  // Keys below key are key + "." + ...; "/" is the character after ".".
  origins->erase(origins->lower_bound(key + "."), origins->lower_bound(key + "/"));
}

// Lays over onto base, with prefix as the dotted path to this level. {a: {x: null, y: 3}} over {a:
// {x: 1, y: 2}} gives {a: {y: 3}}, and origins gets the source under "a.y" only, since mappings
// have no origin of their own. Lists are replaced, not joined.
void MergeAt(Map& base, const Map& over, const std::string& prefix, Origins* origins,
             std::string_view source) {
  for (const auto& [key, value] : over) {
    const std::string full = prefix.empty() ? key : prefix + "." + key;
    if (value.IsNull()) {
      base.erase(key);
      EraseOrigins(origins, full);
      continue;
    }
    if (const Map* sub = value.AsMap()) {
      auto it = base.find(key);
      // Starts from an empty mapping and recurses instead of copying sub, so that nulls inside it
      // are dropped and its leaves get their origins: {a: {x: null}} over {} gives {a: {}}.
      if (it == base.end() || it->second.AsMap() == nullptr) {
        EraseOrigins(origins, full);
        it = base.insert_or_assign(key, Value(Map{})).first;
      }
      MergeAt(*it->second.AsMap(), *sub, full, origins, source);
      continue;
    }
    // The old value may have been a mapping, whose leaves would otherwise keep stale origins below
    // this key.
    EraseOrigins(origins, full);
    base.insert_or_assign(key, value);
    if (origins != nullptr) (*origins)[full] = std::string(source);
  }
}

// A digit cannot start a name, so "$5" in a setting stays as it is.
bool IsNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsNameChar(char c) { return IsNameStart(c) || (c >= '0' && c <= '9'); }

// Rebuilds lists and mappings recursively. An expanded string remains a string even if the
// variable holds digits, and values of other kinds are returned unchanged.
Value ExpandValue(const Value& v,
                  const std::function<std::optional<std::string>(const std::string&)>& lookup) {
  if (const std::string* s = v.AsString()) return Value(ExpandString(*s, lookup));
  if (const List* list = v.AsList()) {
    List out;
    out.reserve(list->size());
    for (const Value& item : *list) out.push_back(ExpandValue(item, lookup));
    return Value(std::move(out));
  }
  if (const Map* map = v.AsMap()) return Value(Expand(*map, lookup));
  return v;
}

}  // namespace

// The name is used whole, with no extension added. The lambda assigns a copy, so one Option can
// serve several Resolvers.
Option WithFilename(std::string name) {
  return [name = std::move(name)](Resolver& r) { r.filename_ = name; };
}
Option WithEnvExpansion(bool enabled) {
  return [enabled](Resolver& r) { r.env_expansion_ = enabled; };
}
Option WithExplicitPath(std::string path) {
  return [path = std::move(path)](Resolver& r) { r.explicit_path_ = path; };
}
Option WithEnvironment(std::shared_ptr<const paths::Environment> env) {
  return [env = std::move(env)](Resolver& r) { r.env_ = env; };
}
// Adds to the list, so repeated use accumulates, whereas the other options overwrite the earlier
// value.
Option WithPathsOptions(std::vector<paths::Option> options) {
  return [options = std::move(options)](Resolver& r) {
    r.paths_options_.insert(r.paths_options_.end(), options.begin(), options.end());
  };
}
Option WithWorkingDirectory(std::string dir) {
  return [dir = std::move(dir)](Resolver& r) { r.working_dir_ = dir; };
}
// Keys are dotted paths, as Remove and Find take them.
Option WithWorkingDirectoryExcludes(std::vector<std::string> keys) {
  return [keys = std::move(keys)](Resolver& r) { r.wd_excludes_ = keys; };
}
Option WithUnreadableLayers(UnreadableFunc report) {
  return [report = std::move(report)](Resolver& r) { r.unreadable_ = report; };
}

std::string Filename(const Application& app) { return app.Name + ".yaml"; }

std::string Resolver::WorkingDirectoryPath() const {
  return paths::JoinDirFileFamily(paths_->Platform(), working_dir_, filename_);
}

base::Result<Resolver> New(const Application& app, const std::vector<Option>& options) {
  if (base::Error err = app.Validate()) return std::unexpected(err);
  Resolver r;
  r.app_ = app;
  r.filename_ = Filename(app);
  r.env_ = std::make_shared<paths::OSEnvironment>();
  // Defaults are set before this loop so that options can replace them, and paths::New comes after
  // it because it needs the environment and path options they leave behind.
  for (const Option& option : options) option(r);
  std::vector<paths::Option> paths_options{paths::WithEnvironmentProvider(r.env_)};
  paths_options.insert(paths_options.end(), r.paths_options_.begin(), r.paths_options_.end());
  base::Result<paths::Resolver> p = paths::New(app, paths_options);
  if (!p) return std::unexpected(p.error());
  r.paths_ = std::move(*p);
  return r;
}

base::Result<std::vector<Layer>> ResolveAll(const Resolver& r) {
  std::vector<Layer> layers;
  if (!r.ExplicitPath().empty()) {
    // An absent explicit file is an error, while other absent layers are merely listed with Exists
    // false.
    if (!Exists(r.ExplicitPath())) {
      return std::unexpected(
          base::Errorf("config: explicit path {} does not exist", r.ExplicitPath()));
    }
    layers.push_back({r.ExplicitPath(), paths::Source::APIOverride, PriorityExplicit});
  }
  layers.push_back(
      {r.WorkingDirectoryPath(), paths::Source::WorkingDirectory, PriorityWorkingDirectory});
  base::Result<std::vector<paths::SearchResult>> dirs = r.Paths().ConfigSearchDirs();
  if (!dirs) return std::unexpected(dirs.error());
  for (const paths::SearchResult& dir : *dirs) {
    layers.push_back({paths::JoinDirFile(dir.Path, r.Filename()), dir.Source, dir.Priority});
  }
  bool selected = false;
  for (Layer& layer : layers) {
    layer.Exists = Exists(layer.Path);
    // Marks the first layer present, which is the strongest. This is information for the caller;
    // MergeLayers uses all that exist.
    if (layer.Exists && !selected) {
      layer.Selected = true;
      selected = true;
    }
  }
  return layers;
}

base::Result<Map> MergeLayers(const Resolver& r) {
  base::Result<std::vector<Layer>> layers = ResolveAll(r);
  if (!layers) return std::unexpected(layers.error());
  auto lookup = [&r](const std::string& name) { return r.Environment().Lookup(name); };
  Map merged;
  // Weakest first, so that each merge overrides what came before.
  for (auto it = layers->rbegin(); it != layers->rend(); ++it) {
    if (!it->Exists) continue;
    const bool explicit_layer = it->Source == paths::Source::APIOverride;
    // The explicit layer gets no report function, so failing to read it ends the merge even when
    // other layers may be skipped.
    base::Result<Map> tree =
        ReadTree(it->Path, /*vanished_ok=*/true, explicit_layer ? nullptr : r.Unreadable());
    if (!tree) return tree;
    if (r.EnvExpansion()) *tree = Expand(*tree, lookup);
    if (it->Source == paths::Source::WorkingDirectory) {
      // Only this layer loses the keys; the same keys set by another layer stay in the result.
      for (const std::string& key : r.WorkingDirectoryExcludes()) Remove(*tree, key);
    }
    MergeInto(merged, *tree);
  }
  return merged;
}

base::Result<std::string> MergedYAML(const Resolver& r) {
  base::Result<Map> merged = MergeLayers(r);
  if (!merged) return std::unexpected(merged.error());
  return ToYAML(*merged);
}

// Later sources win here, the reverse of the order in which ResolveAll lists its layers.
Merged Merge(const std::vector<Source>& sources) {
  Merged out;
  for (const Source& s : sources) MergeInto(out.Tree, s.Data, &out.Origins, s.Name);
  return out;
}

void MergeInto(Map& base, const Map& over, Origins* origins, std::string_view source) {
  MergeAt(base, over, "", origins, source);
}

// Unlike in MergeLayers, a missing file is an error.
base::Result<Map> ReadFile(const std::string& path) { return ReadTree(path, false); }

// Replaces $NAME and ${NAME} in one pass; inserted values are not scanned again. Unknown names
// stay as written, while a variable set to the empty string is replaced by nothing. There is no
// escape: with A=1, "$$A" becomes "$1".
std::string ExpandString(
    std::string_view s,
    const std::function<std::optional<std::string>(const std::string&)>& lookup) {
  if (s.find('$') == std::string_view::npos) return std::string(s);
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '$') {
      out += s[i++];
      continue;
    }
    if (i + 1 < s.size() && s[i + 1] == '{') {
      const std::size_t close = s.find('}', i + 2);
      if (close == std::string_view::npos) {
        // Without a closing brace only the "$" is copied and scanning goes on behind it, so "${A
        // $B" still expands $B.
        out += '$';
        ++i;
        continue;
      }
      // Whatever stands between the braces is looked up as it is: "${A:-b}" asks for the name
      // "A:-b".
      const std::string name(s.substr(i + 2, close - i - 2));
      if (std::optional<std::string> v = lookup(name)) {
        out += *v;
      } else {
        out.append(s.substr(i, close - i + 1));
      }
      i = close + 1;
      continue;
    }
    if (i + 1 < s.size() && IsNameStart(s[i + 1])) {
      // Takes the longest run of name characters, so "$HOMEx" asks for HOMEx.
      std::size_t j = i + 1;
      while (j < s.size() && IsNameChar(s[j])) ++j;
      const std::string name(s.substr(i + 1, j - i - 1));
      if (std::optional<std::string> v = lookup(name)) {
        out += *v;
      } else {
        out.append(s.substr(i, j - i));
      }
      i = j;
      continue;
    }
    out += '$';
    ++i;
  }
  return out;
}

// Expands values only; keys are copied as they stand.
Map Expand(const Map& tree,
           const std::function<std::optional<std::string>(const std::string&)>& lookup) {
  Map out;
  for (const auto& [key, value] : tree) out.emplace(key, ExpandValue(value, lookup));
  return out;
}

// Lists the excluded keys that the working-directory file sets, in the order of the excludes.
base::Result<std::vector<std::string>> ExcludedWorkingDirectoryKeys(const Resolver& r) {
  std::vector<std::string> found;
  if (r.WorkingDirectoryExcludes().empty()) return found;
  base::Result<std::vector<Layer>> layers = ResolveAll(r);
  if (!layers) return std::unexpected(layers.error());
  const Layer* wd = nullptr;
  for (const Layer& layer : *layers) {
    if (layer.Source == paths::Source::WorkingDirectory) wd = &layer;
  }
  if (wd == nullptr || !wd->Exists) return found;
  struct stat wd_stat;
  if (!Examine(wd->Path, &wd_stat)) return found;
  for (const Layer& layer : *layers) {
    struct stat st;
    if (&layer == wd || !layer.Exists || !Examine(layer.Path, &st)) continue;
    // Device and inode match even if the paths differ, as through a symbolic link. If the file is
    // also another layer, MergeLayers reads it there with its keys intact, so none is reported as
    // excluded.
    if (st.st_dev == wd_stat.st_dev && st.st_ino == wd_stat.st_ino) return found;
  }
  base::Result<Map> tree = ReadTree(wd->Path, /*vanished_ok=*/true);
  if (!tree) return std::unexpected(tree.error());
  for (const std::string& key : r.WorkingDirectoryExcludes()) {
    const Value* v = Find(*tree, key);
    // A null sets nothing, so it is not reported.
    if (v != nullptr && !v->IsNull()) found.push_back(key);
  }
  return found;
}

}  // namespace qob::core::config
