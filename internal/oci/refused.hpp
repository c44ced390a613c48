#pragma once

// What a registry's 401 means to the user. UnexpectedResponse gives every
// 401 answer this form, naming the host of the request; the token
// service's 401 names the registry whose credentials it refused.

#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.hpp"

namespace qob::oci {

// "<registry> refused the credentials (run \"qob login <registry>\"):
// <answer>", wrapping answer (so StatusCode and IsUnauthorized still see
// the 401).
base::Error RefusedCredentials(std::string_view registry, const base::Error& answer);

// The registry's answer in err's text when err is such a refusal (also one
// whose text a client rewrote to take secrets out), without the advice to
// log in: for the login's own check, where that advice is no help;
// nullopt otherwise.
std::optional<std::string> RefusedAnswer(const base::Error& err);

}  // namespace qob::oci
