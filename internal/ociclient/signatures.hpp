#pragma once

// Publisher signatures as the registry holds them: signature documents
// pushed as referrers of the manifest or index they sign, fetched one at a
// time and verified against the subject's digest (core/trust). The trust
// gate and tag details both read them through VerifySignatures, so what a
// front end calls signed is what the gate would see as a valid signature.
//
// Runs on the caller's thread and honours ctx; calls share nothing.

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/base/context.hpp"
#include "core/base/error.hpp"
#include "core/trust/signature.hpp"
#include "internal/oci/descriptor.hpp"
#include "internal/oci/repository.hpp"

namespace qob::ociclient {

// The artifact type of signature referrers and the media type of their one
// layer, the signature document.
inline constexpr std::string_view kArtifactTypeSignature =
    "application/vnd.zorvik.signature.v1+json";

// The largest signature document fetched: a document is a key, a
// signature and a few short members (well under 2 KiB), so this leaves
// ample headroom while a registry cannot make each referrer cost megabytes.
inline constexpr int64_t kMaxSignatureBytes = 64 * 1024;

// Every signature referrer of subject in repo, verified against subject's
// digest, in the order the registry lists them (at most 1024), one
// document at a time, each at most kMaxSignatureBytes. A referrer that
// cannot be fetched or read, or whose document is larger, is an invalid
// entry; two valid entries whose IDs are equal but whose keys differ both
// become invalid. Fails only when listing fails or ctx ends.
base::Result<std::vector<core::trust::VerifiedSignature>> VerifySignatures(
    const base::Context& ctx, oci::Repository& repo, const oci::Descriptor& subject);

}  // namespace qob::ociclient
