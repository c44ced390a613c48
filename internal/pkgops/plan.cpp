/*
 * Answers questions about a finished plan, writes the model as JSON, fingerprints it, splits
 * references and gives registry failures their exit codes. The ToJSON overloads nest: the one for
 * a plan calls those for its request, changes and blockers. FingerprintOf hashes the output of the
 * same overloads under its own capitalised keys, so a member added to the JSON of a request,
 * change or blocker also alters fingerprints. Writing a plan does not compute its fingerprint; the
 * stored one is written, so it must be filled in first.
 */
#include "internal/pkgops/plan.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/base/hash.hpp"
#include "core/base/json.hpp"
#include "internal/cliutil/coded.hpp"
#include "internal/oci/errors.hpp"
#include "internal/oci/reference.hpp"

namespace qob::pkgops {

namespace {

void PutFlag(base::json::Value& v, const char* key, bool value) {
  if (value) v[key] = true;
}

// The element type picks the ToJSON overload, so one template serves this namespace's types and
// those of setup. No items give [], not null.
template <class T>
base::json::Value List(const std::vector<T>& items) {
  base::json::Value out = base::json::Value::array();
  for (const T& item : items) out.push_back(ToJSON(item));
  return out;
}

// Keeps "no list" (null) apart from "an empty list" ([]). The two hash differently, so folding
// them together would change fingerprints.
base::json::Value Changes(const std::optional<std::vector<Change>>& changes) {
  return changes ? List(*changes) : base::json::Value(nullptr);
}

}  // namespace

const std::vector<Change>& Plan::Steps() const {
  // Static so that the returned reference stays valid when there is no list; otherwise the
  // reference points into the plan and lasts only as long as its list.
  static const std::vector<Change> kNone;
  return Changes ? *Changes : kNone;
}

bool Plan::Empty() const {
  const std::vector<Change>& steps = Steps();
  // all_of holds for an empty list, so a plan without changes passes this part and is decided by
  // its grants and setup changes.
  return std::ranges::all_of(steps, [](const Change& c) { return c.Action == ActionSkip; }) &&
         Grants.empty() && SetupPending(Setup, Request.Force) == 0;
}

bool Plan::Executable() const { return Blockers.empty(); }

bool Result::Changed() const { return Installed + Upgraded + Removed + Applied + Granted > 0; }

int SetupPending(const std::vector<setup::Change>& changes, bool force) {
  return static_cast<int>(std::ranges::count_if(changes, [force](const setup::Change& c) {
    return c.Pending() || (force && c.Action == setup::ActionConflict);
  }));
}

base::Error BlockedByFailedCheck(const std::vector<setup::Change>& changes) {
  const auto failed = [](const setup::Change& c) { return static_cast<bool>(c.failed_check); };
  const auto first = std::ranges::find_if(changes, failed);
  // Without a failed check there is no element to read below, so this return must come before
  // first is used.
  if (first == changes.end()) return {};
  // The count covers every failed check, but only the first in list order is named. Its error is
  // passed as an argument rather than as text, which keeps its exit code reachable.
  return base::Errorf("{} operation(s) blocked by a failed check: {} {}: {}",
                      std::ranges::count_if(changes, failed), first->Package, first->Label,
                      first->failed_check);
}

base::json::Value ToJSON(const Request& r) {
  base::json::Value v = base::json::Value::object();
  v["kind"] = r.Kind;
  base::json::PutIfNotEmpty(v, "reference", r.Reference);
  base::json::PutIfNotEmpty(v, "platform", r.Platform);
  base::json::PutIfNotEmpty(v, "name", r.Name);
  PutFlag(v, "prune", r.Prune);
  PutFlag(v, "force", r.Force);
  PutFlag(v, "trust", r.Trust);
  base::json::PutIfNotEmpty(v, "file", r.File);
  PutFlag(v, "keep", r.Keep);
  return v;
}

base::json::Value ToJSON(const Change& c) {
  base::json::Value v = base::json::Value::object();
  v["action"] = c.Action;
  v["package"] = c.Package;
  base::json::PutIfNotEmpty(v, "from", c.From);
  base::json::PutIfNotEmpty(v, "to", c.To);
  base::json::PutIfNotEmpty(v, "target", c.Target);
  base::json::PutIfNotEmpty(v, "reference", c.Reference);
  base::json::PutIfNotEmpty(v, "digest", c.Digest);
  base::json::PutIfNotEmpty(v, "platform", c.Platform);
  PutFlag(v, "force", c.Force);
  base::json::PutIfNotEmpty(v, "reason", c.Reason);
  return v;
}

base::json::Value ToJSON(const Blocker& b) {
  base::json::Value v = base::json::Value::object();
  v["code"] = b.Code;
  v["message"] = b.Message;
  return v;
}

base::json::Value ToJSON(const Plan& p) {
  base::json::Value v = base::json::Value::object();
  v["request"] = ToJSON(p.Request);
  v["changes"] = Changes(p.Changes);
  base::json::PutIfNotEmpty(v, "blockers", List(p.Blockers));
  base::json::PutIfNotEmpty(v, "notes", p.Notes);
  base::json::PutIfNotEmpty(v, "unchecked", p.Unchecked);
  // Tested on the map itself, so the key is left out when nothing was recorded.
  if (!p.UncheckedCauses.empty()) v["unchecked_causes"] = CausesJSON(p.UncheckedCauses);
  base::json::PutIfNotEmpty(v, "setup", List(p.Setup));
  base::json::PutIfNotEmpty(v, "grants", List(p.Grants));
  if (p.Desired) v["desired"] = planfile::ToJSON(*p.Desired);
  v["fingerprint"] = p.Fingerprint;
  return v;
}

base::json::Value ToJSON(const Result& r) {
  base::json::Value v = base::json::Value::object();
  v["installed"] = r.Installed;
  v["upgraded"] = r.Upgraded;
  v["removed"] = r.Removed;
  v["skipped"] = r.Skipped;
  if (r.Applied != 0) v["applied"] = r.Applied;
  if (r.Granted != 0) v["granted"] = r.Granted;
  return v;
}

base::json::Value CausesJSON(const std::map<std::string, base::Error>& causes) {
  base::json::Value v = base::json::Value::object();
  for (const auto& [entry, cause] : causes) {
    // An entry with an empty error has no message to show and is skipped.
    if (cause) v[entry] = cause.message();
  }
  return v;
}

std::string FingerprintOf(const Plan& p) {
  // Members are hashed in the order they are put here, so reordering these lines changes every
  // fingerprint.
  base::json::Value v = base::json::Value::object();
  v["Request"] = ToJSON(p.Request);
  v["Changes"] = Changes(p.Changes);
  v["Blockers"] = p.Blockers.empty() ? base::json::Value(nullptr) : List(p.Blockers);
  base::json::PutIfNotEmpty(v, "Setup", List(p.Setup));
  base::json::PutIfNotEmpty(v, "Grants", List(p.Grants));
  // Encoding fails only for non-finite floats, which a plan never holds.
  const std::string bytes = base::json::Encode(v, {.indent = false}).value_or("");
  // Two hex digits stand for one byte, so 24 digits keep 12 bytes of the hash.
  return base::SHA256Hex(bytes).substr(0, 24);
}

SplitRef SplitReference(std::string_view reference) {
  base::Result<oci::Reference> ref = oci::ParseReference(reference);
  if (!ref) return {};
  // A reference with neither tag nor digest leaves both fields empty, which is what Floating
  // tests.
  SplitRef out{.Repository = ref->RepositoryName(), .Ok = true};
  (ref->IsDigest() ? out.Digest : out.Tag) = ref->reference;
  return out;
}

std::string SplitRef::TagOrDigest() const {
  if (!Digest.empty()) return Digest;
  return Tag.empty() ? std::string(oci::kDefaultTag) : Tag;
}

// Call it only when Ok is set: with all fields empty it would give ":latest".
std::string SplitRef::Pull() const {
  return Repository + (Digest.empty() ? ":" : "@") + TagOrDigest();
}

base::Error ClassifyError(const base::Error& err) {
  if (!err) return {};
  // A code already given stays; so does what is already known not to exist.
  if (base::As<cliutil::CodedError>(err) != nullptr || base::Is(err, cliutil::ErrNotFound)) {
    return err;
  }
  // The registry client's not-found condition is a different sentinel from the one tested above,
  // so it has to be wrapped to get its exit code.
  if (base::Is(err, oci::ErrNotFound)) return cliutil::NotFound(err);
  // The answer's status, never the words of a message: a repository named
  // "authentication" or a tag named 403 is no refusal.
  if (oci::IsAuthFailure(err)) return cliutil::Coded(cliutil::Kind::kAuth, err);
  return err;
}

}  // namespace qob::pkgops
