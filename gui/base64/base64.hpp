#pragma once

// Standard Base64 (RFC 4648 alphabet, with padding), as data URLs and the
// page bridge's messages carry bytes. Plain functions; any thread.

#include <optional>
#include <string>
#include <string_view>

namespace qob::gui::base64 {

// The Base64 text of bytes.
std::string Encode(std::string_view bytes);

// The bytes of a Base64 text; nothing unless the whole text is padded
// standard Base64.
std::optional<std::string> Decode(std::string_view text);

}  // namespace qob::gui::base64
