// qob list, outdated and update: what is installed, what has newer
// versions, and the update hints that list shows. None of them takes the
// store lock.

#include <map>
#include <nlohmann/json.hpp>

#include "cmd/qob/commands.hpp"
#include "cmd/qob/helpers.hpp"
#include "cmd/qob/local_state.hpp"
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
#include "internal/semver/semver.hpp"
#include "internal/source/source.hpp"
#include "internal/store/home.hpp"
#include "internal/store/receipt.hpp"
#include "internal/store/update_check.hpp"

namespace qob::cmd::qob {
namespace {

constexpr std::string_view kListUsage = "usage: qob list [--json] [--wide] [name-pattern]";
constexpr std::chrono::seconds pingTimeout{10};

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
  if (!check || !*check || !(*check)->Updates) return hints;
  for (const store::AvailableUpdate& u : *(*check)->Updates) hints[u.Name] = u.Latest;
  return hints;
}

// The cached latest version when it is for the active version and orders
// above it.
std::string updateHint(const std::map<std::string, std::string>& hints, bool active,
                       const store::Receipt& r) {
  auto it = hints.find(r.Name);
  if (!active || it == hints.end() || semver::Compare(it->second, r.Version) <= 0) return "";
  return it->second;
}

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
  if (!pattern) return items;
  std::vector<T> kept;
  for (T& item : items) {
    base::Result<bool> hit = base::path::Match(*pattern, item.Name);
    if (!hit) return std::unexpected(cliutil::Coded(cliutil::ExitUsage, hit.error()));
    if (*hit) kept.push_back(std::move(item));
  }
  return kept;
}

std::string platformText(const store::Receipt& r) {
  return r.Platform && !r.Platform->OS.empty() ? r.Platform->String() : "-";
}

std::string localSecond(const base::Time& t) {
  if (t.IsZero()) return "-";
  base::Time l = t.Local();
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", l.Year(), l.Month(), l.Day(), l.Hour(),
                     l.Minute(), l.Second());
}

std::vector<std::string> insertColumn(std::vector<std::string> row, std::size_t index,
                                      std::string value) {
  row.insert(row.begin() + static_cast<std::ptrdiff_t>(index), std::move(value));
  return row;
}

base::Error printDeploymentSection(const std::vector<install::DeployReceipt>& deployments) {
  if (deployments.empty()) return {};
  PrintOut("\ndeployments (qob deploy):\n");
  return PrintDeployments(deployments);
}

// One listed version with everything its row and JSON record need.
struct listItem {
  store::Receipt receipt;
  bool active = false;
  bool pinned = false;
  std::string latest;
  std::optional<listDetails> details;
};

base::json::Value toJSON(const listItem& item) {
  base::json::Value v = store::ToJSON(item.receipt);
  v["active"] = item.active;
  if (item.pinned) v["pinned"] = true;
  if (!item.latest.empty()) v["latest"] = item.latest;
  if (const std::optional<listDetails>& d = item.details) {
    if (!d->description.empty()) v["description"] = d->description;
    if (!d->license.empty()) v["license"] = d->license;
    if (!d->tags.empty()) v["tags"] = d->tags;
    if (!d->depends.empty()) v["depends"] = d->depends;
    v["file_count"] = d->file_count;
    v["size"] = d->size;
  }
  return v;
}

std::vector<std::string> listRow(const listItem& item, bool wide) {
  const store::Receipt& r = item.receipt;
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

base::Result<std::vector<listItem>> listItems(const std::string& home,
                                              std::vector<store::Receipt> receipts, bool wide) {
  std::map<std::string, std::string> hints = cachedUpdates();
  base::Result<std::map<std::string, std::string>> pins = install::Pins(home);
  if (!pins) return std::unexpected(pins.error());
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
    listItem item{.active = known->second == r.Version};
    auto pin = pins->find(r.Name);
    item.pinned = pin != pins->end() && pin->second == r.Version;
    item.latest = updateHint(hints, item.active, r);
    if (wide) {
      base::Result<listDetails> d = loadListDetails(r);
      if (!d) return std::unexpected(d.error());
      item.details = std::move(*d);
    }
    item.receipt = std::move(r);
    items.push_back(std::move(item));
  }
  return items;
}

base::Error printList(const std::vector<listItem>& items, bool wide) {
  if (items.empty()) {
    PrintOut("no packages installed\n");
    return {};
  }
  std::vector<std::string> header = {"NAME", "VERSION", "TYPE", "PLATFORM", "ACTIVE"};
  if (wide) {
    header.insert(header.end(),
                  {"INSTALLED", "SIZE", "FILES", "LICENSE", "REFERENCE", "DESCRIPTION"});
  } else {
    header.push_back("REFERENCE");
  }
  bool hinted = std::ranges::any_of(items, [](const listItem& i) { return !i.latest.empty(); });
  if (hinted) header = insertColumn(header, 5, "UPDATE");
  std::vector<std::vector<std::string>> rows;
  for (const listItem& item : items) {
    std::vector<std::string> row = listRow(item, wide);
    if (hinted) row = insertColumn(row, 5, item.latest.empty() ? "" : "-> " + item.latest);
    rows.push_back(std::move(row));
  }
  return PrintTable(header, rows);
}

std::string latestCell(const pkgops::Outdated& o) {
  return o.Latest + (o.Pinned ? " (pinned)" : "");
}

base::Result<pkgops::Ops> currentOps() { return pkgops::Ops::ForCurrentScope(); }

base::Result<pkgops::OutdatedReport> checkOutdatedDeployments(const base::Context& ctx) {
  base::Result<pkgops::Ops> ops = currentOps();
  if (!ops) return std::unexpected(ops.error());
  return ops->CheckOutdatedDeployments(ctx);
}

base::Result<std::vector<pkgops::Outdated>> findOutdated(const base::Context& ctx) {
  base::Result<pkgops::OutdatedReport> report = CheckOutdated(ctx);
  if (!report) return std::unexpected(report.error());
  return std::move(report->Outdated);
}

base::json::Value toJSON(const std::vector<pkgops::Outdated>& list, bool null_when_empty) {
  if (list.empty() && null_when_empty) return nullptr;
  base::json::Value v = base::json::Value::array();
  for (const pkgops::Outdated& o : list) v.push_back(pkgops::ToJSON(o));
  return v;
}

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
  if (!report) return report.error();
  if (!report->Unchecked.empty()) {
    return base::Errorf("could not check {} for updates (registry unreachable?)",
                        base::JoinComma(report->Unchecked));
  }
  if (json) return PrintJSON(toJSON(report->Outdated, false));
  if (report->Outdated.empty()) {
    PrintOut("up to date\n");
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
    if (std::ranges::find(unasked, u.Name) != unasked.end()) merged.push_back(u);
  }
  return merged;
}

base::Error pingSource(const base::Context& ctx, const std::string& registry) {
  auto [limited, cancel] = base::WithTimeout(ctx, pingTimeout);
  base::Error err = ociclient::Ping(limited, registry, nullptr);
  cancel();
  return err;
}

void pingSources(const base::Context& ctx, const std::vector<source::Source>& sources) {
  if (sources.empty()) PrintOut("no registries configured (see \"qob registry add\")\n");
  for (const source::Source& s : sources) {
    if (base::Error err = pingSource(ctx, s.Registry)) {
      PrintOut(Sanitize(fmt::format("{} ({}): unreachable: {}\n", s.Name, s.Registry, err)));
    } else {
      PrintOut(Sanitize(fmt::format("{} ({}): reachable\n", s.Name, s.Registry)));
    }
  }
}

void printUpdateResult(const pkgops::OutdatedReport& report) {
  int unpinned = 0;
  for (const pkgops::Outdated& o : report.Outdated) {
    PrintOut(Sanitize(fmt::format("{}: {} -> {}{}\n", o.Name, o.Installed, o.Latest,
                                  o.Pinned ? " (pinned)" : "")));
    if (!o.Pinned) ++unpinned;
  }
  if (!report.Outdated.empty()) {
    PrintOut(unpinned > 0
                 ? fmt::format("{} update(s) available; run \"qob upgrade\" to install\n", unpinned)
                 : "no updates for unpinned packages\n");
  } else if (!report.Unchecked.empty()) {
    PrintOut("no updates found for the packages that could be checked\n");
  } else {
    PrintOut("everything is up to date\n");
  }
}

}  // namespace

base::Result<pkgops::OutdatedReport> CheckOutdated(const base::Context& ctx) {
  base::Result<pkgops::Ops> ops = currentOps();
  if (!ops) return std::unexpected(ops.error());
  return ops->CheckOutdatedNames(ctx, {});
}

std::string FormatSize(int64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  constexpr std::string_view kUnits = "KMGTPE";
  double value = static_cast<double>(bytes);
  std::size_t unit = 0;
  for (value /= 1024; value >= 1024 && unit + 1 < kUnits.size(); value /= 1024) ++unit;
  return fmt::format("{:.1f} {}iB", value, kUnits[unit]);
}

base::Error CmdList(const Args& args) {
  base::flags::FlagSet fs("list");
  bool& json = fs.Bool("json", false, "machine-readable output");
  bool& wide =
      fs.Bool("wide", false, "also show install date, size, file count, license, and description");
  fs.BoolVar(wide, "w", false, "shorthand for --wide");
  if (base::Error err = ParseFlags(fs, args)) return err;
  if (fs.NArg() > 1) return UsageError(std::string(kListUsage));
  std::optional<std::string> pattern;
  if (fs.NArg() == 1) pattern = fs.Args()[0];
  base::Result<std::string> home = store::Home();
  if (!home) return home.error();
  base::Result<std::vector<store::Receipt>> receipts = store::ListInstalled(*home);
  if (!receipts) return receipts.error();
  base::Result<std::vector<store::Receipt>> kept = matching(std::move(*receipts), pattern);
  if (!kept) return kept.error();
  base::Result<std::vector<listItem>> items = listItems(*home, std::move(*kept), wide);
  if (!items) return items.error();
  if (json) {
    base::json::Value list = base::json::Value::array();
    for (const listItem& item : *items) list.push_back(toJSON(item));
    return PrintJSON(list);
  }
  base::Result<std::vector<install::DeployReceipt>> deployments = install::ListDeployments(*home);
  if (!deployments) return deployments.error();
  base::Result<std::vector<install::DeployReceipt>> shown =
      matching(std::move(*deployments), pattern);
  if (!shown) return shown.error();
  if (base::Error err = printList(*items, wide)) return err;
  return printDeploymentSection(*shown);
}

base::Error CmdOutdated(const base::Context& ctx, const Args& args) {
  base::flags::FlagSet fs("outdated");
  bool& json = fs.Bool("json", false, "machine-readable output");
  if (base::Error err = ParseFlags(fs, args)) return err;
  if (fs.NArg() > 0) return outdatedNamed(ctx, fs.Args(), json);
  base::Result<std::vector<pkgops::Outdated>> packages = findOutdated(ctx);
  if (!packages) return packages.error();
  base::Result<pkgops::OutdatedReport> deployed = checkOutdatedDeployments(ctx);
  if (!deployed) return deployed.error();
  std::vector<pkgops::Outdated> all = std::move(*packages);
  all.insert(all.end(), deployed->Outdated.begin(), deployed->Outdated.end());
  if (json) return PrintJSON(toJSON(all, true));
  for (const std::string& d : deployed->Unchecked) {
    PrintOut(Sanitize(d + ": could not check for updates (registry unreachable?)\n"));
  }
  if (all.empty()) {
    PrintOut("everything is up to date\n");
    return {};
  }
  return printOutdated(all, true);
}

base::Error CmdUpdate(const base::Context& ctx, const Args& args) {
  base::flags::FlagSet fs("update");
  if (base::Error err = ParseFlags(fs, args)) return err;
  if (fs.NArg() > 0) return UsageError("usage: qob update");
  base::Result<std::string> home = store::Home();
  if (!home) return home.error();
  base::Result<std::vector<source::Source>> sources = source::List(*home);
  if (!sources) return sources.error();
  pingSources(ctx, *sources);
  base::Result<pkgops::OutdatedReport> report = CheckOutdated(ctx);
  if (!report) return report.error();
  base::Result<std::string> cache = store::CacheHome();
  if (!cache) return cache.error();
  base::Result<std::optional<store::UpdateCheck>> previous = store::ReadUpdateCheck(*cache);
  for (const std::string& name : report->Unchecked) {
    PrintOut(Sanitize(name + ": could not check for updates (registry unreachable?)\n"));
  }
  std::vector<store::AvailableUpdate> fresh;
  for (const pkgops::Outdated& o : report->Outdated) {
    fresh.push_back({.Name = o.Name, .Installed = o.Installed, .Latest = o.Latest});
  }
  std::optional<std::vector<store::AvailableUpdate>> before;
  if (previous && *previous) before = (*previous)->Updates;
  store::UpdateCheck check{.CheckedAt = base::Clock{}.Now(),
                           .Updates = mergeUpdates(before, fresh, report->Unchecked)};
  if (base::Error err = store::WriteUpdateCheck(*cache, check)) {
    return base::Errorf("cache update check: {}", err);
  }
  printUpdateResult(*report);
  return {};
}

}  // namespace qob::cmd::qob
