// qob search and available: read-only listings of a registry. search finds
// repositories in a registry's catalog; available lists the versions of one
// repository, oldest first.

#include <algorithm>
#include <nlohmann/json.hpp>

#include "cmd/qob/commands.hpp"
#include "cmd/qob/helpers.hpp"
#include "core/base/quote.hpp"
#include "core/base/strings.hpp"
#include "internal/cliutil/coded.hpp"
#include "internal/ociclient/search.hpp"
#include "internal/ociclient/tags.hpp"

namespace qob::cmd::qob {
namespace {

// True when the argument cannot name a registry host the way references
// tell one from a repository: no dot, no port and not localhost. Such a
// word is most likely what the user wanted to find; it is not looked up.
bool looksLikeAWord(std::string_view arg) {
  return arg.find_first_of(".:") == std::string_view::npos && arg != "localhost";
}

// The result as shown: the signature and attestation tags of registries
// without the referrers API (sha256-<digest>) are bookkeeping, hidden as
// available hides them; a repository left with none has no tags.
ociclient::SearchResult shown(ociclient::SearchResult r) {
  if (!r.Tags) return r;
  std::vector<std::string> tags = ociclient::SplitReferrerTags(*r.Tags).versions;
  r.Tags = tags.empty() ? std::nullopt : std::optional(std::move(tags));
  return r;
}

}  // namespace

base::Error CmdSearch(const base::Context& ctx, const Args& args) {
  base::flags::FlagSet fs("search");
  std::string& query = fs.String("query", "", "repository name filter");
  bool& json = fs.Bool("json", false, "machine-readable output");
  const std::string usage = "usage: qob search [--query text] [registry]";
  if (base::Error err = ParseFlags(fs, args, usage)) return err;
  if (fs.NArg() > 1) return UsageError(usage);
  std::string registry;
  if (fs.NArg() == 1) {
    registry = fs.Args()[0];
    if (looksLikeAWord(registry)) {
      return cliutil::Codedf(cliutil::Kind::kUsage,
                             "{} is no registry address (a host name with a dot or a port, or "
                             "localhost); to find repositories named like it: qob search --query "
                             "{}",
                             base::Quote(registry), registry);
    }
  } else {
    base::Result<std::string> host = DefaultRegistryHost();
    // Naming no registry without a current context is a usage error here.
    if (!host) return cliutil::Coded(cliutil::Kind::kUsage, host.error());
    registry = std::move(*host);
  }
  base::Result<std::vector<ociclient::SearchResult>> results =
      ociclient::Search(ctx, registry, query, nullptr);
  // Refused credentials are exit 5, as for every other registry command.
  if (!results) return ClassifyOCIError(results.error());
  std::vector<ociclient::SearchResult> found;
  for (ociclient::SearchResult& r : *results) found.push_back(shown(std::move(r)));
  if (json) {
    base::json::Value list = base::json::Value::array();
    for (const ociclient::SearchResult& r : found) list.push_back(ociclient::ToJSON(r));
    return PrintJSON(list);
  }
  std::vector<std::vector<std::string>> rows;
  for (const ociclient::SearchResult& r : found) {
    rows.push_back({r.Repository, base::Join(r.Tags.value_or(std::vector<std::string>{}), ",")});
  }
  return PrintTable({"REPOSITORY", "TAGS"}, rows);
}

base::Error CmdAvailable(const base::Context& ctx, const Args& args) {
  base::flags::FlagSet fs("available");
  bool& json = fs.Bool("json", false, "machine-readable output");
  bool& all = fs.Bool("all", false,
                      "also list signature/referrer tags (sha256-<digest>), hidden by default");
  const std::string usage =
      "usage: qob available [--json] [--all] <reference> (a bare repository name is enough once "
      "\"qob registry use\" sets a current one)";
  if (base::Error err = ParseFlags(fs, args, usage)) return err;
  if (fs.NArg() != 1) return UsageError(usage);
  base::Result<std::string> ref = ResolveReference(fs.Args()[0]);
  if (!ref) return ref.error();
  base::Result<std::vector<std::string>> tags = ociclient::ListTags(ctx, *ref, nullptr);
  if (!tags) return ClassifyOCIError(tags.error());
  ociclient::SplitTagsResult split = ociclient::SplitReferrerTags(*tags);
  std::vector<std::string> listed = ociclient::SortTags(split.versions);
  if (all) {
    std::sort(split.referrers.begin(), split.referrers.end());
    listed.insert(listed.end(), split.referrers.begin(), split.referrers.end());
  }
  if (json) return PrintJSON(listed.empty() ? base::json::Value() : base::json::Value(listed));
  std::vector<std::vector<std::string>> rows;
  for (const std::string& t : listed) rows.push_back({t});
  return PrintTable({"VERSION"}, rows);
}

}  // namespace qob::cmd::qob
