#pragma once

// Standard Base64 with padding (RFC 4648), as embedded descriptor data and
// Basic authentication use it: core/base/base64 with the OCI client's
// wording of a failure. Pure functions.

#include <string>
#include <string_view>

#include "core/base/error.hpp"

namespace qob::oci::base64 {

std::string Encode(std::string_view bytes);

// Decoding as registries' JSON needs it: the standard alphabet, padding to a
// multiple of four, no white space; the unused bits of the last character
// are not looked at. Fails with "illegal base64 data at input byte N".
base::Result<std::string> Decode(std::string_view text);

}  // namespace qob::oci::base64
