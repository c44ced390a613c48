#pragma once

// The predicate types under the names that attestation callers use, so
// that they need only this package: the table of short names and the two
// conversions of internal/attest/predicate. Read-only; thread-safe.

#include <map>
#include <string>
#include <string_view>

#include "core/base/error.hpp"
#include "internal/attest/predicate/predicate.hpp"

namespace qob::attest {

// Short name to predicate type URI (predicate::Types).
inline const std::map<std::string, std::string, std::less<>>& PredicateTypes() {
  return predicate::Types();
}

// The predicate type URI of a short name or a URI (predicate::URI).
inline base::Result<std::string> PredicateTypeURI(std::string_view name) {
  return predicate::URI(name);
}

// The short name a URI is shown under (predicate::Short).
inline std::string ShortPredicateType(std::string_view uri) { return predicate::Short(uri); }

}  // namespace qob::attest
