// Search lists and the explanation report: the only operations of the
// resolver that ask the file system anything (status queries only).

#include <sys/stat.h>

#include <string>
#include <vector>

#include "core/paths/rules.hpp"

namespace qob::core::paths {
namespace internal {

// Builds the ordered candidate lists for configuration, data and executables, and the report over
// the seven directory kinds. Platform layers lose their user part in system scope and move under
// the root, and only then does stat look at them, so the flags describe the rebased paths. The
// three public searches and Explain share that route through Search, while the report's single
// rows come from DirValue.
base::Result<std::vector<layer>> Rules::layers(const Resolver& r, PathKind kind) {
  if (std::optional<value> v = overrideValue(r, kind)) {
    // An override replaces the whole list, system layers included, and applies in system scope
    // too, because it returns before the scope is looked at.
    return std::vector<layer>{{rebase(r, v->Path), v->Source, PriorityUser}};
  }
  base::Result<layerSet> set;
  if (windows(r)) {
    set = windowsLayers(r, kind);
  } else if (isDarwinDesktop(r) && kind != PathKind::BinPath) {
    set = darwinDesktopLayers(r);
  } else {
    set = unixLayers(r, kind);
  }
  if (!set) return std::unexpected(set.error());
  std::vector<layer> out;
  // User layers go in front of the system ones. This order, not the Priority number, later decides
  // which entry is selected.
  if (!systemScope(r)) out = std::move(set->user);
  out.insert(out.end(), set->system.begin(), set->system.end());
  for (layer& l : out) l.Path = rebase(r, l.Path);
  return out;
}

}  // namespace internal

namespace {

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool OwnerWritable(const std::string& path) {
  struct stat st;
  // Only the owner's write bit counts, whoever runs the process: mode 0555 gives false even for
  // root.
  return ::stat(path.c_str(), &st) == 0 && (st.st_mode & S_IWUSR) != 0;
}

std::vector<SearchResult> resultsFromLayers(const std::vector<layer>& layers) {
  std::vector<SearchResult> out;
  out.reserve(layers.size());
  bool selected = false;
  for (const layer& l : layers) {
    SearchResult res{l.Path, l.Source, l.Priority, Exists(l.Path), false};
    // The first existing entry wins and later existing ones stay unselected. When none exists,
    // none is selected.
    if (res.Exists && !selected) {
      res.Selected = true;
      selected = true;
    }
    out.push_back(std::move(res));
  }
  return out;
}

base::Result<std::vector<SearchResult>> Search(const Resolver& r, PathKind kind) {
  base::Result<std::vector<layer>> layers = internal::Rules::layers(r, kind);
  if (!layers) return std::unexpected(layers.error());
  return resultsFromLayers(*layers);
}

}  // namespace

base::Result<std::vector<SearchResult>> Resolver::ConfigSearchDirs() const {
  return Search(*this, PathKind::ConfigPath);
}

base::Result<std::vector<SearchResult>> Resolver::DataSearchDirs() const {
  return Search(*this, PathKind::DataPath);
}

base::Result<std::vector<SearchResult>> Resolver::ExecutableSearchDirs() const {
  return Search(*this, PathKind::BinPath);
}

base::Result<Explanation> Resolver::Explain() const {
  Explanation report{app_, platform_, {}, {}};
  constexpr PathKind kKinds[] = {PathKind::ConfigPath, PathKind::DataPath,    PathKind::StatePath,
                                 PathKind::CachePath,  PathKind::RuntimePath, PathKind::LogPath,
                                 PathKind::BinPath};
  for (PathKind kind : kKinds) {
    base::Result<value> v = DirValue(kind);
    if (!v) {
      // A missing runtime directory is an ordinary outcome, so it becomes a row with an empty
      // path. Any other error ends the whole report.
      if (kind == PathKind::RuntimePath && v.error() == ErrRuntimeDirUnavailable) {
        report.Paths.push_back({kind, "", Source::APIOverride, app_.Scope, false, false});
        continue;
      }
      return std::unexpected(base::Errorf("explain {}: {}", String(kind), v.error()));
    }
    report.Paths.push_back(
        {kind, v->Path, v->Source, app_.Scope, Exists(v->Path), OwnerWritable(v->Path)});
  }
  constexpr PathKind kSearched[] = {PathKind::ConfigPath, PathKind::DataPath, PathKind::BinPath};
  for (PathKind kind : kSearched) {
    base::Result<std::vector<SearchResult>> list = Search(*this, kind);
    if (!list) {
      return std::unexpected(
          base::Errorf("explain {} search dirs: {}", String(kind), list.error()));
    }
    report.Search[kind] = std::move(*list);
  }
  return report;
}

}  // namespace qob::core::paths
