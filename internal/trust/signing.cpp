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
#include "internal/ociclient/signatures.hpp"

namespace qob::trust {

namespace minisign = core::trust::minisign;
using core::trust::Signature;
using core::trust::VerifiedSignature;

namespace {

// Goes into the trusted comment, which minisign signs along with the signature, so changing the
// text changes what new signatures say.
constexpr std::string_view kTrustedCommentPrefix = "qob package digest: ";

// A static inside the function is built on first use, so the clock is ready even for a caller that
// runs during static initialization. Returning a reference lets SetClock replace it.
base::Clock& SigningClock() {
  static base::Clock clock;
  return clock;
}

}  // namespace

// Applies to the whole process and takes no lock, so set the clock before other threads start to
// sign.
void SetClock(base::Clock clock) { SigningClock() = std::move(clock); }

namespace internal {

// Signs the digest as text, not the package bytes. For a digest "sha256:ab" the message is that
// text and the trusted comment is "qob package digest: sha256:ab". Signer stays empty for the
// caller to fill in.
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
  // Resolving comes first so that the signature is bound to the digest the reference has now; a
  // tag that moves later does not take the signature along.
  base::Result<ociclient::Resolved> target = ociclient::Resolve(ctx, reference, credential);
  if (!target) return std::unexpected(target.error());
  base::Result<Signature> doc =
      internal::signDigest(target->Descriptor.digest, pair, SigningClock().Now());
  if (!doc) return doc;
  // Added after signing, so the name is a label that the signature does not cover.
  doc->Signer = std::string(signer);

  base::Result<std::string> payload =
      base::json::Encode(core::trust::ToJSON(*doc), {.indent = false});
  if (!payload) return std::unexpected(payload.error());
  // Attached to the resolved descriptor as a referrer, so the package itself and its digest stay
  // as they are.
  base::Result<oci::Descriptor> pushed = ociclient::PushReferrer(
      ctx, target->Repository, target->Descriptor, kArtifactTypeSignature, std::move(*payload));
  if (!pushed) return std::unexpected(base::Errorf("push signature: {}", pushed.error()));
  return doc;
}

base::Result<std::vector<VerifiedSignature>> Verify(const base::Context& ctx,
                                                    std::string_view reference,
                                                    const ociclient::CredentialFunc& credential,
                                                    std::string* verified_as) {
  base::Result<ociclient::Resolved> target = ociclient::Resolve(ctx, reference, credential);
  if (!target) return std::unexpected(target.error());
  // Filled in as soon as the reference resolves, so the caller has the exact digest even if
  // verification then fails. When resolving fails, it is left untouched.
  if (verified_as != nullptr) {
    *verified_as =
        target->Repository.reference().RepositoryName() + "@" + target->Descriptor.digest;
  }
  return ociclient::VerifySignatures(ctx, target->Repository, target->Descriptor);
}

// Passes in three steps: the policy must be readable, the signatures are fetched and verified, and
// Admit decides on the result. An empty error means the package is admitted.
base::Error Enforce(const base::Context& ctx, std::string_view home, std::string_view reference,
                    std::string_view name, std::string_view type,
                    const ociclient::CredentialFunc& credential, std::string_view moved_from) {
  // A policy that cannot be read refuses before the registry is asked.
  if (base::Result<core::trust::Policy> policy =
          core::trust::LoadPolicy(core::trust::DefaultPolicyPath(home));
      !policy) {
    return policy.error();
  }
  // Needed here only for the registry and repository names handed to Admit; Verify resolves the
  // reference itself.
  base::Result<ociclient::RepositoryRef> target = ociclient::NewRepository(reference, credential);
  if (!target) return target.error();
  const oci::Reference& parsed = target->Repository.reference();

  // Asked on every call, also when the policy requires nothing: the
  // known-keys check must see every newly appearing signature.
  base::Result<std::vector<VerifiedSignature>> verified = Verify(ctx, reference, credential);
  // A failed lookup or verification stops here with a plain error, without the trust code, because
  // no decision was made.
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
  // Only a real refusal gets the trust code, so callers can tell it from other failures in Admit,
  // which pass through unchanged.
  if (err && base::Is(err, core::trust::ErrRefused))
    return cliutil::Coded(cliutil::Kind::kTrust, err);
  return err;
}

}  // namespace qob::trust
