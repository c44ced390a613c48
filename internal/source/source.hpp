#pragma once

// Named registry sources: a small list of named registry contexts kept in
// sources.json in the data home, at most one of them the default, and the
// expansion of short references against them. "name::repository" picks a
// source by name ("::repository" the default one); a reference that does
// not start with a registry host goes under the default source.
//
// sources.json is a JSON array of sources sorted by name, indented by two
// blanks with a final newline, written whole through a temporary file and
// one rename (mode 0600); a missing file is an empty list, and so is one
// holding null. Of a file that marks several defaults the first counts.
//
// No lock is taken: each change reads, changes and rewrites the whole file,
// so concurrent writers leave the last write. Nothing is kept in memory
// between calls; calls may run from several threads at once. Nothing here
// contacts a registry.

#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"

namespace qob::source {

// The expansion of a short reference or of "::rest" without a default
// source.
inline const base::Error ErrNoDefaultSource =
    base::Sentinel("no default source configured (see \"qob registry use\")");

// The file name of the list in the data home.
inline constexpr std::string_view kSourcesFile = "sources.json";

struct Source {
  std::string Name{};      // compared exactly
  std::string Registry{};  // host or host:port, normalised
  std::string Prefix{};    // a namespace in the registry, without leading or trailing "/"
  bool Default = false;

  friend bool operator==(const Source&, const Source&) = default;
};

// A registry of the settings file, the input of SyncFromRegistries.
struct NamedRegistry {
  std::string Name{};
  std::string Registry{};
};

// The registry, then "/" and the prefix when there is one.
std::string Base(const Source& s);

// The sources in file order; a missing file is an empty list. Read and
// decode errors are returned as they are.
base::Result<std::vector<Source>> List(const std::string& dataHome);

// Whether sources.json exists; any failure but its absence is an error.
base::Result<bool> FileExists(const std::string& dataHome);

// Adds a source, replacing any of the same name: the registry normalised,
// the prefix without leading and trailing "/". makeDefault clears the
// default of every other source. Errors: "name and registry are required".
base::Error Add(const std::string& dataHome, std::string_view name, std::string_view registry,
                std::string_view prefix, bool makeDefault);

// Renames a source (its default flag moves with it); equal names change
// nothing. Errors: "new name must not be empty", "a source named %q already
// exists" (checked first), "no source named %q".
base::Error Rename(const std::string& dataHome, std::string_view oldName, std::string_view newName);

// Removes the sources of that name; removing the default leaves none.
// Errors: "no source named %q".
base::Error Remove(const std::string& dataHome, std::string_view name);

// The first source of that name. Errors: "no source named %q".
base::Result<Source> Get(const std::string& dataHome, std::string_view name);

// The default source; found is false (and no error) when there is none.
struct DefaultResult {
  source::Source Source{};
  bool Found = false;
};
base::Result<DefaultResult> Default(const std::string& dataHome);

// Makes the sources of that name the default and clears every other.
// Errors: "no source named %q" (nothing is saved).
base::Error Use(const std::string& dataHome, std::string_view name);

// Adds every registry whose name is not yet a source, in order, without a
// prefix; the first one added becomes the default when the list has none.
// Returns the names added; on a failure, those added so far with the error.
struct SyncResult {
  std::vector<std::string> Added{};
  base::Error Err{};
};
SyncResult SyncFromRegistries(const std::string& dataHome,
                              const std::vector<NamedRegistry>& registries);

// Whether text picks a source ("name::rest" or "::rest"): it holds "::"
// and does not start with "[", which opens a bracketed IPv6 host
// ("[::1]:5000/app" is a registry reference, never a source named "[").
bool NamesSource(std::string_view text);

// Expands a reference: "name::rest" and "::rest" against the named or the
// default source (base, or base "/" rest); a text that does not start with
// a registry host (localhost, a first "/"-part with a "." or ":", or a
// bracketed IPv6 host) goes under the default source; an empty text gives
// the default source's base, or stays empty without one. A bare host
// without "/" is not taken as a registry. Errors: "no source named %q";
// ErrNoDefaultSource for "::rest" and, as "%q has no registry host: " and
// its text, for a short reference without a default source; those of
// reading the list.
base::Result<std::string> Resolve(const std::string& dataHome, std::string_view reference);

// Resolve for a registry path, where a bare host (a text without "/" that
// looks like one) stays as it is.
base::Result<std::string> ResolvePath(const std::string& dataHome, std::string_view path);

}  // namespace qob::source
