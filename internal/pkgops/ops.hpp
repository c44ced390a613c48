#pragma once

// Package operations: the one place where every front end (command line,
// terminal UI, web server) plans installs, upgrades and plan-file applies,
// executes them, checks for updates and lists the installed packages. An
// Ops names the store (data home and cache home of the current scope) and
// the registry it asks; ForCurrentScope makes the one a front end uses.
//
//   base::Result<pkgops::Ops> ops = pkgops::Ops::ForCurrentScope();
//   base::Result<pkgops::Plan> plan = ops->Plan(ctx, {.Kind = "install", .Reference = ref});
//   ... show the plan (ToJSON, its Fingerprint) ...
//   auto [result, err] = ops->Execute(ctx, *plan, out);
//
// Concurrency: an Ops is not changed after construction and may be shared;
// planning, the update check and the package list read the store without
// the store lock (the web server calls them from request threads). Nothing
// here takes the store lock: a caller that executes holds it for the whole
// call and executes only a plan it made while holding it. The update check
// (and so upgrade planning) asks its registries on up to kParallelQueries
// threads of its own, which have ended when it returns; nothing else
// starts a thread.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/context.hpp"
#include "core/base/error.hpp"
#include "core/base/io.hpp"
#include "core/base/partial.hpp"
#include "internal/install/deploy.hpp"
#include "internal/install/install.hpp"
#include "internal/ociclient/client.hpp"
#include "internal/pkgops/attestation_report.hpp"
#include "internal/pkgops/outdated.hpp"
#include "internal/pkgops/plan.hpp"
#include "internal/pkgops/registry.hpp"
#include "internal/planfile/planfile.hpp"
#include "internal/planfile/state.hpp"
#include "internal/platform/platform.hpp"
#include "internal/setup/model.hpp"
#include "internal/store/receipt.hpp"
#include "internal/trust/keys.hpp"

namespace qob::pkgops {

// The time limit of each registry query of the update check.
inline constexpr std::chrono::seconds kQueryTimeout{30};
// At most this many registry queries of one update check run at once.
inline constexpr size_t kParallelQueries = 8;

// What package operations call to change the store, where plan files are
// read, and the slow constants; every unset member means the real one.
// Front ends leave them unset; tests replace them.
struct Seams {
  // install::Install.
  std::function<base::Result<store::Receipt>(const base::Context&, const std::string& home,
                                             const std::string& cache_home, const std::string& ref,
                                             const install::Options&)>
      install;
  // install::Deploy.
  std::function<base::Result<install::DeployReceipt>(
      const base::Context&, const std::string& home, const std::string& ref,
      const std::string& target, const install::DeployOptions&)>
      deploy;
  // install::Remove (an empty version removes every version).
  std::function<base::Result<std::vector<store::Receipt>>(
      const std::string& home, const std::string& name, const std::string& version)>
      remove;
  // install::RemoveDeployment.
  std::function<base::Result<install::Undeployment>(
      const std::string& home, const std::string& name, const std::string& target)>
      undeploy;
  // install::Use.
  std::function<base::Error(const std::string& home, const std::string& name,
                            const std::string& version, const std::string& profile)>
      use;
  // Where apply planning reads plan files; planfile::HostEnv() when unset.
  std::optional<planfile::Env> env;
  // Expands a plan file's reference through the named registry sources
  // (a "name::rest" reference, or one whose first element names no host);
  // source::Resolve on the data home when unset.
  std::function<base::Result<std::string>(const std::string& home, const std::string& ref)>
      resolveSource;
  // kQueryTimeout when zero.
  std::chrono::nanoseconds queryTimeout{0};
  // The host setup plans for; SetupHost when unset.
  std::function<base::Result<setup::Host>()> setupHost;
  // Verifies an installed package for setup planning; the registry's
  // signatures, reconciled with the known keys, when unset.
  setup::Verifier setupVerify;
};

// The host install operations are planned for: this machine, the user's
// home directory from the operating system, the XDG data and configuration
// homes when they are absolute paths, the store scope, VS Code's tool and
// the Windows application-data variables.
base::Result<setup::Host> SetupHost();

struct Ops {
  std::string Home{};       // data home (store root) of the store scope
  std::string CacheHome{};  // cache home (blob cache) of the store scope
  // How tags are described and listed; must be set before any planning.
  std::shared_ptr<const pkgops::Registry> Registry{};
  pkgops::Seams Seams{};

  // The Ops of the process-wide store scope: store::Home() and
  // store::CacheHome() (their first error is returned), an OCIRegistry
  // with the client's own credentials, no seams.
  static base::Result<Ops> ForCurrentScope();

  // ---- planning (reads the store and the registry, changes nothing)

  // Turns a request of any kind into a plan: "install", "upgrade",
  // "apply", "setup" (compared exactly). For install and upgrade with
  // trust set, the plan's request keeps the trust flag and two notes say
  // what the follow-up does. Exit code 2 "unknown plan kind %q" for other
  // kinds. A planner's error comes back unchanged, with no plan.
  base::Result<pkgops::Plan> Plan(const base::Context& ctx, const Request& request) const;

  // One install (or install-version) change for reference
  // (registry/repository[:tag]; no tag means latest) and platform selector
  // (empty: the host's), with blockers: 3 no build for the platform, 4
  // already installed, 4 pinned at another version. Errors: exit code 2 for
  // a reference without "/" or a bad selector; the registry's description
  // failure after ClassifyError.
  base::Result<pkgops::Plan> PlanInstall(const base::Context& ctx, const std::string& reference,
                                         const std::string& platform) const;

  // Upgrade changes for outdated installed packages and redeploy changes
  // for outdated deployments (name empty: all of them; else only that
  // package and its deployments are checked), pinned ones skipped (a named
  // pinned package blocks with 4), and with prune the removal of the
  // versions no profile uses afterwards. Packages whose registry does not
  // answer are listed in Unchecked, with their causes. Exit code 3 "package %s is not
  // installed" for a name that is neither installed nor deployed.
  base::Result<pkgops::Plan> PlanUpgrade(const base::Context& ctx, const std::string& name,
                                         bool prune) const;

  // The plan that brings the store to a plan file's desired state (path as
  // given; keep: never remove, as in additive mode). Load failures carry
  // exit code 2; so does a deploy target inside the data home. Blockers: 2
  // an entry listed twice or a tag without package metadata, 3 no build for
  // the platform, 4 a pin at another version.
  base::Result<pkgops::Plan> PlanApply(const base::Context& ctx, const std::string& path,
                                       bool keep) const;

  // ---- execution (the caller holds the store lock)

  // Carries out plan step by step, writing a line before and after each
  // step to out, and returns the counts reached with the error that
  // stopped it: the first blocker's code and message before anything is
  // done; the context's error between steps; the step's own error. An
  // upgrade whose named package (or, without a name, any package or
  // deployment) went unchecked writes no up-to-date line and ends, after its
  // steps, with an error wrapping ErrUnchecked: for a name, the name and the
  // registry's failure with the exit code ClassifyError gives it; for all,
  // the number unchecked, exit code 1. Apply
  // plans write their plan record before the first change and after the
  // last; a step installs only what was reviewed (the planned digest and
  // version).
  base::Partial<pkgops::Result> Execute(const base::Context& ctx, const pkgops::Plan& plan,
                                        base::Writer& out) const;

  // ---- update check and package list (read only)
  //
  // Every check asks each distinct reference once, up to kParallelQueries
  // at a time, each query within the query time limit; once a registry is
  // found unreachable (refused connection, time-out, unknown host, TLS
  // failure) its other references are not asked again and share that
  // failure. So n packages on an unreachable registry cost about one time
  // limit, not n. A registry that fails or exceeds the limit lists the
  // package as unchecked, with a cause that names the registry and why
  // ("registry <host>: connection refused", "... no answer within 30s
  // (time-out)", "... credentials refused (401 Unauthorized); run qob
  // login <host>"); the cause wraps the registry client's error.

  // CheckOutdatedNames with no names.
  base::Result<OutdatedReport> CheckOutdated(const base::Context& ctx) const;
  // The installed packages (names empty: all) whose registry has a newer
  // version than the active one of the default profile; only the named
  // packages are asked about. "%s is not installed" for a given name
  // without a receipt.
  base::Result<OutdatedReport> CheckOutdatedNames(const base::Context& ctx,
                                                  const std::vector<std::string>& names) const;
  // The same for deployments (names empty: all; else only the deployments
  // of those names, and a name without one is no error); one whose pin
  // names another version is reported with that version, without asking
  // the registry.
  base::Result<OutdatedReport> CheckOutdatedDeployments(
      const base::Context& ctx, const std::vector<std::string>& names = {}) const;
  // Packages and deployments in one check, their queries sharing the
  // bound and the time (about one limit for both): what CheckOutdatedNames
  // and CheckOutdatedDeployments give, for names that are installed or
  // deployed ("%s is not installed" for a name that is neither).
  base::Result<UpdateReport> CheckUpdates(const base::Context& ctx,
                                          const std::vector<std::string>& names) const;

  // The highest version tag of reference's repository, or the version a
  // floating tag of reference names when that orders higher. Answered false
  // when the tag listing failed (Err says why); a reference without "/" is
  // answered with no version, without a query. Each call has the query
  // time limit.
  struct Latest {
    std::string Version{};
    bool Answered = false;
    base::Error Err{};  // when not answered: which registry and why, wrapping the failure
  };
  Latest LatestVersion(const base::Context& ctx, const std::string& reference) const;

  // One record per installed package, sorted by name.
  base::Result<std::vector<Package>> Packages() const;

  // ---- install operations (setup)

  // The installed package versions that are active in the default profile,
  // in receipt order, with their manifests ("%s@%s: %w" when one cannot be
  // read); of the package name alone when name is not empty, read without
  // listing the rest of the store.
  base::Result<std::vector<setup::Package>> SetupPackages(const std::string& name = "") const;
  // The setup changes for the package name (empty: all). With verify, each
  // package's signatures are checked as an install checks them (held
  // against the repository's known keys, compared by key, not by ID) and
  // the trust policy decides; without, no trust test is made. Reads the
  // trust state only: a first-use pin is assumed, not written.
  base::Result<std::vector<setup::Change>> SetupChanges(const base::Context& ctx,
                                                        const std::string& name, bool verify) const;
  // The grants of the blocked changes, each once, in order. Exit code 6
  // when a grant's key is not a key the package's repository accepts, and
  // when the package's name is not the tail of its repository (the name a
  // package claims is no namespace its repository may curate).
  base::Result<std::vector<setup::Grant>> SetupGrants(
      const std::vector<setup::Change>& changes) const;
  // Adds one trust rule per grant, records the repository's key text for
  // its key, saves the policy, then writes one line per grant to out. The
  // caller holds the store lock.
  base::Error AddSetupGrants(const std::vector<setup::Grant>& grants, base::Writer& out) const;
  // Applies changes (the list SetupChanges returned in this process) and
  // reports each; the number applied, with exit code 1 "%d operation(s)
  // failed" when a package was rolled back. First pins the key of each
  // repository whose package it writes files for and that has none pinned
  // yet (planning assumed that first use without writing it). The caller
  // holds the store lock.
  base::Partial<int> ApplySetupChanges(const base::Context& ctx,
                                       const std::vector<setup::Change>& changes, bool force,
                                       base::Writer& out) const;
  // The plan of request kind "setup"; with trust, the grants the blocked
  // changes need (a key that may not be granted blocks with code 6).
  base::Result<pkgops::Plan> PlanSetup(const base::Context& ctx, const std::string& name,
                                       bool force, bool trust) const;
  // "<package>: <action> <label>" for each change applying would make
  // (conflicts included), of the package name (empty: of every package);
  // empty on any failure. For one name it costs the same in any store.
  std::vector<std::string> SetupHint(const base::Context& ctx, const std::string& name = "") const;

  // ---- attestations (read only)

  // Every attestation of reference (with a platform: of that platform's
  // manifest of an index) verified against keys, or, when keys is empty,
  // against the keys accepted for its repository (AcceptedKeys); sorted by
  // creation time as text, newest first, undated ones last, ties in listing
  // order. A failed verification is a result, not an error. Registry
  // failures after ClassifyError; a failure to read the known keys as it is.
  base::Result<AttestationReport> Attestations(const base::Context& ctx,
                                               const std::string& reference,
                                               const std::optional<platform::Platform>& platform,
                                               const std::vector<trust::PublicKey>& keys) const;

  // The public keys the data home's known keys accept for repo_key
  // ("<registry>/<repository>"); possibly none. Read errors as they are.
  base::Result<std::vector<trust::PublicKey>> AcceptedKeys(const std::string& repo_key) const;

  // The statement of reference's attestation with exactly that digest, as
  // JSON re-encoded from its generic value: members sorted by key, numbers
  // as doubles, "<", ">" and "&" escaped, indented by two spaces, no final
  // line feed. Exit code 3 "no attestation %s on %s" (digest, reference);
  // "attestation %s: %w" when the statement is not JSON; registry failures
  // after ClassifyError.
  base::Result<std::string> AttestationStatement(const base::Context& ctx,
                                                 const std::string& reference,
                                                 const std::string& digest) const;

 private:
  enum class Checked { Packages, Deployments, Both };
  // The update check behind the three public ones.
  base::Result<UpdateReport> checkUpdates(const base::Context& ctx,
                                          const std::vector<std::string>& names,
                                          Checked what) const;
  // LatestVersion of each distinct reference, keyed by reference, asked
  // in parallel as the update check describes.
  std::map<std::string, Latest> latestVersions(const base::Context& ctx,
                                               const std::vector<std::string>& references) const;
  // The query time limit: the seam's, else kQueryTimeout.
  std::chrono::nanoseconds queryLimit() const;
  // The credential of an OCIRegistry; null (the client's own lookup) for
  // any other Registry.
  ociclient::CredentialFunc credential() const;

  // The seams, or the installation manager's operations.
  base::Result<store::Receipt> installStep(const base::Context& ctx, const std::string& ref,
                                           const install::Options& opts) const;
  base::Result<install::DeployReceipt> deployStep(const base::Context& ctx, const std::string& ref,
                                                  const std::string& target,
                                                  const install::DeployOptions& opts) const;
  base::Result<std::vector<store::Receipt>> removeStep(const std::string& name,
                                                       const std::string& version) const;
  base::Result<install::Undeployment> undeployStep(const std::string& name,
                                                   const std::string& target) const;
  base::Error useStep(const std::string& name, const std::string& version) const;
  planfile::Env planEnv() const;

  // The setup host seam, or SetupHost.
  base::Result<setup::Host> setupHostFunc() const;
  // Carries out a setup plan: its grants first, then its changes (planned
  // again when grants were added).
  base::Partial<pkgops::Result> executeSetup(const base::Context& ctx, const pkgops::Plan& plan,
                                             base::Writer& out) const;
  // The install operations of name (empty: all) after an install or
  // upgrade with trust: planned with trust, the lines of what stays
  // blocked, then executed; the counts are added to result.
  base::Error setupAfter(const base::Context& ctx, const std::string& name, base::Writer& out,
                         pkgops::Result& result) const;

  // The "remove" changes of name's versions that no profile keeps once the
  // default profile moves from `from` to `to`.
  base::Result<std::vector<Change>> pruneAfterUpgrade(const std::vector<store::Receipt>& receipts,
                                                      const std::string& name,
                                                      const std::string& from,
                                                      const std::string& to) const;

  // Apply planning and its record steps. describeEntry adds its blockers
  // to plan and touches nothing else of this object's state: entries are
  // described on several threads at once, each into a plan of its own.
  struct Described;
  base::Result<Described> describeEntry(const base::Context& ctx, pkgops::Plan& plan,
                                        const std::string& where, const std::string& ref,
                                        const planfile::File& file,
                                        const std::string& platform) const;
  base::Result<std::string> resolveApplyRef(const std::string& ref,
                                            const planfile::File& file) const;
  base::Error checkApplyPin(pkgops::Plan& plan, const std::string& name,
                            const std::string& version) const;
  base::Error checkDeployTarget(const std::string& where, const std::string& target) const;
  base::Error beginApply(const pkgops::Plan& plan) const;
  base::Error finishApply(const pkgops::Result& result, base::Writer& out,
                          const pkgops::Plan& plan) const;

  // One step of Execute.
  base::Error executeChange(const base::Context& ctx, const pkgops::Plan& plan, const Change& c,
                            base::Writer& out, pkgops::Result& result,
                            std::vector<std::string>& installed) const;
};

}  // namespace qob::pkgops
