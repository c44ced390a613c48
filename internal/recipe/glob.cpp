// File glob expansion over the file system.

#include "internal/recipe/glob.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "core/base/fs.hpp"
#include "core/base/path.hpp"
#include "core/base/quote.hpp"

namespace qob::recipe {

namespace {

// A backslash alone does not count as a wildcard, so such a segment before the first wildcard goes
// into the literal prefix with its backslash kept.
bool IsWildcardSegment(std::string_view segment) {
  return segment == "**" || segment.find_first_of("*?[") != std::string_view::npos;
}

// Empty segments are kept: "/etc" gives "" and "etc", "a/" gives "a" and "", and "" gives one
// empty segment. The result therefore always holds at least one segment.
std::vector<std::string> Split(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = text.find('/', start);
    if (slash == std::string_view::npos) {
      out.emplace_back(text.substr(start));
      return out;
    }
    out.emplace_back(text.substr(start, slash - start));
    start = slash + 1;
  }
}

base::Result<std::string> WorkingDirectory() {
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) {
    return std::unexpected(base::fs::MakePathError("getwd", ".", errno));
  }
  return std::string(buf);
}

// The excluded directories as absolute segment patterns.
class Exclusions {
 public:
  // Resolves each entry against recipeDir; cwd makes relative paths
  // absolute (it is only consulted when needed).
  static base::Result<Exclusions> Make(const std::string& recipeDir,
                                       const std::vector<std::string>& exclude) {
    Exclusions ex;
    // Returning before the working directory is read means a failing getcwd cannot fail an
    // expansion that excludes nothing.
    if (exclude.empty()) return ex;
    // With an absolute recipeDir both the entries and the walked paths are absolute already, so
    // cwd_ can stay empty.
    if (!base::path::IsAbs(recipeDir)) {
      base::Result<std::string> cwd = WorkingDirectory();
      if (!cwd) return std::unexpected(cwd.error());
      ex.cwd_ = std::move(*cwd);
    }
    for (const std::string& dir : exclude) {
      const std::string joined =
          base::path::IsAbs(dir) ? base::path::Clean(dir) : base::path::Join({recipeDir, dir});
      // Segments reads cwd_, which is why it is set before this loop. With recipeDir "." and cwd
      // "/w", the entry "out" becomes "/w/out" and is stored as {"w", "out"}.
      ex.patterns_.push_back(ex.Segments(joined));
    }
    return ex;
  }

  bool empty() const { return patterns_.empty(); }

  // The segments of path made absolute; "/" gives no segments.
  std::vector<std::string> Segments(std::string_view path) const {
    std::string abs =
        base::path::IsAbs(path) ? base::path::Clean(path) : base::path::Join({cwd_, path});
    // Without this case Split would turn the remaining "" into one empty segment, and the root
    // would no longer be the empty list.
    if (abs == "/") return {};
    return Split(std::string_view(abs).substr(1));
  }

  // True when the directory with these absolute segments is excluded.
  bool Excludes(const std::vector<std::string>& segments) const {
    // A pattern must cover the segments whole, so a directory below an excluded one is not
    // reported here. The walk handles that by not descending, and the base directory by
    // ExcludesAncestorOf.
    return std::ranges::any_of(
        patterns_, [&](const auto& pattern) { return matchSegments(pattern, segments); });
  }

  // True when path or one of its ancestors is excluded.
  bool ExcludesAncestorOf(std::string_view path) const {
    const std::vector<std::string> all = Segments(path);
    // The prefixes run from the root (n = 0) to path itself (n = size). For "/r/out/keep" and the
    // pattern {"r", "out"}, n = 2 is the hit.
    for (std::size_t n = 0; n <= all.size(); ++n) {
      if (Excludes(std::vector<std::string>(all.begin(), all.begin() + n))) return true;
    }
    return false;
  }

 private:
  std::string cwd_;                                 // for relative paths; "" when unused
  std::vector<std::vector<std::string>> patterns_;  // absolute, split at "/"
};

}  // namespace

bool IsGlobSource(std::string_view source) {
  return source.find_first_of("*?[") != std::string_view::npos || source.ends_with('/');
}

std::string resolveSource(std::string_view recipeDir, std::string_view source) {
  // An absolute source is not cleaned, whereas the joined form is.
  if (source.starts_with('/')) return std::string(source);
  return base::path::Join({recipeDir, source});
}

std::pair<std::vector<std::string>, std::vector<std::string>> splitLiteralPrefix(
    const std::vector<std::string>& segments) {
  // Without a wildcard segment, first is the end and the second half is empty. ExpandFiles does
  // not meet that case, because a source ending in "/" has had "**" added.
  const auto first = std::ranges::find_if(segments, IsWildcardSegment);
  return {std::vector<std::string>(segments.begin(), first),
          std::vector<std::string>(first, segments.end())};
}

bool matchSegments(const std::vector<std::string>& pattern, const std::vector<std::string>& path) {
  // match[i][j]: pattern[i:] matches path[j:]. Filled from the end, so each
  // pair is decided once and a pattern full of "**" stays polynomial.
  const std::size_t p = pattern.size();
  const std::size_t s = path.size();
  std::vector<std::vector<char>> match(p + 1, std::vector<char>(s + 1, 0));
  // Only an exhausted path matches the exhausted pattern. The rest of this last row stays 0, so
  // leftover path segments make a match fail.
  match[p][s] = 1;
  for (std::size_t i = p; i-- > 0;) {
    if (pattern[i] == "**") {
      // Drop k >= 0 leading segments: true when any suffix matches the rest.
      char any = 0;
      // The running "or" goes from the end of the path to its start. For {"a", "**", "b"} against
      // {"a", "b"}, row 2 is true at j = 1, so this row is true at j = 1 and 0, and row 0 then
      // matches "a" and gives true.
      for (std::size_t j = s + 1; j-- > 0;) {
        any = any || match[i + 1][j];
        match[i][j] = any;
      }
      continue;
    }
    // An ordinary segment uses up exactly one path segment, so column s, where none is left, stays
    // 0.
    for (std::size_t j = 0; j < s; ++j) {
      if (!match[i + 1][j + 1]) continue;
      base::Result<bool> m = base::path::Match(pattern[i], path[j]);
      // An error from Match, as for the malformed "[", counts as no match and is not passed on.
      match[i][j] = m && *m;
    }
  }
  return match[0][0] != 0;
}

std::string joinTarget(std::string_view target, std::string_view rel) {
  if (target.empty()) return std::string(rel);
  if (target.ends_with('/')) target.remove_suffix(1);
  std::string out(target);
  out.push_back('/');
  out.append(rel);
  return out;
}

base::Result<std::vector<ExpandedFile>> ExpandFiles(const std::string& recipeDir,
                                                    const std::string& source,
                                                    const std::string& target,
                                                    const std::vector<std::string>& exclude) {
  if (!IsGlobSource(source)) {
    return std::vector<ExpandedFile>{{resolveSource(recipeDir, source), target}};
  }
  const std::string pattern_text = source.ends_with('/') ? source + "**" : source;
  auto [prefix, pattern] = splitLiteralPrefix(Split(pattern_text));
  // These are views into recipeDir and prefix, so both must stay alive and unchanged until Join
  // has run.
  std::vector<std::string_view> parts{recipeDir};
  for (const std::string& segment : prefix) parts.push_back(segment);
  const std::string base_dir = base::path::Join(parts);

  base::Result<Exclusions> exclusions = Exclusions::Make(recipeDir, exclude);
  if (!exclusions) {
    return std::unexpected(base::Errorf("expand {}: {}", base::Quote(source), exclusions.error()));
  }

  std::vector<ExpandedFile> out;
  // The walk tests only directories below the base, so the base and its ancestors are checked
  // here.
  if (exclusions->empty() || !exclusions->ExcludesAncestorOf(base_dir)) {
    base::Error err =
        base::fs::Walk(base_dir, [&](const std::string& rel, const base::fs::DirEntry& entry) {
          // The base itself is no match: only entries below it are.
          if (rel.empty()) return base::Error{};
          if (entry.IsDir()) {
            if (!exclusions->empty() &&
                exclusions->Excludes(exclusions->Segments(base::path::Join({base_dir, rel})))) {
              return base::fs::ErrSkipDir;
            }
            // A directory is never recorded, even when its own name matches the pattern.
            return base::Error{};
          }
          if (matchSegments(pattern, Split(rel))) {
            out.push_back({base::path::Join({base_dir, rel}), joinTarget(target, rel)});
          }
          return base::Error{};
        });
    if (err) {
      // A missing base falls through to the "matched no files" error below. The operation and path
      // are compared as well, so an entry that vanishes deeper in the walk is still reported as a
      // failure.
      const base::fs::PathError* pe = base::As<base::fs::PathError>(err);
      const bool base_missing =
          pe != nullptr && pe->op == "lstat" && pe->path == base_dir && base::fs::IsNotExist(err);
      if (!base_missing) {
        return std::unexpected(base::Errorf("expand {}: {}", base::Quote(source), err));
      }
    }
  }
  if (out.empty()) {
    return std::unexpected(base::Errorf("source pattern {} matched no files", base::Quote(source)));
  }
  // Walk order is not target order: directory "a" is visited before "a.txt", but "a.txt" sorts
  // before "a/x" because "." is a smaller byte than "/".
  std::ranges::sort(out, {}, &ExpandedFile::Target);
  return out;
}

}  // namespace qob::recipe
