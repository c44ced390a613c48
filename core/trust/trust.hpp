#pragma once

// The trust vocabulary shared by every subsystem: key identities and key
// texts, signature documents and their verification, the trust policy and
// the known keys. See the headers for each part's contract.

#include "core/trust/files.hpp"       // IWYU pragma: export
#include "core/trust/gate.hpp"        // IWYU pragma: export
#include "core/trust/keyid.hpp"       // IWYU pragma: export
#include "core/trust/known_keys.hpp"  // IWYU pragma: export
#include "core/trust/minisign.hpp"    // IWYU pragma: export
#include "core/trust/policy.hpp"      // IWYU pragma: export
#include "core/trust/signature.hpp"   // IWYU pragma: export
