// qob browse: one level of a registry's repository namespace as a file
// manager lists a directory (namespaces, repositories and the tags of a
// repository), the per-tag details of a repository with optional
// attestation counts, or a one-page summary of a repository. Read-only;
// the stored credentials are used.

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <optional>

#include "cmd/qob/commands.hpp"
#include "cmd/qob/gui.hpp"
#include "cmd/qob/helpers.hpp"
#include "cmd/qob/tui.hpp"
#include "core/base/json.hpp"
#include "core/base/strings.hpp"
#include "internal/attest/image.hpp"
#include "internal/cliutil/coded.hpp"
#include "internal/oci/reference.hpp"
#include "internal/ociclient/describe.hpp"
#include "internal/ociclient/search.hpp"
#include "internal/ociclient/tags.hpp"

namespace qob::cmd::qob {
namespace {

// Turns one path argument into one of several read-only views. A path with a tag or digest goes
// straight to the details of that one entry; any other path is opened in the interactive browser,
// summarized, or listed one level deep, and a listing with --details goes through the same details
// printer. CmdBrowse settles flag conflicts and the path before the first registry request. The
// print functions fetch what they still need and write either a table or JSON, and registry errors
// pass through ClassifyOCIError on their way out.
constexpr std::string_view kBrowseUsage =
    "usage: qob browse [--details|--tui|--gui] [registry[/repository-prefix][:tag|@digest]]";

// How many attestations a tag has and how many of them are signed.
struct attestationCounts {
  int Total = 0;
  // Part of Total, so never larger than it. It counts attestations that carry a signature, whoever
  // made it.
  int Signed = 0;

  // "-" without attestations, the total alone when none is signed, else
  // "<total> (<signed> signed)".
  std::string String() const {
    // Examples: 0 gives "-", 3 with none signed gives "3", and 3 with 2 signed gives "3 (2
    // signed)".
    if (Total == 0) return "-";
    if (Signed == 0) return std::to_string(Total);
    return fmt::format("{} ({} signed)", Total, Signed);
  }
};

// The tag details and, when they were counted, the attestations.
struct browseTagDetails {
  ociclient::TagDetails Details;
  // Empty means not counted, which is different from a count of zero: ToJSON leaves the
  // attestations key out in the first case and writes a total of 0 in the second.
  std::optional<attestationCounts> Attestations;
};

base::json::Value ToJSON(const browseTagDetails& d) {
  base::json::Value v = ociclient::ToJSON(d.Details);
  if (d.Attestations) {
    v["attestations"] = {{"total", d.Attestations->Total}, {"signed", d.Attestations->Signed}};
  }
  return v;
}

// The reference that path names when it holds a tag or a digest (a ":" or
// "@" after the registry); none for a registry or repository path. A tag
// or digest that does not parse is a usage error.
base::Result<std::optional<oci::Reference>> browseReference(const std::string& path) {
  // The search starts at the first slash so that the port of a registry is not taken for a tag. In
  // localhost:5000/app the only colon is before the slash, so it is a repository path;
  // localhost:5000/app:v1 has one after it and is parsed as a reference. Without a slash there is
  // no repository, hence no reference.
  const std::size_t slash = path.find('/');
  if (slash == std::string::npos || path.find_first_of(":@", slash) == std::string::npos) {
    return std::nullopt;
  }
  base::Result<oci::Reference> ref = oci::ParseReference(path);
  if (!ref) return std::unexpected(cliutil::Coded(cliutil::Kind::kUsage, ref.error()));
  return *ref;
}

// Opens the reference without a platform, so the attestations counted are those of the manifest or
// index it names. Errors are returned unclassified; printBrowseDetails classifies them.
base::Result<attestationCounts> countAttestations(const base::Context& ctx,
                                                  const std::string& reference) {
  base::Result<attest::Image> image = attest::Open(ctx, reference, std::nullopt, nullptr);
  if (!image) return std::unexpected(image.error());
  base::Result<std::vector<attest::Attestation>> rows = image->List(ctx);
  if (!rows) return std::unexpected(rows.error());
  attestationCounts counts{.Total = static_cast<int>(rows->size())};
  for (const attest::Attestation& row : *rows) counts.Signed += row.Signed ? 1 : 0;
  return counts;
}

std::string signedLabel(ociclient::SignatureState state, const std::string& tag) {
  // Without a tag there is nothing the signature state could refer to. The empty text makes
  // printBrowseSummary drop the row.
  if (tag.empty()) return "";
  return fmt::format("{} ({})", ociclient::SignedWord(state, "no"), tag);
}

// Gathers the details of all tags before it prints, so an error at any tag ends the command
// without a partial table or a broken JSON list. Each tag costs a Describe call, and counting
// attestations adds more.
base::Error printBrowseDetails(const base::Context& ctx, const std::string& repository,
                               const std::vector<std::string>& tags, bool count_attestations,
                               bool json) {
  std::vector<browseTagDetails> all;
  for (const std::string& tag : tags) {
    base::Result<ociclient::TagDetails> d = ociclient::Describe(ctx, repository, tag, nullptr);
    if (!d) return ClassifyOCIError(d.error());
    browseTagDetails row{.Details = std::move(*d)};
    if (count_attestations) {
      base::Result<attestationCounts> counts =
          countAttestations(ctx, repository + "@" + row.Details.Digest);
      if (!counts) return ClassifyOCIError(counts.error());
      row.Attestations = *counts;
    }
    all.push_back(std::move(row));
  }
  if (json) {
    base::json::Value list = base::json::Value::array();
    for (const browseTagDetails& d : all) list.push_back(ToJSON(d));
    return PrintJSON(list);
  }
  std::vector<std::string> header = {"TAG",  "VERSION", "TYPE",    "PLATFORMS",
                                     "SIZE", "SIGNED",  "CREATED", "DESCRIPTION"};
  // Position 6 is between SIGNED and CREATED. The cells below are inserted at the same position,
  // and the two must change together or the columns shift against their headers.
  if (count_attestations) header.insert(header.begin() + 6, "ATTESTATIONS");
  std::vector<std::vector<std::string>> rows;
  for (const browseTagDetails& row : all) {
    const ociclient::TagDetails& d = row.Details;
    std::vector<std::string> cells = {
        d.Tag,
        d.Version,
        d.Type,
        base::Join(d.Platforms, ","),
        d.PayloadBytes > 0 ? fmt::format("{} bytes", d.PayloadBytes) : "",
        std::string(ociclient::SignedWord(d.Signature, "")),
        d.Created,
        d.Description};
    // Attestations holds a value here because the loop above sets it for each row whenever
    // count_attestations is on.
    if (count_attestations) cells.insert(cells.begin() + 6, row.Attestations->String());
    rows.push_back(std::move(cells));
  }
  return PrintTable(header, rows);
}

base::Error printBrowseSummary(const base::Context& ctx, const std::string& repository, bool json) {
  ociclient::DescribeRepositoryResult r = ociclient::DescribeRepository(ctx, repository, nullptr);
  if (r.Err) return ClassifyOCIError(r.Err);
  const ociclient::RepositoryDetails& d = r.Details;
  if (json) return PrintJSON(ociclient::ToJSON(d));
  const std::vector<std::pair<std::string, std::string>> fields = {
      {"Repository", d.Repository},
      {"Name", d.Name},
      {"Description", d.Description},
      {"Type", d.Type},
      {"Version", d.Version},
      {"Tag", d.Tag},
      {"License", d.License},
      {"Tags", base::JoinComma(d.Tags)},
      {"Platforms", base::JoinComma(d.Platforms)},
      {"Updated", d.Created},
      {"Version tags", std::to_string(d.TagCount)},
      {"Signed", signedLabel(d.Signature, d.Tag)},
  };
  std::vector<std::vector<std::string>> rows;
  for (const auto& [field, value] : fields) {
    // Empty fields are left out of the table. The tag count is always shown, since a count of 0 is
    // the text "0" and not an empty one.
    if (!value.empty()) rows.push_back({field, value});
  }
  return PrintTable({"FIELD", "VALUE"}, rows);
}

base::Error printListing(const ociclient::BrowseResult& listing, bool json) {
  if (json) {
    base::json::Value entries = base::json::Value::array();
    for (const ociclient::BrowseEntry& e : listing.Entries) entries.push_back(ociclient::ToJSON(e));
    base::json::Value v = base::json::Value::object();
    v["Entries"] = std::move(entries);
    // A missing tag list and an empty one are both written as null, while Entries is always an
    // array.
    v["Tags"] = listing.Tags && !listing.Tags->empty() ? base::json::Value(*listing.Tags)
                                                       : base::json::Value();
    return PrintJSON(v);
  }
  std::vector<std::vector<std::string>> rows;
  for (const ociclient::BrowseEntry& e : listing.Entries) {
    // A path can be a repository and also have others below it, so that case has its own word.
    // Example: with both team/app and team/app/tools, the entry app is "repository+namespace".
    std::string type = !e.IsRepository ? "namespace"
                       : e.HasChildren ? "repository+namespace"
                                       : "repository";
    rows.push_back({e.Name, type});
  }
  for (const std::string& tag : listing.Tags.value_or(std::vector<std::string>{})) {
    rows.push_back({tag, "tag"});
  }
  return PrintTable({"NAME", "TYPE"}, rows);
}

}  // namespace

// The order of the steps matters: flag conflicts first, then the path, then the tag or digest
// case, and only after that the views of a whole repository or namespace.
base::Error CmdBrowse(const base::Context& ctx, const Args& args) {
  base::flags::FlagSet fs("browse");
  bool& json = fs.Bool("json", false, "machine-readable output");
  bool& details = fs.Bool("details", false,
                          "fetch and show per-tag metadata (one extra request per tag: size, "
                          "platforms, package identity, description)");
  bool& all = fs.Bool("all", false,
                      "also list signature/referrer tags (sha256-<digest>), hidden by default");
  bool& attestations = fs.Bool(
      "attestations", false,
      "with --details: also count each tag's attestations (qob attest list; more requests per "
      "tag)");
  bool& summary = fs.Bool("summary", false,
                          "describe the repository itself: package metadata of its latest (or "
                          "highest) tag, plus tag counts");
  bool& tui = fs.Bool("tui", false,
                      "open the interactive browser (see \"qob tui\") instead of printing one "
                      "listing");
  bool& gui = fs.Bool("gui", false, "open the browser in a desktop window (see \"qob gui\")");
  std::string& theme =
      fs.String("theme", "", "color theme for --tui/--gui: " + TUIThemeList() + " (default slate)");
  if (base::Error err = ParseFlags(fs, args, kBrowseUsage)) return err;
  if (fs.NArg() > 1) return UsageError(std::string(kBrowseUsage));
  if ((tui || gui) && (json || details || summary || all)) {
    return UsageError("--tui/--gui cannot be combined with --json, --details, --summary or --all");
  }
  if (summary && details) return UsageError("--summary and --details are mutually exclusive");
  if (tui && gui) return UsageError("--tui and --gui are mutually exclusive");

  // Without an argument an empty text is resolved, which can yield the default context. A result
  // that is still empty means there is neither, and the message names both ways out.
  base::Result<std::string> path = ResolveRegistryPath(fs.NArg() == 1 ? fs.Args()[0] : "");
  if (!path) return path.error();
  if (path->empty()) {
    return UsageError(
        "usage: qob browse [--details|--tui|--gui] <registry[/repository-prefix]> (or set a "
        "default context: \"qob registry use\")");
  }
  base::Result<std::optional<oci::Reference>> ref = browseReference(*path);
  if (!ref) return ref.error();
  if (*ref) {
    if (tui || gui || summary) {
      return UsageError(fmt::format(
          "a tag or digest ({}) shows its details; --tui, --gui and --summary take a repository",
          (*ref)->reference));
    }
    // A digest is passed in the place of a tag, as a list of one. This branch comes before the
    // --attestations check below, so for a single reference that flag works without --details.
    return printBrowseDetails(ctx, (*ref)->RepositoryName(), {(*ref)->reference}, attestations,
                              json);
  }
  if (attestations && !details) return UsageError("--attestations needs --details");
  if (gui) return runGUI(ctx, "browse", *path, theme);
  if (tui) return RunTUI(ctx, "qob browse", "browse", *path, theme);
  if (summary) return printBrowseSummary(ctx, *path, json);

  base::Result<ociclient::BrowseResult> listing = ociclient::Browse(ctx, *path, nullptr);
  if (!listing) return ClassifyOCIError(listing.error());
  // Filtering before the details step also saves the requests that would otherwise be made for
  // each hidden tag.
  if (!all && listing->Tags) listing->Tags = ociclient::SplitReferrerTags(*listing->Tags).versions;
  // A path without visible tags falls through to the plain listing, so --details on a pure
  // namespace still shows its entries.
  if (details && listing->Tags && !listing->Tags->empty()) {
    return printBrowseDetails(ctx, *path, *listing->Tags, attestations, json);
  }
  return printListing(*listing, json);
}

}  // namespace qob::cmd::qob
