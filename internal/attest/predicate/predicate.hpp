#pragma once

// Attestation predicate types: the one table from the short names users type
// (spdx, slsa, vuln, ...) to the predicate type URIs that the standards
// publish, and the two conversions over it. The table is built on first use
// and only read afterwards; every function here is safe to call from any
// thread.

#include <map>
#include <string>
#include <string_view>

#include "core/base/error.hpp"

namespace qob::attest::predicate {

// Short name to predicate type URI: exactly ten entries over seven URIs.
const std::map<std::string, std::string, std::less<>>& Types();

// The predicate type URI of a short name (compared without regard to case)
// or of a URI given as it is (any value containing "://", returned
// unchanged). Anything else fails with "unknown predicate type "<name>": use
// a URI or one of spdx, cyclonedx, slsa, vuln, openvex, custom".
base::Result<std::string> URI(std::string_view name);

// The short name a URI is shown under: the shortest table key whose URI
// equals it byte for byte (the first by byte order among keys of equal
// length), or the URI itself when none does.
std::string Short(std::string_view uri);

}  // namespace qob::attest::predicate
