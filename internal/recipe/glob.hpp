#pragma once

// Recipe file globs: turning one files entry (a single file, a glob pattern
// or a directory ending in "/") into the files on disk it names and their
// payload paths. Only ExpandFiles reads the file system. Pure functions of
// their arguments and the file system; safe to call concurrently.
//
// Patterns are split at "/" into segments; "**" alone matches zero or more
// whole segments, any other segment is matched by the shell-style rule of
// base::path::Match ("*", "?", classes, "\" escapes; "*" also matches a
// leading "."). A malformed segment matches nothing.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.hpp"

namespace qob::recipe {

// One file of an expanded files entry.
struct ExpandedFile {
  std::string Source;  // the path of one file on disk
  std::string Target;  // its payload path, relative and "/"-separated

  friend bool operator==(const ExpandedFile&, const ExpandedFile&) = default;
};

// True when source contains "*", "?" or "[" or ends in "/".
bool IsGlobSource(std::string_view source);

// Expands one files entry whose source and target are already rendered for
// the platform being built.
//
// A single-file source gives one entry (resolveSource), without looking at
// the disk. A glob or directory source ("dir/" means "dir/**") is matched
// below the directory of its literal prefix (recipeDir joined with the
// segments before the first wildcard segment; "." and ".." resolved
// lexically, so "/etc/*.conf" is looked up in recipeDir/etc). The walk visits
// entries in byte order of names, never follows symbolic links and records
// every non-directory that matches; results come sorted by Target.
//
// exclude lists directories the walk must not enter, each absolute or
// relative to recipeDir; their segments may be patterns, so
// "/src/app/.qob-build-*" skips every staging directory of that name. The
// builder passes its staging and output directories here so that a recursive
// glob never packages earlier bundles or the build's own tree. A base
// directory inside an excluded one matches nothing.
//
// Errors: "expand %q: %w" for a walk failure other than a missing base
// directory (the source text, the cause); "source pattern %q matched no
// files" when nothing matched. No partial result comes with an error.
base::Result<std::vector<ExpandedFile>> ExpandFiles(const std::string& recipeDir,
                                                    const std::string& source,
                                                    const std::string& target,
                                                    const std::vector<std::string>& exclude = {});

// Internal steps of ExpandFiles, exposed to the package's tests.

// An absolute source unchanged, any other joined lexically to recipeDir.
std::string resolveSource(std::string_view recipeDir, std::string_view source);
// The segments before the first wildcard segment ("**", or holding "*", "?"
// or "["), and the rest.
std::pair<std::vector<std::string>, std::vector<std::string>> splitLiteralPrefix(
    const std::vector<std::string>& segments);
// True when the pattern segments match the path segments whole.
bool matchSegments(const std::vector<std::string>& pattern, const std::vector<std::string>& path);
// rel below target: rel itself for an empty target, else target without one
// trailing "/", then "/", then rel.
std::string joinTarget(std::string_view target, std::string_view rel);

}  // namespace qob::recipe
