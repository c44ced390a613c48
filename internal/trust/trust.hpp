#pragma once

// The program's publisher-signing package: key pairs and key files, the
// auto-sign keys, raw Ed25519 for attestations and PEM public keys
// (keys.hpp, pem.hpp), package signing and the trust gate (signing.hpp),
// and, under the same names, the functions of core/trust that the rest of
// the program reaches through this package.
// The types (KeyID, KnownKey, KnownKeys, Policy, Rule, Decision, Signature,
// VerifiedSignature) are used from core/trust directly.

#include "core/trust/files.hpp"
#include "core/trust/keyid.hpp"
#include "core/trust/known_keys.hpp"
#include "core/trust/policy.hpp"
#include "internal/trust/keys.hpp"     // IWYU pragma: export
#include "internal/trust/pem.hpp"      // IWYU pragma: export
#include "internal/trust/signing.hpp"  // IWYU pragma: export

namespace qob::trust {

// Key identities and key texts.
using core::trust::Ed25519Key;
using core::trust::Fingerprint;
using core::trust::ID;
using core::trust::KeyText;
using core::trust::ParseKeyID;
using core::trust::ParseKeyText;

// Known keys.
using core::trust::AcceptedKeys;
using core::trust::AddKnownKey;
using core::trust::DefaultKnownKeysPath;
using core::trust::ForgetKnownKey;
using core::trust::KnownPublicKey;
using core::trust::LoadKnownKeys;
using core::trust::RemoveKnownKey;
using core::trust::RepositoryKey;
using core::trust::UnrecordedKeys;

// Trust policy.
using core::trust::DefaultPolicyPath;
using core::trust::LoadPolicy;

}  // namespace qob::trust
