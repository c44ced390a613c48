// The update check and the package list.

#include "internal/pkgops/outdated.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "core/base/http.hpp"
#include "core/base/json.hpp"
#include "core/base/mutex.hpp"
#include "core/base/parallel.hpp"
#include "core/base/strings.hpp"
#include "core/base/time.hpp"
#include "internal/cliutil/coded.hpp"
#include "internal/install/pins.hpp"
#include "internal/install/profiles.hpp"
#include "internal/oci/errors.hpp"
#include "internal/ociclient/client.hpp"
#include "internal/pkgops/ops.hpp"
#include "internal/semver/semver.hpp"

namespace qob::pkgops {

namespace {

// The pinned version of name; empty when it is not pinned.
std::string PinOf(const std::map<std::string, std::string>& pins, const std::string& name) {
  // An unpinned name comes back as an empty string rather than an error, so callers either test it
  // with empty() or compare it directly with an installed version.
  auto it = pins.find(name);
  return it == pins.end() ? std::string() : it->second;
}

// The registry host of a reference: what comes before its first "/".
std::string RegistryHost(std::string_view reference) {
  // Without a "/" find returns npos and substr keeps the whole string. "reg/acme/a:1.0" gives
  // "reg", and a port before the first "/" stays part of the host.
  return std::string(reference.substr(0, reference.find('/')));
}

// A time limit as people read it: "30s", or "300ms" below a second.
std::string LimitText(std::chrono::nanoseconds limit) {
  // Only whole seconds get the short form: 2000 ms reads "2s", while 1500 ms stays "1500ms" rather
  // than being rounded.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
  return ms % 1000 == 0 ? fmt::format("{}s", ms / 1000) : fmt::format("{}ms", ms);
}

// Why the tag listing of repository failed, saying which registry and the
// reason in words (refused connection, time-out, refused credentials);
// err stays reachable as the cause, so that ClassifyError and Is still see
// it.
base::Error DescribeUnanswered(const std::string& repository, const base::Error& err,
                               std::chrono::nanoseconds limit) {
  const std::string host = RegistryHost(repository);
  std::string why;
  // The first match wins, so the order matters: answers from the registry come first, then
  // cancellation, then transport failures. A failure that fits none of them keeps its own message.
  if (oci::IsUnauthorized(err)) {
    why = fmt::format("credentials refused (401 Unauthorized); run qob login {}", host);
  } else if (oci::IsForbidden(err)) {
    why = fmt::format(
        "access denied (403 Forbidden); run qob login {} with an account that may "
        "read {}",
        host, repository);
  } else if (base::Is(err, oci::ErrNotFound)) {
    why = fmt::format("{} not found", repository);
  } else if (base::Is(err, base::ErrCanceled)) {
    why = "the check was cancelled";
  } else if (base::Is(err, base::ErrDeadlineExceeded) ||
             base::http::KindOf(err) == base::http::ErrorKind::kTimeout) {
    why = fmt::format("no answer within {} (time-out)", LimitText(limit));
  } else if (base::http::KindOf(err) == base::http::ErrorKind::kConnectionRefused) {
    why = "connection refused";
  } else if (base::http::KindOf(err) == base::http::ErrorKind::kDNS) {
    why = "no such host";
  } else {
    why = err.message();
  }
  // latestVersions applies IsUnreachable to this wrapped error and UncheckedFailure applies
  // ClassifyError to it, so dropping err from the chain would break host sharing and exit codes,
  // not just the details.
  return base::NewError(fmt::format("registry {}: {}", host, why), {err});
}

// The cause kept for an entry; none when it was not kept.
base::Error CauseOf(const std::map<std::string, base::Error>& causes, const std::string& entry) {
  auto it = causes.find(entry);
  return it == causes.end() ? base::Error() : it->second;
}

}  // namespace

// latestVersions uses this to give up on a whole host, so only failures that concern the host may
// return true. If a 403 or a missing repository counted, one denied package would suppress the
// queries for the other packages of the same registry.
bool IsUnreachable(const base::Error& err) {
  if (base::Is(err, base::ErrDeadlineExceeded)) return true;
  switch (base::http::KindOf(err)) {
    case base::http::ErrorKind::kDNS:
    case base::http::ErrorKind::kConnectionRefused:
    case base::http::ErrorKind::kTimeout:
    case base::http::ErrorKind::kTLS:
      return true;
    default:
      return false;
  }
}

std::string UncheckedLine(const std::string& entry,
                          const std::map<std::string, base::Error>& causes) {
  const base::Error cause = CauseOf(causes, entry);
  if (!cause) return entry + ": could not check for updates (registry unreachable?)";
  return fmt::format("{}: could not check for updates: {}", entry, cause);
}

base::Error UncheckedFailure(std::string_view what, const std::vector<std::string>& entries,
                             const std::map<std::string, base::Error>& causes) {
  if (entries.empty()) return {};
  // Stays unset until the first entry has been classified, which tells "no code yet" apart from a
  // real code.
  std::optional<int> code;
  bool unreachable = true;
  std::vector<std::string> each;
  for (const std::string& entry : entries) {
    const base::Error cause = CauseOf(causes, entry);
    // An entry without a kept cause counts as a general error here and as unreachable below.
    const int c = cause ? cliutil::ExitCode(ClassifyError(cause)) : cliutil::ExitError;
    // Once two entries disagree the result stays at ExitError: codes 5, 5 give 5, while 5, 3, 3
    // give 5, then 1, and then 1 again because 3 differs from 1.
    code = !code || *code == c ? c : cliutil::ExitError;
    unreachable = unreachable && (!cause || IsUnreachable(cause));
    each.push_back(cause ? fmt::format("{}: {}", entry, cause)
                         : entry + " (registry unreachable?)");
  }
  // A lone cause takes precedence over the "unreachable" wording and is printed without its entry
  // name, which what usually carries already.
  const base::Error lone = entries.size() == 1 ? CauseOf(causes, entries.front()) : base::Error();
  std::string why;
  if (lone) {
    why = ": " + lone.message();
  } else if (unreachable) {
    why = " (registry unreachable?)";
  } else {
    why = ": " + base::Join(each, "; ");
  }
  // code is set here because an empty list has returned above. The causes enter this error as text
  // only, so the exit code is what carries their classification onwards.
  return cliutil::ExitStatus(
      *code, base::NewError(fmt::format("could not check {} for updates{}", what, why)));
}

base::json::Value ToJSON(const Outdated& o) {
  base::json::Value v = base::json::Value::object();
  v["name"] = o.Name;
  v["installed"] = o.Installed;
  v["latest"] = o.Latest;
  if (o.Pinned) v["pinned"] = true;
  base::json::PutIfNotEmpty(v, "target", o.Target);
  return v;
}

base::json::Value ToJSON(const PackageVersion& pv) {
  base::json::Value v = base::json::Value::object();
  v["version"] = pv.Version;
  base::json::PutIfNotEmpty(v, "platform", pv.Platform);
  v["reference"] = pv.Reference;
  base::json::PutIfNotEmpty(v, "digest", pv.Digest);
  v["installed_at"] = pv.InstalledAt;
  return v;
}

base::json::Value ToJSON(const Package& p) {
  base::json::Value v = base::json::Value::object();
  v["name"] = p.Name;
  v["type"] = p.Type;
  v["active"] = p.Active;
  base::json::PutIfNotEmpty(v, "pinned", p.Pinned);
  base::json::PutIfNotEmpty(v, "repository", p.Repository);
  // Created before the loop so that a package without versions still gets an empty array instead
  // of a missing key.
  v["versions"] = base::json::Value::array();
  for (const PackageVersion& pv : p.Versions) v["versions"].push_back(ToJSON(pv));
  return v;
}

// Has three outcomes: answered with a version, answered with an empty version (nothing to compare
// with), or unanswered with Err set. Callers must look at Answered before they read an empty
// Version as "no update".
Ops::Latest Ops::LatestVersion(const base::Context& ctx, const std::string& reference) const {
  const SplitRef ref = SplitReference(reference);
  // A reference such as "local-file" names no registry to ask. It counts as answered, so the
  // package is not listed as unchecked.
  if (!ref.Ok) return {.Answered = true};
  const std::chrono::nanoseconds limit = queryLimit();
  auto [query, cancel] = base::WithTimeout(ctx, limit);
  // Cancels the query context on every return path below. It holds cancel by reference and is
  // declared after it, so it is destroyed first.
  struct Release {
    base::CancelFunc& cancel;
    ~Release() { cancel(); }
  } release{cancel};

  // The one deadline covers this listing and the Describe call further down together, not each of
  // them separately.
  base::Result<std::vector<std::string>> tags = Registry->ListTags(query, ref.Repository);
  if (!tags) return {.Err = DescribeUnanswered(ref.Repository, tags.error(), limit)};
  std::vector<std::string> versions;
  // Tags such as "latest" or "stable" are dropped before comparing. When no version tag is left,
  // the version is empty but the query still counts as answered.
  std::ranges::copy_if(*tags, std::back_inserter(versions), semver::LooksLikeVersion);
  Latest latest{.Version = semver::Highest(versions), .Answered = true};
  // Only a reference that itself follows a floating tag is compared with what that tag holds. With
  // tags up to 1.10.0, a "latest" holding 2.0.0-beta wins and one holding 1.9 loses. A failed
  // Describe is ignored, and the result from the tag list stands.
  if (!ref.Tag.empty() && !semver::LooksLikeVersion(ref.Tag)) {
    base::Result<TagDetails> floating = Registry->Describe(query, ref.Repository, ref.Tag);
    if (floating && !floating->Version.empty() &&
        (latest.Version.empty() || semver::Compare(floating->Version, latest.Version) > 0)) {
      latest.Version = floating->Version;
    }
  }
  return latest;
}

// A zero or negative override falls back to kQueryTimeout, so the limit cannot be switched off
// through Seams.
std::chrono::nanoseconds Ops::queryLimit() const {
  return Seams.queryTimeout.count() > 0 ? Seams.queryTimeout : kQueryTimeout;
}

// Returns one entry for each distinct reference given, answered or not; checkUpdates relies on
// this when it looks results up with at().
std::map<std::string, Ops::Latest> Ops::latestVersions(
    const base::Context& parent, const std::vector<std::string>& references) const {
  // The listings of every package go over one pool of connections: a
  // connection and a handshake per package would cost far more than the
  // listings themselves.
  const base::Context ctx = ociclient::SharingConnections(parent);
  std::vector<std::string> distinct = references;
  // unique removes only adjacent duplicates, so the sort has to come first. A package and a
  // deployment with the same reference then cost a single query.
  std::ranges::sort(distinct);
  distinct.erase(std::ranges::unique(distinct).begin(), distinct.end());
  // Sized once, before the workers start. Each worker writes only its own slot, so the vector
  // needs no lock; growing it inside the loop would break that.
  std::vector<Latest> found(distinct.size());

  struct {
    base::Mutex mu;
    std::map<std::string, base::Error> hosts QOB_GUARDED_BY(mu);  // registry host -> its failure
  } unreachable;
  base::ParallelFor(distinct.size(), kParallelQueries, [&](size_t i) {
    {
      base::MutexLock lock(unreachable.mu);
      // A registry that could not be reached is not asked again within one
      // check: its other packages share its failure at once.
      if (auto down = unreachable.hosts.find(RegistryHost(distinct[i]));
          down != unreachable.hosts.end()) {
        found[i] = {.Err = down->second};
        return;
      }
    }
    // Workers already waiting on the same host when its first failure is recorded still run into
    // their own time-out. They overlap, so a hanging host costs about one limit in total, not one
    // per package.
    found[i] = LatestVersion(ctx, distinct[i]);
    if (!found[i].Answered && IsUnreachable(found[i].Err)) {
      base::MutexLock lock(unreachable.mu);
      // When several queries to one host fail at the same time, emplace keeps the failure recorded
      // first.
      unreachable.hosts.emplace(RegistryHost(distinct[i]), found[i].Err);
    }
  });

  std::map<std::string, Latest> out;
  // Reads found without a lock, which relies on ParallelFor returning only after its workers are
  // done.
  for (size_t i = 0; i < distinct.size(); ++i) out.emplace(distinct[i], std::move(found[i]));
  return out;
}

base::Result<OutdatedReport> Ops::CheckOutdated(const base::Context& ctx) const {
  // An empty list of names stands for every package, here and in the other checks.
  return CheckOutdatedNames(ctx, {});
}

base::Result<OutdatedReport> Ops::CheckOutdatedNames(const base::Context& ctx,
                                                     const std::vector<std::string>& names) const {
  base::Result<UpdateReport> report = checkUpdates(ctx, names, Checked::Packages);
  if (!report) return std::unexpected(report.error());
  return std::move(report->Packages);
}

base::Result<OutdatedReport> Ops::CheckOutdatedDeployments(
    const base::Context& ctx, const std::vector<std::string>& names) const {
  // A name without a deployment gives no entry here rather than an error, unlike in the other
  // checks.
  base::Result<UpdateReport> report = checkUpdates(ctx, names, Checked::Deployments);
  if (!report) return std::unexpected(report.error());
  return std::move(report->Deployments);
}

base::Result<UpdateReport> Ops::CheckUpdates(const base::Context& ctx,
                                             const std::vector<std::string>& names) const {
  return checkUpdates(ctx, names, Checked::Both);
}

// Works in four steps: load receipts and pins, reject unknown names, collect what to ask, then
// query once and spread the answers over the two reports. Any failure to read local state ends the
// whole check, whereas a registry failure only marks its entries as unchecked.
base::Result<UpdateReport> Ops::checkUpdates(const base::Context& ctx,
                                             const std::vector<std::string>& names,
                                             Checked what) const {
  const bool packages = what != Checked::Deployments;
  const bool deployments = what != Checked::Packages;
  base::Result<std::vector<store::Receipt>> receipts = store::ListInstalled(Home);
  if (!receipts) return std::unexpected(receipts.error());
  // When deployments are not wanted, an empty list stands in, so the loops below need no further
  // case for it.
  base::Result<std::vector<install::DeployReceipt>> deployed =
      deployments ? install::ListDeployments(Home)
                  : base::Result<std::vector<install::DeployReceipt>>{};
  if (!deployed) return std::unexpected(deployed.error());
  base::Result<std::map<std::string, std::string>> pins = install::Pins(Home);
  if (!pins) return std::unexpected(pins.error());
  // Runs before any query, so a single unknown name fails the call without contacting a registry,
  // even if the other names are installed.
  for (const std::string& name : names) {
    const bool installed =
        std::ranges::any_of(*receipts, [&](const store::Receipt& r) { return r.Name == name; });
    const bool isDeployed = std::ranges::any_of(
        *deployed, [&](const install::DeployReceipt& d) { return d.Name == name; });
    // A deployments-only check asks about the given names it finds.
    if (what != Checked::Deployments && !installed && !(deployments && isDeployed)) {
      return std::unexpected(cliutil::NotFoundf("{} is not installed", name));
    }
  }
  // A linear search for each lookup, meant for the few names a caller passes.
  const auto wanted = [&](const std::string& name) {
    return names.empty() || std::ranges::find(names, name) != names.end();
  };

  // What to ask about: the active receipt of each package (in the store's
  // order) and each deployment that is not pinned elsewhere.
  struct Asked {
    // Entry is both the text shown and the key into Causes. For a deployment it includes the
    // target, because one name can be deployed at several targets.
    std::string Entry, Name, Installed, Reference, Target;
    std::optional<Outdated> Decided{};  // a deployment that its pin decides
  };
  std::vector<Asked> asked;
  if (packages) {
    for (size_t i = 0; i < receipts->size(); ++i) {
      const std::string& name = (*receipts)[i].Name;
      // Relies on the store listing the receipts of one package next to each other.
      if (i > 0 && (*receipts)[i - 1].Name == name) continue;  // one visit per package
      if (!wanted(name)) continue;
      base::Result<std::string> active =
          install::ActiveVersion(Home, install::kDefaultProfile, name);
      if (!active) return std::unexpected(active.error());
      // Starts at i, the first receipt of this name.
      auto receipt = std::find_if(receipts->begin() + i, receipts->end(), [&](const auto& r) {
        return r.Name == name && r.Version == *active;
      });
      // A package with no active version, or whose active version has no receipt, is left out
      // entirely: it is neither outdated nor unchecked.
      if (active->empty() || receipt == receipts->end()) continue;
      asked.push_back(
          {.Entry = name, .Name = name, .Installed = *active, .Reference = receipt->Reference});
    }
  }
  // Marks where deployments begin in asked; the result loop uses it to choose the report. Packages
  // must therefore all be added before the first deployment.
  const size_t firstDeployment = asked.size();
  for (const install::DeployReceipt& d : *deployed) {
    if (!wanted(d.Name)) continue;
    const std::string pinned = PinOf(*pins, d.Name);
    Asked a{.Entry = d.Name + " (" + d.Target + ")",
            .Name = d.Name,
            .Installed = d.Version,
            .Reference = d.Reference,
            .Target = d.Target};
    // A pin on another version decides without the registry (it may name
    // an older version).
    if (!pinned.empty() && pinned != d.Version) {
      a.Decided =
          Outdated{.Name = d.Name, .Installed = d.Version, .Latest = pinned, .Target = d.Target};
    }
    asked.push_back(std::move(a));
  }

  std::vector<std::string> references;
  for (const Asked& a : asked) {
    // Skipping decided entries saves their queries, and the loop below must skip them too, since
    // latest may hold nothing for their references.
    if (!a.Decided) references.push_back(a.Reference);
  }
  const std::map<std::string, Latest> latest = latestVersions(ctx, references);

  // The results in the order asked: packages by name, then deployments as
  // listed.
  UpdateReport report;
  for (size_t i = 0; i < asked.size(); ++i) {
    const Asked& a = asked[i];
    OutdatedReport& into = i < firstDeployment ? report.Packages : report.Deployments;
    if (a.Decided) {
      into.Outdated.push_back(*a.Decided);
      continue;
    }
    const Latest& l = latest.at(a.Reference);
    if (!l.Answered) {
      into.Unchecked.push_back(a.Entry);
      into.Causes[a.Entry] = l.Err;
    } else if (!l.Version.empty() && semver::Compare(l.Version, a.Installed) > 0) {
      into.Outdated.push_back({.Name = a.Name,
                               .Installed = a.Installed,
                               .Latest = l.Version,
                               .Pinned = PinOf(*pins, a.Name) == a.Installed,
                               .Target = a.Target});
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
    // Starts a new package whenever the name changes, so the active version is looked up once per
    // package and not once per receipt.
    if (out.empty() || out.back().Name != r.Name) {
      base::Result<std::string> active =
          install::ActiveVersion(Home, install::kDefaultProfile, r.Name);
      if (!active) return std::unexpected(active.error());
      out.push_back(
          {.Name = r.Name, .Type = r.Type, .Active = *active, .Pinned = PinOf(*pins, r.Name)});
    }
    // Taken after the push_back above, which may reallocate out and leave an earlier reference
    // dangling.
    Package& p = out.back();
    p.Versions.push_back({.Version = r.Version,
                          .Platform = install::PlatformString(r.Platform),
                          .Reference = r.Reference,
                          .Digest = r.Digest,
                          .InstalledAt = base::FormatRFC3339Nano(r.InstalledAt)});
    // The first usable reference sets the repository, and the active version's reference replaces
    // it whenever it comes up. With no active version, the first one found stays.
    if (SplitRef ref = SplitReference(r.Reference);
        ref.Ok && (p.Repository.empty() || r.Version == p.Active)) {
      p.Repository = ref.Repository;
    }
  }
  // Orders the packages by name; the versions inside each keep the order in which they were
  // listed.
  std::ranges::stable_sort(out, {}, &Package::Name);
  return out;
}

}  // namespace qob::pkgops
