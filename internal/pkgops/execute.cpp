// Plan execution: the changes one by one through the installation
// manager, with a line before and after each.

#include <algorithm>
#include <iterator>

#include "core/base/quote.hpp"
#include "internal/cliutil/coded.hpp"
#include "internal/pkgops/internal.hpp"
#include "internal/pkgops/ops.hpp"
#include "internal/pkgops/outdated.hpp"
#include "internal/semver/semver.hpp"

namespace qob::pkgops {

namespace {

using internal::line;

// What the step may install: the digest the tag named while planning, or,
// for the update check's upgrades and redeploys, the version it found; and
// always the package it planned, so that a repository never installs a
// package of another name. A tag that names other content by now installs
// nothing. Only an install of a tag without package metadata has no name:
// its package is then the repository it pulls.
install::Expected Reviewed(const Change& c) {
  install::Expected want;
  if (c.Package != SplitReference(c.Reference).Repository) want.Name = c.Package;
  if (!c.Digest.empty()) {
    want.Digest = c.Digest;
  } else if (c.Action == ActionUpgrade || c.Action == ActionRedeploy) {
    want.Version = c.To;
  }
  return want;
}

// The platform to pull: text parsed, or the empty platform (the host's) for
// an empty text.
base::Result<platform::Platform> PullPlatform(const std::string& text) {
  if (text.empty()) return platform::Platform{};
  return platform::Parse(text);
}

// True when an entry of a plan's unchecked list is about name: the package
// itself or one of its deployments ("name (target)").
bool UncheckedIsOf(const std::string& entry, const std::string& name) {
  return entry == name || entry.starts_with(name + " (");
}

// The failure that an upgrade which could not check everything it was
// asked about ends with, after its steps: for a named package, the package
// and its registry's failure; for all packages, how many could not be
// checked and why; with the exit code the causes classify to. Nothing
// when every asked-about package was checked.
base::Error UncheckedFailure(const pkgops::Plan& plan) {
  const std::string& name = plan.Request.Name;
  std::vector<std::string> entries;
  std::ranges::copy_if(plan.Unchecked, std::back_inserter(entries), [&](const std::string& e) {
    return name.empty() || UncheckedIsOf(e, name);
  });
  if (entries.empty()) return {};
  if (!name.empty()) entries.resize(1);  // the package itself, not its deployments too
  const std::string what =
      !name.empty()
          ? name
          : fmt::format("{} {}", entries.size(), entries.size() == 1 ? "package" : "packages");
  base::Error failure = pkgops::UncheckedFailure(what, entries, plan.UncheckedCauses);
  return base::NewError(failure.message(), {ErrUnchecked, failure});
}

}  // namespace

base::Error Ops::executeChange(const base::Context& ctx, const pkgops::Plan& plan, const Change& c,
                               base::Writer& out, pkgops::Result& result,
                               std::vector<std::string>& installed) const {
  const std::string& a = c.Action;
  if (a == ActionInstall || a == ActionInstallVersion) {
    base::Result<platform::Platform> p =
        PullPlatform(c.Platform.empty() ? plan.Request.Platform : c.Platform);
    if (!p) return cliutil::Coded(cliutil::Kind::kUsage, p.error());
    line(out, "installing {} {} ...", c.Package, c.To);
    base::Result<store::Receipt> r =
        installStep(ctx, c.Reference, {.Platform = *p, .Expect = Reviewed(c)});
    if (!r) return ClassifyError(r.error());
    line(out, "installed {}@{}", r->Name, r->Version);
    installed.push_back(r->Name);
    ++result.Installed;
  } else if (a == ActionUpgrade) {
    line(out, "upgrading {}: {} -> {} ...", c.Package, c.From, c.To);
    base::Result<store::Receipt> r =
        installStep(ctx, c.Reference, {.Reinstall = true, .Expect = Reviewed(c)});
    if (!r) return ClassifyError(r.error());
    line(out, "upgraded {}: {} -> {}", r->Name, c.From, r->Version);
    ++result.Upgraded;
  } else if (a == ActionUse) {
    if (base::Error err = useStep(c.Package, c.To)) return err;
    if (c.From.empty()) {
      line(out, "activated {}@{}", c.Package, c.To);
    } else {
      line(out, "activated {}: {} -> {}", c.Package, c.From, c.To);
    }
    ++result.Upgraded;
  } else if (a == ActionSkip) {
    if (c.Target.empty()) {
      line(out, "skipped {}: {}", c.Package, c.Reason);
    } else {
      line(out, "skipped deployment {} at {}: {}", c.Package, c.Target, c.Reason);
    }
    ++result.Skipped;
  } else if (a == ActionDeploy || a == ActionRedeploy) {
    base::Result<platform::Platform> p = PullPlatform(c.Platform);
    if (!p) return base::Errorf("deployment {} at {}: {}", c.Package, c.Target, p.error());
    const bool fresh = a == ActionDeploy;
    if (fresh) {
      line(out, "deploying {} {} to {} ...", c.Package, c.To, c.Target);
    } else {
      line(out, "upgrading deployment {} at {}: {} -> {} ...", c.Package, c.Target, c.From, c.To);
    }
    base::Result<install::DeployReceipt> r = deployStep(
        ctx, c.Reference, c.Target, {.Platform = *p, .Overwrite = c.Force, .Expect = Reviewed(c)});
    if (!r) {
      return fresh ? base::Errorf("deploy {} to {}: {}", c.Package, c.Target,
                                  ClassifyError(r.error()))
                   : base::Errorf("upgrade deployment {} at {}: {}", c.Package, c.Target,
                                  ClassifyError(r.error()));
    }
    if (fresh) {
      line(out, "deployed {}@{} to {}", r->Name, r->Version, c.Target);
      ++result.Installed;
    } else {
      line(out, "{} deployment {} at {}: {} -> {}",
           semver::Compare(r->Version, c.From) < 0 ? "downgraded" : "upgraded", r->Name, r->Target,
           c.From, r->Version);
      ++result.Upgraded;
    }
  } else if (a == ActionUndeploy) {
    base::Result<install::Undeployment> r = undeployStep(c.Package, c.Target);
    if (!r) return r.error();
    for (const std::string& kept : r->Kept) line(out, "{}", install::KeptLine(kept));
    line(out, "removed deployment of {}@{} from {}", r->Receipt.Name, r->Receipt.Version,
         r->Receipt.Target);
    ++result.Removed;
  } else if (a == ActionRemove || a == ActionUninstall) {
    const bool one = a == ActionRemove;
    base::Result<std::vector<store::Receipt>> removed = removeStep(c.Package, one ? c.From : "");
    if (!removed) return removed.error();
    for (const store::Receipt& r : *removed) {
      line(out, "{} {}@{}", one ? "pruned" : "removed", r.Name, r.Version);
      ++result.Removed;
    }
  } else {
    return base::Errorf("unknown plan action {}", base::Quote(a));
  }
  return {};
}

base::Partial<pkgops::Result> Ops::Execute(const base::Context& ctx, const pkgops::Plan& plan,
                                           base::Writer& out) const {
  if (!plan.Blockers.empty()) {
    const Blocker& first = plan.Blockers.front();
    return {{}, cliutil::ExitStatus(first.Code, base::NewError(first.Message))};
  }
  const std::string& kind = plan.Request.Kind;
  if (kind == KindSetup) return executeSetup(ctx, plan, out);
  if (kind == KindUpgrade) {
    for (const std::string& entry : plan.Unchecked) {
      line(out, "{}", UncheckedLine(entry, plan.UncheckedCauses));
    }
  }
  if (kind == KindApply) {
    if (base::Error err = beginApply(plan)) return {{}, err};
  }

  pkgops::Result result;
  std::vector<std::string> installed;  // names of the receipts install steps returned
  for (const Change& c : plan.Steps()) {
    if (base::Error err = ctx.Err()) return {result, err};
    if (base::Error err = executeChange(ctx, plan, c, out, result, installed)) {
      return {result, err};
    }
  }

  if (kind == KindApply) {
    if (base::Error err = finishApply(result, out, plan)) return {result, err};
  }
  const base::Error unchecked = kind == KindUpgrade ? UncheckedFailure(plan) : base::Error();
  if (kind == KindUpgrade && result.Upgraded == 0 && result.Skipped == 0 && !unchecked) {
    if (plan.Request.Name.empty()) {
      line(out, "everything is up to date");
    } else {
      line(out, "{} is already up to date", plan.Request.Name);
    }
  }
  if (!plan.Request.Trust) return {result, unchecked};
  std::vector<std::string> follow = installed;
  if (kind == KindUpgrade && result.Upgraded > 0) follow = {plan.Request.Name};
  for (const std::string& name : follow) {
    line(out, "install operations (--trust){}:", name.empty() ? "" : " of " + name);
    if (base::Error err = setupAfter(ctx, name, out, result)) {
      return {result, base::Errorf("install operations: {}", err)};
    }
  }
  return {result, unchecked};
}

}  // namespace qob::pkgops
