#pragma once

// Raw JSON members kept as their text: the predicate of a statement is
// stored and signed as the user gave it, so its numbers and strings must
// not be re-encoded. Pure functions; thread-safe.

#include <string>
#include <string_view>

#include "core/base/error.hpp"

namespace qob::attest::internal {

// The compact text of the member key of the JSON object text (the exact
// name, else the first that equals key under simple case folding), numbers
// and strings exactly as written; empty when text is no object or has no
// such member. text must be valid JSON.
base::Result<std::string> RawMember(std::string_view text, std::string_view key);

// Compact JSON text as the encoder writes it inside a record: <, > and &
// as \u003c, \u003e and \u0026, U+2028 and U+2029 as \u2028 and \u2029.
// These characters only occur inside strings, so the rest is unchanged.
std::string EscapeRaw(std::string_view compact);

}  // namespace qob::attest::internal
