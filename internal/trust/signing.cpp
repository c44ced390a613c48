// Signing packages in the registry, verifying their signatures, and the
// trust gate.

#include "internal/trust/signing.hpp"

#include <nlohmann/json.hpp>
#include <utility>

#include "core/base/json.hpp"
#include "core/trust/gate.hpp"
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
                    const ociclient::CredentialFunc& credential, std::string_view moved_from) {
  // A policy that cannot be read refuses before the registry is asked.
  if (base::Result<core::trust::Policy> policy =
          core::trust::LoadPolicy(core::trust::DefaultPolicyPath(home));
      !policy) {
    return policy.error();
  }
  base::Result<ociclient::RepositoryRef> target = ociclient::NewRepository(reference, credential);
  if (!target) return target.error();
  const oci::Reference& parsed = target->Repository.reference();

  // Asked on every call, also when the policy requires nothing: the
  // known-keys check must see every newly appearing signature.
  base::Result<std::vector<VerifiedSignature>> verified = Verify(ctx, reference, credential);
  if (!verified) return base::Errorf("trust check for {} failed: {}", reference, verified.error());

  // The decision and its writes are made under the trust lock, over the
  // files as they are now, not as they were before the download.
  base::Error err =
      core::trust::Admit(home,
                         {.Reference = reference,
                          .Registry = parsed.registry,
                          .Subject = {.Name = name, .Type = type, .Repository = parsed.repository},
                          .MovedFrom = moved_from},
                         *verified);
  if (err && base::Is(err, core::trust::ErrRefused)) return cliutil::Coded(cliutil::ExitTrust, err);
  return err;
}

}  // namespace qob::trust
