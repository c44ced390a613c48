#include "internal/ociclient/search.hpp"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>

#include "core/base/unicode.hpp"
#include "internal/oci/registry.hpp"
#include "internal/ociclient/internal.hpp"

namespace qob::ociclient {
namespace {

// Every repository name of the catalog, in the order the registry sends.
base::Result<std::vector<std::string>> catalog(const base::Context& ctx, oci::Registry& registry) {
  std::vector<std::string> names;
  base::Error err = registry.Catalog(ctx, "", [&](const std::vector<std::string>& page) {
    names.insert(names.end(), page.begin(), page.end());
    return base::Error();
  });
  if (err) return std::unexpected(base::Errorf("{} ({})", ErrCatalogUnavailable, err.message()));
  return names;
}

// Every tag of the repository name, sorted; absent when it has none.
base::Result<std::optional<std::vector<std::string>>> sortedTags(const base::Context& ctx,
                                                                 const oci::Registry& registry,
                                                                 const std::string& name) {
  base::Result<oci::Repository> repo = registry.OpenRepository(name);
  if (!repo) return std::unexpected(repo.error());
  base::Result<std::vector<std::string>> tags = allTags(ctx, *repo);
  if (!tags) return std::unexpected(tags.error());
  if (tags->empty()) return std::nullopt;
  return std::move(*tags);
}

nlohmann::ordered_json TagsJSON(const std::optional<std::vector<std::string>>& tags) {
  return tags ? nlohmann::ordered_json(*tags) : nlohmann::ordered_json();
}

}  // namespace

nlohmann::ordered_json ToJSON(const SearchResult& r) {
  return {{"Repository", r.Repository}, {"Tags", TagsJSON(r.Tags)}};
}

nlohmann::ordered_json ToJSON(const BrowseEntry& e) {
  return {{"Name", e.Name}, {"IsRepository", e.IsRepository}, {"HasChildren", e.HasChildren}};
}

nlohmann::ordered_json ToJSON(const BrowseResult& r) {
  nlohmann::ordered_json entries = nlohmann::ordered_json::array();
  for (const BrowseEntry& e : r.Entries) entries.push_back(ToJSON(e));
  return {{"Entries", std::move(entries)}, {"Tags", TagsJSON(r.Tags)}};
}

base::Result<std::vector<SearchResult>> Search(const base::Context& ctx,
                                               std::string_view registryName,
                                               std::string_view query,
                                               const CredentialFunc& credential) {
  base::Result<oci::Registry> registry = NewRegistry(registryName, credential);
  if (!registry) return std::unexpected(registry.error());
  base::Result<std::vector<std::string>> names = catalog(ctx, *registry);
  if (!names) return std::unexpected(names.error());
  const std::string needle = base::ToLower(query);
  std::vector<std::string> kept;
  for (std::string& name : *names) {
    if (needle.empty() || base::ToLower(name).find(needle) != std::string::npos) {
      kept.push_back(std::move(name));
    }
  }
  std::sort(kept.begin(), kept.end());
  std::vector<SearchResult> out;
  for (const std::string& name : kept) {
    base::Result<std::optional<std::vector<std::string>>> tags = sortedTags(ctx, *registry, name);
    if (!tags) return std::unexpected(tags.error());
    out.push_back({.Repository = std::string(registryName) + "/" + name, .Tags = std::move(*tags)});
  }
  return out;
}

base::Result<BrowseResult> Browse(const base::Context& ctx, std::string_view path,
                                  const CredentialFunc& credential) {
  const std::size_t slash = path.find('/');
  const std::string_view registryPart = path.substr(0, slash);
  const std::string prefix(slash == std::string_view::npos ? "" : path.substr(slash + 1));
  base::Result<oci::Registry> registry = NewRegistry(registryPart, credential);
  if (!registry) return std::unexpected(registry.error());
  base::Result<std::vector<std::string>> names = catalog(ctx, *registry);
  if (!names) return std::unexpected(names.error());

  std::map<std::string, BrowseEntry> segments;  // sorted byte-wise by name
  bool exact = false;
  for (const std::string& name : *names) {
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
