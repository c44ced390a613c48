// Fetching and verifying the signature referrers of a subject.

#include "internal/ociclient/signatures.hpp"

#include <utility>

#include "internal/ociclient/referrers.hpp"

namespace qob::ociclient {

base::Result<std::vector<core::trust::VerifiedSignature>> VerifySignatures(
    const base::Context& ctx, oci::Repository& repo, const oci::Descriptor& subject) {
  base::Result<std::vector<oci::Descriptor>> referrers =
      ListReferrers(ctx, repo, subject, kArtifactTypeSignature);
  if (!referrers) return std::unexpected(referrers.error());

  // One document at a time: each is checked as soon as it arrives, so only
  // one is ever held in memory.
  std::vector<core::trust::VerifiedSignature> results;
  results.reserve(referrers->size());
  for (const oci::Descriptor& referrer : *referrers) {
    base::Result<std::string> data = FetchReferrerPayload(ctx, repo, referrer, kMaxSignatureBytes);
    // A fetch that failed because the caller gave up says nothing about the
    // referrer: end the check instead of recording an invalid entry.
    if (base::Error err = ctx.Err()) return std::unexpected(err);
    const core::trust::Payload payload = data ? core::trust::Payload{.Data = std::move(*data)}
                                              : core::trust::Payload{.Err = data.error()};
    results.push_back(core::trust::Verify(subject.digest, {payload}).front());
  }
  core::trust::rejectConflictingIDs(results);
  return results;
}

}  // namespace qob::ociclient
