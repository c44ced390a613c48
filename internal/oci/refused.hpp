#pragma once

// What a registry's 401 means to the user. UnexpectedResponse gives every
// 401 answer this form, naming the host of the request; the token
// service's 401 names the registry whose credentials it refused.

#include <string_view>

#include "core/base/error.hpp"

namespace qob::oci {

// "<registry> refused the credentials (run \"qob login <registry>\"):
// <answer>", wrapping answer (so StatusCode and IsUnauthorized still see
// the 401).
base::Error RefusedCredentials(std::string_view registry, const base::Error& answer);

}  // namespace qob::oci
