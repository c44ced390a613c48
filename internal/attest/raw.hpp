#pragma once

// Raw JSON members read as their text: the predicate of a statement (and
// what a bundle carries) keeps its numbers and strings as written, which a
// parsed value does not. base::json::Raw writes such text back. Pure
// functions; thread-safe.

#include <string>
#include <string_view>

#include "core/base/error.hpp"

namespace qob::attest::internal {

// The compact text of the member key of the JSON object text (the exact
// name, else the first that equals key under simple case folding), numbers
// and strings exactly as written; empty when text is no object or has no
// such member. text must be valid JSON.
base::Result<std::string> RawMember(std::string_view text, std::string_view key);

}  // namespace qob::attest::internal
