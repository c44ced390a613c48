// Key identities, key texts, fingerprints and the warning printer.

#include "core/trust/keyid.hpp"

#include <sodium.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <vector>

#include "core/base/base64/base64.hpp"
#include "core/base/hash.hpp"
#include "core/base/json.hpp"
#include "core/base/quote.hpp"
#include "core/base/unicode.hpp"

namespace qob::core::trust {

namespace {

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

void DefaultWarn(const std::string& message) {
  std::string line = "warning: " + message + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

WarnFunc& WarnSink() {
  static WarnFunc sink = DefaultWarn;
  return sink;
}

}  // namespace

base::Result<KeyID> ParseKeyID(std::string_view text) {
  std::string_view trimmed = base::TrimSpace(text);
  bool ok = !trimmed.empty() && trimmed.size() <= 16;
  for (char c : trimmed) ok = ok && IsHexDigit(c);
  if (!ok) {
    return std::unexpected(
        base::Errorf("invalid key id {}: want up to 16 hex digits", base::Quote(trimmed)));
  }
  std::string canonical(16 - trimmed.size(), '0');
  canonical += base::ToUpper(trimmed);
  return KeyID(std::move(canonical));
}

KeyID KeyIDFromUint(uint64_t id) { return KeyID(fmt::format("{:016X}", id)); }

KeyID KeyID::Canonical() const {
  base::Result<KeyID> parsed = ParseKeyID(text_);
  if (parsed) return *parsed;
  return KeyID(base::ToUpper(text_));
}

bool KeyID::Is(const KeyID& other) const { return Canonical().str() == other.Canonical().str(); }

KeyID ID(const PublicKey& key) { return KeyIDFromUint(key.ID); }

std::string KeyText(const PublicKey& key) {
  std::string text = minisign::EncodePublicKey(key);
  size_t nl = text.find('\n');
  std::string_view line =
      nl == std::string::npos ? std::string_view(text) : std::string_view(text).substr(nl + 1);
  return std::string(base::TrimSpace(line));
}

base::Result<PublicKey> ParseKeyText(std::string_view text) {
  return minisign::ParsePublicKey(base::TrimSpace(text));
}

std::optional<RawKey> Ed25519Key(const PublicKey& key) {
  std::optional<std::string> raw = base::base64::Decode(KeyText(key));
  if (!raw || raw->size() != 42) return std::nullopt;
  RawKey out{};
  std::copy(raw->begin() + 10, raw->end(), out.begin());
  return out;
}

bool SameKey(const PublicKey& a, const PublicKey& b) {
  std::optional<RawKey> ka = Ed25519Key(a);
  std::optional<RawKey> kb = Ed25519Key(b);
  if (!ka || !kb) return false;
  return sodium_memcmp(ka->data(), kb->data(), ka->size()) == 0;
}

bool SameKeyText(std::string_view a, std::string_view b) {
  base::Result<PublicKey> ka = ParseKeyText(a);
  base::Result<PublicKey> kb = ParseKeyText(b);
  if (!ka || !kb) return false;
  return SameKey(*ka, *kb);
}

std::string Fingerprint(const PublicKey& key) {
  std::optional<RawKey> raw = Ed25519Key(key);
  if (!raw) return "";
  base::Hasher hasher;
  hasher.Update(std::string_view(reinterpret_cast<const char*>(raw->data()), raw->size()));
  std::string digest = hasher.Finish();
  return "SHA256:" + base::base64::Encode(digest, base::base64::Variant::kStandardRaw);
}

base::json::Value ToJSON(const KeyID& id) { return id.str(); }

base::Error FromJSON(const base::json::Value& value, KeyID& out) {
  if (value.is_null()) {
    out = KeyID();
    return {};
  }
  if (!value.is_string()) return base::json::TypeError(value, "trust.KeyID");
  const std::string& text = value.get_ref<const std::string&>();
  base::Result<KeyID> parsed = ParseKeyID(text);
  out = parsed ? *parsed : KeyID(base::ToUpper(text));
  return {};
}

WarnFunc SetWarn(WarnFunc fn) {
  WarnFunc previous = std::move(WarnSink());
  WarnSink() = fn ? std::move(fn) : WarnFunc(DefaultWarn);
  return previous;
}

void WarnMessage(const std::string& message) { WarnSink()(message); }

}  // namespace qob::core::trust
