#pragma once

// The plan model of package operations: what a front end asks for
// (Request), the reviewable plan that answers it (Plan, with its Changes,
// Blockers, notes, unchecked packages, install-operation changes, trust
// grants and desired plan record), and what executing it did (Result).
//
// A plan is data: a front end shows it as text or JSON and hands the same
// value to Ops::Execute. The JSON form is output only. The fingerprint (24
// lower-case hex digits) depends only on what the plan would do (request,
// changes, blockers, setup changes, grants), so planning one request twice
// against an unchanged store and registry gives the same fingerprint; the
// web server runs a reviewed job only when a fresh plan's fingerprint
// equals the reviewed one. Plain values; safe to share once built.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/json.hpp"
#include "internal/planfile/state.hpp"
#include "internal/setup/model.hpp"

namespace qob::pkgops {

// What one change does; Execute carries out exactly these ten.
inline constexpr std::string_view ActionInstall = "install";  // a version that becomes active
inline constexpr std::string_view ActionInstallVersion = "install-version";  // another version
inline constexpr std::string_view ActionUse = "use";          // activate an installed version
inline constexpr std::string_view ActionUpgrade = "upgrade";  // install a newer version
inline constexpr std::string_view ActionSkip = "skip";        // nothing; the reason says why
inline constexpr std::string_view ActionDeploy = "deploy";
inline constexpr std::string_view ActionRedeploy = "redeploy";  // another version at a target
inline constexpr std::string_view ActionUndeploy = "undeploy";
inline constexpr std::string_view ActionRemove = "remove";        // one installed version
inline constexpr std::string_view ActionUninstall = "uninstall";  // every installed version

// The request kinds.
inline constexpr std::string_view KindInstall = "install";
inline constexpr std::string_view KindUpgrade = "upgrade";
inline constexpr std::string_view KindApply = "apply";
inline constexpr std::string_view KindSetup = "setup";

// What a front end asks for. JSON keys are the lower-case field names;
// kind is always written, the others only when set.
struct Request {
  std::string Kind{};       // install, upgrade, apply or setup
  std::string Reference{};  // install: registry/repository[:tag]
  std::string Platform{};   // install: os/arch[/variant]
  std::string Name{};       // upgrade, setup: one package; empty for all
  bool Prune = false;       // upgrade
  bool Force = false;       // setup
  bool Trust = false;       // install, upgrade, setup
  std::string File{};       // apply: the plan file
  bool Keep = false;        // apply
  friend bool operator==(const Request&, const Request&) = default;
};

// One step of a plan. JSON keys are the lower-case field names; action and
// package are always written, the others only when set.
struct Change {
  std::string Action{};
  std::string Package{};    // package name (for a tag without identity, the repository)
  std::string From{};       // version before
  std::string To{};         // version after
  std::string Target{};     // deployment directory
  std::string Reference{};  // what is pulled, repository:tag
  std::string Digest{};     // what the tag named while planning
  std::string Platform{};   // os/arch[/variant] to pull
  bool Force = false;       // deploy and redeploy may overwrite files
  std::string Reason{};
  friend bool operator==(const Change&, const Change&) = default;
};

// Why a plan cannot run: the exit code it fails with and the message.
struct Blocker {
  int Code = 0;
  std::string Message{};
  friend bool operator==(const Blocker&, const Blocker&) = default;
};

struct Plan {
  pkgops::Request Request{};
  // The steps in execution order; nullopt (JSON null) when the planner
  // produced none, an empty list where a planner says so (setup plans).
  std::optional<std::vector<Change>> Changes{};
  std::vector<Blocker> Blockers{};
  std::vector<std::string> Notes{};
  std::vector<std::string> Unchecked{};  // whose registry did not answer the version query
  // Why each entry of Unchecked went unanswered: which registry and why.
  // Written as JSON (unchecked_causes, the messages), not fingerprinted.
  std::map<std::string, base::Error> UncheckedCauses{};
  std::vector<setup::Change> Setup{};
  std::vector<setup::Grant> Grants{};
  std::optional<planfile::State> Desired{};  // the record an apply writes
  std::string Fingerprint{};

  // The changes, empty when there are none.
  const std::vector<Change>& Steps() const;
  // True when every change is a skip, there are no grants and no setup
  // change is pending (SetupPending with the request's force flag).
  bool Empty() const;
  // True when there are no blockers.
  bool Executable() const;
};

// What one execution did. JSON keys installed, upgraded, removed, skipped,
// then applied and granted when not 0.
struct Result {
  int Installed = 0;  // install, install-version and deploy steps
  int Upgraded = 0;   // use, upgrade and redeploy steps
  int Removed = 0;    // versions removed (one per receipt) and deployments removed
  int Skipped = 0;
  int Applied = 0;  // install operations applied
  int Granted = 0;  // trust grants added

  // True when anything but skips was done.
  bool Changed() const;
  friend bool operator==(const Result&, const Result&) = default;
};

// The setup changes that applying would act on: pending ones, and
// conflicts when force is set.
int SetupPending(const std::vector<setup::Change>& changes, bool force);

// No error when no change is blocked by a failed check; otherwise
// "%d operation(s) blocked by a failed check: <package> <label>: <cause>"
// naming the first, with the exit code of its cause. Applying reports it
// after doing what it could: such a change was asked for and not done, and
// unlike one that waits for a trust grant, --trust cannot unblock it.
base::Error BlockedByFailedCheck(const std::vector<setup::Change>& changes);

// The JSON forms, members in field order with the rules above.
base::json::Value ToJSON(const Request& r);
base::json::Value ToJSON(const Change& c);
base::json::Value ToJSON(const Blocker& b);
base::json::Value ToJSON(const Plan& p);
base::json::Value ToJSON(const Result& r);
// The causes of unchecked entries as an object: entry -> the message.
base::json::Value CausesJSON(const std::map<std::string, base::Error>& causes);

// The fingerprint of p as it stands: SHA-256 of the compact JSON of
// {"Request", "Changes" (null when none), "Blockers" (null when none),
// "Setup" and "Grants" (both left out when empty)}, its first 12 bytes in
// lower-case hex. Notes, unchecked packages and the desired record do not
// count.
std::string FingerprintOf(const Plan& p);

// A reference read by the one reference reader (oci::ParseReference):
// Repository is "registry/repository", Tag the tag and Digest the digest
// it names (a digest given with a tag wins: Tag is then empty). Ok is false,
// with every field empty, for a reference that does not parse: no "/", an
// empty or malformed tag, a digest other than "sha256:" and 64 lower-case
// hex digits. A registry port or an IPv6 host is never a tag.
struct SplitRef {
  std::string Repository{};
  std::string Tag{};
  std::string Digest{};
  bool Ok = false;

  // Whether the reference names neither a tag nor a digest ("latest").
  bool Floating() const { return Tag.empty() && Digest.empty(); }
  // The digest, else the tag, else "latest": what Describe is asked for.
  std::string TagOrDigest() const;
  // Repository, then "@" and the digest or ":" and TagOrDigest(): what is
  // pulled.
  std::string Pull() const;
};
SplitRef SplitReference(std::string_view reference);

// Wrapped by the failure an upgrade ends with, after its steps, when the
// registry of a package it was asked about did not answer the version
// query; the steps that could be done are done by then.
inline const base::Error ErrUnchecked = base::Sentinel("could not check for updates");

// Gives registry failures their exit code: an error that already carries
// one comes back unchanged (a trust refusal stays 6 whatever its key IDs
// spell); the registry client's not-found condition gets 3; an answer of
// 401 or 403 in its chain (oci::IsAuthFailure) gets 5; any other error
// comes back unchanged, whatever its message says. The message stays as it
// is.
base::Error ClassifyError(const base::Error& err);

}  // namespace qob::pkgops
