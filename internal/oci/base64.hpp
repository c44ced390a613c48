#pragma once

// Standard Base64 with padding (RFC 4648), as embedded descriptor data and
// Basic authentication use it. Pure functions.

#include <string>
#include <string_view>

#include "core/base/error.hpp"

namespace qob::oci::base64 {

std::string Encode(std::string_view bytes);

// Strict decoding: the standard alphabet, padding to a multiple of four, no
// white space. Fails with "illegal base64 data at input byte N".
base::Result<std::string> Decode(std::string_view text);

}  // namespace qob::oci::base64
