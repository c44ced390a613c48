#pragma once

// Registry search and browse: two read-only views over a registry's
// repository catalog. Search finds the repositories whose names contain a
// text (without regard to letter case) and lists their tags; Browse shows
// one level of the slash-separated name space under a path, like a folder,
// with the tags of the repository the path names exactly. Both need the
// registry's catalog endpoint, which many registries do not offer or
// restrict: a catalog the registry lacks or denies (an answer such as 404,
// 403 or 405) wraps ErrCatalogUnavailable; refused credentials (401) are
// the registry client's error that names the login; a registry that
// cannot be reached, times out or fails (5xx) is reported as that failure.
//
// The whole catalog is read, a page at a time, keeping only what the view
// needs of it (the matching names; the segments below the path); a catalog
// name that is no valid repository name is left out of both views. Search
// then lists the tags of every match, up to eight at once, Browse of at
// most one repository. A repository the catalog names whose tag list the
// registry does not know (404) has no tags; one whose tag list it refuses
// (401 or 403: registries with per-repository permissions list
// repositories the caller may not read) is left out of Search. Calls share nothing but the
// sentinel and may run on several threads at once.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/context.hpp"
#include "core/base/error.hpp"
#include "core/base/json.hpp"
#include "internal/ociclient/client.hpp"

namespace qob::ociclient {

inline const base::Error ErrCatalogUnavailable = base::Sentinel(
    "registry does not provide a repository catalog; use qob available with a known repository "
    "instead");

struct SearchResult {
  std::string Repository{};  // the registry name as passed, "/", the catalog name
  // Every tag, sorted byte-wise (referrer tags included); absent when the
  // repository has none.
  std::optional<std::vector<std::string>> Tags{};

  friend bool operator==(const SearchResult&, const SearchResult&) = default;
};

struct BrowseEntry {
  std::string Name{};         // one segment, without slashes
  bool IsRepository = false;  // the path and this segment name a repository
  bool HasChildren = false;   // some repository name continues below it

  friend bool operator==(const BrowseEntry&, const BrowseEntry&) = default;
};

struct BrowseResult {
  std::vector<BrowseEntry> Entries{};  // sorted by name; empty when nothing is below
  // The tags of the repository the path names exactly, sorted; absent when
  // no repository has that name.
  std::optional<std::vector<std::string>> Tags{};
};

// The JSON forms, with the field names as keys: {"Repository", "Tags"},
// {"Name", "IsRepository", "HasChildren"} and {"Entries", "Tags"}; absent
// tags are null.
base::json::Value ToJSON(const SearchResult& r);
base::json::Value ToJSON(const BrowseEntry& e);
base::json::Value ToJSON(const BrowseResult& r);

// The repositories of registryName whose names contain query (every one
// for an empty query) that the caller may read, sorted, each with its
// tags. Errors: the client's, "<ErrCatalogUnavailable> (<registry's
// answer>)" for a denied or missing catalog, "search <registryName>:
// <failure>" (wrapping it) for any other failure of the catalog listing,
// and the first failing tag listing's other than a forbidden one (the
// others still running are cancelled).
base::Result<std::vector<SearchResult>> Search(const base::Context& ctx,
                                               std::string_view registryName,
                                               std::string_view query,
                                               const CredentialFunc& credential);

// One level below path (a registry, optionally "/" and a name prefix used
// exactly as written). Errors as for Search, with "browse <path>: " before
// a failure of the catalog listing that is not a denied catalog.
base::Result<BrowseResult> Browse(const base::Context& ctx, std::string_view path,
                                  const CredentialFunc& credential);

}  // namespace qob::ociclient
