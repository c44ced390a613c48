#pragma once

// Public keys as PEM (PKIX SubjectPublicKeyInfo, block type PUBLIC KEY), for
// exchange with tools that do not speak minisign. PEM carries no key ID, so
// an imported key gets the ID this host already knows for it, or one
// derived from the key. Private keys are never exported or imported here.
// Pure functions; thread-safe.

#include <functional>
#include <string>
#include <string_view>

#include "core/base/error.hpp"
#include "core/trust/keyid.hpp"

namespace qob::trust {

// Answers the key ID this host knows for a raw Ed25519 key; empty (or any
// text that is not an ID) when it knows none.
using KnownIDLookup = std::function<std::string(const core::trust::RawKey& raw)>;

// The key as a PEM block of type PUBLIC KEY without headers.
base::Result<std::string> ExportPEM(const core::trust::PublicKey& key);

// The first PEM block of data as a minisign public key: it must be a
// PUBLIC KEY block holding an Ed25519 key. The ID comes from lookup when
// it is given and answers a non-zero ID, else from the first 8 bytes of the
// key's SHA-256 (little-endian).
base::Result<core::trust::PublicKey> ImportPEM(std::string_view data,
                                               const KnownIDLookup& lookup = nullptr);

}  // namespace qob::trust
