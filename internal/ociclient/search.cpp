#include "internal/ociclient/search.hpp"

#include <algorithm>
#include <functional>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>

#include "core/base/json.hpp"
#include "core/base/parallel.hpp"
#include "core/base/unicode.hpp"
#include "internal/oci/errors.hpp"
#include "internal/oci/reference.hpp"
#include "internal/oci/registry.hpp"
#include "internal/ociclient/internal.hpp"

namespace qob::ociclient {
namespace {

// At most this many tag listings of one search run at once: the tags of a
// catalog of thousands of matches arrive within a caller's time limit
// (the web page gives a search 30 s) without a flood of connections.
constexpr std::size_t kTagListers = 8;

// True when the registry answered the catalog request with a status that
// says it offers no catalog to this caller: missing (404), forbidden
// (403), not allowed (405) and the like. Refused credentials (401) are
// said as such, with the login that mends them. A time-out (408) or
// throttling (429) answer, a server error, a transport failure or an
// answer that is no catalog are failures of the registry, not a missing
// catalog.
bool catalogRefused(const base::Error& err) {
  const int status = oci::StatusCode(err);
  return status >= 400 && status < 500 && status != 401 && status != 408 && status != 429;
}

// Walks the catalog page by page, handing each page's valid repository
// names to keep, which keeps what it needs of them. A name that is no
// valid repository name (the registry's own business) could not be opened
// and is left out, so that one odd entry does not fail the whole view. A
// refused or missing catalog wraps ErrCatalogUnavailable with the
// registry's answer in parentheses; any other failure is "<what>:
// <failure>", wrapping it.
base::Error walkCatalog(const base::Context& ctx, oci::Registry& registry, std::string_view what,
                        const std::function<void(const std::vector<std::string>&)>& keep) {
  base::Error err = registry.Catalog(ctx, "", [&](const std::vector<std::string>& page) {
    std::vector<std::string> valid;
    std::ranges::copy_if(page, std::back_inserter(valid),
                         [](const std::string& name) { return !oci::ValidateRepository(name); });
    keep(valid);
    return base::Error();
  });
  if (!err) return {};
  if (catalogRefused(err)) return base::Errorf("{} ({})", ErrCatalogUnavailable, err.message());
  return base::Errorf("{}: {}", what, err);
}

// Every tag of the repository name, sorted; absent when it has none. A
// repository that the catalog names but whose tag list is unknown (an
// interrupted push leaves one: the registry answers 404 NAME_UNKNOWN) has
// none.
base::Result<std::optional<std::vector<std::string>>> sortedTags(const base::Context& ctx,
                                                                 const oci::Registry& registry,
                                                                 const std::string& name) {
  base::Result<oci::Repository> repo = registry.OpenRepository(name);
  if (!repo) return std::unexpected(repo.error());
  base::Result<std::vector<std::string>> tags = allTags(ctx, *repo);
  if (!tags && base::Is(tags.error(), oci::ErrNotFound)) return std::nullopt;
  if (!tags) return std::unexpected(tags.error());
  if (tags->empty()) return std::nullopt;
  return std::move(*tags);
}

// The search results of names (registryName "/" name, with sortedTags),
// in the order of names, listed on up to kTagListers threads. A repository
// whose tag listing the registry refuses (401 or 403) is left out:
// registries with per-repository permissions list in their catalog
// repositories this caller may not read, and one of them must not fail
// the others; token registries answer 401 for those, since the catalog
// already answered, the credentials themselves were accepted. Any other
// failure is the search's: the first cancels the listings still running
// and is returned.
base::Result<std::vector<SearchResult>> resultsOf(const base::Context& ctx,
                                                  const oci::Registry& registry,
                                                  std::string_view registryName,
                                                  const std::vector<std::string>& names) {
  std::vector<std::optional<SearchResult>> found(names.size());
  base::Error err = base::ParallelForFirstError(
      ctx, names.size(), kTagListers,
      [&](const base::Context& listing, std::size_t i) -> base::Error {
        base::Result<std::optional<std::vector<std::string>>> got =
            sortedTags(listing, registry, names[i]);
        if (!got && oci::IsAuthFailure(got.error())) return {};
        if (!got) return got.error();
        found[i] = SearchResult{.Repository = std::string(registryName) + "/" + names[i],
                                .Tags = std::move(*got)};
        return {};
      });
  if (err) return std::unexpected(err);
  std::vector<SearchResult> out;
  for (std::optional<SearchResult>& r : found) {
    if (r) out.push_back(std::move(*r));
  }
  return out;
}

base::json::Value TagsJSON(const std::optional<std::vector<std::string>>& tags) {
  return tags ? base::json::Value(*tags) : base::json::Value();
}

}  // namespace

base::json::Value ToJSON(const SearchResult& r) {
  return {{"Repository", r.Repository}, {"Tags", TagsJSON(r.Tags)}};
}

base::json::Value ToJSON(const BrowseEntry& e) {
  return {{"Name", e.Name}, {"IsRepository", e.IsRepository}, {"HasChildren", e.HasChildren}};
}

base::json::Value ToJSON(const BrowseResult& r) {
  base::json::Value entries = base::json::Value::array();
  for (const BrowseEntry& e : r.Entries) entries.push_back(ToJSON(e));
  return {{"Entries", std::move(entries)}, {"Tags", TagsJSON(r.Tags)}};
}

base::Result<std::vector<SearchResult>> Search(const base::Context& ctx,
                                               std::string_view registryName,
                                               std::string_view query,
                                               const CredentialFunc& credential) {
  base::Result<oci::Registry> registry = NewRegistry(registryName, credential);
  if (!registry) return std::unexpected(registry.error());
  // Only the matches are kept of each page.
  const std::string needle = base::ToLower(query);
  std::vector<std::string> kept;
  const std::string what = fmt::format("search {}", registryName);
  base::Error err = walkCatalog(ctx, *registry, what, [&](const std::vector<std::string>& page) {
    for (const std::string& name : page) {
      if (needle.empty() || base::ToLower(name).find(needle) != std::string::npos) {
        kept.push_back(name);
      }
    }
  });
  if (err) return std::unexpected(err);
  // A name that comes twice (a registry that repeats pages) is one
  // repository.
  std::sort(kept.begin(), kept.end());
  kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
  return resultsOf(ctx, *registry, registryName, kept);
}

base::Result<BrowseResult> Browse(const base::Context& ctx, std::string_view path,
                                  const CredentialFunc& credential) {
  const std::size_t slash = path.find('/');
  const std::string_view registryPart = path.substr(0, slash);
  const std::string prefix(slash == std::string_view::npos ? "" : path.substr(slash + 1));
  base::Result<oci::Registry> registry = NewRegistry(registryPart, credential);
  if (!registry) return std::unexpected(registry.error());
  // Only the segments below the prefix are kept of each page.
  std::map<std::string, BrowseEntry> segments;  // sorted byte-wise by name
  bool exact = false;
  const std::string what = fmt::format("browse {}", path);
  base::Error err = walkCatalog(ctx, *registry, what, [&](const std::vector<std::string>& page) {
    for (const std::string& name : page) {
      std::string_view rest = name;
      if (!prefix.empty()) {
        if (name == prefix) {
          exact = true;
          continue;
        }
        if (!rest.starts_with(prefix + "/")) continue;
        rest.remove_prefix(prefix.size() + 1);
      }
      const std::size_t cut = rest.find('/');
      const std::string segment(rest.substr(0, cut));
      BrowseEntry& entry = segments[segment];
      entry.Name = segment;
      (cut == std::string_view::npos ? entry.IsRepository : entry.HasChildren) = true;
    }
  });
  if (err) return std::unexpected(err);
  BrowseResult out;
  for (auto& [name, entry] : segments) out.Entries.push_back(std::move(entry));
  if (exact) {
    base::Result<std::optional<std::vector<std::string>>> tags = sortedTags(ctx, *registry, prefix);
    if (!tags) return std::unexpected(tags.error());
    // The repository exists: its tags are a list, if an empty one.
    out.Tags = tags->value_or(std::vector<std::string>{});
  }
  return out;
}

}  // namespace qob::ociclient
