#pragma once

// Signature documents and their verification. A publisher signature is a
// small JSON document (Signature) pushed as an OCI referrer of the signed
// manifest or index. Verify checks fetched documents against the digest a
// reference resolved to and gives one VerifiedSignature each: proof that a
// document is internally consistent (made with the key it carries, over the
// resolved digest). Whether that key is the right one is decided afterwards
// by the known keys and the trust policy.
//
// Also the refusal error through which trust checks refuse a key.
//
// Pure functions on values; safe from any number of threads.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/json.hpp"
#include "core/base/time.hpp"
#include "core/trust/keyid.hpp"

namespace qob::core::trust {

// The signature document.
struct Signature {
  int SchemaVersion = 0;    // 1; not examined when read
  std::string Signer{};     // a free label; never verified
  std::string Algorithm{};  // "minisign"
  std::string PublicKey{};  // the signer's minisign public-key text
  std::string Digest{};     // the signed OCI digest
  std::string Sig{};        // minisign signature text over the Digest bytes
  base::Time SignedAt{};    // UTC

  friend bool operator==(const Signature&, const Signature&) = default;
};

// One fetched document: its bytes, or the error of fetching it.
struct Payload {
  std::string Data{};
  base::Error Err{};  // when set, Data is ignored
};

// The outcome of checking one document.
struct VerifiedSignature {
  trust::Signature Signature{};  // as read; empty when it could not be read
  trust::KeyID KeyID{};          // canonical ID of the document's key; empty when not read
  std::string Key{};             // key text of the document's key; empty when not read
  std::string Fingerprint{};     // of that key; empty when not read
  bool Valid = false;            // every check passed and no conflict was found
  std::string Error{};           // why it is not valid; empty when valid
};

// The JSON of a document: schema_version, signer (omitted when empty),
// algorithm, public_key, digest, signature, signed_at.
base::json::Value ToJSON(const Signature& sig);

// Reads a document leniently (member names without regard to case,
// unknown members ignored); a signer label that fails ValidateSignerLabel
// refuses it.
base::Error FromJSON(const base::json::Value& value, Signature& out);

// The most bytes of a signer label.
inline constexpr std::size_t kMaxSignerLabel = 256;

// A signer label is one line of plain text (core::tui::LineFault) of at
// most kMaxSignerLabel bytes; otherwise "invalid signer label %q: <why>".
// Checked where a label enters: the signature reader and the --signer
// options.
base::Error ValidateSignerLabel(std::string_view label);

// The JSON of a verification result: Signature, KeyID, Key and
// Fingerprint (omitted when empty), Valid, Error.
base::json::Value ToJSON(const VerifiedSignature& vs);

// One result per payload, in order, then the conflict check: every valid
// result whose ID equals, by value, that of a valid result with a different
// key becomes invalid. Never fails.
std::vector<VerifiedSignature> Verify(std::string_view subject_digest,
                                      const std::vector<Payload>& payloads);

// Verify's conflict check over a finished list of results, for callers
// that verify their documents one at a time.
void rejectConflictingIDs(std::vector<VerifiedSignature>& results);

// Reads data as a document and verifies it.
VerifiedSignature VerifyPayload(std::string_view subject_digest, std::string_view data);

// Verifies a document against the subject digest.
VerifiedSignature VerifySignature(std::string_view subject_digest, const Signature& sig);

// The invalid results of verified, for a user: "invalid signature by key
// %s: %s" (ID, error) for each, or "invalid signature: %s" when its key
// was not read, joined by "; "; empty when every result is valid. A
// signature that fails verification is named as such, never as none.
std::string DescribeInvalid(const std::vector<VerifiedSignature>& verified);

// Matches every refusal (Is), also through wrapping; never returned itself.
inline const base::Error ErrRefused = base::Sentinel("refused by the trust policy");

// The payload that marks a refusal.
struct Refusal {};

// A refusal: its text is exactly the formatted message, and Is(err,
// ErrRefused) holds for it and for every error that wraps it.
base::Error NewRefusal(std::string message);

template <class... Args>
base::Error Refusedf(fmt::format_string<Args...> format, Args&&... args) {
  return NewRefusal(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace qob::core::trust
