// Apply planning: a plan file turned into the changes that bring the store
// to its desired state, with the plan record that tells owned entries from
// everything else, and the record steps around its execution.

#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <cerrno>

#include "core/base/parallel.hpp"
#include "core/base/path.hpp"
#include "core/base/quote.hpp"
#include "internal/cliutil/coded.hpp"
#include "internal/install/pins.hpp"
#include "internal/install/profiles.hpp"
#include "internal/manifest/manifest.hpp"
#include "internal/ociclient/client.hpp"
#include "internal/pkgops/internal.hpp"
#include "internal/pkgops/ops.hpp"
#include "internal/semver/semver.hpp"
#include "internal/source/source.hpp"

namespace qob::pkgops {

namespace {

// PlanApply adds this note when either the keep argument or the plan file's own mode asks for an
// additive apply.
constexpr std::string_view kAdditiveNote =
    "Additive: nothing is removed -- neither entries the plan file no longer lists nor versions an "
    "upgrade replaces.";

// The change of an entry limited to other operating systems.
Change otherOS(const std::string& ref, const std::string& target,
               const std::vector<std::string>& os, const std::string& goos) {
  // The entry stays visible in the plan as a skip. It is shown by its reference, since its package
  // name would be known only after asking the registry.
  return {.Action = std::string(ActionSkip),
          .Package = ref,
          .Target = target,
          .Reason = "only for " + internal::joinComma(os) + ", not " + goos};
}

// path with every symbolic link of its existing part resolved; the part
// that does not exist yet is appended as written.
std::string RealPath(const std::string& path) {
  // Walks up until a part exists, collecting the missing names. If /data/link points to /srv,
  // "/data/link/new/sub" fails twice, rest becomes "new/sub", and the result is "/srv/new/sub".
  std::string existing = base::path::Clean(path);
  std::string rest;
  char buf[PATH_MAX];
  while (::realpath(existing.c_str(), buf) == nullptr) {
    // Errors other than a missing part, such as a link loop or a denied directory, give the
    // cleaned path unresolved. The test for "/" ends the walk at the root, whose parent is itself.
    if (errno != ENOENT || existing == "/") return base::path::Clean(path);
    rest = rest.empty() ? base::path::Base(existing) : base::path::Base(existing) + "/" + rest;
    existing = base::path::Dir(existing);
  }
  return rest.empty() ? std::string(buf) : base::path::Join({buf, rest});
}

bool Within(const std::string& path, const std::string& dir) {
  // The added slash keeps "/home/qob2" from counting as inside "/home/qob". The root already ends
  // in one, and "//" would match no cleaned path.
  return path == dir || path.starts_with(dir == "/" ? dir : dir + "/");
}

}  // namespace

// What describeEntry learned about one entry. An error in its place ends the planning, while an
// unusable entry leaves a blocker and lets the other entries be examined too.
struct Ops::Described {
  std::string Reference{};  // the full reference, with its tag
  bool Usable = false;      // false: a blocker was added
  TagDetails Details{};
};

base::Result<std::string> Ops::resolveApplyRef(const std::string& ref,
                                               const planfile::File& file) const {
  // The plan file's registry is put in front only of references that name no source themselves,
  // and then it takes precedence over the sources configured in the data home.
  if (!file.Registry.empty() && !source::NamesSource(ref)) {
    return file.Registry + "/" + ref;
  }
  // When this hook is set, it replaces the lookup in the data home.
  if (Seams.resolveSource) return Seams.resolveSource(Home, ref);
  return source::Resolve(Home, ref);
}

// PlanApply calls this from several tasks at once, so each call gets a plan of its own to add
// blockers to. References that do not resolve and failed registry queries come back as errors;
// packages that answer but cannot be used become blockers.
base::Result<Ops::Described> Ops::describeEntry(const base::Context& ctx, pkgops::Plan& plan,
                                                const std::string& where, const std::string& ref,
                                                const planfile::File& file,
                                                const std::string& entry_platform) const {
  base::Result<std::string> full = resolveApplyRef(ref, file);
  if (!full) {
    return std::unexpected(
        cliutil::Coded(cliutil::Kind::kUsage,
                       base::NewError(fmt::format("{}: {}", where, full.error().message()))));
  }
  const SplitRef split = SplitReference(*full);
  if (!split.Ok) {
    return std::unexpected(cliutil::Codedf(
        cliutil::Kind::kUsage,
        "{}: {} is not a registry/repository reference (set registry: in the plan file, or "
        "configure a registry)",
        where, base::Quote(ref)));
  }
  Described out{.Reference = split.Pull()};
  base::Result<TagDetails> details = Registry->Describe(ctx, split.Repository, split.TagOrDigest());
  if (!details) {
    return std::unexpected(
        base::Errorf("{}: {}: {}", where, out.Reference, ClassifyError(details.error())));
  }
  out.Details = *details;
  // Name and version key everything that follows, from pins and receipts to the plan record, so a
  // package without them cannot be planned.
  if (details->Name.empty() || details->Version.empty()) {
    internal::block(plan, cliutil::ExitUsage,
                    "{}: {} has no qob package metadata (name and version)", where, out.Reference);
    return out;
  }
  // The identity becomes paths of receipts, profiles and the plan record:
  // the package type is not known here, and "generic" passes its rule.
  if (base::Error err = manifest::ValidateIdentity(details->Name, details->Version, "generic")) {
    internal::block(plan, cliutil::ExitUsage, "{}: {} has invalid package metadata: {}", where,
                    out.Reference, err.message());
    return out;
  }
  // Only an index that lists its platforms can be checked here; other packages pass without a
  // platform test.
  if (details->MediaType == "index" && !details->Platforms.empty()) {
    platform::Platform want = platform::Host();
    // The entry's own platform replaces the host's, and the host stays the choice when that text
    // does not parse.
    if (!entry_platform.empty()) want = platform::Parse(entry_platform).value_or(want);
    if (!internal::offersPlatform(details->Platforms, want)) {
      internal::block(plan, cliutil::ExitNotFound,
                      "{}: {} has no build for {} (available: {}; limit the entry with os:)", where,
                      out.Reference, want.String(), internal::joinComma(details->Platforms));
      return out;
    }
  }
  // Set only after the checks above have passed, because callers read Details for planning once
  // this is true.
  out.Usable = true;
  return out;
}

base::Error Ops::checkApplyPin(pkgops::Plan& plan, const std::string& name,
                               const std::string& version) const {
  base::Result<std::string> pinned = install::PinnedVersion(Home, name);
  if (!pinned) return pinned.error();
  // An empty version means the package is not pinned. A mismatch, such as a pin at 1.2.0 when the
  // plan asks for 1.3.0, adds a blocker instead of an error, so planning goes on and can report
  // further problems.
  if (!pinned->empty() && *pinned != version) {
    internal::block(plan, cliutil::ExitConflict,
                    "{} is pinned at {}, the plan asks for {} (unpin it, or change the plan)", name,
                    *pinned, version);
  }
  return {};
}

base::Error Ops::checkDeployTarget(const std::string& where, const std::string& target) const {
  // Both sides are resolved before comparing, since a target reached through a symbolic link could
  // lie in the data home without its text showing it. The target need not exist yet; RealPath
  // resolves the part that does.
  const std::string home = RealPath(Home);
  if (!Within(RealPath(target), home)) return {};
  return cliutil::Codedf(cliutil::Kind::kUsage,
                         "plan file: {}: target {} lies inside the data home {} (the store's own "
                         "files; deploy elsewhere)",
                         where, base::Quote(target), home);
}

// Works in stages: load the file and the previous record, describe the entries in parallel, build
// the install and deploy changes in file order, then add removals for owned entries that are gone.
// The plan record is only read here; beginApply and finishApply write it.
base::Result<pkgops::Plan> Ops::PlanApply(const base::Context& parent, const std::string& path,
                                          bool keep) const {
  // Every entry's describe goes over one pool of connections.
  const base::Context ctx = ociclient::SharingConnections(parent);
  const planfile::Env env = planEnv();
  base::Result<planfile::File> file = planfile::LoadEnv(path, env);
  // A plan file that is not there is not found; one that does not read is
  // invalid input.
  if (!file && base::Is(file.error(), cliutil::ErrNotFound)) return std::unexpected(file.error());
  if (!file) return std::unexpected(cliutil::Coded(cliutil::Kind::kUsage, file.error()));
  const bool additive = keep || file->Mode == "additive";
  pkgops::Plan plan{.Request = {.Kind = std::string(KindApply), .File = path, .Keep = keep}};
  internal::addNotes(plan, internal::applyNotes);
  if (additive) plan.Notes.emplace_back(kAdditiveNote);

  // The record is found by the name inside the plan file, not by its path. A moved file keeps its
  // owned entries, while a changed name looks up a different record.
  base::Result<planfile::ReadResult> previous = planfile::ReadState(Home, file->Name);
  if (!previous) return std::unexpected(previous.error());
  const planfile::State& before = previous->Record;
  // Both lists start as empty vectors rather than unset optionals, because the loops below append
  // through them without a check.
  planfile::State desired{.Name = file->Name,
                          .File = path,
                          .Install = std::vector<std::string>{},
                          .Deploy = std::vector<planfile::Deployment>{}};
  base::Result<std::vector<store::Receipt>> receipts = store::ListInstalled(Home);
  if (!receipts) return std::unexpected(receipts.error());

  // Every entry for this system is described at once, as the update check
  // asks its registries; the changes are then built in the file's order,
  // each entry's blockers and errors in their place.
  struct Asked {
    std::string Where, Ref, Platform;
    // Separate storage for each entry keeps the parallel calls from writing to the shared plan.
    pkgops::Plan Blocked{};  // takes the blockers describing adds
    base::Result<Described> Got{};
  };
  std::vector<Asked> asked;
  for (size_t i = 0; i < file->Install.size(); ++i) {
    const planfile::Install& e = file->Install[i];
    // This filter must agree with the ones in the change loops below: descriptions are handed out
    // by position, so a difference would pair an entry with another entry's package.
    if (e.ForOS(env.GOOS)) asked.push_back({fmt::format("install[{}]", i), e.Ref, e.Platform});
  }
  for (size_t i = 0; i < file->Deploy.size(); ++i) {
    const planfile::Deploy& e = file->Deploy[i];
    if (e.ForOS(env.GOOS)) asked.push_back({fmt::format("deploy[{}]", i), e.Ref, e.Platform});
  }
  // The vector is complete before the tasks start, and each one writes just its own element, so no
  // lock is needed.
  base::ParallelFor(asked.size(), kParallelQueries, [&](size_t i) {
    Asked& a = asked[i];
    a.Got = describeEntry(ctx, a.Blocked, a.Where, a.Ref, *file, a.Platform);
  });
  size_t next = 0;
  // The description of the next entry in the file's order, with its
  // blockers added to the plan.
  auto described = [&]() -> base::Result<Described>& {
    // Each call moves on by one, so it must be made exactly once for every entry of this system,
    // installs before deploys.
    Asked& a = asked[next++];
    // Copying the blockers here puts them in file order, whichever query finished first.
    plan.Blockers.insert(plan.Blockers.end(), a.Blocked.Blockers.begin(), a.Blocked.Blockers.end());
    return a.Got;
  };

  for (size_t i = 0; i < file->Install.size(); ++i) {
    const planfile::Install& entry = file->Install[i];
    if (!entry.ForOS(env.GOOS)) {
      internal::addChange(plan, otherOS(entry.Ref, "", entry.OS, env.GOOS));
      continue;
    }
    const std::string where = fmt::format("install[{}]", i);
    base::Result<Described>& d = described();
    // The first failed entry in file order ends the planning, even when a later one failed sooner
    // in the parallel stage.
    if (!d) return std::unexpected(d.error());
    if (!d->Usable) continue;
    const std::string& name = d->Details.Name;
    const std::string& version = d->Details.Version;
    // Duplicates are found by the package name from the registry, so two different references to
    // the same package collide here.
    if (desired.HasInstall(name)) {
      internal::block(plan, cliutil::ExitUsage, "{}: {} is listed twice", where, name);
      continue;
    }
    desired.Install->push_back(name);
    if (base::Error err = checkApplyPin(plan, name, version)) return std::unexpected(err);
    base::Result<std::string> active = install::ActiveVersion(Home, install::kDefaultProfile, name);
    if (!active) return std::unexpected(active.error());

    Change c{.Package = name,
             .From = *active,
             .To = version,
             .Reference = d->Reference,
             .Digest = d->Details.Digest,
             .Platform = entry.Platform};
    // The order of the cases matters. With 1.2.0 active, asking for 1.2.0 is a skip. Asking for
    // 1.3.0 reactivates it if its receipt is there, and otherwise installs it as an upgrade; 1.1.0
    // without a receipt is a downgrade.
    if (*active == version) {
      c.Action = std::string(ActionSkip);
      // Nothing moves, so the change must not show a step from a version to itself.
      c.From.clear();
      c.Reason = "already at " + version;
    } else if (store::ReadReceipt(Home, name, version)) {
      c.Action = std::string(ActionUse);
      c.Reason = "already installed; becomes the active version again";
    } else if (active->empty()) {
      c.Action = std::string(ActionInstall);
    } else {
      c.Action = std::string(ActionInstallVersion);
      c.Reason = semver::Compare(version, *active) < 0 ? "downgrade" : "upgrade";
    }
    // Worked out before c is moved into the plan, as its Action cannot be relied on afterwards.
    // Pruning needs a replaced version, so a first install removes nothing.
    const bool prune = file->Prune && !additive && c.Action != ActionSkip && !active->empty();
    internal::addChange(plan, std::move(c));
    if (!prune) continue;
    // Working from the receipts read at the start, this adds the removals right after the change
    // that makes them possible.
    base::Result<std::vector<Change>> removals =
        pruneAfterUpgrade(*receipts, name, *active, version);
    if (!removals) return std::unexpected(removals.error());
    for (Change& r : *removals) internal::addChange(plan, std::move(r));
  }

  for (size_t i = 0; i < file->Deploy.size(); ++i) {
    const planfile::Deploy& entry = file->Deploy[i];
    if (!entry.ForOS(env.GOOS)) {
      internal::addChange(plan, otherOS(entry.Ref, entry.Target, entry.OS, env.GOOS));
      continue;
    }
    const std::string where = fmt::format("deploy[{}]", i);
    // This error ends the planning, so leaving before described() is called cannot put later
    // entries out of step.
    if (base::Error err = checkDeployTarget(where, entry.Target)) return std::unexpected(err);
    base::Result<Described>& d = described();
    if (!d) return std::unexpected(d.error());
    if (!d->Usable) continue;
    const std::string& name = d->Details.Name;
    const std::string& version = d->Details.Version;
    // Deployments are told apart by package and target together, so one package may go to several
    // targets.
    if (desired.HasDeploy(name, entry.Target)) {
      internal::block(plan, cliutil::ExitUsage, "{}: {} is listed twice for {}", where, name,
                      entry.Target);
      continue;
    }
    desired.Deploy->push_back({name, entry.Target});
    if (base::Error err = checkApplyPin(plan, name, version)) return std::unexpected(err);
    // Three outcomes are kept apart: the receipt could not be read, there is none, or it holds the
    // deployed version.
    base::Result<std::optional<install::DeployReceipt>> receipt =
        install::ReadDeployReceipt(Home, name, entry.Target);
    if (!receipt) return std::unexpected(receipt.error());

    Change c{.Action = std::string(ActionDeploy),
             .Package = name,
             .To = version,
             .Target = entry.Target,
             .Reference = d->Reference,
             .Digest = d->Details.Digest,
             .Platform = entry.Platform,
             .Force = entry.Force};
    // With 1.2.0 at the target, asking for 1.2.0 is a skip and asking for 1.3.0 a redeploy from
    // 1.2.0. Without a receipt the action stays the plain deploy set above.
    if (*receipt && (*receipt)->Version == version) {
      c.Action = std::string(ActionSkip);
      c.Reason = "already at " + version;
    } else if (*receipt) {
      c.Action = std::string(ActionRedeploy);
      c.From = (*receipt)->Version;
    }
    internal::addChange(plan, std::move(c));
  }

  // Only entries in the previous record are candidates for removal, so a deployment made outside
  // this plan is left alone. An entry now limited to another system is not in desired either and
  // counts as no longer listed.
  for (const planfile::Deployment& owned :
       before.Deploy.value_or(std::vector<planfile::Deployment>{})) {
    if (desired.HasDeploy(owned.Package, owned.Target)) continue;
    base::Result<std::optional<install::DeployReceipt>> receipt =
        install::ReadDeployReceipt(Home, owned.Package, owned.Target);
    if (!receipt) return std::unexpected(receipt.error());
    // Without a receipt the deployment is already gone, so there is nothing to undo.
    if (!*receipt) continue;
    internal::addChange(plan, {.Action = std::string(additive ? ActionSkip : ActionUndeploy),
                               .Package = owned.Package,
                               .From = (*receipt)->Version,
                               .Target = owned.Target,
                               .Reason = additive ? "no longer in the plan; kept (additive)"
                                                  : "no longer in the plan"});
  }
  for (const std::string& owned : before.Install.value_or(std::vector<std::string>{})) {
    // An owned package with no receipt left was removed some other way and needs no change.
    if (desired.HasInstall(owned) ||
        std::ranges::none_of(*receipts, [&](const store::Receipt& r) { return r.Name == owned; })) {
      continue;
    }
    internal::addChange(plan, {.Action = std::string(additive ? ActionSkip : ActionUninstall),
                               .Package = owned,
                               .Reason = additive ? "no longer in the plan; kept (additive)"
                                                  : "no longer in the plan"});
  }

  if (additive) {
    // Kept entries stay owned, so a later apply that is not additive can still remove them. Name
    // and File are set again afterwards so that they come from this plan.
    desired = before.Union(desired);
    desired.Name = file->Name;
    desired.File = path;
  }
  plan.Desired = std::move(desired);
  // Comes last, when the changes, the blockers and the desired record are in place.
  internal::seal(plan);
  return plan;
}

// Called before the changes run. It records old and new entries together, so an apply that stops
// halfway still owns what it created and what it had not yet removed. With a and b recorded and b
// and c desired, the record holds a, b and c until finishApply narrows it to b and c.
base::Error Ops::beginApply(const pkgops::Plan& plan) const {
  if (!plan.Desired) return {};
  base::Result<planfile::ReadResult> previous = planfile::ReadState(Home, plan.Desired->Name);
  if (!previous) return previous.error();
  planfile::State owned = previous->Record.Union(*plan.Desired);
  // The record's name decides where it is stored, so it is set explicitly after the union.
  owned.Name = plan.Desired->Name;
  return planfile::WriteState(Home, owned);
}

// Replaces the wider record from beginApply with the desired one. It belongs after a completed
// run: called earlier, it would drop ownership of entries whose removal is still pending.
base::Error Ops::finishApply(const pkgops::Result& result, base::Writer& out,
                             const pkgops::Plan& plan) const {
  if (!plan.Desired) return {};
  planfile::State done = *plan.Desired;
  done.AppliedAt = base::Clock{}.Now().UTC();
  if (base::Error err = planfile::WriteState(Home, done)) return err;
  // A sum of zero means that no change took effect. The message follows the write, so a record
  // that could not be saved is not reported as everything being in order.
  if (result.Installed + result.Upgraded + result.Removed + result.Applied + result.Granted <= 0) {
    internal::line(out, "everything is as {} says", base::path::Base(plan.Request.File));
  }
  return {};
}

}  // namespace qob::pkgops
