// The admission decision and its writes, under the trust lock.

#include "core/trust/gate.hpp"

#include <string>

#include "core/base/quote.hpp"
#include "core/trust/files.hpp"
#include "core/trust/known_keys.hpp"

namespace qob::core::trust {

namespace {

bool AnyValid(const std::vector<VerifiedSignature>& verified) {
  for (const VerifiedSignature& sig : verified) {
    if (sig.Valid) return true;
  }
  return false;
}

// A package moving from a pinned repository to an unpinned one takes the
// old pin along when a key the old repository accepts signed it; any other
// content would get a fresh first-use pin of whatever key signed it, so it
// is refused. Changes known (the new repository's entries) on success.
base::Error CarryPin(GateKey key, KnownKeys& known, const Admission& a, const std::string& repo_key,
                     const std::vector<VerifiedSignature>& verified) {
  const std::string from(a.MovedFrom);
  if (from.empty() || from == repo_key || !known.Pinned(from) || known.Pinned(repo_key)) return {};
  KnownKeys probe = known;
  const bool signed_by_old =
      AnyValid(verified) && ReconcileKeys(key, probe, from, verified).has_value();
  if (!signed_by_old) {
    return Refusedf(
        "refusing {}: {} moves here from {}, but no key accepted there ({}) signed it -- if "
        "the publisher changed keys, verify the new key and run \"qob trust known-keys add {} "
        "<public-key-file>\", or install with --force to take the name over without the pin",
        a.Reference, a.Subject.Name, from, base::FormatList(AcceptedIDs(known, from)), repo_key);
  }
  known.Repositories[repo_key] = probe.Repositories[from];
  return {};
}

}  // namespace

base::Error Admit(std::string_view home, const Admission& a,
                  const std::vector<VerifiedSignature>& verified) {
  const GateKey key;
  const std::string repo_key = RepositoryKey(a.Registry, a.Subject.Repository);
  std::string warning;
  base::Error err =
      ChangeTrustFiles(home, [&](Policy& policy, KnownKeys& known) -> base::Result<TrustChange> {
        TrustChange changed;
        const KnownKeys before = known;
        if (base::Error err = CarryPin(key, known, a, repo_key, verified))
          return std::unexpected(err);
        base::Result<Reconciled> reconciled = ReconcileKeys(key, known, repo_key, verified);
        if (!reconciled) return std::unexpected(reconciled.error());
        warning = reconciled->Warning;
        // Signatures are checked only where they are seen: content from which
        // the pinned publisher's signature was stripped passes the known keys,
        // and is named for what it is.
        if (verified.empty() && known.Pinned(repo_key)) {
          warning = fmt::format(
              "{}: this content carries no signature, but the repository's accepted key(s) {} are "
              "pinned: the pinned publisher did not sign it",
              repo_key, base::FormatList(AcceptedIDs(known, repo_key)));
        }
        changed.KnownKeys = known != before;
        changed.Policy = policy.PinKeys(key, a.Subject, verified);
        if (policy.RequireSignatures) {
          const Decision decision = policy.Evaluate(key, a.Subject, verified);
          if (!decision.Trusted) {
            return std::unexpected(Refusedf("refusing {}: {} (see \"qob trust policy show\")",
                                            a.Reference, decision.Reason));
          }
        }
        return changed;
      });
  if (err) return err;
  if (!warning.empty()) WarnMessage(warning);
  return {};
}

}  // namespace qob::core::trust
