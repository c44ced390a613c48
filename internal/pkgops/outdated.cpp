// The update check and the package list.

#include "internal/pkgops/outdated.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/base/time.hpp"
#include "internal/install/pins.hpp"
#include "internal/install/profiles.hpp"
#include "internal/pkgops/ops.hpp"
#include "internal/semver/semver.hpp"

namespace qob::pkgops {

namespace {

using Json = nlohmann::ordered_json;

// The pinned version of name; empty when it is not pinned.
std::string PinOf(const std::map<std::string, std::string>& pins, const std::string& name) {
  auto it = pins.find(name);
  return it == pins.end() ? std::string() : it->second;
}

}  // namespace

Json ToJSON(const Outdated& o) {
  Json v = Json::object();
  v["name"] = o.Name;
  v["installed"] = o.Installed;
  v["latest"] = o.Latest;
  if (o.Pinned) v["pinned"] = true;
  if (!o.Target.empty()) v["target"] = o.Target;
  return v;
}

Json ToJSON(const PackageVersion& pv) {
  Json v = Json::object();
  v["version"] = pv.Version;
  if (!pv.Platform.empty()) v["platform"] = pv.Platform;
  v["reference"] = pv.Reference;
  if (!pv.Digest.empty()) v["digest"] = pv.Digest;
  v["installed_at"] = pv.InstalledAt;
  return v;
}

Json ToJSON(const Package& p) {
  Json v = Json::object();
  v["name"] = p.Name;
  v["type"] = p.Type;
  v["active"] = p.Active;
  if (!p.Pinned.empty()) v["pinned"] = p.Pinned;
  if (!p.Repository.empty()) v["repository"] = p.Repository;
  v["versions"] = Json::array();
  for (const PackageVersion& pv : p.Versions) v["versions"].push_back(ToJSON(pv));
  return v;
}

Ops::Latest Ops::LatestVersion(const base::Context& ctx, const std::string& reference) const {
  const SplitRef ref = SplitReference(reference);
  if (!ref.Ok) return {.Answered = true};
  const std::chrono::nanoseconds limit =
      Seams.queryTimeout.count() > 0 ? Seams.queryTimeout : kQueryTimeout;
  auto [query, cancel] = base::WithTimeout(ctx, limit);
  struct Release {
    base::CancelFunc& cancel;
    ~Release() { cancel(); }
  } release{cancel};

  base::Result<std::vector<std::string>> tags = Registry->ListTags(query, ref.Repository);
  if (!tags) return {.Err = tags.error()};
  std::vector<std::string> versions;
  std::ranges::copy_if(*tags, std::back_inserter(versions), semver::LooksLikeVersion);
  Latest latest{.Version = semver::Highest(versions), .Answered = true};
  if (!ref.Tag.empty() && !semver::LooksLikeVersion(ref.Tag)) {
    base::Result<TagDetails> floating = Registry->Describe(query, ref.Repository, ref.Tag);
    if (floating && !floating->Version.empty() &&
        (latest.Version.empty() || semver::Compare(floating->Version, latest.Version) > 0)) {
      latest.Version = floating->Version;
    }
  }
  return latest;
}

base::Result<OutdatedReport> Ops::CheckOutdated(const base::Context& ctx) const {
  return CheckOutdatedNames(ctx, {});
}

base::Result<OutdatedReport> Ops::CheckOutdatedNames(const base::Context& ctx,
                                                     const std::vector<std::string>& names) const {
  base::Result<std::vector<store::Receipt>> receipts = store::ListInstalled(Home);
  if (!receipts) return std::unexpected(receipts.error());
  base::Result<std::map<std::string, std::string>> pins = install::Pins(Home);
  if (!pins) return std::unexpected(pins.error());
  for (const std::string& name : names) {
    if (std::ranges::none_of(*receipts, [&](const store::Receipt& r) { return r.Name == name; })) {
      return std::unexpected(base::Errorf("{} is not installed", name));
    }
  }

  OutdatedReport report;
  for (size_t i = 0; i < receipts->size(); ++i) {
    const std::string& name = (*receipts)[i].Name;
    if (i > 0 && (*receipts)[i - 1].Name == name) continue;  // one visit per package
    if (!names.empty() && std::ranges::find(names, name) == names.end()) continue;
    base::Result<std::string> active = install::ActiveVersion(Home, install::kDefaultProfile, name);
    if (!active) return std::unexpected(active.error());
    auto receipt = std::find_if(receipts->begin() + i, receipts->end(), [&](const auto& r) {
      return r.Name == name && r.Version == *active;
    });
    if (active->empty() || receipt == receipts->end()) continue;
    const Latest latest = LatestVersion(ctx, receipt->Reference);
    if (!latest.Answered) {
      report.Unchecked.push_back(name);
      report.Causes[name] = latest.Err;
    } else if (!latest.Version.empty() && semver::Compare(latest.Version, *active) > 0) {
      report.Outdated.push_back({.Name = name,
                                 .Installed = *active,
                                 .Latest = latest.Version,
                                 .Pinned = PinOf(*pins, name) == *active});
    }
  }
  return report;
}

base::Result<OutdatedReport> Ops::CheckOutdatedDeployments(const base::Context& ctx) const {
  base::Result<std::vector<install::DeployReceipt>> deployments = install::ListDeployments(Home);
  if (!deployments) return std::unexpected(deployments.error());
  base::Result<std::map<std::string, std::string>> pins = install::Pins(Home);
  if (!pins) return std::unexpected(pins.error());

  OutdatedReport report;
  for (const install::DeployReceipt& d : *deployments) {
    const std::string pinned = PinOf(*pins, d.Name);
    if (!pinned.empty() && pinned != d.Version) {
      report.Outdated.push_back(
          {.Name = d.Name, .Installed = d.Version, .Latest = pinned, .Target = d.Target});
      continue;
    }
    const Latest latest = LatestVersion(ctx, d.Reference);
    if (!latest.Answered) {
      const std::string entry = d.Name + " (" + d.Target + ")";
      report.Unchecked.push_back(entry);
      report.Causes[entry] = latest.Err;
    } else if (!latest.Version.empty() && semver::Compare(latest.Version, d.Version) > 0) {
      report.Outdated.push_back({.Name = d.Name,
                                 .Installed = d.Version,
                                 .Latest = latest.Version,
                                 .Pinned = pinned == d.Version,
                                 .Target = d.Target});
    }
  }
  return report;
}

base::Result<std::vector<Package>> Ops::Packages() const {
  base::Result<std::vector<store::Receipt>> receipts = store::ListInstalled(Home);
  if (!receipts) return std::unexpected(receipts.error());
  base::Result<std::map<std::string, std::string>> pins = install::Pins(Home);
  if (!pins) return std::unexpected(pins.error());

  std::vector<Package> out;
  for (const store::Receipt& r : *receipts) {
    if (out.empty() || out.back().Name != r.Name) {
      base::Result<std::string> active =
          install::ActiveVersion(Home, install::kDefaultProfile, r.Name);
      if (!active) return std::unexpected(active.error());
      out.push_back(
          {.Name = r.Name, .Type = r.Type, .Active = *active, .Pinned = PinOf(*pins, r.Name)});
    }
    Package& p = out.back();
    p.Versions.push_back({.Version = r.Version,
                          .Platform = install::PlatformString(r.Platform),
                          .Reference = r.Reference,
                          .Digest = r.Digest,
                          .InstalledAt = base::FormatRFC3339Nano(r.InstalledAt)});
    if (SplitRef ref = SplitReference(r.Reference);
        ref.Ok && (p.Repository.empty() || r.Version == p.Active)) {
      p.Repository = ref.Repository;
    }
  }
  std::ranges::stable_sort(out, {}, &Package::Name);
  return out;
}

}  // namespace qob::pkgops
