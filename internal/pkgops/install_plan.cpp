// Install and upgrade planning.

#include <algorithm>
#include <map>
#include <set>

#include "core/base/quote.hpp"
#include "internal/cliutil/coded.hpp"
#include "internal/install/pins.hpp"
#include "internal/install/profiles.hpp"
#include "internal/oci/errors.hpp"
#include "internal/pkgops/internal.hpp"
#include "internal/pkgops/ops.hpp"
#include "internal/semver/semver.hpp"
#include "internal/store/activation.hpp"

namespace qob::pkgops {

namespace {

// Added to an upgrade plan only when it isn't empty.
constexpr std::array<std::string_view, 2> kUpgradeNotes = {
    "Each upgrade is verified (digest, trust policy) while it runs; a failure stops the plan there "
    "and keeps the steps already done.",
    "Deployments are rewritten in place: only files recorded in their deployment receipt are "
    "replaced or removed.",
};

// The repository of name's first receipt whose reference splits.
std::string RepositoryOf(const std::vector<store::Receipt>& receipts, const std::string& name) {
  for (const store::Receipt& r : receipts) {
    if (r.Name != name) continue;
    // A receipt whose reference doesn't split is passed over for the next one of the same name; if
    // none splits, the result is empty.
    if (SplitRef s = SplitReference(r.Reference); s.Ok) return s.Repository;
  }
  return {};
}

}  // namespace

// A malformed request, a failed lookup or unreadable local state returns an error. A condition
// that forbids the installation becomes a blocker on a plan that is still returned; Execute then
// refuses it with the first blocker's code and message, before any step.
base::Result<pkgops::Plan> Ops::PlanInstall(const base::Context& ctx, const std::string& reference,
                                            const std::string& selector) const {
  pkgops::Plan plan{
      .Request = {.Kind = std::string(KindInstall), .Reference = reference, .Platform = selector}};
  internal::addNotes(plan, internal::installNotes);

  const SplitRef ref = SplitReference(reference);
  if (!ref.Ok) {
    return std::unexpected(cliutil::Codedf(cliutil::Kind::kUsage,
                                           "invalid reference {} (want registry/repository[:tag])",
                                           base::Quote(reference)));
  }
  const std::string pull = ref.Pull();
  // Without a selector the builds on offer are checked against this host.
  platform::Platform want = platform::Host();
  if (!selector.empty()) {
    base::Result<platform::Platform> parsed = platform::Parse(selector);
    if (!parsed) return std::unexpected(cliutil::Coded(cliutil::Kind::kUsage, parsed.error()));
    want = *parsed;
  }

  base::Result<TagDetails> details = Registry->Describe(ctx, ref.Repository, ref.TagOrDigest());
  if (!details && ref.Floating() && oci::IsReferenceNotFound(details.error())) {
    // Without a tag the plan asked for "latest", which publishing never
    // makes: the user needs a version, as the command line says.
    return std::unexpected(
        cliutil::NotFoundf("{} (no tag \"latest\"; \"qob available {}\" lists its versions)",
                           details.error(), reference));
  }
  if (!details) return std::unexpected(ClassifyError(details.error()));
  // Only an index that lists its platforms can be checked. The blocker doesn't end the planning,
  // so later conflicts are added to the same plan.
  if (details->MediaType == "index" && !details->Platforms.empty() &&
      !internal::offersPlatform(details->Platforms, want)) {
    internal::block(plan, cliutil::ExitNotFound, "no build for {} (available: {})", want.String(),
                    internal::joinComma(details->Platforms));
  }

  // Digest records what the tag names now, and execution expects exactly that content even if the
  // tag moves meanwhile. Platform stays unset because executeChange then takes the one in the
  // request.
  Change change{.Action = std::string(ActionInstall),
                .Package = details->Name,
                .To = details->Version,
                .Reference = pull,
                .Digest = details->Digest};
  // The local checks need both name and version; with either missing, the else branch plans by
  // reference alone.
  if (!details->Name.empty() && !details->Version.empty()) {
    const std::string& name = details->Name;
    const std::string& version = details->Version;
    // A version whose activation was cut is installed only in part: the
    // install finishes it.
    base::Result<std::optional<std::string>> cut = store::ActivationProfile(Home, name, version);
    if (!cut) return std::unexpected(cut.error());
    // A receipt alone isn't enough to block: when a cut activation is recorded for this version,
    // the install must be allowed to run again.
    if (store::ReadReceipt(Home, name, version) && !*cut) {
      internal::block(plan, cliutil::ExitConflict, "{}@{} is already installed", name, version);
    }
    base::Result<std::string> pinned = install::PinnedVersion(Home, name);
    if (!pinned) return std::unexpected(pinned.error());
    // A pin at the same version is no conflict: pinned at 1.2.0, installing 1.2.0 passes and 1.3.0
    // is blocked.
    if (!pinned->empty() && *pinned != version) {
      internal::block(plan, cliutil::ExitConflict,
                      "{} is pinned at {} (unpin it first, or pin {}@{})", name, *pinned, name,
                      version);
    }
    base::Result<std::string> active = install::ActiveVersion(Home, install::kDefaultProfile, name);
    if (!active) return std::unexpected(active.error());
    // With no active version, or this one active already, the step stays a plain install without a
    // From. With 2.0.0 active and a tag that holds 1.5.0, it becomes an install of another
    // version, and the comparison picks the "older than" reason.
    if (!active->empty() && *active != version) {
      change.Action = std::string(ActionInstallVersion);
      change.From = *active;
      change.Reason =
          semver::Compare(version, *active) < 0
              ? fmt::format(
                    "older than the active {}; becomes the active version, {} stays "
                    "installed until pruned",
                    *active, *active)
              : fmt::format("becomes the active version; {} stays installed until pruned", *active);
    }
  } else {
    // Execution compares Package with the repository of the reference and, finding them equal,
    // expects no particular package name. The digest still applies if the registry gave one.
    change.Package = ref.Repository;
    change.To = ref.TagOrDigest();
    change.Reason =
        "the registry has no package metadata for this tag; name and version are read from the "
        "package during the installation";
  }
  internal::addChange(plan, std::move(change));
  internal::seal(plan);
  return plan;
}

// Steps are planned in three passes: outdated packages with their removals, first installs that
// were cut, then deployments. Execute runs them in this order and stops at the first failure. An
// empty name means everything installed.
base::Result<pkgops::Plan> Ops::PlanUpgrade(const base::Context& ctx, const std::string& name,
                                            bool prune) const {
  pkgops::Plan plan{.Request = {.Kind = std::string(KindUpgrade), .Name = name, .Prune = prune}};
  base::Result<std::vector<store::Receipt>> receipts = store::ListInstalled(Home);
  if (!receipts) return std::unexpected(receipts.error());
  base::Result<std::vector<install::DeployReceipt>> deployments = install::ListDeployments(Home);
  if (!deployments) return std::unexpected(deployments.error());
  // A package counts as installed if it has a receipt in the store or at least one deployment, so
  // one that is only deployed can be upgraded by name.
  if (!name.empty() &&
      std::ranges::none_of(*receipts, [&](const store::Receipt& r) { return r.Name == name; }) &&
      std::ranges::none_of(*deployments,
                           [&](const install::DeployReceipt& d) { return d.Name == name; })) {
    return std::unexpected(cliutil::NotFoundf("package {} is not installed", name));
  }

  // A named upgrade asks about that package (and its deployments) only.
  base::Result<UpdateReport> check =
      CheckUpdates(ctx, name.empty() ? std::vector<std::string>{} : std::vector{name});
  if (!check) return std::unexpected(check.error());
  const OutdatedReport& installed = check->Packages;
  const OutdatedReport& deployed = check->Deployments;
  // Packages come before deployments because, for a named upgrade, UncheckedFailure keeps only the
  // first matching entry, which should be the package itself.
  plan.Unchecked = installed.Unchecked;
  plan.Unchecked.insert(plan.Unchecked.end(), deployed.Unchecked.begin(), deployed.Unchecked.end());
  plan.UncheckedCauses = installed.Causes;
  plan.UncheckedCauses.insert(deployed.Causes.begin(), deployed.Causes.end());
  for (const Outdated& o : installed.Outdated) {
    if (!name.empty() && o.Name != name) continue;
    if (o.Pinned) {
      // Asked for by name, a pinned package blocks the plan. In an upgrade of everything it
      // becomes a skip step, so the other packages still move.
      if (!name.empty()) {
        internal::block(plan, cliutil::ExitConflict,
                        "{} is pinned at {} ({} available; run qob unpin {} first)", o.Name,
                        o.Installed, o.Latest, o.Name);
      } else {
        internal::addChange(
            plan, {.Action = std::string(ActionSkip),
                   .Package = o.Name,
                   .From = o.Installed,
                   .To = o.Latest,
                   .Reason = fmt::format("pinned at {} ({} available)", o.Installed, o.Latest)});
      }
      continue;
    }
    const std::string repository = RepositoryOf(*receipts, o.Name);
    if (repository.empty()) continue;
    // No digest is set, so execution holds this step to the version in To instead.
    internal::addChange(plan, {.Action = std::string(ActionUpgrade),
                               .Package = o.Name,
                               .From = o.Installed,
                               .To = o.Latest,
                               .Reference = repository + ":" + o.Latest});
    if (!prune) continue;
    base::Result<std::vector<Change>> removals =
        pruneAfterUpgrade(*receipts, o.Name, o.Installed, o.Latest);
    if (!removals) return std::unexpected(removals.error());
    // The removals directly follow their own upgrade. Since execution stops at a failed step, old
    // versions are kept when that upgrade fails.
    for (Change& c : *removals) internal::addChange(plan, std::move(c));
  }

  // A first install cut before its version became active has no active
  // version for the update check to ask about: the upgrade finishes it.
  base::Result<std::vector<store::CutActivation>> cut = store::ListCutActivations(Home);
  if (!cut) return std::unexpected(cut.error());
  for (const store::CutActivation& c : *cut) {
    // Only the default profile matters here, as the activation planned below is judged by that
    // profile's active version.
    if ((!name.empty() && c.Name != name) || c.Profile != install::kDefaultProfile) continue;
    base::Result<std::string> active =
        install::ActiveVersion(Home, install::kDefaultProfile, c.Name);
    if (!active) return std::unexpected(active.error());
    // A package with an active version is left to the update check; this pass is for those that
    // have none.
    if (!active->empty()) continue;
    internal::addChange(plan, {.Action = std::string(ActionUse),
                               .Package = c.Name,
                               .To = c.Version,
                               .Reason = "its install was cut before it became active"});
  }

  for (const Outdated& o : deployed.Outdated) {
    if (!name.empty() && o.Name != name) continue;
    if (o.Pinned) {
      // Unlike a package, a pinned deployment is skipped even when named, and doesn't block the
      // plan. Target makes the execution line speak of a deployment.
      internal::addChange(
          plan, {.Action = std::string(ActionSkip),
                 .Package = o.Name,
                 .From = o.Installed,
                 .To = o.Latest,
                 .Target = o.Target,
                 .Reason = fmt::format("pinned at {} ({} available)", o.Installed, o.Latest)});
      continue;
    }
    base::Result<std::optional<install::DeployReceipt>> receipt =
        install::ReadDeployReceipt(Home, o.Name, o.Target);
    if (!receipt) return std::unexpected(receipt.error());
    // Without a receipt for this target there is no reference or platform to redeploy from, so no
    // step is planned.
    if (!*receipt) continue;
    const SplitRef ref = SplitReference((*receipt)->Reference);
    if (!ref.Ok) continue;
    // Parsed only to check it: a bad recorded platform ends the planning before any step has run.
    // The text itself goes into the change and is parsed again at execution, where an empty one
    // means the host's.
    if (!(*receipt)->Platform.empty()) {
      if (base::Result<platform::Platform> p = platform::Parse((*receipt)->Platform); !p) {
        return std::unexpected(
            base::Errorf("deployment {} at {}: {}", o.Name, o.Target, p.error()));
      }
    }
    Change c{.Action = std::string(ActionRedeploy),
             .Package = o.Name,
             .From = o.Installed,
             .To = o.Latest,
             .Target = o.Target,
             .Reference = ref.Repository + ":" + o.Latest,
             .Platform = (*receipt)->Platform};
    // The target version can be the lower one: a deployment at 2.1.0 with 2.0.0 to move to
    // compares below zero and gets this reason.
    if (semver::Compare(o.Latest, o.Installed) < 0) c.Reason = "moves onto the pinned version";
    internal::addChange(plan, std::move(c));
  }

  if (!plan.Empty()) internal::addNotes(plan, kUpgradeNotes);
  internal::seal(plan);
  return plan;
}

// Plans the removal of each installed version of name that no profile will use after the upgrade.
// With 0.8, 0.9 and 1.0 installed, the default profile on 1.0 and another on 0.9, an upgrade to
// 1.1 keeps 1.1 and 0.9 and removes 0.8 and 1.0.
base::Result<std::vector<Change>> Ops::pruneAfterUpgrade(
    const std::vector<store::Receipt>& receipts, const std::string& name, const std::string& from,
    const std::string& to) const {
  base::Result<std::map<std::string, std::string>> active =
      install::ActiveVersionsByProfile(Home, name);
  if (!active) return std::unexpected(active.error());
  std::set<std::string> keep = {to};
  for (const auto& [profile, version] : *active) {
    // The default profile leaves this version with the upgrade, so its use doesn't count. If
    // another profile has the same version active, that profile's own entry still keeps it.
    if (profile == install::kDefaultProfile && version == from) continue;
    keep.insert(version);
  }
  std::vector<Change> out;
  for (const store::Receipt& r : receipts) {
    if (r.Name != name || keep.contains(r.Version)) continue;
    // From carries the version to remove; execution passes it to removeStep, where an empty one is
    // what an uninstall passes.
    out.push_back({.Action = std::string(ActionRemove),
                   .Package = name,
                   .From = r.Version,
                   .Reason = "inactive after the upgrade (prune)"});
  }
  return out;
}

}  // namespace qob::pkgops
