// qob list, outdated and update: what is installed, what has newer
// versions, and the update hints that list shows. None of them takes the
// store lock. outdated and update fail when some installed package could
// not be checked: a script or cron job must not read that as "nothing to
// update".

#include <algorithm>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>

#include "cmd/qob/commands.hpp"
#include "cmd/qob/helpers.hpp"
#include "cmd/qob/local_state.hpp"
#include "core/base/json.hpp"
#include "core/base/path.hpp"
#include "core/base/strings.hpp"
#include "core/base/time.hpp"
#include "internal/cliutil/coded.hpp"
#include "internal/install/deploy.hpp"
#include "internal/install/pins.hpp"
#include "internal/install/profiles.hpp"
#include "internal/manifest/manifest.hpp"
#include "internal/ociclient/client.hpp"
#include "internal/pkgops/ops.hpp"
#include "internal/pkgops/plan.hpp"
#include "internal/semver/semver.hpp"
#include "internal/source/source.hpp"
#include "internal/store/home.hpp"
#include "internal/store/receipt.hpp"
#include "internal/store/update_check.hpp"

namespace qob::cmd::qob {
namespace {

constexpr std::string_view kListUsage = "usage: qob list [--json] [--wide] [name-pattern]";
// Applies to each registry on its own, and pingSources asks them one after another, so three
// silent registries can hold up qob update for about thirty seconds before the package check
// starts.
constexpr std::chrono::seconds pingTimeout{10};

// The extra facts that a wide listing takes from a package's store manifest, filled by
// loadListDetails. Sizes are in bytes and add up what the manifest records for its files; nothing
// is measured on disk.
struct listDetails {
  std::string description;
  std::string license;
  std::vector<std::string> tags;
  std::vector<std::string> depends;
  int64_t file_count = 0;
  int64_t size = 0;
};

// Package name to the cached latest version; nothing on any failure.
std::map<std::string, std::string> cachedUpdates() {
  std::map<std::string, std::string> hints;
  base::Result<std::string> cache = store::CacheHome();
  if (!cache) return hints;
  base::Result<std::optional<store::UpdateCheck>> check = store::ReadUpdateCheck(*cache);
  // Three different misses end here: the cache could not be read, no check has been stored yet, or
  // the stored check has no update list. Hints are an extra, so none of them may make qob list
  // fail.
  if (!check || !*check || !(*check)->Updates) return hints;
  // Should a name occur twice, the later entry wins.
  for (const store::AvailableUpdate& u : *(*check)->Updates) hints[u.Name] = u.Latest;
  return hints;
}

// The cached latest version when it is for the active version and orders
// above it.
std::string updateHint(const std::map<std::string, std::string>& hints, bool active,
                       const store::Receipt& r) {
  auto it = hints.find(r.Name);
  // The version comparison hides hints that an upgrade has overtaken. With 1.3.0 cached as latest,
  // active 1.2.0 gets the hint, while active 1.3.0 compares equal and gets none, although the
  // cache has not been rewritten.
  if (!active || it == hints.end() || semver::Compare(it->second, r.Version) <= 0) return "";
  return it->second;
}

// Works from the installed copy alone, without asking a registry. The error carries name and
// version because listItems gives up the whole wide listing on the first manifest that cannot be
// read, and the user has to know which one.
base::Result<listDetails> loadListDetails(const store::Receipt& r) {
  base::Result<manifest::Manifest> m =
      manifest::Read(r.StorePath + "/" + std::string(manifest::kManifestFile));
  if (!m) {
    return std::unexpected(
        base::Errorf("{}@{}: read store manifest: {}", r.Name, r.Version, m.error()));
  }
  listDetails d{.description = m->Description,
                .license = m->License,
                .tags = m->Tags,
                .depends = m->Depends,
                .file_count = static_cast<int64_t>(m->Files.size())};
  for (const manifest::File& f : m->Files) d.size += f.Size;
  return d;
}

// The receipts (or deployments) whose name matches pattern; all of them
// without a pattern (an empty one matches no name). A malformed pattern is
// a usage error.
template <typename T>
base::Result<std::vector<T>> matching(std::vector<T> items,
                                      const std::optional<std::string>& pattern) {
  // Tests whether a pattern was given, not whether it has text, which keeps "no filter" apart from
  // an empty pattern.
  if (!pattern) return items;
  std::vector<T> kept;
  for (T& item : items) {
    base::Result<bool> hit = base::path::Match(*pattern, item.Name);
    // The pattern is judged only while matching a name, so an empty item list comes back as it is,
    // whatever the pattern.
    if (!hit) return std::unexpected(cliutil::Coded(cliutil::Kind::kUsage, hit.error()));
    if (*hit) kept.push_back(std::move(item));
  }
  return kept;
}

// The dash stands for a receipt without a platform and for one whose OS is blank, so the table
// cell is never empty for lack of data.
std::string platformText(const store::Receipt& r) {
  return r.Platform && !r.Platform->OS.empty() ? r.Platform->String() : "-";
}

// Converts to the machine's local zone for reading. Zero padding keeps the usual result at 19
// characters so the INSTALLED column lines up; an unset time gives a dash instead of a meaningless
// early date.
std::string localSecond(const base::Time& t) {
  if (t.IsZero()) return "-";
  base::Time l = t.Local();
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", l.Year(), l.Month(), l.Day(), l.Hour(),
                     l.Minute(), l.Second());
}

// Works on its own copy of the row and returns it. The index may equal the row's length, which
// appends, but must not exceed it.
std::vector<std::string> insertColumn(std::vector<std::string> row, std::size_t index,
                                      std::string value) {
  row.insert(row.begin() + static_cast<std::ptrdiff_t>(index), std::move(value));
  return row;
}

base::Error printDeploymentSection(const std::vector<install::DeployReceipt>& deployments) {
  // Without deployments the heading is left out too, so the output ends with the package table.
  if (deployments.empty()) return {};
  PrintOut("\ndeployments (qob deploy):\n");
  return PrintDeployments(deployments);
}

// One listed version with everything its row and JSON record need.
struct listItem {
  store::Receipt receipt;
  // True when this version is the active one in the default profile; other profiles are not
  // consulted.
  bool active = false;
  bool pinned = false;
  // Empty when there is no update to show, which is what printList and toJSON test for.
  std::string latest;
  // Set only for a wide listing. listRow dereferences it without a check when wide is true, so the
  // same wide value must be passed to listItems and printList.
  std::optional<listDetails> details;
};

// Adds to the receipt's own JSON. The active key is present in each record, while pinned and
// latest appear only when they say something. Once details are loaded, file_count and size are
// written even when zero, so a reader can tell an empty package from a listing made without
// --wide.
base::json::Value toJSON(const listItem& item) {
  base::json::Value v = store::ToJSON(item.receipt);
  v["active"] = item.active;
  if (item.pinned) v["pinned"] = true;
  base::json::PutIfNotEmpty(v, "latest", item.latest);
  if (const std::optional<listDetails>& d = item.details) {
    base::json::PutIfNotEmpty(v, "description", d->description);
    base::json::PutIfNotEmpty(v, "license", d->license);
    base::json::PutIfNotEmpty(v, "tags", d->tags);
    base::json::PutIfNotEmpty(v, "depends", d->depends);
    v["file_count"] = d->file_count;
    v["size"] = d->size;
  }
  return v;
}

// The cells must stay in the order of the header built in printList; adding a column means
// changing both. The first five cells are the same in both forms, which lets printList insert
// UPDATE at one fixed index.
std::vector<std::string> listRow(const listItem& item, bool wide) {
  const store::Receipt& r = item.receipt;
  // Gives "*", " pinned", "* pinned" or an empty cell. A version can be pinned without being
  // active.
  std::string active = std::string(item.active ? "*" : "") + (item.pinned ? " pinned" : "");
  if (!wide) return {r.Name, r.Version, r.Type, platformText(r), active, r.Reference};
  return {r.Name,
          r.Version,
          r.Type,
          platformText(r),
          active,
          localSecond(r.InstalledAt),
          FormatSize(item.details->size),
          std::to_string(item.details->file_count),
          OrDash(item.details->license),
          r.Reference,
          OrDash(item.details->description)};
}

// Joins each receipt with its active state, pin, update hint and, when wide, its manifest details,
// keeping the receipts' order. A missing hint cache is tolerated, but an error from the pins, a
// profile or a manifest ends the listing, because a row without them would be misleading.
base::Result<std::vector<listItem>> listItems(const std::string& home,
                                              std::vector<store::Receipt> receipts, bool wide) {
  std::map<std::string, std::string> hints = cachedUpdates();
  base::Result<std::map<std::string, std::string>> pins = install::Pins(home);
  if (!pins) return std::unexpected(pins.error());
  // Remembers the answer per name, so a package with several installed versions has its active
  // version looked up once.
  std::map<std::string, std::string> active_versions;
  std::vector<listItem> items;
  for (store::Receipt& r : receipts) {
    auto known = active_versions.find(r.Name);
    if (known == active_versions.end()) {
      base::Result<std::string> active =
          install::ActiveVersion(home, install::kDefaultProfile, r.Name);
      if (!active) return std::unexpected(active.error());
      known = active_versions.emplace(r.Name, *active).first;
    }
    // At most one version of a package matches. When none is active the looked-up version is
    // empty, and no row gets the star.
    listItem item{.active = known->second == r.Version};
    auto pin = pins->find(r.Name);
    // A pin holds a version, not just a name: with 1.0.0 and 1.1.0 installed and the pin on 1.0.0,
    // only the 1.0.0 row is marked.
    item.pinned = pin != pins->end() && pin->second == r.Version;
    item.latest = updateHint(hints, item.active, r);
    if (wide) {
      base::Result<listDetails> d = loadListDetails(r);
      if (!d) return std::unexpected(d.error());
      item.details = std::move(*d);
    }
    // Has to come last, since the hint and the details above still read from r, which is emptied
    // by the move.
    item.receipt = std::move(r);
    items.push_back(std::move(item));
  }
  return items;
}

base::Error printList(const std::vector<listItem>& items, bool wide) {
  if (items.empty()) {
    PrintLine("no packages installed");
    return {};
  }
  std::vector<std::string> header = {"NAME", "VERSION", "TYPE", "PLATFORM", "ACTIVE"};
  if (wide) {
    header.insert(header.end(),
                  {"INSTALLED", "SIZE", "FILES", "LICENSE", "REFERENCE", "DESCRIPTION"});
  } else {
    header.push_back("REFERENCE");
  }
  // The UPDATE column appears only when at least one item has a hint, so a listing with nothing to
  // update stays narrow.
  bool hinted = std::ranges::any_of(items, [](const listItem& i) { return !i.latest.empty(); });
  // Index 5 is just behind ACTIVE in both layouts: before REFERENCE in the short one and before
  // INSTALLED in the wide one.
  if (hinted) header = insertColumn(header, 5, "UPDATE");
  std::vector<std::vector<std::string>> rows;
  for (const listItem& item : items) {
    std::vector<std::string> row = listRow(item, wide);
    // Rows without a hint still get a blank cell; otherwise their later cells would slide one
    // column to the left under the header.
    if (hinted) row = insertColumn(row, 5, item.latest.empty() ? "" : "-> " + item.latest);
    rows.push_back(std::move(row));
  }
  return PrintTable(header, rows);
}

std::string latestCell(const pkgops::Outdated& o) {
  return o.Latest + (o.Pinned ? " (pinned)" : "");
}

base::Result<pkgops::Ops> currentOps() { return pkgops::Ops::ForCurrentScope(); }

// Builds its own Ops, independent of the one CheckOutdated uses, so CmdOutdated can run the two
// checks one after the other and join the reports.
base::Result<pkgops::OutdatedReport> checkOutdatedDeployments(const base::Context& ctx) {
  base::Result<pkgops::Ops> ops = currentOps();
  if (!ops) return std::unexpected(ops.error());
  return ops->CheckOutdatedDeployments(ctx);
}

std::string uncheckedLine(const pkgops::OutdatedReport& report, const std::string& entry) {
  return pkgops::UncheckedLine(entry, report.Causes);
}

// The failure of a check of every package that could not ask about some;
// none when every one was checked. Their lines say which and why.
base::Error uncheckedFailure(const pkgops::OutdatedReport& report) {
  // The count goes into the message with matching grammar: "1 package", but "3 packages".
  const std::size_t n = report.Unchecked.size();
  return pkgops::UncheckedFailure(fmt::format("{} {}", n, n == 1 ? "package" : "packages"),
                                  report.Unchecked, report.Causes);
}

// The JSON of an unchecked entry: name, target for a deployment ("name
// (target)" in the report), unchecked, and error when the cause is known.
base::json::Value uncheckedJSON(const pkgops::OutdatedReport& report, const std::string& entry) {
  base::json::Value v = base::json::Value::object();
  // Splits at the first " (", so a target that itself contains that text stays whole. For "jq
  // (/srv/a)", 11 characters long, open is 2: the name is the first 2 characters, and the target
  // starts at 4 and runs for 11 - 2 - 3 = 6 characters, "/srv/a".
  const std::size_t open = entry.find(" (");
  if (open != std::string::npos && entry.ends_with(")")) {
    v["name"] = entry.substr(0, open);
    v["target"] = entry.substr(open + 2, entry.size() - open - 3);
  } else {
    v["name"] = entry;
  }
  v["unchecked"] = true;
  // Looked up by the whole entry, target included, because that is how the report keys its causes;
  // the split name would miss a deployment's cause.
  auto cause = report.Causes.find(entry);
  if (cause != report.Causes.end() && cause->second) v["error"] = cause->second.message();
  return v;
}

// The outdated entries, then the unchecked ones; always a list.
base::json::Value toJSON(const pkgops::OutdatedReport& report) {
  base::json::Value v = base::json::Value::array();
  for (const pkgops::Outdated& o : report.Outdated) v.push_back(pkgops::ToJSON(o));
  for (const std::string& entry : report.Unchecked) v.push_back(uncheckedJSON(report, entry));
  return v;
}

// The packages' report followed by the deployments'.
pkgops::OutdatedReport joined(pkgops::OutdatedReport packages, pkgops::OutdatedReport deployed) {
  std::ranges::move(deployed.Outdated, std::back_inserter(packages.Outdated));
  std::ranges::move(deployed.Unchecked, std::back_inserter(packages.Unchecked));
  // A key found in both maps keeps the packages' cause, as merge does not overwrite.
  packages.Causes.merge(deployed.Causes);
  return packages;
}

// The flag switches the extra cell and its heading together. The full check needs the target to
// tell a deployment from an installed package; a check by name covers packages only and leaves the
// column out.
base::Error printOutdated(const std::vector<pkgops::Outdated>& list, bool with_targets) {
  std::vector<std::vector<std::string>> rows;
  for (const pkgops::Outdated& o : list) {
    std::vector<std::string> row = {o.Name, o.Installed, latestCell(o)};
    if (with_targets) row.push_back(o.Target);
    rows.push_back(std::move(row));
  }
  std::vector<std::string> header = {"NAME", "INSTALLED", "LATEST"};
  if (with_targets) header.push_back("DEPLOYED TO");
  return PrintTable(header, rows);
}

base::Error outdatedNamed(const base::Context& ctx, const std::vector<std::string>& names,
                          bool json) {
  base::Result<pkgops::Ops> ops = currentOps();
  if (!ops) return ops.error();
  base::Result<pkgops::OutdatedReport> report = ops->CheckOutdatedNames(ctx, names);
  if (!report) {
    // The JSON is an array also when no check was made (a name that is not
    // installed): scripts read it whatever the exit code.
    if (json) (void)PrintJSON(base::json::Value::array());
    return report.error();
  }
  // The JSON is an array whatever was checked: it marks what was not.
  const base::Error unchecked = pkgops::UncheckedFailure(base::JoinComma(report->Unchecked),
                                                         report->Unchecked, report->Causes);
  // The array is printed before the failure is returned, so a script gets the results for the
  // names that could be checked along with the failing exit.
  if (json) {
    if (base::Error err = PrintJSON(toJSON(*report))) return err;
    return unchecked;
  }
  // In text form one unchecked name ends the command with its error and no table, so "up to date"
  // below is printed only when each name was really checked.
  if (unchecked) return unchecked;
  if (report->Outdated.empty()) {
    PrintLine("up to date");
    return {};
  }
  return printOutdated(report->Outdated, false);
}

// The new cache entries: the fresh ones, then the previous entries of the
// packages that could not be asked this time.
std::vector<store::AvailableUpdate> mergeUpdates(
    const std::optional<std::vector<store::AvailableUpdate>>& previous,
    const std::vector<store::AvailableUpdate>& fresh, const std::vector<std::string>& unasked) {
  std::vector<store::AvailableUpdate> merged = fresh;
  if (!previous) return merged;
  for (const store::AvailableUpdate& u : *previous) {
    // Suppose the old cache lists a and b, and this time only b could not be asked. The old entry
    // for b is kept, while that for a is dropped: if a is still outdated, it is already among the
    // fresh ones.
    if (std::ranges::find(unasked, u.Name) != unasked.end()) merged.push_back(u);
  }
  return merged;
}

base::Error pingSource(const base::Context& ctx, const std::string& registry) {
  auto [limited, cancel] = base::WithTimeout(ctx, pingTimeout);
  base::Error err = ociclient::Ping(limited, registry, nullptr);
  // Called after the ping whatever its outcome, to release the timer; the error is held in a
  // variable so that this step is not skipped.
  cancel();
  return err;
}

// Reachability is only reported, never returned as an error. Whether the command fails is decided
// later by the package check.
void pingSources(const base::Context& ctx, const std::vector<source::Source>& sources) {
  if (sources.empty()) PrintLine("no registries configured (see \"qob registry add\")");
  for (const source::Source& s : sources) {
    if (base::Error err = pingSource(ctx, s.Registry)) {
      PrintLine(fmt::format("{} ({}): unreachable: {}", s.Name, s.Registry, err));
    } else {
      PrintLine(fmt::format("{} ({}): reachable", s.Name, s.Registry));
    }
  }
}

void printUpdateResult(const pkgops::OutdatedReport& report) {
  // Counts what the hint about qob upgrade can promise. Of two outdated packages with one pinned,
  // both get a line but the summary says 1 update(s).
  int unpinned = 0;
  for (const pkgops::Outdated& o : report.Outdated) {
    PrintLine(
        fmt::format("{}: {} -> {}{}", o.Name, o.Installed, o.Latest, o.Pinned ? " (pinned)" : ""));
    if (!o.Pinned) ++unpinned;
  }
  // The order of these tests matters: "everything is up to date" may be claimed only when nothing
  // is outdated and nothing was left unchecked.
  if (!report.Outdated.empty()) {
    PrintOut(unpinned > 0
                 ? fmt::format("{} update(s) available; run \"qob upgrade\" to install\n", unpinned)
                 : "no updates for unpinned packages\n");
  } else if (!report.Unchecked.empty()) {
    PrintLine("no updates found for the packages that could be checked");
  } else {
    PrintLine("everything is up to date");
  }
}

}  // namespace

// The empty name list asks for all installed packages. Deployments are not part of the result;
// CmdOutdated adds them itself, and CmdUpdate works without them.
base::Result<pkgops::OutdatedReport> CheckOutdated(const base::Context& ctx) {
  base::Result<pkgops::Ops> ops = currentOps();
  if (!ops) return std::unexpected(ops.error());
  return ops->CheckOutdatedNames(ctx, {});
}

// Uses steps of 1024 with one decimal: 1536 gives "1.5 KiB", and 5242880 gives "5.0 MiB". Anything
// below 1024 is printed as whole bytes.
std::string FormatSize(int64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  constexpr std::string_view kUnits = "KMGTPE";
  double value = static_cast<double>(bytes);
  std::size_t unit = 0;
  // The first division happens before the loop test, so unit 0 already means K. The bound on unit
  // keeps the index inside kUnits; the largest int64_t ends at E with a value of 8.
  for (value /= 1024; value >= 1024 && unit + 1 < kUnits.size(); value /= 1024) ++unit;
  return fmt::format("{:.1f} {}iB", value, kUnits[unit]);
}

base::Error CmdList(const Args& args) {
  base::flags::FlagSet fs("list");
  bool& json = fs.Bool("json", false, "machine-readable output");
  bool& wide =
      fs.Bool("wide", false, "also show install date, size, file count, license, and description");
  // Binds -w to the same variable as --wide, so the code below has one flag to look at.
  fs.BoolVar(wide, "w", false, "shorthand for --wide");
  if (base::Error err = ParseFlags(fs, args, kListUsage)) return err;
  if (fs.NArg() > 1) return UsageError(std::string(kListUsage));
  // Stays unset when no argument was given; matching treats that differently from an empty
  // pattern.
  std::optional<std::string> pattern;
  if (fs.NArg() == 1) pattern = fs.Args()[0];
  base::Result<std::string> home = store::Home();
  if (!home) return home.error();
  base::Result<std::vector<store::Receipt>> receipts = store::ListInstalled(*home);
  if (!receipts) return receipts.error();
  // Filtering comes before listItems so that profiles and, with --wide, manifests are read only
  // for the packages shown.
  base::Result<std::vector<store::Receipt>> kept = matching(std::move(*receipts), pattern);
  if (!kept) return kept.error();
  base::Result<std::vector<listItem>> items = listItems(*home, std::move(*kept), wide);
  if (!items) return items.error();
  // JSON output ends here, before deployments are read: its array holds installed packages only,
  // and a failure to list deployments cannot affect it.
  if (json) {
    base::json::Value list = base::json::Value::array();
    for (const listItem& item : *items) list.push_back(toJSON(item));
    return PrintJSON(list);
  }
  base::Result<std::vector<install::DeployReceipt>> deployments = install::ListDeployments(*home);
  if (!deployments) return deployments.error();
  // The same pattern filters the deployments by name. They are loaded and filtered before the
  // first table is printed, so an error here does not follow half a listing.
  base::Result<std::vector<install::DeployReceipt>> shown =
      matching(std::move(*deployments), pattern);
  if (!shown) return shown.error();
  if (base::Error err = printList(*items, wide)) return err;
  return printDeploymentSection(*shown);
}

base::Error CmdOutdated(const base::Context& ctx, const Args& args) {
  base::flags::FlagSet fs("outdated");
  bool& json = fs.Bool("json", false, "machine-readable output");
  if (base::Error err = ParseFlags(fs, args, "usage: qob outdated [--json] [name...]")) return err;
  // With names given, only those packages are checked; deployments are covered by the check
  // without arguments.
  if (fs.NArg() > 0) return outdatedNamed(ctx, fs.Args(), json);
  base::Result<pkgops::OutdatedReport> packages = CheckOutdated(ctx);
  if (!packages) return packages.error();
  // Both checks must return a report before anything is printed. A single package or deployment
  // that could not be asked is no error here: it is listed in its report's Unchecked.
  base::Result<pkgops::OutdatedReport> deployed = checkOutdatedDeployments(ctx);
  if (!deployed) return deployed.error();
  const pkgops::OutdatedReport all = joined(std::move(*packages), std::move(*deployed));
  if (json) {
    if (base::Error err = PrintJSON(toJSON(all))) return err;
    // Returned after the array is out, so the exit code signals an incomplete check without
    // costing the script its data.
    return uncheckedFailure(all);
  }
  // Printed ahead of the table or summary, so each gap is explained even when nothing outdated was
  // found.
  for (const std::string& entry : all.Unchecked) PrintLine(uncheckedLine(all, entry));
  if (!all.Outdated.empty()) {
    if (base::Error err = printOutdated(all.Outdated, true)) return err;
  } else if (all.Unchecked.empty()) {
    PrintLine("everything is up to date");
  } else {
    PrintLine("no updates found for the packages that could be checked");
  }
  return uncheckedFailure(all);
}

base::Error CmdUpdate(const base::Context& ctx, const Args& args) {
  base::flags::FlagSet fs("update");
  const std::string usage = "usage: qob update";
  if (base::Error err = ParseFlags(fs, args, usage)) return err;
  if (fs.NArg() > 0) return UsageError(usage);
  base::Result<std::string> home = store::Home();
  if (!home) return home.error();
  base::Result<std::vector<source::Source>> sources = source::List(*home);
  if (!sources) return sources.error();
  // Runs before the package check so that an unreachable registry is already named when packages
  // are then reported as unchecked.
  pingSources(ctx, *sources);
  base::Result<pkgops::OutdatedReport> report = CheckOutdated(ctx);
  if (!report) return report.error();
  base::Result<std::string> cache = store::CacheHome();
  if (!cache) return cache.error();
  // Must be read before WriteUpdateCheck stores the new check under the same cache directory. An
  // unreadable old cache is not fatal: before then stays unset and only the fresh entries are
  // saved.
  base::Result<std::optional<store::UpdateCheck>> previous = store::ReadUpdateCheck(*cache);
  for (const std::string& name : report->Unchecked) PrintLine(uncheckedLine(*report, name));
  std::vector<store::AvailableUpdate> fresh;
  for (const pkgops::Outdated& o : report->Outdated) {
    fresh.push_back({.Name = o.Name, .Installed = o.Installed, .Latest = o.Latest});
  }
  std::optional<std::vector<store::AvailableUpdate>> before;
  if (previous && *previous) before = (*previous)->Updates;
  // Saved even when some packages could not be asked; mergeUpdates carries their earlier entries
  // along, so qob list does not lose those hints after a network failure.
  store::UpdateCheck check{.CheckedAt = base::Clock{}.Now(),
                           .Updates = mergeUpdates(before, fresh, report->Unchecked)};
  if (base::Error err = store::WriteUpdateCheck(*cache, check)) {
    return base::Errorf("cache update check: {}", err);
  }
  printUpdateResult(*report);
  // Comes last, so a partial check still updates the cache and prints its summary before the
  // command fails.
  return uncheckedFailure(*report);
}

}  // namespace qob::cmd::qob
