// Signing packages in the registry, verifying their signatures, and the
// trust gate.

#include "internal/trust/signing.hpp"

#include <nlohmann/json.hpp>
#include <utility>

#include "core/base/json.hpp"
#include "core/trust/known_keys.hpp"
#include "core/trust/minisign.hpp"
#include "core/trust/policy.hpp"
#include "internal/cliutil/coded.hpp"
#include "internal/oci/descriptor.hpp"
#include "internal/oci/reference.hpp"
#include "internal/ociclient/referrers.hpp"

namespace qob::trust {

namespace minisign = core::trust::minisign;
using core::trust::Signature;
using core::trust::VerifiedSignature;

namespace {

constexpr std::string_view kTrustedCommentPrefix = "qob package digest: ";

// The largest signature document fetched: a document is a key, a
// signature and a few short members (well under 2 KiB), so this leaves
// ample headroom while a registry cannot make each referrer cost megabytes.
constexpr int64_t kMaxSignatureBytes = 64 * 1024;

base::Clock& SigningClock() {
  static base::Clock clock;
  return clock;
}

// The known-keys check of one reference, in memory: its refusals coded as
// trust refusals, every other failure unchanged. Unsigned content reads
// nothing.
base::Result<core::trust::Reconciled> CheckKnownKeys(
    const std::string& path, core::trust::KnownKeys& known, const std::string& repo_key,
    const std::vector<VerifiedSignature>& verified) {
  if (verified.empty()) return core::trust::Reconciled{};
  base::Result<core::trust::KnownKeys> loaded = core::trust::LoadKnownKeys(path);
  if (!loaded) return std::unexpected(loaded.error());
  known = std::move(*loaded);
  base::Result<core::trust::Reconciled> r = core::trust::ReconcileKeys(known, repo_key, verified);
  if (!r && base::Is(r.error(), core::trust::ErrRefused)) {
    return std::unexpected(cliutil::Coded(cliutil::ExitTrust, r.error()));
  }
  return r;
}

}  // namespace

void SetClock(base::Clock clock) { SigningClock() = std::move(clock); }

namespace internal {

base::Result<Signature> signDigest(std::string_view digest, const KeyPair& pair, base::Time now) {
  const std::string message(digest);
  base::Result<minisign::Signature> sig = minisign::Sign(
      pair.Private, message, std::string(kTrustedCommentPrefix) + message, "", minisign::EdDSA);
  if (!sig) return std::unexpected(sig.error());
  return Signature{
      .SchemaVersion = 1,
      .Algorithm = "minisign",
      .PublicKey = minisign::EncodePublicKey(pair.Public),
      .Digest = message,
      .Sig = minisign::EncodeSignature(*sig),
      .SignedAt = now.UTC(),
  };
}

}  // namespace internal

base::Result<Signature> Sign(const base::Context& ctx, std::string_view reference,
                             std::string_view signer, const KeyPair& pair,
                             const ociclient::CredentialFunc& credential) {
  base::Result<ociclient::Resolved> target = ociclient::Resolve(ctx, reference, credential);
  if (!target) return std::unexpected(target.error());
  base::Result<Signature> doc =
      internal::signDigest(target->Descriptor.digest, pair, SigningClock().Now());
  if (!doc) return doc;
  doc->Signer = std::string(signer);

  base::Result<std::string> payload =
      base::json::Encode(core::trust::ToJSON(*doc), {.indent = false});
  if (!payload) return std::unexpected(payload.error());
  base::Result<oci::Descriptor> pushed = ociclient::PushReferrer(
      ctx, target->Repository, target->Descriptor, kArtifactTypeSignature, std::move(*payload));
  if (!pushed) return std::unexpected(base::Errorf("push signature: {}", pushed.error()));
  return doc;
}

base::Result<std::vector<VerifiedSignature>> Verify(const base::Context& ctx,
                                                    std::string_view reference,
                                                    const ociclient::CredentialFunc& credential) {
  base::Result<ociclient::Resolved> target = ociclient::Resolve(ctx, reference, credential);
  if (!target) return std::unexpected(target.error());
  base::Result<std::vector<oci::Descriptor>> referrers =
      ociclient::ListReferrers(ctx, target->Repository, target->Descriptor, kArtifactTypeSignature);
  if (!referrers) return std::unexpected(referrers.error());

  // One document at a time: each is checked as soon as it arrives, so only
  // one is ever held in memory.
  std::vector<VerifiedSignature> results;
  results.reserve(referrers->size());
  for (const oci::Descriptor& referrer : *referrers) {
    base::Result<std::string> data =
        ociclient::FetchReferrerPayload(ctx, target->Repository, referrer, kMaxSignatureBytes);
    // A fetch that failed because the caller gave up says nothing about the
    // referrer: end the check instead of recording an invalid entry.
    if (base::Error err = ctx.Err()) return std::unexpected(err);
    const core::trust::Payload payload = data ? core::trust::Payload{.Data = std::move(*data)}
                                              : core::trust::Payload{.Err = data.error()};
    results.push_back(core::trust::Verify(target->Descriptor.digest, {payload}).front());
  }
  core::trust::rejectConflictingIDs(results);
  return results;
}

base::Error Enforce(const base::Context& ctx, std::string_view home, std::string_view reference,
                    std::string_view name, std::string_view type,
                    const ociclient::CredentialFunc& credential) {
  const std::string policy_path = core::trust::DefaultPolicyPath(home);
  base::Result<core::trust::Policy> policy = core::trust::LoadPolicy(policy_path);
  if (!policy) return policy.error();

  base::Result<ociclient::RepositoryRef> target = ociclient::NewRepository(reference, credential);
  if (!target) return target.error();
  const oci::Reference& parsed = target->Repository.reference();
  const std::string repo_key = core::trust::RepositoryKey(parsed.registry, parsed.repository);

  // Asked on every call, also when the policy requires nothing: the
  // known-keys check must see every newly appearing signature.
  base::Result<std::vector<VerifiedSignature>> verified = Verify(ctx, reference, credential);
  if (!verified) return base::Errorf("trust check for {} failed: {}", reference, verified.error());

  // Everything is decided before anything is written: a package the
  // policy refuses pins no key, so content pushed first to a new repository
  // by someone the policy refuses cannot lock its publisher out.
  const std::string known_path = core::trust::DefaultKnownKeysPath(home);
  core::trust::KnownKeys known;
  base::Result<core::trust::Reconciled> reconciled =
      CheckKnownKeys(known_path, known, repo_key, *verified);
  if (!reconciled) return reconciled.error();

  // The name is the package's own claim; the repository it was pulled from
  // is where the content lives. Rules are held against both, so that a
  // package cannot leave a curated namespace by naming itself outside it.
  const core::trust::Subject subject{.Name = name, .Type = type, .Repository = parsed.repository};
  const bool policy_pinned = policy->PinKeys(subject, *verified);
  if (policy->RequireSignatures) {
    const core::trust::Decision decision = policy->Evaluate(subject, *verified);
    if (!decision.Trusted) {
      return cliutil::Codedf(cliutil::ExitTrust, "refusing {}: {} (see \"qob trust policy show\")",
                             reference, decision.Reason);
    }
  }

  if (!reconciled->Warning.empty()) core::trust::WarnMessage(reconciled->Warning);
  if (reconciled->Changed) {
    if (base::Error err = core::trust::SaveKnownKeys(known_path, known)) return err;
  }
  if (policy_pinned) return core::trust::SavePolicy(policy_path, *policy);
  return {};
}

}  // namespace qob::trust
