// Setup plans: the install operations of the installed packages, planned
// under the trust rules, their trust grants, and applying them.

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <set>

#include "core/base/quote.hpp"
#include "core/installerrecipe/rules.hpp"
#include "core/trust/files.hpp"
#include "core/trust/known_keys.hpp"
#include "internal/cliutil/coded.hpp"
#include "internal/install/links.hpp"
#include "internal/install/profiles.hpp"
#include "internal/pkgops/internal.hpp"
#include "internal/pkgops/ops.hpp"
#include "internal/setup/apply.hpp"
#include "internal/setup/desktop.hpp"
#include "internal/setup/planner.hpp"
#include "internal/setup/vscode.hpp"
#include "internal/store/home.hpp"
#include "internal/trust/trust.hpp"

namespace qob::pkgops {

using core::installerrecipe::kProductVariable;
using internal::line;

namespace {

// The variable's value when it is an absolute path, else fallback.
std::string AbsoluteVar(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && v[0] == '/' ? std::string(v) : fallback;
}

std::string Var(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

// The user's home directory: HOME when set, else the user database's.
base::Result<std::string> UserHome() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') return home;
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  const int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found);
  if (rc != 0 || found == nullptr || pw.pw_dir == nullptr || pw.pw_dir[0] == '\0') {
    return std::unexpected(base::NewError("user: home directory not found"));
  }
  return std::string(pw.pw_dir);
}

// The repository's known key of that ID that carries key text; empty when
// there is none. A legacy entry (an ID without a key) grants nothing: a
// grant is bound to the key itself, not to its label.
std::string AcceptedKeyText(const core::trust::KnownKeys& known, const std::string& repo,
                            const std::string& key_id) {
  auto it = known.Repositories.find(repo);
  if (it == known.Repositories.end()) return {};
  for (const core::trust::KnownKey& k : it->second) {
    if (k.KeyID.Is(core::trust::KeyID(key_id)) && !k.PublicKey.empty()) return k.PublicKey;
  }
  return {};
}

const setup::Package* FindPackage(const std::vector<setup::Package>& pkgs,
                                  const std::string& name) {
  for (const setup::Package& p : pkgs) {
    if (p.Name == name) return &p;
  }
  return nullptr;
}

// The signatures of pkg's recorded digest as an install's trust gate sees
// them: verified in the registry, held against the repository's known keys
// (refused when no accepted key signed; on first use the first valid
// signature's key counts as pinned), and a valid signature counts only
// when its key is, byte for byte, one the repository accepts; any other is
// reported as not valid. Planning only reads the known keys: the first-use
// pin is written when the changes are applied (PinFirstUse).
base::Result<std::vector<core::trust::VerifiedSignature>> VerifyInstalled(
    const base::Context& ctx, const std::string& home, const setup::Package& pkg) {
  const SplitRef ref = SplitReference(pkg.Reference);
  if (!ref.Ok) {
    return std::unexpected(
        base::Errorf("cannot derive a repository from {}", base::Quote(pkg.Reference)));
  }
  auto sigs = trust::Verify(ctx, ref.Repository + "@" + pkg.Digest, nullptr);
  // A missing repository or a refused login keeps its exit code.
  if (!sigs) return std::unexpected(ClassifyError(sigs.error()));
  auto known = core::trust::LoadKnownKeys(core::trust::DefaultKnownKeysPath(home));
  if (!known) return std::unexpected(known.error());
  return core::trust::AcceptedSignatures(std::move(*known), ref.Repository, std::move(*sigs));
}

std::string_view PastTense(std::string_view action) {
  if (action == setup::ActionCreate) return "created";
  if (action == setup::ActionUpdate) return "updated";
  if (action == setup::ActionRemove) return "removed";
  return "replaced";
}

bool Granted(const setup::Change& c, const std::vector<setup::Grant>& grants) {
  return c.Grant && std::find(grants.begin(), grants.end(), *c.Grant) != grants.end();
}

// Whether applying acts on c: create, update, and with force a conflict.
bool Applies(const setup::Change& c, bool force) {
  return c.Action == setup::ActionCreate || c.Action == setup::ActionUpdate ||
         (force && c.Action == setup::ActionConflict);
}

// Whether a package name is the tail of its repository: the repository is
// the name or ends in "/" and the name.
bool NameOfRepository(const std::string& name, const std::string& repository) {
  return repository == name || repository.ends_with("/" + name);
}

// Pins, for each package whose files applying writes, the key of its
// repository's first valid signature when the repository has none pinned
// yet: the first use the planner assumed in memory. The caller holds the
// store lock.
base::Error PinFirstUse(const base::Context& ctx, const std::string& home,
                        const std::vector<setup::Package>& pkgs,
                        const std::vector<setup::Change>& changes, bool force) {
  const std::string path = core::trust::DefaultKnownKeysPath(home);
  auto known = core::trust::LoadKnownKeys(path);
  if (!known) return known.error();
  std::set<std::string> seen;
  for (const setup::Change& c : changes) {
    if (!Applies(c, force)) continue;
    const setup::Package* pkg = FindPackage(pkgs, c.Package);
    if (pkg == nullptr || pkg->Digest.empty()) continue;
    const SplitRef ref = SplitReference(pkg->Reference);
    if (!ref.Ok || known->Pinned(ref.Repository) || !seen.insert(ref.Repository).second) continue;
    auto sigs = trust::Verify(ctx, ref.Repository + "@" + pkg->Digest, nullptr);
    if (!sigs) return base::Errorf("signature check of {}: {}", pkg->Name, sigs.error());
    if (base::Error err = core::trust::Reconcile(path, ref.Repository, *sigs)) return err;
  }
  return {};
}

}  // namespace

base::Result<setup::Host> SetupHost() {
  auto home = UserHome();
  if (!home) return std::unexpected(home.error());
  // Set by a product installer for its private qob; it goes into file names.
  const std::string product = Var(kProductVariable.data());
  if (!product.empty() && !core::installerrecipe::IsProductName(product)) {
    return std::unexpected(
        base::Errorf("{} {} is not a product name", kProductVariable, base::Quote(product)));
  }
  const platform::Platform host = platform::Host();
  return setup::Host{.OS = host.OS,
                     .Arch = host.Arch,
                     .UserHome = *home,
                     .DataHome = AbsoluteVar("XDG_DATA_HOME", *home + "/.local/share"),
                     .ConfigHome = AbsoluteVar("XDG_CONFIG_HOME", *home + "/.config"),
                     .System = store::SystemScope(),
                     .VSCode = setup::FindVSCode(*home),
                     .AppData = Var("APPDATA"),
                     .ProgramData = Var("ProgramData"),
                     .Product = product};
}

base::Result<setup::Host> Ops::setupHostFunc() const {
  return Seams.setupHost ? Seams.setupHost() : SetupHost();
}

base::Result<std::vector<setup::Package>> Ops::SetupPackages(const std::string& name) const {
  auto receipts = name.empty() ? store::ListInstalled(Home) : store::ListVersions(Home, name);
  if (!receipts) return std::unexpected(receipts.error());
  auto bin = store::BinDir();
  std::vector<setup::Package> out;
  for (const store::Receipt& r : *receipts) {
    auto active = install::ActiveVersion(Home, install::kDefaultProfile, r.Name);
    if (!active) return std::unexpected(active.error());
    if (*active != r.Version) continue;
    auto m = install::LoadPackageManifest(r);
    if (!m) return std::unexpected(base::Errorf("{}@{}: {}", r.Name, r.Version, m.error()));
    out.push_back({.Name = r.Name,
                   .Version = r.Version,
                   .Type = r.Type,
                   .Reference = r.Reference,
                   .Digest = r.Digest,
                   .StorePath = r.StorePath,
                   .BinDir = bin ? *bin : std::string(),
                   .Manifest = std::move(*m)});
  }
  return out;
}

base::Result<std::vector<setup::Change>> Ops::SetupChanges(const base::Context& ctx,
                                                           const std::string& name,
                                                           bool verify) const {
  auto host = setupHostFunc();
  if (!host) return std::unexpected(host.error());
  auto pkgs = SetupPackages(name);
  if (!pkgs) return std::unexpected(pkgs.error());
  setup::Options opts{.Host = std::move(*host), .Only = name};
  if (verify) {
    auto policy = trust::LoadPolicy(trust::DefaultPolicyPath(Home));
    if (!policy) return std::unexpected(policy.error());
    opts.Policy = std::move(*policy);
    opts.Verify = Seams.setupVerify;
    if (!opts.Verify) {
      opts.Verify = [home = Home](const base::Context& c, const setup::Package& p) {
        return VerifyInstalled(c, home, p);
      };
    }
  }
  return setup::Plan(ctx, Home, *pkgs, opts);
}

base::Result<std::vector<setup::Grant>> Ops::SetupGrants(
    const std::vector<setup::Change>& changes) const {
  auto pkgs = SetupPackages();
  if (!pkgs) return std::unexpected(pkgs.error());
  auto known = trust::LoadKnownKeys(trust::DefaultKnownKeysPath(Home));
  if (!known) return std::unexpected(known.error());
  std::vector<setup::Grant> grants;
  for (const setup::Change& c : changes) {
    if (c.Action != setup::ActionBlocked || !c.Grant) continue;
    if (std::find(grants.begin(), grants.end(), *c.Grant) != grants.end()) continue;
    const setup::Package* pkg = FindPackage(*pkgs, c.Package);
    if (pkg == nullptr) continue;
    const std::string repo = SplitReference(pkg->Reference).Repository;
    // The namespace is the name the package claims: only the repository
    // that name belongs to may have it curated for its key.
    if (!NameOfRepository(pkg->Name, repo)) {
      std::string command = "qob";
      for (const std::string& a : c.Grant->Args()) command += " " + a;
      return std::unexpected(cliutil::Codedf(
          cliutil::Kind::kTrust,
          "not granting {} for {}: the package comes from {}, a repository of another name "
          "(if you trust that repository with the name, grant it by hand: {})",
          c.Grant->Capability, pkg->Name, repo, command));
    }
    if (AcceptedKeyText(*known, repo, c.Grant->Key).empty()) {
      return std::unexpected(cliutil::Codedf(
          cliutil::Kind::kTrust,
          "not granting {} for {}: key {} is not a key accepted for {} (see \"qob trust "
          "known-keys show\")",
          c.Grant->Capability, pkg->Name, c.Grant->Key, repo));
    }
    grants.push_back(*c.Grant);
  }
  return grants;
}

base::Error Ops::AddSetupGrants(const std::vector<setup::Grant>& grants, base::Writer& out) const {
  auto known = trust::LoadKnownKeys(trust::DefaultKnownKeysPath(Home));
  if (!known) return known.error();
  auto pkgs = SetupPackages();
  if (!pkgs) return pkgs.error();
  auto changed = core::trust::ChangePolicy(
      trust::DefaultPolicyPath(Home), [&](core::trust::Policy& policy) -> base::Result<bool> {
        if (!policy.Rules) policy.Rules.emplace();
        for (const setup::Grant& g : grants) {
          const core::trust::KeyID id(g.Key);
          policy.Rules->push_back(
              {.Namespace = g.Namespace, .AllowedKeys = {id}, .Capabilities = {g.Capability}});
          if (!policy.KeyFor(id).empty()) continue;
          // The key text of the package's own repository: another
          // repository may hold a different key under the same ID.
          const setup::Package* pkg = FindPackage(*pkgs, g.Namespace);
          const std::string text =
              pkg ? AcceptedKeyText(*known, SplitReference(pkg->Reference).Repository, g.Key) : "";
          if (!text.empty()) policy.SetKey(id, text);
        }
        return true;
      });
  if (!changed) return changed.error();
  for (const setup::Grant& g : grants) {
    line(out, "trusted key {} for {}, granted qob setup capability: {}", g.Key, g.Namespace,
         g.Capability);
  }
  return {};
}

base::Partial<int> Ops::ApplySetupChanges(const base::Context& ctx,
                                          const std::vector<setup::Change>& changes, bool force,
                                          base::Writer& out) const {
  auto host = setupHostFunc();
  if (!host) return {0, host.error()};
  auto pkgs = SetupPackages();
  if (!pkgs) return {0, pkgs.error()};
  if (base::Error err = PinFirstUse(ctx, Home, *pkgs, changes, force)) return {0, err};
  setup::ApplyOutcome outcome = setup::Apply(Home, *host, changes, force, setup::RefreshDesktop);
  int applied = 0;
  int failed = 0;
  for (const setup::Result& r : outcome.Results) {
    const setup::Change& c = r.Change;
    if (r.Err) {
      line(out, "failed {} {}: {} (rolled back)", c.Package, c.Label, r.Err.message());
      ++failed;
      continue;
    }
    line(out, "{} {} for {}:", PastTense(c.Action), c.Label, c.Package);
    for (const std::string& f : c.Files) line(out, "  {}", f);
    ++applied;
  }
  if (outcome.Err) return {applied, outcome.Err};
  if (failed > 0) {
    return {applied, cliutil::Codedf(cliutil::Kind::kError, "{} operation(s) failed", failed)};
  }
  return {applied, {}};
}

base::Result<pkgops::Plan> Ops::PlanSetup(const base::Context& ctx, const std::string& name,
                                          bool force, bool trust) const {
  pkgops::Plan plan{
      .Request = {.Kind = std::string(KindSetup), .Name = name, .Force = force, .Trust = trust},
      .Changes = std::vector<Change>{}};
  auto changes = SetupChanges(ctx, name, true);
  if (!changes) return std::unexpected(changes.error());
  if (trust) {
    auto grants = SetupGrants(*changes);
    if (!grants && cliutil::ExitCode(grants.error()) == cliutil::ExitTrust) {
      internal::block(plan, cliutil::ExitTrust, "{}", grants.error().message());
    } else if (!grants) {
      return std::unexpected(grants.error());
    } else {
      for (setup::Change& c : *changes) {
        if (Granted(c, *grants)) c.Hint.clear();
      }
      plan.Grants = std::move(*grants);
    }
  }
  plan.Setup = std::move(*changes);
  internal::addNotes(plan, internal::setupNotes);
  if (trust) plan.Notes.emplace_back(internal::grantNote);
  internal::seal(plan);
  return plan;
}

base::Partial<pkgops::Result> Ops::executeSetup(const base::Context& ctx, const pkgops::Plan& plan,
                                                base::Writer& out) const {
  pkgops::Result result;
  std::vector<setup::Change> replanned;
  const std::vector<setup::Change>* changes = &plan.Setup;
  if (!plan.Grants.empty()) {
    if (base::Error err = AddSetupGrants(plan.Grants, out)) return {{}, err};
    result.Granted = static_cast<int>(plan.Grants.size());
    auto again = SetupChanges(ctx, plan.Request.Name, true);
    if (!again) {
      return {result, base::Errorf("planning again with the new trust rules: {}", again.error())};
    }
    replanned = std::move(*again);
    changes = &replanned;
  }
  if (SetupPending(*changes, plan.Request.Force) == 0) {
    line(out, "no install operations to apply");
    return {result, BlockedByFailedCheck(*changes)};
  }
  auto [applied, err] = ApplySetupChanges(ctx, *changes, plan.Request.Force, out);
  result.Applied = applied;
  return {result, err ? err : BlockedByFailedCheck(*changes)};
}

base::Error Ops::setupAfter(const base::Context& ctx, const std::string& name, base::Writer& out,
                            pkgops::Result& result) const {
  auto plan = PlanSetup(ctx, name, false, true);
  if (!plan) return plan.error();
  if (!plan->Blockers.empty()) {
    const Blocker& first = plan->Blockers.front();
    return cliutil::ExitStatus(first.Code, base::NewError(first.Message));
  }
  for (const setup::Change& c : plan->Setup) {
    if (c.Action == setup::ActionBlocked && !Granted(c, plan->Grants)) {
      line(out, "{} {}: not applied: {}", c.Package, c.Label, c.Reason);
    }
  }
  auto [done, err] = executeSetup(ctx, *plan, out);
  result.Granted += done.Granted;
  result.Applied += done.Applied;
  return err;
}

std::vector<std::string> Ops::SetupHint(const base::Context& ctx, const std::string& name) const {
  auto changes = SetupChanges(ctx, name, false);
  if (!changes) return {};
  std::vector<std::string> out;
  for (const setup::Change& c : *changes) {
    if (c.Pending() || c.Action == setup::ActionConflict) {
      out.push_back(c.Package + ": " + c.Action + " " + c.Label);
    }
  }
  return out;
}

}  // namespace qob::pkgops
