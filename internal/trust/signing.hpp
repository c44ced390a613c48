#pragma once

// Package signatures in the registry, and the trust gate. Sign binds a
// signature to the digest a reference resolves to (a package manifest, or
// the index of a multi-platform release) and pushes it as an OCI referrer of
// that digest, so that it travels with the content through copies and
// mirrors. Verify checks every signature referrer of a reference. Enforce is
// the gate that install, deploy and pull pass after a package has been
// downloaded and before anything of it becomes visible: the signatures are
// held against the known keys, policy keys are pinned, and the trust policy
// is evaluated when it requires signatures. Refusals carry exit code 6
// (cliutil::ExitTrust).
//
// Everything runs on the caller's thread and honours ctx for cancellation.
// Enforce changes known-keys.json and trust-policy.json only under the
// trust lock (core/trust/files.hpp), whatever lock its caller holds.
// SetClock is called, if at all, before other threads start.

#include <string>
#include <string_view>
#include <vector>

#include "core/base/context.hpp"
#include "core/base/error.hpp"
#include "core/base/time.hpp"
#include "core/trust/signature.hpp"
#include "internal/ociclient/client.hpp"
#include "internal/ociclient/signatures.hpp"
#include "internal/trust/keys.hpp"

namespace qob::trust {

// The artifact type of signature referrers and the media type of their one
// layer, the signature document.
using ociclient::kArtifactTypeSignature;

// Where the signing time of new signatures comes from; the system clock
// unless replaced (tests fix it).
void SetClock(base::Clock clock);

// Signs what reference resolves to with pair, pushes the document (signer
// set to the label, omitted when empty) as a referrer of that descriptor,
// and returns it. A null credential means the stored credentials. Errors:
// the registry client's resolve error unchanged, "push signature: %w".
base::Result<core::trust::Signature> Sign(const base::Context& ctx, std::string_view reference,
                                          std::string_view signer, const KeyPair& pair,
                                          const ociclient::CredentialFunc& credential);

// Every signature referrer of what reference resolves to, verified against
// the resolved digest (ociclient::VerifySignatures); when verified_as is
// given, it receives the reference pinned to that digest
// ("registry/repository@digest"). Fails only when resolving or listing
// fails, or when ctx ends while fetching.
base::Result<std::vector<core::trust::VerifiedSignature>> Verify(
    const base::Context& ctx, std::string_view reference,
    const ociclient::CredentialFunc& credential, std::string* verified_as = nullptr);

// The trust gate for a downloaded package of the given name and type.
// Callers pass the reference pinned to the digest their download resolved
// to, never a tag that may have moved. Verifies the reference's signatures
// and hands them to core/trust's Admit with the name, the type and the
// repository path of reference, under the trust lock of the data home
// home: it holds them against the known keys and the policy and, when it
// admits the package, pins the repository's key on first use and policy
// keys on first sight (a refused package writes nothing). moved_from is the
// repository key the name was installed from when this install moves it
// (see Admission::MovedFrom), else empty.
// Errors: the policy's load error and the reference parser's unchanged;
// "trust check for %s failed: %w" when the registry cannot be asked; a
// refusal of Admit (exit code 6, its text unchanged); other errors of the
// trust files unchanged.
base::Error Enforce(const base::Context& ctx, std::string_view home, std::string_view reference,
                    std::string_view name, std::string_view type,
                    const ociclient::CredentialFunc& credential, std::string_view moved_from = {});

namespace internal {

// The signature document of digest by pair, signed at now (stored in UTC):
// schema version 1, algorithm "minisign", the public key in minisign's text
// form, and a plain (Ed) minisign signature over the digest text with an
// empty untrusted comment and the trusted comment "qob package digest:
// <digest>". The signer is left empty.
base::Result<core::trust::Signature> signDigest(std::string_view digest, const KeyPair& pair,
                                                base::Time now);

}  // namespace internal

}  // namespace qob::trust
