#pragma once

// Key identities and the forms of a minisign public key that the trust code
// shows and stores: the 16-hex-digit KeyID, the one-line key text, the raw
// Ed25519 key and the SHA-256 fingerprint. Trust is decided by the raw key
// (SameKey, SameKeyText), never by the ID: a key ID is an unsigned label
// that any key can claim; it serves for display and for finding candidates.
//
// Also the process-wide warning printer Warn, through which the known keys
// and the trust policy report a key bound to an ID on first sight.
//
// Everything is pure and thread-safe except SetWarn, which is called (if at
// all) before other threads start.

#include <fmt/format.h>

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.hpp"
#include "core/base/json.hpp"
#include "core/trust/minisign.hpp"

namespace qob::core::trust {

using PublicKey = minisign::PublicKey;
using RawKey = std::array<uint8_t, 32>;

// A key ID as text. Canonically 16 upper-case hex digits with leading
// zeros; shorter and lower-case forms (older files, other tools) are kept
// as stored and compared by value with Is.
class KeyID {
 public:
  KeyID() = default;
  explicit KeyID(std::string text) : text_(std::move(text)) {}

  // The text as stored.
  const std::string& str() const { return text_; }
  bool empty() const { return text_.empty(); }

  // The canonical form when the text parses as an ID, else the text
  // upper-cased (white space kept).
  KeyID Canonical() const;

  // True when the canonical forms are equal.
  bool Is(const KeyID& other) const;

  // Byte order of the stored texts (for map keys; not a comparison of IDs).
  friend auto operator<=>(const KeyID&, const KeyID&) = default;

 private:
  std::string text_;  // as read or written
};

// Removes surrounding white space and reads 1 to 16 hex digits of either
// case; the canonical ID. Otherwise "invalid key id %q: want up to 16 hex
// digits" with the trimmed text.
base::Result<KeyID> ParseKeyID(std::string_view text);

// The canonical form of a numeric ID.
KeyID KeyIDFromUint(uint64_t id);

// The ID of a public key.
KeyID ID(const PublicKey& key);

// The key line of the key's minisign text form (56 base64 characters).
std::string KeyText(const PublicKey& key);

// Reads a minisign public-key text, one-line or with its comment line,
// after trimming surrounding white space.
base::Result<PublicKey> ParseKeyText(std::string_view text);

// The 32 raw key bytes, read back from the key's text form; none when that
// does not decode to 42 bytes.
std::optional<RawKey> Ed25519Key(const PublicKey& key);

// True when both keys have raw keys and they are equal (constant-time);
// the IDs play no part.
bool SameKey(const PublicKey& a, const PublicKey& b);

// SameKey of two key texts; false when either does not parse.
bool SameKeyText(std::string_view a, std::string_view b);

// "SHA256:" and the unpadded standard base64 of the SHA-256 of the raw key;
// empty when the key has none.
std::string Fingerprint(const PublicKey& key);

// The JSON value of an ID: its stored text.
base::json::Value ToJSON(const KeyID& id);

// Reads an ID leniently: a string that parses gives the canonical form,
// any other string is stored upper-cased; null gives the empty ID; any
// other JSON value is an error.
base::Error FromJSON(const base::json::Value& value, KeyID& out);

// The sink of warnings: gets the formatted message without "warning: ".
using WarnFunc = std::function<void(const std::string& message)>;

// Replaces the warning sink and returns the previous one; an empty function
// restores the default, which writes "warning: <message>\n" to standard
// error.
WarnFunc SetWarn(WarnFunc fn);

// Sends an already formatted warning to the sink.
void WarnMessage(const std::string& message);

// Formats a warning with fmt syntax and sends it to the sink.
template <class... Args>
void Warn(fmt::format_string<Args...> format, Args&&... args) {
  WarnMessage(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace qob::core::trust

// A KeyID prints as its stored text.
template <>
struct fmt::formatter<qob::core::trust::KeyID> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const qob::core::trust::KeyID& id, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(id.str(), ctx);
  }
};
